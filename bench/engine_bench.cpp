// The engine side by side with libsqlite3, both driven as a client drives them (prepared statements,
// bound parameters, one row at a time) in one process. Each side has its own file with the same
// settings (4096-byte pages, WAL, synchronous NORMAL, a 2000-page cache); the workloads alternate
// between the two sides over several repetitions and the median time of each is printed with the
// ratio ours / libsqlite3, in CPU time and in wall time. Every workload also checks that both sides
// return the same rows: their count and an order-insensitive checksum of every value (reals to 12
// significant digits: the engines sum reals in their own ways), and the same order where every
// statement of the workload orders its rows totally; a difference makes the program exit with
// status 1 once all workloads ran. A workload's setup (an index
// its reads need, the writes a checkpoint copies) runs untimed before each repetition, so every
// repetition does the same work.
//
// Usage: engine_bench [--rows N] [--reps R] [--only TEXT] [--sizes N,N,...] [--peak-memory] [--rusage]
//                     [--hash-budget BYTES]
//   --rows sets the size of the bulk table (1,000,000 by default); --only runs the workloads whose
//   name holds TEXT (or one of the texts of `A|B|...`); --sizes runs them at each size in turn (the tables made anew for each) and
//   ends with the growth exponent of each side's CPU time, the slope of log time over log rows
//   fitted by least squares (1.0 is linear); --peak-memory also measures each read-only sorting
//   workload's peak memory on each side in a process of its own (a fork that runs only that
//   side): the rise of the peak resident set over the resident set before the statement, once
//   the child's file mappings are resident again (a forked child maps its program's code afresh,
//   which would count each side's code as memory) and the allocator has handed its free memory
//   back (so that neither side is measured in memory an earlier statement left free);
//   --rusage also prints, under each workload, the median user and system CPU time and the minor page
//   faults of each side's repetitions (where CPU time goes when the instruction counts do not explain it);
//   --hash-budget caps the memory of our hash tables (DISTINCT, hash joins), so that they spill to
//   disk at any size.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/vdbe/hash_table.hpp"

#include "two_sides.hpp"

#ifndef VANTU_SHARED_DIR
#define VANTU_SHARED_DIR "../shared"
#endif

namespace {

using namespace vantu;
using Clock = std::chrono::steady_clock;

using bench::die;
using bench::kPragmas;
using bench::Param;

// One side of the comparison: runs a statement with parameters and counts its rows, folding every
// row's values into `checksum`.
class Side {
 public:
  explicit Side(std::unique_ptr<bench::Side> impl) : impl_(std::move(impl)) {}
  size_t run(const std::string& sql, const std::vector<Param>& params = {}) { return impl_->run(sql, params, checksum); }
  bench::Checksum checksum;

 private:
  std::unique_ptr<bench::Side> impl_;
};

struct Workload {
  const char* name;
  // Runs once on one side and returns the rows it read (both sides must agree).
  std::function<size_t(Side&)> body;
  // Runs untimed before each repetition of `body` (may be empty).
  std::function<void(Side&)> setup = {};
  // Whether both sides must read the same values (not only the same number of rows).
  bool same_values = true;
  // A read-only statement whose peak memory --peak-memory measures.
  bool peak = false;
  // Whether every statement's order is total, so that both sides must also return the rows in the
  // same order.
  bool ordered = false;
};

// A field of /proc/self/status in KiB (0 when missing).
long proc_status_kib(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long v = 0;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') v = std::strtol(line + n + 1, nullptr, 10);
  std::fclose(f);
  return v;
}

// Maps in every page of the process's file mappings (code, libraries, data files) that can be read,
// so that the ones a statement touches do not count as a rise of the resident set.
void populate_file_mappings() {
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return;
  char line[1024];
  while (std::fgets(line, sizeof line, maps)) {
    unsigned long lo = 0, hi = 0;
    char perms[8] = {};
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &lo, &hi, perms, &path_at) < 3 || path_at == 0) continue;
    if (perms[0] != 'r' || line[path_at] != '/') continue;
    // Best effort: a mapping past its file's end stops early, which only leaves pages unmapped.
    ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_READ);
  }
  std::fclose(maps);
}

