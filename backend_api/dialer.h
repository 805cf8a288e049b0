// Dialer: one attempt to reach the backend of a target over the addresses a transport was given,
// in their order: a TCP or unix connect to each, with a time limit per address so that one that
// swallows connects does not hold up the others, and then the CONNECT tunnel when a proxy is in
// the way. The first address that takes the connection ends the attempt. Running out of
// descriptors (or ports, or memory) here ends it at once: no other address would fare better.
//
// Thread-safety: everything runs on the strand given; Start and Cancel are called there.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend_api/h2/h2_connection.h"
#include "backend_api/target_address.h"

namespace morvalen::server_grpc {

struct ConnectFailure {
  std::string reason;  // "connect 127.0.0.1:50051: Connection refused"
  bool local = false;  // not the backend's failure: this process lacked resources
};

// A proxy to tunnel through, and what to ask it for.
struct Tunnel {
  std::string authority;  // host:port of the backend
  std::string userinfo;
};

struct Connected {
  H2Socket socket;
  Address address;
  std::string early;             // bytes of the backend's that arrived with the tunnel's answer
  std::vector<Address> untried;  // the addresses after this one, for when it fails after all
};

class Dialer : public std::enable_shared_from_this<Dialer> {
 public:
  // Runs once: the connection, or why there is none, with the addresses that failed the backend's
  // way (refused, unreachable, timed out) so that they can be left out for a while.
  using Done = std::function<void(std::optional<Connected> connected, ConnectFailure failure,
                                  std::vector<Address> failed)>;

  // A single address is allowed its whole share of the attempt; with several, each gets at most
  // this long, and the last one what is left.
  static constexpr std::chrono::seconds kPerAddressLimit{2};

  Dialer(H2Strand strand, std::optional<Tunnel> tunnel);

  void Start(std::vector<Address> addresses, std::chrono::steady_clock::time_point deadline,
             Done done);
  // Ends the attempt; Done runs with the failure "cancelled" (stale for whoever cancelled it).
  void Cancel();

 private:
  void next();
  void connected();
  void failed(ConnectFailure failure, bool backends_doing);
  std::vector<Address> untried() const;
  void finish(std::optional<Connected> connected, ConnectFailure failure);

  H2Strand strand_;
  std::optional<Tunnel> tunnel_;
  std::vector<Address> addresses_;
  size_t at_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  Done done_;
  H2Socket socket_;
  boost::asio::steady_timer timer_;
  std::vector<Address> failed_;
  uint64_t step_ = 0;  // the connect under way; callbacks of older ones are stale
  bool finished_ = false;
};

}  // namespace morvalen::server_grpc
