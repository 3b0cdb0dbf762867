// The cost a materialized view adds to each write of a table it reads: single-row INSERT, UPDATE
// and DELETE statements (each its own transaction, and all in one transaction) against a table of
// N rows, with no view, a GROUP BY view, a filtered projection, a join view and a GROUP BY over a
// join over it, reported in wall and CPU microseconds per write and as ratios to the table without
// views, with the range of one run's ratio.
// One transaction's commit (and its sync) weighs on a figure of a few hundred writes, so each
// transaction holds thousands of writes (autocommit writes, each with its own sync, are fewer), and
// every figure is the median of `reps` transactions (or runs of autocommit writes), each on rows of
// its own. After the writes, each view must hold the rows of its query run afresh (their count and an
// order-insensitive checksum of every value); otherwise the program exits with status 1. The run's
// folder is removed at the end.
//
// Usage: matview_bench [rows] [writes] [reps] [autocommit writes]   (defaults: 20,000 rows, 2,000
//        writes of each kind in one transaction, 5 reps, 200 autocommit inserts; rows must be at
//        least 2 * writes * reps, autocommit writes at most writes)
//
// With --journal-modes N1,N2,... it measures instead what a view's upkeep costs per one-row write
// in each journal mode: for each table size, the table without a view and with a GROUP BY view and
// a join view, in WAL and in MVCC journal mode (switched to after the views are made), the same
// writes as above. The upkeep is the time per write with the view less the time without it, and
// its ratio MVCC / WAL is printed beside it, in wall time and in CPU time. The views are checked as
// above in both modes.
//        matview_bench --journal-modes 50000,200000 [writes] [reps] [autocommit writes]
//        (defaults: 1,000 writes, 3 reps, 100 autocommit inserts)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <stdlib.h>
#include <vector>

#include <fmt/format.h>

#include "engine/connection/connection.hpp"
#include "engine/io/unix.hpp"

#include "bench_common.hpp"

