// Instructions of the bytecode machine: the `Opcode` enumeration, the operand structs `insn::<Name>`
// and `Insn`, the holder of one instruction, all generated from the table in insn_list.hpp. Also the
// small operand types the table uses (comparison and insert flags, cookies, transaction modes, ...).
//
// Invariants:
//   1. An `Insn` always holds exactly the operand struct of its opcode; `as<T>()` on another opcode is
//      a programming error.
//   2. Discriminants are the table's row positions (0..200), except VacuumInto = 201, Vacuum = 202,
//      SetLastRowid = 203, InSet = 204, ColumnSize = 205, QueuePush = 206 and QueuePop = 207.
//   3. Copying an instruction copies its operands; shared operand handles are shared, never mutated.
// Instructions are immutable once a program is built and may be read from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/assert.hpp"
#include "engine/error.hpp"
#include "engine/translate/collate.hpp"
#include "engine/types/compare.hpp"
#include "engine/types/value.hpp"
#include "engine/vdbe/affinity.hpp"
#include "engine/vdbe/branch.hpp"
#include "engine/vdbe/insn_list.hpp"
#include "parser/ast/resolve.hpp"

namespace vantu::core {

// Operand types owned by other parts of the engine, held through shared handles.
namespace schema {
class Column;
struct Index;
struct BTreeTable;
}  // namespace schema
struct CheckConstraintList;
struct ForeignKeyList;
class AccumulatorFunc;
class SortComparatorType;
namespace storage::wal {
struct CheckpointMode;
}  // namespace storage::wal
using storage::wal::CheckpointMode;
class FuncCtx;
class CdcVersion;
class PreparedProgram;
class InListSet;

using CursorID = uint32_t;

// Flags operand of Eq, Ne, Lt, Le, Gt, Ge: an affinity letter in the low bits plus option bits.
// kBinaryText is not an option: the finished program sets it on every comparison whose collation
// is BINARY or none and whose affinity converts no text (none, BLOB's or TEXT's), so that the step
// loop tells with one test that two texts compare by their bytes. EXPLAIN does not show it.
class CmpInsFlags {
 public:
  static constexpr uint16_t kAffinityMask = 0x47;
  static constexpr uint16_t kBinaryText = 0x08;
  static constexpr uint16_t kJumpIfNull = 0x10;
  static constexpr uint16_t kNullEq = 0x80;
  static constexpr uint16_t kArrayCmp = 0x100;

  constexpr CmpInsFlags() = default;
  constexpr explicit CmpInsFlags(uint16_t bits) : bits_(bits) {}
  constexpr CmpInsFlags with_affinity(Affinity a) const {
    return CmpInsFlags(static_cast<uint16_t>((bits_ & ~kAffinityMask) | static_cast<uint8_t>(affinity_char(a))));
  }
  constexpr CmpInsFlags jump_if_null() const { return CmpInsFlags(bits_ | kJumpIfNull); }
  constexpr CmpInsFlags null_eq() const { return CmpInsFlags(bits_ | kNullEq); }
  constexpr CmpInsFlags array_cmp() const { return CmpInsFlags(bits_ | kArrayCmp); }
  constexpr CmpInsFlags binary_text() const { return CmpInsFlags(bits_ | kBinaryText); }
  constexpr bool has_jump_if_null() const { return bits_ & kJumpIfNull; }
  constexpr bool has_null_eq() const { return bits_ & kNullEq; }
  constexpr bool has_array_cmp() const { return bits_ & kArrayCmp; }
  constexpr bool has_binary_text() const { return bits_ & kBinaryText; }
  // The affinity letter ('A'..'E'), or 0 for none.
  constexpr uint8_t affinity_letter() const { return static_cast<uint8_t>(bits_ & kAffinityMask); }
  constexpr uint16_t bits() const { return bits_; }
  // The bits EXPLAIN shows: all but kBinaryText.
  constexpr uint16_t shown_bits() const { return static_cast<uint16_t>(bits_ & ~kBinaryText); }
  friend constexpr bool operator==(CmpInsFlags, CmpInsFlags) = default;

