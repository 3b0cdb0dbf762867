// Differential tests against libsqlite3: the same JSON function calls, over a corpus of documents,
// paths and values, through our function bodies and through SQLite's SQL functions of the same name.
// Results must agree in kind and bytes (errors agree as errors). Every difference must be explained by
// one entry of kDeliberate, the list of deliberate differences with their reasons; an entry that
// explains no difference fails too, so the list stays exact.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/json/ops.hpp"
#include "engine/json/vtab.hpp"

namespace vantu::core::json {
namespace {

struct Outcome {
  bool error = false;
  Value v;
};

struct Call {
  std::string fn;
  std::vector<Value> args;
  Outcome ours, sqlite;

  bool any_arg(std::string_view text) const {
    return std::ranges::any_of(args, [&](const Value& v) { return v.is_text() && v.as_text() == text; });
  }
  bool any_null_arg() const {
    return std::any_of(args.begin() + 1, args.end(), [](const Value& v) { return v.is_null(); });
  }
  bool doc_contains(std::string_view s) const {
    return !args.empty() && args[0].is_text() && args[0].as_text().find(s) != std::string_view::npos;
  }
  bool is(std::initializer_list<const char*> names) const {
    return std::ranges::any_of(names, [&](const char* n) { return fn == n; });
  }
};

struct Deliberate {
  const char* reason;
  std::function<bool(const Call&)> applies;
};

#include "sqlite_diff_list.inc"

std::string sql_literal(const Value& v) {
  switch (v.value_type()) {
    case ValueType::Null: return "NULL";
    case ValueType::Integer: return std::to_string(v.as_integer());
    case ValueType::Float: {
      std::string f = fmt::format("{:.17g}", v.as_float_raw());
      return f.find_first_of(".eni") == std::string::npos ? f + ".0" : f;
    }
    case ValueType::Text: {
      std::string s = "'";
      for (char c : v.as_text()) {
        if (c == '\'') s += "''";
        else s.push_back(c);
      }
      s += "'";
      return v.subtype() == TextSubtype::Json ? "json(" + s + ")" : s;
    }
    default: {
      std::string s = "x'";
      for (uint8_t b : v.as_blob()) s += fmt::format("{:02X}", b);
      return s + "'";
    }
  }
}

std::string render(const Outcome& o) {
  if (o.error) return "error";
  return sql_literal(o.v) + (o.v.is_text() && o.v.subtype() == TextSubtype::Json ? "" : "");
}

bool same(const Outcome& a, const Outcome& b) {
  if (a.error || b.error) return a.error == b.error;
  if (a.v.value_type() != b.v.value_type()) return false;
  switch (a.v.value_type()) {
    case ValueType::Null: return true;
    case ValueType::Integer: return a.v.as_integer() == b.v.as_integer();
    case ValueType::Float: return a.v.as_float_raw() == b.v.as_float_raw();
    default: return std::ranges::equal(a.v.as_bytes(), b.v.as_bytes());
  }
}

class Peer {
 public:
  Peer() { sqlite3_open(":memory:", &db_); }
  ~Peer() { sqlite3_close(db_); }

  // Runs "SELECT <expr>" with the arguments bound as ?1..?n (JSON-subtype texts through json()).
  Outcome eval(const std::string& fn, const std::vector<Value>& args) {
    std::string expr;
    auto param = [&](size_t i) {
      return args[i].is_text() && args[i].subtype() == TextSubtype::Json ? fmt::format("json(?{})", i + 1)
                                                                        : fmt::format("?{}", i + 1);
    };
    if (fn == "->" || fn == "->>") {
      expr = param(0) + " " + fn + " " + param(1);
    } else {
      expr = fn + "(";
      for (size_t i = 0; i < args.size(); ++i) expr += (i ? ", " : "") + param(i);
      expr += ")";
    }
    return query("SELECT " + expr, args);
  }

