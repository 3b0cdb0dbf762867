// Values: storage, order and equality, display and debug forms, host and extension conversions.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/ext/types.hpp"
#include "engine/types/value.hpp"

namespace vantu::core {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

static_assert(std::is_trivially_copyable_v<ValueRef>);

int sign(std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

TEST(Value, TotalOrder) {
  const Value json = Value::from_text("abc", TextSubtype::Json);
  struct Case { Value a, b; int want; } cases[] = {
      {Value::null(), Value::null(), 0},
      {Value::null(), Value::integer(kMin), -1},
      {Value::null(), Value::from_f64(-kInf), -1},
      {Value::integer(1), Value::from_f64(1.0), 0},
      {Value::integer(9007199254740993), Value::from_f64(9007199254740992.0), 1},
      {Value::integer(kMax), Value::from_f64(9223372036854775808.0), -1},
      {Value::from_f64(-0.0), Value::from_f64(0.0), 0},
      {Value::from_f64(-0.0), Value::integer(0), 0},
      {Value::from_text("abc"), Value::from_blob(bytes("abc")), -1},
      {Value::from_text("ab"), Value::from_text("abc"), -1},
      {Value::from_text("B"), Value::from_text("a"), -1},
      {json, Value::from_text("abc"), 0},
      {Value::from_text(""), Value::from_f64(kInf), 1},
      {Value::from_text(""), Value::from_blob({}), -1},
      {Value::from_blob(bytes("\x01")), Value::from_blob(bytes("\xFF")), -1},
      {Value::from_text("\xC3\xA9"), Value::from_text("z"), 1},  // unsigned bytes
      {Value::integer(kMax), Value::from_text("0"), -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(Value::cmp(c.a, c.b)), c.want) << c.a.debug_string() << " vs " << c.b.debug_string();
    EXPECT_EQ(sign(Value::cmp(c.b, c.a)), -c.want);
    EXPECT_EQ(c.a == c.b, c.want == 0);
    EXPECT_EQ(ValueRef::cmp(c.a.as_ref(), c.b.as_ref()) == 0, c.want == 0);
  }
}

TEST(Value, NaNNeverEntersAValue) {
  EXPECT_TRUE(Value::from_f64(std::nan("")).is_null());
  EXPECT_TRUE(ValueRef::from_f64(-std::nan("")).is_null());
}

TEST(Value, CopiesOwnTheirBytesAndKeepSubtype) {
  Value a = Value::from_text("hello", TextSubtype::Json);
  Value b = a;
  ASSERT_NE(a.as_text().data(), b.as_text().data());
  EXPECT_EQ(b.as_text(), "hello");
  EXPECT_EQ(b.subtype(), TextSubtype::Json);

  static const char kConst[] = "constant";
  Value c = Value::from_static_text(kConst);
  Value d = c;
  EXPECT_EQ(d.as_text().data(), kConst);  // copied by reference

  Value moved = std::move(a);
  EXPECT_TRUE(a.is_null());  // NOLINT: moved-from value is NULL
  EXPECT_EQ(moved.as_text(), "hello");

  Value owned = ValueRef::text("xyz", TextSubtype::Json).to_owned();
  EXPECT_EQ(owned.as_text(), "xyz");
  EXPECT_EQ(owned.subtype(), TextSubtype::Json);
  std::vector<uint8_t> two = {0, 1};
  Value blob = ValueRef::blob(two).to_owned();
  EXPECT_EQ(blob.as_blob().size(), 2u);

  Value t = Value::from_text(Text::json("{}"));
  EXPECT_EQ(t.subtype(), TextSubtype::Json);
  EXPECT_EQ(t.to_text().debug_string(), "Text { value: \"{}\", subtype: Json }");
}

TEST(Value, AssignReusesOwnBuffer) {
  Value v = Value::from_blob(bytes("0123456789"));
  const uint8_t* before = v.as_blob().data();
  ASSERT_TRUE(v.assign_text("abc").has_value());
  EXPECT_TRUE(v.is_text());
  EXPECT_EQ(v.as_text(), "abc");
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(v.as_text().data()), before);
  ASSERT_TRUE(v.assign_blob(bytes("a much longer blob than before")).has_value());
  EXPECT_EQ(v.as_blob().size(), 30u);
  static const char kConst[] = "constant";
  Value c = Value::from_static_text(kConst);
  ASSERT_TRUE(c.assign_text("abc").has_value());  // never writes into a constant
  EXPECT_STREQ(kConst, "constant");
  EXPECT_EQ(c.as_text(), "abc");
}

// A register copied into with a longer value each time (a blob after a text, a text after a blob)
// holds each value whole, with its type and subtype, and outgrows its buffer now and then rather
// than on every copy; a copy far longer than the buffer gets a buffer it fits in.
TEST(Value, CopiesOfGrowingValuesOutgrowTheBufferNowAndThen) {
  Value reg = Value::from_text("x");
  std::set<const uint8_t*> buffers;
  for (size_t n = 2; n <= 200; ++n) {
    const std::string s = std::string(n - 1, char('a' + n % 26)) + char('A' + n % 26);
    const Value src = n % 2 ? Value::from_text(s, TextSubtype::Json) : Value::from_blob(bytes(s));
    reg = src;
    if (n % 2) {
      ASSERT_TRUE(reg.is_text()) << n;
      EXPECT_EQ(reg.as_text(), s);
      EXPECT_EQ(reg.subtype(), TextSubtype::Json);
      buffers.insert(reinterpret_cast<const uint8_t*>(reg.as_text().data()));
    } else {
      ASSERT_TRUE(reg.is_blob()) << n;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(reg.as_blob().data()), reg.as_blob().size()), s);
      buffers.insert(reg.as_blob().data());
    }
    EXPECT_TRUE(src == reg) << n;
  }
  EXPECT_LE(buffers.size(), 10u);
  const Value big = Value::from_blob(std::vector<uint8_t>(10000, 7));
  reg = big;
  ASSERT_EQ(reg.as_blob().size(), 10000u);
  EXPECT_TRUE(std::ranges::all_of(reg.as_blob(), [](uint8_t b) { return b == 7; }));
  const uint8_t* at = reg.as_blob().data();
  const Value same_length = Value::from_blob(std::vector<uint8_t>(10000, 9));
  reg = same_length;
  EXPECT_EQ(reg.as_blob().data(), at) << "a copy as long as the buffer is written into it";
  EXPECT_EQ(reg.as_blob()[9999], 9);
}

