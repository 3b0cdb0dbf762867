// The sqllogictest runner: executes sqllogictest script files through the engine (as the engine
// named "sqlite": `onlyif sqlite` records apply, `skipif sqlite` records and other engines' `onlyif`
// records are skipped) and reports, per file and in total, the records passed, failed and skipped.
//
//   vantu_slt [--peer] [--known-bad FILE] [--budget FILE] [--max-records N] [--verbose] FILE...
//
// --peer runs the files through libsqlite3 instead (a check of the runner itself). A failed record
// listed in the known-bad file ("<file name>:<line> <reason>", the file name as given after its
// last "sqllogictest/") is counted as known and does not fail the run; a listed record that passes,
// or an entry of a file run that names no record of it, fails the run, so the list cannot go stale. The budget file allows a file, while features it uses
// are still being built, up to a number of failures ("<file name> <count> <reason>"); a file over its
// budget fails the run, one under it is reported so the budget can be lowered. --max-records stops
// each file after N records. The exit status is 0 when every failure is known or within its file's
// budget, 1 otherwise, 2 on bad usage.
//
// Printing follows the reference harness: NULL as "NULL"; T as the text ("(empty)" for an empty
// string, bytes outside ' '..'~' as '@'); I as the value converted to a 32-bit integer; R as "%.3f"
// with at most 16 significant digits. Results with more values than the hash threshold compare as
// "N values hashing to <md5 of each value and a newline>".
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/differential/engines.hpp"

namespace vantu::testbench {
namespace {

std::string md5_hex(const std::vector<std::string>& values) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  for (const std::string& v : values) {
    EVP_DigestUpdate(ctx, v.data(), v.size());
    EVP_DigestUpdate(ctx, "\n", 1);
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx, d, &n);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", d[i]);
    hex += b;
  }
  return hex;
}

