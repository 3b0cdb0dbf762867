// The scope of the file-serving scheme: the files it may serve, as path globs, and the check of a
// requested path against them.
//
// Invariants:
//   1. A path is checked only after it has been made absolute and every "..", "." and symbolic link
//      in it has been resolved; a path that does not resolve to an existing regular file is refused.
//   2. A pattern's literal leading folders are resolved the same way, so a link in the cache folder
//      itself does not move files out of scope.
//   3. "**" matches any number of whole path components (also none); "*" matches within one.
// Immutable after construction; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veldorn::shell {

class FileScope {
 public:
  // Patterns with variables already expanded (for example "$APPCACHE" replaced by the cache folder).
  explicit FileScope(std::vector<std::string> patterns);

  // The resolved path of the file when it may be served, otherwise nothing.
  std::optional<std::string> resolve(std::string_view requested_path) const;

 private:
  std::vector<std::string> patterns_;
};

// Matches a slash-separated path against a path glob with "**" and "*".
bool path_glob_match(std::string_view pattern, std::string_view path);

}  // namespace veldorn::shell
