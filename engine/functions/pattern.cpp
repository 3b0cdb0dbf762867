// LIKE and GLOB: one matcher for both syntaxes over UTF-8 characters, with ASCII-only case folding
// for LIKE, an optional escape character for LIKE and character sets for GLOB.
//
// The matcher keeps a single restart point, the position after the last run of match-all
// characters: any later choice replaces it, and no earlier choice needs revisiting. It uses no
// recursion and no memory beyond a few positions.
#include <algorithm>
#include <cstring>
#include <optional>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/functions/pattern.hpp"
#include "engine/functions/scalar.hpp"

namespace vantu::core::functions {

namespace {

constexpr size_t kMaxPatternLength = 50000;
constexpr char32_t kEnd = 0xFFFFFFFF;

struct Syntax {
  char32_t match_all, match_one, match_set;  // match_set 0: none
  bool no_case;
};

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  char32_t next() {
    if (i_ >= s_.size()) return kEnd;
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c < 0x80) {
      ++i_;
      return c;
    }
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || i_ + len > s_.size()) {
      ++i_;
      return 0xFFFD;
    }
    char32_t cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s_[i_ + k]);
      if ((b & 0xC0) != 0x80) {
        ++i_;
        return 0xFFFD;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    i_ += len;
    return cp;
  }
  char32_t peek() const {
    Cursor c = *this;
    return c.next();
  }
  bool at_end() const { return i_ >= s_.size(); }
  size_t pos() const { return i_; }
  void seek(size_t p) { i_ = p; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

char32_t fold(char32_t c, bool no_case) { return (no_case && c >= 'A' && c <= 'Z') ? c + 32 : c; }

enum class Outcome { Match, NoMatch, NoMatchAnywhere };

Outcome pattern_compare(std::string_view pattern, std::string_view text, const Syntax& syn, std::optional<char32_t> esc) {
  Cursor p(pattern), t(text);
  std::optional<size_t> restart_p, restart_t;
  const auto is_esc = [&](char32_t c) { return esc && c == *esc; };
  size_t c1_at = 0;  // where the current pattern character starts
  const auto read_p = [&] {
    c1_at = p.pos();
    return p.next();
  };
  char32_t c1 = read_p(), c2 = t.next();
  for (;;) {
    bool restart = false;
    if (c1 == kEnd) {
      if (c2 == kEnd) return Outcome::Match;
      restart = true;
    } else if (c2 == kEnd) {
      if (c1 == syn.match_all && !is_esc(c1)) {
        while (c1 == syn.match_all) c1 = read_p();
        if (c1 == kEnd) return Outcome::Match;
      }
      restart = true;
    } else if (c1 == syn.match_all && !is_esc(c1)) {
      while (c1 == syn.match_all) c1 = read_p();
      if (c1 == kEnd) return Outcome::Match;
      restart_p = c1_at;
      restart_t = t.pos();
      const bool ordinary = c1 != syn.match_one && (syn.match_set == 0 || c1 != syn.match_set) && !is_esc(c1);
      if (ordinary && fold(c1, syn.no_case) != fold(c2, syn.no_case)) {
        Cursor probe = t;
        bool found = false;
        for (char32_t c; !found && (c = probe.next()) != kEnd;) found = fold(c, syn.no_case) == fold(c1, syn.no_case);
        if (!found) return Outcome::NoMatchAnywhere;
      }
      continue;
    } else if (c1 == syn.match_one && !is_esc(c1)) {
      c1 = read_p();
      c2 = t.next();
      continue;
    } else if (syn.match_set != 0 && c1 == syn.match_set) {
      char32_t u = p.next();
      bool invert = false, seen = false;
      if (u == '^') {
        invert = true;
        u = p.next();
      }
      if (u == ']') {
        seen = c2 == ']';
        u = p.next();
      }
      constexpr char32_t kNone = 0xFFFFFFFE;
      char32_t prev = kNone;  // the previous member, for a range
      while (u != ']' && u != kEnd) {
        if (prev != kNone && u == '-' && p.peek() != ']' && p.peek() != kEnd) {
          const char32_t d = p.next();
          if (prev <= c2 && c2 <= d) seen = true;
          prev = kNone;
        } else {
          if (c2 == u) seen = true;
          prev = u;
        }
        u = p.next();
      }
      if (u == kEnd || seen == invert) {
        restart = true;
      } else {
        c1 = read_p();
        c2 = t.next();
        continue;
      }
    } else {
      if (is_esc(c1)) {
        c1 = read_p();
        if (c1 == kEnd) return Outcome::NoMatch;
      }
      if (fold(c1, syn.no_case) == fold(c2, syn.no_case)) {
        c1 = read_p();
        c2 = t.next();
        continue;
      }
      restart = true;
    }
    if (restart) {
      if (!restart_p) return Outcome::NoMatch;
      t.seek(*restart_t);
      if (t.at_end()) return Outcome::NoMatch;
      p.seek(*restart_p);
      c1 = read_p();
      c2 = t.next();
      restart_t = t.pos();
    }
  }
}

std::string_view cut(std::string_view s) {
  auto z = s.find('\0');
  return z == std::string_view::npos ? s : s.substr(0, z);
}

char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether `lit` holds an ASCII letter; mostly its first character answers.
bool has_letters(std::string_view lit) { return std::any_of(lit.begin(), lit.end(), is_letter); }

// Whether `lit` (ASCII) lies at `at` under ASCII case folding, from its character `k` on.
bool folded_from(const char* at, std::string_view lit, size_t k) {
  while (k < lit.size() && fold_ascii(at[k]) == fold_ascii(lit[k])) ++k;
  return k == lit.size();
}

#if defined(__SSE2__)
// find_folded for a literal of two characters or more: the places where its first two characters
// stand (in either case where they are letters) are found sixteen at a time, and only those are
// compared further. A letter is matched as a byte that equals its lower case once the 0x20 bit is
// set, which only its two cases do; any other character as the byte itself.
size_t find_folded_by_pairs(std::string_view text, size_t from, std::string_view lit) {
  const auto bit = [&](char c) { return _mm_set1_epi8(is_letter(c) ? 0x20 : 0); };
  const auto want = [&](char c) { return _mm_set1_epi8(is_letter(c) ? static_cast<char>(c | 0x20) : c); };
  const __m128i bit0 = bit(lit[0]), want0 = want(lit[0]), bit1 = bit(lit[1]), want1 = want(lit[1]);
  const char* const base = text.data();
  const size_t last = text.size() - lit.size();  // the last possible start
  // Bit j: the first two characters stand at `at` + j.
  const auto pairs_at = [&](const char* at) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
    const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, bit0), want0),
                                      _mm_cmpeq_epi8(_mm_or_si128(b, bit1), want1));
    return static_cast<uint32_t>(_mm_movemask_epi8(hit));
  };
  // The first place in `bits` (starts at `at` + j) where the whole literal stands.
  const auto first_whole = [&](const char* at, uint32_t bits) -> size_t {
    for (; bits != 0; bits &= bits - 1) {
      const char* const p = at + __builtin_ctz(bits);
      if (folded_from(p, lit, 2)) return size_t(p - base);
    }
    return std::string_view::npos;
  };
  size_t i = from;
  // Whole blocks: the second load reads up to byte i + 16.
  for (; i + 17 <= text.size() && i + 15 <= last; i += 16)
    if (const size_t at = first_whole(base + i, pairs_at(base + i)); at != std::string_view::npos) return at;
  if (i > last) return std::string_view::npos;
  if (text.size() >= 17) {
    // The rest, fewer than sixteen starts, in one block: at i, or ending at the text's end when
    // that block would read past it. Starts before i and after `last` are dropped.
    const size_t j = std::min(i, text.size() - 17);
    uint32_t bits = pairs_at(base + j);
    bits &= ~((uint32_t(1) << (i - j)) - 1) & ((uint32_t(1) << (last - j + 1)) - 1);
    return first_whole(base + j, bits);
  }
  // A text of at most sixteen bytes: copied into a block of its own (zeros after it, which no start
  // up to `last` reads as its pair), looked at once.
  alignas(16) char block[32] = {};
  // Two overlapping copies of fixed size (no call) for the usual lengths; the literal's two
  // characters make the text at least two bytes.
  const size_t size = text.size();
  if (size >= 8) {
    std::memcpy(block, base, 8);
    std::memcpy(block + size - 8, base + size - 8, 8);
  } else if (size >= 4) {
    std::memcpy(block, base, 4);
    std::memcpy(block + size - 4, base + size - 4, 4);
  } else {
    std::memcpy(block, base, 2);
    std::memcpy(block + size - 2, base + size - 2, 2);
  }
  uint32_t bits = pairs_at(block);
  bits &= ~((uint32_t(1) << i) - 1) & ((uint32_t(1) << (last + 1)) - 1);
  for (; bits != 0; bits &= bits - 1) {
    const size_t at = size_t(__builtin_ctz(bits));
    if (folded_from(block + at, lit, 2)) return at;
  }
  return std::string_view::npos;
}
#endif

