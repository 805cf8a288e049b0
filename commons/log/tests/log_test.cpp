#include "commons/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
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

// Reads `fd` until `done(what was read)` holds or the time is up; what was read.
template <class Done>
std::string readUntil(int fd, Done done, std::chrono::seconds limit) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (!done(text) && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  return text;
}

// Reads `fd` until `want` lines have come or the time is up.
std::string readLines(int fd, size_t want, std::chrono::seconds limit) {
  return readUntil(
      fd,
      [want](const std::string& text) {
        return std::count(text.begin(), text.end(), '\n') >= static_cast<long>(want);
      },
      limit);
}

// Reads `fd` until what was read holds `wanted` or the time is up.
std::string readUntilText(int fd, const std::string& wanted, std::chrono::seconds limit) {
  return readUntil(
      fd, [&](const std::string& text) { return text.find(wanted) != std::string::npos; }, limit);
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

// Logs `n` entries "entry <i> xxx..." of about 120 bytes on a thread of its own, and fails the test
// when that thread waits for standard error, which the test's pipe holds up.
std::future<void> logPaddedEntries(int n) {
  auto logged = std::async(std::launch::async, [n] {
    const std::string padding(100, 'x');
    for (int i = 0; i < n; ++i) Printf("entry %d %s", i, padding.c_str());
  });
  EXPECT_EQ(logged.wait_for(10s), std::future_status::ready)
      << "a thread that logs waited for the stalled pipe";
  return logged;
}

TEST(LogTest, AStalledStandardErrorHoldsUpNoThreadThatLogs) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  // Several times what the pipe holds, all of it still below the queue's bound.
  constexpr int kEntries = 4000;
  std::string text;
  {
    StderrRedirect redirect(fds[1]);
    std::future<void> logged = logPaddedEntries(kEntries);
    text = readLines(fds[0], kEntries, 10s);  // lets the writer, and so the thread, go on
    logged.wait();
  }
  close(fds[0]);
  close(fds[1]);
  std::vector<std::string> got = lines(text);
  ASSERT_EQ(got.size(), static_cast<size_t>(kEntries));
  EXPECT_NE(got.back().find("entry 3999 x"), std::string::npos) << got.back();
}

const std::regex kDroppedEntry(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (\d+) log entries dropped)");

// Past the queue's bound a stalled standard error drops entries instead of holding up the thread
// that logs. Once standard error takes entries again, the count of those dropped follows them.
TEST(LogTest, PastItsBoundAStalledStandardErrorDropsEntriesAndCountsThem) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  // Four times the queue's bound.
  constexpr int kEntries = 40000;
  const uint64_t dropped_before = DroppedEntries();
  std::string text;
  uint64_t dropped = 0;
  {
    StderrRedirect redirect(fds[1]);
    std::future<void> logged = logPaddedEntries(kEntries);
    dropped = DroppedEntries() - dropped_before;
    text = readUntilText(fds[0], " log entries dropped\n", 10s);  // lets the writer go on
    logged.wait();
    Println("after the drops");
    text += readUntilText(fds[0], "after the drops\n", 10s);
  }
  close(fds[0]);
  close(fds[1]);
  EXPECT_GT(dropped, static_cast<uint64_t>(kEntries / 2));
  EXPECT_EQ(DroppedEntries() - dropped_before, dropped) << "standard error took all the rest";
  const std::regex entry(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d entry (\d+) x+)");
  int next = 0, entries = 0;
  uint64_t reported = 0;
  std::vector<std::string> got = lines(text);
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got.back().find("after the drops"), std::string::npos) << got.back();
  got.pop_back();
  for (const std::string& line : got) {
    std::smatch m;
    if (std::regex_match(line, m, kDroppedEntry)) {
      reported += std::stoull(m[1]);
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
    EXPECT_GE(std::stoi(m[1]), next) << "entries keep their order";
    next = std::stoi(m[1]) + 1;
    ++entries;
  }
  EXPECT_EQ(reported, dropped);
  EXPECT_EQ(static_cast<uint64_t>(entries) + reported, static_cast<uint64_t>(kEntries));
}

// Entries that standard error refuses (its pipe closed, with SIGPIPE ignored as a server does) are
// dropped and counted, and told of once it takes entries again.
TEST(LogTest, EntriesThatStandardErrorRefusesAreCountedAndToldOfLater) {
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);
  int closed[2], open_again[2];
  ASSERT_EQ(pipe(closed), 0);
  ASSERT_EQ(pipe(open_again), 0);
  fcntl(open_again[0], F_SETFL, O_NONBLOCK);
  close(closed[0]);
  constexpr int kEntries = 100;
  const uint64_t dropped_before = DroppedEntries();
  std::string text;
  {
    StderrRedirect redirect(closed[1]);
    for (int i = 0; i < kEntries; ++i) Printf("refused %d", i);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (DroppedEntries() - dropped_before < kEntries &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(DroppedEntries() - dropped_before, static_cast<uint64_t>(kEntries));
  {
    StderrRedirect redirect(open_again[1]);
    Println("taken again");
    text = readUntilText(open_again[0], " log entries dropped\n", 10s);
  }
  sigaction(SIGPIPE, &saved, nullptr);
  close(closed[1]);
  close(open_again[0]);
  close(open_again[1]);
  std::vector<std::string> got = lines(text);
  ASSERT_EQ(got.size(), 2u) << text;
  EXPECT_NE(got[0].find("taken again"), std::string::npos) << got[0];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got[1], m, kDroppedEntry)) << got[1];
  EXPECT_EQ(m[1], std::to_string(kEntries));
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

// A reader that has stalled keeps no process from ending: what standard error does not take within
// a second is dropped.
TEST_F(LogEndTest, ExitEndsWhileStandardErrorTakesNothing) {
  EXPECT_EXIT(
      {
        int fds[2];
        if (pipe(fds) != 0) std::_Exit(2);
        dup2(fds[1], STDERR_FILENO);  // the read end stays open and unread
        for (int i = 0; i < 30000; ++i)
          Printf("entry %d of a hundred bytes or so, to fill the queue", i);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Drops not yet told of are told of at exit, after the main thread's thread_local objects are gone.
TEST_F(LogEndTest, ExitTellsOfTheEntriesDroppedSinceTheLastReport) {
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_IGN);
        int closed[2];
        if (pipe(closed) != 0) std::_Exit(2);
        close(closed[0]);
        const int saved = dup(STDERR_FILENO);
        dup2(closed[1], STDERR_FILENO);
        for (int i = 0; i < 10; ++i) Printf("refused %d", i);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (DroppedEntries() < 10 && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(1ms);
        }
        dup2(saved, STDERR_FILENO);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^[0-9/: ]+10 log entries dropped\n$");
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