 private:
  uint16_t bits_ = 0;
};

// Bit flags of Insert: 8 keeps the connection's last-inserted rowid, 16 keeps the write out of the
// change counters; 1, 2 and 4 are carried for the storage layer.
class InsertFlags {
 public:
  static constexpr uint8_t kNChange = 1;
  static constexpr uint8_t kLastRowid = 2;
  static constexpr uint8_t kAppend = 4;
  static constexpr uint8_t kUpdateRowidChange = 8;
  static constexpr uint8_t kSkipChangeCount = 16;
  constexpr InsertFlags() = default;
  constexpr explicit InsertFlags(uint8_t bits) : bits_(bits) {}
  constexpr bool has(uint8_t bit) const { return (bits_ & bit) != 0; }
  constexpr uint8_t bits() const { return bits_; }
  friend constexpr bool operator==(InsertFlags, InsertFlags) = default;

 private:
  uint8_t bits_ = 0;
};

// An operand read either from a register at run time or given literally (a root page number).
class RegisterOrLiteral {
 public:
  static constexpr RegisterOrLiteral Register(uint32_t reg) { return RegisterOrLiteral(true, reg); }
  static constexpr RegisterOrLiteral Literal(int64_t v) { return RegisterOrLiteral(false, v); }
  constexpr RegisterOrLiteral() = default;
  constexpr bool is_register() const { return is_register_; }
  constexpr uint32_t reg() const { return static_cast<uint32_t>(v_); }
  constexpr int64_t literal() const { return v_; }
  friend constexpr bool operator==(RegisterOrLiteral, RegisterOrLiteral) = default;

 private:
  constexpr RegisterOrLiteral(bool r, int64_t v) : is_register_(r), v_(v) {}
  bool is_register_ = false;
  int64_t v_ = 0;
};

// Database-header field selected by ReadCookie / SetCookie.
enum class Cookie : uint8_t {
  SchemaVersion = 1,
  DatabaseFormat = 2,
  DefaultPageCacheSize = 3,
  LargestRootPageNumber = 4,
  DatabaseTextEncoding = 5,
  UserVersion = 6,
  IncrementalVacuum = 7,
  ApplicationId = 8,
};

enum class SavepointOp : uint8_t { Begin, Release, RollbackTo };

// What a program does with its databases: nothing, read, write, or (multi-version store only) a
// concurrent write.
enum class TransactionMode : uint8_t { None, Read, Write, Concurrent };

// One key of a sorter: order, collation (none = Binary) and NULL placement.
struct SorterKey {
  parser::ast::SortOrder order = parser::ast::SortOrder::Asc;
  std::optional<CollationSeq> collation{};
  std::optional<parser::ast::NullsOrder> nulls{};
};

// Operands of HashBuild.
struct HashBuildData {
  CursorID cursor_id = 0;
  uint32_t key_start_reg = 0;
  uint32_t num_keys = 0;
  uint32_t hash_table_id = 0;
  uint64_t mem_budget = 0;
  std::vector<std::optional<CollationSeq>> collations{};
  std::optional<uint32_t> payload_start_reg{};
  uint32_t num_payload = 0;
  bool track_matched = false;
};

// Operands of HashDistinct.
struct HashDistinctData {
  uint32_t hash_table_id = 0;
  uint32_t key_start_reg = 0;
  uint32_t num_keys = 0;
  std::vector<std::optional<CollationSeq>> collations{};
  BranchOffset target_pc{};
  // A count(DISTINCT x) set whose count is read only at the group's end (HashDistinctCount): past
  // its budget the set may jump for a key it has not yet told apart, and count it at the end.
  bool count_at_end = false;
};

// (view name, cursor id) pairs of PopulateMaterializedViews.
using ViewCursorList = std::vector<std::pair<std::string, CursorID>>;

// The program a Program instruction runs: a built sub-program (trigger bodies), or a slot filled
// once later with a weak reference (recursive foreign-key actions).
class Subprogram {
 public:
  struct PendingSlot {
    std::weak_ptr<PreparedProgram> program;
    bool set = false;
  };
  Subprogram() = default;
  static Subprogram Prepared(std::shared_ptr<PreparedProgram> p) {
    Subprogram s;
    s.prepared_ = std::move(p);
    return s;
  }
  static Subprogram Pending(std::shared_ptr<PendingSlot> slot) {
    Subprogram s;
    s.pending_ = std::move(slot);
    return s;
  }
  bool is_pending() const { return pending_ != nullptr; }
  const std::shared_ptr<PendingSlot>& pending_slot() const { return pending_; }
  // The shared program; a pending slot that is empty or whose program is gone is an InternalError.
  Result<std::shared_ptr<PreparedProgram>> prepared_program() const;

