/*
 * Hands out the executors of a fixed set of io_contexts in rotation; the set is built on the first
 * call of NextIoExecutor, and each context is run by one detached thread.
 */
#include "backend_api/h2/h2_io_threads.h"

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <thread>

namespace morvalen::server_grpc {
namespace {

namespace asio = boost::asio;

struct IoThread {
  asio::io_context io{1};
  // The guard keeps run() from returning while the context is idle. It and io must be declared
  // before thread, which enters io.run() as soon as it is constructed.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
};

struct IoThreads {
  std::array<std::unique_ptr<IoThread>, kBackendIoThreads> threads;
  std::atomic<unsigned> next{0};

  IoThreads() {
    for (auto& t : threads) {
      t = std::make_unique<IoThread>();
      t->thread.detach();  // runs until the process ends
    }
  }
};

IoThreads& ioThreads() {
  static auto* t = new IoThreads;  // never destroyed: its threads may run during exit
  return *t;
}

}  // namespace

asio::any_io_executor NextIoExecutor() {
  IoThreads& t = ioThreads();
  unsigned i = t.next.fetch_add(1, std::memory_order_relaxed) % kBackendIoThreads;
  return t.threads[i]->io.get_executor();
}

}  // namespace morvalen::server_grpc
