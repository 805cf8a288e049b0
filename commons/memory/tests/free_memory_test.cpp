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

TEST(FreeMemoryReturner, ReturnsWhatASpikeLeftFree) {
  if (!FreeMemoryReturner::Available()) GTEST_SKIP() << "tcmalloc is not in this build";
  constexpr size_t kKeep = size_t{1} << 20;
  FreeMemoryReturner returner({.period = 20ms, .keep = kKeep, .step = size_t{1} << 20});
  spike(64, size_t{1} << 20);
  ASSERT_GT(FreeMemoryReturner::FreeBytes(), 32 * kKeep);
  returner.Start();
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (FreeMemoryReturner::FreeBytes() > kKeep && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(FreeMemoryReturner::FreeBytes(), kKeep);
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
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (FreeMemoryReturner::FreeBytes() > kKeep && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  returner.Stop();
  for (auto& thread : threads) {
    ASSERT_EQ(thread->count(), 1u);
    // What the thread would run: it empties the cache of the thread it runs on, here this one.
    thread->posted.front()();
  }
}

TEST(FreeMemoryReturner, AsksNoThreadWithoutASpike) {
  FakeThread thread;
  FreeMemoryReturner returner({.period = 1h});
  returner.SetThreads({thread.post()});
  returner.Start();
  returner.Stop();
  EXPECT_EQ(thread.count(), 0u);
}

TEST(FreeMemoryReturner, StopsPromptlyAndTwice) {
  FreeMemoryReturner returner({.period = 1h});
  returner.Start();
  returner.Stop();
  returner.Stop();
  returner.Start();
}

}  // namespace
}  // namespace morvalen::memory
