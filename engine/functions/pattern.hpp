// LIKE and GLOB patterns analysed once for matching many texts, and a small cache of them keyed by
// the pattern's bytes.
//
// Invariants:
//   1. A PatternMatcher answers exactly as exec_like / exec_glob (scalar.hpp) answer for its pattern;
//      those functions are a matcher made for one text.
//   2. A cache entry is found only by the same pattern bytes, the same syntax and the same escape, so
//      a hit is right whichever statement, register or row the pattern comes from.
// A matcher reads its pattern where it lies (the caller keeps it alive); a PatternCache owns copies.
// Neither is shared between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.hpp"

namespace vantu::core::functions {

class PatternMatcher {
 public:
  // The pattern of GLOB (`glob`) or of LIKE with `escape` (one character, or none).
  PatternMatcher(std::string_view pattern, bool glob, std::optional<char32_t> escape);

  // Whether `text` matches; Constraint for a pattern over 50000 bytes.
  Result<bool> matches(std::string_view text) const {
    if (form_ == Form::TooComplex) return too_complex();
    return test(text);
  }
  // Whether `text` matches, for a matcher whose pattern is not too long (`usable`).
  bool usable() const { return form_ != Form::TooComplex; }
  bool test(std::string_view text) const;

 private:
  enum class Form : uint8_t {
    TooComplex,
    Literal,   // LIKE '%lit%': one ASCII literal (neither '_' nor the escape) searched in the text
    Literals,  // LIKE '%lit1%lit2%...%': each literal searched after the one before
    Prefix,    // LIKE 'lit%': one ASCII literal (neither '_' nor the escape) compared with the text's start
    General,   // anything else: the character-by-character matcher
  };
  std::string_view pattern_;  // up to its first NUL
  std::optional<char32_t> escape_;
  bool glob_;
  Form form_ = Form::General;
  Result<bool> too_complex() const;
  bool letters_ = false;  // Literal, Prefix: the literal holds a letter (the comparison folds case)
  size_t prefix_size_ = 0;  // Prefix: the literal's length, up to the first '%'
  // Literals: where each literal lies in the pattern and whether it holds a letter, found once for
  // up to kKeptLiterals of them (a pattern of more finds them again for each text).
  struct Piece {
    uint32_t start = 0, size = 0;
    bool letters = false;
  };
  static constexpr size_t kKeptLiterals = 4;
  std::array<Piece, kKeptLiterals> pieces_{};
  uint8_t piece_count_ = 0;  // 0: not kept
};

// The last few patterns matched on one thread (or in one statement), analysed.
class PatternCache {
 public:
  static constexpr size_t kEntries = 4;
  PatternCache() = default;
  // Entries read their own bytes: the cache stays where it was made.
  PatternCache(const PatternCache&) = delete;
  PatternCache& operator=(const PatternCache&) = delete;
  // A pattern longer than this is analysed for each call, never copied.
  static constexpr size_t kLongestKept = 256;

  // Whether `text` matches `pattern`, as exec_like / exec_glob answer.
  Result<bool> matches(std::string_view pattern, bool glob, std::optional<char32_t> escape, std::string_view text) {
    const Entry& e = entries_[last_];
    if (e.matcher && e.glob == glob && e.escape == escape && same_bytes(e.bytes, pattern)) [[likely]]
      return e.matcher->matches(text);
    return find_or_add(pattern, glob, escape, text);
  }
  // The matcher of `pattern` (no escape) when it is the last call's pattern and not too long, else
  // null: then `matches` answers. A row loop matching one pattern finds it here without a call.
  [[gnu::always_inline]] const PatternMatcher* last_usable(std::string_view pattern, bool glob) const {
    const Entry& e = entries_[last_];
    if (e.matcher && e.glob == glob && !e.escape && e.matcher->usable() && same_bytes(e.bytes, pattern)) [[likely]]
      return &*e.matcher;
    return nullptr;
  }

 private:
  struct Entry {
    std::string bytes;
    bool glob = false;
    std::optional<char32_t> escape;
    std::optional<PatternMatcher> matcher;  // reads `bytes`
  };
  // Whether `kept` and `b` hold the same bytes; a short pattern is compared in two or four word loads.
  [[gnu::always_inline]] static bool same_bytes(std::string_view kept, std::string_view b) {
    const size_t n = b.size();
    if (kept.size() != n) return false;
    const char *x = kept.data(), *y = b.data();
    if (n >= 8 && n <= 16) return load<uint64_t>(x) == load<uint64_t>(y) && load<uint64_t>(x + n - 8) == load<uint64_t>(y + n - 8);
    if (n > 16 && n <= 32)
      return ((load<uint64_t>(x) ^ load<uint64_t>(y)) | (load<uint64_t>(x + 8) ^ load<uint64_t>(y + 8)) |
              (load<uint64_t>(x + n - 16) ^ load<uint64_t>(y + n - 16)) |
              (load<uint64_t>(x + n - 8) ^ load<uint64_t>(y + n - 8))) == 0;
    if (n >= 4 && n < 8) return load<uint32_t>(x) == load<uint32_t>(y) && load<uint32_t>(x + n - 4) == load<uint32_t>(y + n - 4);
    return std::char_traits<char>::compare(x, y, n) == 0;
  }
  template <typename W>
  static W load(const char* p) {
    W w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  Result<bool> find_or_add(std::string_view pattern, bool glob, std::optional<char32_t> escape, std::string_view text);

  std::array<Entry, kEntries> entries_;
  size_t last_ = 0;  // the entry of the last call
  size_t next_ = 0;  // the entry the next new pattern replaces
};

}  // namespace vantu::core::functions
