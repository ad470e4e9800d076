// Finding the line feed that ends a line. The wide search reads 16 bytes at a time and so
// may read up to kLineFeedPadding bytes past the text, which its caller must own; what it
// reads there never changes its answer.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvex::detail {

// Bytes after a text that FindLineFeedPadded may read.
inline constexpr std::uint64_t kLineFeedPadding = 16;

// The first '\n' in [text, text + length), or nullptr.
inline const char* FindLineFeedPortable(const char* text, std::uint64_t length) noexcept {
  return static_cast<const char*>(std::memchr(text, '\n', length));
}

#if defined(__SSE2__)
// As FindLineFeedPortable, reading [text, text + length + kLineFeedPadding). Lines are
// short, so a plain loop of 16-byte compares beats a call into memchr.
inline const char* FindLineFeedWide(const char* text, std::uint64_t length) noexcept {
  const __m128i line_feed = _mm_set1_epi8('\n');
  for (std::uint64_t offset = 0; offset < length; offset += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + offset));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, line_feed)));
    if (mask != 0) {
      const std::uint64_t found = offset + static_cast<unsigned>(__builtin_ctz(mask));
      return found < length ? text + found : nullptr;
    }
  }
  return nullptr;
}
#endif

// The wide search where the machine has it, else the portable one.
inline const char* FindLineFeedPadded(const char* text, std::uint64_t length) noexcept {
#if defined(__SSE2__)
  return FindLineFeedWide(text, length);
#else
  return FindLineFeedPortable(text, length);
#endif
}

}  // namespace korvex::detail
