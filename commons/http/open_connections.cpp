#include "commons/http/open_connections.h"

#include <utility>

namespace morvalen::http {

OpenConnections::Registration::Registration(OpenConnections* set,
                                            boost::asio::ip::tcp::socket& socket,
                                            const boost::beast::flat_buffer& buffer)
    : set_(set) {
  if (set_) entry_ = set_->entries_.insert(set_->entries_.end(), Entry{&socket, &buffer});
}

void OpenConnections::Registration::Leave() {
  if (!set_) return;
  OpenConnections* set = std::exchange(set_, nullptr);
  set->remove(entry_);
}

void OpenConnections::Drain(std::function<void()> allClosed) {
  draining_ = true;
  allClosed_ = std::move(allClosed);
  for (Entry& entry : entries_) {
    if (entry.busy) continue;
    // A request on its way (a handshake, say) is read and answered; a connection with nothing
    // come is waiting in a read: cancelled, it ends as if the peer had left.
    boost::system::error_code ec;
    const bool arriving = (entry.parser && entry.parser->got_some()) || entry.buffer->size() > 0 ||
                          entry.socket->available(ec) > 0;
    if (!arriving) entry.socket->cancel(ec);
  }
  if (entries_.empty() && allClosed_) std::exchange(allClosed_, nullptr)();
}

void OpenConnections::remove(std::list<Entry>::iterator entry) {
  entries_.erase(entry);
  if (draining_ && entries_.empty() && allClosed_) std::exchange(allClosed_, nullptr)();
}

}  // namespace morvalen::http
