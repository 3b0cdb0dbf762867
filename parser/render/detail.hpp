// Small helpers shared by the rendering files: lists with commas and conflict-resolution words.
#pragma once

#include "parser/render/render.hpp"

namespace vantu::parser::render::detail {

template <class T>
void list(const std::vector<T>& items, S& s, const C& c) {
  s.comma(items, [&](const T& item) { to_tokens(item, s, c); });
}

inline TokenType resolve_keyword(ast::ResolveType r) {
  using enum TokenType;
  switch (r) {
    case ast::ResolveType::Rollback: return TK_ROLLBACK;
    case ast::ResolveType::Abort: return TK_ABORT;
    case ast::ResolveType::Fail: return TK_FAIL;
    case ast::ResolveType::Ignore: return TK_IGNORE;
    case ast::ResolveType::Replace: return TK_REPLACE;
  }
  return TK_ABORT;
}

}  // namespace vantu::parser::render::detail
