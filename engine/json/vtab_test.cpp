// json_each and json_tree: rows, ids and parents of the walk, decoded keys and atoms, fullkeys that
// are valid paths, root paths, the planner's choice and errors.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/json/edit.hpp"
#include "engine/json/path.hpp"
#include "engine/json/vtab.hpp"

namespace vantu::core::json {
namespace {

std::string cell(const Value& v) {
  switch (v.value_type()) {
    case ValueType::Null: return "NULL";
    case ValueType::Text: return (v.subtype() == TextSubtype::Json ? "j'" : "'") + std::string(v.as_text()) + "'";
    default: return v.to_string();
  }
}

// Each row as "key|value|type|atom|id|parent|fullkey|path".
std::vector<std::string> walk(bool recursive, std::vector<Value> args) {
  std::vector<ValueRef> refs;
  for (const auto& a : args) refs.push_back(a.as_ref());
  JsonEachCursor cur(recursive);
  auto more = cur.filter(refs);
  std::vector<std::string> rows;
  if (!more) return {"error: " + more.error().to_string()};
  while (*more) {
    std::string r;
    for (int i = 0; i < 8; ++i) r += (i ? "|" : "") + cell(*cur.column(i));
    EXPECT_EQ(cur.rowid(), cur.column(4)->as_integer());
    EXPECT_TRUE(cur.column(8)->is_null());
    rows.push_back(r);
    more = cur.next();
    if (!more) return {"error: " + more.error().to_string()};
  }
  return rows;
}

using Rows = std::vector<std::string>;

TEST(JsonEach, OneLevel) {
  EXPECT_EQ(walk(false, {Value::from_text("[10,[20]]")}),
            (Rows{"0|10|'integer'|10|1|NULL|'$[0]'|'$'", "1|j'[20]'|'array'|NULL|2|NULL|'$[1]'|'$'"}));
  EXPECT_EQ(walk(false, {Value::from_text("{\"x_y\":1,\"a b\":2,\"c\":3}")}),
            (Rows{"'x_y'|1|'integer'|1|1|NULL|'$.\"x_y\"'|'$'", "'a b'|2|'integer'|2|2|NULL|'$.\"a b\"'|'$'",
                  "'c'|3|'integer'|3|3|NULL|'$.c'|'$'"}));
  EXPECT_EQ(walk(false, {Value::from_text("5")}), (Rows{"NULL|5|'integer'|5|1|NULL|'$'|'$'"}));
  EXPECT_EQ(walk(false, {Value::null()}), (Rows{"NULL|NULL|'null'|NULL|1|NULL|'$'|'$'"}));
  EXPECT_EQ(walk(false, {Value::from_text("[]")}), Rows{});
}

TEST(JsonTree, IdsAndParentsFollowTheWalk) {
  EXPECT_EQ(walk(true, {Value::from_text("[[1],2]")}),
            (Rows{"NULL|j'[[1],2]'|'array'|NULL|0|NULL|'$'|'$'", "0|j'[1]'|'array'|NULL|1|0|'$[0]'|'$'",
                  "0|1|'integer'|1|2|1|'$[0][0]'|'$[0]'", "1|2|'integer'|2|4|0|'$[1]'|'$'"}));
  EXPECT_EQ(walk(true, {Value::from_text("{\"a\":[1,2],\"b\":3}")}),
            (Rows{"NULL|j'{\"a\":[1,2],\"b\":3}'|'object'|NULL|0|NULL|'$'|'$'",
                  "'a'|j'[1,2]'|'array'|NULL|1|0|'$.a'|'$'", "0|1|'integer'|1|2|1|'$.a[0]'|'$.a'",
                  "1|2|'integer'|2|3|1|'$.a[1]'|'$.a'", "'b'|3|'integer'|3|5|0|'$.b'|'$'"}));
  EXPECT_EQ(walk(true, {Value::from_text("{\"a\":{\"b\":[1,{\"c\":2}]}}"), Value::from_text("$.a.b")}),
            (Rows{"'b'|j'[1,{\"c\":2}]'|'array'|NULL|0|NULL|'$.a.b'|'$.a'", "0|1|'integer'|1|1|0|'$.a.b[0]'|'$.a.b'",
                  "1|j'{\"c\":2}'|'object'|NULL|2|0|'$.a.b[1]'|'$.a.b'",
                  "'c'|2|'integer'|2|3|2|'$.a.b[1].c'|'$.a.b[1]'"}));
}

TEST(JsonEach, DecodesKeysValuesAndAtoms) {
  EXPECT_EQ(walk(false, {Value::from_text("{\"a\\u0062\":\"x\\ny\\u00e9\",\"q\\\"r\":0x1F,\"1x\":18446744073709551616}")}),
            (Rows{"'ab'|'x\ny\xC3\xA9'|'text'|'x\ny\xC3\xA9'|1|NULL|'$.ab'|'$'",
                  "'q\"r'|31|'integer'|31|2|NULL|'$.\"q\\\"r\"'|'$'",
                  "'1x'|1.84467440737096e+19|'integer'|1.84467440737096e+19|3|NULL|'$.\"1x\"'|'$'"}));
  EXPECT_EQ(walk(false, {Value::from_text("[true,false,null,-2.5,Infinity]")}),
            (Rows{"0|1|'true'|1|1|NULL|'$[0]'|'$'", "1|0|'false'|0|2|NULL|'$[1]'|'$'",
                  "2|NULL|'null'|NULL|3|NULL|'$[2]'|'$'", "3|-2.5|'real'|-2.5|4|NULL|'$[3]'|'$'",
                  "4|Inf|'real'|Inf|5|NULL|'$[4]'|'$'"}));
}

TEST(JsonEach, EveryFullkeyIsAPathToItsElement) {
  const Value doc = Value::from_text(
      "{\"a b\":{\"x.y\":[1,{\"\":2}]},\"1x\":3,\"q\\\"r\\\\\":[4],\"\\u00e9\":5,\"_u\":{\"k\":null}}");
  std::vector<ValueRef> refs = {doc.as_ref()};
  JsonEachCursor cur(true);
  Jsonb j = *Jsonb::from_str(doc.as_text());
  int rows = 0;
  for (auto more = cur.filter(refs); *more; more = cur.next(), ++rows) {
    auto fullkey = cur.column(6)->to_string();
    auto p = path::json_path(fullkey);
    ASSERT_TRUE(p.has_value()) << fullkey;
    auto found = search_path(j, *p);
    ASSERT_TRUE(found.has_value()) << fullkey;
    auto v = cur.column(1);
    std::string want = found->to_string().value();
    if (v->is_text() && v->subtype() == TextSubtype::Json) {
      EXPECT_EQ(v->as_text(), want) << fullkey;
    }
  }
  EXPECT_EQ(rows, 12);
}

TEST(JsonEach, RootPathsAndErrors) {
  auto t = [](std::string_view s) { return Value::from_text(s); };
  EXPECT_EQ(walk(false, {t("{\"a\":[5,6]}"), t("$.a")}),
            (Rows{"0|5|'integer'|5|1|NULL|'$.a[0]'|'$.a'", "1|6|'integer'|6|2|NULL|'$.a[1]'|'$.a'"}));
  EXPECT_EQ(walk(false, {t("{\"a\":[5,6]}"), t("$.zz")}), Rows{});
  EXPECT_EQ(walk(false, {t("{\"a\":[5,6]}"), t("$.a[1]")}), (Rows{"NULL|6|'integer'|6|1|NULL|'$.a[1]'|'$.a[1]'"}));
  EXPECT_EQ(walk(true, {t("{\"a\":[5,6]}"), t("$.a[1]")}), (Rows{"1|6|'integer'|6|1|NULL|'$.a[1]'|'$.a'"}));
  EXPECT_EQ(walk(false, {t("[1]"), Value::integer(1)}), (Rows{"error: Invalid argument supplied: root path should be text"}));
  EXPECT_EQ(walk(false, {t("[1]"), t("bad")}), (Rows{"error: Parse error: Bad json path: bad"}));
  EXPECT_EQ(walk(true, {t("[1]"), t("$[#-1]")}),
            (Rows{"error: Invalid argument supplied: Json paths with negative indices in json_tree are not supported yet"}));
  EXPECT_EQ(walk(false, {t("[1")}), (Rows{"error: Parse error: malformed JSON"}));
  EXPECT_EQ(walk(false, {}), Rows{});
}

TEST(JsonTree, DeepDocumentsWalkWithoutRecursion) {
  std::string deep = std::string(500, '[') + std::string(500, ']');
  auto rows = walk(true, {Value::from_text(deep)});
  ASSERT_EQ(rows.size(), 500u);
  EXPECT_EQ(rows.back(), "0|j'[]'|'array'|NULL|499|498|'$" + [] {
    std::string s;
    for (int i = 0; i < 499; ++i) s += "[0]";
    return s;
  }() + "'|'$" + [] {
    std::string s;
    for (int i = 0; i < 498; ++i) s += "[0]";
    return s;
  }() + "'");
}

TEST(JsonVirtualTable, PlanUsesJsonAndRootArguments) {
  JsonVirtualTable each(false), tree(true);
  EXPECT_STREQ(each.name(), "json_each");
  EXPECT_STREQ(tree.name(), "json_tree");
  EXPECT_EQ(std::string(JsonVirtualTable::sql()),
            "CREATE TABLE x(key ANY, value ANY, type TEXT, atom ANY, id INTEGER, parent INTEGER, fullkey TEXT, "
            "path TEXT, json JSON HIDDEN, root TEXT HIDDEN)");
  std::vector<JsonConstraint> both = {{9, true, true}, {1, true, true}, {8, true, true}};
  auto info = each.best_index(both);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->estimated_cost, 1.0);
  EXPECT_EQ(info->estimated_rows, 25);
  EXPECT_EQ(info->idx_num, -1);
  ASSERT_TRUE(info->uses[2] && info->uses[0]);
  EXPECT_EQ(info->uses[2]->argv_index, 1);
  EXPECT_EQ(info->uses[0]->argv_index, 2);
  EXPECT_FALSE(info->uses[1].has_value());
  auto none = each.best_index(std::vector<JsonConstraint>{{1, true, true}});
  EXPECT_EQ(none->estimated_cost, std::numeric_limits<double>::max());
  auto refused = each.best_index(std::vector<JsonConstraint>{{8, true, false}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Constraint Violation");
}

}  // namespace
}  // namespace vantu::core::json