// A text joined into a value lands in its own buffer when the buffer holds it, also when a part
// is the value's own text standing at its start; a part read from elsewhere in the buffer, a
// constant, or a buffer too small gives a new buffer, with room for a longer text next time.
TEST(Value, ConcatWritesIntoOwnBufferUnlessAPartLiesInIt) {
  static const char kConst[] = "constant";
  enum class Part { Outside, Own, OwnTail };
  enum class Buffer { Same, New, Either };
  struct Case {
    const char* what;
    Value start;
    const char* shorter;  // written into the start's buffer first, when given
    Part a_from;
    std::string a;  // for an Outside part
    Part b_from;
    std::string b;
    std::string want;
    Buffer buffer;
  } cases[] = {
      {"both outside", Value::from_text("0123456789"), nullptr, Part::Outside, "ab", Part::Outside, "cd", "abcd", Buffer::Same},
      {"own text first, longer", Value::from_text("0123456789"), nullptr, Part::Own, "", Part::Outside, "!", "0123456789!", Buffer::New},
      {"own text first, fits", Value::from_text("0123456789"), "abc", Part::Own, "", Part::Outside, "defg", "abcdefg", Buffer::Same},
      {"own text second", Value::from_text("0123456789"), "abc", Part::Outside, "xy", Part::Own, "", "xyabc", Buffer::Either},
      {"own tail first", Value::from_text("0123456789"), nullptr, Part::OwnTail, "", Part::Outside, "!", "56789!", Buffer::Either},
      {"own text twice", Value::from_text("0123456789"), "abc", Part::Own, "", Part::Own, "", "abcabc", Buffer::Either},
      {"kept by a NULL", Value::from_text("0123456789"), nullptr, Part::Outside, "abc", Part::Outside, "de", "abcde", Buffer::Same},
      {"blob buffer", Value::from_blob(bytes("0123456789")), nullptr, Part::Outside, "ab", Part::Outside, "c", "abc", Buffer::Same},
      {"constant", Value::from_static_text(kConst), nullptr, Part::Outside, "ab", Part::Outside, "cd", "abcd", Buffer::New},
      {"empty parts", Value::from_text("0123456789"), nullptr, Part::Outside, "", Part::Outside, "", "", Buffer::Either},
  };
  for (Case& c : cases) {
    Value v = c.start;
    const uint8_t* buffer = v.as_bytes().data();
    if (c.shorter) {
      ASSERT_TRUE(v.assign_text(c.shorter).has_value());
    }
    if (std::string_view(c.what) == "kept by a NULL") v.assign_null_keeping_buffer(4096);
    const std::string_view own = v.is_text() ? v.as_text() : std::string_view();
    const auto pick = [&](Part from, const std::string& outside) -> std::string_view {
      return from == Part::Own ? own : from == Part::OwnTail ? own.substr(5) : std::string_view(outside);
    };
    ASSERT_TRUE(v.assign_text_concat(pick(c.a_from, c.a), pick(c.b_from, c.b), TextSubtype::Json).has_value()) << c.what;
    EXPECT_TRUE(v.is_text()) << c.what;
    EXPECT_EQ(v.as_text(), c.want) << c.what;
    EXPECT_EQ(v.subtype(), TextSubtype::Json) << c.what;
    if (c.buffer != Buffer::Either) {
      EXPECT_EQ(v.as_bytes().data() == buffer, c.buffer == Buffer::Same) << c.what;
    }
    EXPECT_STREQ(kConst, "constant");
    // A copy owns its own bytes.
    const Value copy = v;
    EXPECT_EQ(copy.as_text(), c.want) << c.what;
  }
  // A text grown by a byte at a time reallocates now and then: a new buffer leaves room.
  Value grown;
  std::string want(40, 'g');
  ASSERT_TRUE(grown.assign_text_concat(want, "").has_value());
  const uint8_t* buffer = grown.as_bytes().data();
  for (int i = 0; i < 8; i++) {
    ASSERT_TRUE(grown.assign_text_concat(grown.as_text(), "u").has_value());
    want += 'u';
  }
  EXPECT_EQ(grown.as_text(), want);
  EXPECT_EQ(grown.as_bytes().data(), buffer);
}

