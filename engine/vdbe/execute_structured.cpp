// Handlers of the structured-value instructions: building, checking and taking apart arrays, structs
// and unions, the per-element window copy of custom-type transforms, and the STRICT type check.
//
// Stored forms: an array or a struct is a Blob holding one record (one column per element or field);
// a union is a Blob of one tag byte followed by a one-column record.
//
// Invariants:
//   1. A handler computes its whole result before writing the destination, so on an error the
//      destination keeps its previous content (TypeCheck alone leaves the registers it has already
//      converted converted).
//   2. A record register reads as the blob of its payload.
//   3. Malformed stored bytes are Corrupt errors (or NULL where the instruction says so), never a
//      read outside the value; constraint failures carry their " (19)" suffix in the message.
// Handlers run on the thread stepping the statement and touch only its registers.
#include <fmt/format.h>
#include "engine/util/ascii.hpp"

#include <limits>

#include "engine/schema/schema.hpp"
#include "engine/types/record_read.hpp"
#include "engine/vdbe/array.hpp"
#include "engine/vdbe/execute.hpp"
#include "engine/vdbe/execute_common.hpp"
#include "engine/vdbe/register.hpp"

namespace vantu::core {

using vdbe_detail::next;

namespace {

// The kind a checked type word requires, or none for a word that is not checked.
std::optional<ValueType> required_kind(std::string_view type_word) {
  if (eq_ignore_ascii_case(type_word, "INT") || eq_ignore_ascii_case(type_word, "INTEGER")) return ValueType::Integer;
  if (eq_ignore_ascii_case(type_word, "REAL")) return ValueType::Float;
  if (eq_ignore_ascii_case(type_word, "TEXT")) return ValueType::Text;
  if (eq_ignore_ascii_case(type_word, "BLOB")) return ValueType::Blob;
  return std::nullopt;
}

// Decodes the column whose serial type is `st` at body offset `off` of `payload` into `dest`,
// reusing its text or blob buffer. Errors use the wording of struct fields and union values.
Result<void> decode_into(Register& dest, std::span<const uint8_t> payload, size_t off, uint64_t st) {
  size_t avail = payload.size() - off;
  ValueRef v;
  size_t taken = 0;
  BodyStatus s = decode_body(st, payload.data() + off, avail, v, taken);
  if (s != BodyStatus::Ok) return make_error(body_error(BodyErrorStyle::Field, s, st, avail));
  if (v.is_text()) return dest.set_text(v.as_text());
  if (v.is_blob()) return dest.set_blob(v.as_blob());
  if (v.is_null()) dest.set_null();
  else dest.set_value(v.to_owned());
  return {};
}

// Field `index` of the struct record `payload` into `dest`; NULL when the record has no such field.
Result<void> extract_field(Register& dest, std::span<const uint8_t> payload, size_t index) {
  RecordLayout layout = TRY(check_header(payload));
  size_t pos = layout.header_pos;
  const size_t hdr_end = layout.body_start;
  uint64_t off = layout.body_start;
  for (size_t i = 0; i < index; ++i) {
    if (pos >= hdr_end) {
      dest.set_null();
      return {};
    }
    uint64_t st;
    size_t n = read_varint_raw(payload.data() + pos, hdr_end - pos, &st);
    if (n == 0) return make_error(corrupt("Invalid varint"));
    pos += n;
    if (serial_type_is_reserved(st)) return make_error(corrupt(fmt::format("Invalid serial type: {}", st)));
    uint64_t size = serial_type_body_size(st);
    off = off + size < off ? std::numeric_limits<uint64_t>::max() : off + size;
  }
  if (pos >= hdr_end) {
    dest.set_null();
    return {};
  }
  if (off > payload.size()) return make_error(corrupt("Data section too small for indicated serial type size"));
  uint64_t st;
  size_t n = read_varint_raw(payload.data() + pos, hdr_end - pos, &st);
  if (n == 0) return make_error(corrupt("Invalid varint"));
  return decode_into(dest, payload, static_cast<size_t>(off), st);
}

// Checks a register run [start, start + count) against the register file; the instruction's name
// leads the message.
Result<size_t> register_run_end(const char* name, size_t start, uint64_t count, size_t registers) {
  uint64_t end;
  if (__builtin_add_overflow(static_cast<uint64_t>(start), count, &end))
    return make_error(NerthError::InternalError(fmt::format("{}: register range overflow", name)));
  if (end > registers)
    return make_error(NerthError::InternalError(
        fmt::format("{}: register range {}..{} exceeds register file size {}", name, start, end, registers)));
  return static_cast<size_t>(end);
}

Result<Value> make_array(ProgramState& state, size_t start, size_t count) {
  return make_array_from_registers(state.registers(), start, count);
}

}  // namespace

InsnResult op_array_encode(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& op = insn.get<insn::ArrayEncode>();
  Register& reg = state.reg(op.reg);
  ValueRef v = reg.get_value();
  if (v.is_null()) return next(state);
  auto not_an_array = [&] {
    return make_error(NerthError::Constraint(fmt::format("cannot store non-array value in {} column {}.{} (19)",
                                                         op.element_type, op.table_name, op.col_name)));
  };
  if (v.is_blob() && eq_ignore_ascii_case(op.element_type, "ANY")) {
    if (!is_well_formed_array(v.as_blob())) return not_an_array();
    return next(state);
  }
  std::optional<std::vector<Value>> elems;
  if (v.is_blob()) {
    auto r = array_values_from_blob(v.as_blob());
    if (r) elems = std::move(*r);
  } else if (v.is_text()) {
    elems = parse_text_array(v.as_text());
  }
  if (!elems) return not_an_array();
  if (elems->size() > kMaxArrayElements)
    return make_error(NerthError::Constraint(fmt::format("array exceeds maximum element count ({}) for column {}.{} (19)",
                                                         kMaxArrayElements, op.table_name, op.col_name)));
  std::optional<ValueType> required = required_kind(op.element_type);
  for (Value& e : *elems) {
    if (e.is_null()) continue;
    apply_affinity(e, op.element_affinity);
    if (required && e.value_type() != *required)
      return make_error(NerthError::Constraint(
          fmt::format("cannot store {} value in {} (19)", value_type_name(e.value_type()), op.element_type)));
  }
  Value encoded = TRY(values_to_record_blob(*elems));
  reg.set_value(std::move(encoded));
  return next(state);
}

InsnResult op_type_check(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& op = insn.get<insn::TypeCheck>();
  VANTU_ASSERT(op.table_reference, "TypeCheck without a table");
  const schema::BTreeTable& table = *op.table_reference;
  VANTU_ASSERT(table.is_strict, "TypeCheck on a table that is not STRICT: {}", table.name);
  size_t pairs = std::min<size_t>(op.count, table.columns.size());
  for (size_t i = 0; i < pairs; ++i) {
    const schema::Column& col = table.columns[i];
    Register& reg = state.reg(op.start_reg + i);
    std::string_view col_name = col.name ? std::string_view(*col.name) : std::string_view();
    if (reg.get_value().is_null()) {
      if (col.primary_key() && !col.is_rowid_alias())
        return make_error(
            NerthError::Constraint(fmt::format("NOT NULL constraint failed: {}.{} (19)", table.name, col_name)));
      continue;
    }
    std::optional<ValueType> required = required_kind(col.ty_str);
    if (!required) continue;
    apply_affinity_char(reg, col.affinity());
    ValueType got = reg.get_value().value_type();
    if (got != *required)
      return make_error(NerthError::Constraint(fmt::format("cannot store {} value in {} column {}.{} (19)",
                                                           value_type_name(got), col.ty_str, table.name, col_name)));
  }
  return next(state);
}

InsnResult op_array_decode(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& op = insn.get<insn::ArrayDecode>();
  Register& reg = state.reg(op.reg);
  ValueRef v = reg.get_value();
  if (!v.is_blob()) return next(state);
  std::string text = v.as_blob().empty() ? std::string("{}") : TRY(serialize_array_from_blob(v.as_blob()));
  Value out = TRY(Value::try_from_text(text));
  reg.set_value(std::move(out));
  return next(state);
}

InsnResult op_array_element(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& op = insn.get<insn::ArrayElement>();
  ValueRef array = state.reg(op.array_reg).get_value();
  ValueRef index = state.reg(op.index_reg).get_value();
  Value result;
  if (array.is_blob() && index.is_integer() && index.as_integer() >= 1) {
    if (auto e = record::value_opt(array.as_blob(), static_cast<size_t>(index.as_integer() - 1))) {
      if (e->is_text() && !is_valid_utf8(e->as_text())) {
        auto b = e->as_text();
        result = TRY(Value::try_from_blob(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size())));
      } else {
        result = e->to_owned();
      }
    }
  }
  state.reg(op.dest).set_value(std::move(result));
  return next(state);
}

