// A TCP forwarder on 127.0.0.1 in front of a test backend, so that a test can cut every
// connection through it at once: the client's transport goes away under a call in flight.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace morvalen::server_grpc::testing {

class TcpForwarder {
 public:
  explicit TcpForwarder(int target_port);
  ~TcpForwarder();

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Closes every forwarded connection (new ones are still accepted): with a reset, as a crashed
  // host would, or with an orderly end of stream.
  void CutAll(bool reset);

  struct State;

 private:
  boost::asio::io_context io_;
  std::shared_ptr<State> state_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace morvalen::server_grpc::testing