// Where `lit` (ASCII, holding a letter) first occurs in `text` from `from` on under ASCII case
// folding, or npos.
size_t find_folded_letters(std::string_view text, size_t from, std::string_view lit) {
  if (lit.size() > text.size() || from > text.size() - lit.size()) return std::string_view::npos;
#if defined(__SSE2__)
  if (lit.size() >= 2) return find_folded_by_pairs(text, from, lit);
#endif
  // The places of the first character in either case are found with memchr, each case's next one
  // looked for again only once it has been tried.
  const char lower = fold_ascii(lit.front());
  const char upper = lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - 32) : lower;
  const char* const base = text.data();
  const char* const end = base + (text.size() - lit.size()) + 1;  // past the last possible start
  const auto find = [&](const char* at, char c) {
    return at < end ? static_cast<const char*>(std::memchr(at, c, size_t(end - at))) : nullptr;
  };
  const char* next_lower = find(base + from, lower);
  const char* next_upper = upper == lower ? nullptr : find(base + from, upper);
  while (next_lower || next_upper) {
    const bool take_lower = !next_upper || (next_lower && next_lower < next_upper);
    const char* at = take_lower ? next_lower : next_upper;
    size_t k = 1;
    while (k < lit.size() && fold_ascii(at[k]) == fold_ascii(lit[k])) ++k;
    if (k == lit.size()) return size_t(at - base);
    if (take_lower) next_lower = find(at + 1, lower);
    else next_upper = find(at + 1, upper);
  }
  return std::string_view::npos;
}

