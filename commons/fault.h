// fault: whose fault a failure is, decided in one place, and so how it is handled under the error
// policy (commons/error.h): the peer's or the network's, a passing shortage, this process's own
// cancel, or what should not happen.
//
//   if (Classify(ec) == Fault::kShortage) { back off, then accept again }
//   asio::co_spawn(executor, ReadLoop(self), EndOnException("read loop", [self] { self->End(); }));
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <boost/system/error_code.hpp>

#include "commons/error.h"

namespace morvalen {

enum class Fault : uint8_t {
  // The peer or the network ended the stream: the end of it, a reset, a broken pipe, a connection
  // aborted or timed out, a host or network out of reach, a message cut off by the end.
  kEnded,
  // The peer sent what its protocol forbids (a request the HTTP parser refuses).
  kInvalid,
  // This process closed the socket or cancelled the operation: the expected end of a wait.
  kCancelled,
  // The machine ran short for a moment (descriptors, memory, socket buffers), or a call was
  // interrupted: the same call may succeed shortly.
  kShortage,
  // Anything else: after start-up, a fault of this program or of its host.
  kUnexpected,
};
inline constexpr size_t kFaultKinds = 5;

// The kind of a system error; success is kUnexpected, as nothing should ask about it.
Fault Classify(const boost::system::error_code& ec);
// The kind of an exception: std::bad_alloc is a shortage, a std::system_error the kind of its
// code, anything else unexpected.
Fault Classify(const std::exception_ptr& exception);
// The exception's what(), or a fixed text when it is not a std::exception.
std::string Describe(const std::exception_ptr& exception);
// The kind's name as log entries show it ("the peer ended the stream", ...).
std::string_view NameOf(Fault fault);

// True when `err` is a WebSocket close error whose code is not among `expected`: the close a
// client's error listeners hear of.
bool IsUnexpectedCloseError(const Error& err, std::initializer_list<int> expected);

// Logs `text` as a failure of kind `fault`: of each kind, at most one entry a second in the whole
// process (the rest are dropped), so that the log cannot grow with the rate of connections or
// requests.
void LogFault(Fault fault, std::string_view text);

// Logs an exception that escaped `what` (a coroutine's name) through LogFault, as the kind
// Classify gives it.
void LogEscaped(std::string_view what, const std::exception_ptr& exception);

// The completion handler of a spawned coroutine, in place of `detached`: when an exception escaped
// the coroutine, logs it (LogEscaped) and runs `end`, the usual ending of what the coroutine
// served (a client's Disconnect, say), so that nothing stays registered. `what` must outlive the
// coroutine (a literal).
template <class End>
auto EndOnException(const char* what, End end) {
  return [what, end = std::move(end)](std::exception_ptr exception) mutable {
    if (!exception) return;
    LogEscaped(what, exception);
    end();
  };
}

// EndOnException for a coroutine whose frame holds all it served: unwinding it ends that.
inline auto EndOnException(const char* what) {
  return EndOnException(what, [] {});
}

}  // namespace morvalen
