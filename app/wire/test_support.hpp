// Test helpers: run a reader over JSON text and give "ok" or the refusal message.
#pragma once

#include <string>
#include <string_view>

#include "app/wire/json_read.hpp"

namespace veldorn::wire::testing {

template <typename F>
std::string outcome(F&& read, std::string_view text) {
  Json j = Json::parse(text);
  auto r = read(j);
  return r ? std::string("ok") : r.error().message;
}

struct ReadCase {
  const char* json;
  const char* expected;  // "ok" or the exact message
};

}  // namespace veldorn::wire::testing