// A NULL that keeps the buffer of the text or blob it held takes the next text or blob that fits in
// that buffer; a larger one, a constant text, and every copy of the NULL own nothing of it.
TEST(Value, NullKeepsBufferForNextText) {
  static const char kConst[] = "a constant text";
  const std::string big(5000, 'x');
  struct Case {
    const char* what;
    Value start;
    size_t max_kept;
    std::string next;  // written after the NULL
    bool same_buffer;
  } cases[] = {
      {"text, shorter next", Value::from_text("0123456789"), 4096, "abc", true},
      {"text, same length next", Value::from_text("0123456789"), 4096, "9876543210", true},
      {"text, longer next", Value::from_text("0123456789"), 4096, "0123456789a", false},
      {"blob, text next", Value::from_blob(bytes("0123456789")), 4096, "abcd", true},
      {"text at the bound", Value::from_text("0123456789"), 10, "abc", true},
      {"text past the bound", Value::from_text("0123456789"), 9, "abc", false},
      {"large text", Value::from_text(big), 4096, "abc", false},
      {"constant text", Value::from_static_text(kConst), 4096, "abc", false},
  };
  for (const Case& c : cases) {
    Value v = c.start;
    const uint8_t* buffer = v.as_bytes().data();
    const size_t len = v.as_bytes().size();
    v.assign_null_keeping_buffer(c.max_kept);
    // Takes the freed buffer back when it was freed, so that no later allocation can land on it.
    const Value blocker = Value::from_text(std::string(std::max<size_t>(len, 1), 'b'));
    EXPECT_TRUE(v.is_null()) << c.what;
    EXPECT_TRUE(v.as_ref().is_null()) << c.what;
    EXPECT_TRUE(v.as_bytes().empty()) << c.what;
    EXPECT_EQ(v, Value()) << c.what;
    EXPECT_EQ(v.debug_string(), "Null") << c.what;
    // Keeping it again (a second reset) changes nothing.
    v.assign_null_keeping_buffer(c.max_kept);
    // Copies are NULLs that own nothing: writing into one leaves the kept buffer alone.
    Value copy = v;
    Value assigned = Value::integer(1);
    assigned = v;
    for (Value* w : {&copy, &assigned}) {
      EXPECT_TRUE(w->is_null()) << c.what;
      ASSERT_TRUE(w->assign_text("copy").has_value());
      EXPECT_NE(reinterpret_cast<const uint8_t*>(w->as_text().data()), buffer) << c.what;
    }
    // The kept buffer goes with a move.
    Value moved = std::move(v);
    EXPECT_TRUE(v.is_null());  // NOLINT: moved-from value is NULL
    ASSERT_TRUE(moved.assign_text(c.next, TextSubtype::Json).has_value());
    EXPECT_EQ(moved.as_text(), c.next) << c.what;
    EXPECT_EQ(moved.subtype(), TextSubtype::Json) << c.what;
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(moved.as_text().data()) == buffer, c.same_buffer) << c.what;
    EXPECT_STREQ(kConst, "a constant text");
  }
  // A blob written into a kept buffer, and a copy of a value into one.
  Value b = Value::from_text("0123456789");
  const uint8_t* buffer = b.as_bytes().data();
  b.assign_null_keeping_buffer(4096);
  ASSERT_TRUE(b.assign_blob(bytes("\x01\x02")).has_value());
  EXPECT_TRUE(b.is_blob());
  EXPECT_EQ(b.as_blob().data(), buffer);
  EXPECT_EQ(b.as_blob().size(), 2u);
  // The buffer now holds the blob's two bytes as far as the value knows.
  b.assign_null_keeping_buffer(4096);
  const Value copied = Value::from_text("ok");
  b = copied;
  EXPECT_EQ(b.as_text(), "ok");
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(b.as_text().data()), buffer);
}

