// Identity at the handshake, end to end (identity_test.py beside this file): the gateway binary
// against a Python grpcio backend that plays the authorizer and records each call's metadata,
// with tokens made by Python's jwt and cryptography. One test per group of the script's cases.
#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace morvalen {
namespace {

using namespace std::chrono_literals;

void runCases(const std::string& group) {
  testing::ChildProcess::Options o;
  o.path = MORVALEN_IDENTITY_PYTHON;
  o.args = {MORVALEN_IDENTITY_SCRIPT, MORVALEN_GATEWAY_BIN, group};
  testing::ChildProcess script(std::move(o));
  const std::optional<int> status = script.Wait(100s);
  if (!status) script.Kill();
  EXPECT_EQ(status, 0) << script.Stderr();
}

TEST(IdentityProcessTest, JwtSourcesRefusalsExpiryAndRotation) { runCases("JwtTest"); }
TEST(IdentityProcessTest, AuthorizerOutcomesAndDisconnectCall) { runCases("AuthorizerTest"); }
TEST(IdentityProcessTest, AnonymousAndNoSettings) { runCases("AnonymousTest"); }

}  // namespace
}  // namespace morvalen