// The leading number of a text, as the reference engine converts text to a number.
double text_to_double(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

int64_t to_int64(const Cell& c) {
  switch (c.kind) {
    case Cell::Kind::Integer: return c.i;
    case Cell::Kind::Real:
      if (std::isnan(c.r)) return 0;
      if (c.r <= -9223372036854775808.0) return INT64_MIN;
      if (c.r >= 9223372036854775808.0) return INT64_MAX;
      return static_cast<int64_t>(c.r);
    case Cell::Kind::Text:
    case Cell::Kind::Blob: {
      const char* p = c.s.c_str();
      while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
      const char* q = p + (*p == '+' || *p == '-');
      while (*q >= '0' && *q <= '9') ++q;
      if (*q == '.' || *q == 'e' || *q == 'E') return to_int64(Cell{Cell::Kind::Real, 0, text_to_double(c.s), {}});
      return std::strtoll(p, nullptr, 10);
    }
    default: return 0;
  }
}

double to_double(const Cell& c) {
  switch (c.kind) {
    case Cell::Kind::Integer: return static_cast<double>(c.i);
    case Cell::Kind::Real: return c.r;
    case Cell::Kind::Text:
    case Cell::Kind::Blob: return text_to_double(c.s);
    default: return 0;
  }
}

// "%.3f" keeping at most 16 significant digits, the rest printed as zeros.
std::string format_real(double x) {
  char buf[400];
  if (std::fabs(x) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.3f", x);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%.15e", x);  // d.ddddddddddddddde+XX
  std::string m(buf);
  const size_t e = m.find('e');
  const int exp = std::atoi(m.c_str() + e + 1);
  std::string digits;
  for (size_t i = 0; i < e; ++i)
    if (m[i] >= '0' && m[i] <= '9') digits += m[i];
  std::string out = x < 0 ? "-" : "";
  const int int_digits = exp + 1;
  for (int i = 0; i < int_digits; ++i) out += i < static_cast<int>(digits.size()) ? digits[static_cast<size_t>(i)] : '0';
  out += '.';
  for (int i = 0; i < 3; ++i) {
    const int k = int_digits + i;
    out += k < static_cast<int>(digits.size()) ? digits[static_cast<size_t>(k)] : '0';
  }
  return out;
}

std::string print_value(const Cell& c, char type) {
  if (c.kind == Cell::Kind::Null) return "NULL";
  switch (type) {
    case 'I': return std::to_string(static_cast<int32_t>(static_cast<uint64_t>(to_int64(c)) & 0xffffffffu));
    case 'R': return format_real(to_double(c));
    default: {
      std::string s;
      if (c.kind == Cell::Kind::Integer) s = std::to_string(c.i);
      else if (c.kind == Cell::Kind::Real) {
        char b[64];
        std::snprintf(b, sizeof b, "%.15g", c.r);
        s = b;
        if (s.find_first_of(".eni") == std::string::npos) s += ".0";
      } else s = c.s;
      if (s.empty()) return "(empty)";
      for (char& ch : s)
        if (static_cast<unsigned char>(ch) < ' ' || static_cast<unsigned char>(ch) > '~') ch = '@';
      return s;
    }
  }
}

struct Counts {
  size_t passed = 0, failed = 0, known = 0, skipped = 0, stale = 0;
};

struct KnownBad {
  std::map<std::string, std::string> reasons;  // "file:line" -> reason
  std::set<std::string> seen;
};

std::string short_name(const std::string& path) {
  const size_t p = path.rfind("sqllogictest/");
  return p == std::string::npos ? path : path.substr(p + 13);
}

class FileRun {
 public:
  FileRun(const std::string& path, Engine& engine, KnownBad& known, size_t max_records, bool verbose)
      : path_(path), name_(short_name(path)), engine_(engine), known_(known), max_records_(max_records), verbose_(verbose) {}

  Counts run() {
    std::ifstream in(path_);
    if (!in) {
      std::fprintf(stderr, "%s: cannot read\n", path_.c_str());
      ++counts_.failed;
      return counts_;
    }
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines_.push_back(line);
    }
    size_t i = 0;
    size_t records = 0;
    while (i < lines_.size()) {
      // Skip blank lines and comments between records.
      if (lines_[i].empty() || lines_[i][0] == '#') {
        ++i;
        continue;
      }
      const size_t start = i;
      size_t end = start;
      while (end < lines_.size() && !lines_[end].empty()) ++end;
      if (max_records_ && records >= max_records_) break;
      if (!record(start, end)) break;  // halt
      ++records;
      i = end;
    }
    return counts_;
  }

 private:
  void fail(size_t line, const std::string& why) {
    const std::string key = fmt_key(line);
    if (auto it = known_.reasons.find(key); it != known_.reasons.end()) {
      known_.seen.insert(key);
      ++counts_.known;
      if (verbose_) std::printf("%s: known failure: %s\n", key.c_str(), why.c_str());
      return;
    }
    ++counts_.failed;
    std::printf("%s: FAIL: %s\n", key.c_str(), why.c_str());
  }
  void pass(size_t line) {
    const std::string key = fmt_key(line);
    if (known_.reasons.count(key)) {
      known_.seen.insert(key);
      ++counts_.stale;
      std::printf("%s: STALE: listed as known-bad but passes\n", key.c_str());
    }
    ++counts_.passed;
  }
  std::string fmt_key(size_t line) const { return name_ + ":" + std::to_string(line + 1); }

  // Runs the record on lines [start, end); false on `halt`.
  bool record(size_t start, size_t end) {
    size_t i = start;
    bool skip = false;
    for (; i < end; ++i) {
      std::istringstream w(lines_[i]);
      std::string cond, eng;
      w >> cond >> eng;
      if (cond == "skipif") skip |= eng == "sqlite";
      else if (cond == "onlyif") skip |= eng != "sqlite";
      else break;
    }
    if (i >= end) return true;
    std::istringstream w(lines_[i]);
    std::vector<std::string> head;
    for (std::string t; w >> t;) head.push_back(t);
    if (head[0] == "halt") {
      if (skip) return true;
      return false;
    }
    if (head[0] == "hash-threshold") {
      if (head.size() > 1) threshold_ = std::stoul(head[1]);
      return true;
    }
    if (head[0] != "statement" && head[0] != "query") {
      fail(i, "unknown record: " + lines_[i]);
      return true;
    }
    if (skip) {
      ++counts_.skipped;
      return true;
    }
    const size_t at = i;
    std::string sql;
    size_t j = i + 1;
    for (; j < end && lines_[j] != "----"; ++j) sql += lines_[j] + "\n";
    if (head[0] == "statement") {
      const Outcome out = engine_.run(sql);
      const bool want_error = head.size() > 1 && head[1] == "error";
      if (want_error && !out.error) fail(at, "statement succeeded, an error was expected");
      else if (!want_error && out.error) fail(at, "statement failed: " + *out.error);
      else pass(at);
      return true;
    }
    const std::string types = head.size() > 1 ? head[1] : "";
    const std::string sort = head.size() > 2 ? head[2] : "nosort";
    const std::string label = head.size() > 3 ? head[3] : "";
    std::vector<std::string> expected;
    for (++j; j < end; ++j) expected.push_back(lines_[j]);
    const Outcome out = engine_.run(sql);
    if (out.error) {
      fail(at, "query failed: " + *out.error);
      return true;
    }
    if (out.columns != types.size()) {
      fail(at, "query returns " + std::to_string(out.columns) + " columns, " + std::to_string(types.size()) + " expected");
      return true;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& r : out.rows) {
      std::vector<std::string> printed;
      for (size_t c = 0; c < r.size(); ++c) printed.push_back(print_value(r[c], types[c]));
      rows.push_back(std::move(printed));
    }
    if (sort == "rowsort") std::sort(rows.begin(), rows.end());
    std::vector<std::string> values;
    for (auto& r : rows)
      for (auto& v : r) values.push_back(std::move(v));
    if (sort == "valuesort") std::sort(values.begin(), values.end());
    const std::string hash = md5_hex(values);
    const std::string hashed = std::to_string(values.size()) + " values hashing to " + hash;
    const bool expected_hash = expected.size() == 1 && expected[0].find(" values hashing to ") != std::string::npos;
    bool ok;
    std::string why;
    if (expected_hash) {
      ok = expected[0] == hashed;
      if (!ok) why = "got " + hashed + ", expected " + expected[0];
    } else {
      ok = expected == values;
      if (!ok) {
        why = "got " + std::to_string(values.size()) + " values, expected " + std::to_string(expected.size());
        for (size_t k = 0; k < std::min(values.size(), expected.size()); ++k)
          if (values[k] != expected[k]) {
            why += "; first difference at value " + std::to_string(k + 1) + ": got '" + values[k] + "', expected '" + expected[k] + "'";
            break;
          }
      }
    }
    if (ok && !label.empty()) {
      auto [it, fresh] = labels_.emplace(label, hash);
      if (!fresh && it->second != hash) ok = false, why = "result differs from earlier queries labelled " + label;
    }
    if (ok) pass(at);
    else fail(at, why + "\n  " + sql.substr(0, 300));
    return true;
  }

  std::string path_, name_;
  Engine& engine_;
  KnownBad& known_;
  size_t max_records_;
  bool verbose_;
  std::vector<std::string> lines_;
  size_t threshold_ = 8;
  std::map<std::string, std::string> labels_;
  Counts counts_;
};