  Outcome query(const std::string& sql, const std::vector<Value>& args) {
    sqlite3_stmt* st = nullptr;
    Outcome out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      out.error = true;
      return out;
    }
    bind(st, args);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) out.v = column(st, 0);
    else if (rc != SQLITE_DONE) out.error = true;
    sqlite3_finalize(st);
    return out;
  }

  // All rows of a query, each row's columns.
  std::optional<std::vector<std::vector<Value>>> rows(const std::string& sql, const std::vector<Value>& args) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return std::nullopt;
    bind(st, args);
    std::vector<std::vector<Value>> out;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<Value> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) row.push_back(column(st, i));
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return std::nullopt;
    return out;
  }

 private:
  static void bind(sqlite3_stmt* st, const std::vector<Value>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
      int k = static_cast<int>(i + 1);
      const Value& a = args[i];
      switch (a.value_type()) {
        case ValueType::Null: sqlite3_bind_null(st, k); break;
        case ValueType::Integer: sqlite3_bind_int64(st, k, a.as_integer()); break;
        case ValueType::Float: sqlite3_bind_double(st, k, a.as_float_raw()); break;
        case ValueType::Text: sqlite3_bind_text(st, k, a.as_text().data(), static_cast<int>(a.as_text().size()), SQLITE_TRANSIENT); break;
        default: sqlite3_bind_blob(st, k, a.as_blob().data(), static_cast<int>(a.as_blob().size()), SQLITE_TRANSIENT);
      }
    }
  }

  static Value column(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_NULL: return Value::null();
      case SQLITE_INTEGER: return Value::integer(sqlite3_column_int64(st, i));
      case SQLITE_FLOAT: return Value::from_f64(sqlite3_column_double(st, i));
      case SQLITE_TEXT:
        return Value::from_text({reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                 static_cast<size_t>(sqlite3_column_bytes(st, i))});
      default: {
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
        return Value::from_blob({p, static_cast<size_t>(sqlite3_column_bytes(st, i))});
      }
    }
  }

  sqlite3* db_ = nullptr;
};

Outcome ours(const std::string& fn, const std::vector<Value>& args) {
  std::vector<ValueRef> refs;
  for (const auto& a : args) refs.push_back(a.as_ref());
  Args all(refs);
  JsonCacheCell cache;
  auto opt = [&](size_t i) { return i < refs.size() ? std::optional<ValueRef>(refs[i]) : std::nullopt; };
  Result<Value> r = make_error(NerthError::InternalError("unknown function"));
  if (fn == "json") r = get_json(refs[0], std::nullopt);
  else if (fn == "json_valid") r = is_json_valid(refs[0]);
  else if (fn == "json_type") r = json_type(refs[0], opt(1));
  else if (fn == "json_array_length") r = json_array_length(refs[0], opt(1), cache);
  else if (fn == "json_extract") r = json_extract(refs[0], all.subspan(1), cache);
  else if (fn == "->") r = json_arrow_extract(refs[0], refs[1], cache);
  else if (fn == "->>") r = json_arrow_shift_extract(refs[0], refs[1], cache);
  else if (fn == "json_set") r = json_set(all, cache);
  else if (fn == "json_insert") r = json_insert(all, cache);
  else if (fn == "json_replace") r = json_replace(all, cache);
  else if (fn == "json_remove") r = json_remove(all, cache);
  else if (fn == "json_patch") r = json_patch(refs[0], refs[1], cache);
  else if (fn == "json_quote") r = json_quote(refs[0]);
  else if (fn == "json_array") r = json_array(all);
  else if (fn == "json_object") r = json_object(all);
  Outcome o;
  if (!r) o.error = true;
  else o.v = std::move(*r);
  return o;
}

std::string call_text(const std::string& fn, const std::vector<Value>& args) {
  if (fn == "->" || fn == "->>") return sql_literal(args[0]) + " " + fn + " " + sql_literal(args[1]);
  std::string s = fn + "(";
  for (size_t i = 0; i < args.size(); ++i) s += (i ? ", " : "") + sql_literal(args[i]);
  return s + ")";
}