// A number written over a text keeps its buffer (up to the bound) for the next text, as a NULL does;
// the number reads as a fresh one, and its copies (constructed or assigned, into a value with a
// buffer of its own or without) are plain numbers that own nothing.
TEST(Value, NumberKeepsBufferForNextText) {
  const std::string big(5000, 'x');
  struct Case {
    const char* what;
    Value start;
    Value number;
    bool same_buffer;
  } cases[] = {
      {"text to float", Value::from_text("-12345.625"), Value::from_f64(-12345.625), true},
      {"text to integer", Value::from_text("9876543210"), Value::integer(9876543210), true},
      {"blob to float", Value::from_blob(bytes("0123456789")), Value::from_f64(0.5), true},
      {"text to NULL", Value::from_text("0123456789"), Value(), true},
      {"large text", Value::from_text(big), Value::integer(0), false},
      {"number to number", Value::integer(3), Value::from_f64(1.5), false},
  };
  for (const Case& c : cases) {
    Value v = c.start;
    const uint8_t* buffer = v.as_bytes().data();
    v.assign_number_keeping_buffer(c.number, 4096);
    EXPECT_EQ(v, c.number) << c.what;
    EXPECT_EQ(v.debug_string(), c.number.debug_string()) << c.what;
    EXPECT_TRUE(v.as_bytes().empty()) << c.what;
    Value copy = v;
    Value with_buffer = Value::from_text("a text of its own");
    with_buffer = v;
    Value without = Value::integer(1);
    without = v;
    for (Value* w : {&copy, &with_buffer, &without}) {
      EXPECT_EQ(*w, c.number) << c.what;
      ASSERT_TRUE(w->assign_text("copy").has_value());
      if (buffer) {
        EXPECT_NE(reinterpret_cast<const uint8_t*>(w->as_text().data()), buffer) << c.what;
      }
    }
    ASSERT_TRUE(v.assign_text("abc").has_value());
    EXPECT_EQ(v.as_text(), "abc") << c.what;
    if (buffer) {
      EXPECT_EQ(reinterpret_cast<const uint8_t*>(v.as_text().data()) == buffer, c.same_buffer) << c.what;
    }
  }
}

// The in-place number and NULL writes leave exactly the value a fresh one would be, whatever was
// there before (owned text with a subtype, a blob, a constant text, a number), and the value takes
// text again afterwards.
TEST(Value, InPlaceNumberWritesMatchFreshValues) {
  static const char kConst[] = "constant";
  const auto starts = [] {
    std::vector<Value> v;
    v.push_back(Value::from_text("an owned json text", TextSubtype::Json));
    v.push_back(Value::from_blob(bytes("0123456789")));
    v.push_back(Value::from_static_text(kConst, TextSubtype::Json));
    v.push_back(Value::from_f64(2.5));
    v.push_back(Value::integer(-1));
    v.push_back(Value());
    return v;
  };
  struct Case {
    void (*write)(Value&);
    Value fresh;
  } cases[] = {
      {[](Value& v) { v.assign_integer(kMax); }, Value::integer(kMax)},
      {[](Value& v) { v.assign_integer(0); }, Value::integer(0)},
      {[](Value& v) { v.assign_f64(-0.25); }, Value::from_f64(-0.25)},
      {[](Value& v) { v.assign_f64(std::nan("")); }, Value()},
      {[](Value& v) { v.assign_null(); }, Value()},
      {[](Value& v) { v.assign_null_keeping_buffer(4096); }, Value()},
  };
  for (const Case& c : cases) {
    for (Value& v : starts()) {
      const std::string was = v.debug_string();
      c.write(v);
      EXPECT_EQ(v.value_type(), c.fresh.value_type()) << was;
      EXPECT_EQ(v.subtype(), TextSubtype::Text) << was;
      EXPECT_EQ(v.debug_string(), c.fresh.debug_string()) << was;
      EXPECT_TRUE(v.as_bytes().empty()) << was;
      const Value copy = v;
      EXPECT_EQ(copy.debug_string(), c.fresh.debug_string()) << was;
      ASSERT_TRUE(v.assign_text("text again").has_value());
      EXPECT_EQ(v.as_text(), "text again") << was;
      EXPECT_STREQ(kConst, "constant");
    }
  }
  Value n = Value::integer(41);
  ASSERT_NE(n.integer_slot(), nullptr);
  ++*n.integer_slot();
  EXPECT_EQ(n.debug_string(), Value::integer(42).debug_string());
  Value t = Value::from_text("41");
  EXPECT_EQ(t.integer_slot(), nullptr);
}