// Where `lit` (ASCII) first occurs in `text` from `from` on under ASCII case folding, or npos;
// `letters` tells whether it holds a letter (without one, folding changes nothing: a plain search).
size_t find_folded(std::string_view text, size_t from, std::string_view lit, bool letters) {
  if (!letters) {
    if (lit.size() > text.size() || from > text.size() - lit.size()) return std::string_view::npos;
    return text.find(lit, from);
  }
  return find_folded_letters(text, from, lit);
}

// Whether a LIKE pattern (cut at its first NUL) reads '%lit1%lit2%...%' with ASCII literals that
// hold no '_' nor the escape: then each literal is searched in the text under ASCII case folding,
// after where the one before ended (the earliest place of each leaves the most room for the rest).
// The characters of the text need no decoding: every byte of a multi-byte (or malformed) sequence is
// outside ASCII, so the ASCII bytes of the text are exactly its ASCII characters.
bool reads_as_literals(std::string_view pattern, std::optional<char32_t> esc) {
  if (pattern.empty() || pattern.front() != '%' || pattern.back() != '%' || (esc && *esc == '%')) return false;
  for (const char c : pattern) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || c == '_' || (esc && u == *esc)) return false;
  }
  return true;
}

// Whether a LIKE pattern (cut at its first NUL) reads 'lit%' (or 'lit%%...') with a non-empty ASCII
// literal that holds no '_' nor the escape: then the text matches exactly when it starts with the
// literal under ASCII case folding. A text's NUL inside that start fails the comparison, as the cut
// text, shorter than the literal, would; whatever follows the start, '%' matches.
bool reads_as_prefix(std::string_view pattern, std::optional<char32_t> esc) {
  const size_t first = pattern.find('%');
  if (first == 0 || first == std::string_view::npos || (esc && *esc == '%')) return false;
  if (pattern.find_first_not_of('%', first) != std::string_view::npos) return false;
  for (const char c : pattern.substr(0, first)) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || c == '_' || (esc && u == *esc)) return false;
  }
  return true;
}


// Whether `text` holds no NUL in its first `n` bytes. The matchers read a text only up to its first
// NUL; a literal (which holds none) found in the whole text at `at` lies before that NUL exactly
// when none comes before `at`, and it is then the first place in the cut text too.
// An empty text may have no bytes at all (a null data pointer), which memchr must not be given.
bool no_nul_before(std::string_view text, size_t n) { return n == 0 || std::memchr(text.data(), 0, n) == nullptr; }

}  // namespace

