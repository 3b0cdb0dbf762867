#include "parser/render/conversions.hpp"

#include <gtest/gtest.h>

#include "parser/render/test_trees.hpp"

namespace vantu::parser::render {
namespace {

using namespace testing;

ColumnDefinition generated(std::string_view name, std::optional<Type> type, Expr e, std::optional<GeneratedColumnType> typ) {
  ColumnDefinition d{nm(name), std::move(type), {}};
  d.constraints.push_back(NamedColumnConstraint{nm("g"), ColumnConstraint{ColumnConstraint::Generated{std::move(e), typ}}});
  return d;
}

TEST(Conversions, ColumnMetadata) {
  std::unordered_map<std::string, DeclaredColumnMetadata> map;
  map["old"] = DeclaredColumnMetadata{"X", std::nullopt, false, std::nullopt};
  std::vector<ColumnDefinition> cols;
  cols.push_back(generated("g", Type{"INTEGER", std::nullopt, 0}, bin(id("a"), Operator::Multiply, num("2")),
                           GeneratedColumnType::Stored));
  cols.push_back(generated("v", std::nullopt, id("a"), GeneratedColumnType::Virtual));
  cols.push_back(generated("n", std::nullopt, id("a"), std::nullopt));
  cols.push_back(ColumnDefinition{nm("plain"), std::nullopt, {}});
  cols.push_back(ColumnDefinition{nm("\"My Col\""), Type{"VARCHAR", TypeSize{TypeSize::MaxSize{num("10")}}, 0}, {}});
  cols.push_back(ColumnDefinition{nm("\"key\""), Type{"int", std::nullopt, 1}, {}});
  // Two generated constraints: the first counts.
  ColumnDefinition two = generated("two", std::nullopt, id("x1"), std::nullopt);
  two.constraints.push_back(NamedColumnConstraint{std::nullopt, ColumnConstraint{ColumnConstraint::Generated{id("x2"), GeneratedColumnType::Stored}}});
  cols.push_back(two);
  // A later definition with the same name replaces the earlier one.
  cols.push_back(ColumnDefinition{nm("plain"), Type{"TEXT", std::nullopt, 0}, {}});
  collect_column_metadata(std::move(cols), map);

  EXPECT_EQ(map.size(), 8u);
  EXPECT_EQ(map["old"], (DeclaredColumnMetadata{"X", std::nullopt, false, std::nullopt}));
  EXPECT_EQ(map["g"], (DeclaredColumnMetadata{"INTEGER", "a * 2", false, true}));
  EXPECT_EQ(map["v"], (DeclaredColumnMetadata{std::nullopt, "a", false, false}));
  EXPECT_EQ(map["n"], (DeclaredColumnMetadata{std::nullopt, "a", false, false}));
  EXPECT_EQ(map["plain"], (DeclaredColumnMetadata{"TEXT", std::nullopt, false, std::nullopt}));
  EXPECT_EQ(map["My Col"], (DeclaredColumnMetadata{"VARCHAR (10)", std::nullopt, false, std::nullopt}));
  EXPECT_EQ(map["key"], (DeclaredColumnMetadata{"int[]", std::nullopt, false, std::nullopt}));
  EXPECT_EQ(map["two"], (DeclaredColumnMetadata{std::nullopt, "x1", false, false}));

  std::unordered_map<std::string, DeclaredColumnMetadata> untouched{{"a", {}}};
  collect_column_metadata({}, untouched);
  EXPECT_EQ(untouched.size(), 1u);
}

TEST(Conversions, GenerationExpressionCut) {
  // The expression's display is a string literal: quotes plus the inside.
  auto meta_for = [](std::string inside) {
    std::unordered_map<std::string, DeclaredColumnMetadata> map;
    std::vector<ColumnDefinition> cols;
    cols.push_back(generated("c", std::nullopt, str("'" + inside + "'"), std::nullopt));
    collect_column_metadata(std::move(cols), map);
    return map["c"];
  };
  auto exact = meta_for(std::string(4094, 'x'));
  EXPECT_EQ(exact.generation_expression->size(), 4096u);
  EXPECT_FALSE(exact.generation_expression_truncated);
  auto over = meta_for(std::string(4095, 'x'));
  EXPECT_EQ(*over.generation_expression, "'" + std::string(4095, 'x'));
  EXPECT_TRUE(over.generation_expression_truncated);
  std::string two_byte;
  for (int i = 0; i < 2998; ++i) two_byte += "\xc3\xa9";
  auto wide = meta_for(two_byte);
  EXPECT_EQ(wide.generation_expression->size(), 5998u);
  EXPECT_FALSE(wide.generation_expression_truncated);
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "\xc3\xa9";
  auto cut = meta_for(many);
  EXPECT_TRUE(cut.generation_expression_truncated);
  EXPECT_EQ(cut.generation_expression->size(), 1u + 4095u * 2u);  // the quote, then 4095 two-byte characters
}

TEST(Conversions, DomainChecksAndTypeParams) {
  std::vector<DeclaredTypeConstraintDto> out{{"earlier", "x"}};
  std::vector<DomainConstraint> checks = {{std::nullopt, bin(id("value"), Operator::Greater, num("0"))},
                                          {"small", bin(id("value"), Operator::Less, num("100"))}};
  collect_domain_checks(checks, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1], (DeclaredTypeConstraintDto{std::nullopt, "value > 0"}));
  EXPECT_EQ(out[2], (DeclaredTypeConstraintDto{"small", "value < 100"}));
  collect_domain_checks({}, out);
  EXPECT_EQ(out.size(), 3u);

