// Running Exec the way the service does, from a coroutine on an io_context, for tests.
#pragma once

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "backend_api/client.h"
#include "backend_api/client_conn.h"

namespace morvalen::server_grpc::testing {

inline ServerInput Input(std::string target, std::string method, std::vector<std::string> params) {
  ServerInput in;
  in.set_target(std::move(target));
  in.set_method(std::move(method));
  for (auto& p : params) in.add_params(std::move(p));
  return in;
}

// Runs one Exec to its end on a fresh io_context driven by this thread.
inline Result<ServerOutput> ExecOnce(MorvalenApiServerClient& stub, const ServerInput& in) {
  boost::asio::io_context io;
  std::optional<Result<ServerOutput>> out;
  boost::asio::co_spawn(
      io, [&]() -> Task<void> { out.emplace(co_await stub.Exec(CallContext{}, in)); },
      boost::asio::detached);
  io.run();
  return out ? *out : Result<ServerOutput>(Error::New("the call never completed"));
}

inline std::shared_ptr<ClientConn> MustDial(const std::string& target) {
  Result<std::shared_ptr<ClientConn>> cc = Dial(target);
  return cc.ok() ? *cc : nullptr;
}

}  // namespace morvalen::server_grpc::testing
