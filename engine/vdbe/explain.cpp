// EXPLAIN rendering, generated from the instruction table's column assignments.
#include "engine/vdbe/explain.hpp"

#include <type_traits>

#include "engine/vdbe/program.hpp"

namespace vantu::core {

namespace {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Integer columns (p1, p2, p3, p5).
template <class T>
int64_t as_int(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? 1 : 0;
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_same_v<T, BranchOffset>) {
    return v.is_offset() ? static_cast<int64_t>(v.as_offset_int()) : -1;
  } else if constexpr (is_optional<T>::value) {
    return v ? as_int(*v) : 0;
  } else if constexpr (std::is_same_v<T, RegisterOrLiteral>) {
    return v.is_register() ? v.reg() : v.literal();
  } else if constexpr (std::is_same_v<T, CmpInsFlags>) {
    return v.shown_bits();
  } else if constexpr (std::is_same_v<T, InsertFlags>) {
    return v.bits();
  } else {
    static_assert(sizeof(T) == 0, "no integer EXPLAIN form for this operand type");
  }
}

std::string key_text(parser::ast::SortOrder order, const std::optional<CollationSeq>& coll,
                     std::optional<parser::ast::NullsOrder> nulls) {
  std::string s = order == parser::ast::SortOrder::Desc ? "-" : "";
  s += coll ? coll->name() : "B";
  if (nulls) s += *nulls == parser::ast::NullsOrder::First ? " NF" : " NL";
  return s;
}

// Text column (p4); none leaves the column as it is.
template <class T>
std::optional<std::string> as_text(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, CollationSeq>) {
    return v.name();
  } else if constexpr (std::is_same_v<T, double>) {
    return Value::from_f64(v).to_string();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.to_string();
  } else if constexpr (is_optional<T>::value) {
    if (!v) return std::nullopt;
    return as_text(*v);
  } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    std::string s;
    for (uint8_t b : v) s += fmt::format("{:02X}", b);
    return "x'" + s + "'";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
    return s;
  } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s;
  } else if constexpr (std::is_same_v<T, std::vector<KeyInfo>>) {
    std::string s = fmt::format("k({}", v.size());
    for (const KeyInfo& k : v) {
      std::optional<CollationSeq> c;
      if (!(k.collation == CollationSeq::Binary())) c = k.collation;
      s += "," + key_text(k.sort_order, c, k.nulls_order);
    }
    return s + ")";
  } else if constexpr (std::is_same_v<T, std::vector<SorterKey>>) {
    return sorter_key_texts(v);
  } else if constexpr (std::is_same_v<T, ViewCursorList>) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += fmt::format("{}{}={}", i ? "," : "", v[i].first, v[i].second);
    return s;
  } else if constexpr (std::is_same_v<T, Subprogram>) {
    return std::string("program");
  } else {
    static_assert(sizeof(T) == 0, "no text EXPLAIN form for this operand type");
  }
}

// Empty texts leave p4 as it is (NULL when nothing else is shown).
void put_p4(ExplainColumns& c, std::optional<std::string> t) {
  if (!t || t->empty()) return;
  if (c.p4)
    *c.p4 += "," + *t;
  else
    c.p4 = std::move(t);
}

template <class T>
void put_P1(ExplainColumns& c, const T& v) {
  c.p1 = as_int(v);
}
template <class T>
void put_P2(ExplainColumns& c, const T& v) {
  c.p2 = as_int(v);
}
template <class T>
void put_P3(ExplainColumns& c, const T& v) {
  c.p3 = as_int(v);
}
template <class T>
void put_P5(ExplainColumns& c, const T& v) {
  c.p5 = as_int(v);
}
template <class T>
void put_P4(ExplainColumns& c, const T& v) {
  put_p4(c, as_text(v));
}
template <class T>
void put_NA(ExplainColumns&, const T&) {}

void put_ALL(ExplainColumns& c, const HashBuildData& d) {
  c.p1 = d.cursor_id;
  c.p2 = d.key_start_reg;
  c.p3 = d.num_keys;
  c.p4 = std::to_string(d.hash_table_id);
  c.p5 = d.num_payload;
}
void put_ALL(ExplainColumns& c, const HashDistinctData& d) {
  c.p1 = d.hash_table_id;
  c.p2 = as_int(d.target_pc);
  c.p3 = d.key_start_reg;
  c.p5 = d.num_keys;
}

}  // namespace

std::string sorter_key_texts(const std::vector<SorterKey>& keys) {
  std::string s = fmt::format("k({}", keys.size());
  for (const SorterKey& k : keys) s += "," + key_text(k.order, k.collation, k.nulls);
  return s + ")";
}

ExplainColumns explain_columns(const Insn& insn) {
  ExplainColumns c;
  switch (insn.opcode()) {
#define VANTU_EXPLAIN_FIELD(type, name, column) put_##column(c, p.name);
#define VANTU_EXPLAIN_CASE(Name, snake, text, fields) \
  case Opcode::Name: {                                 \
    [[maybe_unused]] const auto& p = insn.get<insn::Name>(); \
    fields break;                                      \
  }
    VANTU_INSN_LIST(VANTU_EXPLAIN_CASE, VANTU_EXPLAIN_FIELD)
#undef VANTU_EXPLAIN_CASE
#undef VANTU_EXPLAIN_FIELD
  }
  return c;
}

std::array<Value, 8> explain_row(const PreparedProgram& program, uint32_t addr) {
  const Insn& insn = program.insns.at(addr);
  ExplainColumns c = explain_columns(insn);
  std::array<Value, 8> row;
  row[0] = Value::integer(addr);
  row[1] = Value::from_text(insn.name());
  row[2] = Value::integer(c.p1);
  row[3] = Value::integer(c.p2);
  row[4] = Value::integer(c.p3);
  if (c.p4) row[5] = Value::from_text(*c.p4);
  row[6] = Value::integer(c.p5);
  if (addr < program.comments.size() && !program.comments[addr].empty())
    row[7] = Value::from_text(program.comments[addr]);
  return row;
}

std::array<Value, 4> explain_query_plan_row(const insn::Explain& e) {
  return {Value::integer(e.p1), Value::integer(e.p2.value_or(0)), Value::integer(0), Value::from_text(e.detail)};
}

}  // namespace vantu::core
