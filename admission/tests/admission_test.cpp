/*
 * Tests upgrades through the public interface of Admission, and the memory guard on its own with
 * made-up readings. The upgrade tests compare the refusal returned with the number of open
 * connections, since a refused upgrade must leave that number as it was.
 */
#include "admission/admission.h"

#include <gtest/gtest.h>

#include <set>

namespace morvalen::admission {
namespace {

TEST(AdmissionTest, AllOffAdmitsEverythingAndMakesNoGate) {
  Admission admission(Settings{});
  for (int i = 0; i < 1000; ++i) {
    ConnectionSlot slot;
    EXPECT_FALSE(admission.Upgrade(slot).has_value());
  }
  // An empty executor will do, as no gate is built on it.
  EXPECT_EQ(admission.NewMessageGate(Executor{}), nullptr);
  EXPECT_EQ(admission.Calls(), nullptr);
  EXPECT_FALSE(admission.Overloaded());
}

TEST(AdmissionTest, TheCapCountsSlotsUntilTheyAreGivenBack) {
  Admission admission(Settings{.maxConnections = 2});
  // Declared after the admission and so destroyed before it: a slot keeps a bare pointer to its
  // owner.
  ConnectionSlot a, b, c;
  EXPECT_FALSE(admission.Upgrade(a).has_value());
  EXPECT_FALSE(admission.Upgrade(b).has_value());
  const auto refused = admission.Upgrade(c);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->refusal, Refusal::kTooManyConnections);
  EXPECT_EQ(refused->retryAfterSeconds, 1);
  EXPECT_EQ(admission.Connections(), 2u);
  a.reset();
  EXPECT_FALSE(admission.Upgrade(c).has_value());
  ConnectionSlot moved = std::move(b);
  // Still two: c took the place a gave back, and moving b hands its place on without counting it
  // again.
  EXPECT_EQ(admission.Connections(), 2u);
}

// The cap of 100 is far off, so only the rate can refuse once its burst of 3 is spent.
TEST(AdmissionTest, ARateRefusalGivesTheSlotBackAndSpreadsRetryAfter) {
  Admission admission(Settings{.maxConnections = 100, .maxHandshakeRate = 3});
  std::vector<ConnectionSlot> slots(3);
  for (auto& slot : slots) EXPECT_FALSE(admission.Upgrade(slot).has_value());
  std::set<int> retryAfter;
  for (int i = 0; i < 200; ++i) {
    ConnectionSlot slot;
    const auto refused = admission.Upgrade(slot);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->refusal, Refusal::kTooManyHandshakes);
    EXPECT_GE(refused->retryAfterSeconds, 1);
    EXPECT_LE(refused->retryAfterSeconds, 5);
    retryAfter.insert(refused->retryAfterSeconds);
  }
  // Each value from 1 to 5 turned up at least once.
  EXPECT_EQ(retryAfter.size(), 5u);
  // Only the three admitted slots count; 200 refusals that kept their places would have reached
  // the cap.
  EXPECT_EQ(admission.Connections(), 3u);
}

// Calls Sample directly, without Start, so each verdict follows from the reading just set and no
// timing is involved.
TEST(AdmissionTest, TheMemoryGuardHasHysteresis) {
  uint64_t resident = 50 * kMiB;
  MemoryGuard guard(100 * kMiB, [&] { return resident; });
  guard.Sample();
  EXPECT_FALSE(guard.Overloaded());
  resident = 101 * kMiB;
  guard.Sample();
  EXPECT_TRUE(guard.Overloaded());
  resident = 95 * kMiB;  // below the limit, above 90 % of it
  guard.Sample();
  EXPECT_TRUE(guard.Overloaded());
  resident = 89 * kMiB;
  guard.Sample();
  EXPECT_FALSE(guard.Overloaded());
}

TEST(AdmissionTest, TheGuardRefusesBeforeTheCapIsTouched) {
  Admission admission(Settings{.maxConnections = 1, .maxMemoryMiB = 1});
  admission.Start();  // samples at once: this process holds more than 1 MiB
  ConnectionSlot slot;
  const auto refused = admission.Upgrade(slot);
  admission.Stop();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->refusal, Refusal::kOverloaded);
  // No place was taken, although the cap of 1 had room.
  EXPECT_EQ(admission.Connections(), 0u);
  // Confirms the premise: the real reading works and is above the limit of 1 MiB.
  EXPECT_GT(ResidentBytes(), kMiB);
}

}  // namespace
}  // namespace morvalen::admission
