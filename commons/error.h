// Errors are values: an Error is either success (the default) or a text made once at the failing
// step and passed up unchanged. A few kinds carry what callers must inspect: the close code of a
// WebSocket close error, a time-out, or a detail record of a type that the module making the error
// defines (the status of a failed backend call, say). Success costs no allocation.
//
//   Error err = conn->Close();
//   if (!err.ok()) log::Println(err.Text());
//   Result<int> parsed = Parse(text);  // a value or an error, never both
//
// Error is [[nodiscard]]: code that drops one does so visibly and says why.
//
// The error policy of the whole program:
// - Errors of a peer or of the network (a peer that closes, resets or goes silent past a
//   deadline, that sends what its protocol forbids; a read or write the network fails) are
//   handled where they happen: the connection or request they belong to is answered or ends, and
//   everything else goes on. Beyond the log lines the service is specified to write, they are
//   logged at most once a second for each kind (LogFault), most not at all, as their outcome
//   reaches the peer or the metrics.
// - A shortage after start-up (descriptors, memory, socket buffers) is handled in the same way:
//   the one connection or request ends, or the accept loop backs off, and service goes on.
// - What cannot happen after start-up (an address that was opened fails to accept, a caller
//   breaks a module's contract) is fatal and loud: the text goes to the log and the process ends
//   (log::Fatal, or Serve's error, which ends the process with status 1).
// - No exception crosses a module border: operations return Error or Result<T>, and a library's
//   exceptions are caught where it is called. A spawned coroutine has a completion handler
//   (commons/fault.h, EndOnException), never `detached`: an exception that escapes it anyway (a
//   std::bad_alloc, say) is logged as the kind it is and ends what the coroutine served, a client
//   through its usual Disconnect, so nothing is left registered.
// commons/fault.h sorts system errors and exceptions into these kinds, in one place.
//
// Thread-safety: an Error is immutable once made and may be copied between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace morvalen {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  static Error New(std::string text) { return Error(Kind::kPlain, std::move(text)); }
  // A WebSocket close error: the peer's close code (1005 when it sent none) or 1006.
  static Error Close(int code, std::string text) {
    Error e(Kind::kClose, std::move(text));
    e.state_->close_code = code;
    return e;
  }
  static Error Timeout(std::string text) { return Error(Kind::kTimeout, std::move(text)); }
  // An error that carries `detail` beside its text, for callers that know the detail's type.
  template <class Detail>
  static Error WithDetail(std::string text, Detail detail) {
    Error e(Kind::kPlain, std::move(text));
    e.state_->detail = std::make_shared<const Detail>(std::move(detail));
    e.state_->detail_type = &kDetailTag<Detail>;
    return e;
  }

  bool ok() const { return state_ == nullptr; }
  bool IsClose() const { return kind() == Kind::kClose; }
  bool IsTimeout() const { return kind() == Kind::kTimeout; }

  // Empty for success.
  const std::string& Text() const {
    static const std::string kEmpty;
    return state_ ? state_->text : kEmpty;
  }
  // Meaningful only for close errors.
  int CloseCode() const { return state_ ? state_->close_code : 0; }
  // The detail of type Detail that the error carries, or nullptr.
  template <class Detail>
  const Detail* GetDetail() const {
    if (!state_ || state_->detail_type != &kDetailTag<Detail>) return nullptr;
    return static_cast<const Detail*>(state_->detail.get());
  }

 private:
  enum class Kind : uint8_t { kNone, kPlain, kClose, kTimeout };
  // One address per detail type tells the types apart without RTTI.
  template <class Detail>
  static constexpr char kDetailTag = 0;

  struct State {
    Kind kind;
    std::string text;
    int close_code = 0;
    std::shared_ptr<const void> detail;
    const void* detail_type = nullptr;
  };
  Error(Kind kind, std::string text) : state_(std::make_shared<State>()) {
    state_->kind = kind;
    state_->text = std::move(text);
  }
  Kind kind() const { return state_ ? state_->kind : Kind::kNone; }

  std::shared_ptr<State> state_;
};

// A value or an error, never both. Result<T> r = Error::New("..."); if (!r.ok()) return r.error();
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }
  T& value() { return value_; }
  const T& value() const { return value_; }
  T& operator*() { return value_; }
  const T& operator*() const { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

 private:
  T value_{};
  Error error_;
};

}  // namespace morvalen
