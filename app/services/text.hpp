// Trimming white space in the Unicode sense (the White_Space property) from both ends of UTF-8
// text, as the services do with names, titles and ids they are given.
// Plain functions; safe from any thread.
#pragma once

#include <string_view>

namespace veldorn::services {

// `text` without its leading and trailing White_Space characters; characters inside stay.
std::string_view trim(std::string_view text);

}  // namespace veldorn::services
