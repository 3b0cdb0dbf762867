// Pieces the side-by-side benches share: a result's checksum over every value (order-insensitive, and
// in order for results whose order is total), libsqlite3 rows fed into it, process CPU time and the
// median of repetitions with its range.
#pragma once

#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

namespace bench {

// How reals are hashed, so that the engines' different ways of adding them up do not matter.
enum class Reals {
  // To 12 significant decimal digits.
  Digits12,
  // Integral reals as integers (a sum of reals on one side may be a sum of integers on the other),
  // others by their 40 leading mantissa bits. (Rounding to decimal digits would not do where data's
  // decimal fractions put many sums exactly halfway.)
  Mantissa40,
};

// One row's values hashed in order. `texts`, when set, receives each value as text.
struct RowHash {
  explicit RowHash(Reals reals = Reals::Digits12, std::vector<std::string>* texts = nullptr)
      : reals(reals), texts(texts) {}
  uint64_t h = 1469598103934665603ull;
  Reals reals;
  std::vector<std::string>* texts;

  void bytes(char kind, const void* p, size_t n) {
    hash(kind, p, n);
    if (texts) texts->emplace_back(static_cast<const char*>(p), n);
  }
  void null() {
    if (reals == Reals::Digits12) hash('n', nullptr, 0);
    else hash('n', "NULL", 4);
    if (texts) texts->emplace_back("NULL");
  }
  void integer(int64_t v) { text('i', fmt::format("{}", v)); }
  void real(double v) {
    if (reals == Reals::Digits12) return text('r', fmt::format("{:.12g}", v));
    if (v == static_cast<double>(static_cast<int64_t>(v)) && std::abs(v) < 1e15) return integer(static_cast<int64_t>(v));
    int exp = 0;
    const double mantissa = std::frexp(v, &exp);
    const std::string key = fmt::format("{}p{}", std::llround(std::ldexp(mantissa, 40)), exp);
    hash('r', key.data(), key.size());
    if (texts) texts->push_back(fmt::format("{:.17g}", v));
  }
  void text(char kind, const std::string& s) { bytes(kind, s.data(), s.size()); }

  // Column `c` of the row libsqlite3's statement stands on.
  void sqlite_column(sqlite3_stmt* st, int c) {
    switch (sqlite3_column_type(st, c)) {
      case SQLITE_NULL: null(); break;
      case SQLITE_INTEGER: integer(sqlite3_column_int64(st, c)); break;
      case SQLITE_FLOAT: real(sqlite3_column_double(st, c)); break;
      case SQLITE_TEXT: bytes('t', sqlite3_column_text(st, c), size_t(sqlite3_column_bytes(st, c))); break;
      default: bytes('b', sqlite3_column_blob(st, c), size_t(sqlite3_column_bytes(st, c))); break;
    }
  }
  // One of our engine's values (anything with is_null, is_integer, is_float, is_text and their readers).
  template <class V>
  void value(const V& v) {
    if (v.is_null()) null();
    else if (v.is_integer()) integer(v.as_integer());
    else if (v.is_float()) real(v.as_float_raw());
    else if (v.is_text()) bytes('t', v.as_text().data(), v.as_text().size());
    else bytes('b', v.as_blob().data(), v.as_blob().size());
  }
  void sqlite_row(sqlite3_stmt* st) {
    for (int c = 0, cols = sqlite3_column_count(st); c < cols; ++c) sqlite_column(st, c);
  }

 private:
  void hash(char kind, const void* p, size_t n) {
    mix(static_cast<uint8_t>(kind));
    const auto* b = static_cast<const uint8_t*>(p);
    size_t i = 0;
    // Long values (BLOBs of many KiB) eight bytes a step, so that hashing them does not hide the
    // reading of them.
    if (n >= 64)
      for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, b + i, 8);
        h = (h ^ w) * 1099511628211ull;
        h ^= h >> 29;
      }
    for (; i < n; ++i) mix(b[i]);
    mix(0xff);
  }
  void mix(uint8_t b) { h = (h ^ b) * 1099511628211ull; }
};

// The rows of one or more results: their count, the sum of their hashes (whatever their order) and
// their hashes chained in the order they came (for results whose order is total).
struct Checksum {
  size_t rows = 0;
  uint64_t unordered = 0;
  uint64_t ordered = 1469598103934665603ull;
  void add(const RowHash& r) {
    ++rows;
    unordered += r.h * 0x9e3779b97f4a7c15ull + (r.h >> 29);
    ordered = (ordered ^ r.h) * 0x100000001b3ull + (ordered >> 31);
  }
  // Whether two sides agree: in the values, and in their order when `in_order`.
  bool same(const Checksum& o, bool in_order) const {
    return rows == o.rows && unordered == o.unordered && (!in_order || ordered == o.ordered);
  }
};

