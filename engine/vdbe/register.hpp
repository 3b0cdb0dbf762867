// One register of the bytecode machine: a slot holding by value either a `Value`, an aggregate
// accumulator (`AggContext`) or a record (`ImmutableRecord`).
//
// Invariants:
//   1. A register holds exactly one of the three kinds; a fresh register holds the NULL value.
//   2. Copying a register copies its whole content (value, record bytes, or a clone of the
//      accumulator); writing a register drops what it held.
//   3. Reading a register as a value (`get_value`) is defined for values and records (a record
//      reads as the blob of its payload); reading an accumulator that way is a programming error.
// Registers belong to one program state and are used by one thread at a time.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/assert.hpp"
#include "engine/error.hpp"
#include "engine/translate/collate.hpp"
#include "engine/types/record.hpp"
#include "engine/types/value.hpp"
#include "engine/vdbe/affinity.hpp"

namespace vantu::core {

// The accumulator of an aggregate function. The aggregate functions define what it holds; the
// register only needs to copy, drop and describe it.
class AggContext {
 public:
  virtual ~AggContext() = default;
  virtual std::unique_ptr<AggContext> clone() const = 0;
  virtual std::string debug_string() const = 0;
};

class Register {
 public:
  enum class Kind : uint8_t { Value, Aggregate, Record };

  Register() { new (&value_) Value(); }
  explicit Register(Value v) { new (&value_) Value(std::move(v)); }
  explicit Register(ImmutableRecord r) : kind_(Kind::Record) { new (&record_) ImmutableRecord(std::move(r)); }
  explicit Register(std::unique_ptr<AggContext> a) : kind_(Kind::Aggregate) { new (&agg_) AggPtr(std::move(a)); }
  Register(const Register& o) { copy_from(o); }
  Register(Register&& o) noexcept { move_from(std::move(o)); }
  Register& operator=(const Register& o) {
    if (this != &o) {
      if (kind_ == Kind::Value && o.kind_ == Kind::Value) {
        value_ = o.value_;
      } else {
        Register tmp(o);
        destroy();
        move_from(std::move(tmp));
      }
    }
    return *this;
  }
  Register& operator=(Register&& o) noexcept {
    if (this != &o) {
      destroy();
      move_from(std::move(o));
    }
    return *this;
  }
  ~Register() { destroy(); }

  Kind kind() const { return kind_; }
  bool is_value() const { return kind_ == Kind::Value; }
  bool is_record() const { return kind_ == Kind::Record; }
  bool is_aggregate() const { return kind_ == Kind::Aggregate; }
  // True for a value register holding NULL.
  bool is_null() const { return kind_ == Kind::Value && value_.is_null(); }

  // The register viewed as a value: a value register's value, a record register's payload as a
  // blob. An accumulator is a programming error.
  VANTU_HOT ValueRef get_value() const {
    if (kind_ == Kind::Value) [[likely]]
      return value_.as_ref();
    if (kind_ == Kind::Record) {
      VANTU_ASSERT(!record_.is_invalidated(), "! r.is_invalidated()");
      return record_.as_blob_ref();
    }
    VANTU_PANIC("register holds unexpected value: {}", debug_string());
  }
  // The owned value of a value register (fatal for the other kinds).
  VANTU_HOT const Value& value() const {
    if (kind_ != Kind::Value) [[unlikely]]
      VANTU_PANIC("register holds unexpected value: {}", debug_string());
    return value_;
  }
  VANTU_HOT Value& value_mut() {
    if (kind_ != Kind::Value) [[unlikely]]
      VANTU_PANIC("register holds unexpected value: {}", debug_string());
    return value_;
  }
  const ImmutableRecord& record() const {
    VANTU_ASSERT(kind_ == Kind::Record, "register is not a record: {}", debug_string());
    return record_;
  }
  ImmutableRecord& record_mut() {
    VANTU_ASSERT(kind_ == Kind::Record, "register is not a record: {}", debug_string());
    return record_;
  }
  AggContext& agg() {
    VANTU_ASSERT(kind_ == Kind::Aggregate && agg_, "register is not an accumulator: {}", debug_string());
    return *agg_;
  }
  const AggContext& agg() const {
    VANTU_ASSERT(kind_ == Kind::Aggregate && agg_, "register is not an accumulator: {}", debug_string());
    return *agg_;
  }
  // The accumulator, or null when the register holds none: the per-row aggregate step's check.
  VANTU_HOT AggContext* agg_if_any() { return kind_ == Kind::Aggregate ? agg_.get() : nullptr; }