Value T(std::string_view s) { return Value::from_text(s); }
Value J(std::string_view s) { return Value::from_text(s, TextSubtype::Json); }
Value I(int64_t i) { return Value::integer(i); }
Value R(double d) { return Value::from_f64(d); }
Value N() { return Value::null(); }

std::string big_object() {
  std::string s = "{";
  for (int i = 0; i < 30; ++i) s += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i * 7);
  return s + "}";
}

std::string long_strings() {
  std::string s = "[";
  for (int i = 0; i < 3; ++i) s += fmt::format("{}\"{}\"", i ? "," : "", std::string(300, static_cast<char>('a' + i)));
  return s + "]";
}

std::vector<Value> documents() {
  return {
      T("{}"), T("[]"), T("null"), T("true"), T("false"), T("0"), T("-1"), T("1.5"), T("1e3"), T("-0"),
      T("\"abc\""), T("\"a\\u0062\""), T("\"\\n\\t\\\"x\\\"\""),
      T("{\"a\":1,\"b\":[1,2,{\"c\":null}],\"d\":{\"e\":\"f\"}}"),
      T("[1,[2,[3,[4]]],{\"x\":[]}]"), T("{\"a\":{\"b\":{\"c\":{\"d\":1}}}}"),
      T("{\"a b\":1,\"a.b\":2,\"\":3,\"\\u0061\":4}"),
      T("[true,false,null,\"s\",-2.5e-3,12345678901234567890]"),
      T("  {\"a\" : [ 1 , 2 ] }  "), T("{\"a\":1,\"a\":2}"), T("[1,2,3,4,5,6,7,8,9,10,11,12]"),
      T(big_object()), T(long_strings()), J("{\"a\":[1,2]}"), N(), I(7), R(2.5),
      // JSON5: accepted here, refused by SQLite 3.40.1.
      T("{a:1,'b':[2,],}"), T("'x\\x41'"), T("0x1F"), T("[Infinity,-Infinity,NaN]"), T("[.5,5.,+1]"),
      T("// c\n[1 /* d */]"),
      // Malformed text: every function refuses it.
      T("{"), T("[1 2]"), T("{1:2}"), T("1.2.3"), T("1e5e5"), T("."), T(""), T("nul"), T("\"abc"), T("[1]x"),
      T("1 /* open"), T("[1,,2]"), T("{\"a\" 1}"), T("01"),
  };
}

std::vector<Value> paths() {
  return {T("$"), T("$.a"), T("$.b"), T("$.b[1]"), T("$.b[2].c"), T("$.b[#-1]"), T("$.b[#]"), T("$.d.e"), T("$.x"),
          T("$[0]"), T("$[1][1][0]"), T("$[#-1]"), T("$[5]"), T("$.\"a b\""), T("$.\"a.b\""), T("$.k29"),
          T("$[2].x"), T("a"), T("$."), T("$["), T("$[a]"), T("$a"), N(), I(1)};
}

// json_each and json_tree rows as (key, value, type, atom, fullkey, path, the parent row's fullkey).
// Row ids are numbered differently by the two engines (ours count the walk's steps), so parents are
// compared through the fullkey of the row they name.
using Rows = std::vector<std::vector<Value>>;

Rows with_parent_fullkeys(const Rows& raw) {
  std::map<int64_t, Value> fullkey_of;
  for (const auto& r : raw) fullkey_of[r[4].as_integer()] = r[6];
  Rows out;
  for (const auto& r : raw) {
    Value parent = r[5].is_null() ? Value::null() : fullkey_of[r[5].as_integer()];
    out.push_back({r[0], r[1], r[2], r[3], r[6], r[7], parent});
  }
  return out;
}

