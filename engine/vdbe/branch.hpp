// Jump targets of instructions: a label the builder resolves later, a resolved instruction address,
// or a placeholder that a later emission replaces.
//
// Invariants:
//   1. Handlers only ever jump to an `Offset`; meeting a `Label` or `Placeholder` at run time is a
//      programming error (the builder resolves every label before a program runs).
//   2. `Offset(0)` stands where a field needs no target (a coroutine's end offset, an InitCoroutine
//      without a jump, MustBeInt without a target).
// Plain value type; freely copied between threads.
#pragma once

#include <cstdint>
#include <string>

#include "engine/assert.hpp"

namespace vantu::core {

class BranchOffset {
 public:
  enum class Kind : uint8_t { Label = 0, Offset = 1, Placeholder = 2 };

  constexpr BranchOffset() = default;  // Placeholder
  static constexpr BranchOffset Label(uint32_t n) { return BranchOffset(Kind::Label, n); }
  static constexpr BranchOffset Offset(uint32_t pc) { return BranchOffset(Kind::Offset, pc); }
  static constexpr BranchOffset Placeholder() { return BranchOffset(); }

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_label() const { return kind_ == Kind::Label; }
  constexpr bool is_offset() const { return kind_ == Kind::Offset; }
  constexpr bool is_placeholder() const { return kind_ == Kind::Placeholder; }
  // The label number of a Label (fatal otherwise).
  uint32_t as_label() const {
    VANTU_ASSERT(kind_ == Kind::Label, "not a label");
    return n_;
  }
  // The address of an Offset; a Label or Placeholder is a programming error.
  VANTU_HOT uint32_t as_offset_int() const {
    if (kind_ == Kind::Offset) [[likely]]
      return n_;
    if (kind_ == Kind::Label) VANTU_PANIC("internal error: entered unreachable code: Unresolved label: {}", n_);
    VANTU_PANIC("internal error: entered unreachable code: Unresolved placeholder");
  }
  // Any two placeholders are equal; labels and offsets compare their numbers.
  friend constexpr bool operator==(BranchOffset a, BranchOffset b) {
    return a.kind_ == b.kind_ && (a.kind_ == Kind::Placeholder || a.n_ == b.n_);
  }
  std::string debug() const {
    switch (kind_) {
      case Kind::Label: return fmt::format("Label({})", n_);
      case Kind::Offset: return fmt::format("Offset({})", n_);
      case Kind::Placeholder: break;
    }
    return "Placeholder";
  }

 private:
  constexpr BranchOffset(Kind k, uint32_t n) : kind_(k), n_(n) {}
  Kind kind_ = Kind::Placeholder;
  uint32_t n_ = 0;
};

}  // namespace vantu::core
