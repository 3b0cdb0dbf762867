// Collating sequences: the one collation value of the engine (CollationSeq), the comparison of two
// texts under it, and the process-wide registry of locale collators.
//
// Invariants:
//   1. A CollationSeq is a small value compared by value; Locale carries an id into the registry and
//      Custom the id of a registered custom collation.
//   2. Registry entries are only appended, never removed or reordered, so a locale id stays valid for
//      the life of the process; there are at most 65,532 of them.
//   3. Comparing under Binary, Unset and Custom is plain unsigned byte order, the shorter text first.
// The registry is shared by every thread: a reader/writer lock guards its entries; collators are
// used for comparison under the shared lock (their compare operations are const and thread-safe).
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"

namespace vantu::core {

using LocaleCollationId = uint16_t;

// The largest locale id a table column can record (its collation code holds 4 + id in 12 bits).
inline constexpr LocaleCollationId kMaxColumnLocaleId = 0xFFF - 4;

class CollationSeq {
 public:
  enum class Kind : uint8_t { Unset, Binary, NoCase, Rtrim, Locale, Custom };

  constexpr CollationSeq() = default;
  static constexpr CollationSeq Unset() { return CollationSeq(Kind::Unset, 0); }
  static constexpr CollationSeq Binary() { return CollationSeq(Kind::Binary, 0); }
  static constexpr CollationSeq NoCase() { return CollationSeq(Kind::NoCase, 0); }
  static constexpr CollationSeq Rtrim() { return CollationSeq(Kind::Rtrim, 0); }
  static constexpr CollationSeq Locale(LocaleCollationId id) { return CollationSeq(Kind::Locale, id); }
  static constexpr CollationSeq Custom(uint32_t id) { return CollationSeq(Kind::Custom, id); }

  // The collation of a name: binary, nocase and rtrim (any ASCII case), else a locale collation,
  // created and registered on first use. ParseError "no such collation sequence: NAME" for a name
  // that is not a locale identifier, "too many locale collation sequences" when the registry is full.
  static Result<CollationSeq> new_(std::string_view name);
  // As new_, for a collation a table column declares: a column records a locale id in 12 bits, so
  // a locale whose id is beyond kMaxColumnLocaleId is refused with "too many locale collation
  // sequences" instead of being recorded as another locale.
  static Result<CollationSeq> for_column(std::string_view name);
  // The registered custom collation of a name; no custom collation is ever registered, so none.
  static std::optional<CollationSeq> known_custom(std::string_view name);

  constexpr Kind kind() const { return kind_; }
  constexpr LocaleCollationId locale_id() const { return static_cast<LocaleCollationId>(id_); }
  constexpr uint32_t custom_id() const { return id_; }

  // "Unset", "Binary", "NoCase", "RTrim", the locale's registered name, or "collation_N".
  std::string name() const;
  // "Unset", "Binary", "NoCase", "Rtrim", "Locale(LocaleCollationId(N))", "Custom(N)".
  std::string debug_string() const;

  // Order of two texts under this collation.
  std::strong_ordering compare_strings(std::string_view a, std::string_view b) const;
  // The key hash joins and hash tables file a text under: texts that differ only in what the
  // collation ignores get equal keys (NoCase: ASCII letters folded; Rtrim: trailing spaces removed;
  // Locale: the collator's sort key, whose byte order follows the collator; otherwise the bytes).
  std::vector<uint8_t> hash_key(std::string_view text) const;

  friend constexpr bool operator==(CollationSeq a, CollationSeq b) { return a.kind_ == b.kind_ && a.id_ == b.id_; }

 private:
  constexpr CollationSeq(Kind k, uint32_t id) : kind_(k), id_(id) {}
  Kind kind_ = Kind::Unset;
  uint32_t id_ = 0;
};

// Unsigned byte order, the shorter text first when one is a prefix of the other.
std::strong_ordering compare_binary(std::string_view a, std::string_view b);
// ASCII letters folded to lower case; a NUL byte common to both ends the byte walk; then shorter first.
std::strong_ordering compare_nocase(std::string_view a, std::string_view b);
// Trailing U+0020 spaces removed from both, then binary order.
std::strong_ordering compare_rtrim(std::string_view a, std::string_view b);

class LocaleCollationRegistry {
 public:
  static constexpr size_t kMaxEntries = 0xFFFC;

  // The process-wide registry, created empty on first use.
  static LocaleCollationRegistry& global();

  // The id of a locale name (ASCII case-insensitive match on the name as first registered), creating
  // and appending its collator when it is new. Only a locale the collation library knows (a known
  // language, and a known region when one is given) is accepted; anything else is "no such
  // collation sequence: NAME", never the library's root collator.
  Result<LocaleCollationId> get_or_register(std::string_view name);
  // The locale name registered under an id; an unknown id is fatal.
  std::string name(LocaleCollationId id) const;
  // Order of two UTF-8 texts under the collator of `id`; an unknown id is fatal.
  std::strong_ordering compare(LocaleCollationId id, std::string_view a, std::string_view b) const;
  // The collator's sort key of a UTF-8 text; an unknown id is fatal.
  std::vector<uint8_t> sort_key(LocaleCollationId id, std::string_view text) const;
  size_t size() const;

  LocaleCollationRegistry();
  ~LocaleCollationRegistry();
  LocaleCollationRegistry(const LocaleCollationRegistry&) = delete;
  LocaleCollationRegistry& operator=(const LocaleCollationRegistry&) = delete;

 private:
  struct Collator;  // a collator of the Unicode collation library (defined in collate.cpp)
  struct Entry {
    std::string name;
    std::unique_ptr<Collator> collator;
  };
  std::optional<LocaleCollationId> find_locked(std::string_view name) const;

  mutable std::shared_mutex lock_;
  std::vector<Entry> entries_;
};

}  // namespace vantu::core