InsnResult op_array_length(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& op = insn.get<insn::ArrayLength>();
  std::optional<int64_t> n = compute_array_length(state.reg(op.reg).get_value());
  state.reg(op.dest).set_value(n ? Value::integer(*n) : Value::null());
  return next(state);
}

InsnResult op_make_array(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& op = insn.get<insn::MakeArray>();
  TRY(register_run_end("MakeArray", op.start_reg, op.count, state.register_count()));
  Value array = TRY(make_array(state, op.start_reg, op.count));
  state.reg(op.dest).set_value(std::move(array));
  return next(state);
}

InsnResult op_make_array_dynamic(const Program&, ProgramState& state, const Insn& insn,
                                 const std::shared_ptr<Pager>&) {
  const auto& op = insn.get<insn::MakeArrayDynamic>();
  ValueRef c = state.reg(op.count_reg).get_value();
  uint64_t count = c.is_integer() && c.as_integer() > 0 ? static_cast<uint64_t>(c.as_integer()) : 0;
  TRY(register_run_end("MakeArrayDynamic", op.start_reg, count, state.register_count()));
  Value array = TRY(make_array(state, op.start_reg, static_cast<size_t>(count)));
  state.reg(op.dest).set_value(std::move(array));
  return next(state);
}

InsnResult op_reg_copy_offset(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& op = insn.get<insn::RegCopyOffset>();
  ValueRef off = state.reg(op.offset_reg).get_value();
  uint64_t offset = off.is_integer() && off.as_integer() > 0 ? static_cast<uint64_t>(off.as_integer()) : 0;
  uint64_t target;
  // The addition is checked before the bounds test, so a huge offset cannot wrap into the file.
  if (__builtin_add_overflow(static_cast<uint64_t>(op.base), offset, &target) || target >= state.register_count()) {
    std::string shown = target >= static_cast<uint64_t>(op.base) ? fmt::format("{}", target)
                                                                  : fmt::format("{}+{}", op.base, offset);
    return make_error(NerthError::InternalError(fmt::format(
        "RegCopyOffset: destination register {} out of bounds (max {})", shown, state.register_count())));
  }
  Register copy = state.reg(op.src);
  state.reg(static_cast<size_t>(target)) = std::move(copy);
  return next(state);
}

