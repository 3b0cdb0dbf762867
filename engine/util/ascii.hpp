// ASCII-only case folding for keywords, type words and names the engine compares without locale.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantu::core {

constexpr uint8_t fold_ascii_byte(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

// True when the two texts are equal after folding ASCII upper case to lower case; other bytes compare exactly.
constexpr bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold_ascii_byte(static_cast<uint8_t>(a[i])) != fold_ascii_byte(static_cast<uint8_t>(b[i]))) return false;
  return true;
}

// True when `s` starts with `prefix` after folding ASCII case.
constexpr bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && eq_ignore_ascii_case(s.substr(0, prefix.size()), prefix);
}

}  // namespace vantu::core