std::optional<Rows> our_rows(bool recursive, const std::vector<Value>& args) {
  std::vector<ValueRef> refs;
  for (const auto& a : args) refs.push_back(a.as_ref());
  JsonEachCursor cur(recursive);
  auto more = cur.filter(refs);
  if (!more) return std::nullopt;
  Rows raw;
  while (*more) {
    std::vector<Value> row;
    for (int i = 0; i < 8; ++i) {
      auto v = cur.column(i);
      if (!v) return std::nullopt;
      row.push_back(std::move(*v));
    }
    raw.push_back(std::move(row));
    more = cur.next();
    if (!more) return std::nullopt;
  }
  return with_parent_fullkeys(raw);
}

std::string render_rows(const std::optional<Rows>& rows) {
  if (!rows) return "error";
  std::string s;
  for (const auto& r : *rows) {
    s += "(";
    for (const auto& v : r) s += sql_literal(v) + ",";
    s += ")\n";
  }
  return s;
}

bool same_rows(const std::optional<Rows>& a, const std::optional<Rows>& b) {
  if (!a || !b) return !a && !b;
  if (a->size() != b->size()) return false;
  for (size_t i = 0; i < a->size(); ++i)
    for (size_t j = 0; j < (*a)[i].size(); ++j)
      if (!same(Outcome{false, (*a)[i][j]}, Outcome{false, (*b)[i][j]})) return false;
  return true;
}

// The json_each and json_tree inputs of the corpus.
std::vector<std::vector<Value>> walk_inputs() {
  return {
      {T("[10,[20]]")},
      {T("[[1],2]")},
      {T("{\"a\":[1,2],\"b\":3}")},
      {T("{\"x_y\":1,\"a b\":2,\"c\":3,\"1x\":4,\"q\\\"r\":5,\"\\u0061\\n\":6}")},
      {T("{\"s\":\"a\\u0062\\n\",\"t\":true,\"f\":false,\"n\":null,\"r\":-2.5,\"i\":-7}")},
      {T("[9223372036854775807,-9223372036854775808,0.5e1,18446744073709551616,-1e400]")},
      {T("5")},
      {T("\"str\"")},
      {T("null")},
      {N()},
      {T("{\"a\":{\"b\":[{\"c\":[]},{}]}}")},
      {T("{\"a\":{\"b\":[1,{\"c\":2}]}}"), T("$.a")},
      {T("{\"a\":{\"b\":[1,{\"c\":2}]}}"), T("$.a.b")},
      {T("{\"a\":{\"b\":[1,{\"c\":2}]}}"), T("$.a.b[1]")},
      {T("{\"a\":{\"b\":[1,{\"c\":2}]}}"), T("$.a.b[0]")},
      {T("{\"a\":{\"b\":[1,{\"c\":2}]}}"), T("$.zz")},
      {T("[1,2]"), T("bad")},
      {T("[1,2")},
  };
}