bool read_known_bad(const std::string& path, KnownBad& out) {
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.find(' ');
    out.reasons[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
  }
  return true;
}

int main_impl(int argc, char** argv) {
  bool peer = false, verbose = false;
  size_t max_records = 0;
  KnownBad known;
  std::map<std::string, size_t> budgets;
  std::vector<std::string> files;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--peer") peer = true;
    else if (arg == "--verbose") verbose = true;
    else if (arg == "--max-records" && a + 1 < argc) max_records = std::stoul(argv[++a]);
    else if (arg == "--known-bad" && a + 1 < argc) {
      if (!read_known_bad(argv[++a], known)) {
        std::fprintf(stderr, "cannot read the known-bad list %s\n", argv[a]);
        return 2;
      }
    } else if (arg == "--budget" && a + 1 < argc) {
      std::ifstream in(argv[++a]);
      if (!in) {
        std::fprintf(stderr, "cannot read the budget list %s\n", argv[a]);
        return 2;
      }
      for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream w(line);
        std::string name;
        size_t count = 0;
        if (w >> name >> count) budgets[name] = count;
      }
    } else if (arg.starts_with("--")) {
      std::fprintf(stderr, "usage: %s [--peer] [--known-bad FILE] [--budget FILE] [--max-records N] [--verbose] FILE...\n", argv[0]);
      return 2;
    } else files.push_back(arg);
  }
  if (files.empty()) {
    std::fprintf(stderr, "no script files given\n");
    return 2;
  }
  Counts total;
  bool over_budget = false;
  for (const std::string& f : files) {
    auto engine = peer ? open_sqlite() : open_ours();
    const Counts c = FileRun(f, *engine, known, max_records, verbose).run();
    std::printf("%s: %zu passed, %zu failed, %zu known failures, %zu skipped\n", short_name(f).c_str(), c.passed, c.failed, c.known,
                c.skipped);
    total.passed += c.passed, total.failed += c.failed, total.known += c.known, total.skipped += c.skipped;
    total.stale += c.stale;
    for (const auto& [key, reason] : known.reasons) {
      if (max_records == 0 && key.substr(0, key.rfind(':')) == short_name(f) && !known.seen.count(key)) {
        ++total.stale;
        std::printf("%s: STALE: listed as known-bad but names no record that ran\n", key.c_str());
      }
    }
    const auto b = budgets.find(short_name(f));
    const size_t budget = b == budgets.end() ? 0 : b->second;
    if (c.failed > budget) {
      over_budget = true;
      if (budget) std::printf("%s: %zu failures, over its budget of %zu\n", short_name(f).c_str(), c.failed, budget);
    } else if (c.failed < budget) {
      std::printf("%s: %zu failures, its budget of %zu can be lowered\n", short_name(f).c_str(), c.failed, budget);
    }
  }
  std::printf("total: %zu passed, %zu failed, %zu known failures, %zu skipped\n", total.passed, total.failed, total.known, total.skipped);
  if (total.stale) std::printf("%zu stale known-bad entries\n", total.stale);
  return over_budget || total.stale ? 1 : 0;
}

}  // namespace
}  // namespace vantu::testbench

int main(int argc, char** argv) { return vantu::testbench::main_impl(argc, argv); }
