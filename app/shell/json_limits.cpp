// The JSON limit checks (see json_limits.hpp).
#include "app/shell/json_limits.hpp"

#include <vector>

#include <fmt/format.h>

namespace veldorn::shell {

using Json = nlohmann::json;

std::optional<std::string> exceeds_limits(const Json& value, const JsonLimits& limits) {
  struct Frame {
    const Json* node;
    int depth;
  };
  std::vector<Frame> stack{{&value, 0}};
  size_t values = 0, text = 0;
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (++values > limits.max_values) return fmt::format("the arguments hold more than {} values", limits.max_values);
    if (f.node->is_string()) text += f.node->get_ptr<const std::string*>()->size();
    if (f.node->is_structured()) {
      if (f.depth + 1 > limits.max_depth)
        return fmt::format("the arguments are nested deeper than {} levels", limits.max_depth);
      if (f.node->is_object())
        for (auto it = f.node->begin(); it != f.node->end(); ++it) {
          text += it.key().size();
          stack.push_back({&it.value(), f.depth + 1});
        }
      else
        for (const Json& item : *f.node) stack.push_back({&item, f.depth + 1});
    }
    if (text > limits.max_text_bytes)
      return fmt::format("the arguments hold more than {} bytes of text", limits.max_text_bytes);
  }
  return std::nullopt;
}

std::optional<std::string> text_exceeds_limits(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_text_bytes + limits.max_values * 8)
    return fmt::format("the arguments are longer than {} bytes", limits.max_text_bytes + limits.max_values * 8);
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limits.max_depth)
        return fmt::format("the arguments are nested deeper than {} levels", limits.max_depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace veldorn::shell