 private:
  std::shared_ptr<PreparedProgram> prepared_;
  std::shared_ptr<PendingSlot> pending_;
};

enum class Opcode : uint8_t {
#define VANTU_OPCODE_ENUM(Name, snake, text, fields) Name,
  VANTU_INSN_LIST_SEQUENTIAL(VANTU_OPCODE_ENUM, )
#undef VANTU_OPCODE_ENUM
  VacuumInto = 201,
  Vacuum = 202,
  SetLastRowid = 203,
  InSet = 204,
  ColumnSize = 205,
  QueuePush = 206,
  QueuePop = 207,
};
// Number of instructions, and the size of tables indexed by discriminant.
constexpr size_t kInsnCount = 208;
constexpr size_t kOpcodeSlots = 208;
static_assert(static_cast<size_t>(Opcode::ZeroOrNull) == 200);

// Operand structs, one per instruction.
namespace insn {
#define VANTU_INSN_FIELD(type, name, column) type name{};
#define VANTU_INSN_STRUCT(Name, snake, text, fields) \
  struct Name {                                        \
    static constexpr Opcode opcode = Opcode::Name;     \
    fields                                             \
  };
VANTU_INSN_LIST(VANTU_INSN_STRUCT, VANTU_INSN_FIELD)
#undef VANTU_INSN_STRUCT
#undef VANTU_INSN_FIELD
}  // namespace insn

namespace detail {
#define VANTU_INSN_SIZE(Name, snake, text, fields) sizeof(insn::Name),
#define VANTU_INSN_ALIGN(Name, snake, text, fields) alignof(insn::Name),
constexpr size_t kInsnSizes[] = {VANTU_INSN_LIST(VANTU_INSN_SIZE, )};
constexpr size_t kInsnAligns[] = {VANTU_INSN_LIST(VANTU_INSN_ALIGN, )};
#undef VANTU_INSN_SIZE
#undef VANTU_INSN_ALIGN
static_assert(sizeof(kInsnSizes) / sizeof(kInsnSizes[0]) == kInsnCount);
constexpr size_t max_of(const size_t* p, size_t n) {
  size_t m = 0;
  for (size_t i = 0; i < n; ++i) m = p[i] > m ? p[i] : m;
  return m;
}
// By opcode value: whether the operand struct has a destructor that does anything. Most
// instructions hold only numbers and branch targets; destroying one of them (the moved-from
// copies a program build leaves, every instruction of a finished program) then makes no call.
constexpr std::array<bool, kOpcodeSlots> kInsnHasDestructor = [] {
  std::array<bool, kOpcodeSlots> t{};
#define VANTU_INSN_HAS_DESTRUCTOR(Name, snake, text, fields) \
  t[static_cast<size_t>(Opcode::Name)] = !std::is_trivially_destructible_v<insn::Name>;
  VANTU_INSN_LIST(VANTU_INSN_HAS_DESTRUCTOR, )
#undef VANTU_INSN_HAS_DESTRUCTOR
  return t;
}();
}  // namespace detail

// The instruction name as the classic instruction set writes it ("Add", "HashGraceAdvPart", ...);
// "Unknown" for a discriminant that names no instruction.
std::string_view opcode_name(Opcode op);

// One instruction: an opcode and its operand struct, stored inline.
class Insn {
 public:
  static constexpr size_t kPayloadSize = detail::max_of(detail::kInsnSizes, kInsnCount);
  static constexpr size_t kPayloadAlign = detail::max_of(detail::kInsnAligns, kInsnCount);

