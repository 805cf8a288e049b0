/*
 * Provides page-aligned read memory whose physical pages can be given back while the buffer and
 * its address stay in place. `mapped_` records where the memory came from and decides how it is
 * released.
 */
#include "server/websocket_read_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace morvalen::server::websocket {
namespace {

size_t PageSize() {
  static const size_t page = [] {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : size_t{4096};
  }();
  return page;
}

// Rounds up to full pages: with 4096-byte pages, 5000 becomes 8192. Zero counts as one byte,
// because mmap rejects an empty length.
size_t WholePages(size_t size) {
  const size_t page = PageSize();
  return (std::max<size_t>(size, 1) + page - 1) / page * page;
}

}  // namespace

ReadBuffer::ReadBuffer(size_t size) : capacity_(WholePages(size)), data_(nullptr), mapped_(true) {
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
    munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
}

// Discards the contents: the next access to a mapped page finds zeroes. Heap memory is left
// untouched.
void ReadBuffer::ReleasePages() {
  if (mapped_) madvise(data_, capacity_, MADV_DONTNEED);
}

}  // namespace morvalen::server::websocket
