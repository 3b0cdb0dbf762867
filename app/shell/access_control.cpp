// Grant lookups and glob matching for the access-control data.
#include "app/shell/access_control.hpp"

namespace veldorn::shell {

bool wildcard_match(std::string_view pattern, std::string_view text, bool question_matches_one) {
  // Iterative matcher with one backtrack point for the last "*".
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && ((question_matches_one && pattern[p] == '?') || pattern[p] == text[t])) {
      ++p, ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool glob_match(std::string_view pattern, std::string_view text) {
  return wildcard_match(pattern, text, /*question_matches_one=*/false);
}

static bool any_grant_matches(const std::vector<Grant>& grants, std::string_view label, ExecutionContext context) {
  for (const Grant& g : grants) {
    if (g.context != context) continue;
    for (const std::string& pattern : g.windows)
      if (glob_match(pattern, label)) return true;
  }
  return false;
}

bool AccessControl::allows(std::string_view operation, std::string_view label, ExecutionContext context) const {
  if (auto it = denied.find(operation); it != denied.end() && any_grant_matches(it->second, label, context))
    return false;
  auto it = allowed.find(operation);
  return it != allowed.end() && any_grant_matches(it->second, label, context);
}

bool AccessControl::opener_allows(std::string_view url) const {
  for (const std::string& pattern : opener_denied_urls)
    if (glob_match(pattern, url)) return false;
  for (const std::string& pattern : opener_allowed_urls)
    if (glob_match(pattern, url)) return true;
  return false;
}

}  // namespace veldorn::shell
