// Bodies of the scalar functions on the cases where they are easiest to get wrong: NUL-cut texts,
// characters against bytes, substr positions, rounding ties, strict number reading, CAST, LIKE and
// GLOB patterns, quoting and escapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/functions/pattern.hpp"
#include "engine/functions/scalar.hpp"

namespace vantu::core::functions {
namespace {

std::string show(const Value& v) {
  switch (v.value_type()) {
    case ValueType::Null: return "NULL";
    case ValueType::Integer: return std::to_string(v.as_integer());
    case ValueType::Float: return fmt::format("r{}", v.as_float());
    case ValueType::Text: return fmt::format("'{}'", v.as_text());
    default: {
      std::string s = "x'";
      for (uint8_t b : v.as_blob()) s += fmt::format("{:02x}", b);
      return s + "'";
    }
  }
}
std::string show(const Result<Value>& v) { return v ? show(*v) : "error: " + v.error().to_string(); }

ValueRef T(std::string_view s) { return ValueRef::text(s); }
ValueRef I(int64_t i) { return ValueRef::integer(i); }
ValueRef R(double d) { return ValueRef::from_f64(d); }
ValueRef B(std::string_view s) { return ValueRef::blob({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
const ValueRef N = ValueRef::null();
using namespace std::string_view_literals;

TEST(ScalarBodies, Text) {
  const auto nul = "ab\0cd"sv;
  struct Case {
    std::string got, want;
  } cases[] = {
      {show(exec_length(T(nul))), "2"},
      {show(exec_octet_length(T(nul))), "5"},
      {show(exec_length(B("abc"))), "3"},
      {show(exec_length(I(-12))), "3"},
      {show(exec_length(T("ñandú"))), "5"},
      {show(exec_length(N)), "NULL"},
      {show(*exec_lower(T("\xc3\x80" "B"))), "'\xc3\x80" "b'"},
      {show(*exec_upper(B("a"))), "'A'"},
      {show(exec_trim(T("  a  "), std::nullopt, 0)), "'a'"},
      {show(exec_trim(T(" a\t"), std::nullopt, 0)), "'a\t'"},
      {show(exec_trim(T("xxaxx"), T("x"), 1)), "'axx'"},
      {show(exec_trim(T("abc"), T(""), 0)), "'abc'"},
      {show(exec_trim(T("abc"), N, 0)), "NULL"},
      {show(exec_trim(I(12300), I(0), 2)), "'123'"},
      {show(exec_instr(T("abc"), T(""))), "1"},
      {show(exec_instr(T("ñandú"), T("dú"))), "4"},
      {show(exec_instr(B("\x01\x02"), B("\x02"))), "2"},
      {show(exec_instr(N, T("a"))), "NULL"},
      {show(exec_instr(T("abc"), T("d"))), "0"},
      {show(exec_substring(T("abcde"), I(2), std::nullopt)), "'bcde'"},
      {show(exec_substring(T("abcde"), I(0), I(2))), "'a'"},
      {show(exec_substring(T("abcde"), I(-2), std::nullopt)), "'de'"},
      {show(exec_substring(T("abcde"), I(-2), I(-1))), "'c'"},
      {show(exec_substring(T("abcde"), I(3), I(-2))), "'ab'"},
      {show(exec_substring(T("abc"), I(-5), I(3))), "'a'"},
      {show(exec_substring(T("abc"), I(-5), I(-1))), "''"},
      // A start or a length counts by its low 32 bits: INT64_MAX reads as -1, INT64_MIN as 0,
      // 2^32 + 1 as 1, 2^31 as -2^31.
      {show(exec_substring(T("abc"), I(2), I(INT64_MAX))), "'a'"},
      {show(exec_substring(T("abc"), I(INT64_MIN), I(INT64_MIN))), "''"},
      {show(exec_substring(T("abc"), I(INT64_MIN), std::nullopt)), "'abc'"},
      {show(exec_substring(B("abc"), I(INT64_MIN), std::nullopt)), "x'616263'"},
      {show(exec_substring(T("abc"), I(INT64_MIN), I(3))), "'ab'"},
      {show(exec_substring(T("abc"), I(INT64_MIN + 1), I(1))), "'a'"},
      {show(exec_substring(T("abc"), I(INT64_MAX), std::nullopt)), "'c'"},
      {show(exec_substring(T("abcdef"), I((int64_t{1} << 32) + 2), I((int64_t{1} << 32) + 3))), "'bcd'"},
      {show(exec_substring(T("abc"), I(1), I(int64_t{1} << 31))), "''"},
      {show(exec_substring(T("abc"), I(-3000000000), std::nullopt)), "''"},
      {show(exec_substring(T("abc"), I(1), N)), "NULL"},
      {show(exec_substring(B("\x01\x02\x03"), I(2), I(1))), "x'02'"},
      {show(exec_substring(I(12345), I(2), I(2))), "'23'"},
      {show(exec_substring(T(nul), I(1), std::nullopt)), "'ab'"},
      {show(exec_substring(T("ñandú"), I(2), I(3))), "'and'"},
      // ASCII and multi-byte characters mixed, and bytes that are not a whole character (one each).
      {show(exec_substring(T("x\xffy\xc3\xa9z"), I(2), I(3))), "'\xffy\xc3\xa9'"},
      {show(exec_substring(T("ab\xc3"), I(-1), std::nullopt)), "'\xc3'"},
      {show(exec_substring(T("\xe2\x82\xac" "ab"), I(2), I(1))), "'a'"},
      {show(exec_replace(T("aaa"), T("aa"), T("b"))), "'ba'"},
      {show(exec_replace(T("abc"), T(""), T("x"))), "'abc'"},
      {show(exec_replace(I(123), I(2), I(9))), "'193'"},
      {show(exec_replace(T("a"), T("a"), N)), "NULL"},
      // An empty pattern (or one starting with U+0000) gives X back as it is, whatever Z holds; a
      // blob as a text of its bytes.
      {show(exec_replace(R(7.0), T(""), T("R"))), "r7"},
      {show(exec_replace(I(5), T(""), N)), "5"},
      {show(exec_replace(T("abc"), T(""), N)), "'abc'"},
      {show(exec_replace(I(7), B(std::string_view("\0a", 2)), T("r"))), "7"},
      {show(exec_replace(B("ab"), B(""), T("r"))), "'ab'"},
      {show(exec_replace(N, T(""), T("r"))), "NULL"},
      {show(exec_replace(T("abc"), N, T("r"))), "NULL"},
      {show(exec_unicode(T(""))), "NULL"},
      {show(exec_unicode(T("é"))), "233"},
      {show(exec_unicode(I(5))), "53"},
      {show(exec_soundex(T("Robert"))), "'R163'"},
      {show(exec_soundex(T("Tymczak"))), "'T522'"},
      {show(exec_soundex(T("Pfister"))), "'P236'"},
      {show(exec_soundex(T("Ashcraft"))), "'A261'"},
      {show(exec_soundex(T("O'Hara"))), "'?000'"},
      {show(exec_soundex(T("Lloyd"))), "'L300'"},
      {show(exec_concat(B("A"), B("B"))), "x'4142'"},
      {show(exec_concat(B("A"), T("b"))), "'Ab'"},
      {show(exec_concat(T("a"), N)), "NULL"},
      {show(exec_concat_ws(std::vector<ValueRef>{T(","), T("a"), B("A"), N, T("b")})), "'a,b'"},
      {show(exec_concat_ws(std::vector<ValueRef>{B(","), T("a")})), "NULL"},
      {show(exec_concat_ws(std::vector<ValueRef>{I(1), T("a"), T("b")})), "'a1b'"},
      {show(exec_char(std::vector<ValueRef>{I(72), N, I(105)})), std::string("'H\0i'", 5)},
      {show(exec_char(std::vector<ValueRef>{I(-1), R(1.5), I((int64_t{1} << 32) + 65)})), "'\xef\xbf\xbd" "A'"},
      {show(exec_string_reverse(T("ab\xc3\xa7"))), "'\xc3\xa7" "ba'"},
      {show(exec_string_reverse(I(12))), "'21'"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The cut a row loop takes (a text, a start of 1 or more, a length absent or not negative) reads
// the text only as far as the cut's end: it must give what the general substr gives, over texts of
// one-byte, multi-byte, malformed and NUL-cut characters (a NUL after ASCII bytes, after a longer
// character, or cutting one short) and cuts before, across and past the end;
// every other call is left to the general path.
TEST(ScalarBodies, SubstringOfTextMatchesSubstr) {
  const std::string_view texts[] = {""sv, "a"sv, "abcde"sv, "ñandú"sv, "x\xffy\xc3\xa9z"sv, "ab\xc3"sv,
                                    "ab\0cd"sv, "\xe2\x82\xac" "ab"sv, "ab\xc3\0d"sv, "a\xc3\xa9\0z\xc3\xa9"sv};
  const int64_t starts[] = {1, 2, 3, 5, 6, 100, INT32_MAX};
  const std::optional<int64_t> lengths[] = {std::nullopt, 0, 1, 2, 3, 10, INT32_MAX};
  for (std::string_view t : texts)
    for (int64_t s : starts)
      for (std::optional<int64_t> l : lengths) {
        const std::optional<ValueRef> len = l ? std::optional<ValueRef>(I(*l)) : std::nullopt;
        const auto cut = substring_of_text(T(t), I(s), len);
        const std::string what = fmt::format("substr('{}', {}, {})", t, s, l ? std::to_string(*l) : "-");
        ASSERT_TRUE(cut.has_value()) << what;
        EXPECT_EQ(fmt::format("'{}'", *cut), show(exec_substring(T(t), I(s), len))) << what;
      }
  struct Declined {
    ValueRef v, start;
    std::optional<ValueRef> length;
  } declined[] = {{T("abc"), I(0), std::nullopt}, {T("abc"), I(-1), I(2)},   {T("abc"), I(2), I(-1)},
                  {T("abc"), R(2.0), I(1)},       {T("abc"), I(1), R(1.0)},  {T("abc"), I(1), N},
                  {B("abc"), I(1), I(1)},         {I(123), I(1), I(1)},      {N, I(1), I(1)},
                  // Beyond 32 bits the general path reduces the start or length first.
                  {T("abc"), I(int64_t{1} << 31), std::nullopt}, {T("abc"), I(1), I(INT64_MAX)},
                  {T("abc"), I((int64_t{1} << 32) + 1), I(1)}};
  for (const auto& d : declined) EXPECT_FALSE(substring_of_text(d.v, d.start, d.length).has_value());
}

TEST(ScalarBodies, Numbers) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {show(exec_abs(I(INT64_MIN))), "error: Runtime error: integer overflow"},
      {show(exec_abs(I(-3))), "3"},
      {show(exec_abs(R(-0.0))), "r0"},
      {show(exec_abs(T("-12abc"))), "r12"},
      {show(exec_abs(T("x"))), "r0"},
      {show(*exec_sign(T("-2.5"))), "-1"},
      {exec_sign(T("5x")).has_value() ? "some" : "none", "none"},
      {show(exec_round(R(0.25), I(1))), "r0.2"},
      {show(exec_round(R(0.35), I(1))), "r0.3"},
      {show(exec_round(R(2.5), std::nullopt)), "r3"},
      {show(exec_round(R(-2.5), std::nullopt)), "r-3"},
      {show(exec_round(R(2.675), I(2))), "r2.67"},
      {show(exec_round(R(1.5), R(2.9))), "r1.5"},
      {show(exec_round(R(1e17 + 0.5), I(3))), "r1e+17"},
      {show(exec_round(N, I(3))), "NULL"},
      {show(exec_math_unary(I(7), MathFunc::Floor)), "7"},
      {show(exec_math_unary(T("7"), MathFunc::Ceil)), "7"},
      {show(exec_math_unary(T("7x"), MathFunc::Ceil)), "NULL"},
      {show(exec_math_unary(R(-1), MathFunc::Sqrt)), "NULL"},
      {show(exec_math_unary(I(0), MathFunc::Ln)), "NULL"},
      {show(exec_math_unary(I(1000), MathFunc::Log10)), "r2.9999999999999996"},
      {show(exec_math_log(I(1000), std::nullopt)), "r3"},
      {show(exec_math_log(I(8), I(2))), "r3"},
      {show(exec_math_log(I(8), I(1))), "NULL"},
      {show(exec_math_log(I(8), R(0.5))), "NULL"},
      {show(exec_math_binary(I(5), I(0), MathFunc::Mod)), "NULL"},
      {show(exec_math_binary(I(7), I(2), MathFunc::Mod)), "r1"},
      {show(exec_math_binary(I(-8), R(1.0 / 3), MathFunc::Pow)), "NULL"},
      {show(exec_max(std::vector<ValueRef>{I(1), R(1.0)})), "1"},
      {show(exec_max(std::vector<ValueRef>{R(1.0), I(1)})), "r1"},
      {show(exec_min(std::vector<ValueRef>{I(3), N, I(1)})), "NULL"},
      {show(exec_max(std::vector<ValueRef>{I(3), T("a"), B("a")})), "x'61'"},
      {show(exec_nullif(I(1), R(1.0))), "NULL"},
      {show(exec_nullif(T("1"), I(1))), "'1'"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ScalarBodies, Cast) {
  struct Case {
    ValueRef v;
    const char* type;
    const char* want;
  } cases[] = {
      {N, "INTEGER", "NULL"},
      {T(" 12abc"), "INTEGER", "12"},
      {T("abc"), "INTEGER", "0"},
      {T("-"), "INTEGER", "0"},
      {T("1e5"), "INTEGER", "1"},
      {T("99999999999999999999"), "INTEGER", "9223372036854775807"},
      {T("-99999999999999999999"), "INTEGER", "-9223372036854775808"},
      {R(-1.9), "INTEGER", "-1"},
      {R(1e300), "BIGINT", "9223372036854775807"},
      {R(-1e300), "INTEGER", "-9223372036854775808"},
      {T("1.5x"), "REAL", "r1.5"},
      {T("x"), "DOUBLE", "r0"},
      {I(3), "FLOAT", "r3"},
      {B("1.5"), "REAL", "r1.5"},
      {T("abc"), "NUMERIC", "0"},
      {T(" 42 "), "DECIMAL", "42"},
      {R(1.5), "NUMERIC", "r1.5"},
      {R(1.5), "TEXT", "'1.5'"},
      {B("\xc3"), "VARCHAR(10)", "'\xc3'"},  // the blob's bytes, UTF-8 or not
      {I(12), "BLOB", "x'3132'"},
      {T("é"), "", "x'c3a9'"},
      {I(7), "FLOATING POINT", "7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(exec_cast(c.v, c.type)), c.want) << c.type;
    // A compiled CAST passes the affinity the type name has.
    EXPECT_EQ(show(exec_cast(c.v, affinity_of_type_name(c.type))), c.want) << c.type;
  }
}

TEST(ScalarBodies, LikeAndGlob) {
  struct Case {
    const char* pattern;
    const char* text;
    bool glob;
    bool want;
  } cases[] = {
      {"abc", "ABC", false, true},    {"a%", "abc", false, true},     {"%c", "abc", false, true},
      {"%b%", "abc", false, true},    {"a_c", "abc", false, true},    {"a_c", "ac", false, false},
      {"%", "", false, true},         {"_", "", false, false},        {"%a%b%c%", "xaybzc", false, true},
      {"%aab", "aaab", false, true},  {"é_", "éx", false, true},      {"É", "é", false, false},
      {"abc", "ABC", true, false},    {"a*", "abc", true, true},      {"*c", "abc", true, true},
      {"a?c", "abc", true, true},     {"[a-c]x", "bx", true, true},   {"[^0-9]", "5", true, false},
      {"[]x]", "]", true, true},      {"[a-]", "-", true, true},      {"[z-a]", "m", true, false},
      {"[a-c-e]", "-", true, true},   {"[abc", "a", true, false},     {"*a*b", "xaxbxb", true, true},
      {"a*", "b", true, false},       {"*", "", true, true},
      // '%literal%' with an ASCII literal: a folded search of the text.
      {"%B9%", "key0b900", false, true}, {"%99%", "9x9", false, false}, {"%abc%", "ab", false, false},
      {"%xy%", "x\xc3y", false, false},  {"%xy%", "\xc3xy", false, true}, {"%ba%", "abba", false, true},
      {"%é%", "xÉx", false, false},     {"%a_%", "a", false, false},   {"%*%", "a*b", false, true},
      {"%aBc%", "xxAbCx", false, true}, {"%abd%", "xABCx", false, false},
      // ... and a literal without letters, searched as it is.
      {"%1-2%", "x11-2", false, true},  {"%.5%", "0.45", false, false}, {"%99%", "1099", false, true},
      {"%9 9%", "9\t9", false, false},
      // 'literal%': the text's start compared under folding, whatever follows it.
      {"PROMO%", "promo burnished", false, true}, {"forest%", "Forest green", false, true},
      {"forest%", "fores", false, false},          {"ab%", "xab", false, false},
      {"ab%%", "AB", false, true},                 {"a%", "a\xc3", false, true},
      {"é%", "éx", false, true},                   {"é%", "Éx", false, false},
      {"a_%", "a", false, false},                  {"a_%", "ax", false, true},
      {"12%", "12x", false, true},                 {"12%", "1 2", false, false},
      {"[%", "[x", false, true},                   {"a%", "\xc3" "a", false, false},
  };
  for (const auto& c : cases) {
    auto r = c.glob ? exec_glob(c.pattern, c.text) : exec_like(c.pattern, c.text, std::nullopt);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.want) << c.pattern << " / " << c.text;
  }
  // An empty text with no bytes behind it (as a record gives it) against each pattern form.
  for (const std::string_view pattern : {"%"sv, "%%"sv, "%%%"sv, "%a%"sv, "a%"sv, ""sv, "_"sv})
    EXPECT_EQ(*exec_like(pattern, std::string_view(), std::nullopt), pattern.find_first_not_of('%') == pattern.npos)
        << pattern;
  EXPECT_TRUE(*exec_like("a\\%", "a%", U'\\'));
  EXPECT_FALSE(*exec_like("a\\%", "ab", U'\\'));
  EXPECT_FALSE(*exec_like("a\\", "a", U'\\'));
  // An escape character inside '%...%', or '%' as the escape, keeps the general reading.
  EXPECT_TRUE(*exec_like("%a\\b%", "xaby", U'\\'));
  EXPECT_FALSE(*exec_like("%a\\b%", "xa\\by", U'\\'));
  EXPECT_FALSE(*exec_like("%a%", "a", U'%'));
  EXPECT_EQ(exec_like(std::string(50001, '%'), "a", std::nullopt).error().to_string(),
            "Runtime error: LIKE or GLOB pattern too complex");
  EXPECT_EQ(exec_glob(std::string(50001, '*'), "a").error().to_string(), "Runtime error: GLOB pattern too complex");
}

// LIKE `like` answers each text (and the text in capitals) as GLOB `glob` answers the text.
void expect_like_reads_as_glob(const std::string& like, const std::string& glob, const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    std::string upper = text;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool want = *exec_glob(glob, text);
    ASSERT_EQ(*exec_like(like, text, std::nullopt), want) << like << " / " << text;
    ASSERT_EQ(*exec_like(like, upper, std::nullopt), want) << like << " / " << upper;
  }
}

// Every string over `alphabet` of at most `longest` characters, shortest first.
std::vector<std::string> all(std::string_view alphabet, size_t longest) {
  std::vector<std::string> out = {""};
  for (size_t from = 0; from < out.size(); ++from)
    if (out[from].size() < longest)
      for (const char c : alphabet) out.push_back(out[from] + c);
  return out;
}

// A LIKE pattern of literals between '%' is searched literal by literal. Every such pattern over a
// small alphabet against every short text: without capitals, LIKE reads as GLOB with '*' (the
// general matcher), and capitals in the text change nothing.
TEST(ScalarBodies, LikeLiteralsBetweenPercentsReadAsTheGeneralMatcher) {
  const std::vector<std::string> texts = all("abx", 6);
  size_t patterns = 0;
  for (const std::string& inner : all("ab%", 5)) {
    const std::string like = "%" + inner + "%";
    std::string glob = like;
    std::replace(glob.begin(), glob.end(), '%', '*');
    ++patterns;
    expect_like_reads_as_glob(like, glob, texts);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(patterns, 364u);
  // Texts with characters beyond ASCII around the literals.
  EXPECT_TRUE(*exec_like("%special%requests%", "xx SPÉCIAL special\xc3 requestS", std::nullopt));
  EXPECT_FALSE(*exec_like("%special%requests%", "requests special", std::nullopt));
  EXPECT_FALSE(*exec_like("%ab%ab%", "xabax", std::nullopt));
}

// Each of `likes` (patterns of '%' and literals) answers, for every text, what GLOB answers with '*'
// for '%' over the pattern and the text in lower case; `matched` counts the pairs that match.
void expect_likes_read_as_lower_globs(const std::vector<std::string>& likes, const std::vector<std::string>& texts,
                                      size_t& matched) {
  const auto lowered = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  for (const std::string& like : likes) {
    std::string glob = like;
    std::replace(glob.begin(), glob.end(), '%', '*');
    glob = lowered(glob);
    for (const std::string& text : texts) {
      const bool want = *exec_glob(glob, lowered(text));
      ASSERT_EQ(*exec_like(like, text, std::nullopt), want) << like << " / " << text;
      matched += want;
    }
  }
}

// The '%literal%' searches over texts longer than a few words, where they look at many places at a
// time: literals of one to four characters (letters in either case, and others, some of which differ
// from another only in the bit that tells a letter's case) and pairs of them
// against texts of every length up to 70 with the literal's characters placed anywhere (near both
// ends, across any block boundary), each answered as GLOB over the text in lower case.
TEST(ScalarBodies, LikeLiteralsInLongTextsReadAsTheGeneralMatcher) {
  std::mt19937 rng(7);
  const std::string_view bytes = "abAB-x.@`\xc3";
  std::vector<std::string> texts;
  for (size_t n = 0; n <= 70; ++n)
    for (int k = 0; k < 12; ++k) {
      std::string t;
      for (size_t i = 0; i < n; ++i) t += bytes[rng() % (k < 6 ? 3 : bytes.size())];
      texts.push_back(std::move(t));
    }
  const std::vector<std::string> likes = {"%a%",    "%ab%",   "%Ab%",     "%ba-%",   "%-a%",    "%a-b%", "%x.%",
                                          "%aab%",  "%abab%", "%bAaB%",   "%ab%ba%", "%a%-b%",  "%.x%",  "%--%",
                                          "%abb%a%", "%b-%", "%aaaa%", "%a%b%a%", "%@a%",   "%b@%"};
  size_t matched = 0;
  expect_likes_read_as_lower_globs(likes, texts, matched);
  // Neither all nor none: both answers are tried for every literal.
  EXPECT_GT(matched, likes.size() * texts.size() / 4);
  EXPECT_LT(matched, likes.size() * texts.size() * 3 / 4);
}

// Patterns of several literals between '%', some with letters and some without, in any order, from
// as few as the matcher keeps found once to more than it keeps (found again for each text), each
// answered as GLOB over the text in lower case.
TEST(ScalarBodies, LikeLiteralsKeptOrNotReadAsTheGeneralMatcher) {
  std::mt19937 rng(11);
  const std::string_view bytes = "abAB-.@x";
  std::vector<std::string> texts;
  for (size_t n = 0; n <= 40; ++n)
    for (int k = 0; k < 40; ++k) {
      std::string t;
      for (size_t i = 0; i < n; ++i) t += bytes[rng() % bytes.size()];
      texts.push_back(std::move(t));
    }
  const std::vector<std::string> likes = {"%-%a%", "%.%B%-%", "%a%-%B%.%", "%-%a%.%b%", "%a%b%-%b%a%", "%-%.%a%@%b%x%",
                                          "%@%A%%-%b%", "%ab%.%-%Ba%@x%"};
  size_t matched = 0;
  expect_likes_read_as_lower_globs(likes, texts, matched);
  EXPECT_GT(matched, likes.size() * texts.size() / 20);
  EXPECT_LT(matched, likes.size() * texts.size() * 3 / 4);
}

// A LIKE pattern of a literal then '%' compares the text's start. Every pattern over a small
// alphabet with '%' and '_' against every short text, as the '%literal%' test above reads them:
// without capitals LIKE reads as GLOB with '*' and '?', and capitals in the text change nothing.
TEST(ScalarBodies, LikePrefixesReadAsTheGeneralMatcher) {
  const std::vector<std::string> texts = all("abx", 5);
  size_t prefixes = 0;
  for (const std::string& inner : all("ab_%", 4)) {
    const std::string like = inner + "%";
    std::string glob = like;
    std::replace(glob.begin(), glob.end(), '%', '*');
    std::replace(glob.begin(), glob.end(), '_', '?');
    prefixes += !inner.empty() && inner.find_first_of("_%") == std::string::npos;
    expect_like_reads_as_glob(like, glob, texts);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(prefixes, 30u);
  // An escape inside the literal, or '%' as the escape, keeps the general reading.
  EXPECT_TRUE(*exec_like("a!_%", "a_x", U'!'));
  EXPECT_FALSE(*exec_like("a!_%", "abx", U'!'));
  EXPECT_FALSE(*exec_like("ab%", "abx", U'%'));
  EXPECT_TRUE(*exec_like("ab%%", "ab%", U'%'));
  EXPECT_FALSE(*exec_like("ab%%", "abx", U'%'));
}

// A text is read up to its first NUL. The '%literal%' searches look through the whole text and
// then check where the NUL lies: each case agrees with GLOB (the general matcher) over the text in
// lower case.
TEST(ScalarBodies, LikeLiteralsStopAtTheTextsNul) {
  struct Case {
    const char* like;
    std::string_view text;
    bool want;
  } cases[] = {
      {"%99%", "9\0" "99"sv, false}, {"%99%", "99\0x"sv, true},     {"%99%", "\0" "99"sv, false},
      {"%ab%", "xAB\0"sv, true},     {"%ab%", "x\0ab"sv, false},     {"%ab%", "a\0b"sv, false},
      {"%ab%cd%", "ab\0cd"sv, false}, {"%ab%cd%", "abcd\0ab"sv, true}, {"%a%b%", "ab\0"sv, true},
      {"%a%b%", "a\0b"sv, false},     {"%%", "\0"sv, true},           {"%1%", "1\0"sv, true},
      {"ab%", "AB\0x"sv, true},       {"ab%", "a\0b"sv, false},       {"ab%", "\0ab"sv, false},
      {"1%", "1\0"sv, true},
  };
  for (const auto& c : cases) {
    std::string glob = c.like;
    std::replace(glob.begin(), glob.end(), '%', '*');
    std::string lower(c.text);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string shown = fmt::format("{} / {:?}", c.like, c.text);
    EXPECT_EQ(*exec_like(c.like, c.text, std::nullopt), c.want) << shown;
    EXPECT_EQ(*exec_glob(glob, lower), c.want) << shown;
  }
}

// The cache answers as the plain functions whatever the order of calls: more patterns than entries,
// patterns of the same length, the same bytes under LIKE and GLOB or with and without an escape,
// and a pattern too long to keep.
TEST(ScalarBodies, PatternCacheAnswersAsThePlainMatchers) {
  struct Call {
    std::string pattern;
    bool glob;
    std::optional<char32_t> escape;
  };
  const std::string long_pattern = "%" + std::string(PatternCache::kLongestKept, 'a') + "%";
  const std::vector<Call> calls = {
      {"%ab%", false, std::nullopt}, {"%ba%", false, std::nullopt}, {"%ab%", true, std::nullopt},
      {"*ab*", true, std::nullopt},  {"a_b", false, std::nullopt},  {"a_b", false, U'_'},
      {"a*b", true, std::nullopt},   {"A%", false, std::nullopt},   {"%ab%", false, U'b'},
      {long_pattern, false, std::nullopt},
  };
  const std::vector<std::string> texts = {"ab", "xABy", "a_b", "ba", "axb", "*ab*", "a%", "a*b", "%ab%",
                                          std::string(PatternCache::kLongestKept + 2, 'a')};
  PatternCache cache;
  size_t checked = 0;
  // Rounds that walk the calls in a different order each time (steps prime to their count), so that
  // entries are replaced and found again in every slot.
  for (const size_t step : {1, 3, 7, 9})
    for (size_t k = 0; k < calls.size() * 2; ++k) {
      const Call& c = calls[(k * step) % calls.size()];
      for (const std::string& t : texts) {
        const bool want = *(c.glob ? exec_glob(c.pattern, t) : exec_like(c.pattern, t, c.escape));
        ASSERT_EQ(*cache.matches(c.pattern, c.glob, c.escape, t), want)
            << c.pattern << (c.glob ? " glob" : " like") << (c.escape ? " escaped" : "") << " / " << t;
        ++checked;
      }
    }
  EXPECT_EQ(checked, 4u * 20u * 10u);
  EXPECT_EQ(cache.matches(std::string(50001, '%'), false, std::nullopt, "a").error().to_string(),
            "Runtime error: LIKE or GLOB pattern too complex");
}

// The last pattern is found again only by the same bytes: for every length around the word-sized
// comparisons, a pattern differing from the kept one in a single byte (any one) is a miss and is then
// answered as the plain matcher answers; the same bytes under the other syntax or kept with an
// escape are misses too.
TEST(ScalarBodies, PatternCacheFindsTheLastPatternOnlyByItsBytes) {
  PatternCache cache;
  size_t checked = 0;
  size_t places = 0;
  for (size_t n = 1; n <= 34; ++n) {
    std::string kept(n, 'a');
    kept.front() = '%';
    kept.back() = '%';
    ASSERT_TRUE(cache.matches(kept, false, std::nullopt, "xay").has_value());
    ASSERT_NE(cache.last_usable(kept, false), nullptr) << n;
    EXPECT_EQ(cache.last_usable(kept, true), nullptr) << n;
    for (size_t at = 0; at < n; ++at) {
      ++places;
      std::string other = kept;
      other[at] = other[at] == 'a' ? 'b' : '_';
      EXPECT_EQ(cache.last_usable(other, false), nullptr) << n << " at " << at;
      for (const std::string text : {"xay", "b", "xby", "ab"}) {
        EXPECT_EQ(*cache.matches(other, false, std::nullopt, text), *exec_like(other, text, std::nullopt))
            << other << " / " << text;
        // Back to the kept pattern, the last one again.
        EXPECT_EQ(*cache.matches(kept, false, std::nullopt, text), *exec_like(kept, text, std::nullopt))
            << kept << " / " << text;
        ++checked;
      }
    }
  }
  EXPECT_EQ(places, 34u * 35u / 2u);
  EXPECT_EQ(checked, places * 4u);
  ASSERT_TRUE(cache.matches("%a%", false, U'!', "a").has_value());
  EXPECT_EQ(cache.last_usable("%a%", false), nullptr);
  // A matched pattern answers through the fast check as through the cache.
  ASSERT_TRUE(cache.matches("a*", true, std::nullopt, "a").has_value());
  const PatternMatcher* glob = cache.last_usable("a*", true);
  ASSERT_NE(glob, nullptr);
  EXPECT_TRUE(glob->test("abc"));
  EXPECT_FALSE(glob->test("bac"));
}

TEST(ScalarBodies, QuotingAndBlobs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {show(exec_quote(N)), "'NULL'"},
      {show(exec_quote(T("it's"))), "''it''s''"},
      {show(exec_quote(T("a\0b"sv))), "''a''"},
      {show(exec_quote(B(""))), "'X'''"},
      {show(exec_quote(B("\x01\xab"))), "'X'01AB''"},
      {show(exec_quote(R(0.1))), "'0.1'"},
      {show(exec_unistr_quote(T("a\nb'"))), "'unistr('a\\u000ab''')'"},
      {show(exec_unistr(T("a\\0062\\u0063\\U00000064\\+000065\\\\"))), "'abcde\\'"},
      {show(exec_unistr(T("\\d800"))), "error: Parse error: invalid Unicode escape"},
      {show(exec_unistr(T("\\x"))), "error: Parse error: invalid Unicode escape"},
      {show(exec_unistr(T("\\"))), "error: Parse error: invalid Unicode escape"},
      {show(exec_hex(I(10))), "'3130'"},
      {show(exec_hex(N)), "''"},
      {show(exec_unhex(T("41a"), std::nullopt)), "NULL"},
      {show(exec_unhex(T("4142"), std::nullopt)), "x'4142'"},
      {show(exec_unhex(T("41 42-"), T(" -"))), "x'4142'"},
      {show(exec_unhex(T("4 142"), T(" "))), "NULL"},
      {show(exec_unhex(T("4142"), I(1))), "NULL"},
      {show(exec_zeroblob(I(3))), "x'000000'"},
      {show(exec_zeroblob(T("5.0"))), "x''"},
      {show(exec_zeroblob(I(1000000001))), "error: Runtime error: string or blob too big"},
      {show(exec_randomblob(I(-5), [](std::span<uint8_t> b) { std::fill(b.begin(), b.end(), 7); })), "x'07'"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace vantu::core::functions
