// The structured-value instructions run one at a time on a small register file.
#include <gtest/gtest.h>

#include "engine/schema/schema.hpp"
#include "engine/vdbe/array.hpp"
#include "engine/vdbe/test_values.hpp"
#include "engine/vdbe/execute.hpp"
#include "engine/vdbe/program.hpp"
#include "engine/vdbe/program_state.hpp"

namespace vantu::core {
namespace {

using namespace test_values;

// "NULL", "5", "2.5" (as the array writer writes floats), "'text'", "{1,2}" for an array blob,
// "x'0102'" for a blob that is no array.
std::string show(ValueRef v) {
  if (v.is_null()) return "NULL";
  if (v.is_integer()) return std::to_string(v.as_integer());
  if (v.is_text()) return "'" + std::string(v.as_text()) + "'";
  if (v.is_float()) {
    std::string t = serialize_array_from_blob(values_to_record_blob(std::span<const ValueRef>(&v, 1))->as_blob()).value();
    return t.substr(1, t.size() - 2);
  }
  auto text = serialize_array_from_blob(v.as_blob());
  if (text && !v.as_blob().empty()) return *text;
  std::string out = "x'";
  for (uint8_t b : v.as_blob()) out += fmt::format("{:02x}", b);
  return out + "'";
}

// Runs one instruction over registers holding `values`; returns the error text or "" and leaves the
// final registers in `regs`.
struct RunOut {
  std::string error;
  std::vector<std::string> regs;
  size_t pc = 0;
};

RunOut run(const Insn& insn, const std::vector<Value>& values) {
  Program program;
  ProgramState state(values.size(), 0);
  for (size_t i = 0; i < values.size(); ++i) state.reg(i).set_value(values[i]);
  InsnFunction fn = insn_function(insn.opcode());
  auto r = fn(program, state, insn, nullptr);
  RunOut out;
  if (!r) out.error = r.error().to_string();
  else EXPECT_TRUE(r->is_step());
  for (size_t i = 0; i < values.size(); ++i) out.regs.push_back(show(state.reg(i).get_value()));
  out.pc = state.pc;
  return out;
}

// The destination's text after a successful run, or the error.
std::string result(const Insn& insn, const std::vector<Value>& values, size_t dest) {
  RunOut r = run(insn, values);
  if (!r.error.empty()) return "error: " + r.error;
  EXPECT_EQ(r.pc, 1u);
  return r.regs.at(dest);
}

TEST(StructuredOps, ArrayEncode) {
  auto encode = [](Affinity aff, const char* type) {
    return Insn(insn::ArrayEncode{.reg = 0, .element_affinity = aff, .element_type = type, .table_name = "t", .col_name = "c"});
  };
  struct Case { Affinity aff; const char* type; Value in; std::string expected; } cases[] = {
      {Affinity::Integer, "INTEGER", T("{1,2,3}"), "{1,2,3}"},
      {Affinity::Integer, "INTEGER", T("{1,x}"), "error: Runtime error: cannot store TEXT value in INTEGER (19)"},
      {Affinity::Integer, "INTEGER", T("{'1', 2.0, NULL}"), "error: Runtime error: cannot store TEXT value in INTEGER (19)"},
      {Affinity::Integer, "int", T("{\"7\", 2.0, NULL}"), "{7,2,NULL}"},
      {Affinity::Real, "REAL", A({I(1), I(2)}), "{1.0,2.0}"},
      {Affinity::Text, "TEXT", T("{1,a}"), "{1,a}"},
      {Affinity::Blob, "BLOB", T("{a}"), "error: Runtime error: cannot store TEXT value in BLOB (19)"},
      {Affinity::Numeric, "DATE", T("{a,1}"), "{a,1}"},
      {Affinity::Integer, "INTEGER", N(), "NULL"},
      {Affinity::Integer, "INTEGER", I(5), "error: Runtime error: cannot store non-array value in INTEGER column t.c (19)"},
      {Affinity::Integer, "INTEGER", T("{1"), "error: Runtime error: cannot store non-array value in INTEGER column t.c (19)"},
      {Affinity::Integer, "INTEGER", B({0x09}), "error: Runtime error: cannot store non-array value in INTEGER column t.c (19)"},
      {Affinity::Blob, "ANY", A({T("x"), I(1)}), "{x,1}"},
      {Affinity::Blob, "any", B({}), "error: Runtime error: cannot store non-array value in any column t.c (19)"},
      {Affinity::Blob, "ANY", B({0x03, 0x01, 0x19, 0x05}), "error: Runtime error: cannot store non-array value in ANY column t.c (19)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + show(c.in.as_ref()));
    EXPECT_EQ(result(encode(c.aff, c.type), {c.in}, 0), c.expected);
  }
  // A text input is stored as an array blob.
  Program program;
  ProgramState state(1, 0);
  state.reg(0).set_value(T("{1,2}"));
  ASSERT_TRUE(op_array_encode(program, state, encode(Affinity::Integer, "INTEGER"), nullptr).has_value());
  EXPECT_EQ(state.reg(0).get_value(), A({I(1), I(2)}).as_ref());
  // The element count limit, exactly at and past it.
  std::vector<Value> many(kMaxArrayElements, I(1));
  EXPECT_EQ(result(encode(Affinity::Integer, "INTEGER"), {A(many)}, 0).substr(0, 5), "{1,1,");
  many.push_back(I(1));
  EXPECT_EQ(result(encode(Affinity::Integer, "INTEGER"), {A(many)}, 0),
            "error: Runtime error: array exceeds maximum element count (100000) for column t.c (19)");
  // ANY keeps any well-formed array, whatever its size.
  EXPECT_EQ(result(encode(Affinity::Blob, "ANY"), {A(many)}, 0).substr(0, 5), "{1,1,");
}

TEST(StructuredOps, TypeCheck) {
  auto table = std::make_shared<schema::BTreeTable>();
  table->name = "t";
  table->is_strict = true;
  table->columns = {schema::Column("id", "INTEGER", 1, true, true), schema::Column("k", "TEXT", 2, true, false),
                    schema::Column("n", "INTEGER", 1), schema::Column("r", "REAL", 4), schema::Column("a", "ANY", 3),
                    schema::Column(std::nullopt, "BLOB", 3)};
  auto check = Insn(insn::TypeCheck{.start_reg = 0, .count = 6, .check_generated = false, .table_reference = table});
  struct Case { std::vector<Value> row; std::string error; std::vector<std::string> after; } cases[] = {
      {{N(), T("a"), T("42"), I(3), T("x"), B({0xAB})}, "", {"NULL", "'a'", "42", "3.0", "'x'", "x'ab'"}},
      {{I(1), T("a"), T("4x"), I(3), N(), B({})},
       "Runtime error: cannot store TEXT value in INTEGER column t.n (19)", {"1", "'a'", "'4x'", "3", "NULL", "x''"}},
      {{I(1), T("a"), F(1.5), I(3), N(), N()},
       "Runtime error: cannot store REAL value in INTEGER column t.n (19)", {"1", "'a'", "1.5", "3", "NULL", "NULL"}},
      {{I(1), N(), I(1), I(3), N(), N()}, "Runtime error: NOT NULL constraint failed: t.k (19)", {"1", "NULL", "1", "3", "NULL", "NULL"}},
      {{I(1), T("a"), F(2.0), T("x"), N(), N()},
       "Runtime error: cannot store TEXT value in REAL column t.r (19)", {"1", "'a'", "2", "'x'", "NULL", "NULL"}},
      {{I(1), T("a"), N(), N(), N(), T("b")}, "Runtime error: cannot store TEXT value in BLOB column t. (19)",
       {"1", "'a'", "NULL", "NULL", "NULL", "'b'"}},
  };
  for (const auto& c : cases) {
    RunOut r = run(check, c.row);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.regs, c.after);
  }
  // Only as many pairs as both the registers and the columns give are checked.
  auto two = Insn(insn::TypeCheck{.start_reg = 1, .count = 2, .check_generated = false, .table_reference = table});
  EXPECT_EQ(run(two, {I(0), T("5"), T("7"), T("not checked")}).regs,
            (std::vector<std::string>{"0", "5", "'7'", "'not checked'"}));
}

TEST(StructuredOps, ElementsLengthsAndDecode) {
  Value a = A({I(10), T("x"), N()});
  Bytes bad_utf8_rec{0x02, 0x11, 0xFF, 0xFE};
  auto elem = Insn(insn::ArrayElement{.array_reg = 0, .index_reg = 1, .dest = 2});
  struct Case { Value array, index; std::string expected; } cases[] = {
      {a, I(1), "10"},
      {a, I(2), "'x'"},
      {a, I(3), "NULL"},
      {a, I(4), "NULL"},
      {a, I(0), "NULL"},
      {a, I(-1), "NULL"},
      {a, F(1.0), "NULL"},
      {a, N(), "NULL"},
      {a, T("1"), "NULL"},
      {T("{1,2}"), I(1), "NULL"},
      {N(), I(1), "NULL"},
      {B({0x05, 0x01}), I(1), "NULL"},
      {B({0x03, 0x20, 0x09}), I(2), "NULL"},
      {B(bad_utf8_rec), I(1), "x'fffe'"},
  };
  for (const auto& c : cases) EXPECT_EQ(result(elem, {c.array, c.index, T("old")}, 2), c.expected) << show(c.array.as_ref());

  auto len = Insn(insn::ArrayLength{.reg = 0, .dest = 1});
  EXPECT_EQ(result(len, {a, N()}, 1), "3");
  EXPECT_EQ(result(len, {T("{a,b}"), N()}, 1), "2");
  EXPECT_EQ(result(len, {I(3), N()}, 1), "NULL");
  EXPECT_EQ(result(len, {A({}), N()}, 1), "0");

  auto dec = Insn(insn::ArrayDecode{.reg = 0});
  EXPECT_EQ(result(dec, {a}, 0), "'{10,x,NULL}'");
  EXPECT_EQ(result(dec, {B({})}, 0), "'{}'");
  EXPECT_EQ(result(dec, {T("{1}")}, 0), "'{1}'");
  EXPECT_EQ(result(dec, {I(4)}, 0), "4");
  EXPECT_EQ(result(dec, {B({0x03, 0x01, 0x19, 0x05})}, 0),
            "error: Corrupt database: Invalid String value, length 0 < expected length 6");
}

TEST(StructuredOps, MakeArrayAndWindowCopies) {
  EXPECT_EQ(result(Insn(insn::MakeArray{.start_reg = 0, .count = 3, .dest = 3}), {I(1), T("a"), N(), N()}, 3), "{1,a,NULL}");
  EXPECT_EQ(result(Insn(insn::MakeArray{.start_reg = 0, .count = 0, .dest = 0}), {I(1)}, 0), "{}");
  EXPECT_EQ(result(Insn(insn::MakeArray{.start_reg = 1, .count = 2, .dest = 0}), {I(1), I(2)}, 0),
            "error: Internal error: MakeArray: register range 1..3 exceeds register file size 2");
  auto dyn = Insn(insn::MakeArrayDynamic{.start_reg = 2, .count_reg = 0, .dest = 1});
  EXPECT_EQ(result(dyn, {I(2), N(), T("p"), T("q")}, 1), "{p,q}");
  EXPECT_EQ(result(dyn, {N(), N(), T("p"), T("q")}, 1), "{}");
  EXPECT_EQ(result(dyn, {I(-4), N(), T("p"), T("q")}, 1), "{}");
  EXPECT_EQ(result(dyn, {F(2.0), N(), T("p"), T("q")}, 1), "{}");
  EXPECT_EQ(result(dyn, {I(3), N(), T("p"), T("q")}, 1),
            "error: Internal error: MakeArrayDynamic: register range 2..5 exceeds register file size 4");
  EXPECT_EQ(result(dyn, {I(std::numeric_limits<int64_t>::max()), N(), T("p"), T("q")}, 1),
            "error: Internal error: MakeArrayDynamic: register range 2..9223372036854775809 exceeds register file size 4");

  auto copy = Insn(insn::RegCopyOffset{.src = 0, .base = 2, .offset_reg = 1});
  EXPECT_EQ(run(copy, {T("v"), I(1), N(), N()}).regs, (std::vector<std::string>{"'v'", "1", "NULL", "'v'"}));
  EXPECT_EQ(run(copy, {T("v"), N(), N(), N()}).regs, (std::vector<std::string>{"'v'", "NULL", "'v'", "NULL"}));
  EXPECT_EQ(run(copy, {T("v"), I(-7), N(), N()}).regs, (std::vector<std::string>{"'v'", "-7", "'v'", "NULL"}));
  EXPECT_EQ(run(copy, {T("v"), I(2), N(), N()}).error,
            "Internal error: RegCopyOffset: destination register 4 out of bounds (max 4)");
  EXPECT_EQ(run(copy, {T("v"), I(std::numeric_limits<int64_t>::max()), N(), N()}).error,
            "Internal error: RegCopyOffset: destination register 9223372036854775809 out of bounds (max 4)");
}

TEST(StructuredOps, StructsAndUnions) {
  Value s = A({I(7), T("name"), F(2.5), B({})});
  auto field = [](uint32_t i) { return Insn(insn::StructField{.src_reg = 0, .field_index = i, .dest = 1}); };
  EXPECT_EQ(result(field(0), {s, T("old")}, 1), "7");
  EXPECT_EQ(result(field(1), {s, B({1, 2, 3, 4, 5, 6})}, 1), "'name'");
  EXPECT_EQ(result(field(2), {s, N()}, 1), "2.5");
  EXPECT_EQ(result(field(3), {s, N()}, 1), "x''");
  EXPECT_EQ(result(field(4), {s, N()}, 1), "NULL");
  EXPECT_EQ(result(field(0), {T("{1}"), I(1)}, 1), "NULL");
  EXPECT_EQ(result(field(0), {B({}), I(1)}, 1), "error: Corrupt database: Invalid varint");
  struct Bad { Bytes rec; uint32_t field; const char* error; } bad[] = {
      {{0x06, 0x00}, 0, "Corrupt database: Payload too small for indicated header size"},
      {{0x03, 0x0A, 0x09}, 1, "Corrupt database: Invalid serial type: 10"},
      {{0x02, 0x0B}, 0, "Corrupt database: Reserved serial type: 11"},
      {{0x03, 0x20, 0x09}, 1, "Corrupt database: Data section too small for indicated serial type size"},
      {{0x02, 0x02, 0x01}, 0, "Corrupt database: Invalid 2-byte int"},
      {{0x02, 0x07}, 0, "Corrupt database: Invalid 8-byte float"},
      {{0x02, 0x0F}, 0, "Corrupt database: Invalid Text value"},
      {{0x02, 0x0E}, 0, "Corrupt database: Invalid Blob value"},
  };
  for (const auto& b : bad) {
    RunOut r = run(field(b.field), {B(b.rec), T("kept")});
    EXPECT_EQ(r.error, b.error);
    EXPECT_EQ(r.regs[1], "'kept'");
  }
  // A NaN field reads as NULL.
  EXPECT_EQ(result(field(0), {B({0x02, 0x07, 0x7F, 0xF8, 0, 0, 0, 0, 0, 0}), I(1)}, 1), "NULL");

  Program program;
  ProgramState st(2, 0);
  st.reg(0).set_value(T("ab"));
  ASSERT_TRUE(op_union_pack(program, st, Insn(insn::UnionPack{.tag_index = 2, .value_reg = 0, .dest = 1}), nullptr).has_value());
  Value u = B({0x02, 0x02, 0x11, 0x61, 0x62});
  EXPECT_EQ(st.reg(1).get_value(), u.as_ref());
  auto tag = Insn(insn::UnionTag{.src_reg = 0, .dest = 1, .tag_names = {"a", "b", "c"}});
  EXPECT_EQ(result(tag, {u, N()}, 1), "'c'");
  EXPECT_EQ(result(tag, {B({0x05, 0x02, 0x09}), N()}, 1), "NULL");
  EXPECT_EQ(result(tag, {B({}), I(1)}, 1), "NULL");
  EXPECT_EQ(result(tag, {T("x"), I(1)}, 1), "NULL");
  auto extract = [](uint8_t t) { return Insn(insn::UnionExtract{.src_reg = 0, .expected_tag = t, .dest = 1}); };
  EXPECT_EQ(result(extract(2), {u, N()}, 1), "'ab'");
  EXPECT_EQ(result(extract(1), {u, I(9)}, 1), "NULL");
  EXPECT_EQ(result(extract(2), {B({0x02, 0x01}), I(9)}, 1), "NULL");  // a record without columns
  EXPECT_EQ(result(extract(2), {B({0x02}), I(9)}, 1), "NULL");
  EXPECT_EQ(result(extract(2), {B({0x02, 0x07, 0x00}), I(9)}, 1),
            "error: Corrupt database: Payload too small for indicated header size");
  EXPECT_EQ(result(extract(2), {B({0x02, 0x02, 0x11, 0x61}), I(9)}, 1), "error: Corrupt database: Invalid Text value");
  // A union of a nested array gives the array back.
  Value nested = A({I(1), I(2)});
  st.reg(0).set_value(nested);
  ASSERT_TRUE(op_union_pack(program, st, Insn(insn::UnionPack{.tag_index = 0, .value_reg = 0, .dest = 1}), nullptr).has_value());
  st.reg(0) = st.reg(1);
  st.reg(1).set_value(I(3));
  ASSERT_TRUE(op_union_extract(program, st, extract(0), nullptr).has_value());
  EXPECT_EQ(st.reg(1).get_value(), nested.as_ref());
}

TEST(StructuredOps, ConcatSetElementAndSlice) {
  Value a12 = A({I(1), I(2)});
  auto concat = Insn(insn::ArrayConcat{.lhs = 0, .rhs = 1, .dest = 2});
  struct Case { Value lhs, rhs; std::string expected; } cases[] = {
      {N(), N(), "NULL"},
      {N(), a12, "{1,2}"},
      {I(5), N(), "5"},
      {I(1), T("2"), "'12'"},
      {F(1e16), T("{3}"), "'1e16{3}'"},
      {I(0), a12, "{0,1,2}"},
      {a12, T("x"), "{1,2,x}"},
      {a12, A({I(3)}), "{1,2,3}"},
      {A({}), A({}), "{}"},
      {B({0x09}), a12, "error: Corrupt database: Payload too small for indicated header size"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(result(concat, {c.lhs, c.rhs, T("old")}, 2), c.expected) << show(c.lhs.as_ref()) << " || " << show(c.rhs.as_ref());

  auto set = Insn(insn::ArraySetElement{.array_reg = 0, .index_reg = 1, .value_reg = 2, .dest = 3});
  struct SetCase { Value array, index, value; std::string expected; } sets[] = {
      {a12, I(2), T("z"), "{1,z}"},
      {a12, I(1), N(), "{NULL,2}"},
      {a12, I(3), T("z"), "{1,2}"},
      {a12, I(0), T("z"), "{1,2}"},
      {a12, N(), T("z"), "{1,2}"},
      {T("{1,2}"), I(0), T("z"), "'{1,2}'"},
      {T("{1,2}"), I(1), T("z"), "error: Internal error: ArraySetElement: expected blob array"},
      {N(), I(1), T("z"), "NULL"},
      {B({0x03, 0x01, 0x19, 0x05}), I(1), T("z"), "error: Corrupt database: Invalid String value, length 0 < expected length 6"},
  };
  for (const auto& c : sets) EXPECT_EQ(result(set, {c.array, c.index, c.value, T("old")}, 3), c.expected);

  auto slice = Insn(insn::ArraySlice{.array_reg = 0, .start_reg = 1, .end_reg = 2, .dest = 3});
  Value five = A({I(1), I(2), I(3), I(4), I(5)});
  EXPECT_EQ(result(slice, {five, I(2), I(4), N()}, 3), "{2,3,4}");
  EXPECT_EQ(result(slice, {five, N(), I(2), N()}, 3), "{1,2}");
  EXPECT_EQ(result(slice, {five, I(2), N(), N()}, 3), "{}");
  EXPECT_EQ(result(slice, {I(5), I(1), I(2), N()}, 3), "NULL");
}

TEST(StructuredOps, RecordRegistersReadAsBlobs) {
  Program program;
  ProgramState state(3, 0);
  auto rec = ImmutableRecord::from_values(std::vector<Value>{I(4), T("w")}).value();
  state.reg(0).set_record(rec);
  state.reg(1).set_value(I(2));
  ASSERT_TRUE(op_array_element(program, state, Insn(insn::ArrayElement{.array_reg = 0, .index_reg = 1, .dest = 2}), nullptr));
  EXPECT_EQ(show(state.reg(2).get_value()), "'w'");
  ASSERT_TRUE(op_make_array(program, state, Insn(insn::MakeArray{.start_reg = 0, .count = 1, .dest = 2}), nullptr));
  auto nested = array_values_from_blob(state.reg(2).get_value().as_blob()).value();
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_TRUE(std::ranges::equal(nested[0].as_blob(), rec.get_payload()));
  // Copying a record register copies the record.
  state.reg(1).set_value(N());
  ASSERT_TRUE(op_array_concat(program, state, Insn(insn::ArrayConcat{.lhs = 0, .rhs = 1, .dest = 2}), nullptr));
  EXPECT_TRUE(state.reg(2).is_record());
}

}  // namespace
}  // namespace vantu::core
