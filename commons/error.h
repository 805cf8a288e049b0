// Errors are values: an Error is either success (the default) or a text made once at the failing
// step and passed up unchanged. A few kinds carry what callers must inspect: the close code of a
// WebSocket close error, a time-out, or the status record of a failed backend call.
//
// Thread-safety: an Error is immutable once made and may be copied between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace morvalen {

// One packed message of a gRPC status' details.
struct StatusDetail {
  std::string type_url;
  std::string value;  // the packed message's bytes
};

// The status record of a failed backend call.
struct RpcStatus {
  int32_t code = 0;
  std::string message;
  std::vector<StatusDetail> details;
};

class Error {
 public:
  enum class Kind : uint8_t { kNone, kPlain, kClose, kTimeout, kStatus };

  Error() = default;  // success

  static Error New(std::string text) { return Error(Kind::kPlain, std::move(text)); }
  // A WebSocket close error: the peer's close code (1005 when it sent none) or 1006.
  static Error Close(int code, std::string text) {
    Error e(Kind::kClose, std::move(text));
    e.state_->close_code = code;
    return e;
  }
  static Error Timeout(std::string text) { return Error(Kind::kTimeout, std::move(text)); }
  // A failed backend call; `text` is the call error's full text.
  static Error Status(std::string text, RpcStatus status) {
    Error e(Kind::kStatus, std::move(text));
    e.state_->status = std::move(status);
    return e;
  }

  bool ok() const { return state_ == nullptr; }
  Kind kind() const { return state_ ? state_->kind : Kind::kNone; }
  bool IsClose() const { return kind() == Kind::kClose; }
  bool IsTimeout() const { return kind() == Kind::kTimeout; }

  // Empty for success.
  const std::string& Text() const {
    static const std::string kEmpty;
    return state_ ? state_->text : kEmpty;
  }
  // Meaningful only for close errors.
  int CloseCode() const { return state_ ? state_->close_code : 0; }
  // Non-null only for backend status errors.
  const RpcStatus* Status() const { return kind() == Kind::kStatus ? &state_->status : nullptr; }

 private:
  struct State {
    Kind kind;
    std::string text;
    int close_code = 0;
    RpcStatus status;
  };
  Error(Kind kind, std::string text) : state_(std::make_shared<State>()) {
    state_->kind = kind;
    state_->text = std::move(text);
  }
  std::shared_ptr<State> state_;
};

// A value or an error, never both. Result<T> r = Error::New("..."); if (!r.ok()) return r.error();
template <class T>
class Result {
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
