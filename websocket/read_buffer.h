// The read buffer of one WebSocket connection. Idle connections are the many: a gateway holds
// thousands that wait for their next message, each with a buffer that holds nothing. The buffer
// is whole pages of its own, mapped apart from the heap, so that while it is empty its memory can
// go back to the system without unmapping it: the pages come back, zero-filled, when the next
// bytes arrive. (A page-aligned heap block would waste about as much as it gives back.) Buffers of
// closed connections are kept for new ones on the same thread, a few dozen at most.
//
// Thread-safety: none; used on the connection's executor only.
#pragma once

#include <cstddef>

namespace morvalen::websocket {

class ReadBuffer {
 public:
  // At least `size` bytes, rounded up to whole pages.
  explicit ReadBuffer(size_t size);
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer();

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t capacity() const { return capacity_; }

  // Gives the pages back to the system; the contents read as zeros afterwards.
  void ReleasePages();

 private:
  size_t capacity_;
  char* data_;
  bool mapped_;  // false: the mapping failed and the buffer is an ordinary heap block
};

}  // namespace morvalen::websocket
