#include "auth/key_reload.h"

#include <signal.h>

#include <boost/asio/post.hpp>

namespace morvalen::auth {

KeyReloader::KeyReloader(Authenticator& authenticator) : authenticator_(authenticator) {
  // Installed here, on the starting thread, so that a SIGHUP from now on is ours.
  signals_.add(SIGHUP);
  awaitSignal();
  thread_ = std::thread([this] { io_.run(); });
}

KeyReloader::~KeyReloader() {
  boost::asio::post(io_, [this] {
    boost::system::error_code ignored;
    signals_.cancel(ignored);
  });
  thread_.join();
}

void KeyReloader::awaitSignal() {
  signals_.async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;
    authenticator_.ReloadKeys();
    awaitSignal();
  });
}

}  // namespace morvalen::auth
