/*
 * Looks names up with the system's blocking getaddrinfo on one dedicated thread. Resolve queues a
 * request under the mutex and wakes run, which takes requests in order, one at a time, and calls
 * done with the result, so a slow lookup or callback delays those behind it. Stop sets a flag,
 * joins the thread and then discards what is still queued.
 */
#include "backend_api/name_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace morvalen::server_grpc {
namespace {

namespace asio = boost::asio;

bool lacksResources(int gai_error, int sys_errno) {
  if (gai_error == EAI_MEMORY) return true;
  return gai_error == EAI_SYSTEM && (sys_errno == EMFILE || sys_errno == ENFILE ||
                                     sys_errno == ENOBUFS || sys_errno == ENOMEM);
}

}  // namespace

Resolution ResolveNow(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  errno = 0;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  Resolution r;
  if (rc != 0) {
    // Saved before the message is built, since the string work may change errno.
    int sys_errno = errno;
    r.error = "resolve " + host + ": " +
              (rc == EAI_SYSTEM ? std::string(std::strerror(sys_errno)) : gai_strerror(rc));
    r.local_failure = lacksResources(rc, sys_errno);
    return r;
  }
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    asio::ip::tcp::endpoint ep;
    if (a->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    // An address listed twice is kept once, at its first place.
    if (std::find(r.endpoints.begin(), r.endpoints.end(), ep) == r.endpoints.end()) {
      r.endpoints.push_back(ep);
    }
  }
  freeaddrinfo(list);
  if (r.endpoints.empty()) r.error = "resolve " + host + ": no addresses";
  return r;
}

NameResolver::NameResolver() : thread_([this] { run(); }) {}

NameResolver::~NameResolver() { Stop(); }

void NameResolver::Resolve(std::string host, std::string port, Done done) {
  std::lock_guard lock(mtx_);
  if (stopped_) return;
  queue_.push_back(Request{std::move(host), std::move(port), std::move(done)});
  wake_.notify_one();
}

void NameResolver::Stop() {
  {
    std::lock_guard lock(mtx_);
    if (stopped_) return;
    stopped_ = true;
    wake_.notify_one();
  }
  thread_.join();
  // Declared before the lock, so it is destroyed after the unlock: what the dropped callbacks hold
  // is not freed under the mutex.
  std::deque<Request> dropped;
  std::lock_guard lock(mtx_);
  dropped.swap(queue_);
}

void NameResolver::run() {
  std::unique_lock lock(mtx_);
  for (;;) {
    wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
    // Tested before the queue is read, so requests still waiting at Stop get no answer.
    if (stopped_) return;
    Request req = std::move(queue_.front());
    queue_.pop_front();
    // The lookup and done run unlocked, so Resolve need not wait for them. Stop does wait, in
    // join, for the request under way, whose done still runs.
    lock.unlock();
    req.done(ResolveNow(req.host, req.port));
    req = Request{};  // what `done` holds goes here, not under the lock
    lock.lock();
  }
}

}  // namespace morvalen::server_grpc
