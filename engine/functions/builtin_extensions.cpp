// The names of the built-in extension functions (see builtin_extensions.hpp).
#include "engine/functions/builtin_extensions.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "engine/functions/time_functions.hpp"

namespace vantu::core::functions {

namespace {

// Beside the time extension's names, which the time functions list themselves.
constexpr std::array<std::string_view, 14> kBuiltinExtensionFunctionNames = {
    "uuid4_str", "gen_random_uuid", "uuid4", "uuid7_str", "uuid7", "uuid7_timestamp_ms", "uuid_str", "uuid_blob",
    "regexp",    "median",          "percentile", "percentile_cont", "percentile_disc", "stddev",
};

}  // namespace

bool is_builtin_extension_function(std::string_view lower_name) {
  // Asked for every call a statement compiles: one hash probe instead of sixty comparisons.
  static const std::unordered_set<std::string_view> names = [] {
    std::unordered_set<std::string_view> all(kBuiltinExtensionFunctionNames.begin(), kBuiltinExtensionFunctionNames.end());
    all.insert(time::kFunctionNames.begin(), time::kFunctionNames.end());
    return all;
  }();
  return names.contains(lower_name);
}

const std::shared_ptr<const ExternalFunc>& removed_builtin_marker() {
  static const auto marker = std::make_shared<const ExternalFunc>(ExternalFunc{"(removed built-in)"});
  return marker;
}

}  // namespace vantu::core::functions
