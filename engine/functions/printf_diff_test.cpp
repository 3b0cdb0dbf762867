// Differential tests of printf against libsqlite3: every conversion under each flag, with and without
// width and precision (given and from arguments), over integers, floats, texts, NULL and blobs. Every
// difference must be explained by one entry of kDeliberate (printf_diff_list.inc); an entry that
// explains nothing fails too.
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/functions/printf.hpp"
#include "engine/functions/sqlite_peer.hpp"

namespace vantu::core::functions::printf {
namespace {

using testing::Outcome;

struct Call {
  std::vector<Value> args;
  Outcome ours, sqlite;

  std::string_view format() const { return !args.empty() && args[0].is_text() ? args[0].as_text() : std::string_view(); }
  bool has(std::string_view s) const { return format().find(s) != std::string_view::npos; }
  char conv() const {
    std::string_view f = format();
    return f.empty() ? 0 : f.back();
  }
  const Value& arg() const {
    static const Value kNull{};
    return args.size() < 2 ? kNull : args.back();
  }
  bool float_arg(double x) const { return arg().is_float() && arg().as_float_raw() == x; }
};

struct Deliberate {
  const char* reason;
  std::function<bool(const Call&)> applies;
};

#include "printf_diff_list.inc"

Value T(std::string_view s) { return Value::from_text(s); }
Value I(int64_t i) { return Value::integer(i); }
Value F(double d) { return Value::from_f64(d); }

TEST(PrintfDiff, AgainstSqlite) {
  testing::Peer peer;
  std::vector<Call> calls;
  auto add = [&](std::vector<Value> args) { calls.push_back({std::move(args), {}, {}}); };

  const std::vector<Value> ints = {I(0), I(1), I(-1), I(42), I(-42), I(255), I(1234567), I(11), I(112), I(-21),
                                   I(std::numeric_limits<int64_t>::min()), I(std::numeric_limits<int64_t>::max()),
                                   F(3.9), F(-3.9), T("12abc"), T("99999999999999999999"), Value()};
  const std::vector<Value> floats = {F(0.0), F(3.14159), F(-1.5), F(2.675), F(0.5), F(2.5), F(1e-5), F(0.0001),
                                     F(123456789.0), F(100000.0), F(1000000.0), F(1234567.891), F(1e100),
                                     F(1e-300), F(1.0 / 3), F(-0.001), F(0.1), F(9.9999999), F(5e-324), I(7),
                                     T("2.5x"), Value(), F(1.7976931348623157e308), F(HUGE_VAL), F(-HUGE_VAL)};
  const std::vector<Value> texts = {T("hello"), T("h\xc3\xa9llo w\xc3\xb6rld"), T("It's"), T("say \"hi\""), T(""),
                                    T("a\nb\\c"), I(65), F(1.5), Value(),
                                    Value::from_blob(std::vector<uint8_t>{'a', 0, 'b'}),
                                    Value::from_blob(std::vector<uint8_t>{0xff, 'x'})};
  const char* flag_sets[] = {"", "-", "+", " ", "#", ",", "!", "0", "-0", "+0", "#0", ",0", "!#", "!0", "+ "};
  const char* widths[] = {"", "8", "1", "25"};
  const char* precisions[] = {"", ".0", ".3", ".", ".12", ".25"};
  struct Group { const char* convs; const std::vector<Value>* values; } groups[] = {
      {"diuxXopr", &ints}, {"feEgG", &floats}, {"csqQwz", &texts}};
  for (const Group& g : groups)
    for (const char* c = g.convs; *c; ++c)
      for (const char* fl : flag_sets)
        for (const char* w : widths)
          for (const char* p : precisions)
            for (const Value& v : *g.values) add({T(fmt::format("%{}{}{}{}", fl, w, p, *c)), v});
  // Widths and precisions from arguments.
  for (const char* f : {"%*d|", "%-*d|", "%.*f|", "%*.*s|", "%*s|", "%.*s|", "%0*d|"})
    for (int64_t w : {int64_t{5}, int64_t{-5}, int64_t{0}, int64_t{-2147483648}, int64_t{4294967301}, int64_t{2000000}})
      add({T(f), I(w), F(3.14159), T("abcdef")});
  for (const char* f : {"%d|%5d|%-5d|%05d|%+d|% d", "%d%%", "100%", "%5%", "a%5%b", "%-5%|", "%y", "", "ab%yc",
                        "%n", "%", "%5", "a%-", "%lld|%hd|%ld", "%s %s %s", "%c%c", "%.%d", "x%!5.2sy", "%!-6c|",
                        "%!.3s|", "%.3s|", "%6s|", "%!6s|", "%5c|"})
    add({T(f), I(42), T("h\xc3\xa9llo"), I(5)});
  add({Value()});
  add({I(123)});
  add({F(1.5)});
  add({Value::from_blob(std::vector<uint8_t>{'%', 'd'}), I(3)});

  for (Call& c : calls) {
    Result<Value> r = exec_printf(c.args);
    c.ours = r ? Outcome{false, std::move(*r)} : Outcome{true, {}};
    c.sqlite = peer.eval("printf", c.args);
  }
  testing::expect_differences_explained(calls, kDeliberate, [](const Call&) { return "printf"; });
  EXPECT_GT(calls.size(), 10000u);
}

}  // namespace
}  // namespace vantu::core::functions::printf
