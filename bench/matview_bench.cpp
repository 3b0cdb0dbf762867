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

}  // namespace

int main(int argc, char** argv) {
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