TEST(Value, DisplayForms) {
  struct Case { ValueRef v; const char* borrowed; } cases[] = {
      {ValueRef::null(), "NULL"},
      {ValueRef::integer(-42), "-42"},
      {ValueRef::from_f64(1.0), "1.0"},
      {ValueRef::from_f64(0.5), "0.5"},
      {ValueRef::from_f64(1e16), "1e16"},
      {ValueRef::from_f64(0.0001), "0.0001"},
      {ValueRef::from_f64(0.00001), "1e-5"},
      {ValueRef::from_f64(1.5e-5), "1.5e-5"},
      {ValueRef::from_f64(kInf), "inf"},
      {ValueRef::from_f64(-kInf), "-inf"},
      {ValueRef::text("héllo"), "héllo"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.to_string(), c.borrowed);
  std::vector<uint8_t> bad = {0x61, 0xFF};
  EXPECT_EQ(ValueRef::blob(bad).to_string(), "a\xEF\xBF\xBD");
  // Owned display differs for NULL and floats.
  EXPECT_EQ(Value::null().to_string(), "");
  EXPECT_EQ(Value::from_f64(2.0).to_string(), "2.0");
  EXPECT_EQ(Value::from_f64(1e16).to_string(), "1.0e+16");
  EXPECT_EQ(Value::integer(kMin).to_string(), "-9223372036854775808");
  EXPECT_EQ(Value::from_blob(bad).to_string(), "a\xEF\xBF\xBD");
}

TEST(Value, Utf8Replacement) {
  struct Case { std::string in, out; } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82", "\xEF\xBF\xBD"},            // truncated sequence: one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong lead and a stray continuation
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(bytes(c.in)), c.out);
    EXPECT_EQ(is_valid_utf8(bytes(c.in)), c.in == c.out);
  }
}

TEST(Value, DebugForms) {
  EXPECT_EQ(Value::null().debug_string(), "Null");
  EXPECT_EQ(Value::integer(5).debug_string(), "Numeric(Integer(5))");
  EXPECT_EQ(Value::from_f64(2.5).debug_string(), "Numeric(Float(NonNan(2.5)))");
  EXPECT_EQ(Value::from_text("a\"b").debug_string(), "Text(Text { value: \"a\\\"b\", subtype: Text })");
  EXPECT_EQ(Value::from_blob(bytes("\x01\x02")).debug_string(), "Blob([1, 2])");
  EXPECT_EQ(debug_string(3, Value::integer(1)), "(3, Numeric(Integer(1)))");
  EXPECT_EQ(ValueRef::integer(7).debug_string(), "Integer(7)");
  EXPECT_EQ(ValueRef::from_f64(1e16).debug_string(), "Float(1e16)");

  std::string long_text(300, 'x');
  std::string dbg = ValueRef::text(long_text).debug_string();
  EXPECT_EQ(dbg, "Text { data: \"" + std::string(256, 'x') + "\", truncated: true }");
  std::string multi(255, 'x');
  multi += "\xC3\xA9";  // the cut would split the character
  EXPECT_EQ(ValueRef::text(multi + "yy").debug_string(), "Text { data: \"" + std::string(255, 'x') + "\", truncated: true }");

  std::vector<uint8_t> b32(32, 7);
  std::string want = "Blob { data: [7";
  for (int i = 1; i < 32; i++) want += ", 7";
  EXPECT_EQ(ValueRef::blob(b32).debug_string(), want + "], truncated: false }");
  b32.push_back(9);
  EXPECT_EQ(ValueRef::blob(b32).debug_string(), want + "], truncated: true }");
}

