// The values of a constant IN list that holds only texts or only integers, kept for a membership
// test in one step (the InSet instruction): a text is found by its bytes, an integer by its value.
//
// Invariants:
//   1. The set holds values of one kind; `kind()` names it.
//   2. `contains` answers exactly whether some element has the same bytes (a text) or the same
//      value (an integer); duplicates in the list are kept once.
// Immutable once made; read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::core {

class InListSet {
 public:
  enum class Kind : uint8_t { Text, Integer };

  static std::shared_ptr<const InListSet> of_texts(std::vector<std::string> texts) {
    return std::make_shared<const InListSet>(std::move(texts));
  }
  static std::shared_ptr<const InListSet> of_integers(std::vector<int64_t> integers) {
    return std::make_shared<const InListSet>(std::move(integers));
  }
  explicit InListSet(std::vector<std::string> texts) : kind_(Kind::Text), texts_(std::move(texts)) {
    index(texts_.size(), [&](size_t i) { return hash(texts_[i]); },
          [&](size_t i, size_t j) { return texts_[i] == texts_[j]; });
  }
  explicit InListSet(std::vector<int64_t> integers) : kind_(Kind::Integer), integers_(std::move(integers)) {
    index(integers_.size(), [&](size_t i) { return hash(integers_[i]); },
          [&](size_t i, size_t j) { return integers_[i] == integers_[j]; });
  }

  Kind kind() const { return kind_; }
  size_t size() const { return kind_ == Kind::Text ? texts_.size() : integers_.size(); }

  // Out of line, so that the step loop, which runs InSet itself, keeps its own code short.
  [[gnu::noinline]] bool contains(std::string_view t) const {
    for (uint32_t at = hash(t) & mask_;; at = (at + 1) & mask_) {
      const uint32_t slot = slots_[at];
      if (slot == 0) return false;
      const std::string& e = texts_[slot - 1];
      if (e.size() == t.size() && same_bytes(e.data(), t.data(), t.size())) return true;
    }
  }
  [[gnu::noinline]] bool contains(int64_t v) const {
    for (uint32_t at = hash(v) & mask_;; at = (at + 1) & mask_) {
      const uint32_t slot = slots_[at];
      if (slot == 0) return false;
      if (integers_[slot - 1] == v) return true;
    }
  }

 private:
  // FNV-1a over the bytes: the texts of IN lists are short.
  static uint32_t hash(std::string_view t) {
    uint32_t h = 2166136261u;
    for (const char c : t) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    return h;
  }
  // Short texts (the codes of most lists) byte by byte, without a call.
  static bool same_bytes(const char* a, const char* b, size_t n) {
    if (n > 8) return std::char_traits<char>::compare(a, b, n) == 0;
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  static uint32_t hash(int64_t v) {
    const uint64_t h = static_cast<uint64_t>(v) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(h >> 32);
  }

  // Open addressing with linear probing over at least twice as many slots as elements (a power of
  // two, so that an empty slot always ends a probe); a slot holds an element's index plus one.
  template <class Hash, class Same>
  void index(size_t n, Hash&& hash_of, Same&& same) {
    size_t cap = 4;
    while (cap < 2 * n) cap *= 2;
    slots_.assign(cap, 0);
    mask_ = static_cast<uint32_t>(cap - 1);
    for (size_t i = 0; i < n; ++i) {
      uint32_t at = hash_of(i) & mask_;
      bool duplicate = false;
      for (; slots_[at] != 0; at = (at + 1) & mask_)
        if (same(slots_[at] - 1, i)) {
          duplicate = true;
          break;
        }
      if (!duplicate) slots_[at] = static_cast<uint32_t>(i + 1);
    }
  }

  Kind kind_;
  uint32_t mask_ = 0;
  std::vector<uint32_t> slots_;
  std::vector<std::string> texts_;
  std::vector<int64_t> integers_;
};

}  // namespace vantu::core