  // Setters replace the content.
  VANTU_HOT void set_value(Value v) {
    if (kind_ == Kind::Value) [[likely]] {
      value_ = std::move(v);
      return;
    }
    destroy();
    new (&value_) Value(std::move(v));
    kind_ = Kind::Value;
  }
  // The number and NULL setters overwrite a value register in place (no temporary value); another
  // kind is dropped first.
  VANTU_HOT void set_null() {
    if (kind_ == Kind::Value) [[likely]] {
      value_.assign_null();
      return;
    }
    set_value(Value());
  }
  // NULL for the statement's next run: a value register keeps its text or blob buffer of at most
  // `max_kept` bytes for the next text written into it (Value::assign_null_keeping_buffer).
  VANTU_HOT void set_null_keeping_buffer(size_t max_kept) {
    if (kind_ == Kind::Value) [[likely]] {
      value_.assign_null_keeping_buffer(max_kept);
      return;
    }
    set_value(Value());
  }
  VANTU_HOT void set_int(int64_t i) {
    if (kind_ == Kind::Value) [[likely]] {
      value_.assign_integer(i);
      return;
    }
    set_value(Value::integer(i));
  }
  // The integer of a register holding an integer value, to be read or overwritten in place; null
  // for any other content.
  VANTU_HOT int64_t* int_slot() { return kind_ == Kind::Value ? value_.integer_slot() : nullptr; }
  // NaN stores NULL.
  VANTU_HOT void set_float(double f) {
    if (kind_ == Kind::Value) [[likely]] {
      value_.assign_f64(f);
      return;
    }
    set_value(Value::from_f64(f));
  }
  // Text (plain subtype unless given) and blob setters reuse the register's own buffer when it is
  // large enough; a buffer that cannot be grown is OutOfMemory and leaves NULL.
  Result<void> set_text(std::string_view s, TextSubtype subtype = TextSubtype::Text) {
    if (kind_ != Kind::Value) set_value(Value());
    return value_.assign_text(s, subtype);
  }
  Result<void> set_blob(std::span<const uint8_t> b) {
    if (kind_ != Kind::Value) set_value(Value());
    return value_.assign_blob(b);
  }
  void set_record(ImmutableRecord r) {
    destroy();
    new (&record_) ImmutableRecord(std::move(r));
    kind_ = Kind::Record;
  }
  void set_agg(std::unique_ptr<AggContext> a) {
    destroy();
    new (&agg_) AggPtr(std::move(a));
    kind_ = Kind::Aggregate;
  }
  // Moves the accumulator out and leaves `v` in its place.
  std::unique_ptr<AggContext> take_agg(Value v) {
    VANTU_ASSERT(kind_ == Kind::Aggregate, "register is not an accumulator: {}", debug_string());
    AggPtr a = std::move(agg_);
    agg_.~AggPtr();
    new (&value_) Value(std::move(v));
    kind_ = Kind::Value;
    return a;
  }

  // Value(Null), Record(ImmutableRecord { .. }), Aggregate(..)
  std::string debug_string() const;

 private:
  using AggPtr = std::unique_ptr<AggContext>;
  // Ends the lifetime of the content; the caller constructs a new one right after.
  void destroy() noexcept {
    switch (kind_) {
      case Kind::Value: value_.~Value(); break;
      case Kind::Record: record_.~ImmutableRecord(); break;
      case Kind::Aggregate: agg_.~AggPtr(); break;
    }
  }
  void copy_from(const Register& o) {
    kind_ = o.kind_;
    switch (o.kind_) {
      case Kind::Value: new (&value_) Value(o.value_); break;
      case Kind::Record: new (&record_) ImmutableRecord(o.record_); break;
      case Kind::Aggregate: new (&agg_) AggPtr(o.agg_ ? o.agg_->clone() : nullptr); break;
    }
  }
  // copy_from and move_from construct into storage that holds nothing.
  void move_from(Register&& o) noexcept {
    kind_ = o.kind_;
    switch (o.kind_) {
      case Kind::Value: new (&value_) Value(std::move(o.value_)); break;
      case Kind::Record: new (&record_) ImmutableRecord(std::move(o.record_)); break;
      case Kind::Aggregate: new (&agg_) AggPtr(std::move(o.agg_)); break;
    }
  }

  Kind kind_ = Kind::Value;
  union {
    Value value_;
    ImmutableRecord record_;
    AggPtr agg_;
  };
};

// Converts a value register in place by a column affinity (records, accumulators and blobs are
// left alone): the rules of `apply_affinity` on values.
inline void apply_affinity_char(Register& reg, Affinity affinity) {
  if (reg.is_value()) apply_affinity(reg.value_mut(), affinity);
}

// Order of two values under an optional collation: texts by the collation, everything else (and
// texts without a collation) by the total order of values.
std::strong_ordering compare_with_collation(ValueRef a, ValueRef b, const std::optional<CollationSeq>& collation);

// The unsigned 64-bit operand of the test functions: none for NULL; a non-negative integer; a text of
// an optional "+" and decimal digits up to 2^64 - 1. Other values are InternalError
// ("test_uint: negative value", "test_uint: unsupported type", "test_uint: invalid uint: " + text).
Result<std::optional<uint64_t>> parse_test_uint(const Register& reg);

}  // namespace vantu::core
