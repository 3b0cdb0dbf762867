// Paths and edits: the path grammar, SQL values as paths, navigation in each mode with its failures,
// exact headers after edits, failed edits leaving the value untouched, read-only lookups, merge patch.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/json/edit.hpp"
#include "engine/json/path.hpp"

namespace vantu::core::json {
namespace {

using path::JsonPath;
using path::PathElement;

Jsonb J(std::string_view t) {
  auto j = Jsonb::from_str(t);
  EXPECT_TRUE(j.has_value()) << t;
  return j ? *j : Jsonb();
}

JsonPath P(std::string_view t) {
  auto p = path::json_path(t);
  EXPECT_TRUE(p.has_value()) << t;
  return p ? *p : JsonPath{};
}

TEST(JsonPathSyntax, ParsesElements) {
  using E = PathElement;
  struct Case { std::string text; std::vector<E> want; } cases[] = {
      {"$", {E::root()}},
      {"$.a b", {E::root(), E::key("a b", false)}},
      {"$.\"a.b\"", {E::root(), E::key("a.b", true)}},
      {"$[\"a.b\"]", {E::root(), E::bracket_key("a.b")}},
      {"$['a.b']", {E::root(), E::bracket_key("a.b")}},
      {"$[#]", {E::root(), E::locator(std::nullopt)}},
      {"$[#-2]", {E::root(), E::locator(-2)}},
      {"$[#-05]", {E::root(), E::locator(-5)}},
      {"$[3]", {E::root(), E::locator(3)}},
      {"$[003]", {E::root(), E::locator(3)}},
      {"$.a[0].b", {E::root(), E::key("a", false), E::locator(0), E::key("b", false)}},
      {"$.ab\"cd\"", {E::root(), E::key("cd", true)}},
      {"$.\"a\\\"b\"", {E::root(), E::key("a\\\"b", true)}},
      {"$.a]#", {E::root(), E::key("a]#", false)}},
      // Positions beyond any array saturate instead of wrapping into another position.
      {"$[99999999999999999999]", {E::root(), E::locator(int64_t{1} << 62)}},
  };
  for (const auto& c : cases) {
    auto p = path::json_path(c.text);
    ASSERT_TRUE(p.has_value()) << c.text;
    EXPECT_EQ(p->elements, c.want) << c.text;
  }
  for (const char* bad : {"", "a", "$.", "$..a", "$.[0]", "$[", "$[1", "$[1]x", "$.a[", "$[]", "$[-1]", "$[ 1]",
                          "$[a]", "$[#+1]", "$[#1]", "$[#-]", "$.\"abc", "$.\"", "$['a'", "$['a'x", "$a"}) {
    auto p = path::json_path(bad);
    ASSERT_FALSE(p.has_value()) << bad;
    EXPECT_EQ(p.error().to_string(), fmt::format("Parse error: Bad json path: {}", bad));
  }
}

TEST(JsonPathSyntax, SqlValuesAsPaths) {
  auto strict = [](Value v) { return json_path_from_db_value(v.as_ref(), true); };
  auto lenient = [](Value v) { return json_path_from_db_value(v.as_ref(), false); };
  EXPECT_FALSE(strict(Value::null())->has_value());
  EXPECT_EQ(strict(Value::integer(5)).error().to_string(), "Runtime error: JSON path error near: \"5\"");
  EXPECT_EQ(strict(Value::from_text("a")).error().to_string(), "Parse error: Bad json path: a");
  EXPECT_EQ(strict(Value::from_text("")).error().to_string(), "Parse error: Bad json path: ");
  EXPECT_EQ(lenient(Value::from_blob(std::vector<uint8_t>{1})).error().kind(), NerthError::Kind::Constraint);
  using E = PathElement;
  EXPECT_EQ((*lenient(Value::integer(-1)))->elements, (std::vector<E>{E::root(), E::locator(-1)}));
  EXPECT_EQ((*lenient(Value::from_f64(1.0)))->elements, (std::vector<E>{E::root(), E::key("1", false)}));
  EXPECT_EQ((*lenient(Value::from_f64(1.5)))->elements, (std::vector<E>{E::root(), E::key("1.5", false)}));
  EXPECT_EQ((*lenient(Value::from_text("")))->elements, (std::vector<E>{E::root(), E::key("", false)}));
  EXPECT_EQ((*lenient(Value::from_text("$.x")))->elements, (std::vector<E>{E::root(), E::key("x", false)}));
}

struct EditCase {
  std::string doc, path;
  NavMode mode;
  std::string value;  // empty: delete
  std::string want;   // the document after, or the error message
};

void run_edit(const EditCase& c) {
  Jsonb doc = J(c.doc);
  const auto before = doc.data();
  Result<void> r = c.value.empty() ? delete_path(doc, P(c.path)) : set_path(doc, P(c.path), c.mode, J(c.value));
  if (!r) {
    EXPECT_EQ(r.error().to_string(), "Parse error: " + c.want) << c.doc << " " << c.path;
    EXPECT_EQ(doc.data(), before) << "a failed edit changed " << c.doc << " at " << c.path;
    return;
  }
  EXPECT_EQ(doc.to_string().value_or("?"), c.want) << c.doc << " " << c.path;
  EXPECT_TRUE(doc.validate().has_value()) << "headers after editing " << c.doc << " at " << c.path;
}

TEST(JsonEdit, SetInsertReplaceDelete) {
  const auto S = NavMode::Set, I = NavMode::Insert, R = NavMode::Replace;
  const EditCase cases[] = {
      {"{}", "$.a.b", S, "1", "{\"a\":{\"b\":1}}"},
      {"{}", "$.a[0]", S, "1", "{\"a\":[1]}"},
      {"{}", "$.a[#]", S, "1", "{\"a\":[1]}"},
      {"{}", "$.a[1]", S, "1", "cant create new arr with idx"},
      {"[1]", "$[#]", S, "2", "[1,2]"},
      {"{\"a\":[1,2,3,4,5,true]}", "$.a[6]", S, "7", "{\"a\":[1,2,3,4,5,true,7]}"},
      {"[[[1]]]", "$[0][0][0]", S, "22", "[[[22]]]"},
      {"{\"a\":1}", "$.a", I, "2", "Cant replace"},
      {"[1]", "$[0]", I, "2", "Not found!"},
      {"[1]", "$[#]", I, "2", "[1,2]"},
      {"{\"a\":[1]}", "$.a[#]", I, "2", "{\"a\":[1,2]}"},
      {"[1,2,3]", "$[#-1]", I, "9", "Not found!"},
      {"[1,2,3]", "$[#-1]", R, "9", "[1,2,9]"},
      {"[1,2,3]", "$", I, "9", "Cant replace"},
      {"[1,2,3]", "$", S, "9", "9"},
      {"{}", "$.a", R, "1", "Mode does not allow insert cannot create new key!"},
      {"{}", "$.a.b", R, "1", "Mode does not allow insert cannot create new key!"},
      {"{\"a\":{}}", "$.a.b.c", I, "1", "{\"a\":{\"b\":{\"c\":1}}}"},
      {"[1]", "$.a", S, "1", "Looks like this is noop"},
      {"{\"a\":1}", "$[0]", S, "1", "Root is not an array"},
      {"{\"a\":1}", "$.a[0]", S, "1", "Should be array"},
      {"[1]", "$[3]", S, "1", "Not found!"},
      {"[1]", "$[1]", R, "1", "Not found!"},
      {"[1]", "$[#]", R, "1", "Cant insert"},
      {"[1]", "$[#-2]", R, "1", "Element with negative index not found"},
      {"{\"a\":[1]}", "$.a[#-3]", R, "1", "!ERROR: Element at negative index -2 not found"},
      {"{\"a\":1}", "$[\"a\"]", S, "2", "Not found"},
      {"{\"\\u0061\":1}", "$.a", R, "2", "{\"\\u0061\":2}"},
      {"{\"a\\\"b\":1}", "$.\"a\\\"b\"", R, "2", "{\"a\\\"b\":2}"},
      {"{}", "$.\"x y\"", S, "2", "{\"x y\":2}"},
      {"{\"a\":1,\"a\":2}", "$.a", R, "3", "{\"a\":3,\"a\":2}"},
      // Headers growing across every width while the enclosing containers follow.
      {"{\"k\":[\"" + std::string(240, 'a') + "\"]}", "$.k[#]", S, "\"" + std::string(20, 'b') + "\"",
       "{\"k\":[\"" + std::string(240, 'a') + "\",\"" + std::string(20, 'b') + "\"]}"},
      {"[[1]]", "$[0][0]", S, "\"" + std::string(70000, 'c') + "\"", "[[\"" + std::string(70000, 'c') + "\"]]"},
      // Delete.
      {"{\"a\":1,\"b\":2}", "$.a", R, "", "{\"b\":2}"},
      {"[1,2]", "$[0]", R, "", "[2]"},
      {"[1,2]", "$[#-1]", R, "", "[1]"},
      {"[1,2]", "$", R, "", "null"},
      {"[1,2]", "$[5]", R, "", "Not found!"},
      {"{\"a\":{\"b\":[\"" + std::string(300, 'z') + "\",1]}}", "$.a.b[0]", R, "", "{\"a\":{\"b\":[1]}}"},
  };
  for (const auto& c : cases) run_edit(c);
}

TEST(JsonEdit, LookupsNeverChangeTheValue) {
  Jsonb doc = J("{\"a\":{\"b\":[1,2]}}");
  const auto before = doc.data();
  for (const char* p : {"$.x.y", "$.a.c[0]", "$.a.b[#]", "$.a.b[5]", "$.q[0]", "$.a.b[0]", "$"}) {
    (void)find_path(doc, P(p));
    (void)search_path(doc, P(p));
    EXPECT_EQ(doc.data(), before) << p;
  }
  EXPECT_EQ(search_path(doc, P("$.a.b[1]"))->to_string().value(), "2");
  EXPECT_EQ(search_path(doc, P("$.a.b[#-2]"))->to_string().value(), "1");
  EXPECT_FALSE(search_path(J("{}"), P("$.a.b")).has_value());
}

// The lookup walks a path on its own, without the editor's navigator: it must land on the element an
// edit at the same path would replace, and fail with the editor's error where the edit fails.
TEST(JsonEdit, LookupsLandWhereEditsWould) {
  const std::string docs[] = {
      "{\"a\":{\"b\":[1,[2,3],{\"c\":null}]},\"x\":\"y\"}",
      "[[1,2],[3,[4,5]],{\"k\":[6]}]",
      "{\"a\\\"b\":1,\"c\\u0064\":2,\"e.f\":[7,8]}",
      "{\"a\":1,\"a\":2}",
      "5",
  };
  const char* paths[] = {"$", "$.a", "$.a.b", "$.a.b[0]", "$.a.b[1][1]", "$.a.b[2].c", "$.a.b[#-1]", "$.a.b[#-3]",
                         "$.a.b[#-4]", "$.a.b[3]", "$.a.b[#]", "$.a.q", "$.a.q[0]", "$.x[0]", "$.x.y", "$[0]",
                         "$[#-1]", "$[#-9]", "$[1][1][0]", "$[2].k[0]", "$[2].k[#-2]", "$[3]", "$.\"a\\\"b\"",
                         "$.cd", "$.\"cd\"", "$.\"c\\u0064\"", "$.\"e.f\"[1]", "$[\"a\"]", "$[0][#]", "$.e.f"};
  // Every path that leads somewhere: the document's position in docs, the path, the element.
  struct Found { long doc; std::string_view path, element; } want[] = {
      {0, "$", "{\"a\":{\"b\":[1,[2,3],{\"c\":null}]},\"x\":\"y\"}"}, {0, "$.a", "{\"b\":[1,[2,3],{\"c\":null}]}"},
      {0, "$.a.b", "[1,[2,3],{\"c\":null}]"}, {0, "$.a.b[0]", "1"}, {0, "$.a.b[1][1]", "3"}, {0, "$.a.b[2].c", "null"},
      {0, "$.a.b[#-1]", "{\"c\":null}"}, {0, "$.a.b[#-3]", "1"}, {1, "$", "[[1,2],[3,[4,5]],{\"k\":[6]}]"},
      {1, "$[0]", "[1,2]"}, {1, "$[#-1]", "{\"k\":[6]}"}, {1, "$[1][1][0]", "4"}, {1, "$[2].k[0]", "6"},
      {2, "$", "{\"a\\\"b\":1,\"c\\u0064\":2,\"e.f\":[7,8]}"}, {2, "$.\"a\\\"b\"", "1"}, {2, "$.cd", "2"},
      {2, "$.\"cd\"", "2"}, {2, "$.\"c\\u0064\"", "2"}, {2, "$.\"e.f\"[1]", "8"}, {3, "$", "{\"a\":1,\"a\":2}"},
      {3, "$.a", "1"}, {4, "$", "5"},
  };
  const Jsonb marker = J("\"@\"");
  for (const std::string& text : docs) {
    const Jsonb doc = J(text);
    for (const char* p : paths) {
      SCOPED_TRACE(text + " " + p);
      auto found = find_path(doc, P(p));
      Jsonb edited = doc;
      auto edit = set_path(edited, P(p), NavMode::Replace, marker);
      ASSERT_EQ(found.has_value(), edit.has_value());
      if (!found) {
        // The edit creates missing containers before its last step: the errors agree where the
        // lookup of every step before the last succeeds (a key with its locator is one step).
        JsonPath before = P(p);
        auto& el = before.elements;
        const bool pair = el.size() >= 2 && el.back().kind == PathElement::Kind::ArrayLocator &&
                          (el[el.size() - 2].kind == PathElement::Kind::Key ||
                           el[el.size() - 2].kind == PathElement::Kind::Root);
        el.resize(el.size() - (pair ? 2 : 1));
        if (el.empty() || find_path(doc, before).has_value()) {
          EXPECT_EQ(found.error().to_string(), edit.error().to_string());
        }
        continue;
      }
      const auto [a, b] = *found;
      ASSERT_LE(b, doc.data().size());
      // The edit replaced exactly what the lookup found.
      EXPECT_NE(edited.to_string()->find("\"@\""), std::string::npos);
      const std::string element = Jsonb::from_bytes(std::span(doc.data()).subspan(a, b - a)).to_string().value();
      const auto it = std::find_if(std::begin(want), std::end(want), [&](const Found& f) {
        return f.doc == &text - docs && f.path == std::string_view(p);
      });
      ASSERT_NE(it, std::end(want)) << "no expected element";
      EXPECT_EQ(element, it->element);
      EXPECT_EQ(search_path(doc, P(p))->data(), std::vector<uint8_t>(doc.data().begin() + static_cast<ptrdiff_t>(a),
                                                                      doc.data().begin() + static_cast<ptrdiff_t>(b)));
    }
  }
}

TEST(JsonPatch, MergesLikeRfc7396) {
  struct Case { std::string target, patch, want; } cases[] = {
      {"{\"a\":1,\"b\":2}", "{\"a\":null,\"c\":3}", "{\"b\":2,\"c\":3}"},
      {"{\"a\":{\"x\":1,\"y\":2}}", "{\"a\":{\"y\":null,\"z\":3}}", "{\"a\":{\"x\":1,\"z\":3}}"},
      {"{\"a\":1}", "{\"a\":{\"b\":null,\"c\":1}}", "{\"a\":{\"c\":1}}"},
      {"{}", "{\"a\":{\"b\":{\"c\":1}}}", "{\"a\":{\"b\":{\"c\":1}}}"},
      {"{\"a\":[1,2]}", "{\"a\":[3]}", "{\"a\":[3]}"},
      {"{\"a\":1}", "[1,2]", "[1,2]"},
      {"{\"a\":1}", "5", "5"},
      {"{\"a\":1}", "null", "null"},
      {"[1,2]", "{\"a\":1}", "[1,2]"},
      {"{\"a\":1}", "{\"\\u0061\":2}", "{\"a\":2}"},
      {"{\"a\":1,\"a\":5}", "{\"a\":2,\"a\":3}", "{\"a\":3,\"a\":5}"},
      {"{\"k\":\"v\"}", "{\"n\\\"q\":1}", "{\"k\":\"v\",\"n\\\"q\":1}"},
  };
  for (const auto& c : cases) {
    Jsonb t = J(c.target);
    ASSERT_TRUE(patch(t, J(c.patch))) << c.target << " " << c.patch;
    EXPECT_EQ(t.to_string().value_or("?"), c.want) << c.target << " " << c.patch;
    EXPECT_TRUE(t.validate().has_value());
  }
  // A deeply nested patch merges level by level without recursion.
  std::string deep_patch, want;
  for (int i = 0; i < 400; ++i) deep_patch += "{\"a\":";
  deep_patch += "1" + std::string(400, '}');
  Jsonb t = J("{}");
  ASSERT_TRUE(patch(t, J(deep_patch)));
  EXPECT_EQ(t.to_string().value(), deep_patch);
}

}  // namespace
}  // namespace vantu::core::json
