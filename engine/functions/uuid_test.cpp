#include "engine/functions/uuid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace vantu::core::uuid {
namespace {

Value T(std::string_view s) { return Value::from_text(s); }
Value B(std::initializer_list<uint8_t> b) { return Value::from_blob(std::vector<uint8_t>(b)); }

template <class F>
Value ok(F f, std::vector<Value> args) {
  Result<Value> r = f(args);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r ? std::move(*r) : Value();
}
template <class F>
std::string err(F f, std::vector<Value> args) {
  Result<Value> r = f(args);
  return r ? "ok" : r.error().to_string();
}

void expect_well_formed(std::string_view s, char version) {
  ASSERT_EQ(s.size(), 36u) << s;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(s[i], '-') << s;
    } else {
      EXPECT_TRUE((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f')) << s;
    }
  }
  EXPECT_EQ(s[14], version) << s;
  EXPECT_NE(std::string_view("89ab").find(s[19]), std::string_view::npos) << s;  // variant 10
}

TEST(Uuid, WellFormed) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Value v4 = ok(uuid4_str, {});
    expect_well_formed(v4.as_text(), '4');
    Value v7 = ok(uuid_str, {ok(uuid7, {})});
    expect_well_formed(v7.as_text(), '7');
    Value v7s = ok(uuid7_str, {T("1700000000")});
    expect_well_formed(v7s.as_text(), '7');
    seen.insert(std::string(v4.as_text()));
    seen.insert(std::string(v7.as_text()));
    seen.insert(std::string(v7s.as_text()));
    EXPECT_EQ(ok(uuid4_blob, {T("x"), Value::integer(2)}).as_blob().size(), 16u);
  }
  EXPECT_EQ(seen.size(), 600u);  // no repeats
}

// Clock-made version 7 UUIDs increase strictly, also when many are made in one millisecond and when
// several threads make them at once.
TEST(Uuid, Uuid7IncreasesWithinAMillisecond) {
  std::vector<Uuid> made;
  for (int i = 0; i < 20000; ++i) made.push_back(make_v7_now());
  size_t same_ms = 0;
  for (size_t i = 1; i < made.size(); ++i) {
    ASSERT_LT(made[i - 1], made[i]) << to_text(made[i - 1]) << " " << to_text(made[i]);
    same_ms += timestamp_ms(made[i - 1]) == timestamp_ms(made[i]);
  }
  EXPECT_GT(same_ms, 1000u);  // the loop really did make many within one millisecond

  std::vector<std::vector<Uuid>> per(4);
  std::vector<std::thread> threads;
  for (auto& v : per)
    threads.emplace_back([&v] {
      for (int i = 0; i < 5000; ++i) v.push_back(make_v7_now());
    });
  for (auto& t : threads) t.join();
  std::set<Uuid> all;
  for (auto& v : per) {
    for (size_t i = 1; i < v.size(); ++i) ASSERT_LT(v[i - 1], v[i]);
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), 20000u);
}

TEST(Uuid, Timestamps) {
  EXPECT_EQ(ok(uuid7_ts, {ok(uuid7, {Value::integer(1700000000)})}).as_integer(), 1700000000000);
  EXPECT_EQ(ok(uuid7_ts, {ok(uuid7_str, {T("1700000000")})}).as_integer(), 1700000000000);
  EXPECT_EQ(ok(uuid7_ts, {ok(uuid7_str, {T("+7")})}).as_integer(), 7000);
  EXPECT_EQ(ok(uuid7_ts, {ok(uuid7_str, {Value::integer(1)})}).as_integer(), 1000);
  // A version 4 UUID yields its first six bytes.
  EXPECT_EQ(ok(uuid7_ts, {T("01020304-0506-4000-8000-000000000000")}).as_integer(), 0x010203040506);
  int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t ts = ok(uuid7_ts, {ok(uuid7_str, {})}).as_integer();
  EXPECT_GE(ts, before);
  EXPECT_LT(ts, before + 60000);
  EXPECT_TRUE(ok(uuid7_ts, {B({1, 2, 3})}).is_null());
  EXPECT_TRUE(ok(uuid7_ts, {T("nope")}).is_null());
  EXPECT_TRUE(ok(uuid7_ts, {Value::integer(5)}).is_null());
}

