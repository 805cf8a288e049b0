// The read buffer of one WebSocket connection. Idle connections are the many: a gateway holds
// thousands that wait for their next message, each with a buffer that would hold nothing. So a
// connection holds its buffer only while it has bytes to parse: the reader gives it back to a
// pool of its thread before it waits with nothing buffered and takes one again when bytes come.
// A thread needs about as many buffers as it has connections reading at the same moment; the
// pool keeps a few dozen, so buffers of connections that closed serve new ones too.
//
// Thread-safety: none; used on the connection's executor only.
#pragma once

#include <cstddef>

namespace morvalen::websocket {

class ReadBuffer {
 public:
  // At least `size` bytes, rounded up to whole pages; none held until Acquire.
  explicit ReadBuffer(size_t size);
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { Release(); }

  // Null while none is held.
  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t capacity() const { return capacity_; }
  bool held() const { return data_ != nullptr; }

  // Holds a buffer from this thread's pool, or a new one; its contents are undefined. Does
  // nothing when one is held.
  void Acquire();
  // Gives the buffer back to this thread's pool; data() is null afterwards.
  void Release();

 private:
  size_t capacity_;
  char* data_ = nullptr;
};

}  // namespace morvalen::websocket
