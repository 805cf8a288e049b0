#include "commons/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace morvalen::log {
namespace {

using namespace std::chrono_literals;

// Points standard error at `fd` for the life of the object.
class StderrRedirect {
 public:
  explicit StderrRedirect(int fd) : saved_(dup(STDERR_FILENO)) { dup2(fd, STDERR_FILENO); }
  ~StderrRedirect() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Reads `fd` until `want` lines have come or the time is up.
std::string readLines(int fd, size_t want, std::chrono::seconds limit) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (std::count(text.begin(), text.end(), '\n') < static_cast<long>(want) &&
         std::chrono::steady_clock::now() < deadline) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  return text;
}

TEST(LogTest, EntriesOfManyThreadsArriveWholeAndInTheirOrder) {
  char path[] = "/tmp/log_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  constexpr int kThreads = 4, kEach = 2000;
  std::string text;
  {
    StderrRedirect redirect(fd);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) Printf("thread %d entry %d", t, i);
      });
    }
    for (auto& th : threads) th.join();
    int reader = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    text = readLines(reader, kThreads * kEach, 10s);
    close(reader);
  }
  close(fd);
  const std::regex entry(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d thread (\d) entry (\d+))");
  std::vector<int> next(kThreads, 0);
  std::vector<std::string> got = lines(text);
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
  for (const std::string& line : got) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << line;
  }
}

TEST(LogTest, AStalledStandardErrorHoldsUpNoThreadThatLogs) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  // Several times what the pipe holds, all of it still below the queue's bound.
  constexpr int kEntries = 4000;
  const std::string padding(100, 'x');
  std::string text;
  {
    StderrRedirect redirect(fds[1]);
    auto logged = std::async(std::launch::async, [&] {
      for (int i = 0; i < kEntries; ++i) Printf("entry %d %s", i, padding.c_str());
    });
    EXPECT_EQ(logged.wait_for(10s), std::future_status::ready)
        << "a thread that logs waited for the stalled pipe";
    text = readLines(fds[0], kEntries, 10s);  // lets the writer, and so the thread, go on
    logged.wait();
  }
  close(fds[0]);
  close(fds[1]);
  std::vector<std::string> got = lines(text);
  ASSERT_EQ(got.size(), static_cast<size_t>(kEntries));
  EXPECT_NE(got.back().find("entry 3999 x"), std::string::npos) << got.back();
}

// The ends of the process write out what is still queued. Each case runs in a freshly started
// copy of this binary, with a logger of its own.
class LogEndTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  static void logMany() {
    for (int i = 0; i < 3000; ++i) Printf("entry %d", i);
  }
};

TEST_F(LogEndTest, FatalWritesTheQueuedEntriesFirst) {
  EXPECT_EXIT(
      {
        logMany();
        Fatalln("the end");
      },
      ::testing::ExitedWithCode(1), "entry 2999\n[0-9/: ]+the end\n");
}

TEST_F(LogEndTest, ExitWritesTheQueuedEntries) {
  EXPECT_EXIT(
      {
        logMany();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "entry 0\n(.|\n)*entry 2999\n");
}

}  // namespace
}  // namespace morvalen::log
