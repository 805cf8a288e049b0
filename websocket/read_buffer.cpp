#include "websocket/read_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>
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

// Unmapping interrupts every core that runs one of the process's threads (to flush its TLB), so
// buffers of connections that closed are kept for the next connections on the same thread, up
// to a bound, instead of being unmapped at once.
class SpareBuffers {
 public:
  static constexpr size_t kMaxSpare = 64;

  ~SpareBuffers() {
    for (const Spare& s : spare_) munmap(s.data, s.capacity);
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
  // Buffers may still be dropped on this thread after its spares went (at exit): they are then
  // unmapped at once.
  static thread_local bool gone_;
};

thread_local bool SpareBuffers::gone_ = false;

thread_local SpareBuffers spare_buffers;

}  // namespace

ReadBuffer::ReadBuffer(size_t size) : capacity_(WholePages(size)), data_(nullptr), mapped_(true) {
  if ((data_ = spare_buffers.Take(capacity_)) != nullptr) return;
  void* pages =
      mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages != MAP_FAILED) {
    data_ = static_cast<char*>(pages);
    return;
  }
  // Out of mappings (vm.max_map_count): the buffer still works, it just stays resident.
  mapped_ = false;
  data_ = static_cast<char*>(std::malloc(capacity_));
  if (data_ == nullptr) throw std::bad_alloc();
}

ReadBuffer::~ReadBuffer() {
  if (mapped_) {
    if (!spare_buffers.Keep(data_, capacity_)) munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
}

void ReadBuffer::ReleasePages() {
  if (mapped_) madvise(data_, capacity_, MADV_DONTNEED);
}

}  // namespace morvalen::websocket
