// JSON path text grammar and SQL values as paths.
#include "engine/json/path.hpp"

#include <fmt/format.h>

#include "engine/json/jsonb.hpp"
#include "engine/numeric/float_format.hpp"

namespace vantu::core::json::path {

namespace {

constexpr int64_t kSaturate = int64_t{1} << 62;

bool path_is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<JsonPath> json_path(std::string_view s, std::vector<size_t>* starts) {
  auto bad = [&]() { return make_error(NerthError::ParseError(fmt::format("Bad json path: {}", s))); };
  if (s.empty() || s[0] != '$') return bad();
  JsonPath p;
  p.elements.reserve((s.size() + 1) / 2);
  p.elements.push_back(PathElement::root());
  if (starts) starts->assign(1, 0);
  size_t i = 1;
  const size_t n = s.size();
  while (i < n) {
    char c = s[i];
    if (starts) starts->push_back(i);
    if (c == '.') {
      size_t start = ++i;
      bool done = false;
      while (i < n && s[i] != '.' && s[i] != '[') {
        if (s[i] == '"') {
          // A quoted name: up to the next double quote that no backslash takes.
          size_t j = i + 1;
          while (j < n && s[j] != '"') j += (s[j] == '\\') ? 2 : 1;
          if (j < n) {
            p.elements.push_back(PathElement::key(std::string(s.substr(i + 1, j - i - 1)), true));
            i = j + 1;
            done = true;
            break;
          }
          i = n;  // no closing quote: the rest is a bare name
          break;
        }
        ++i;
      }
      if (done) continue;
      std::string_view name = s.substr(start, i - start);
      if (name.empty()) return bad();
      if (name[0] == '"' && (name.size() < 2 || name.back() != '"')) return bad();
      p.elements.push_back(PathElement::key(std::string(name), false));
      continue;
    }
    if (c != '[') return bad();
    ++i;
    if (i >= n) return bad();
    char f = s[i];
    if (f == '"' || f == '\'') {
      size_t j = i + 1;
      while (j < n && s[j] != f) j += (s[j] == '\\') ? 2 : 1;
      if (j >= n || j + 1 >= n || s[j + 1] != ']') return bad();
      p.elements.push_back(PathElement::bracket_key(std::string(s.substr(i + 1, j - i - 1))));
      i = j + 2;
      continue;
    }
    bool from_end = false;
    if (f == '#') {
      ++i;
      if (i < n && s[i] == ']') {
        p.elements.push_back(PathElement::locator(std::nullopt));
        ++i;
        continue;
      }
      if (i >= n || s[i] != '-') return bad();
      ++i;
      from_end = true;
    }
    if (i >= n || !path_is_digit(s[i])) return bad();
    int64_t v = 0;
    while (i < n && path_is_digit(s[i])) {
      v = std::min(kSaturate, v * 10 + (s[i] - '0'));
      ++i;
    }
    if (i >= n || s[i] != ']') return bad();
    ++i;
    // [#-0] is the position just past the last element, like [#].
    if (from_end) p.elements.push_back(PathElement::locator(v == 0 ? std::nullopt : std::optional<int64_t>(-v)));
    else p.elements.push_back(PathElement::locator(v));
  }
  return p;
}

}  // namespace vantu::core::json::path

namespace vantu::core::json {

Result<std::optional<path::JsonPath>> json_path_from_db_value(ValueRef v, bool strict) {
  using path::PathElement;
  auto near = [&]() { return make_error(NerthError::Constraint(fmt::format("JSON path error near: {}", quote_json_string(v.to_string())))); };
  if (v.is_null()) return std::optional<path::JsonPath>();
  if (v.is_text()) {
    std::string_view t = v.as_text();
    if (strict || (!t.empty() && t[0] == '$')) return std::optional(TRY(path::json_path(t)));
    return std::optional(path::JsonPath{{PathElement::root(), PathElement::key(std::string(t), false)}});
  }
  if (strict || v.is_blob()) return near();
  if (v.is_integer())
    return std::optional(path::JsonPath{{PathElement::root(), PathElement::locator(v.as_integer())}});
  return std::optional(path::JsonPath{{PathElement::root(), PathElement::key(format_float_exact(v.as_float_raw()), false)}});
}

}  // namespace vantu::core::json
