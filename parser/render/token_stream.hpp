// Rendering of syntax trees back to SQL text: the text sink, the token stream that decides where
// spaces go, and the rendering contexts that name resolved column references.
//
// Invariants:
//   1. WriteTokenStream writes at most one space, and only before a token, when the previous
//      token left `spaced` false and the new token is none of ; ) , . [ ].
//   2. The first token of a rendering is never preceded by a space (`spaced` starts true).
//   3. The first failed sink write is remembered; later appends write nothing and the rendering
//      returns that error. Text written before the failure stays in the sink.
// A stream belongs to one rendering call on one thread. Contexts are read-only and may be shared
// by concurrent renderings; BlankContext has no state at all.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "parser/ast/ast.hpp"
#include "parser/token.hpp"

namespace vantu::parser::render {

// The error of a text sink's write.
struct SinkError {
  std::string message;
  bool operator==(const SinkError&) const = default;
};

using SinkResult = std::expected<void, SinkError>;

// Where rendered text goes. A write may fail.
class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual SinkResult write(std::string_view text) = 0;
};

// Collects text into a string; never fails.
class StringSink final : public TextSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  SinkResult write(std::string_view text) override {
    out_.append(text);
    return {};
  }

 private:
  std::string& out_;
};

// Names the table and column of a column reference the SQL compiler has resolved.
class ToSqlContext {
 public:
  virtual ~ToSqlContext() = default;
  virtual std::pair<std::string, std::string> get_table_and_column_names(ast::TableInternalId table,
                                                                         size_t column) const = 0;
};

// The context of the plain text form: t<table id> and c<column index>.
class BlankContext final : public ToSqlContext {
 public:
  std::pair<std::string, std::string> get_table_and_column_names(ast::TableInternalId table,
                                                                 size_t column) const override;
  static const BlankContext& instance();
};

class WriteTokenStream {
 public:
  explicit WriteTokenStream(TextSink& sink) : sink_(sink) {}

  // Writes one token: its fixed text, then the supplied text if any (see the spacing rules).
  void append(TokenType type, std::optional<std::string_view> text = std::nullopt);
  // Shorthand for a token carrying its own text.
  void append_text(TokenType type, std::string_view text) { append(type, text); }

  // Writes items separated by commas; nothing for an empty range. `each` renders one item.
  template <class Range, class Fn>
  void comma(const Range& items, Fn&& each) {
    bool first = true;
    for (const auto& item : items) {
      if (!first) append(TokenType::TK_COMMA);
      first = false;
      each(item);
    }
  }

  // The outcome so far: success, or the first sink error.
  SinkResult status() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  void write(std::string_view text);

  TextSink& sink_;
  bool spaced_ = true;
  std::optional<SinkError> error_;
};

}  // namespace vantu::parser::render