PatternMatcher::PatternMatcher(std::string_view pattern, bool glob, std::optional<char32_t> escape)
    : pattern_(cut(pattern)), escape_(escape), glob_(glob) {
  if (pattern.size() > kMaxPatternLength) {
    form_ = Form::TooComplex;
    return;
  }
  if (glob) return;
  if (reads_as_prefix(pattern_, escape)) {
    form_ = Form::Prefix;
    prefix_size_ = pattern_.find('%');
    letters_ = has_letters(pattern_.substr(0, prefix_size_));
    return;
  }
  if (!reads_as_literals(pattern_, escape)) return;
  size_t percents = 0;
  for (const char c : pattern_) percents += c == '%';
  form_ = Form::Literals;
  // One literal, the commonest form: one search.
  if (percents == 2 && pattern_.size() >= 3) {
    form_ = Form::Literal;
    letters_ = has_letters(pattern_.substr(1, pattern_.size() - 2));
    return;
  }
  // The literals between the '%'s (the pattern ends with one), when they are few.
  size_t count = 0;
  for (size_t start = 1, i; start < pattern_.size(); start = i + 1) {
    i = pattern_.find('%', start);
    if (i == start) continue;
    if (count == kKeptLiterals) return;
    const std::string_view lit = pattern_.substr(start, i - start);
    pieces_[count++] = Piece{static_cast<uint32_t>(start), static_cast<uint32_t>(lit.size()), has_letters(lit)};
  }
  piece_count_ = static_cast<uint8_t>(count);
}

Result<bool> PatternMatcher::too_complex() const {
  return make_error(NerthError::Constraint(glob_ ? "GLOB pattern too complex" : "LIKE or GLOB pattern too complex"));
}

bool PatternMatcher::test(std::string_view text) const {
  switch (form_) {
    case Form::TooComplex: break;  // never asked: matches answers the error
    case Form::Literal: {
      const std::string_view lit = pattern_.substr(1, pattern_.size() - 2);
      if (lit.size() > text.size()) return false;
      const size_t at = letters_ ? find_folded_letters(text, 0, lit) : text.find(lit);
      return at != std::string_view::npos && no_nul_before(text, at);
    }
    case Form::Prefix: {
      const size_t n = prefix_size_;
      if (text.size() < n) return false;
      if (!letters_) return std::memcmp(text.data(), pattern_.data(), n) == 0;
      for (size_t i = 0; i < n; ++i)
        if (fold_ascii(text[i]) != fold_ascii(pattern_[i])) return false;
      return true;
    }
    case Form::Literals: {
      size_t from = 0;
      if (piece_count_ != 0) {
        for (size_t k = 0; k < piece_count_; ++k) {
          const Piece& piece = pieces_[k];
          const std::string_view lit = pattern_.substr(piece.start, piece.size);
          const size_t found = find_folded(text, from, lit, piece.letters);
          if (found == std::string_view::npos) return false;
          from = found + lit.size();
        }
        return no_nul_before(text, from);
      }
      // The pattern ends with '%': every literal ends at a '%' found after it.
      for (size_t start = 1, i; start < pattern_.size(); start = i + 1) {
        i = pattern_.find('%', start);
        if (i > start) {
          const std::string_view lit = pattern_.substr(start, i - start);
          const size_t found = find_folded(text, from, lit, has_letters(lit));
          if (found == std::string_view::npos) return false;
          from = found + lit.size();
        }
      }
      // The literals' places rise: the last one's end bounds them all.
      return no_nul_before(text, from);
    }
    case Form::General: break;
  }
  const Syntax syntax = glob_ ? Syntax{'*', '?', '[', false} : Syntax{'%', '_', 0, true};
  return pattern_compare(pattern_, cut(text), syntax, glob_ ? std::nullopt : escape_) == Outcome::Match;
}

Result<bool> PatternCache::find_or_add(std::string_view pattern, bool glob, std::optional<char32_t> escape,
                                       std::string_view text) {
  for (size_t i = 0; i < kEntries; ++i) {
    const Entry& e = entries_[i];
    if (e.matcher && e.glob == glob && e.escape == escape && std::string_view(e.bytes) == pattern) {
      last_ = i;
      return e.matcher->matches(text);
    }
  }
  if (pattern.size() > kLongestKept) return PatternMatcher(pattern, glob, escape).matches(text);
  last_ = next_;
  next_ = (next_ + 1) % kEntries;
  Entry& e = entries_[last_];
  e.matcher.reset();
  e.bytes.assign(pattern);
  e.glob = glob;
  e.escape = escape;
  e.matcher.emplace(e.bytes, glob, escape);
  return e.matcher->matches(text);
}

Result<bool> exec_like(std::string_view pattern, std::string_view text, std::optional<char32_t> escape) {
  return PatternMatcher(pattern, false, escape).matches(text);
}

Result<bool> exec_glob(std::string_view pattern, std::string_view text) {
  return PatternMatcher(pattern, true, std::nullopt).matches(text);
}

}  // namespace vantu::core::functions
