// Everyday work the other side-by-side benches leave out, beside libsqlite3 in one process: clearing
// a table, large BLOBs, recursive CTEs, a star join, VACUUM and quick_check of a large file, opening a
// file with many tables, copying a table, small commits under both synchronous settings, prepared
// write loops, JSON, sorts and scans, and range writes. Each side has its own files with the same
// settings as engine_bench (4096-byte pages, WAL, synchronous NORMAL, a 2000-page cache); the sides
// take turns over the repetitions and the median CPU and wall time of each is printed with the ratio
// ours / libsqlite3. Every workload checks that both sides read the same values (their count and an
// order-insensitive checksum of every value, and their order where the workload orders rows totally);
// a difference makes the program exit with status 1 once all workloads ran.
//
// Every workload is sized by a scale: at 1,000,000 rows (scale 1) each runs at its full size (a
// 1,000,000-row table, 1000 BLOBs of 64 KiB, a star join's 200,000-row fact table, a ~117 MB file, 500
// tables, 10,000 commits, 100,000 prepared writes), and at N rows at N / 1,000,000 of it. With two or
// more sizes the program ends with the growth exponent of each side's CPU time (the slope of log time
// over log rows, least squares; 1.0 is linear).
//
// Usage: workload_bench [--sizes N,N,...] [--reps R] [--only TEXT]
//   --sizes defaults to 100000,1000000; --reps to 3; --only runs the workloads whose name holds TEXT
//   (or one of the texts of `A|B|...`).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "two_sides.hpp"

namespace {

using bench::die;
using bench::Param;
using Clock = std::chrono::steady_clock;

// One side's connections and files: the main file, and the ones a workload opens on its own.
struct Side {
  bool ours = false;
  std::filesystem::path dir;
  std::unique_ptr<bench::Side> main;
  bench::Checksum checksum;

  // A new connection to `file` in the side's folder (the settings are the caller's to make); ours
  // with VACUUM turned on.
  std::unique_ptr<bench::Side> open(const std::string& file) const {
    const std::string path = (dir / file).string();
    std::unique_ptr<bench::Side> s;
    if (ours) s = std::make_unique<bench::OurSide>(path, "vacuum");
    else s = std::make_unique<bench::SqliteSide>(path);
    return s;
  }
  size_t run(const std::string& sql, const std::vector<Param>& params = {}) { return main->run(sql, params, checksum); }
  size_t run_on(bench::Side& s, const std::string& sql, const std::vector<Param>& params = {}) {
    return s.run(sql, params, checksum);
  }
  void settings(bench::Side& s) {
    bench::Checksum ignored;
    for (const char* p : bench::kPragmas) s.run(p, {}, ignored);
  }
};

struct Workload {
  const char* name;
  // Runs once on one side and returns the rows it read (both sides must agree).
  std::function<size_t(Side&)> body;
  // Runs untimed before each repetition of `body` (may be empty).
  std::function<void(Side&)> setup = {};
  // Whether every statement orders its rows totally, so that the order must agree too.
  bool ordered = false;
  // Runs untimed after each repetition of `body`, its rows checked as the body's are (may be empty).
  std::function<size_t(Side&)> after = {};
};

// The rows 1..count of a recursive counter, as a FROM clause with the column i.
std::string counter(int64_t count) {
  return fmt::format("(WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < {}) SELECT i FROM c)",
                     count);
}

// The columns of the copied, cleared and range-written table t, and of its copy t3, from i.
const char* const kTableColumns = "id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c TEXT, d REAL";
const char* const kTableRow =
    "i, (i * 2654435761) % 4294967291, substr('abcdefghijklmnopqrstuvwxyz', i % 23 + 1, 4) || i, "
    "'k' || ((i * 7919) % 1000003), (i % 1000) / 8.0";

// The large file's table (about 117 bytes a row with its two indexes).
const char* const kBigRow =
    "i, (i * 2654435761) % 4294967291, 'row ' || i || ' of the large table, padded to some sixty bytes ' || (i % 97), "
    "'key' || ((i * 7919) % 1000003)";

// The star join's dimensions: their sizes; the fact table's key to dimension j is (id * prime j) % size j + 1.
const int64_t kDimSizes[9] = {12, 25, 10, 50, 100, 7, 200, 31, 1000};
const int64_t kDimPrimes[9] = {7, 13, 17, 19, 23, 29, 31, 37, 41};

// The star join: 120,000 of the fact table's 200,000 rows pass the filter on the third dimension.
std::string star_query() {
  std::string sql = "SELECT d1.name, d2.name, count(*), sum(f.amount), sum(d9.w) FROM fact f";
  for (int j = 1; j <= 9; ++j) sql += fmt::format(" JOIN d{0} ON d{0}.id = f.k{0}", j);
  return sql + " WHERE d3.grp < 6 GROUP BY d1.name, d2.name";
}

}  // namespace

