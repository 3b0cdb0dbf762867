// The limits on a JSON document a page sends: how deep it nests, how many values it holds and how
// much text. The IPC bridge checks a call's text before parsing it and the parsed arguments before
// any command reads them; the application's argument readers use the same limits.
//
// Both checks walk without recursion, so a hostile document can neither overflow the stack nor make
// the check itself allocate beyond the document's size. Plain functions; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veldorn::shell {

struct JsonLimits {
  int max_depth = 128;              // arrays and objects inside each other
  size_t max_values = 1'000'000;    // every value, keys not counted
  size_t max_text_bytes = 64 << 20; // strings and keys together
};

// Walks the document; gives the reason when it exceeds a limit.
std::optional<std::string> exceeds_limits(const nlohmann::json& value, const JsonLimits& limits = {});

// The same limits on JSON text before it is parsed: its size bounds every count, and its bracket
// nesting (outside strings) the depth.
std::optional<std::string> text_exceeds_limits(std::string_view text, const JsonLimits& limits = {});

}  // namespace veldorn::shell