InsnResult op_struct_field(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& op = insn.get<insn::StructField>();
  VANTU_ASSERT(op.src_reg != op.dest, "StructField reads and writes register {}", op.dest);
  ValueRef src = state.reg(op.src_reg).get_value();
  Register& dest = state.reg(op.dest);
  if (!src.is_blob()) {
    dest.set_null();
    return next(state);
  }
  TRY(extract_field(dest, src.as_blob(), op.field_index));
  return next(state);
}

InsnResult op_union_pack(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& op = insn.get<insn::UnionPack>();
  ValueRef v = state.reg(op.value_reg).get_value();
  ImmutableRecord rec = TRY(ImmutableRecord::from_values(std::span<const ValueRef>(&v, 1)));
  std::vector<uint8_t> bytes;
  try {
    bytes.reserve(1 + rec.get_payload().size());
  } catch (const std::bad_alloc&) {
    return make_error(NerthError::OutOfMemory());
  }
  bytes.push_back(op.tag_index);
  bytes.insert(bytes.end(), rec.get_payload().begin(), rec.get_payload().end());
  Value out = TRY(Value::try_from_blob(bytes));
  state.reg(op.dest).set_value(std::move(out));
  return next(state);
}

InsnResult op_union_tag(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& op = insn.get<insn::UnionTag>();
  ValueRef src = state.reg(op.src_reg).get_value();
  Value out;
  if (src.is_blob() && !src.as_blob().empty() && src.as_blob()[0] < op.tag_names.size())
    out = TRY(Value::try_from_text(op.tag_names[src.as_blob()[0]]));
  state.reg(op.dest).set_value(std::move(out));
  return next(state);
}

