// Path resolution and path-glob matching for the file-serving scheme.
#include "app/shell/file_scope.hpp"

#include "app/shell/access_control.hpp"

#include <filesystem>
#include <system_error>

namespace veldorn::shell {

namespace fs = std::filesystem;

static std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

static bool component_match(std::string_view pattern, std::string_view text) {
  return wildcard_match(pattern, text, /*question_matches_one=*/true);
}

static bool match_parts(const std::vector<std::string_view>& pat, size_t pi, const std::vector<std::string_view>& path,
                        size_t ti) {
  if (pi == pat.size()) return ti == path.size();
  if (pat[pi] == "**") {
    for (size_t k = ti; k <= path.size(); ++k)
      if (match_parts(pat, pi + 1, path, k)) return true;
    return false;
  }
  if (ti == path.size()) return false;
  return component_match(pat[pi], path[ti]) && match_parts(pat, pi + 1, path, ti + 1);
}

bool path_glob_match(std::string_view pattern, std::string_view path) {
  if (pattern.empty() || path.empty() || pattern.front() != '/' || path.front() != '/') return false;
  return match_parts(split_path(pattern), 0, split_path(path), 0);
}

static bool has_glob(std::string_view component) { return component.find_first_of("*?[") != std::string_view::npos; }

ScopePattern scope_pattern(std::string_view pattern, std::string_view app_cache) {
  static constexpr std::string_view var = "$APPCACHE";
  std::string base;
  if (pattern.starts_with(var)) {
    base = std::string(app_cache);
    pattern.remove_prefix(var.size());
  }
  auto parts = split_path(pattern);
  size_t literal = 0;
  while (literal < parts.size() && !has_glob(parts[literal])) ++literal;
  // The last component names files, so it stays in the glob even when it is literal.
  if (literal == parts.size() && literal > 0) --literal;
  for (size_t i = 0; i < literal; ++i) base += "/" + std::string(parts[i]);
  std::string glob;
  for (size_t i = literal; i < parts.size(); ++i) glob += (glob.empty() ? "" : "/") + std::string(parts[i]);
  return {base, glob};
}

FileScope::FileScope(std::vector<ScopePattern> patterns) {
  for (ScopePattern& p : patterns) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(p.base.empty() ? fs::path("/") : fs::path(p.base), ec);
    std::string base = ec ? p.base : resolved.string();
    while (base.ends_with('/')) base.pop_back();
    patterns_.push_back({std::move(base), std::move(p.glob)});
  }
}

std::optional<std::string> FileScope::resolve(std::string_view requested_path) const {
  if (requested_path.empty() || requested_path.front() != '/') return std::nullopt;
  if (requested_path.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  fs::path resolved = fs::canonical(fs::path(std::string(requested_path)), ec);
  if (ec) return std::nullopt;
  if (!fs::is_regular_file(resolved, ec) || ec) return std::nullopt;
  std::string path = resolved.string();
  for (const ScopePattern& pattern : patterns_) {
    // The base by its bytes, then the rest against the glob.
    if (!path.starts_with(pattern.base) || path.size() <= pattern.base.size() + 1 || path[pattern.base.size()] != '/')
      continue;
    if (path_glob_match("/" + pattern.glob, path.substr(pattern.base.size()))) return path;
  }
  return std::nullopt;
}

}  // namespace veldorn::shell
