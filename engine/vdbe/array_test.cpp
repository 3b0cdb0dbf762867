#include "engine/vdbe/array.hpp"
#include "engine/vdbe/test_values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/types/record_read.hpp"

namespace vantu::core {
namespace {

using namespace test_values;

// The debug text of a value, an array blob shown through its text form: {1,2}.
std::string show(const Value& v) {
  if (v.is_blob()) {
    auto t = serialize_array_from_blob(v.as_blob());
    return t ? "A" + *t : "B?";
  }
  if (v.is_text()) return "T'" + std::string(v.as_text()) + "'";
  if (v.is_null()) return "NULL";
  if (v.is_float()) {  // floats as the array writer writes them
    std::string t = serialize_array_from_blob(A({v}).as_blob()).value();
    return t.substr(1, t.size() - 2);
  }
  return v.to_string();
}

std::string show_list(const std::optional<std::vector<Value>>& v) {
  if (!v) return "none";
  std::string out = "[";
  for (size_t i = 0; i < v->size(); ++i) out += (i ? " " : "") + show((*v)[i]);
  return out + "]";
}

TEST(ArrayValue, StoredForm) {
  Value empty = A({});
  EXPECT_EQ(Bytes(empty.as_blob().begin(), empty.as_blob().end()), (Bytes{0x01}));
  EXPECT_EQ(serialize_array_from_blob(empty.as_blob()).value(), "{}");
  EXPECT_EQ(compute_array_length(empty), 0);
  Value a = A({I(1), T("x"), N(), F(2.5), B({0x0A, 0xFF})});
  auto back = array_values_from_blob(a.as_blob()).value();
  ASSERT_EQ(back.size(), 5u);
  EXPECT_EQ(back[1], T("x"));
  EXPECT_EQ(back[4], B({0x0A, 0xFF}));
  // Elements come back as plain text.
  Value json = A({Value::from_text("{}", TextSubtype::Json)});
  EXPECT_EQ(array_values_from_blob(json.as_blob()).value()[0].subtype(), TextSubtype::Text);
  // Damage: header errors, and bodies cut short still have a length.
  EXPECT_EQ(array_values_from_blob({}).error().to_string(), "Corrupt database: Invalid varint");
  EXPECT_EQ(array_values_from_blob(Bytes{0x05, 0x01}).error().to_string(),
            "Corrupt database: Payload too small for indicated header size");
  Bytes cut{0x03, 0x01, 0x19, 0x05, 'a'};
  EXPECT_EQ(array_values_from_blob(cut).error().to_string(),
            "Corrupt database: Invalid String value, length 1 < expected length 6");
  EXPECT_EQ(serialize_array_from_blob(cut).error().to_string(),
            "Corrupt database: Invalid String value, length 1 < expected length 6");
  EXPECT_EQ(compute_array_length(B(cut)), 2);
  Bytes cut_header{0x03, 0x01, 0x81, 0x05};
  EXPECT_EQ(serialize_array_from_blob(cut_header).error().to_string(), "Corrupt database: Invalid varint");
  EXPECT_EQ(compute_array_length(B(cut_header)), 1);
  EXPECT_EQ(compute_array_length(B({0x00})), std::nullopt);
}

TEST(ArrayValue, ReadingTheTextForm) {
  struct Case { const char* text; const char* parsed; } cases[] = {
      {"{ 1 , 2 }", "[1 2]"},
      {"{}", "[]"},
      {"{   }", "[]"},
      {" \t{1}\xE2\x80\x83", "[1]"},  // outer Unicode whitespace (em space) is trimmed
      {"{\xC2\xA0" "1\xC2\xA0}", "[1]"},  // inner ends too
      {"{1,}", "none"},
      {"{,}", "none"},
      {"{1 2}", "none"},
      {"{,1}", "[T'' 1]"},
      {"{007,+5,-0}", "[7 5 0]"},
      {"{-9223372036854775808,9223372036854775807}", "[-9223372036854775808 9223372036854775807]"},
      {"{9223372036854775808}", "[9223372036854775808.0]"},
      {"{abc,0x10,1_000}", "[T'abc' T'0x10' T'1_000']"},
      {"{.5,5.,1e3,-2.5E-1}", "[0.5 5.0 1000.0 -0.25]"},
      {"{inf}", "none"},
      {"{-Infinity}", "none"},
      {"{nan}", "none"},
      {"{1e400}", "none"},
      {"{1e-400}", "[0.0]"},
      {"{+,-,e5,1e}", "[T'+' T'-' T'e5' T'1e']"},
      {"{null,NULL,Null,nul,nulls}", "[NULL NULL NULL T'nul' T'nulls']"},
      {"{\"null\",\"1\"}", "[T'null' T'1']"},
      {"{\"a\\\"b\\\\c\\nd\\te\\rf\\x\"}", "[T'a\"b\\c\nd\te\rfx']"},
      {"{\"unclosed}", "none"},
      {"{\"a\\", "none"},
      {"{\"a\" \"b\"}", "none"},
      {"{\"a\" , \"b\"}", "[T'a' T'b']"},
      // Braces nest: an element in braces is an array value; sub-arrays may differ in length.
      {"{{1,2},{3}}", "[A{1,2} A{3}]"},
      {"{ {1, \"a}\"} , {} ,7}", "[A{1,\"a}\"} A{} 7]"},
      {"{{1,2}", "none"},
      {"{{1}x}", "none"},
      {"{{1,}}", "none"},
      {"{a{b,c}", "[T'a{b' T'c']"},  // a brace inside a bare word is taken literally
      {"{a\"b,c\\d}", "[T'a\"b' T'c\\d']"},
      {"{1\v2}", "[T'1\v2']"},  // vertical tab is not a separator
      {"1,2", "none"},
      {"{1", "none"},
      {"", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(show_list(parse_text_array(c.text)), c.parsed);
  }
}

TEST(ArrayValue, WritingTheTextForm) {
  struct Case { std::vector<Value> elems; const char* text; } cases[] = {
      {{I(1), I(-2), N()}, "{1,-2,NULL}"},
      {{F(1.0), F(-0.0), F(0.1), F(3.0), F(1e20), F(1e-7), F(-2.5)},
       "{1.0,0.0,0.1,3.0,100000000000000000000.0,0.0000001,-2.5}"},
      {{F(std::numeric_limits<double>::infinity()), F(-std::numeric_limits<double>::infinity())}, "{inf,-inf}"},
      {{T("abc"), T("123"), T(""), T("null"), T("NuLL"), T("a b")}, "{abc,123,\"\",\"null\",\"NuLL\",\"a b\"}"},
      {{T("a\"b"), T("a\\b"), T("a,b"), T("{x}"), T("\t\n\r")}, "{\"a\\\"b\",\"a\\\\b\",\"a,b\",\"{x}\",\"\\t\\n\\r\"}"},
      {{T("\x01"), T("\x7F"), T("\xC2\x85"), T("\xC2\xA0")}, "{\"\\u0001\",\"\\u007f\",\"\\u0085\",\"\xC2\xA0\"}"},
      {{T("\xC3\xA9t\xC3\xA9")}, "{\xC3\xA9t\xC3\xA9}"},
      {{B({0x0A, 0xFF}), B({})}, "{\"X'0AFF'\",\"X''\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(serialize_array_from_blob(A(c.elems).as_blob()).value(), c.text);
  }
  // Arrays of arrays are written nested and read back so; an array that also holds other values
  // writes its array elements as BLOBs.
  Value grid = A({A({I(1), I(2)}), A({I(3)}), N()});
  EXPECT_EQ(serialize_array_from_blob(grid.as_blob()).value(), "{{1,2},{3},NULL}");
  auto read = parse_text_array("{{1,2},{3},NULL}");
  ASSERT_TRUE(read);
  EXPECT_EQ(A(*read), grid);
  EXPECT_EQ(serialize_array_from_blob(A({A({I(1)}), B({0x0A})}).as_blob()).value(), "{\"X'0209'\",\"X'0A'\"}");
  EXPECT_EQ(serialize_array_from_blob(A({N(), N()}).as_blob()).value(), "{NULL,NULL}");
  Value cube = A({A({A({I(1)}), A({})})});
  EXPECT_EQ(serialize_array_from_blob(cube.as_blob()).value(), "{{{1},{}}}");
  // Nesting is read up to the deepest declarable array (seven levels).
  auto deepest = parse_text_array("{{{{{{{1}}}}}}}");
  ASSERT_TRUE(deepest);
  EXPECT_EQ(serialize_array_from_blob(A(*deepest).as_blob()).value(), "{{{{{{{1}}}}}}}");
  EXPECT_FALSE(parse_text_array("{{{{{{{{1}}}}}}}}"));
  // Reading back: a number-like text becomes a number, null-like text stays text, \u is not an escape,
  // a blob comes back as text.
  EXPECT_EQ(show_list(parse_text_array("{123,\"null\",\"\\u0001\",\"X'0AFF'\"}")), "[123 T'null' T'u0001' T'X'0AFF'']");
}

TEST(ArrayValue, OrderAndLengths) {
  struct Case { std::vector<Value> a, b; int expected; } cases[] = {
      {{I(1), I(2)}, {I(1), I(2), I(3)}, -1},
      {{I(2)}, {I(1), I(5)}, 1},
      {{I(1)}, {F(1.0)}, 0},
      {{}, {}, 0},
      {{N()}, {I(-5)}, -1},
      {{T("b")}, {B({})}, -1},
      {{T("B")}, {T("a")}, -1},
  };
  for (const auto& c : cases) {
    auto o = compare_arrays(A(c.a).as_blob(), A(c.b).as_blob()).value();
    EXPECT_EQ(o < 0 ? -1 : o > 0 ? 1 : 0, c.expected) << show(A(c.a)) << " vs " << show(A(c.b));
  }
  EXPECT_EQ(compare_arrays(Bytes{}, A({}).as_blob()).error().to_string(), "Corrupt database: Invalid varint");

  Value inner = A({I(1), I(2), I(3)});
  Value nested = A({inner, I(7), A({})});
  struct Len { Value v; int64_t dim; std::optional<int64_t> expected; } lens[] = {
      {nested, 1, 3},
      {nested, 2, 3},
      {nested, 3, std::nullopt},
      {A({I(1), I(2)}), 2, std::nullopt},
      {nested, 0, std::nullopt},
      {nested, -1, std::nullopt},
      {T("{a,b}"), 1, 2},
      {T("{{1,2},b}"), 2, 2},  // text nests: the first element is the array {1,2}
      {T("{b,{1,2}}"), 2, std::nullopt},  // only the first element is looked at
      {T("not an array"), 1, std::nullopt},
      {I(5), 1, std::nullopt},
      {N(), 1, std::nullopt},
      {A({}), 2, std::nullopt},
  };
  for (const auto& c : lens) EXPECT_EQ(compute_array_length_at_dim(c.v, c.dim), c.expected) << show(c.v) << " " << c.dim;
  // Deep nesting: the descent is iterative and reaches any depth the data has.
  Value deep = A({I(1), I(2)});
  for (int i = 0; i < 2000; ++i) deep = A({deep});
  EXPECT_EQ(compute_array_length_at_dim(deep, 2001), 2);
  EXPECT_EQ(compute_array_length_at_dim(deep, 2002), std::nullopt);
  EXPECT_EQ(compute_array_length_at_dim(deep, std::numeric_limits<int64_t>::max()), std::nullopt);
}

using Fn = Result<Value> (*)(std::span<const Value>);

struct FnCase {
  const char* what;
  Fn fn;
  std::vector<Value> args;
  std::string expected;  // show() of the result
};

void run_cases(const std::vector<FnCase>& cases) {
  for (const auto& c : cases) {
    auto r = c.fn(c.args);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().to_string();
    EXPECT_EQ(show(*r), c.expected) << c.what;
  }
}

TEST(ArrayFunctions, BuildingAndSearching) {
  Value a123 = A({I(1), I(2), I(3)});
  Value mixed = A({I(1), F(1.0), T("1"), N()});
  Bytes bad_header{0x09, 0x01};
  Bytes bad_body{0x03, 0x01, 0x19, 0x05};
  std::vector<FnCase> cases = {
      {"append to NULL", exec_array_append, {N(), I(5)}, "A{5}"},
      {"append to number", exec_array_append, {I(5), I(1)}, "NULL"},
      {"append NULL", exec_array_append, {a123, N()}, "A{1,2,3,NULL}"},
      {"append to text array", exec_array_append, {T("{a}"), T("b")}, "A{a,b}"},
      {"append to bad text", exec_array_append, {T("{a"), T("b")}, "NULL"},
      {"append to bad blob", exec_array_append, {B(bad_header), I(1)}, "NULL"},
      {"prepend", exec_array_prepend, {I(0), a123}, "A{0,1,2,3}"},
      {"prepend to NULL", exec_array_prepend, {I(0), N()}, "A{0}"},
      {"cat", exec_array_cat, {a123, T("{4}")}, "A{1,2,3,4}"},
      {"cat NULL", exec_array_cat, {a123, N()}, "NULL"},
      {"cat non-array", exec_array_cat, {a123, I(4)}, "NULL"},
      {"remove numbers equal to 1", exec_array_remove, {mixed, I(1)}, "A{1,NULL}"},
      {"remove NULL", exec_array_remove, {mixed, N()}, "A{1,1.0,1}"},
      {"remove all", exec_array_remove, {A({I(2), I(2)}), I(2)}, "A{}"},
      {"remove from NULL", exec_array_remove, {N(), I(1)}, "NULL"},
      {"contains", exec_array_contains, {a123, F(2.0)}, "1"},
      {"contains missing", exec_array_contains, {a123, I(4)}, "0"},
      {"contains NULL", exec_array_contains, {mixed, N()}, "1"},
      {"contains in NULL", exec_array_contains, {N(), I(1)}, "NULL"},
      {"contains in number", exec_array_contains, {I(1), I(1)}, "NULL"},
      {"contains in bad text", exec_array_contains, {T("{1"), I(1)}, "NULL"},
      {"contains in bad blob", exec_array_contains, {B(bad_header), I(1)}, "0"},
      {"contains before damage", exec_array_contains, {B(bad_body), I(5)}, "1"},
      {"contains after damage", exec_array_contains, {B(bad_body), I(2)}, "0"},
      {"contains text array", exec_array_contains, {T("{a,b}"), T("b")}, "1"},
      {"position first", exec_array_position, {a123, I(1)}, "1"},
      {"position", exec_array_position, {a123, I(3)}, "3"},
      {"position missing", exec_array_position, {a123, I(9)}, "NULL"},
      {"position of NULL", exec_array_position, {mixed, N()}, "4"},
      {"position in bad blob", exec_array_position, {B(bad_header), I(1)}, "NULL"},
      {"position text array", exec_array_position, {T("{x,y}"), T("y")}, "2"},
      {"overlap", exec_array_overlap, {a123, A({I(9), F(3.0)})}, "1"},
      {"no overlap", exec_array_overlap, {a123, A({I(9), T("1")})}, "0"},
      {"overlap empty", exec_array_overlap, {A({}), a123}, "0"},
      {"overlap empty right", exec_array_overlap, {a123, A({})}, "0"},
      {"overlap NULL", exec_array_overlap, {a123, N()}, "NULL"},
      {"overlap non-array", exec_array_overlap, {a123, T("x")}, "NULL"},
      {"contains all", exec_array_contains_all, {a123, A({I(3), I(1)})}, "1"},
      {"contains not all", exec_array_contains_all, {a123, A({I(3), I(4)})}, "0"},
      {"contains all of empty", exec_array_contains_all, {a123, A({})}, "1"},
      {"contains all NULL", exec_array_contains_all, {N(), A({})}, "NULL"},
      {"contains all NULL elements", exec_array_contains_all, {mixed, A({N()})}, "1"},
  };
  run_cases(cases);
  for (Fn fn : {exec_array_append, exec_array_prepend, exec_array_cat, exec_array_remove, exec_array_contains,
                exec_array_position, exec_array_overlap, exec_array_contains_all}) {
    std::vector<Value> three{N(), N(), N()};
    EXPECT_EQ(fn(three).error().to_string(), "Internal error: expected 2 argument(s), got 3");
  }
  std::vector<Value> two{N(), N()};
  EXPECT_EQ(exec_array_slice(two).error().to_string(), "Internal error: expected 3 argument(s), got 2");
}

TEST(ArrayFunctions, SlicingLengthsAndText) {
  Value five = A({I(1), I(2), I(3), I(4), I(5)});
  std::vector<FnCase> cases = {
      {"slice 2..4", exec_array_slice, {five, I(2), I(4)}, "A{2,3,4}"},
      {"slice from 0", exec_array_slice, {five, I(0), I(2)}, "A{1,2}"},
      {"slice from -3", exec_array_slice, {five, I(-3), I(1)}, "A{1}"},
      {"slice to 99", exec_array_slice, {five, I(4), I(99)}, "A{4,5}"},
      {"slice backwards", exec_array_slice, {five, I(4), I(2)}, "A{}"},
      {"slice NULL to", exec_array_slice, {five, I(1), N()}, "A{}"},
      {"slice NULL from", exec_array_slice, {five, N(), I(2)}, "A{1,2}"},
      {"slice float to", exec_array_slice, {five, I(1), F(3.0)}, "A{}"},
      {"slice NULL", exec_array_slice, {N(), I(1), I(2)}, "NULL"},
      {"slice text array", exec_array_slice, {T("{a,b,c}"), I(2), I(3)}, "A{b,c}"},
      {"length", exec_array_length, {five}, "5"},
      {"length dim 1", exec_array_length, {five, I(1)}, "5"},
      {"length dim 0", exec_array_length, {five, I(0)}, "NULL"},
      {"length dim -1", exec_array_length, {five, I(-1)}, "NULL"},
      {"length dim float", exec_array_length, {five, F(1.0)}, "NULL"},
      {"length dim NULL", exec_array_length, {five, N()}, "NULL"},
      {"length empty", exec_array_length, {A({})}, "0"},
      {"length NULL", exec_array_length, {N()}, "NULL"},
      {"length text", exec_array_length, {T("{1,2}")}, "2"},
      {"length non-array", exec_array_length, {I(3)}, "NULL"},
      {"join", exec_array_to_string, {A({I(1), N(), I(3)}), T(",")}, "T'1,3'"},
      {"join null text", exec_array_to_string, {A({I(1), N(), I(3)}), T(","), T("x")}, "T'1,x,3'"},
      {"join NULL null text", exec_array_to_string, {A({I(1), N()}), T(","), N()}, "T'1'"},
      {"join numeric delimiter", exec_array_to_string, {A({T("a"), T("b")}), I(0)}, "T'a0b'"},
      {"join floats (blob)", exec_array_to_string, {A({F(1.0), F(1e16), F(0.5)}), T(";")}, "T'1.0;1e16;0.5'"},
      {"join floats (text)", exec_array_to_string, {T("{1.0,1e16}"), T(";")}, "T'1.0;1.0e+16'"},
      {"join empty", exec_array_to_string, {A({}), T(",")}, "T''"},
      {"join NULLs only", exec_array_to_string, {A({N(), N()}), T(",")}, "T''"},
      {"join NULL delimiter", exec_array_to_string, {A({I(1)}), N()}, "NULL"},
      {"join NULL array", exec_array_to_string, {N(), T(",")}, "NULL"},
      {"join number", exec_array_to_string, {I(1), T(",")}, "NULL"},
      {"join bad text", exec_array_to_string, {T("{1,"), T(",")}, "NULL"},
      {"join damaged blob", exec_array_to_string, {B({0x03, 0x01, 0x19, 0x05}), T(",")}, "NULL"},
      {"split", exec_string_to_array, {T("a,,b"), T(",")}, "A{a,\"\",b}"},
      {"split null text", exec_string_to_array, {T("a,,b"), T(","), T("")}, "A{a,NULL,b}"},
      {"split NULL delimiter", exec_string_to_array, {T("ab\xC3\xA9"), N()}, "A{a,b,\xC3\xA9}"},
      {"split empty by NULL", exec_string_to_array, {T(""), N()}, "A{}"},
      {"split empty delimiter", exec_string_to_array, {T("abc"), T("")}, "A{abc}"},
      {"split empty text", exec_string_to_array, {T(""), T(",")}, "A{\"\"}"},
      {"split leading and trailing", exec_string_to_array, {T(",a,"), T(",")}, "A{\"\",a,\"\"}"},
      {"split no overlap", exec_string_to_array, {T("aaaa"), T("aa")}, "A{\"\",\"\",\"\"}"},
      {"split number", exec_string_to_array, {I(102030), I(0)}, "A{1,2,3,\"\"}"},
      {"split NULL", exec_string_to_array, {N(), T(",")}, "NULL"},
  };
  run_cases(cases);
}

}  // namespace
}  // namespace vantu::core
