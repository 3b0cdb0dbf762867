// White-space trimming (see text.hpp).
#include "app/services/text.hpp"

namespace veldorn::services {

namespace {

// Unicode white space, as UTF-8 byte sequences.
constexpr std::string_view kSpaces[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

}  // namespace

std::string_view trim(std::string_view text) {
  bool changed = true;
  while (changed) {
    changed = false;
    for (auto s : kSpaces) {
      if (text.starts_with(s)) text.remove_prefix(s.size()), changed = true;
      if (text.ends_with(s)) text.remove_suffix(s.size()), changed = true;
    }
  }
  return text;
}

}  // namespace veldorn::services
