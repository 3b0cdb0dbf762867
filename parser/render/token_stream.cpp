// Token stream spacing and the blank rendering context (see token_stream.hpp).
#include "parser/render/token_stream.hpp"

#include <fmt/format.h>

namespace vantu::parser::render {

namespace {
bool all_ascii_space(std::string_view text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  return true;
}
}  // namespace

std::pair<std::string, std::string> BlankContext::get_table_and_column_names(ast::TableInternalId table,
                                                                             size_t column) const {
  return {fmt::format("t{}", table.id), fmt::format("c{}", column)};
}

const BlankContext& BlankContext::instance() {
  static const BlankContext ctx;
  return ctx;
}

void WriteTokenStream::write(std::string_view text) {
  if (error_) return;
  if (auto r = sink_.write(text); !r) error_ = r.error();
}

void WriteTokenStream::append(TokenType type, std::optional<std::string_view> text) {
  using enum TokenType;
  if (error_) return;
  if (!spaced_ && type != TK_SEMI && type != TK_RP && type != TK_COMMA && type != TK_DOT &&
      type != TK_LBRACKET && type != TK_RBRACKET) {
    write(" ");
    spaced_ = true;
  }
  if (type == TK_BLOB) {
    write("X'");
    if (text) write(*text);
    write("'");
    return;
  }
  std::string_view fixed = as_str(type);
  if (!fixed.empty()) {
    write(fixed);
    spaced_ = type == TK_LP || type == TK_DOT || type == TK_LBRACKET;
  }
  if (text) {
    spaced_ = all_ascii_space(*text);
    write(*text);
  }
}

}  // namespace vantu::parser::render