  EXPECT_EQ(type_param_texts({TypeParam{"p", "integer"}, TypeParam{"q", std::nullopt}}),
            (std::vector<std::string>{"p integer", "q"}));
  EXPECT_TRUE(type_param_texts({}).empty());
}

struct FakeCollation {
  std::string n;
  std::string name() const { return n; }
};

TEST(Conversions, SorterKeyTexts) {
  using Key = std::tuple<SortOrder, std::optional<FakeCollation>, std::optional<NullsOrder>>;
  std::vector<Key> keys = {
      {SortOrder::Asc, std::nullopt, std::nullopt},
      {SortOrder::Desc, std::nullopt, std::nullopt},
      {SortOrder::Asc, FakeCollation{"Binary"}, std::nullopt},
      {SortOrder::Desc, FakeCollation{"NoCase"}, NullsOrder::Last},
      {SortOrder::Asc, FakeCollation{"RTrim"}, NullsOrder::First},
  };
  EXPECT_EQ(sorter_key_texts<FakeCollation>(keys),
            (std::vector<std::string>{"B", "-B", "Binary", "-NoCase NL", "RTrim NF"}));
  EXPECT_TRUE(sorter_key_texts<FakeCollation>(std::span<const Key>{}).empty());
}

struct FakeColumn {
  std::optional<std::string> name;
  std::string coll;
  std::string collation() const { return coll; }
};
struct FakeTable {
  std::vector<std::pair<std::string, SortOrder>> primary_key_columns;
  std::vector<FakeColumn> columns;
};
struct FakeKeyInfo {
  SortOrder sort_order;
  std::string collation;
  std::optional<NullsOrder> nulls_order;
};

TEST(Conversions, WithoutRowidKeyInfos) {
  FakeTable t{{{"ID", SortOrder::Asc}, {"b", SortOrder::Desc}},
              {{std::nullopt, "NoCase"}, {"id", "Binary"}, {"B", "NoCase"}, {"b", "RTrim"}}};
  auto keys = without_rowid_key_infos<FakeKeyInfo>(t);
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].sort_order, SortOrder::Asc);
  EXPECT_EQ((*keys)[0].collation, "Binary");
  EXPECT_EQ((*keys)[1].sort_order, SortOrder::Desc);
  EXPECT_EQ((*keys)[1].collation, "NoCase");  // the first match under case folding
  EXPECT_EQ((*keys)[1].nulls_order, std::nullopt);

  FakeTable missing{{{"zz", SortOrder::Asc}}, {{"a", "Binary"}}};
  EXPECT_EQ(without_rowid_key_infos<FakeKeyInfo>(missing).error(), "WITHOUT ROWID primary key column should exist");
  // Non-ASCII letters are compared unchanged.
  FakeTable accents{{{"\xc3\x89", SortOrder::Asc}}, {{"\xc3\xa9", "Binary"}}};
  EXPECT_FALSE(without_rowid_key_infos<FakeKeyInfo>(accents).has_value());
  EXPECT_TRUE(without_rowid_key_infos<FakeKeyInfo>(FakeTable{}).value().empty());
}

}  // namespace
}  // namespace vantu::parser::render