TEST(Value, FromSql) {
  EXPECT_EQ(*FromValue<int64_t>::from_sql(Value::integer(5)), 5);
  EXPECT_EQ(*FromValue<std::string>::from_sql(Value::from_text("x", TextSubtype::Json)), "x");
  struct Case { Value v; const char* int_err; const char* text_err; } cases[] = {
      {Value::null(), "Null value", "Null value"},
      {Value::from_f64(3.0), "invalid column type", "invalid column type"},
      {Value::integer(5), nullptr, "invalid column type"},
      {Value::from_text("5"), "invalid column type", nullptr},
      {Value::from_blob(bytes("5")), "invalid column type", "invalid column type"},
  };
  for (const auto& c : cases) {
    auto i = FromValue<int64_t>::from_sql(c.v);
    if (c.int_err) {
      EXPECT_EQ(i.error().to_string(), c.int_err);
    }
    auto t = FromValue<std::string>::from_sql(c.v);
    if (c.text_err) {
      EXPECT_EQ(t.error().to_string(), c.text_err);
    }
  }
}

TEST(Value, AsFloat) {
  EXPECT_EQ(Value::integer(3).as_float(), 3.0);
  EXPECT_DEATH((void)Value::from_text("x").as_float(), "as_float must be called only for Value::Numeric");
}

TEST(Value, ExtensionValues) {
  namespace ext = vantu::ext::types;
  // Out: JSON arrives as plain text; blobs and numbers copy.
  ext::OwnedValue t = Value::from_text("{}", TextSubtype::Json).to_ffi();
  ASSERT_NE(t.text_record(), nullptr);
  EXPECT_EQ(t.text_record()->subtype, 0u);
  EXPECT_EQ(std::string(t.text_record()->text, t.text_record()->len), "{}");
  EXPECT_EQ(ext::OwnedValue(Value::integer(9).to_ffi()).to_integer(), 9);
  EXPECT_EQ(ext::OwnedValue(Value::from_f64(1.5).to_ffi()).to_float(), 1.5);
  EXPECT_EQ(ext::OwnedValue(Value::from_blob(bytes("ab")).to_ffi()).to_blob(), bytes("ab"));
  EXPECT_EQ(Value::null().to_ffi().value_type, ext::ValueType::Null);

  struct Case { ext::OwnedValue in; std::string want_debug; } cases[] = {
      {ext::Value::null(), "Null"},
      {ext::Value::from_integer(-3), "Numeric(Integer(-3))"},
      {ext::Value::from_float(std::nan("")), "Null"},
      {ext::Value::from_float(0.5), "Numeric(Float(NonNan(0.5)))"},
      {ext::Value::from_text_with_subtype("[1]", 74), "Text(Text { value: \"[1]\", subtype: Json })"},
      {ext::Value::from_text("p"), "Text(Text { value: \"p\", subtype: Text })"},
      {ext::Value::text_without_record(), "Null"},
      {ext::Value::from_blob(std::string_view()), "Blob([])"},
      {ext::Value::blob_without_record(), "Null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Value::from_ffi_ref(c.in)->debug_string(), c.want_debug);

  auto e1 = Value::from_ffi_ref(ext::OwnedValue(ext::Value::error_with_message("boom")));
  EXPECT_EQ(e1.error().to_string(), "Extension error: boom");
  auto e2 = Value::from_ffi_ref(ext::OwnedValue(ext::Value::error(ext::ResultCode::OutOfMemory)));
  EXPECT_EQ(e2.error().to_string(), "Extension error: Out of Memory");
}

TEST(Value, TypeNames) {
  EXPECT_STREQ(value_type_name(Value::integer(1).value_type()), "INT");
  EXPECT_STREQ(value_type_name(Value::from_f64(1).value_type()), "REAL");
  EXPECT_STREQ(value_type_name(Value::from_text("").value_type()), "TEXT");
  EXPECT_STREQ(value_type_name(Value::from_blob({}).value_type()), "BLOB");
  EXPECT_STREQ(value_type_name(Value::null().value_type()), "NULL");
  EXPECT_STREQ(value_type_name(ValueType::Error), "ERROR");
}

}  // namespace
}  // namespace vantu::core
