#include "commons/memory/free_memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace morvalen::memory {
namespace {

using namespace std::chrono_literals;

// Big blocks, written to so that their pages are resident, then freed: they stay in the page
// heap until returned.
void spike(size_t blocks, size_t size) {
  std::vector<std::unique_ptr<char[]>> held;
  for (size_t i = 0; i < blocks; ++i) {
    held.emplace_back(new char[size]);
    std::memset(held.back().get(), 1, size);
  }
}

// Waits, up to 20 s, until the page heap holds no more than `keep` free bytes.
void waitUntilReturned(size_t keep) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (FreeMemoryReturner::FreeBytes() > keep && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
}

// Starts `returner` (with `keep` as its bound) after a spike, and expects the spike's memory back
// with the system within the wait.
void expectSpikeReturned(FreeMemoryReturner& returner, size_t keep) {
  spike(64, size_t{1} << 20);
  ASSERT_GT(FreeMemoryReturner::FreeBytes(), 32 * keep);
  returner.Start();
  waitUntilReturned(keep);
  EXPECT_LE(FreeMemoryReturner::FreeBytes(), keep);
}

TEST(FreeMemoryReturner, ReturnsWhatASpikeLeftFree) {
  if (!FreeMemoryReturner::Available()) GTEST_SKIP() << "tcmalloc is not in this build";
  constexpr size_t kKeep = size_t{1} << 20;
  FreeMemoryReturner returner({.period = 20ms, .keep = kKeep, .step = size_t{1} << 20});
  expectSpikeReturned(returner, kKeep);
  returner.Stop();
}

// Stands in for the I/O threads: keeps what is posted to it, to be run by the test.
struct FakeThread {
  std::mutex mu;
  std::vector<std::function<void()>> posted;

  FreeMemoryReturner::Post post() {
    return [this](std::function<void()> task) {
      std::lock_guard<std::mutex> lock(mu);
      posted.push_back(std::move(task));
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return posted.size();
  }
};

TEST(FreeMemoryReturner, AsksEachThreadOnceToEmptyItsCacheAfterASpike) {
  if (!FreeMemoryReturner::Available()) GTEST_SKIP() << "tcmalloc is not in this build";
  constexpr size_t kKeep = size_t{1} << 20;
  std::vector<std::unique_ptr<FakeThread>> threads;
  std::vector<FreeMemoryReturner::Post> posts;
  for (int i = 0; i < 3; ++i) {
    threads.push_back(std::make_unique<FakeThread>());
    posts.push_back(threads.back()->post());
  }
  FreeMemoryReturner returner({.period = 20ms, .keep = kKeep, .step = size_t{1} << 20});
  returner.SetThreads(std::move(posts));
  spike(64, size_t{1} << 20);
  returner.Start();
  waitUntilReturned(kKeep);
  returner.Stop();
  for (auto& thread : threads) {
    ASSERT_EQ(thread->count(), 1u);
    // What the thread would run: it empties the cache of the thread it runs on, here this one.
    thread->posted.front()();
  }
}

// The task looks every period; each look without free memory above the bound leaves the threads
// alone, and the spike that follows shows that it was looking all along.
TEST(FreeMemoryReturner, AsksNoThreadUntilASpike) {
  if (!FreeMemoryReturner::Available()) GTEST_SKIP() << "tcmalloc is not in this build";
  // Well above what is free now (other tests in this process may have left some), well below what
  // the spike frees, which first takes what is free.
  const size_t free = FreeMemoryReturner::FreeBytes();
  const size_t keep = free + (size_t{16} << 20);
  FakeThread thread;
  FreeMemoryReturner returner({.period = 10ms, .keep = keep, .step = size_t{1} << 20});
  returner.SetThreads({thread.post()});
  returner.Start();
  std::this_thread::sleep_for(300ms);  // some 30 looks
  EXPECT_EQ(thread.count(), 0u);
  spike((free >> 20) + 64, size_t{1} << 20);
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (thread.count() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  returner.Stop();
  EXPECT_GE(thread.count(), 1u);
}

// The task sleeps a whole period between looks: Stop must wake it, not wait the period out.
TEST(FreeMemoryReturner, StopsPromptlyAndTwice) {
  if (!FreeMemoryReturner::Available()) GTEST_SKIP() << "tcmalloc is not in this build";
  FreeMemoryReturner returner({.period = 2min});
  returner.Start();
  const auto started = std::chrono::steady_clock::now();
  returner.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1min);
  returner.Stop();  // with no thread left to join
}

// A returner stopped and started again works as a new one.
TEST(FreeMemoryReturner, ReturnsASpikeAfterARestart) {
  if (!FreeMemoryReturner::Available()) GTEST_SKIP() << "tcmalloc is not in this build";
  constexpr size_t kKeep = size_t{1} << 20;
  FreeMemoryReturner returner({.period = 20ms, .keep = kKeep, .step = size_t{1} << 20});
  returner.Start();
  returner.Stop();
  expectSpikeReturned(returner, kKeep);
  returner.Stop();
}

}  // namespace
}  // namespace morvalen::memory
