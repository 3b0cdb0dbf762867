// Full-text index writes inside one transaction, each kind of write on its own: N single-row
// INSERTs into an empty table with an "fts" index; N single-row DELETEs, and N single-row UPDATEs
// of the indexed text, of every other row of a table of 2N rows indexed beforehand (statements
// prepared once), for N = 250 ... 8,000 (or the sizes given as arguments), each in a fresh
// database file. Per kind it prints the time of the whole transaction (COMMIT included), the WAL
// size at commit, the per-row time and the growth exponent fitted over all sizes (time ~ N^k; 1 is
// linear), in CPU and in wall time. Each size runs `--reps` times (3 by default); the times are the
// median with the lowest and highest run, the exponent is fitted to the medians, with the lowest
// and highest exponent fitted to one repetition's times. A query after the commit checks that the
// index finds exactly the rows a scan finds; a difference makes the program exit with status 1.
//
// With --autocommit every statement is a transaction of its own (no BEGIN ... COMMIT around them).
// --writes takes a comma-separated list of insert, delete and update (all three by default).
// Under `valgrind --tool=callgrind --collect-atstart=no` only the timed writes (COMMIT included)
// are counted, so that the instructions per row at two sizes can be compared.
//
//   build/bench/fts_write_bench [--autocommit] [--reps R] [--writes KINDS] [N ...]
#include <stdlib.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

#include "engine/connection/connection.hpp"
#include "engine/connection/database.hpp"
#include "engine/io/unix.hpp"

#include "bench_common.hpp"

using namespace vantu::core;

namespace {

double cpu_seconds() { return bench::cpu_ms() / 1e3; }

std::string body(std::mt19937& rng) {
  static const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                                "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa"};
  std::uniform_int_distribution<int> word(0, 15), length(3, 12);
  std::string out;
  for (int w = length(rng); w > 0; --w) out += std::string(out.empty() ? "" : " ") + words[word(rng)];
  return out;
}

int64_t count_rows(Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  if (!st) return -1;
  int64_t n = 0;
  for (;;) {
    auto r = st->step();
    if (!r) return -1;
    if (*r == StepResult::IO) {
      (void)conn.db()->io()->step();
      continue;
    }
    if (*r == StepResult::Done) return n;
    n = st->row_value(0).as_integer();
  }
}

struct Run {
  double wall = 0, cpu = 0;
  uint64_t wal_bytes = 0;
  bool ok = false;
};

// The least-squares slope of log y over log x.
double growth_exponent(const std::vector<double>& x, const std::vector<double>& y) {
  double mx = 0, my = 0;
  for (size_t i = 0; i < x.size(); ++i) mx += std::log(x[i]), my += std::log(std::max(y[i], 1e-6));
  mx /= double(x.size());
  my /= double(x.size());
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double dx = std::log(x[i]) - mx;
    sxy += dx * (std::log(std::max(y[i], 1e-6)) - my);
    sxx += dx * dx;
  }
  return sxy / sxx;
}

enum class Kind { Insert, Delete, Update };
const char* kind_name(Kind k) { return k == Kind::Insert ? "insert" : k == Kind::Delete ? "delete" : "update"; }

// Steps a statement to its end; false on an error.
bool step_all(Database& db, Statement& st) {
  for (;;) {
    auto r = st.step();
    if (!r) return false;
    if (*r == StepResult::IO) {
      (void)db.io()->step();
      continue;
    }
    if (*r == StepResult::Done) return true;
  }
}

