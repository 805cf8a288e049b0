// ChildProcess: runs a program for a test, in a working directory of the test's choosing, with its
// standard output and error collected in the background. The destructor kills and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvalen::testing {

class ChildProcess {
 public:
  struct Options {
    std::string path;
    std::vector<std::string> args;
    std::string cwd;
    std::map<std::string, std::string> env;  // added to (or replacing) the test's environment
    std::vector<std::string> unset_env;
    // Standard error is collected like standard output unless the test takes its pipe's read end
    // (StderrPipe) to read, leave unread or close as it likes.
    bool own_stderr_pipe = false;
  };

  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until standard error holds `text`; false on time-out or when the process ended first.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);
  // The same for standard output, which is read apart from standard error and may lag behind it.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the exit status; nullopt on time-out. A signal death gives 128 + signal.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Kill();
  std::string Stdout();
  std::string Stderr();  // empty with own_stderr_pipe
  // With own_stderr_pipe, the read end of the process's standard error; -1 once closed.
  int StderrPipe() const { return stderr_pipe_; }
  void CloseStderrPipe();

 private:
  void collect(int fd, std::string* out);
  bool waitFor(const std::string& stream, const std::string& text,
               std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string stdout_, stderr_;
  int open_streams_ = 2;
  int stderr_pipe_ = -1;
  std::thread out_thread_, err_thread_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A fresh temporary directory, removed with its contents by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  void Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace morvalen::testing