// Runs `body` in a forked child and returns the rise of its peak resident set over the resident
// set before it, in KiB (-1 when it could not be measured). The child leaves without cleaning up.
long peak_rise_kib(const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(fds[0]);
    long rise = -1;
    // Writing 5 resets the peak to the current resident set.
    populate_file_mappings();
    ::malloc_trim(0);
    const int cr = ::open("/proc/self/clear_refs", O_WRONLY);
    if (cr >= 0 && ::write(cr, "5", 1) == 1) {
      const long before = proc_status_kib("VmRSS");
      body();
      rise = proc_status_kib("VmHWM") - before;
    }
    if (cr >= 0) ::close(cr);
    [[maybe_unused]] auto w = ::write(fds[1], &rise, sizeof rise);
    ::_exit(0);
  }
  ::close(fds[1]);
  long rise = -1;
  if (::read(fds[0], &rise, sizeof rise) != sizeof rise) rise = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return rise;
}

// Deterministic keys shared by both sides.
std::vector<int64_t> random_keys(size_t count, int64_t below, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<int64_t> keys(count);
  for (auto& k : keys) k = static_cast<int64_t>(rng() % static_cast<uint64_t>(below)) + 1;
  return keys;
}

const char* const kSevenIndexes[] = {
    "CREATE INDEX srt_x1 ON srt(a, b)",        "CREATE INDEX srt_x2 ON srt(b)",
    "CREATE INDEX srt_x3 ON srt(ship)",        "CREATE INDEX srt_x4 ON srt(c)",
    "CREATE INDEX srt_x5 ON srt(price, disc)", "CREATE INDEX srt_x6 ON srt(rf, ls, ship)",
    "CREATE INDEX srt_x7 ON srt(qty)",
};

// The relational mix on chinook.
const char* const kChinookQueries[] = {
    "SELECT ar.Name, count(*) FROM Artist ar JOIN Album al ON al.ArtistId = ar.ArtistId "
    "JOIN Track t ON t.AlbumId = al.AlbumId GROUP BY ar.ArtistId ORDER BY 2 DESC, ar.ArtistId LIMIT 10",
    "SELECT c.Country, sum(i.Total) FROM Customer c JOIN Invoice i ON i.CustomerId = c.CustomerId "
    "GROUP BY c.Country ORDER BY 2 DESC",
    "SELECT Name FROM Track WHERE GenreId IN (SELECT GenreId FROM Genre WHERE Name LIKE 'R%') "
    "AND Milliseconds > (SELECT avg(Milliseconds) FROM Track)",
    "SELECT e.LastName, (SELECT count(*) FROM Customer c WHERE c.SupportRepId = e.EmployeeId) FROM Employee e",
    "SELECT g.Name, max(t.UnitPrice), count(DISTINCT t.AlbumId) FROM Track t JOIN Genre g USING (GenreId) "
    "GROUP BY g.Name ORDER BY g.Name",
    "SELECT il.InvoiceId, sum(il.UnitPrice * il.Quantity) FROM InvoiceLine il JOIN Track t "
    "ON t.TrackId = il.TrackId WHERE t.MediaTypeId = 1 GROUP BY il.InvoiceId ORDER BY 2 DESC, il.InvoiceId LIMIT 20",
};

// Distinct for every row up to 1,000,003 rows (the workloads that check the order rely on it).
std::string text_key(int64_t i) { return fmt::format("key{:09}", (i * 7919) % 1000003); }

}  // namespace

