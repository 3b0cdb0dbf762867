// The quoted text of the debug forms (values, logical plans): the text in double quotes, with '"'
// and '\' escaped by '\', newline, carriage return, tab and NUL written \n \r \t \0, other control
// bytes \u{hex}, and every other byte as it is. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vantu::core {

void append_debug_quoted(std::string& out, std::string_view s);

}  // namespace vantu::core
