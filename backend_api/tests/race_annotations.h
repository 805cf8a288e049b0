// Marks hand-overs of memory between threads that happen through grpc core's own locking, which
// ThreadSanitizer cannot see (the distribution's grpc is not built for it). No-ops otherwise.
#pragma once

#if defined(MORVALEN_TSAN)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace morvalen::server_grpc::testing {

inline void HandOver([[maybe_unused]] void* addr) {
#if defined(MORVALEN_TSAN)
  __tsan_release(addr);
#endif
}

inline void TakeOver([[maybe_unused]] void* addr) {
#if defined(MORVALEN_TSAN)
  __tsan_acquire(addr);
#endif
}

}  // namespace morvalen::server_grpc::testing
