// Syntax-tree conversions for the type catalogue, EXPLAIN and WITHOUT ROWID keys (see
// conversions.hpp).
#include "parser/render/conversions.hpp"

#include "parser/render/render.hpp"

namespace vantu::parser::render {

namespace {

// Byte length of the first `max_chars` characters of `text`. A character starts at every byte
// that is not a UTF-8 continuation byte, so text that is not valid UTF-8 is still cut safely.
std::optional<size_t> cut_after_chars(std::string_view text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return i;
    ++chars;
  }
  return std::nullopt;
}

bool ascii_case_equal(std::string_view a, std::string_view b) { return ast::eq_ignore_ascii_case(a, b); }

}  // namespace

void collect_column_metadata(std::vector<ast::ColumnDefinition>&& columns,
                             std::unordered_map<std::string, DeclaredColumnMetadata>& out) {
  std::vector<ast::ColumnDefinition> defs = std::move(columns);
  for (auto& def : defs) {
    DeclaredColumnMetadata meta;
    if (def.col_type) meta.declared_type = to_sql(*def.col_type);
    for (const auto& named : def.constraints) {
      const auto* gen = named.constraint.get_if<ast::ColumnConstraint::Generated>();
      if (!gen) continue;
      std::string text = to_sql(gen->expr);
      if (auto cut = cut_after_chars(text, kMaxGenerationExpressionChars)) {
        text.resize(*cut);
        meta.generation_expression_truncated = true;
      }
      meta.generation_expression = std::move(text);
      meta.generated_stored = gen->typ == ast::GeneratedColumnType::Stored;
      break;
    }
    out.insert_or_assign(std::move(def.col_name.value), std::move(meta));
  }
}

void collect_domain_checks(const std::vector<ast::DomainConstraint>& constraints,
                           std::vector<DeclaredTypeConstraintDto>& out) {
  for (const auto& c : constraints) out.push_back(DeclaredTypeConstraintDto{c.name, to_sql(c.check)});
}

std::vector<std::string> type_param_texts(const std::vector<ast::TypeParam>& params) {
  std::vector<std::string> out;
  out.reserve(params.size());
  for (const auto& p : params) out.push_back(p.ty ? p.name + " " + *p.ty : p.name);
  return out;
}

std::string sorter_key_text(ast::SortOrder order, const std::optional<std::string>& collation_name,
                            std::optional<ast::NullsOrder> nulls) {
  std::string text = order == ast::SortOrder::Desc ? "-" : "";
  text += collation_name ? *collation_name : "B";
  if (nulls) text += *nulls == ast::NullsOrder::First ? " NF" : " NL";
  return text;
}

std::expected<std::vector<size_t>, std::string> primary_key_column_indexes(
    std::span<const std::string> pk_names, std::span<const std::optional<std::string>> column_names) {
  std::vector<size_t> out;
  out.reserve(pk_names.size());
  for (const auto& pk : pk_names) {
    std::optional<size_t> found;
    for (size_t i = 0; i < column_names.size() && !found; ++i)
      if (column_names[i] && ascii_case_equal(*column_names[i], pk)) found = i;
    if (!found) return std::unexpected(std::string(kWithoutRowidPkMissing));
    out.push_back(*found);
  }
  return out;
}

}  // namespace vantu::parser::render
