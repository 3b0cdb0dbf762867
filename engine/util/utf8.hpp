// Counting and cutting UTF-8 text by characters, where a character is a byte that does not continue
// a sequence. Malformed text is measured the same way, never refused.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantu::core {

// The number of characters in `s`.
inline size_t utf8_char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The byte length of the first `n` characters of `s` (all of `s` when it is shorter).
inline size_t utf8_char_prefix(std::string_view s, size_t n) {
  size_t i = 0;
  while (i < s.size() && n > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --n;
  }
  return i;
}

}  // namespace vantu::core
