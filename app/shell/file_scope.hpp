// The scope of the file-serving scheme: the files it may serve, as path globs, and the check of a
// requested path against them.
//
// A scope entry is a literal base folder and a glob below it. The base is compared byte for byte,
// never as a pattern: a cache folder whose name holds "*", "?" or "[" widens nothing.
//
// Invariants:
//   1. A path is checked only after it has been made absolute and every "..", "." and symbolic link
//      in it has been resolved; a path that does not resolve to an existing regular file is refused.
//   2. The base folder is resolved the same way, so a link in the cache folder itself does not move
//      files out of scope.
//   3. "**" matches any number of whole path components (also none); "*" matches within one.
// Immutable after construction; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veldorn::shell {

struct ScopePattern {
  std::string base;  // absolute folder, literal text
  std::string glob;  // slash-separated glob relative to `base`
};

// Splits a configured pattern: "$APPCACHE" at its start is replaced by `app_cache` as literal text,
// and the components up to the first one holding "*", "?" or "[" join the base.
ScopePattern scope_pattern(std::string_view pattern, std::string_view app_cache);

class FileScope {
 public:
  explicit FileScope(std::vector<ScopePattern> patterns);

  // The resolved path of the file when it may be served, otherwise nothing.
  std::optional<std::string> resolve(std::string_view requested_path) const;

 private:
  std::vector<ScopePattern> patterns_;
};

// Matches a slash-separated path against a path glob with "**" and "*".
bool path_glob_match(std::string_view pattern, std::string_view path);

}  // namespace veldorn::shell