  // The payload is moved (or copied) straight into the storage: taken by value it would be built
  // twice, once as the parameter and once in place.
  template <class P, class T = std::remove_cvref_t<P>>
    requires requires { T::opcode; }
  Insn(P&& payload) : op_(T::opcode) {  // NOLINT: implicit, so emit_insn(insn::Goto{...}) reads well
    static_assert(sizeof(T) <= kPayloadSize && alignof(T) <= kPayloadAlign);
    new (storage_) T(std::forward<P>(payload));
  }
  Insn(const Insn& o);
  Insn(Insn&& o) noexcept;
  Insn& operator=(const Insn& o);
  Insn& operator=(Insn&& o) noexcept;
  ~Insn() {
    if (detail::kInsnHasDestructor[static_cast<size_t>(op_)]) destroy();
  }

  Opcode opcode() const { return op_; }
  std::string_view name() const { return opcode_name(op_); }

  template <class T>
  bool is() const {
    return op_ == T::opcode;
  }
  template <class T>
  const T& as() const {
    VANTU_ASSERT(op_ == T::opcode, "instruction is {}, not {}", opcode_name(op_), opcode_name(T::opcode));
    return *std::launder(reinterpret_cast<const T*>(storage_));
  }
  template <class T>
  T& as_mut() {
    VANTU_ASSERT(op_ == T::opcode, "instruction is {}, not {}", opcode_name(op_), opcode_name(T::opcode));
    return *std::launder(reinterpret_cast<T*>(storage_));
  }
  // Unchecked access for handlers that were dispatched on the opcode.
  template <class T>
  const T& get() const {
    return *std::launder(reinterpret_cast<const T*>(storage_));
  }
  template <class T>
  T& get_mut() {
    return *std::launder(reinterpret_cast<T*>(storage_));
  }

  // Every jump-target operand of the instruction, for label resolution.
  template <class Fn>
  void for_each_target(Fn&& fn);

 private:
  void destroy() noexcept;
  void copy_from(const Insn& o);
  void move_from(Insn&& o) noexcept;
  Opcode op_;
  alignas(kPayloadAlign) std::byte storage_[kPayloadSize];
};

namespace detail {
template <class Fn, class T>
void visit_target(Fn& fn, T& field) {
  if constexpr (std::is_same_v<T, BranchOffset>) {
    fn(field);
  } else if constexpr (std::is_same_v<T, HashDistinctData>) {
    fn(field.target_pc);
  }
}
}  // namespace detail

template <class Fn>
void Insn::for_each_target(Fn&& fn) {
  switch (op_) {
#define VANTU_INSN_TARGET_FIELD(type, name, column) detail::visit_target(fn, p.name);
#define VANTU_INSN_TARGET_CASE(Name, snake, text, fields) \
  case Opcode::Name: {                                     \
    [[maybe_unused]] auto& p = get_mut<insn::Name>();      \
    fields break;                                          \
  }
    VANTU_INSN_LIST(VANTU_INSN_TARGET_CASE, VANTU_INSN_TARGET_FIELD)
#undef VANTU_INSN_TARGET_CASE
#undef VANTU_INSN_TARGET_FIELD
  }
}

// A register number or count for a 16-bit operand, or the compile error of a statement that needs
// more registers or columns than such an operand holds.
inline Result<uint16_t> u16_operand(size_t v) {
  if (v > 0xFFFF) return std::unexpected(NerthError::ParseError("statement too complex"));
  return static_cast<uint16_t>(v);
}

// The narrowing of register numbers and counts stored in 16-bit operands; a larger value is
// a programming error (compilers check with u16_operand first).
inline uint16_t to_u16(size_t v) {
  VANTU_ASSERT(v <= 0xFFFF, "value exceeds u16::MAX");
  return static_cast<uint16_t>(v);
}

}  // namespace vantu::core
