#include "engine/types/record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "engine/types/record_header_cache.hpp"
#include "engine/types/record_read.hpp"

namespace vantu::core {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes record_of(std::vector<Value> values) {
  auto r = ImmutableRecord::from_values(std::span<const Value>(values));
  EXPECT_TRUE(r.has_value());
  auto p = r->get_payload();
  return Bytes(p.begin(), p.end());
}

Value text(std::string_view s) { return Value::from_text(s); }
Value blob(Bytes b) { return Value::from_blob(b); }
Value integer(int64_t i) { return Value::integer(i); }
Value real(double d) { return Value::from_f64(d); }

std::string err_text(const NerthError& e) { return e.to_string(); }

// A payload written by hand: a one-byte header size, the serial types as given, the body.
Bytes raw_record(const Bytes& header_types, const Bytes& body) {
  Bytes p = {static_cast<uint8_t>(header_types.size() + 1)};
  p.insert(p.end(), header_types.begin(), header_types.end());
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// What the header cache answered for a column within the row (`got`, `v`) is the plain reader's:
// Slow where the plain reader fails, else the same value of the same type.
void expect_plain_answer(RecordHeaderCache::Read got, const ValueRef& v, const Bytes& payload, size_t i) {
  auto want = record::value(payload, i);
  if (!want) {
    EXPECT_EQ(got, RecordHeaderCache::Read::Slow);
    return;
  }
  ASSERT_EQ(got, RecordHeaderCache::Read::Ok);
  EXPECT_EQ(v, *want);
  EXPECT_EQ(v.value_type(), want->value_type());
}

TEST(RecordWriter, WorkedExamples) {
  struct Case { std::vector<Value> values; Bytes bytes; } cases[] = {
      {{}, {0x01}},
      {{Value::null(), integer(1), text("ab")}, {0x04, 0x00, 0x09, 0x11, 0x61, 0x62}},
      {{integer(-1), integer(300), real(3.0), blob({})},
       {0x05, 0x01, 0x02, 0x07, 0x0C, 0xFF, 0x01, 0x2C, 0x40, 0x08, 0, 0, 0, 0, 0, 0}},
      {{integer(0), integer(127), integer(128)}, {0x04, 0x08, 0x01, 0x02, 0x7F, 0x00, 0x80}},
      {{real(-0.0)}, {0x02, 0x07, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {{text(""), blob({})}, {0x03, 0x0D, 0x0C}},
      {{Value::from_text("x", TextSubtype::Json)}, {0x02, 0x0F, 0x78}},
  };
  for (auto& c : cases) EXPECT_EQ(record_of(c.values), c.bytes);
}

TEST(RecordWriter, IntegerWidths) {
  struct Case { int64_t v; uint64_t serial_type; Bytes body; } cases[] = {
      {0, 8, {}},
      {1, 9, {}},
      {-1, 1, {0xFF}},
      {2, 1, {0x02}},
      {127, 1, {0x7F}},
      {-128, 1, {0x80}},
      {128, 2, {0x00, 0x80}},
      {-129, 2, {0xFF, 0x7F}},
      {32767, 2, {0x7F, 0xFF}},
      {32768, 3, {0x00, 0x80, 0x00}},
      {(1 << 23) - 1, 3, {0x7F, 0xFF, 0xFF}},
      {1 << 23, 4, {0x00, 0x80, 0x00, 0x00}},
      {(int64_t{1} << 31) - 1, 4, {0x7F, 0xFF, 0xFF, 0xFF}},
      {int64_t{1} << 31, 5, {0x00, 0x00, 0x80, 0x00, 0x00, 0x00}},
      {(int64_t{1} << 47) - 1, 5, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {-(int64_t{1} << 47), 5, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {int64_t{1} << 47, 6, {0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {-(int64_t{1} << 47) - 1, 6, {0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {std::numeric_limits<int64_t>::min(), 6, {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {std::numeric_limits<int64_t>::max(), 6, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.v);
    Bytes expected{0x02, static_cast<uint8_t>(c.serial_type)};
    expected.insert(expected.end(), c.body.begin(), c.body.end());
    Bytes got = record_of({integer(c.v)});
    EXPECT_EQ(got, expected);
    auto back = record::value(got, 0);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->is_integer());
    EXPECT_EQ(back->as_integer(), c.v);
  }
}

TEST(RecordWriter, HeaderSizeCountsItself) {
  // 126 serial-type bytes: size 127 in one byte. 127: size 129 in two bytes (81 01).
  for (size_t n : {125u, 126u, 127u, 128u, 200u}) {
    SCOPED_TRACE(n);
    Bytes got = record_of(std::vector<Value>(n));
    size_t expected_header = n < 127 ? n + 1 : n + 2;
    ASSERT_EQ(got.size(), expected_header);
    uint64_t h;
    ASSERT_EQ(read_varint_raw(got.data(), got.size(), &h), n < 127 ? 1u : 2u);
    EXPECT_EQ(h, expected_header);
    EXPECT_EQ(record::column_count(got), n);
  }
  Bytes r127 = record_of(std::vector<Value>(127));
  EXPECT_EQ(r127[0], 0x81);
  EXPECT_EQ(r127[1], 0x01);
  EXPECT_EQ(record_header_size(126), 127u);
  EXPECT_EQ(record_header_size(127), 129u);
  // Around the three-byte header size: 16381 serial-type bytes give 16383, 16382 give 16385.
  EXPECT_EQ(record_header_size(16381), 16383u);
  EXPECT_EQ(record_header_size(16382), 16385u);
}

TEST(RecordWriter, NestedRecordAndBuffers) {
  auto inner = ImmutableRecord::from_values(std::vector<Value>{integer(5), text("a")}).value();
  struct Reg {
    const ImmutableRecord* rec;
    ValueRef get_value() const { return rec->as_blob_ref(); }
  };
  std::vector<Reg> regs{{&inner}};
  auto outer = ImmutableRecord::from_registers(regs, 1).value();
  auto col = outer.get_value(0).value();
  ASSERT_TRUE(col.is_blob());
  EXPECT_TRUE(std::ranges::equal(col.as_blob(), inner.get_payload()));
  EXPECT_EQ(outer.capacity(), outer.get_payload().size());

  // Loading a stored payload replaces whatever the record held, keeping its buffer.
  auto rec = ImmutableRecord::new_(64).value();
  EXPECT_TRUE(rec.is_invalidated());
  EXPECT_GE(rec.capacity(), 64u);
  ASSERT_TRUE(rec.start_serialization(Bytes{0x02, 0x09}).has_value());
  rec.invalidate();
  ASSERT_TRUE(rec.start_serialization(Bytes{0x02, 0x08}).has_value());
  EXPECT_EQ(Bytes(rec.get_payload().begin(), rec.get_payload().end()), (Bytes{0x02, 0x08}));
  EXPECT_GE(rec.capacity(), 64u);
  ImmutableRecord copy = rec;
  EXPECT_EQ(copy, rec);
  EXPECT_EQ(copy.capacity(), 2u);
  EXPECT_EQ(ImmutableRecord::new_(0).value().capacity(), 0u);
  EXPECT_EQ(copy.debug_string(), "ImmutableRecord { payload: [2, 8] }");
  auto long_rec = ImmutableRecord::from_values(std::vector<Value>{blob(Bytes(30, 7))}).value();
  EXPECT_EQ(long_rec.debug_string(),
            "ImmutableRecord { payload: [2, 72, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7] ... (32 bytes total) }");
}

// Records mixing every serial type, one-byte and longer serial types, and headers on either side
// of the one-byte header size, hold each value's serial type and body in order: rows long enough to
// be written from the heap as well as from the stack, and reals holding integers stay 8-byte reals.
TEST(RecordWriter, MixedRowsHoldEachValuesTypeAndBody) {
  struct Item { Value v; Bytes type; Bytes body; };
  const Bytes text57(57, 'a'), blob58(58, 0xB5), blob64(64, 0x64), blob8200(8200, 0x82);
  const std::vector<Item> items = {
      {Value::null(), {0x00}, {}},
      {integer(0), {0x08}, {}},
      {integer(1), {0x09}, {}},
      {integer(-2), {0x01}, {0xFE}},
      {integer(-300), {0x02}, {0xFE, 0xD4}},
      {integer(0x123456), {0x03}, {0x12, 0x34, 0x56}},
      {integer(-0x12345678), {0x04}, {0xED, 0xCB, 0xA9, 0x88}},
      {integer(0x123456789ABC), {0x05}, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}},
      {integer(0x123456789ABCDEF0), {0x06}, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}},
      {real(2.0), {0x07}, {0x40, 0x00, 0, 0, 0, 0, 0, 0}},
      {real(1.0), {0x07}, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {real(0.0), {0x07}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {real(-1.5e300), {0x07}, {0xFE, 0x41, 0xEB, 0x2D, 0x66, 0x00, 0x58, 0x35}},
      {text(std::string(text57.begin(), text57.end())), {0x7F}, text57},  // the last one-byte type
      {blob(blob58), {0x81, 0x00}, blob58},                               // the first two-byte one
      {text(std::string(58, 'c')), {0x81, 0x01}, Bytes(58, 'c')},
      {blob(blob64), {0x81, 0x0C}, blob64},
      {blob(blob8200), {0x81, 0x80, 0x1C}, blob8200},  // 16412: three bytes
      {text(""), {0x0D}, {}},
  };
  const size_t n = items.size();
  // Rows of item indexes: all of them; runs of two-byte types putting 126 and 127 bytes of serial
  // types in the header; rows just under and over 16 and 32 values.
  std::vector<std::vector<size_t>> rows;
  std::vector<size_t> all;
  for (size_t i = 0; i < n; ++i) all.push_back(i);
  rows.push_back(all);
  rows.push_back(std::vector<size_t>(63, 14));                              // 126 bytes
  rows.push_back([] { std::vector<size_t> r(64, 15); r.back() = 0; return r; }());   // 127 bytes
  rows.push_back([] { std::vector<size_t> r(63, 16); r.back() = 17; return r; }());  // 127 bytes
  rows.push_back([] { std::vector<size_t> r(63, 16); r.back() = 1; return r; }());   // 125 bytes
  for (size_t len : {16u, 17u, 32u, 33u, 40u}) {
    std::vector<size_t> r;
    for (size_t i = 0; i < len; ++i) r.push_back((i * 7 + len) % n);
    rows.push_back(r);
  }
  ImmutableRecord kept;
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.size() << " values, first " << row[0]);
    std::vector<Value> values;
    Bytes types, bodies;
    for (size_t i : row) {
      values.push_back(items[i].v);
      types.insert(types.end(), items[i].type.begin(), items[i].type.end());
      bodies.insert(bodies.end(), items[i].body.begin(), items[i].body.end());
    }
    const size_t header = record_header_size(types.size());
    Bytes expected(header - types.size(), 0);
    write_varint_unchecked(expected.data(), header);
    expected.insert(expected.end(), types.begin(), types.end());
    expected.insert(expected.end(), bodies.begin(), bodies.end());
    EXPECT_EQ(record_of(values), expected);
    // Written over a record kept from the row before, from registers.
    struct Reg {
      const Value* v;
      ValueRef get_value() const { return v->as_ref(); }
    };
    std::vector<Reg> regs;
    for (const Value& v : values) regs.push_back({&v});
    ASSERT_TRUE(kept.assign_registers(regs, regs.size()).has_value());
    EXPECT_EQ(Bytes(kept.get_payload().begin(), kept.get_payload().end()), expected);
  }
}

// Texts and blobs of every short length keep each byte in its place (distinct bytes, so that a
// byte copied from or to the wrong offset shows), written from values and over a kept record from
// registers or views, alone and between other columns.
TEST(RecordWriter, ShortTextsAndBlobsKeepEveryByte) {
  struct Reg {
    const Value* v;
    ValueRef get_value() const { return v->as_ref(); }
  };
  ImmutableRecord kept;
  for (size_t len = 0; len <= 20; ++len) {
    Bytes bytes;
    for (size_t i = 0; i < len; ++i) bytes.push_back(static_cast<uint8_t>(0x41 + i));
    const std::string chars(bytes.begin(), bytes.end());
    for (bool is_text : {true, false}) {
      SCOPED_TRACE(::testing::Message() << (is_text ? "text of " : "blob of ") << len);
      const Value v = is_text ? text(chars) : blob(bytes);
      const uint8_t type = static_cast<uint8_t>(2 * len + (is_text ? 13 : 12));
      const std::vector<std::vector<Value>> rows = {{v}, {integer(300), v, integer(-1)}};
      for (const auto& row : rows) {
        Bytes expected;
        if (row.size() == 1) {
          expected = {2, type};
          expected.insert(expected.end(), bytes.begin(), bytes.end());
        } else {
          expected = {4, 0x02, type, 0x01, 0x01, 0x2C};
          expected.insert(expected.end(), bytes.begin(), bytes.end());
          expected.push_back(0xFF);
        }
        EXPECT_EQ(record_of(row), expected);
        std::vector<ValueRef> refs;
        for (const Value& x : row) refs.push_back(x.as_ref());
        auto from_refs = ImmutableRecord::from_values(std::span<const ValueRef>(refs));
        ASSERT_TRUE(from_refs.has_value());
        EXPECT_EQ(Bytes(from_refs->get_payload().begin(), from_refs->get_payload().end()), expected);
        std::vector<Reg> regs;
        for (const Value& x : row) regs.push_back({&x});
        ASSERT_TRUE(kept.assign_registers(regs, regs.size()).has_value());
        EXPECT_EQ(Bytes(kept.get_payload().begin(), kept.get_payload().end()), expected);
      }
    }
  }
}

// A record written over in its own buffer (one register packed row after row) holds exactly what
// a fresh record of the same values holds, whether the new row is longer, shorter or the same size;
// a buffer kept from a row far larger than the next is given back.
TEST(RecordWriter, WritingOverAKeptRecordMatchesAFreshOne) {
  struct Reg {
    const Value* v;
    ValueRef get_value() const { return v->as_ref(); }
  };
  const std::vector<std::vector<Value>> rows = {
      {integer(1), text("abc"), real(2.5)},
      {text(std::string(300, 'x')), integer(-129), blob(Bytes(40, 9))},
      {integer(0)},
      {},
      {Value::null(), integer(int64_t{1} << 40), text("")},
      std::vector<Value>(130, integer(7)),  // a two-byte header
      {blob(Bytes(40'000, 3))},
      {integer(5), text("y")},
      {integer(std::numeric_limits<int64_t>::min()), real(-0.0)},
  };
  ImmutableRecord kept;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size());
    std::vector<Reg> regs;
    for (const Value& v : row) regs.push_back({&v});
    const size_t capacity_before = kept.capacity();
    ASSERT_TRUE(kept.assign_registers(regs, regs.size()).has_value());
    EXPECT_EQ(Bytes(kept.get_payload().begin(), kept.get_payload().end()), record_of(row));
    const size_t size = kept.get_payload().size();
    if (capacity_before > 16 * 1024 && size < capacity_before / 4) EXPECT_LT(kept.capacity(), capacity_before);
    else EXPECT_GE(kept.capacity(), std::max(capacity_before, size));
  }
  // The 40,000-byte row's buffer did not stay behind the short rows after it.
  EXPECT_LT(kept.capacity(), 1024u);
}

TEST(RecordReader, RoundTripsEverySerialType) {
  std::vector<Value> values = {Value::null(),       integer(0),    integer(1),
                               integer(-100),       integer(1000), integer(-5000000),
                               integer(1 << 30),    integer(int64_t{1} << 40),
                               integer(std::numeric_limits<int64_t>::min()),
                               real(1.5),           real(-0.0),    real(std::numeric_limits<double>::infinity()),
                               text(""),            text("h\xFF\x01llo"),
                               blob({}),            blob({0, 1, 2, 255})};
  Bytes payload = record_of(values);
  auto decoded = record::values(payload).value();
  ASSERT_EQ(decoded.size(), values.size());
  auto owned = record::values_owned(payload).value();
  auto it = ValueIterator::new_(payload).value();
  EXPECT_EQ(it.size_hint(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(decoded[i].kind(), values[i].as_ref().kind());
    EXPECT_EQ(ValueRef::cmp(decoded[i], values[i].as_ref()), std::strong_ordering::equal);
    EXPECT_EQ(owned[i], values[i]);
    EXPECT_EQ(record::value(payload, i).value(), values[i].as_ref());
    EXPECT_EQ(*record::value_opt(payload, i), values[i].as_ref());
    auto n = it.next();
    ASSERT_TRUE(n.has_value() && n->has_value());
    EXPECT_EQ(**n, values[i].as_ref());
  }
  EXPECT_FALSE(it.next().value().has_value());
  EXPECT_TRUE(std::signbit(decoded[10].as_float_raw()));
  EXPECT_EQ(decoded[13].subtype(), TextSubtype::Text);
  // Borrowed views point into the payload.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(decoded[13].as_text().data()), payload.data() + payload.size() - 4 - 6);
}

// The edges of every integer width, both signs, and reals whose bytes set the top bit of each half,
// read back through every column reader.
TEST(RecordReader, IntegerAndRealBodiesAtEveryWidthEdge) {
  std::vector<Value> values;
  for (int bits : {8, 16, 24, 32, 48, 64}) {
    const int64_t hi = bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
    const int64_t lo = bits == 64 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (bits - 1));
    for (int64_t v : {hi, lo, hi - 0x55, lo + 0x55, int64_t(-1) - (hi >> 1)}) values.push_back(integer(v));
  }
  for (double d : {-1.0 / 3, 6.02214076e23, -std::numeric_limits<double>::denorm_min(),
                   std::numeric_limits<double>::lowest(), 0x1.0000000000001p-1022})
    values.push_back(real(d));
  Bytes payload = record_of(values);
  auto decoded = record::values(payload).value();
  ASSERT_EQ(decoded.size(), values.size());
  RecordHeaderCache cache;
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(decoded[i], values[i].as_ref());
    EXPECT_EQ(record::value(payload, i).value(), values[i].as_ref());
    ValueRef out;
    ASSERT_EQ(cache.column(payload, i, out), RecordHeaderCache::Read::Ok);
    EXPECT_EQ(out, values[i].as_ref());
  }
}

TEST(RecordReader, ExampleRecords) {
  Bytes empty_rec{0x01};
  EXPECT_TRUE(record::values(empty_rec).value().empty());
  EXPECT_EQ(record::column_count(empty_rec), 0u);
  EXPECT_FALSE(record::contains_null(empty_rec).value());
  EXPECT_FALSE(record::last_value(empty_rec).value().has_value());
  EXPECT_EQ(err_text(record::value(empty_rec, 0).error()), "Internal error: Index out of bounds");
  EXPECT_FALSE(record::value_opt(empty_rec, 0).has_value());

  Bytes r{0x04, 0x00, 0x09, 0x11, 0x61, 0x62};
  EXPECT_TRUE(record::value(r, 0)->is_null());
  EXPECT_EQ(record::value(r, 1)->as_integer(), 1);
  EXPECT_EQ(record::value(r, 2)->as_text(), "ab");
  EXPECT_TRUE(record::contains_null(r).value());
  EXPECT_EQ(err_text(record::value(r, 3).error()), "Internal error: Index out of bounds");
  auto [a, b] = record::two_values(r, 0, 2).value();
  EXPECT_TRUE(a.is_null());
  EXPECT_EQ(b.as_text(), "ab");
  EXPECT_EQ(err_text(record::two_values(r, 2, 0).error()), "Internal error: index out of bound");
  EXPECT_EQ(err_text(record::two_values(r, 1, 1).error()), "Internal error: index out of bound");
  EXPECT_EQ(err_text(record::two_values(r, 0, 3).error()), "Internal error: index out of bound");
  auto [x, y, z] = record::three_values(r, 0, 1, 2).value();
  EXPECT_TRUE(x.is_null());
  EXPECT_EQ(y.as_integer(), 1);
  EXPECT_EQ(z.as_text(), "ab");
  EXPECT_EQ(record::last_value(r).value()->as_text(), "ab");

  ImmutableRecord rec;
  ASSERT_TRUE(rec.start_serialization(r).has_value());
  EXPECT_EQ(rec.get_values_range(1, 10)->size(), 2u);
  EXPECT_EQ(rec.get_values_range(1, 10)->at(1).as_text(), "ab");
  EXPECT_TRUE(rec.get_values_range(3, 5)->empty());
  EXPECT_TRUE(rec.get_values_range(2, 2)->empty());
  EXPECT_EQ(rec.column_count(), 3u);
  EXPECT_EQ(rec.get_two_values(1, 2)->first.as_integer(), 1);

  // The iterator can skip straight to a column.
  auto it = ValueIterator::new_(r).value();
  EXPECT_EQ(it.nth(2).value()->as_text(), "ab");
  EXPECT_FALSE(it.next().value().has_value());
  auto it2 = ValueIterator::new_(r).value();
  EXPECT_FALSE(it2.nth(3).value().has_value());
  Bytes reserved{0x03, 0x0A, 0x09};
  auto it3 = ValueIterator::new_(reserved).value();
  EXPECT_EQ(err_text(it3.nth(1).error()), "Corrupt database: Invalid serial type: 10");
}

TEST(RecordReader, ReportsDamage) {
  // Each malformed payload and the message every failing reader gives ("" = that reader succeeds).
  struct Case {
    const char* what;
    Bytes payload;
    const char* value0;  // record::value(payload, 0)
    const char* values;  // record::values(payload)
  } cases[] = {
      {"empty payload", {}, "Internal error: Record is invalidated", "Corrupt database: Invalid varint"},
      {"header size 0", {0x00}, "Corrupt database: Payload too small for indicated header size",
       "Corrupt database: Payload too small for indicated header size"},
      {"header size past payload", {0x07, 0x00, 0x00, 0x00, 0x00},
       "Corrupt database: Payload too small for indicated header size",
       "Corrupt database: Payload too small for indicated header size"},
      {"header size varint cut off", {0x81}, "Corrupt database: Invalid varint", "Corrupt database: Invalid varint"},
      {"text cut short", {0x02, 0x19, 'a', 'b', 'c', 'd'},
       "Corrupt database: Invalid String value, length 4 < expected length 6",
       "Corrupt database: Invalid String value, length 4 < expected length 6"},
      {"blob cut short", {0x02, 0x10, 0x01}, "Corrupt database: Invalid Blob value", "Corrupt database: Invalid Blob value"},
      {"reserved 10", {0x02, 0x0A}, "Corrupt database: Invalid serial type for integer",
       "Corrupt database: Invalid serial type for integer"},
      {"reserved 11", {0x02, 0x0B}, "Corrupt database: Invalid serial type for integer",
       "Corrupt database: Invalid serial type for integer"},
      {"int cut short", {0x02, 0x04, 0x01, 0x02}, "Corrupt database: Invalid 4-byte int",
       "Corrupt database: Invalid 4-byte int"},
      {"6-byte int cut short", {0x02, 0x05, 0x01}, "Corrupt database: Invalid 6-byte int",
       "Corrupt database: Invalid 6-byte int"},
      {"8-byte int cut short", {0x02, 0x06}, "Corrupt database: Invalid 8-byte int", "Corrupt database: Invalid 8-byte int"},
      {"real cut short", {0x02, 0x07, 0, 0, 0}, "Corrupt database: Invalid 8-byte float",
       "Corrupt database: Invalid 8-byte float"},
      {"last serial type cut off", {0x03, 0x09, 0x81}, "", "Corrupt database: Invalid varint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = record::value(c.payload, 0);
    if (*c.value0) {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(err_text(v.error()), c.value0);
      EXPECT_EQ(v.error().kind(), c.value0[0] == 'I' ? NerthError::Kind::InternalError : NerthError::Kind::Corrupt);
    } else {
      EXPECT_TRUE(v.has_value());
    }
    auto all = record::values(c.payload);
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(err_text(all.error()), c.values);
    EXPECT_FALSE(record::values_owned(c.payload).has_value());
    EXPECT_FALSE(record::value_opt(c.payload, 0).has_value() && *c.value0);
  }
  // Skipping a reserved serial type, and skipped bodies that overrun the payload.
  Bytes reserved_skip{0x03, 0x0A, 0x09};
  EXPECT_EQ(err_text(record::value(reserved_skip, 1).error()), "Corrupt database: Invalid serial type: 10");
  EXPECT_FALSE(record::value_opt(reserved_skip, 1).has_value());
  Bytes overrun{0x03, 0x20, 0x09, 0x00};
  EXPECT_EQ(err_text(record::value(overrun, 1).error()),
            "Corrupt database: Data section too small for indicated serial type size");
  // A huge serial type in a skipped column cannot wrap the body offset around.
  Bytes huge{0x0B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x09};
  EXPECT_EQ(err_text(record::value(huge, 1).error()),
            "Corrupt database: Data section too small for indicated serial type size");
  // Header check failures: column_count gives 0, contains_null the error.
  EXPECT_EQ(record::column_count(Bytes{}), 0u);
  EXPECT_EQ(record::column_count(Bytes{0x00}), 0u);
  EXPECT_EQ(err_text(record::contains_null(Bytes{0x00}).error()),
            "Corrupt database: Payload too small for indicated header size");
  // A cut-off last serial type: the count stops before it; last_value reports it.
  Bytes cut{0x03, 0x09, 0x81};
  EXPECT_EQ(record::column_count(cut), 1u);
  EXPECT_EQ(err_text(record::last_value(cut).error()), "Corrupt database: Invalid varint");
  EXPECT_EQ(err_text(record::last_value(Bytes{}).error()), "Internal error: Record is invalidated");
  EXPECT_EQ(err_text(record::contains_null(cut).error()), "Corrupt database: Invalid varint");
  // A NaN bit pattern reads as NULL and takes 8 bytes.
  Bytes nan{0x03, 0x07, 0x09, 0x7F, 0xF8, 0, 0, 0, 0, 0, 1};
  EXPECT_TRUE(record::value(nan, 0)->is_null());
  EXPECT_EQ(record::value(nan, 1)->as_integer(), 1);
  // Empty text and blob at the very end of the payload take no bytes.
  Bytes empties{0x03, 0x0C, 0x0D};
  EXPECT_EQ(record::value(empties, 0)->as_blob().size(), 0u);
  EXPECT_EQ(record::value(empties, 1)->as_text(), "");
  // After a body failure the iterator goes on with the next serial type from the same body position.
  Bytes partial{0x03, 0x19, 0x0F, 'x'};
  auto it = ValueIterator::new_(partial).value();
  EXPECT_EQ(err_text(it.next().error()), "Corrupt database: Invalid String value, length 1 < expected length 6");
  EXPECT_EQ(it.next().value()->as_text(), "x");
}

TEST(RecordReader, RandomDamageNeverEscapesTheBuffer) {
  // Mutated and truncated records: every reader returns a value or an error, and the one-column and
  // iterator readers agree. Run under the sanitizers, this also proves no read outside the payload.
  std::mt19937 rng(12345);
  std::vector<Value> base = {integer(7), text("hello"), real(2.5), blob({1, 2, 3}), Value::null(), integer(1 << 20)};
  Bytes good = record_of(base);
  for (int round = 0; round < 3000; ++round) {
    Bytes p = good;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) p[rng() % p.size()] = static_cast<uint8_t>(rng());
    p.resize(rng() % (p.size() + 1));
    // A copy in its own allocation, so reading one byte past it is caught by the sanitizers.
    std::vector<uint8_t> exact(p.begin(), p.end());
    auto all = record::values(exact);
    size_t count = record::column_count(exact);
    (void)record::contains_null(exact);
    (void)record::last_value(exact);
    for (size_t i = 0; i < count + 1; ++i) {
      auto v = record::value(exact, i);
      auto o = record::value_opt(exact, i);
      EXPECT_EQ(v.has_value(), o.has_value());
      if (v && o) {
        EXPECT_EQ(*v, *o);
      }
      if (all && i < all->size()) {
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(*v, (*all)[i]);
      }
    }
  }
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

TEST(RecordHeaderCache, FollowsTheRowItReads) {
  // One buffer refilled with rows of the same size whose columns sit at other offsets: the cache must
  // see every refill, though the address and the length stay the same.
  const std::vector<std::vector<Value>> rows = {
      {integer(7), text("abc"), real(1.5)},
      {text("abc"), integer(7), real(1.5)},
      {real(1.5), text("abc"), integer(7)},
      {integer(7), text("abc")},
      {integer(7), text("abd"), real(2.5)},
  };
  // Keyed by header bytes, then by row number (a new number per refill), then both by turns.
  Bytes buf;
  buf.reserve(64);
  RecordHeaderCache cache;
  uint64_t row_number = 0;
  for (int pass = 0; pass < 3; ++pass) {
    for (const auto& row : rows) {
      const Bytes bytes = record_of(row);
      buf.assign(bytes.begin(), bytes.end());
      ++row_number;
      // Columns out of order, then past the end.
      for (size_t i : {size_t{2}, size_t{0}, size_t{1}, size_t{3}}) {
        ValueRef v;
        const bool by_row = pass == 1 || (pass == 2 && (i + row_number) % 2 == 0);
        const auto got = by_row ? cache.column_of_row(row_number, buf, i, v) : cache.column(buf, i, v);
        if (i >= row.size()) {
          EXPECT_EQ(got, RecordHeaderCache::Read::Missing) << i;
          continue;
        }
        ASSERT_EQ(got, RecordHeaderCache::Read::Ok) << i;
        EXPECT_EQ(v, row[i].as_ref()) << i;
      }
    }
  }
}

TEST(RecordHeaderCache, SeesAChangeInAnyHeaderByte) {
  // Records keyed by their header bytes, refilled into one buffer: the next record's header differs
  // from the last one's in one byte only, at any place of headers shorter and longer than 8 and 16
  // bytes, in payloads shorter and longer than 16 bytes. Serial type 8 in place of an integer
  // moves every later body; a column added changes only the header size byte.
  Bytes buf;
  buf.reserve(512);
  RecordHeaderCache cache;
  for (const uint8_t width : {uint8_t{1}, uint8_t{6}}) {  // bodies of 1 or 8 bytes
    for (size_t n = 1; n <= 20; ++n) {
      Bytes types(n, width), body;
      for (size_t i = 0; i < n; ++i) body.resize(body.size() + (width == 1 ? 1 : 8), static_cast<uint8_t>(i + 1));
      const Bytes base = raw_record(types, body);
      for (size_t k = 0; k <= n; ++k) {
        Bytes next;
        if (k == 0) {
          Bytes more = types, more_body = body;
          more.push_back(1);
          more_body.push_back(0x55);
          next = raw_record(more, more_body);
        } else {
          Bytes changed = types;
          changed[k - 1] = 8;
          next = raw_record(changed, body);
        }
        for (const Bytes* rec : {&base, static_cast<const Bytes*>(&next)}) {
          buf.assign(rec->begin(), rec->end());
          for (size_t i = 0; i <= n; ++i) {
            SCOPED_TRACE(testing::Message() << "width " << int(width) << " columns " << n << " changed at " << k
                                            << (rec == &base ? " base" : " next") << " column " << i);
            ValueRef v;
            const auto got = cache.column(buf, i, v);
            if (i >= record::column_count(buf)) {
              EXPECT_EQ(got, RecordHeaderCache::Read::Missing);
              continue;
            }
            ASSERT_NO_FATAL_FAILURE(expect_plain_answer(got, v, buf, i));
          }
        }
      }
    }
  }
}

TEST(RecordHeaderCache, ForgottenAnswersAsANewCache) {
  // A cache that read a row (by header bytes or by row number, read ahead to a high column) and was
  // then forgotten answers for the next row as a new cache does, even when that row comes under the
  // row number or the header bytes it read last.
  const Bytes wide = record_of({integer(1), integer(2), integer(3), integer(4), text("four"), real(5.5)});
  const std::vector<Bytes> firsts = {wide, record_of({integer(7), text("abc"), real(1.5)})};
  const std::vector<Bytes> nexts = {record_of({text("abc"), integer(7), real(1.5)}),
                                    record_of({integer(8), text("xyz"), real(2.5)}), record_of({integer(7)}),
                                    raw_record({1, 10, 1}, {5, 6})};
  constexpr uint64_t kRow = 5;
  for (const Bytes& first : firsts) {
    for (const Bytes& next : nexts) {
      for (const bool by_row : {false, true}) {
        SCOPED_TRACE(testing::Message() << "first " << first.size() << " bytes, next " << next.size()
                                        << " bytes, by row " << by_row);
        RecordHeaderCache used, fresh;
        ValueRef v;
        for (size_t i = 0; i < 6; ++i) {
          if (by_row) (void)used.column_of_row(kRow, first, i, v);
          else (void)used.column(first, i, v);
        }
        used.forget();
        for (const size_t i : {size_t{2}, size_t{0}, size_t{1}, size_t{5}}) {
          ValueRef got_v, want_v;
          const auto got = by_row ? used.column_of_row(kRow, next, i, got_v) : used.column(next, i, got_v);
          const auto want = by_row ? fresh.column_of_row(kRow, next, i, want_v) : fresh.column(next, i, want_v);
          ASSERT_EQ(got, want) << i;
          if (want == RecordHeaderCache::Read::Ok) {
            EXPECT_EQ(got_v, want_v) << i;
            ASSERT_NO_FATAL_FAILURE(expect_plain_answer(got, got_v, next, i));
          }
        }
      }
    }
  }
}

TEST(RecordHeaderCache, AgreesWithThePlainReaderOnDamagedRecords) {
  // Ok gives what record::value gives; Missing exactly past column_count of a sound header; Slow
  // exactly where record::value fails, so that the caller's plain read reports the error.
  std::mt19937 rng(777);
  std::vector<Value> base = {integer(7), text("hello"), real(2.5), blob({1, 2, 3}), Value::null(), integer(1 << 20)};
  const Bytes good = record_of(base);
  RecordHeaderCache cache;
  for (int round = 0; round < 3000; ++round) {
    Bytes p = good;
    const int edits = static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) p[rng() % p.size()] = static_cast<uint8_t>(rng());
    p.resize(rng() % (p.size() + 1));
    const size_t count = record::column_count(p);
    std::vector<size_t> order(count + 2);
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i : order) {
      // Both keys, by turns (the row number is the round's).
      ValueRef v;
      const auto row_number = static_cast<uint64_t>(round) + 1;
      const auto got = (i + row_number) % 2 ? cache.column_of_row(row_number, p, i, v) : cache.column(p, i, v);
      if (i >= count) {
        EXPECT_EQ(got, check_header(p) ? RecordHeaderCache::Read::Missing : RecordHeaderCache::Read::Slow) << i;
        continue;
      }
      auto want = record::value(p, i);
      if (!want) {
        EXPECT_EQ(got, RecordHeaderCache::Read::Slow) << i;
      } else {
        ASSERT_EQ(got, RecordHeaderCache::Read::Ok) << i;
        EXPECT_EQ(v, *want) << i;
      }
    }
  }
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

TEST(RecordHeaderCache, WideAndNarrowHeadersAgreeWithThePlainReader) {
  // Narrow and wide headers, sound or damaged at one column (a reserved serial type, a two-byte
  // serial type of a text that runs past the payload, a body cut short), read in several orders so
  // that the header's parse stops and resumes at different places: Ok gives what record::value
  // gives, Slow exactly where it fails, Missing exactly past the column count.
  enum class Damage { None, Reserved, LongText, CutBody };
  uint64_t row_number = 0;
  RecordHeaderCache cache;
  for (size_t n : {size_t{8}, size_t{30}, size_t{31}, size_t{32}, size_t{33}, size_t{48}}) {
    std::vector<Value> values;
    for (size_t i = 0; i < n; ++i) values.push_back(integer(static_cast<int64_t>(i) - 50));
    const Bytes good = record_of(values);
    ASSERT_EQ(good[0], n + 1);
    for (Damage damage : {Damage::None, Damage::Reserved, Damage::LongText, Damage::CutBody}) {
      for (size_t at : {size_t{0}, n / 2, n - 1}) {
        Bytes p = good;
        switch (damage) {
          case Damage::None: break;
          case Damage::Reserved: p[1 + at] = 10; break;
          case Damage::LongText:
            // 0x81 0x01 reads as one serial type (a 58-byte text) where two columns were.
            if (at + 1 < n) p[1 + at] = 0x81, p[2 + at] = 0x01;
            break;
          case Damage::CutBody: p.resize(good[0] + at); break;
        }
        const size_t count = record::column_count(p);
        std::vector<std::vector<size_t>> orders(3);
        for (size_t i = 0; i <= n; ++i) orders[0].push_back(i);
        orders[1].assign(orders[0].rbegin(), orders[0].rend());
        orders[2] = {at, n - 1, 0, n};
        for (const auto& order : orders) {
          ++row_number;
          for (size_t i : order) {
            SCOPED_TRACE(testing::Message() << "columns " << n << " damage " << int(damage) << " at " << at
                                            << " column " << i);
            ValueRef v;
            const auto got = cache.column_of_row(row_number, p, i, v);
            if (i >= count) {
              EXPECT_EQ(got, RecordHeaderCache::Read::Missing);
              continue;
            }
            auto want = record::value(p, i);
            if (!want) {
              EXPECT_EQ(got, RecordHeaderCache::Read::Slow);
            } else {
              ASSERT_EQ(got, RecordHeaderCache::Read::Ok);
              EXPECT_EQ(v, *want);
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

TEST(RecordHeaderCache, RowsReadAheadAnswerAsThePlainReader) {
  // Once a row was read at a high column, each new row's header is read that far at once, and its
  // texts, integers and reals are decoded without decode_body. Rows of every serial type, rows that
  // are damaged or end past the column asked for, each read after a row read at its last column:
  // every answer is the plain reader's.
  const Bytes every_type = record_of({integer(-1), integer(0x1234), integer(-0x123456), integer(INT32_MIN),
                                      integer(int64_t{1} << 40), integer(INT64_MIN), real(-2.25), integer(0),
                                      integer(1), text(""), text("sixteen chars..."), blob({9, 8}), Value::null()});
  struct Case {
    const char* name;
    Bytes payload;
    std::vector<size_t> columns;  // read in this order
  } cases[] = {
      {"every serial type", every_type, {12, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13}},
      {"reserved type after the column", raw_record({1, 10, 1}, {5, 6}), {0, 2, 1}},
      {"header ends before the column", raw_record({1, 1}, {5, 6}), {1, 0, 5}},
      {"real of NaN bits", raw_record({7, 1}, {0x7f, 0xf8, 0, 0, 0, 0, 0, 0, 3}), {1, 0}},
      {"text past the payload", raw_record({1, 33}, {5, 'a', 'b'}), {0, 1}},
      {"integer past the payload", raw_record({1, 6}, {5, 0, 0}), {0, 1}},
      {"real past the payload", raw_record({1, 7}, {5, 0, 0, 0}), {0, 1}},
      {"three-byte integer cut", raw_record({3}, {1, 2}), {0}},
  };
  RecordHeaderCache cache;
  uint64_t row_number = 0;
  for (const Case& c : cases) {
    // A row read at a high column first, so that the case's row is read ahead.
    ValueRef v;
    ASSERT_EQ(cache.column_of_row(++row_number, every_type, 12, v), RecordHeaderCache::Read::Ok);
    ++row_number;
    const size_t count = record::column_count(c.payload);
    for (const size_t i : c.columns) {
      SCOPED_TRACE(testing::Message() << c.name << ", column " << i);
      const auto got = cache.column_of_row(row_number, c.payload, i, v);
      if (i >= count) {
        EXPECT_EQ(got, RecordHeaderCache::Read::Missing);
        continue;
      }
      ASSERT_NO_FATAL_FAILURE(expect_plain_answer(got, v, c.payload, i));
    }
  }
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

TEST(RecordHeaderCache, SerialTypesOfOneTwoAndThreeBytesAgreeWithThePlainReader) {
  // Serial types of one byte and of two (texts and blobs past 57 bytes) are read without the
  // varint reader; everything else takes the general step. Mixed in one header, written in the
  // shortest form or not (a two-byte form of a small type, of a reserved type), or cut at the
  // header's end: every column, read in several orders, answers as the plain reader does.
  const std::string t57(57, 'a'), t58(58, 'b'), t8185(8185, 'c'), t8186(8186, 'd');
  struct Case {
    const char* name;
    Bytes payload;
  } cases[] = {
      {"texts around the one-byte limit",
       record_of({text(t57), integer(5), text(t58), blob(Bytes(58, 7)), real(0.5), text(t57)})},
      {"texts around the two-byte limit", record_of({text(t8185), integer(-3), text(t8186), text(t58), integer(9)})},
      {"two-byte form of a small integer", raw_record({0x80, 0x01, 0x81, 0x01, 1}, Bytes{42, 'x', 'y'})},
      {"two-byte form of a reserved type", raw_record({1, 0x80, 0x0a, 1}, Bytes{4, 5})},
      {"two-byte type cut by the header's end", raw_record({1, 0x81}, Bytes{4})},
      {"two-byte text running past the payload", raw_record({1, 0x81, 0x01}, Bytes{4, 'z'})},
      {"two-byte type of a reserved one-byte form", raw_record({0x81, 0x00, 10, 1}, Bytes(70, 1))},
  };
  RecordHeaderCache cache;
  uint64_t row_number = 0;
  for (const Case& c : cases) {
    const size_t count = record::column_count(c.payload);
    std::vector<std::vector<size_t>> orders(3);
    for (size_t i = 0; i <= count; ++i) orders[0].push_back(i);
    orders[1].assign(orders[0].rbegin(), orders[0].rend());
    orders[2] = {count / 2, 0, count};
    for (const auto& order : orders) {
      ++row_number;
      for (size_t i : order) {
        SCOPED_TRACE(testing::Message() << c.name << ", column " << i);
        ValueRef v;
        const auto got = cache.column_of_row(row_number, c.payload, i, v);
        if (i >= count) {
          EXPECT_EQ(got, check_header(c.payload) ? RecordHeaderCache::Read::Missing : RecordHeaderCache::Read::Slow);
          continue;
        }
        ASSERT_NO_FATAL_FAILURE(expect_plain_answer(got, v, c.payload, i));
      }
    }
  }
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

TEST(RecordHeaderCache, NewRowReadAfterAnyEarlierRowAnswersAsThePlainReader) {
  // A new row's first read parses its header as far as the row before it was asked for, or to the
  // column asked when that is further, and later reads go on from where it stopped. Rows that are
  // shorter than what was asked before (a column added since they were written), empty values,
  // headers whose size takes two bytes, or whose size byte is 0, 1 or past the payload, each read
  // after a row asked at column 0, 3 or 40, in several orders: every answer is the plain reader's.
  std::vector<Value> wide;
  for (int i = 0; i < 140; ++i) wide.push_back(i % 3 ? integer(i * 1000) : text(std::string(i % 7, 'w')));
  const Bytes wide_row = record_of(wide);
  ASSERT_GE(wide_row[0], 0x80);  // the header size takes two bytes
  struct Case {
    const char* name;
    Bytes payload;
  } cases[] = {
      {"shorter than asked before", record_of({integer(4), text("four")})},
      {"empty values", record_of({Value::null(), text(""), blob({}), integer(0), integer(1), Value::null()})},
      {"header size of two bytes", wide_row},
      {"two-byte type after one-byte ones", record_of({integer(1), integer(2), text(std::string(90, 'x')), integer(3)})},
      {"no columns", Bytes{0x01}},
      {"header size 0", Bytes{0x00, 0x01, 0x05}},
      {"header size past the payload", Bytes{0x05, 0x01, 0x01}},
      {"empty payload", Bytes{}},
      {"reserved type after the column", raw_record({1, 1, 11, 1}, {5, 6, 7})},
  };
  RecordHeaderCache cache;
  uint64_t row_number = 0;
  const Bytes before = record_of(std::vector<Value>(41, integer(77)));
  for (const Case& c : cases) {
    const size_t count = record::column_count(c.payload);
    for (const size_t asked : {size_t{0}, size_t{3}, size_t{40}}) {
      for (const std::vector<size_t>& order : std::vector<std::vector<size_t>>{
               {0, 1, 2, 3, 4, 5}, {5, 3, 0, 2}, {2, 139, 1, 138, 140}, {3}, {count, 0}}) {
        ValueRef v;
        ASSERT_EQ(cache.column_of_row(++row_number, before, asked, v), RecordHeaderCache::Read::Ok);
        ++row_number;
        for (const size_t i : order) {
          SCOPED_TRACE(testing::Message() << c.name << ", asked before " << asked << ", column " << i);
          const auto got = cache.column_of_row(row_number, c.payload, i, v);
          if (i >= count) {
            EXPECT_EQ(got, check_header(c.payload) ? RecordHeaderCache::Read::Missing : RecordHeaderCache::Read::Slow);
            continue;
          }
          ASSERT_NO_FATAL_FAILURE(expect_plain_answer(got, v, c.payload, i));
        }
      }
    }
  }
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

TEST(RecordHeaderCache, RowsBeginningAlikeAnswerAsThePlainReader) {
  // Rows numbered one after another by their owner, most of them beginning with the same header
  // bytes as the row before or differing from it in one serial type, the header size alone, or past
  // the 8th or 16th header byte; some cut short inside their header or body, some shorter than 16
  // bytes. Columns are read in random orders, some far ahead (so that the next row is read further
  // at once than the row before was), each row once or twice. Every answer is the plain reader's.
  std::mt19937 rng(4242);
  // Serial types of one byte and their body sizes.
  const std::vector<uint8_t> palette = {0, 1, 2, 3, 7, 8, 9, 13, 15, 19, 12, 16};
  auto body_size = [](uint8_t st) -> size_t {
    static constexpr size_t kSizes[10] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
    return st < 10 ? kSizes[st] : (st - (st % 2 ? 13 : 12)) / 2;
  };
  auto make_row = [&](const Bytes& types) {
    Bytes body;
    for (uint8_t st : types)
      for (size_t i = 0; i < body_size(st); ++i) body.push_back(static_cast<uint8_t>(rng() % 100 + 20));
    return raw_record(types, body);
  };
  Bytes types(6, 1);
  RecordHeaderCache cache;
  uint64_t row_number = 0;
  for (int round = 0; round < 4000; ++round) {
    switch (rng() % 8) {
      case 0: types[rng() % types.size()] = palette[rng() % palette.size()]; break;  // one type changes
      case 1:  // a column more or less: the header size changes
        if (types.size() < 22 && rng() % 2) types.push_back(palette[rng() % palette.size()]);
        else if (types.size() > 1) types.pop_back();
        break;
      case 2: types.assign(1 + rng() % 20, palette[rng() % palette.size()]); break;
      default: break;  // the same kind of row again
    }
    Bytes p = make_row(types);
    if (rng() % 10 == 0) p.resize(rng() % (p.size() + 1));
    ++row_number;
    const size_t count = record::column_count(p);
    for (int pass = 0, passes = 1 + int(rng() % 2); pass < passes; ++pass) {
      std::vector<size_t> order;
      for (size_t i = 0, n = 1 + rng() % 4; i < n; ++i) order.push_back(rng() % (types.size() + 2));
      for (size_t i : order) {
        SCOPED_TRACE(testing::Message() << "round " << round << " column " << i << " of " << types.size()
                                        << " payload " << p.size());
        ValueRef v;
        const auto got = cache.column_of_row(row_number, p, i, v);
        if (i >= count) {
          EXPECT_EQ(got, check_header(p) ? RecordHeaderCache::Read::Missing : RecordHeaderCache::Read::Slow);
          continue;
        }
        ASSERT_NO_FATAL_FAILURE(expect_plain_answer(got, v, p, i));
      }
    }
  }
}

}  // namespace
}  // namespace vantu::core