Run run(const std::filesystem::path& dir, Kind kind, int rows, int rep, bool autocommit) {
  const std::string path = (dir / fmt::format("{}{}-{}.db", kind_name(kind), rows, rep)).string();
  DatabaseOpts opts;
  opts.index_method = true;
  auto db = *Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
  auto conn = *db->connect();
  (void)conn->execute("CREATE TABLE docs(id INTEGER PRIMARY KEY, body TEXT)");
  std::mt19937 rng(11);
  std::vector<std::string> bodies;
  for (int i = 0; i < rows; ++i) bodies.push_back(body(rng));
  if (kind != Kind::Insert) {
    // 2N rows, indexed in one pass before the timed writes.
    (void)conn->execute("BEGIN");
    auto fill = conn->prepare("INSERT INTO docs(id, body) VALUES (?, ?)");
    if (!fill) return {};
    std::mt19937 other(29);
    for (int i = 1; i <= 2 * rows; ++i) {
      (void)fill->reset();
      (void)fill->bind_at(1, Value::integer(i));
      (void)fill->bind_at(2, Value::from_text(body(other)));
      if (!step_all(*db, *fill)) return {};
    }
    (void)conn->execute("COMMIT");
  }
  (void)conn->execute("CREATE INDEX docs_fts ON docs USING fts (body)");
  Run out;
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_seconds();
  // Under `valgrind --tool=callgrind --collect-atstart=no` only the timed writes are counted.
  struct Collect {
    Collect() { CALLGRIND_TOGGLE_COLLECT; }
    ~Collect() { stop(); }
    void stop() {
      if (on) CALLGRIND_TOGGLE_COLLECT;
      on = false;
    }
    bool on = true;
  } collect;
  if (!autocommit) (void)conn->execute("BEGIN");
  const char* sql = kind == Kind::Insert   ? "INSERT INTO docs(body) VALUES (?)"
                    : kind == Kind::Delete ? "DELETE FROM docs WHERE id = ?"
                                           : "UPDATE docs SET body = ? WHERE id = ?";
  auto st = conn->prepare(sql);
  if (!st) return out;
  for (int i = 0; i < rows; ++i) {
    (void)st->reset();
    const int64_t id = 2 * int64_t(i) + 2;
    if (kind == Kind::Delete) {
      (void)st->bind_at(1, Value::integer(id));
    } else {
      (void)st->bind_at(1, Value::from_text(bodies[size_t(i)]));
      if (kind == Kind::Update) (void)st->bind_at(2, Value::integer(id));
    }
    if (!step_all(*db, *st)) return out;
  }
  const bool committed = autocommit || conn->execute("COMMIT");
  collect.stop();
  if (!committed) return out;
  out.cpu = cpu_seconds() - c0;
  out.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::error_code ec;
  out.wal_bytes = std::filesystem::file_size(path + "-wal", ec);
  // Every row carries "alpha" or not; the index must agree with a scan.
  const int64_t indexed = count_rows(*conn, "SELECT count(*) FROM docs WHERE fts_match(body, 'alpha')");
  const int64_t scanned = count_rows(*conn, "SELECT count(*) FROM docs WHERE ' ' || body || ' ' LIKE '% alpha %'");
  out.ok = indexed == scanned && indexed > 0;
  conn.reset();
  db.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ec);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  std::vector<Kind> kinds;
  bool autocommit = false;
  int reps = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--autocommit") {
      autocommit = true;
    } else if (arg == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--writes" && i + 1 < argc) {
      const std::string list = std::string(argv[++i]) + ",";
      for (size_t at = 0, comma; (comma = list.find(',', at)) != std::string::npos; at = comma + 1) {
        const std::string name = list.substr(at, comma - at);
        if (name == "insert") kinds.push_back(Kind::Insert);
        else if (name == "delete") kinds.push_back(Kind::Delete);
        else if (name == "update") kinds.push_back(Kind::Update);
        else if (!name.empty()) return std::fprintf(stderr, "unknown kind of write: %s\n", name.c_str()), 2;
      }
    } else {
      sizes.push_back(std::atoi(argv[i]));
    }
  }
  if (sizes.empty()) sizes = {250, 500, 1000, 2000, 4000, 8000};
  if (kinds.empty()) kinds = {Kind::Insert, Kind::Delete, Kind::Update};
  std::string tmpl = (std::filesystem::temp_directory_path() / "fts_write_bench_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 2;
  const std::filesystem::path dir(tmpl);
  bool all_ok = true;
  for (Kind kind : kinds) {
    std::printf("single-row %ss, %s; median [lowest-highest] of %d runs per size\n", kind_name(kind),
                autocommit ? "one transaction per statement" : "all in one transaction", reps);
    std::printf("%8s %22s %22s %12s %12s %s\n", "rows", "wall s", "cpu s", "us/row(cpu)", "wal bytes", "check");
    std::vector<double> xs;
    // Per repetition, each size's wall and CPU seconds (for one fit per repetition).
    std::vector<std::vector<double>> walls(static_cast<size_t>(reps)), cpus(static_cast<size_t>(reps));
    std::vector<double> wall_medians, cpu_medians;
    for (int n : sizes) {
      std::vector<double> wall, cpu;
      Run last;
      bool ok = true;
      for (int r = 0; r < reps; ++r) {
        last = run(dir, kind, n, r, autocommit);
        ok = ok && last.ok;
        wall.push_back(last.wall);
        cpu.push_back(last.cpu);
        walls[size_t(r)].push_back(last.wall);
        cpus[size_t(r)].push_back(last.cpu);
      }
      all_ok = all_ok && ok;
      std::printf("%8d %22s %22s %12.1f %12llu %s\n", n, bench::spread(wall, 3).c_str(), bench::spread(cpu, 3).c_str(),
                  bench::median(cpu) * 1e6 / n, static_cast<unsigned long long>(last.wal_bytes), ok ? "ok" : "MISMATCH");
      std::fflush(stdout);
      xs.push_back(double(n));
      wall_medians.push_back(bench::median(wall));
      cpu_medians.push_back(bench::median(cpu));
    }
    if (xs.size() >= 2) {
      // The fit over the medians, and the lowest and highest fit of one repetition's times.
      auto fits = [&](const std::vector<std::vector<double>>& per_rep) {
        std::vector<double> k;
        for (const auto& y : per_rep) k.push_back(growth_exponent(xs, y));
        return k;
      };
      const auto kc = fits(cpus), kw = fits(walls);
      std::printf("%s growth exponent (time ~ rows^k): cpu k = %.2f [%.2f-%.2f], wall k = %.2f [%.2f-%.2f]\n",
                  kind_name(kind), growth_exponent(xs, cpu_medians), *std::min_element(kc.begin(), kc.end()),
                  *std::max_element(kc.begin(), kc.end()), growth_exponent(xs, wall_medians),
                  *std::min_element(kw.begin(), kw.end()), *std::max_element(kw.begin(), kw.end()));
    }
    std::printf("\n");
  }
  std::filesystem::remove_all(dir);
  return all_ok ? 0 : 1;
}