TEST(Uuid, ArgumentErrors) {
  struct Case { Result<Value> (*f)(std::span<const Value>); std::vector<Value> args; const char* want; } cases[] = {
      {uuid7_str, {Value::from_f64(1.5)}, "Extension error: Invalid Argument"},
      {uuid7_str, {Value()}, "Extension error: Invalid Argument"},
      {uuid7_str, {B({1})}, "Extension error: Invalid Argument"},
      {uuid7_str, {T("12a")}, "Extension error: Invalid Argument"},
      {uuid7_str, {T("+")}, "Extension error: Invalid Argument"},
      {uuid7_str, {T("")}, "Extension error: Invalid Argument"},
      {uuid7_str, {T(" 5")}, "Extension error: Invalid Argument"},
      {uuid7_str, {T("99999999999999999999")}, "Extension error: Invalid Argument"},
      {uuid7_str, {T("0")}, "Extension error: Invalid timestamp"},
      {uuid7_str, {T("-5")}, "Extension error: Invalid timestamp"},
      {uuid_str, {}, "Extension error: wrong number of arguments to function uuid_str()"},
      {uuid_blob, {}, "Extension error: wrong number of arguments to function uuid_blob()"},
      {uuid7_ts, {}, "Extension error: wrong number of arguments to function uuid7_timestamp_ms()"},
  };
  for (auto& c : cases) EXPECT_EQ(err(c.f, c.args), c.want);
  EXPECT_TRUE(ok(uuid7, {T("1700000000")}).is_null());
  EXPECT_TRUE(ok(uuid7, {Value::from_f64(1.5)}).is_null());
}

TEST(Uuid, TextForms) {
  const std::vector<uint8_t> want = {0x01, 0x8b, 0xcf, 0xe5, 0x68, 0x00, 0x7a, 0xbc,
                                     0x8d, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab};
  for (const char* s : {"018bcfe568007abc8def0123456789ab", "018bcfe5-6800-7abc-8def-0123456789ab",
                        "{018bcfe5-6800-7abc-8def-0123456789ab}", "urn:uuid:018bcfe5-6800-7abc-8def-0123456789ab",
                        "018BCFE5-6800-7ABC-8DEF-0123456789AB"}) {
    Value b = ok(uuid_blob, {T(s)});
    ASSERT_TRUE(b.is_blob()) << s;
    EXPECT_EQ(std::vector<uint8_t>(b.as_blob().begin(), b.as_blob().end()), want) << s;
    EXPECT_EQ(ok(uuid_str, {b}).as_text(), "018bcfe5-6800-7abc-8def-0123456789ab");
  }
  for (const char* s : {"018bcfe5-6800-7abc-8def-0123456789a", "018bcfe5x6800-7abc-8def-0123456789ab",
                        "018bcfe56800-7abc-8def-0123456789abcd", "[018bcfe5-6800-7abc-8def-0123456789ab]",
                        "URN:UUID:018bcfe5-6800-7abc-8def-0123456789ab", "g18bcfe568007abc8def0123456789ab", ""})
    EXPECT_TRUE(ok(uuid_blob, {T(s)}).is_null()) << s;
  EXPECT_TRUE(ok(uuid_blob, {Value::from_blob(want)}).is_null());
  EXPECT_TRUE(ok(uuid_str, {T("018bcfe5-6800-7abc-8def-0123456789ab")}).is_null());
  EXPECT_TRUE(ok(uuid_str, {Value::from_blob(std::vector<uint8_t>(15))}).is_null());
  EXPECT_TRUE(ok(uuid_str, {Value::from_blob(std::vector<uint8_t>(17))}).is_null());
}

}  // namespace
}  // namespace vantu::core::uuid