namespace {

using namespace vantu::core;

// The run's folder, removed on every way out of the program.
bench::RunFiles run_files;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

struct Db {
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;
  explicit Db(const std::string& path) {
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-log");
    DatabaseOpts opts;
    opts.views = true;
    auto d = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
    if (!d) die(d.error().to_string());
    db = *d;
    conn = *db->connect();
  }
  void run(const std::string& sql) {
    if (auto r = conn->execute(sql); !r) die(sql + ": " + r.error().to_string());
  }
  // Every row of a query, folded into a checksum.
  bench::Checksum rows(const std::string& sql) {
    auto st = conn->prepare(sql);
    if (!st) die(sql + ": " + st.error().to_string());
    bench::Checksum sum;
    for (;;) {
      auto r = st->step();
      if (!r) die(sql + ": " + r.error().to_string());
      if (*r == StepResult::IO) {
        (void)conn->db()->io()->step();
        continue;
      }
      if (*r == StepResult::Done) return sum;
      if (*r != StepResult::Row) die(sql + ": interrupted or busy");
      bench::RowHash h;
      for (const Value& v : st->row_values()) h.value(v);
      sum.add(h);
    }
  }
};

// Wall and CPU microseconds per statement of `make(i)` for i in [0, writes), optionally in one
// transaction. The COMMIT is timed with the writes: work a view defers to the commit is part of the
// writes' cost.
struct PerWrite {
  std::vector<double> wall, cpu;
};
template <class F>
void per_write(PerWrite& out, Db& d, size_t writes, bool one_txn, F make) {
  const bench::Timing t = bench::timed([&] {
    if (one_txn) d.run("BEGIN");
    for (size_t i = 0; i < writes; ++i) d.run(make(i));
    if (one_txn) d.run("COMMIT");
  });
  out.wall.push_back(t.wall_ms * 1e3 / double(writes));
  out.cpu.push_back(t.cpu_ms * 1e3 / double(writes));
}

// Creates the bench's tables t (`rows` rows) and u in `d`.
void fill_tables(Db& d, size_t rows) {
  d.run("CREATE TABLE t(id INTEGER PRIMARY KEY, g INTEGER, x INTEGER); CREATE TABLE u(g INTEGER, name TEXT)");
  d.run(fmt::format("WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < {}) "
                    "INSERT INTO t SELECT n, n % 50, n * 7 % 1000 FROM s",
                    rows));
  d.run("WITH RECURSIVE s(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM s WHERE n < 49) "
        "INSERT INTO u SELECT n, 'n' || n FROM s");
}

// Whether the view v of `d` holds the rows of `query` run afresh (says what differs when not).
bool view_matches(Db& d, const char* query, const std::string& what) {
  const bench::Checksum held = d.rows("SELECT * FROM v"), fresh = d.rows(query);
  if (held.same(fresh, false)) return true;
  std::fprintf(stderr, "%s: the view holds %zu rows, its query reads %zu%s\n", what.c_str(), held.rows, fresh.rows,
               held.rows == fresh.rows ? " (values differ)" : "");
  return false;
}

// --journal-modes: the upkeep of a view per one-row write in WAL and in MVCC journal mode.
int journal_modes(const std::string& dir, const std::vector<size_t>& sizes, size_t writes, size_t reps,
                  size_t autocommit_writes) {
  struct Shape {
    const char* name;
    const char* view;
  };
  const Shape shapes[] = {
      {"no view", nullptr},
      {"GROUP BY view", "SELECT g, count(*), sum(x), min(x), max(x) FROM t GROUP BY g"},
      {"join view", "SELECT t.id, u.name FROM t JOIN u ON t.g = u.g"},
  };
  const char* const modes[] = {"wal", "mvcc"};
  const char* const kinds[] = {"insert (autocommit)", "insert (one txn)", "update (one txn)", "delete (one txn)"};
  fmt::print("upkeep of a view per one-row write, WAL against MVCC: {} writes of each kind in one transaction, {} "
             "autocommit inserts, median of {} runs; wall microseconds per write, the upkeep (with the view less "
             "without it) and its ratio MVCC / WAL\n",
             writes, autocommit_writes, reps);
  fmt::print("{:>8} {:<14} {:<20} {:>9} {:>9} {:>10} {:>10} {:>10} {:>10} {:>8} {:>10}\n", "rows", "shape", "writes",
             "wal us", "mvcc us", "wal base", "mvcc base", "wal upkp", "mvcc upkp", "ratio", "cpu ratio");
  bool ok = true;
  for (size_t rows : sizes) {
    if (rows < 2 * writes * reps) die("rows must be at least 2 * writes * reps");
    const size_t n_shapes = std::size(shapes);
    // dbs[mode][shape]
    std::vector<std::vector<std::unique_ptr<Db>>> dbs(2);
    for (size_t m = 0; m < 2; ++m)
      for (size_t k = 0; k < n_shapes; ++k) {
        auto d = std::make_unique<Db>(fmt::format("{}/{}_{}_{}.db", dir, rows, modes[m], k));
        fill_tables(*d, rows);
        if (shapes[k].view) d->run(fmt::format("CREATE MATERIALIZED VIEW v AS {}", shapes[k].view));
        if (m == 1) d->run("PRAGMA journal_mode = 'mvcc'");
        dbs[m].push_back(std::move(d));
      }
    std::vector<std::vector<std::vector<PerWrite>>> runs(2, std::vector<std::vector<PerWrite>>(n_shapes, std::vector<PerWrite>(4)));
    for (size_t r = 0; r < reps; ++r) {
      const size_t fresh = rows + 1 + 2 * r * writes;
      for (size_t j = 0; j < 2 * n_shapes; ++j) {
        const size_t slot = (j + r) % (2 * n_shapes), m = slot / n_shapes, k = slot % n_shapes;
        Db& d = *dbs[m][k];
        auto& out = runs[m][k];
        per_write(out[0], d, autocommit_writes, false, [&](size_t i) {
          return fmt::format("INSERT INTO t VALUES ({}, {}, {})", fresh + i, i % 50, i);
        });
        per_write(out[1], d, writes, true, [&](size_t i) {
          return fmt::format("INSERT INTO t VALUES ({}, {}, {})", fresh + writes + i, i % 50, i);
        });
        per_write(out[2], d, writes, true, [&](size_t i) {
          return fmt::format("UPDATE t SET x = x + 1 WHERE id = {}", r * writes + i + 1);
        });
        per_write(out[3], d, writes, true, [&](size_t i) {
          return fmt::format("DELETE FROM t WHERE id = {}", rows / 2 + r * writes + i + 1);
        });
      }
    }
    for (size_t k = 0; k < n_shapes; ++k) {
      if (shapes[k].view)
        for (size_t m = 0; m < 2; ++m)
          ok = view_matches(*dbs[m][k], shapes[k].view, fmt::format("{} rows, {}, {}", rows, shapes[k].name, modes[m])) && ok;
      if (!shapes[k].view) continue;
      for (size_t w = 0; w < 4; ++w) {
        const double wal = bench::median(runs[0][k][w].wall), mvcc = bench::median(runs[1][k][w].wall);
        const double wal_base = bench::median(runs[0][0][w].wall), mvcc_base = bench::median(runs[1][0][w].wall);
        const double wal_upkeep = wal - wal_base, mvcc_upkeep = mvcc - mvcc_base;
        // The same on CPU time, which the machine's other work disturbs less.
        const double wal_cpu = bench::median(runs[0][k][w].cpu) - bench::median(runs[0][0][w].cpu);
        const double mvcc_cpu = bench::median(runs[1][k][w].cpu) - bench::median(runs[1][0][w].cpu);
        fmt::print("{:>8} {:<14} {:<20} {:>9.1f} {:>9.1f} {:>10.1f} {:>10.1f} {:>10.1f} {:>10.1f} {:>8.2f} {:>10.2f}\n",
                   w == 0 ? fmt::format("{}", rows) : "", w == 0 ? shapes[k].name : "", kinds[w], wal, mvcc, wal_base,
                   mvcc_base, wal_upkeep, mvcc_upkeep, wal_upkeep > 0 ? mvcc_upkeep / wal_upkeep : 0.0,
                   wal_cpu > 0 ? mvcc_cpu / wal_cpu : 0.0);
      }
    }
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--journal-modes") {
    std::vector<size_t> sizes;
    for (const char* p = argv[2]; *p;) {
      char* end = nullptr;
      sizes.push_back(std::strtoul(p, &end, 10));
      p = *end == ',' ? end + 1 : end;
      if (end == p && *p) die("--journal-modes takes a comma-separated list of table sizes");
    }
    const size_t writes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1000;
    const size_t reps = argc > 4 ? std::max<size_t>(1, std::strtoul(argv[4], nullptr, 10)) : 3;
    const size_t autocommit_writes = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : std::min<size_t>(writes, 100);
    if (writes == 0 || autocommit_writes == 0 || autocommit_writes > writes)
      die("writes must be above 0 and autocommit writes between 1 and writes");
    std::string tmpl = (std::filesystem::temp_directory_path() / "matview_bench_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("cannot create a temporary folder");
    run_files.paths.push_back(tmpl);
    const int rc = journal_modes(tmpl, sizes, writes, reps, autocommit_writes);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return rc;
  }
  const size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const size_t writes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
  const size_t reps = argc > 3 ? std::max<size_t>(1, std::strtoul(argv[3], nullptr, 10)) : 5;
  const size_t autocommit_writes = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : std::min<size_t>(writes, 200);
  if (writes == 0 || rows < 2 * writes * reps) die("rows must be at least 2 * writes * reps, and writes above 0");
  if (autocommit_writes == 0 || autocommit_writes > writes) die("autocommit writes must be between 1 and writes");
  std::string tmpl = (std::filesystem::temp_directory_path() / "matview_bench_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("cannot create a temporary folder");
  const std::string dir = tmpl;
  run_files.paths.push_back(dir);
  struct Shape {
    const char* name;
    const char* view;
  };
  const Shape shapes[] = {
      {"no view", nullptr},
      {"GROUP BY view", "SELECT g, count(*), sum(x), min(x), max(x) FROM t GROUP BY g"},
      {"filtered projection", "SELECT id, x FROM t WHERE x % 10 = 0"},
      {"join view", "SELECT t.id, u.name FROM t JOIN u ON t.g = u.g"},
      {"join GROUP BY view", "SELECT u.name, count(*), sum(t.x) FROM t JOIN u ON t.g = u.g GROUP BY u.name"},
  };
  fmt::print("{} rows, {} writes of each kind in one transaction, {} autocommit inserts, median of {} runs; "
             "microseconds per write, and the ratio to no view of the medians with the lowest and highest ratio of "
             "one run's pair\n",
             rows, writes, autocommit_writes, reps);
  fmt::print("{:<22} {:<20} {:>9} {:>18} {:>9} {:>18}\n", "shape", "writes", "wall us", "wall ratio", "cpu us",
             "cpu ratio");
  const char* const kinds[] = {"insert (autocommit)", "insert (one txn)", "update (one txn)", "delete (one txn)"};
  // Each shape on a database of its own.
  const size_t n_shapes = std::size(shapes);
  std::vector<std::unique_ptr<Db>> dbs;
  for (size_t k = 0; k < n_shapes; ++k) {
    auto d = std::make_unique<Db>(fmt::format("{}/shape{}.db", dir, k));
    d->run("CREATE TABLE t(id INTEGER PRIMARY KEY, g INTEGER, x INTEGER); CREATE TABLE u(g INTEGER, name TEXT)");
    d->run(fmt::format("WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < {}) "
                       "INSERT INTO t SELECT n, n % 50, n * 7 % 1000 FROM s",
                       rows));
    d->run("WITH RECURSIVE s(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM s WHERE n < 49) "
           "INSERT INTO u SELECT n, 'n' || n FROM s");
    if (shapes[k].view) d->run(fmt::format("CREATE MATERIALIZED VIEW v AS {}", shapes[k].view));
    dbs.push_back(std::move(d));
  }
  // runs[shape][kind]. The shapes take turns, the first one changing with each run, so that a change
  // in the machine's load weighs on all of them alike. Each run writes rows of its own: new ids above
  // the table for inserts, the first half of the table for updates and the second half for deletes.
  std::vector<std::vector<PerWrite>> runs(n_shapes, std::vector<PerWrite>(4));
  for (size_t r = 0; r < reps; ++r) {
    const size_t fresh = rows + 1 + 2 * r * writes;
    for (size_t j = 0; j < n_shapes; ++j) {
      const size_t k = (j + r) % n_shapes;
      Db& d = *dbs[k];
      per_write(runs[k][0], d, autocommit_writes, false, [&](size_t i) {
        return fmt::format("INSERT INTO t VALUES ({}, {}, {})", fresh + i, i % 50, i);
      });
      per_write(runs[k][1], d, writes, true, [&](size_t i) {
        return fmt::format("INSERT INTO t VALUES ({}, {}, {})", fresh + writes + i, i % 50, i);
      });
      per_write(runs[k][2], d, writes, true, [&](size_t i) {
        return fmt::format("UPDATE t SET x = x + 1 WHERE id = {}", r * writes + i + 1);
      });
      per_write(runs[k][3], d, writes, true, [&](size_t i) {
        return fmt::format("DELETE FROM t WHERE id = {}", rows / 2 + r * writes + i + 1);
      });
    }
  }
  bool views_ok = true;
  for (size_t k = 0; k < n_shapes; ++k) {
    const Shape& s = shapes[k];
    if (s.view) {
      const bench::Checksum held = dbs[k]->rows("SELECT * FROM v"), fresh = dbs[k]->rows(s.view);
      if (!held.same(fresh, false)) {
        std::fprintf(stderr, "%s: the view holds %zu rows, its query reads %zu%s\n", s.name, held.rows, fresh.rows,
                     held.rows == fresh.rows ? " (values differ)" : "");
        views_ok = false;
      }
    }
    for (size_t w = 0; w < 4; ++w)
      fmt::print("{:<22} {:<20} {:>9.1f} {:>18} {:>9.1f} {:>18}\n", w == 0 ? s.name : "", kinds[w],
                 bench::median(runs[k][w].wall), bench::ratio_text(runs[k][w].wall, runs[0][w].wall),
                 bench::median(runs[k][w].cpu), bench::ratio_text(runs[k][w].cpu, runs[0][w].cpu));
  }
  dbs.clear();
  if (!views_ok) return 1;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
