// Text helpers of the connection and session code: trimming Unicode white space (the White_Space
// property) from both ends of UTF-8 text, and ASCII lower-casing.
// Plain functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace veldorn::sessions {

// `text` without leading and trailing White_Space characters; bytes that are not valid UTF-8 are
// kept as they are.
std::string_view trim_unicode(std::string_view text);

// A copy with A-Z turned into a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace veldorn::sessions