InsnResult op_union_extract(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& op = insn.get<insn::UnionExtract>();
  VANTU_ASSERT(op.src_reg != op.dest, "UnionExtract reads and writes register {}", op.dest);
  ValueRef src = state.reg(op.src_reg).get_value();
  Register& dest = state.reg(op.dest);
  if (!src.is_blob() || src.as_blob().size() < 2 || src.as_blob()[0] != op.expected_tag) {
    dest.set_null();
    return next(state);
  }
  std::span<const uint8_t> rec = src.as_blob().subspan(1);
  RecordLayout layout = TRY(check_header(rec));
  if (layout.header_pos >= layout.body_start) {
    dest.set_null();
    return next(state);
  }
  uint64_t st;
  if (read_varint_raw(rec.data() + layout.header_pos, layout.body_start - layout.header_pos, &st) == 0)
    return make_error(corrupt("Invalid varint"));
  TRY(decode_into(dest, rec, layout.body_start, st));
  return next(state);
}

InsnResult op_array_concat(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& op = insn.get<insn::ArrayConcat>();
  ValueRef lhs = state.reg(op.lhs).get_value();
  ValueRef rhs = state.reg(op.rhs).get_value();
  if (lhs.is_null() && rhs.is_null()) {
    state.reg(op.dest).set_null();
    return next(state);
  }
  if (lhs.is_null() || rhs.is_null()) {
    Register copy = state.reg(lhs.is_null() ? op.rhs : op.lhs);
    state.reg(op.dest) = std::move(copy);
    return next(state);
  }
  Value out;
  if (!lhs.is_blob() && !rhs.is_blob()) {
    out = TRY(Value::try_from_text(lhs.to_string() + rhs.to_string()));
  } else {
    std::vector<Value> elems;
    if (lhs.is_blob()) elems = TRY(array_values_from_blob(lhs.as_blob()));
    else elems.push_back(lhs.to_owned());
    if (rhs.is_blob()) {
      std::vector<Value> tail = TRY(array_values_from_blob(rhs.as_blob()));
      elems.insert(elems.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
    } else {
      elems.push_back(rhs.to_owned());
    }
    out = TRY(values_to_record_blob(elems));
  }
  state.reg(op.dest).set_value(std::move(out));
  return next(state);
}

InsnResult op_array_set_element(const Program&, ProgramState& state, const Insn& insn,
                                const std::shared_ptr<Pager>&) {
  const auto& op = insn.get<insn::ArraySetElement>();
  ValueRef array = state.reg(op.array_reg).get_value();
  ValueRef index = state.reg(op.index_reg).get_value();
  if (array.is_null()) {
    state.reg(op.dest).set_null();
    return next(state);
  }
  if (index.is_integer() && index.as_integer() >= 1) {
    if (!array.is_blob()) return make_error(NerthError::InternalError("ArraySetElement: expected blob array"));
    std::vector<Value> elems = TRY(array_values_from_blob(array.as_blob()));
    auto pos = static_cast<uint64_t>(index.as_integer());
    if (pos <= elems.size()) {
      elems[pos - 1] = state.reg(op.value_reg).get_value().to_owned();
      Value out = TRY(values_to_record_blob(elems));
      state.reg(op.dest).set_value(std::move(out));
      return next(state);
    }
  }
  Register copy = state.reg(op.array_reg);
  state.reg(op.dest) = std::move(copy);
  return next(state);
}

InsnResult op_array_slice(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& op = insn.get<insn::ArraySlice>();
  Value array = state.reg(op.array_reg).get_value().to_owned();
  Value from = state.reg(op.start_reg).get_value().to_owned();
  Value to = state.reg(op.end_reg).get_value().to_owned();
  Value out = TRY(array_slice(array, from, to));
  state.reg(op.dest).set_value(std::move(out));
  return next(state);
}

}  // namespace vantu::core
