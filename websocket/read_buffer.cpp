#include "websocket/read_buffer.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace morvalen::websocket {
namespace {

size_t PageSize() {
  static const size_t page = [] {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : size_t{4096};
  }();
  return page;
}

size_t WholePages(size_t size) {
  const size_t page = PageSize();
  return (std::max<size_t>(size, 1) + page - 1) / page * page;
}

// The buffers a thread's connections gave back, for the next to need one: taking one is a few
// instructions, and its memory is already there (a fresh allocation would fault its pages in).
class SpareBuffers {
 public:
  static constexpr size_t kMaxSpare = 64;

  ~SpareBuffers() {
    for (const Spare& s : spare_) delete[] s.data;
    spare_.clear();
    gone_ = true;
  }

  char* Take(size_t capacity) {
    if (gone_) return nullptr;
    for (size_t i = spare_.size(); i-- > 0;) {
      if (spare_[i].capacity != capacity) continue;
      char* data = spare_[i].data;
      spare_.erase(spare_.begin() + static_cast<std::ptrdiff_t>(i));
      return data;
    }
    return nullptr;
  }

  bool Keep(char* data, size_t capacity) {
    if (gone_ || spare_.size() >= kMaxSpare) return false;
    spare_.push_back({data, capacity});
    return true;
  }

 private:
  struct Spare {
    char* data;
    size_t capacity;
  };
  std::vector<Spare> spare_;
  // Buffers may still be given back on this thread after its spares went (at exit): they are
  // then freed at once.
  static thread_local bool gone_;
};

thread_local bool SpareBuffers::gone_ = false;

thread_local SpareBuffers spare_buffers;

}  // namespace

ReadBuffer::ReadBuffer(size_t size) : capacity_(WholePages(size)) {}

void ReadBuffer::Acquire() {
  if (data_ != nullptr) return;
  data_ = spare_buffers.Take(capacity_);
  if (data_ == nullptr) data_ = new char[capacity_];
}

void ReadBuffer::Release() {
  if (data_ == nullptr) return;
  if (!spare_buffers.Keep(data_, capacity_)) delete[] data_;
  data_ = nullptr;
}

}  // namespace morvalen::websocket