int main(int argc, char** argv) {
  bench::program_name = "workload_bench";
  size_t reps = 3;
  std::string only;
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    if (i + 1 >= argc) die("missing value of " + a);
    if (a == "--reps") reps = std::stoul(argv[i + 1]);
    else if (a == "--only") only = argv[i + 1];
    else if (a == "--sizes") {
      for (const char* p = argv[i + 1]; *p;) {
        char* end = nullptr;
        sizes.push_back(std::strtoul(p, &end, 10));
        if (end == p || sizes.back() < 1000) die("bad --sizes (each at least 1000)");
        p = *end == ',' ? end + 1 : end;
      }
    } else die("unknown option " + a);
  }
  if (sizes.empty()) sizes = {100'000, 1'000'000};
  if (reps == 0) die("--reps must be at least 1");
  fmt::print("libsqlite3 {}\n", sqlite3_libversion());

  // Static, so that an error (std::exit) removes the files too.
  static bench::RunFiles run_files;
  const auto root = std::filesystem::temp_directory_path() / fmt::format("workload_bench_{}", ::getpid());
  run_files.paths.push_back(root);
  Side sides[2];
  for (int s = 0; s < 2; ++s) {
    sides[s].ours = s == 1;
    sides[s].dir = root / (s ? "ours" : "lite");
    std::filesystem::create_directories(sides[s].dir);
  }

  // Set for each size; the workloads read them when they run.
  int64_t rows = 0;
  double scale = 1;
  const auto scaled = [&](int64_t full) { return std::max<int64_t>(1, std::llround(double(full) * scale)); };
  std::vector<int64_t> blob_probes;
  // Per side: what the current size has built.
  std::map<std::string, bool> built[2];
  const auto once = [&](Side& s, const char* what, const std::function<void()>& make) {
    bool& done = built[s.ours][what];
    if (!done) make();
    done = true;
  };

  const auto make_t = [&](Side& s) {
    once(s, "t", [&] {
      s.run("DROP TABLE IF EXISTS t");
      s.run(fmt::format("CREATE TABLE t({})", kTableColumns));
      s.run(fmt::format("INSERT INTO t SELECT {} FROM {}", kTableRow, counter(rows)));
      s.run("CREATE INDEX t_c ON t(c)");
    });
  };
  // t3: a copy of t, from which the range writes and the clearing of t restore it.
  const auto make_t3 = [&](Side& s) {
    make_t(s);
    once(s, "t3", [&] {
      s.run("DROP TABLE IF EXISTS t3");
      s.run(fmt::format("CREATE TABLE t3({})", kTableColumns));
      s.run("INSERT INTO t3 SELECT * FROM t");
    });
  };
  const auto make_blobs = [&](Side& s) {
    once(s, "bl", [&] {
      s.run("DROP TABLE IF EXISTS bl");
      s.run("CREATE TABLE bl(id INTEGER PRIMARY KEY, b BLOB)");
      // 64 KiB of one letter each, a different letter by row.
      s.run(fmt::format("INSERT INTO bl SELECT i, CAST(replace(hex(zeroblob(32768)), '0', char(65 + i % 26)) AS BLOB) "
                        "FROM {}",
                        counter(scaled(1000))));
    });
  };
  const auto make_star = [&](Side& s) {
    once(s, "star", [&] {
      for (int j = 1; j <= 9; ++j) {
        s.run(fmt::format("DROP TABLE IF EXISTS d{}", j));
        s.run(fmt::format("CREATE TABLE d{}(id INTEGER PRIMARY KEY, name TEXT, grp INTEGER, w INTEGER)", j));
        s.run(fmt::format("INSERT INTO d{} SELECT i, 'd{}-' || i, i % 10, i * 3 % 17 FROM {}", j, j,
                          counter(kDimSizes[j - 1])));
      }
      s.run("DROP TABLE IF EXISTS fact");
      std::string cols = "id INTEGER PRIMARY KEY", vals = "i";
      for (int j = 1; j <= 9; ++j) {
        cols += fmt::format(", k{} INTEGER", j);
        vals += fmt::format(", (i * {}) % {} + 1", kDimPrimes[j - 1], kDimSizes[j - 1]);
      }
      s.run(fmt::format("CREATE TABLE fact({}, amount INTEGER)", cols));
      s.run(fmt::format("INSERT INTO fact SELECT {}, i % 1000 FROM {}", vals, counter(scaled(200'000))));
    });
  };
  // The large file (big.db, ~117 MB at full size): a table of `rows` rows and two indexes, with one row
  // in ten deleted (the first time by the build, later by putting those rows back and deleting them
  // again, so that every VACUUM finds the same rows and about as many free pages).
  std::unique_ptr<bench::Side> big[2], exclusive[2];
  const auto make_big = [&](Side& s) {
    auto& b = big[s.ours];
    once(s, "big", [&] {
      b.reset();
      std::filesystem::remove(s.dir / "big.db");
      std::filesystem::remove(s.dir / "big.db-wal");
      std::filesystem::remove(s.dir / "big.db-shm");
      b = s.open("big.db");
      s.settings(*b);
      s.run_on(*b, "CREATE TABLE v(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c TEXT)");
      s.run_on(*b, fmt::format("INSERT INTO v SELECT {} FROM {}", kBigRow, counter(rows)));
      s.run_on(*b, "CREATE INDEX v_a ON v(a)");
      s.run_on(*b, "CREATE INDEX v_c ON v(c)");
      s.run_on(*b, "DELETE FROM v WHERE id % 10 = 0");
      s.run_on(*b, "PRAGMA wal_checkpoint(TRUNCATE)");
      built[s.ours]["big deleted"] = true;
    });
  };
  const auto delete_tenth = [&](Side& s) {
    make_big(s);
    bool& deleted = built[s.ours]["big deleted"];
    if (deleted) return;
    auto& b = *big[s.ours];
    s.run_on(b, fmt::format("INSERT INTO v SELECT {} FROM {} WHERE i % 10 = 0", kBigRow, counter(rows)));
    s.run_on(b, "DELETE FROM v WHERE id % 10 = 0");
    s.run_on(b, "PRAGMA wal_checkpoint(TRUNCATE)");
    deleted = true;
  };

  const auto recursive = [&](const char* select) {
    return fmt::format("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < {}) {}", rows, select);
  };

  const std::vector<Workload> workloads = {
      {"SELECT sum(length(b)) over 1000 BLOBs of 64 KiB",
       [&](Side& s) { return s.run("SELECT sum(length(b)) FROM bl"); }, make_blobs},
      {"recursive CTE of 1M rows, aggregated",
       [&](Side& s) { return s.run(recursive("SELECT sum(x), count(*) FROM c")); }},
      {"recursive CTE of 1M rows, all rows returned",
       [&](Side& s) { return s.run(recursive("SELECT x FROM c")); }, {}, true},
      {"10-way star join (fact 200k), GROUP BY two dimensions",
       [&](Side& s) { return s.run(star_query()); }, make_star},
      {"PRAGMA quick_check of the 117 MB file",
       [&](Side& s) { return s.run_on(*big[s.ours], "PRAGMA quick_check"); }, delete_tenth},
      {"VACUUM of the 117 MB file with 10% of rows deleted",
       [&](Side& s) {
         s.run_on(*big[s.ours], "VACUUM");
         built[s.ours]["big deleted"] = false;
         return size_t(0);
       },
       delete_tenth, false,
       [&](Side& s) { return s.run_on(*big[s.ours], "SELECT count(*), sum(a), max(c), min(b) FROM v"); }},
      {"open a 500-table database, one query, close, 20 times",
       [&](Side& s) {
         size_t got = 0;
         const int64_t tables = scaled(500);
         for (int64_t k = 0; k < 20; ++k) {
           auto db = s.open("tables.db");
           got += s.run_on(*db, fmt::format("SELECT count(*), sum(v) FROM tab{}", (k * 37) % tables));
         }
         return got;
       },
       [&](Side& s) {
         once(s, "tables", [&] {
           std::filesystem::remove(s.dir / "tables.db");
           auto db = s.open("tables.db");
           s.settings(*db);
           s.run_on(*db, "BEGIN");
           for (int64_t k = 0; k < scaled(500); ++k) {
             s.run_on(*db, fmt::format("CREATE TABLE tab{}(id INTEGER PRIMARY KEY, name TEXT, v INTEGER)", k));
             s.run_on(*db, fmt::format("INSERT INTO tab{} VALUES (1, 'one', {}), (2, 'two', 2)", k, k));
           }
           s.run_on(*db, "COMMIT");
         });
       }},
      {"INSERT INTO t3 SELECT * FROM t (into an empty table)",
       [&](Side& s) { return s.run("INSERT INTO t3 SELECT * FROM t") + s.run("SELECT changes()"); },
       [&](Side& s) {
         make_t3(s);
         s.run("DELETE FROM t3");
       }},
      // The same copy through the row-by-row path: a column list rules out moving stored records.
      {"INSERT INTO t3(id, a, b, c, d) SELECT id, a, b, c, d FROM t (row by row)",
       [&](Side& s) {
         return s.run("INSERT INTO t3(id, a, b, c, d) SELECT id, a, b, c, d FROM t") + s.run("SELECT changes()");
       },
       [&](Side& s) {
         make_t3(s);
         s.run("DELETE FROM t3");
       },
       false, [](Side& s) { return s.run("SELECT count(*), sum(id), sum(a), sum(length(b)), max(c), sum(d) FROM t3"); }},
      {"10k autocommit INSERTs, WAL, synchronous FULL",
       [&](Side& s) {
         s.run("PRAGMA synchronous = FULL");
         for (int64_t i = 0; i < scaled(10'000); ++i)
           s.run("INSERT INTO w(n, note) VALUES (?, ?)", {i, std::string("row")});
         s.run("PRAGMA synchronous = NORMAL");
         return size_t(0);
       },
       [](Side& s) {
         s.run("CREATE TABLE IF NOT EXISTS w(id INTEGER PRIMARY KEY, n INTEGER, note TEXT)");
         s.run("DELETE FROM w");
       },
       false, [](Side& s) { return s.run("SELECT count(*), sum(n) FROM w"); }},
      {"json_extract over 100k rows",
       [&](Side& s) {
         return s.run("SELECT sum(json_extract('{\"n\":' || (a % 1000) || ',\"s\":\"' || c || '\"}', '$.n')) "
                      "FROM t WHERE id <= ?",
                      {scaled(100'000)});
       },
       make_t},
      {"prepared INSERT + UPDATE loop, 100k each, one transaction",
       [&](Side& s) {
         const int64_t count = scaled(100'000);
         s.run("BEGIN");
         for (int64_t i = 1; i <= count; ++i)
           s.run("INSERT INTO pu VALUES (?, ?, ?)", {i, i % 100, fmt::format("name {}", i)});
         for (int64_t i = 1; i <= count; ++i) s.run("UPDATE pu SET n = n + 1 WHERE id = ?", {(i * 7919) % count + 1});
         s.run("COMMIT");
         return s.run("SELECT count(*), sum(n) FROM pu");
       },
       [](Side& s) {
         s.run("DROP TABLE IF EXISTS pu");
         s.run("CREATE TABLE pu(id INTEGER PRIMARY KEY, n INTEGER, s TEXT)");
       }},
      // libsqlite3 keeps its lock between transactions, as our engine always does.
      {"10k autocommit INSERTs, sync NORMAL, lite locking_mode=EXCLUSIVE",
       [&](Side& s) {
         for (int64_t i = 0; i < scaled(10'000); ++i)
           s.run_on(*exclusive[s.ours], "INSERT INTO w(n, note) VALUES (?, ?)", {i, std::string("row")});
         return size_t(0);
       },
       [&](Side& s) {
         auto& db = exclusive[s.ours];
         if (!db) {
           db = s.open("exclusive.db");
           bench::Checksum ignored;
           if (!s.ours) db->run("PRAGMA locking_mode = EXCLUSIVE", {}, ignored);
           s.settings(*db);
           s.run_on(*db, "CREATE TABLE IF NOT EXISTS w(id INTEGER PRIMARY KEY, n INTEGER, note TEXT)");
         }
         s.run_on(*db, "DELETE FROM w");
       },
       false, [&](Side& s) { return s.run_on(*exclusive[s.ours], "SELECT count(*), sum(n) FROM w"); }},
      {"ORDER BY an unindexed column LIMIT 10",
       [&](Side& s) { return s.run("SELECT id, a, c FROM t ORDER BY a LIMIT 10"); }, make_t, true},
      {"LIKE '%xy%' scan", [&](Side& s) { return s.run("SELECT count(*), sum(d) FROM t WHERE b LIKE '%xy%'"); },
       make_t},
      {"DELETE 5% by id range",
       [&](Side& s) {
         return s.run("DELETE FROM t WHERE id BETWEEN ? AND ?", {rows / 4, rows / 4 + rows / 20 - 1}) +
                s.run("SELECT changes()");
       },
       [&](Side& s) {
         make_t3(s);
         s.run("INSERT INTO t SELECT * FROM t3 WHERE id BETWEEN ? AND ? AND id NOT IN (SELECT id FROM t WHERE id "
               "BETWEEN ? AND ?)",
               {rows / 4, rows / 4 + rows / 20 - 1, rows / 4, rows / 4 + rows / 20 - 1});
       },
       false, [](Side& s) { return s.run("SELECT count(*), sum(id) FROM t"); }},
      {"UPDATE 10% by id range",
       [&](Side& s) {
         return s.run("UPDATE t SET d = d + 1 WHERE id BETWEEN ? AND ?", {rows / 2, rows / 2 + rows / 10 - 1}) +
                s.run("SELECT changes()");
       },
       make_t, false, [](Side& s) { return s.run("SELECT sum(d), count(*) FROM t"); }},
      // Last of the workloads on t: it leaves t empty.
      {"DELETE FROM t (all rows, no WHERE; index on c)",
       [&](Side& s) { return s.run("DELETE FROM t") + s.run("SELECT changes(), (SELECT count(*) FROM t)"); },
       [&](Side& s) {
         make_t3(s);
         s.run("DELETE FROM t");
         s.run("INSERT INTO t SELECT * FROM t3");
       }},
      {"reading all 1000 64 KiB BLOBs", [&](Side& s) { return s.run("SELECT id, b FROM bl"); }, make_blobs},
      {"2000 random BLOB point reads",
       [&](Side& s) {
         size_t got = 0;
         for (int64_t k : blob_probes) got += s.run("SELECT b FROM bl WHERE id = ?", {k});
         return got;
       },
       make_blobs, true},
  };

  for (auto& s : sides) {
    s.main = s.open("main.db");
    s.settings(*s.main);
  }
  bench::GrowthRuns growth;
  std::vector<std::string> order;
  int mismatches = 0;
  for (const size_t size : sizes) {
    rows = static_cast<int64_t>(size);
    scale = double(size) / 1e6;
    for (auto& b : built) b.clear();
    for (auto& e : exclusive) e.reset();
    std::mt19937_64 rng(7);
    blob_probes.assign(size_t(scaled(2000)), 0);
    for (auto& k : blob_probes) k = int64_t(rng() % uint64_t(scaled(1000))) + 1;
    fmt::print("{} rows (scale {}), median of {} repetitions, alternating sides; CPU and wall time\n", rows, scale, reps);
    fmt::print("{:<64} {:>10} {:>10} {:>7} {:>11} {:>10} {:>10} {:>7} {:>11} {:>7}\n", "workload", "lite cpu",
               "ours cpu", "ratio", "range", "lite wall", "ours wall", "ratio", "range", "values");
    for (const Workload& w : workloads) {
      const std::string name = w.name;
      if (!bench::named_by(name, only)) continue;
      std::vector<double> wall[2], cpu[2];
      size_t counts[2] = {0, 0};
      bench::Checksum sums[2];
      for (size_t r = 0; r < reps; ++r) {
        for (int s : {r % 2 ? 1 : 0, r % 2 ? 0 : 1}) {
          Side& side = sides[s];
          if (w.setup) w.setup(side);
          side.checksum = {};
          const bench::Timing t = bench::timed([&] { counts[s] = w.body(side); });
          wall[s].push_back(t.wall_ms);
          cpu[s].push_back(t.cpu_ms);
          if (w.after) counts[s] += w.after(side);
          sums[s] = side.checksum;
        }
      }
      const bool same = counts[0] == counts[1] && sums[0].same(sums[1], w.ordered);
      if (!same) ++mismatches;
      const double lite_cpu = bench::median(cpu[0]), ours_cpu = bench::median(cpu[1]);
      const double lite = bench::median(wall[0]), ours = bench::median(wall[1]);
      fmt::print("{:<64} {:>10.1f} {:>10.1f} {:>7.2f} {:>11} {:>10.1f} {:>10.1f} {:>7.2f} {:>11} {:>7}\n", name,
                 lite_cpu, ours_cpu, ours_cpu / lite_cpu, bench::ratio_range(cpu[1], cpu[0]), lite, ours, ours / lite,
                 bench::ratio_range(wall[1], wall[0]), same ? "same" : "DIFFER");
      std::fflush(stdout);
      if (!growth.contains(name)) order.push_back(name);
      growth[name].emplace_back(double(rows), lite_cpu, ours_cpu);
    }
  }
  if (sizes.size() > 1) bench::print_growth_exponents(order, growth, sizes.size(), 64);
  for (auto& b : big) b.reset();
  for (auto& e : exclusive) e.reset();
  for (auto& s : sides) s.main.reset();
  if (mismatches) {
    std::fprintf(stderr, "workload_bench: %d workloads read different values\n", mismatches);
    return 1;
  }
  return 0;
}
