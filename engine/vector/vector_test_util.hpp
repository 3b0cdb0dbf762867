// Helpers shared by the vector tests: hex byte strings and error texts.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/error.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::vector::testing {

// "00 7F FF" -> bytes.
inline std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline std::string to_hex(std::span<const uint8_t> b) {
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) out += fmt::format("{}{:02X}", i ? " " : "", b[i]);
  return out;
}

template <class T>
std::string error_text(const Result<T>& r) {
  return r.has_value() ? std::string("(no error)") : r.error().to_string();
}

}  // namespace vantu::core::vector::testing