TEST(JsonDifferential, CorpusAgreesWithSqlite) {
  Peer peer;
  std::vector<std::string> report;
  std::vector<size_t> used(kDeliberate.size());
  auto check = [&](const std::string& fn, std::vector<Value> args) {
    Call c{fn, args, ours(fn, args), peer.eval(fn, args)};
    if (same(c.ours, c.sqlite)) return;
    for (size_t i = 0; i < kDeliberate.size(); ++i) {
      if (kDeliberate[i].applies(c)) {
        ++used[i];
        return;
      }
    }
    report.push_back(fmt::format("{}: ours {}, sqlite {}", call_text(fn, args), render(c.ours), render(c.sqlite)));
  };
  for (const auto& d : documents()) {
    for (const char* fn : {"json", "json_valid", "json_type", "json_array_length", "json_remove"}) check(fn, {d});
    for (const auto& p : paths()) {
      for (const char* fn : {"json_extract", "->", "->>", "json_type", "json_array_length", "json_remove"})
        check(fn, {d, p});
      for (const char* fn : {"json_set", "json_insert", "json_replace"}) {
        check(fn, {d, p, I(99)});
        check(fn, {d, p, J("[7,{\"q\":\"r\"}]")});
      }
    }
    check("json_extract", {d, T("$.a"), T("$.b")});
    check("json_set", {d, T("$.a"), T("x"), T("$.new"), R(1.25)});
  }
  // Merge patch over pairs of objects, arrays and scalars.
  std::vector<Value> patches = {T("{}"), T("{\"a\":null}"), T("{\"a\":{\"y\":null,\"z\":3}}"), T("{\"b\":[9]}"),
                                T("{\"a\":{\"b\":{\"c\":1}}}"), T("[1,2]"), T("5"), T("null"),
                                T("{\"\\u0061\":2}"), T("{\"new\":{\"n\":null}}")};
  std::vector<Value> targets = {T("{}"), T("{\"a\":1,\"b\":2}"), T("{\"a\":{\"x\":1,\"y\":2}}"), T("[1]"),
                                T("{\"a\":[1,2]}"), T("3"), N()};
  for (const auto& t : targets)
    for (const auto& p : patches) check("json_patch", {t, p});
  // Quoting and construction.
  for (const auto& v : {T("a\"b"), T("\x01\x02\t\x1f\x7f"), T("\\"), T("é"), I(-5), R(1e30), R(0.5), R(100.0), N(),
                        J("[1]"), Value::from_blob(std::vector<uint8_t>{1})})
    check("json_quote", {v});
  // The arrow operators' lenient paths.
  for (const auto& d : {T("[10,20,[30]]"), T("{\"a\":{\"1\":5},\"1\":\"one\",\"2\":2,\"x y\":[null]}")}) {
    for (const auto& p : {I(0), I(1), I(2), I(-1), I(-3), I(7), R(1.0), R(1.5), T("a"), T("1"), T("x y"), T("$.a.1"),
                          T("$[2][0]"), T(""), Value::from_blob(std::vector<uint8_t>{1})}) {
      check("->", {d, p});
      check("->>", {d, p});
    }
  }
  // Numbers as SQL values and as JSON text.
  for (const auto& v : {I(0), I(-9223372036854775807LL - 1), R(0.5), R(100.0), R(1e30), R(1.234e-7), R(-2.5),
                        R(123456789012.25), R(1e15), R(1e16), R(3e-5)}) {
    check("json", {v});
    check("json_array", {v});
    check("json_quote", {v});
    check("json_type", {v});
  }
  for (const auto& t : {"[1e400]", "[-1e400]", "[12345678901234567890]", "[-9223372036854775808]", "[0.1e1]",
                        "[1E+2]", "[-0.0]", "[\"\\ud83d\\ude00\"]", "[\"\\u00e9\\/\\b\"]", "[\"\u00e9\"]"}) {
    check("json", {T(t)});
    check("json_extract", {T(t), T("$[0]")});
    check("->>", {T(t), I(0)});
    check("->", {T(t), I(0)});
  }
  // Documents whose containers need every header width.
  std::string wide = "[";
  for (int i = 0; i < 300; ++i) wide += fmt::format("{}{}", i ? "," : "", i);
  wide += "]";
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "{\"k\":[";
  deep += "1";
  for (int i = 0; i < 100; ++i) deep += "]}";
  for (const auto& d : {T(wide), T(deep), T("[\"" + std::string(70000, 'z') + "\"]")}) {
    check("json", {d});
    check("json_array_length", {d});
    check("json_set", {d, T("$[#]"), I(1)});
    check("json_set", {d, T("$[150]"), T("x")});
    check("json_remove", {d, T("$[0]")});
    check("json_extract", {d, T("$[299]")});
  }
  check("json_array", {});
  check("json_array", {I(1), T("a"), N(), R(2.5), J("[3]")});
  check("json_array", {Value::from_blob(std::vector<uint8_t>{0})});
  check("json_object", {});
  check("json_object", {T("a"), I(1), T("a"), I(2)});
  check("json_object", {T("a"), J("{\"b\":[1]}"), T("c\"d"), T("e")});
  check("json_object", {I(1), I(2)});

  // json_each and json_tree: whole row sets compared as text.
  for (bool recursive : {false, true}) {
    const char* fn = recursive ? "json_tree" : "json_each";
    for (const auto& args : walk_inputs()) {
      std::string sql = fmt::format("SELECT key, value, type, atom, id, parent, fullkey, path FROM {}(?1{})", fn,
                                    args.size() > 1 ? ", ?2" : "");
      auto theirs_raw = peer.rows(sql, args);
      std::optional<Rows> theirs;
      if (theirs_raw) theirs = with_parent_fullkeys(*theirs_raw);
      auto mine = our_rows(recursive, args);
      if (same_rows(mine, theirs)) continue;
      auto outcome = [](const std::optional<Rows>& r) { return Outcome{!r, Value::from_text(render_rows(r))}; };
      Call c{fn, args, outcome(mine), outcome(theirs)};
      size_t i = 0;
      while (i < kDeliberate.size() && !kDeliberate[i].applies(c)) ++i;
      if (i < kDeliberate.size()) ++used[i];
      else report.push_back(fmt::format("{}({}):\nours:\n{}sqlite:\n{}", fn, sql_literal(args[0]), render_rows(mine),
                                        render_rows(theirs)));
    }
  }

  for (size_t i = 0; i < kDeliberate.size(); ++i)
    if (used[i] == 0) report.push_back(fmt::format("deliberate difference explains nothing: {}", kDeliberate[i].reason));
  std::string all;
  for (const auto& r : report) all += r + "\n";
  EXPECT_TRUE(report.empty()) << report.size() << " unexpected differences:\n" << all;
}

}  // namespace
}  // namespace vantu::core::json

