// Running Exec the way the service does, from a coroutine on an io_context, for tests.
#pragma once

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>

#include "backend_api/backend_client.h"
#include "backend_api/client.h"
#include "backend_api/client_conn.h"
#include "backend_api/contract.h"
#include "backend_api/thread_calls.h"
#include "commons/async.h"

namespace morvalen::server_grpc::testing {

inline ServerInput Input(std::string target, std::string method, std::vector<std::string> params) {
  ServerInput in;
  in.set_target(std::move(target));
  in.set_method(std::move(method));
  for (auto& p : params) in.add_params(std::move(p));
  return in;
}

// Runs one Exec to its end on a fresh io_context driven by this thread.
inline Result<ExecOutput> ExecOnce(MorvalenApiServerClient& stub, const ServerInput& in,
                                   CallContext ctx = {}) {
  boost::asio::io_context io;
  std::optional<Result<ExecOutput>> out;
  boost::asio::co_spawn(
      io, [&]() -> Task<void> { out.emplace(co_await stub.Exec(ctx, EncodeInput(in))); },
      boost::asio::detached);
  io.run();
  return out ? *out : Result<ExecOutput>(Error::New("the call never completed"));
}

// An io_context run the way the HTTP listener runs each of its own, with the backend client's
// state of that thread beside it: one thread runs it until End, which stops it, stops that state
// and destroys the context with whatever is still under way on it.
struct IoThread {
  IoThread() {
    thread = std::thread([this] { io->run(); });
  }
  ~IoThread() { End(); }
  void End() {
    if (!io) return;
    work.reset();
    io->stop();
    thread.join();
    calls.Stop();
    io.reset();
  }
  // The context of a call awaited on this thread.
  CallContext Context() {
    CallContext context;
    context.thread = &calls;
    return context;
  }

  std::unique_ptr<boost::asio::io_context> io = std::make_unique<boost::asio::io_context>(1);
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io->get_executor()};
  ThreadCalls calls{io->get_executor()};
  std::thread thread;
};

// Starts one Exec on `t`, with `deadline` if one is given; the future holds its result.
inline std::future<Result<ExecOutput>> ExecOn(IoThread& t, MorvalenApiServerClient& stub,
                                              ServerInput in, TimePoint deadline = {}) {
  auto done = std::make_shared<std::promise<Result<ExecOutput>>>();
  std::future<Result<ExecOutput>> result = done->get_future();
  CallContext context = t.Context();
  context.deadline = deadline;
  boost::asio::co_spawn(
      *t.io,
      [&stub, context, in = std::move(in), done]() -> Task<void> {
        done->set_value(co_await stub.Exec(context, EncodeInput(in)));
      },
      boost::asio::detached);
  return result;
}

inline std::shared_ptr<ClientConn> MustDial(BackendClient& backend, const std::string& target) {
  Result<std::shared_ptr<ClientConn>> cc = Dial(backend, target);
  return cc.ok() ? *cc : nullptr;
}

}  // namespace morvalen::server_grpc::testing
