// The plain HTTP connections open on one I/O thread, so that a drain reaches every one: a
// connection waiting for its next request, with no byte of it come, is closed at once; one that
// has begun to receive a request, or is answering one, finishes that answer, which then says
// "Connection: close", and closes. A connection that a handler takes over (a WebSocket) leaves the
// set.
//
// Thread-safety: used on its I/O thread only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <functional>
#include <list>

namespace morvalen::http {

class OpenConnections {
  using Parser = boost::beast::http::basic_parser<true>;
  struct Entry {
    boost::asio::ip::tcp::socket* socket;
    const boost::beast::flat_buffer* buffer;  // what has been read and not parsed yet
    const Parser* parser = nullptr;           // of the request awaited, while idle
    bool busy = false;
  };

 public:
  // One connection's place in the set, for as long as it is served: idle (awaiting a request
  // into `parser`) after MarkIdle, busy after MarkBusy. Null `set`: a connection nobody drains.
  class Registration {
   public:
    Registration(OpenConnections* set, boost::asio::ip::tcp::socket& socket,
                 const boost::beast::flat_buffer& buffer);
    ~Registration() { Leave(); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    void MarkBusy() { set(true, nullptr); }
    void MarkIdle(const Parser& parser) { set(false, &parser); }
    // True once the set drains: the connection answers what it is answering and closes.
    bool draining() const { return set_ != nullptr && set_->draining_; }
    // Out of the set for good (the connection was taken over, or it ends).
    void Leave();

   private:
    void set(bool busy, const Parser* parser) {
      if (!set_) return;
      entry_->busy = busy;
      entry_->parser = parser;
    }

    OpenConnections* set_;
    std::list<Entry>::iterator entry_;
  };

  OpenConnections() = default;
  OpenConnections(const OpenConnections&) = delete;
  OpenConnections& operator=(const OpenConnections&) = delete;

  // Begins the drain: the idle connections are closed now, the others when their answer is
  // written. `allClosed` runs once no connection is left (here, when none is open).
  void Drain(std::function<void()> allClosed);
  // Forgets `allClosed`: for a set whose connections are destroyed with their thread's context.
  void Abandon() { allClosed_ = nullptr; }
  size_t size() const { return entries_.size(); }

 private:
  void remove(std::list<Entry>::iterator entry);

  std::list<Entry> entries_;
  bool draining_ = false;
  std::function<void()> allClosed_;
};

}  // namespace morvalen::http