namespace vantu::core::json {
namespace {

TEST(JsonDifferential, GroupAggregatesAgreeWithSqlite) {
  Peer peer;
  const std::vector<std::vector<std::pair<Value, Value>>> groups = {
      {},
      {{T("a"), I(1)}, {T("b"), T("x")}, {T("c"), N()}, {T("d"), R(2.5)}, {T("e"), J("[1,{\"f\":2}]")}},
      {{I(2), T("b")}, {T("k"), J("{}")}},
  };
  for (const auto& g : groups) {
    // Subtypes do not cross a subquery, so JSON values are marked and wrapped inside the aggregate.
    peer.query("DROP TABLE IF EXISTS g", {});
    peer.query("CREATE TABLE g(k, v, j)", {});
    for (const auto& [k, v] : g)
      peer.query("INSERT INTO g VALUES (?1, ?2, ?3)", {k, v, I(v.is_text() && v.subtype() == TextSubtype::Json)});
    const std::vector<Value> args;
    std::vector<uint8_t> arr, obj;
    for (const auto& [k, v] : g) {
      ASSERT_TRUE(json_group_array_step(arr, v.as_ref()));
      ASSERT_TRUE(json_group_object_step(obj, k.as_ref(), v.as_ref()));
    }
    auto want_arr = peer.query("SELECT json_group_array(CASE WHEN j THEN json(v) ELSE v END) FROM g", args);
    auto want_obj = peer.query("SELECT json_group_object(k, CASE WHEN j THEN json(v) ELSE v END) FROM g", args);
    auto got_arr = json_group_finish(arr, false, false);
    auto got_obj = json_group_finish(obj, true, false);
    ASSERT_TRUE(got_arr && got_obj);
    EXPECT_EQ(got_arr->as_text(), want_arr.v.to_string());
    EXPECT_EQ(got_obj->as_text(), want_obj.v.to_string());
  }
}

}  // namespace
}  // namespace vantu::core::json
