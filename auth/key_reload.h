// Key rotation without a restart: on SIGHUP the authenticator reads its public key file again.
// Its own thread waits for the signal, so the I/O threads never read files.
//
//   KeyReloader reloader(authenticator);  // installs the handler at once
//
// Thread-safety: made and destroyed on one thread.
#pragma once

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "auth/authenticator.h"

namespace morvalen::auth {

class KeyReloader {
 public:
  explicit KeyReloader(Authenticator& authenticator);
  // Stops waiting for the signal and joins the thread.
  ~KeyReloader();
  KeyReloader(const KeyReloader&) = delete;
  KeyReloader& operator=(const KeyReloader&) = delete;

 private:
  void awaitSignal();

  Authenticator& authenticator_;
  boost::asio::io_context io_{1};
  boost::asio::signal_set signals_{io_};
  std::thread thread_;
};

}  // namespace morvalen::auth