int main(int argc, char** argv) {
  // Which libsqlite3 ran: the same binary runs against more than one (LD_LIBRARY_PATH).
  fmt::print("libsqlite3 {}\n", sqlite3_libversion());
  std::fflush(stdout);
  bench::program_name = "engine_bench";
  size_t rows = 1'000'000, reps = 3;
  std::string only;
  std::vector<size_t> sizes;
  bool peak_memory = false, show_rusage = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--peak-memory" || a == "--rusage") {
      (a == "--rusage" ? show_rusage : peak_memory) = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) die("missing value of " + a);
    if (a == "--rows") rows = std::stoul(argv[i + 1]);
    else if (a == "--reps") reps = std::stoul(argv[i + 1]);
    else if (a == "--only") only = argv[i + 1];
    else if (a == "--hash-budget") vantu::core::set_hash_table_budget_cap_for_testing(std::stoul(argv[i + 1]));
    else if (a == "--sizes") {
      for (const char* p = argv[i + 1]; *p;) {
        char* end = nullptr;
        sizes.push_back(std::strtoul(p, &end, 10));
        if (end == p || sizes.back() == 0) die("bad --sizes");
        p = *end == ',' ? end + 1 : end;
      }
    } else die("unknown option " + a);
  }
  if (sizes.empty()) sizes.push_back(rows);
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("engine_bench_{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string chinook = std::string(VANTU_SHARED_DIR) + "/fixtures/chinook.sqlite";
  if (!std::filesystem::exists(chinook)) die("missing " + chinook);
  // Each side's own copy of the bulk file and of chinook.
  struct Files {
    std::string bulk, chinook;
  };
  Files files[2];
  for (int s = 0; s < 2; ++s) {
    const std::string tag = s ? "ours" : "lite";
    files[s] = {(dir / (tag + "_bulk.db")).string(), (dir / (tag + "_chinook.db")).string()};
    std::filesystem::copy_file(chinook, files[s].chinook);
  }
  auto open_side = [&](int s, const std::string& path) -> std::unique_ptr<Side> {
    std::unique_ptr<Side> side;
    if (s == 0) side = std::make_unique<Side>(std::make_unique<bench::SqliteSide>(path));
    else side = std::make_unique<Side>(std::make_unique<bench::OurSide>(path));
    for (const char* p : kPragmas) side->run(p);
    return side;
  };

  // Set for each size in turn; the workloads read them when they run.
  int64_t n = static_cast<int64_t>(rows);
  std::vector<int64_t> lookups, text_probes;
  const std::string page_sql = "SELECT id, k, name, score FROM bulk ORDER BY id LIMIT ? OFFSET ?";

  const auto run_10 = [](Side& s, int query) {
    size_t got = 0;
    for (int rep = 0; rep < 10; ++rep) got += s.run(kChinookQueries[query]);
    return got;
  };

  // The sorting workloads' table, made once from the bulk table; their indexes are dropped again
  // before every repetition. Its reals are multiples of 1/64, so that every sum of the Q1-like
  // workload is exact whatever the order or method of summation.
  const auto make_srt = [](Side& s) {
    s.run("CREATE TABLE IF NOT EXISTS srt(a INTEGER, b INTEGER, c TEXT, rf TEXT, ls TEXT, qty INTEGER, price REAL, "
          "disc REAL, tax REAL, ship INTEGER)");
    s.run("INSERT INTO srt SELECT (id * 2654435761) % 4294967291, id * 7 % 100000, name, substr('ANR', id % 3 + 1, 1), "
          "substr('FO', id / 3 % 2 + 1, 1), id % 50 + 1, 900 + id % 10000 / 64.0, id % 11 / 64.0, id % 9 / 64.0, "
          "id % 10000 FROM bulk WHERE NOT EXISTS (SELECT 1 FROM srt)");
    s.run("DROP INDEX IF EXISTS srt_a");
    s.run("DROP INDEX IF EXISTS srt_c");
  };

  // The bulk table is built by the first workload on each side; the later workloads read it.
  const std::vector<Workload> workloads = {
      {"bulk insert of mixed rows, one transaction",
       [&](Side& s) {
         s.run("DROP TABLE IF EXISTS bulk");
         s.run("CREATE TABLE bulk(id INTEGER PRIMARY KEY, k INTEGER, name TEXT, score REAL, tag TEXT, data BLOB)");
         s.run("BEGIN");
         for (int64_t i = 1; i <= n; ++i)
           s.run("INSERT INTO bulk VALUES (?, ?, ?, ?, ?, zeroblob(?))",
                 {i, (i * 7919) % 1000, text_key(i), static_cast<double>(i % 997) / 7.0,
                  i % 3 ? std::string("t") + std::to_string(i % 50) : std::string(), int64_t(i % 64)});
         s.run("COMMIT");
         return size_t(0);
       }},
      {"100k random rowid lookups",
       [&](Side& s) {
         size_t got = 0;
         for (int64_t k : lookups) got += s.run("SELECT name, score FROM bulk WHERE id = ?", {k});
         return got;
       },
       {}, true, false, true},
      {"text-index lookups (10k) and ranges (1k of 100 rows)",
       [&](Side& s) {
         size_t got = 0;
         for (int64_t k : text_probes) got += s.run("SELECT id FROM bulk WHERE name = ?", {text_key(k)});
         for (size_t i = 0; i < 1000; ++i)
           got += s.run("SELECT id FROM bulk WHERE name >= ? ORDER BY name LIMIT 100", {text_key(text_probes[i])});
         return got;
       },
       [](Side& s) { s.run("CREATE INDEX IF NOT EXISTS bulk_name ON bulk(name)"); }, true, false, true},
      {"full-scan aggregates (sum, count, GROUP BY 1000 groups)",
       [&](Side& s) {
         return s.run("SELECT sum(score), count(*) FROM bulk") + s.run("SELECT count(tag) FROM bulk WHERE score > 50") +
                s.run("SELECT k, count(*), sum(score) FROM bulk GROUP BY k");
       }},
      {"full scan: count(*), sum(score), avg(k)",
       [&](Side& s) { return s.run("SELECT count(*), sum(score), avg(k) FROM bulk"); }},
      {"full scan: name LIKE '%99%'",
       [&](Side& s) { return s.run("SELECT count(*) FROM bulk WHERE name LIKE '%99%'"); }},
      {"full scan: CASE WHEN typeof AND length(CAST)",
       [&](Side& s) {
         return s.run("SELECT count(CASE WHEN typeof(score) = 'text' AND length(CAST(score AS BLOB)) > 262144 "
                      "THEN 1 END) FROM bulk");
       }},
      {"full scan: CASE WHEN IN list, NOT IN and IS NULL",
       [&](Side& s) {
         return s.run("SELECT count(CASE WHEN k IN (1, 10, 100, 500) THEN 1 END), "
                      "sum(CASE WHEN tag NOT IN ('t1', 't2') THEN 1 ELSE 0 END), count(iif(score IS NULL, NULL, 1)) "
                      "FROM bulk");
       }},
      {"json_extract over 100k rows",
       [&](Side& s) {
         return s.run("SELECT sum(json_extract('{\"n\":' || k || ',\"s\":\"' || name || '\"}', '$.n')) "
                      "FROM bulk WHERE id <= 100000");
       }},
      {"SELECT 1, 10k prepares + steps",
       [&](Side& s) {
         // Each text is new to the side's statement cache, so every statement is prepared anew.
         static std::map<Side*, int64_t> serial;
         size_t got = 0;
         for (int i = 0; i < 10'000; ++i) got += s.run(fmt::format("SELECT 1 -- {}", serial[&s]++));
         return got;
       }},
      {"100k index point lookups (name)",
       [&](Side& s) {
         s.run("CREATE INDEX IF NOT EXISTS bulk_name ON bulk(name)");
         size_t got = 0;
         for (int64_t k : lookups) got += s.run("SELECT id, score FROM bulk WHERE name = ?", {text_key(k)});
         return got;
       }},
      {"window row_number/sum over 100k rows",
       [&](Side& s) {
         return s.run("SELECT row_number() OVER w, sum(score) OVER w FROM bulk WHERE id <= 100000 "
                      "WINDOW w AS (PARTITION BY k ORDER BY score)");
       }},
      {"correlated subquery per row, 100k rows",
       [&](Side& s) {
         return s.run("SELECT b.id, (SELECT c.score FROM bulk c WHERE c.id = b.id + 1) FROM bulk b WHERE b.id <= 100000");
       }},
      {"table page with COUNT(*) at offsets 0 / 10k / 500k",
       [&](Side& s) {
         size_t got = 0;
         for (int64_t off : {int64_t(0), int64_t(10'000), n / 2}) {
           got += s.run("SELECT count(*) FROM bulk");
           got += s.run(page_sql, {int64_t(100), off});
         }
         return got;
       },
       {}, true, false, true},
      // The client's table page counts at most one row past its horizon this way.
      {"bounded count of 10,001 rows through a subquery, 100 times",
       [&](Side& s) {
         size_t got = 0;
         for (int i = 0; i < 100; ++i)
           got += s.run("SELECT count(*) FROM (SELECT 1 FROM bulk LIMIT ?)", {int64_t(10'001)});
         return got;
       },
       {}, true, false, true},
      {"10k small autocommit writes",
       [&](Side& s) {
         s.run("CREATE TABLE IF NOT EXISTS small(id INTEGER PRIMARY KEY, n INTEGER, note TEXT)");
         for (int64_t i = 0; i < 10'000; ++i) s.run("INSERT INTO small(n, note) VALUES (?, ?)", {i, std::string("row")});
         s.run("DELETE FROM small");
         return size_t(0);
       }},
      {"relational mix on chinook",
       [&](Side& s) {
         size_t got = 0;
         for (int rep = 0; rep < 10; ++rep)
           for (const char* q : kChinookQueries) got += s.run(q);
         return got;
       }},
      // The mix's queries one at a time (10 runs each), to see which of them the gap comes from.
      {"chinook query 1 (three-table join, GROUP BY, ORDER BY LIMIT)", [&](Side& s) { return run_10(s, 0); }},
      {"chinook query 2 (join, GROUP BY a text)", [&](Side& s) { return run_10(s, 1); }},
      {"chinook query 3 (IN subquery, scalar subquery)", [&](Side& s) { return run_10(s, 2); }},
      {"chinook query 4 (correlated count per row)", [&](Side& s) { return run_10(s, 3); }},
      {"chinook query 5 (join, max and count DISTINCT per group)", [&](Side& s) { return run_10(s, 4); }},
      {"chinook query 6 (join, filter, GROUP BY, ORDER BY LIMIT)", [&](Side& s) { return run_10(s, 5); }},
      // Sorting, DISTINCT and grouping over a table of a million rows with no index on the sorted
      // columns (dropped before each repetition): a spread integer, 100,000 groups, a text and the
      // columns of a TPC-H-like lineitem.
      {"CREATE INDEX on an integer column",
       [&](Side& s) {
         s.run("CREATE INDEX srt_a ON srt(a)");
         return size_t(0);
       },
       make_srt},
      {"CREATE INDEX on a text column",
       [&](Side& s) {
         s.run("CREATE INDEX srt_c ON srt(c)");
         return size_t(0);
       },
       make_srt},
      {"ORDER BY an unindexed column, all rows",
       [&](Side& s) { return s.run("SELECT a, b FROM srt ORDER BY a"); }, make_srt, true, true, true},
      {"ORDER BY an unindexed column LIMIT 10",
       [&](Side& s) { return s.run("SELECT a, b, c FROM srt ORDER BY a LIMIT 10"); }, make_srt, true, true, true},
      {"COUNT(DISTINCT b), COUNT(DISTINCT a)",
       [&](Side& s) { return s.run("SELECT count(DISTINCT b), count(DISTINCT a) FROM srt"); }, make_srt, true, true},
      {"GROUP BY with 100,000 groups",
       [&](Side& s) { return s.run("SELECT b, count(*), sum(qty) FROM srt GROUP BY b"); }, make_srt, true, true},
      {"TPC-H-like Q1 (GROUP BY over a scan with arithmetic)",
       [&](Side& s) {
         return s.run(
             "SELECT rf, ls, sum(qty), sum(price), sum(price * (1 - disc)), sum(price * (1 - disc) * (1 + tax)), "
             "avg(qty), avg(price), avg(disc), count(*) FROM srt WHERE ship <= 9700 GROUP BY rf, ls ORDER BY rf, ls");
       },
       make_srt, true, false, true},
      // A join on a column of srt with no index: each side builds an automatic index on srt(b) for
      // the query and seeks it once per row of the other side (a USING join, which our planner
      // does not turn into a hash join).
      {"join on an unindexed column (automatic index)",
       [&](Side& s) {
         return s.run("SELECT count(*), sum(s.qty), count(s.a) FROM (SELECT k AS b FROM bulk WHERE id % 100 = 0) x "
                      "LEFT JOIN srt s USING (b)");
       },
       make_srt, true, true},
      {"CREATE INDEX on the bulk table",
       [&](Side& s) {
         s.run("DROP INDEX IF EXISTS bulk_score");
         s.run("CREATE INDEX bulk_score ON bulk(score, k)");
         return size_t(0);
       }},
      {"integrity_check of the bulk file", [&](Side& s) { return s.run("PRAGMA integrity_check"); }},
      // Each repetition checkpoints the same writes: one row in a hundred changed since the last one.
      // (The pragma's row counts frames, which differ between the engines: its values are not compared.)
      {"wal_checkpoint(TRUNCATE) after 1% of the rows changed",
       [&](Side& s) { return s.run("PRAGMA wal_checkpoint(TRUNCATE)"); },
       [](Side& s) { s.run("UPDATE bulk SET score = score + 1 WHERE id % 100 = 0"); }, false},
      // The secondary indexes a TPC-H-like lineitem gets, built on the sorting table after its load:
      // spread and repeated integers, a text, reals, and keys of two and three columns. Last, so
      // that no earlier workload reads these indexes or checks them.
      {"CREATE INDEX seven times: a TPC-H-like table's indexes",
       [&](Side& s) {
         for (const char* sql : kSevenIndexes) s.run(sql);
         return size_t(0);
       },
       [&](Side& s) {
         make_srt(s);
         for (int i = 1; i <= 7; ++i) s.run(fmt::format("DROP INDEX IF EXISTS srt_x{}", i));
       }},
      // The statistics of the bulk and sorting tables (a two-column index on the bulk table, the
      // seven above) read back, then rolled back: every repetition analyses a file without
      // sqlite_stat1, and no later statement plans with the figures.
      {"ANALYZE of the bulk file",
       [&](Side& s) {
         s.run("BEGIN");
         s.run("ANALYZE");
         const size_t got = s.run("SELECT tbl, idx, stat FROM sqlite_stat1 ORDER BY tbl, idx");
         s.run("ROLLBACK");
         return got;
       },
       [&](Side& s) {
         make_srt(s);
         s.run("CREATE INDEX IF NOT EXISTS bulk_score ON bulk(score, k)");
         for (std::string sql : kSevenIndexes) s.run(sql.insert(std::string_view("CREATE INDEX ").size(), "IF NOT EXISTS "));
       },
       true, false, true},
  };

  std::unique_ptr<Side> sides[2][2];  // [side][0 = bulk file, 1 = chinook]
  for (int s = 0; s < 2; ++s) {
    sides[s][0] = open_side(s, files[s].bulk);
    sides[s][1] = open_side(s, files[s].chinook);
  }
  // Per workload: (rows, libsqlite3's CPU ms, ours) at each size.
  bench::GrowthRuns growth;
  std::vector<std::string> order;
  int mismatches = 0;
  for (const size_t size : sizes) {
    rows = size;
    n = static_cast<int64_t>(rows);
    lookups = random_keys(100'000, n, 1);
    text_probes = random_keys(10'000, n, 2);
    // The sorting table is made again from the new bulk table.
    for (int s = 0; s < 2; ++s) sides[s][0]->run("DROP TABLE IF EXISTS srt");
    fmt::print("{} rows in the bulk table, median of {} repetitions, alternating sides; CPU and wall time\n", rows,
               reps);
    fmt::print("{:<56} {:>10} {:>10} {:>7} {:>11} {:>10} {:>10} {:>7} {:>11} {:>7}\n", "workload", "lite cpu",
               "ours cpu", "ratio", "range", "lite wall", "ours wall", "ratio", "range", "values");
    for (const Workload& w : workloads) {
      const std::string name = w.name;
      const bool build = name.starts_with("bulk insert");
      if (!build && !bench::named_by(name, only)) continue;
      std::vector<double> times[2], cpu[2], user[2], sys[2], faults[2];
      size_t counts[2] = {0, 0};
      bench::Checksum sums[2];
      for (size_t r = 0; r < reps; ++r) {
        for (int s : {r % 2 ? 1 : 0, r % 2 ? 0 : 1}) {
          Side& side = name.find("chinook") != std::string::npos ? *sides[s][1] : *sides[s][0];
          if (w.setup) w.setup(side);
          side.checksum = {};
          rusage u0{}, u1{};
          ::getrusage(RUSAGE_SELF, &u0);
          const double c0 = bench::cpu_ms();
          const auto t0 = Clock::now();
          counts[s] = w.body(side);
          times[s].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          cpu[s].push_back(bench::cpu_ms() - c0);
          ::getrusage(RUSAGE_SELF, &u1);
          const auto ms = [](const timeval& a, const timeval& b) {
            return double(b.tv_sec - a.tv_sec) * 1e3 + double(b.tv_usec - a.tv_usec) / 1e3;
          };
          user[s].push_back(ms(u0.ru_utime, u1.ru_utime));
          sys[s].push_back(ms(u0.ru_stime, u1.ru_stime));
          faults[s].push_back(double(u1.ru_minflt - u0.ru_minflt));
          sums[s] = side.checksum;
        }
      }
      if (counts[0] != counts[1]) die(fmt::format("{}: libsqlite3 read {} rows, ours {}", name, counts[0], counts[1]));
      const bool same = sums[0].same(sums[1], w.ordered);
      if (w.same_values && !same) ++mismatches;
      const char* values = !w.same_values ? "-" : same ? "same" : "DIFFER";
      const double lite = bench::median(times[0]), ours = bench::median(times[1]);
      const double lite_cpu = bench::median(cpu[0]), ours_cpu = bench::median(cpu[1]);
      fmt::print("{:<56} {:>10.1f} {:>10.1f} {:>7.2f} {:>11} {:>10.1f} {:>10.1f} {:>7.2f} {:>11} {:>7}\n", name,
                 lite_cpu, ours_cpu, ours_cpu / lite_cpu, bench::ratio_range(cpu[1], cpu[0]), lite, ours, ours / lite,
                 bench::ratio_range(times[1], times[0]), values);
      if (show_rusage)
        fmt::print("{:<56} user / system ms, minor faults: libsqlite3 {:.1f} / {:.1f}, {:.0f}; ours {:.1f} / {:.1f}, {:.0f}\n",
                   "", bench::median(user[0]), bench::median(sys[0]), bench::median(faults[0]), bench::median(user[1]),
                   bench::median(sys[1]), bench::median(faults[1]));
      if (peak_memory && w.peak) {
        long rise[2];
        for (int s = 0; s < 2; ++s) {
          Side& side = *sides[s][0];
          if (w.setup) w.setup(side);
          rise[s] = peak_rise_kib([&] { w.body(side); });
        }
        fmt::print("{:<56} peak memory rise: libsqlite3 {} KiB, ours {} KiB ({:.2f})\n", "", rise[0], rise[1],
                   rise[0] > 0 ? double(rise[1]) / double(rise[0]) : 0.0);
      }
      std::fflush(stdout);
      if (!build) {
        if (!growth.contains(name)) order.push_back(name);
        growth[name].emplace_back(double(rows), lite_cpu, ours_cpu);
      }
    }
  }
  if (sizes.size() > 1) bench::print_growth_exponents(order, growth, sizes.size(), 56);
  for (auto& s : sides) s[0].reset(), s[1].reset();
  std::filesystem::remove_all(dir);
  if (mismatches) {
    std::fprintf(stderr, "engine_bench: %d workloads read different values\n", mismatches);
    return 1;
  }
  return 0;
}
