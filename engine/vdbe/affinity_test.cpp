// Affinity of type names, conversions by affinity, the register conversion and the affinity reader.
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "engine/schema/schema.hpp"
#include "engine/util/numeric_text.hpp"
#include "engine/vdbe/affinity.hpp"

namespace vantu::core {
namespace {


TEST(Affinity, Letters) {
  for (Affinity a : {Affinity::Blob, Affinity::Text, Affinity::Numeric, Affinity::Integer, Affinity::Real})
    EXPECT_EQ(affinity_from_char(affinity_char(a)), a);
  EXPECT_EQ(affinity_char(Affinity::Real), 'E');
  EXPECT_EQ(affinity_from_char('Z'), Affinity::Blob);
  EXPECT_FALSE(affinity_string_needs_conversion("AAAA"));
  EXPECT_TRUE(affinity_string_needs_conversion("AAB"));
  EXPECT_FALSE(affinity_string_needs_conversion("AZa"));
}

TEST(Affinity, OfTypeNameAndTypeClass) {
  struct Case { const char* name; Affinity aff; Type cls; bool exactly_integer; } cases[] = {
      {"FLOATING POINT", Affinity::Integer, Type::Integer, false},
      {"VARCHAR(20)", Affinity::Text, Type::Text, false},
      {"BIGINT", Affinity::Integer, Type::Integer, false},
      {"INT8", Affinity::Integer, Type::Integer, false},
      {"DOUBLE PRECISION", Affinity::Real, Type::Real, false},
      {"DECIMAL(10,2)", Affinity::Numeric, Type::Numeric, false},
      {"BOOLEAN", Affinity::Numeric, Type::Numeric, false},
      {"DATE", Affinity::Numeric, Type::Numeric, false},
      {"", Affinity::Blob, Type::Blob, false},
      {"CHARINT", Affinity::Integer, Type::Integer, false},
      {"integer", Affinity::Integer, Type::Integer, true},
      {"INT", Affinity::Integer, Type::Integer, false},
      {"INTEGER ", Affinity::Integer, Type::Integer, false},
      {"ANY", Affinity::Numeric, Type::Numeric, false},
      {"XY", Affinity::Numeric, Type::Numeric, false},
      {"BLOBTEXT", Affinity::Text, Type::Blob, false},
      {"DOUBLE TEXT", Affinity::Text, Type::Real, false},
      {"blob", Affinity::Blob, Type::Blob, false},
      {"clob", Affinity::Text, Type::Text, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(affinity_of_type_name(c.name), c.aff) << c.name;
    auto [cls, exact] = type_from_name(c.name);
    EXPECT_EQ(cls, c.cls) << c.name;
    EXPECT_EQ(exact, c.exactly_integer) << c.name;
  }
}

// Keywords found anywhere in the name, in any ASCII case, by precedence: INT, then CHAR/CLOB/TEXT,
// then BLOB (or no name), then REAL/FLOA/DOUB; partial keywords and non-ASCII bytes never match.
TEST(Affinity, OfTypeNameKeywordsAndPrecedence) {
  struct Case { std::string_view name; Affinity aff; } cases[] = {
      {"REAL BLOB", Affinity::Blob},    {"Float", Affinity::Real},          {"doub", Affinity::Real},
      {"xint", Affinity::Integer},      {"TEXTINT", Affinity::Integer},     {"nvarchar", Affinity::Text},
      {"TEX", Affinity::Numeric},       {"CHA", Affinity::Numeric},         {"IN T", Affinity::Numeric},
      {"\xC3\xA9TEXT", Affinity::Text}, {"\xC9NT", Affinity::Numeric},     {"BLO", Affinity::Numeric},
      {std::string_view("I\0NT", 4), Affinity::Numeric}, {std::string_view("\0INT", 4), Affinity::Integer},
      {"clobber", Affinity::Text},      {"FLOATREAL", Affinity::Real},      {"B", Affinity::Numeric},
  };
  for (const auto& c : cases) EXPECT_EQ(affinity_of_type_name(c.name), c.aff) << c.name;
}

TEST(Affinity, TryForFloat) {
  struct Case { const char* text; ParsedNumberKind kind; const char* value; } cases[] = {
      {"42", ParsedNumberKind::Integral, "Integer(42)"},
      {" 42 ", ParsedNumberKind::Integral, "Integer(42)"},
      {"-7", ParsedNumberKind::Integral, "Integer(-7)"},
      {"3.0", ParsedNumberKind::Real, "Float(NonNan(3.0))"},
      {"1e3", ParsedNumberKind::Real, "Float(NonNan(1000.0))"},
      {".5", ParsedNumberKind::Real, "Float(NonNan(0.5))"},
      {"5.", ParsedNumberKind::Real, "Float(NonNan(5.0))"},
      {"12abc", ParsedNumberKind::Prefix, "Integer(12)"},
      {"1e", ParsedNumberKind::Prefix, "Float(NonNan(1.0))"},
      {"1e+", ParsedNumberKind::Prefix, "Integer(1)"},
      {"1.5e+", ParsedNumberKind::Prefix, "Float(NonNan(1.5))"},
      {"0x10", ParsedNumberKind::Prefix, "Float(NonNan(0.0))"},  // zero of a non-Integral kind is +0.0
      {"9223372036854775808", ParsedNumberKind::Integral, "Float(NonNan(9.223372036854776e18))"},
      {"-0.0", ParsedNumberKind::Real, "Float(NonNan(0.0))"},
      {"-0", ParsedNumberKind::Integral, "Integer(0)"},
      {"1e99999", ParsedNumberKind::Real, "Float(NonNan(inf))"},
      {"-1e99999", ParsedNumberKind::Real, "Float(NonNan(-inf))"},
      {"", ParsedNumberKind::NotNumber, nullptr},
      {".", ParsedNumberKind::NotNumber, nullptr},
      {"-", ParsedNumberKind::NotNumber, nullptr},
      {"\x0b" "1", ParsedNumberKind::NotNumber, nullptr},
      {"1\x0b", ParsedNumberKind::Prefix, "Integer(1)"},
  };
  for (const auto& c : cases) {
    ParsedNumber p = try_for_float(std::string_view(c.text));
    EXPECT_EQ(p.kind, c.kind) << c.text;
    if (c.value) {
      ASSERT_TRUE(p.value.has_value()) << c.text;
      EXPECT_EQ(p.value->debug_string(), c.value) << c.text;
    } else {
      EXPECT_FALSE(p.value.has_value()) << c.text;
    }
  }
}

// Debug form of a conversion result, "keep" for no change.
std::string conv(std::optional<Value> v) { return v ? v->debug_string() : "keep"; }

TEST(Affinity, Convert) {
  struct Case { Affinity a; Value in; const char* convert; const char* for_compare; } cases[] = {
      {Affinity::Numeric, Value::from_text(" 42 "), "Numeric(Integer(42))", "Numeric(Integer(42))"},
      {Affinity::Numeric, Value::from_text("3.0"), "Numeric(Float(NonNan(3.0)))", "Numeric(Float(NonNan(3.0)))"},
      {Affinity::Numeric, Value::from_text("1e3"), "Numeric(Float(NonNan(1000.0)))", "Numeric(Float(NonNan(1000.0)))"},
      {Affinity::Numeric, Value::from_text("12abc"), "keep", "keep"},
      {Affinity::Numeric, Value::from_text("0x10"), "keep", "keep"},
      {Affinity::Numeric, Value::from_text("\x0b" "42"), "keep", "keep"},
      {Affinity::Numeric, Value::from_text("7", TextSubtype::Json), "Numeric(Integer(7))", "Numeric(Integer(7))"},
      {Affinity::Numeric, Value::from_f64(3.0), "keep", "keep"},
      {Affinity::Integer, Value::from_text("5"), "Numeric(Integer(5))", "Numeric(Integer(5))"},
      {Affinity::Real, Value::from_text("42"), "Numeric(Float(NonNan(42.0)))", "Numeric(Integer(42))"},
      {Affinity::Real, Value::integer(7), "Numeric(Float(NonNan(7.0)))", "keep"},
      {Affinity::Real, Value::from_text("x"), "keep", "keep"},
      {Affinity::Text, Value::from_f64(1e20), "Text(Text { value: \"1.0e+20\", subtype: Text })",
       "Text(Text { value: \"1.0e+20\", subtype: Text })"},
      {Affinity::Text, Value::from_f64(2.0), "Text(Text { value: \"2.0\", subtype: Text })",
       "Text(Text { value: \"2.0\", subtype: Text })"},
      {Affinity::Text, Value::integer(-3), "Text(Text { value: \"-3\", subtype: Text })",
       "Text(Text { value: \"-3\", subtype: Text })"},
      {Affinity::Text, Value::null(), "keep", "keep"},
      {Affinity::Blob, Value::from_text("1"), "keep", "keep"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conv(affinity_convert(c.a, c.in)), c.convert) << affinity_name(c.a) << " " << c.in.debug_string();
    EXPECT_EQ(conv(affinity_convert_for_compare(c.a, c.in)), c.for_compare)
        << affinity_name(c.a) << " " << c.in.debug_string();
  }
}

TEST(Affinity, ApplyToValue) {
  const uint8_t blob[] = {'4', '2'};
  struct Case { Affinity a; Value in; const char* want; } cases[] = {
      {Affinity::Numeric, Value::from_text(" 42\n"), "Numeric(Integer(42))"},
      {Affinity::Numeric, Value::from_text("3.0"), "Numeric(Integer(3))"},
      {Affinity::Numeric, Value::from_text("3.5"), "Numeric(Float(NonNan(3.5)))"},
      {Affinity::Numeric, Value::from_text("1e3"), "Numeric(Integer(1000))"},
      {Affinity::Numeric, Value::from_text("0x10"), "Text(Text { value: \"0x10\", subtype: Text })"},
      {Affinity::Numeric, Value::from_text(" 0x10"), "Text(Text { value: \" 0x10\", subtype: Text })"},
      {Affinity::Numeric, Value::from_text("12abc"), "Text(Text { value: \"12abc\", subtype: Text })"},
      {Affinity::Numeric, Value::from_text("1e400"), "Numeric(Float(NonNan(inf)))"},
      {Affinity::Numeric, Value::from_text("9223372036854775807"), "Numeric(Integer(9223372036854775807))"},
      {Affinity::Numeric, Value::from_text("9223372036854775808"), "Numeric(Float(NonNan(9.223372036854776e18)))"},
      {Affinity::Numeric, Value::from_text("-9223372036854775808"), "Numeric(Integer(-9223372036854775808))"},
      {Affinity::Integer, Value::from_f64(5.0), "Numeric(Integer(5))"},
      {Affinity::Integer, Value::from_f64(5.5), "Numeric(Float(NonNan(5.5)))"},
      {Affinity::Integer, Value::from_f64(-9223372036854775808.0), "Numeric(Float(NonNan(-9.223372036854776e18)))"},
      {Affinity::Integer, Value::from_f64(9223372036854775808.0), "Numeric(Float(NonNan(9.223372036854776e18)))"},
      {Affinity::Integer, Value::from_f64(-0.0), "Numeric(Integer(0))"},
      {Affinity::Integer, Value::from_blob(blob), "Blob([52, 50])"},
      {Affinity::Real, Value::integer(2), "Numeric(Float(NonNan(2.0)))"},
      {Affinity::Real, Value::from_text("2"), "Numeric(Float(NonNan(2.0)))"},
      {Affinity::Real, Value::from_text("2x"), "Text(Text { value: \"2x\", subtype: Text })"},
      {Affinity::Text, Value::from_f64(0.1), "Text(Text { value: \"0.1\", subtype: Text })"},
      {Affinity::Text, Value::integer(10), "Text(Text { value: \"10\", subtype: Text })"},
      {Affinity::Blob, Value::integer(10), "Numeric(Integer(10))"},
  };
  for (const auto& c : cases) {
    Value v = c.in;
    apply_affinity(v, c.a);
    EXPECT_EQ(v.debug_string(), c.want) << affinity_name(c.a) << " " << c.in.debug_string();
  }
}

TEST(Affinity, SchemaColumns) {
  using schema::Column;
  std::vector<Column> cols = {Column("a", "any"), Column("b", "VARCHAR(3)"), Column("c", "TEXT", 1),
                              Column("d", "", 2),  Column("e", "", 3),          Column("f", "", 4),
                              Column("g", "", 5),  Column("h", "ANY", 7)};
  auto strict = schema::column_affinities(cols, true);
  auto loose = schema::column_affinities(cols, false);
  const Affinity want_strict[] = {Affinity::Blob, Affinity::Text, Affinity::Integer, Affinity::Text,
                                  Affinity::Blob, Affinity::Real, Affinity::Numeric, Affinity::Blob};
  const Affinity want_loose[] = {Affinity::Numeric, Affinity::Text, Affinity::Integer, Affinity::Text,
                                 Affinity::Blob,    Affinity::Real, Affinity::Numeric, Affinity::Numeric};
  for (size_t i = 0; i < cols.size(); i++) {
    EXPECT_EQ(strict[i], want_strict[i]) << i;
    EXPECT_EQ(loose[i], want_loose[i]) << i;
  }
  Column pk("id", "INTEGER", 0, true, true);
  EXPECT_TRUE(pk.primary_key());
  EXPECT_TRUE(pk.is_rowid_alias());
  EXPECT_EQ(pk.affinity(), Affinity::Integer);
}

}  // namespace
}  // namespace vantu::core
