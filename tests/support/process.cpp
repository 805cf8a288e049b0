/*
 * Runs a child process with its output captured, and provides the free ports and temporary
 * directories that such a process needs. One reader thread per collected stream appends to a
 * string under mu_ and signals changed_, on which the waiting methods sleep. open_streams_ counts
 * the streams still being read; at 0 no more output can come. Kill only sends the signal, and Wait
 * reaps the process.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace morvalen::testing {

ChildProcess::ChildProcess(Options options) {
  int out[2], err[2];
  // Close-on-exec keeps these ends out of other children. One that inherited a write end would
  // hold the stream open after this child had died.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
  // Environment and arguments are built before the fork, because a child forked from a threaded
  // process should not allocate memory before its exec.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // A name set in options.env loses its inherited entry, so it appears once. If it is in
    // unset_env as well, the value from options.env still goes in below.
    bool dropped = options.env.count(name) > 0;
    for (const auto& u : options.unset_env) dropped = dropped || u == name;
    if (!dropped) env.push_back(entry);
  }
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
  std::vector<char*> argv{options.path.data()};
  for (auto& a : options.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The death signal set below follows the thread that forks, not the whole process: a child
  // started from a short-lived thread is killed when that thread ends.
  pid_ = fork();
  if (pid_ == 0) {
    // A test that crashes must not leave its gateway or backend running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // The directory changes before the exec, so a relative options.path is resolved against cwd.
    // Either failure shows up in Wait as exit status 127.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    execve(options.path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, the readers would never see the end of the stream and the
  // joins in the destructor would hang.
  close(out[1]);
  close(err[1]);
  if (options.own_stderr_pipe) {
    stderr_pipe_ = err[0];
    // Only standard output is collected now. Set before the reader starts, so no lock is needed.
    open_streams_ = 1;
  } else {
    err_thread_ = std::thread([this, fd = err[0]] { collect(fd, &stderr_); });
  }
  out_thread_ = std::thread([this, fd = out[0]] { collect(fd, &stdout_); });
}

// The kill comes first: the readers end when the pipes close, and joining them beside a live child
// would block.
ChildProcess::~ChildProcess() {
  Kill();
  Wait(std::chrono::seconds(10));
  out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  CloseStderrPipe();
}

void ChildProcess::CloseStderrPipe() {
  if (stderr_pipe_ < 0) return;
  close(stderr_pipe_);
  stderr_pipe_ = -1;
}

void ChildProcess::collect(int fd, std::string* out) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Taken after the read, so a quiet child does not block those who want the text so far.
    std::lock_guard lock(mu_);
    if (n <= 0) {
      --open_streams_;
      changed_.notify_all();
      break;
    }
    out->append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  close(fd);
}

bool ChildProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(stderr_, text, timeout);
}

bool ChildProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(stdout_, text, timeout);
}

bool ChildProcess::waitFor(const std::string& stream, const std::string& text,
                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Searches all output since the start, so text that came before the call counts. The wait also
  // ends when the streams do, hence the second search: a child that died early gives false without
  // using up the timeout.
  return changed_.wait_for(lock, timeout, [&] {
    return stream.find(text) != std::string::npos || open_streams_ == 0;
  }) && stream.find(text) != std::string::npos;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // A process can be reaped only once, so the result is kept for later calls.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported as the shell does it: SIGKILL, 9, becomes 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // What it wrote last may still be in the pipes: let the readers drain them.
      std::unique_lock lock(mu_);
      changed_.wait_until(lock, deadline, [&] { return open_streams_ == 0; });
      return status_;
    }
    if (r < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::Kill() {
  // After reaping, the pid may belong to another process. A failed fork leaves -1, and kill(-1)
  // would signal every process this user may signal.
  if (!status_ && pid_ > 0) kill(pid_, SIGKILL);
}

std::string ChildProcess::Stdout() {
  std::lock_guard lock(mu_);
  return stdout_;
}

std::string ChildProcess::Stderr() {
  std::lock_guard lock(mu_);
  return stderr_;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address lets the kernel choose; getsockname then reads the choice back.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "morvalen-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
  // The temporary stream closes at the end of the statement, so the content is written out before
  // a process that reads it is started.
  std::ofstream(path_ + "/" + name, std::ios::binary) << content;
}

}  // namespace morvalen::testing
