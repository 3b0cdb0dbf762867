// Which window may call which shell module operation, and the URL scope of the opener.
//
// A call of a module operation is let through only when the allowed map holds a grant for it whose
// context is the program's own pages and one of whose window-label patterns matches the calling
// window's label, and the denied map holds none. Application commands are never checked here.
// Patterns are globs: "*" matches any run of characters, everything else matches itself.
// Immutable after start; read without locking from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace veldorn::shell {

enum class ExecutionContext : uint8_t { Local, Remote };

struct Grant {
  ExecutionContext context = ExecutionContext::Local;
  std::vector<std::string> windows;   // window-label patterns
  std::vector<std::string> webviews;  // web-view-label patterns
};

struct AccessControl {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;  // by operation key "module:op"
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  std::vector<std::string> opener_allowed_urls;  // URL globs of the opener's module scope
  std::vector<std::string> opener_denied_urls;

  // True when a page of `context` in window `label` may call `operation`.
  bool allows(std::string_view operation, std::string_view label,
              ExecutionContext context = ExecutionContext::Local) const;
  // True when the opener may open `url`.
  bool opener_allows(std::string_view url) const;
};

// Glob match where "*" matches any run of characters (including "/").
bool glob_match(std::string_view pattern, std::string_view text);

// The matcher behind the shell's globs: "*" matches any run of characters, and "?" any one
// character when `question_matches_one` (otherwise it is literal).
bool wildcard_match(std::string_view pattern, std::string_view text, bool question_matches_one);

}  // namespace veldorn::shell
