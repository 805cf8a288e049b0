// Fast skipping over the ordinary bytes of JSON strings: the reader and the writer spend most of
// their time in long runs of plain text, so they look at 16 bytes at a time where SSE2 is there.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvalen::wire {

// Which bytes end a run. Every kind stops at '"', '\\' and the control bytes below 0x20.
enum class RunKind {
  kSkip,    // validating only: bytes of 0x80 and above pass
  kDecode,  // decoding: bytes of 0x80 and above stop, they need a UTF-8 check
  kEscape,  // writing: as kDecode, and '<', '>' and '&' stop too
};

namespace detail {

template <RunKind kind>
constexpr bool IsRunByte(unsigned char c) {
  if (c < 0x20 || c == '"' || c == '\\') return false;
  if (kind == RunKind::kSkip) return true;
  if (c >= 0x80) return false;
  if (kind == RunKind::kEscape) return c != '<' && c != '>' && c != '&';
  return true;
}

}  // namespace detail

// The first byte in [p, end) that is not part of a plain run of the given kind, or `end`.
template <RunKind kind>
inline const char* SkipRun(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    if constexpr (kind == RunKind::kSkip) {
      // Unsigned v <= 0x1F.
      const __m128i low = _mm_set1_epi8(0x1F);
      stop = _mm_or_si128(stop, _mm_cmpeq_epi8(_mm_max_epu8(v, low), low));
    } else {
      // Signed v < 0x20 holds for the control bytes and for every byte of 0x80 and above.
      stop = _mm_or_si128(stop, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    }
    if constexpr (kind == RunKind::kEscape) {
      stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
      stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
      stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    }
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && detail::IsRunByte<kind>(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace morvalen::wire