// The process's CPU time over all its threads, in milliseconds.
inline double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The middle value (the mean of the two middle ones for an even count); 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "median [lowest-highest]" of the values.
inline std::string spread(const std::vector<double>& v, int decimals = 2) {
  if (v.empty()) return "-";
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return fmt::format("{:.{}f} [{:.{}f}-{:.{}f}]", median(v), decimals, *lo, decimals, *hi, decimals);
}

// The lowest and highest ratio ours / theirs over the repetitions (repetition i of each side), as
// "low-high": how far one repetition's ratio may stray from the ratio of the medians.
inline std::string ratio_range(const std::vector<double>& ours, const std::vector<double>& theirs) {
  double low = 0, high = 0;
  for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
    const double r = theirs[i] > 0 ? ours[i] / theirs[i] : 0;
    if (i == 0 || r < low) low = r;
    if (i == 0 || r > high) high = r;
  }
  return fmt::format("{:.2f}-{:.2f}", low, high);
}

// The ratio of the medians ours / theirs with the range of one repetition's ratio beside it, as
// "ratio [low-high]".
inline std::string ratio_text(const std::vector<double>& ours, const std::vector<double>& theirs) {
  const double m = median(theirs);
  return fmt::format("{:.2f} [{}]", m > 0 ? median(ours) / m : 0, ratio_range(ours, theirs));
}

// Wall and CPU time of one call, in milliseconds.
struct Timing {
  double wall_ms = 0, cpu_ms = 0;
};
template <class F>
Timing timed(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_ms();
  f();
  const double c = cpu_ms() - c0;
  return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(), c};
}

// The files and folders a run makes, removed when the process that made this object ends by
// returning from main or by std::exit (also on an error). A forked child that exits leaves them.
struct RunFiles {
  std::vector<std::filesystem::path> paths;
  pid_t owner = ::getpid();
  ~RunFiles() {
    if (::getpid() != owner) return;
    std::error_code ec;
    for (const auto& p : paths) std::filesystem::remove_all(p, ec);
  }
};

// The least-squares slope of log y over log x: the growth exponent of a cost y over sizes x (1.0 is
// linear).
inline double growth_exponent(const std::vector<std::pair<double, double>>& xy) {
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [x, y] : xy) {
    const double lx = std::log(x), ly = std::log(std::max(y, 1e-3));
    sx += lx, sy += ly, sxx += lx * lx, sxy += lx * ly;
  }
  const double k = double(xy.size());
  const double d = k * sxx - sx * sx;
  return d == 0 ? 0 : (k * sxy - sx * sy) / d;
}

// Per workload, (rows, libsqlite3's CPU ms, ours) at each size it ran at.
using GrowthRuns = std::map<std::string, std::vector<std::tuple<double, double, double>>>;

// The table of both sides' growth exponents, workloads in `order`, names padded to `width`.
inline void print_growth_exponents(const std::vector<std::string>& order, const GrowthRuns& growth, size_t sizes,
                                   int width) {
  fmt::print("\ngrowth exponent of CPU time over {} sizes (slope of log time over log rows; 1.0 is linear)\n", sizes);
  fmt::print("{:<{}} {:>10} {:>10}\n", "workload", width, "lite", "ours");
  for (const std::string& name : order) {
    std::vector<std::pair<double, double>> lite, ours;
    for (const auto& [x, l, o] : growth.at(name)) lite.emplace_back(x, l), ours.emplace_back(x, o);
    fmt::print("{:<{}} {:>10.2f} {:>10.2f}\n", name, width, growth_exponent(lite), growth_exponent(ours));
  }
}

// Whether a workload named `name` is one `--only` asks for: `only` empty, or its name holds TEXT or one
// of the texts of `A|B|...`.
inline bool named_by(const std::string& name, const std::string& only) {
  if (only.empty()) return true;
  for (size_t at = 0; at <= only.size();) {
    const size_t bar = std::min(only.find('|', at), only.size());
    if (name.find(only.substr(at, bar - at)) != std::string::npos) return true;
    at = bar + 1;
  }
  return false;
}

}  // namespace bench
