// Per-statement cost (a constant SELECT, one-row INSERTs) and lookup, range and join statements over
// one file database made by libsqlite3, run by libsqlite3 and by our engine under the query
// optimizer and under the stand-in (full scans in FROM order). Each statement of those workloads is
// prepared, run and finalized, so their times are mostly preparation; the "prepared" workloads
// after them prepare their statement once and run it again and again with new parameters.
// Prints each side's median wall time per workload and the ratios of our wall and CPU time to
// libsqlite3's with their range over the repetitions (the sides take turns); checks that every
// side returns the same rows: their count and an order-insensitive checksum of every value (a
// difference stops the program with status 2).
//
// Usage: sql_bench [--rows N] [--reps R] [--only TEXT] [--stand-in 0|1] [--plans 0|1] [--lite-wal 0|1]
//   --only runs the workloads whose name holds TEXT; --stand-in 0 leaves the stand-in out (for profiling);
//   --plans 1 prints each side's query plan of a workload's first statement;
//   --lite-wal 1 has libsqlite3 write its database in WAL mode, as ours does (its rollback journal otherwise).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/translate/plan/select.hpp"
#include "sdk/coreapi/database.hpp"
#include "sdk/coreapi/statement.hpp"

#include "bench_common.hpp"

namespace {

using namespace vantu;
using Clock = std::chrono::steady_clock;

// The run's folder, removed also when the run stops on an error.
std::filesystem::path run_dir;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sql_bench: %s\n", what.c_str());
  std::error_code ec;
  if (!run_dir.empty()) std::filesystem::remove_all(run_dir, ec);
  std::exit(2);
}

void lite_exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) die(err ? err : sql);
}

std::vector<std::string> lite_plan(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  std::vector<std::string> out;
  if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
  while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
  sqlite3_finalize(st);
  return out;
}

// Runs a statement, its rows into `sum`.
void lite_rows(sqlite3* db, const std::string& sql, bench::Checksum& sum) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    bench::RowHash h;
    h.sqlite_row(st);
    sum.add(h);
  }
  if (rc != SQLITE_DONE) die(sql + ": " + sqlite3_errmsg(db));
  sqlite3_finalize(st);
}

struct Ours {
  std::shared_ptr<coreapi::VantuDatabase> db;
  std::shared_ptr<coreapi::VantuConnection> conn;

  explicit Ours(const std::string& path) {
    coreapi::VantuDatabaseConfig cfg;
    cfg.path = path;
    db = coreapi::VantuDatabase::create(cfg);
    for (;;) {
      auto r = db->open();
      if (!r) die("open: " + r.error().debug_string());
      if (r->is_done()) break;
      if (!(*db->io())->wait_for_completion(std::move(*r).take_io().completion)) die("open waiting for I/O");
    }
    auto c = db->connect();
    if (!c) die("connect: " + c.error().debug_string());
    conn = std::move(*c);
  }

  // Whether the planner in force accepts the statement (the stand-in refuses some joins).
  bool prepares(const std::string& sql) { return conn->prepare_single(sql).has_value(); }

  // Runs a statement, its rows into `sum` when given.
  void rows(const std::string& sql, bench::Checksum* sum = nullptr, std::vector<std::string>* details = nullptr) {
    auto st = conn->prepare_single(sql);
    if (!st) die(sql + ": " + st.error().message());
    for (;;) {
      auto r = st->step();
      if (!r) die(sql + ": " + r.error().message());
      if (*r == coreapi::StepOutcome::Done) return;
      if (*r == coreapi::StepOutcome::Io) {
        if (auto io = st->run_io(); !io) die(io.error().message());
        continue;
      }
      if (details) details->push_back(std::string(st->row_view(3)->as_text()));
      if (!sum) continue;
      bench::RowHash h;
      for (size_t c = 0, cols = st->column_count(); c < cols; ++c) {
        auto v = st->row_view(c);
        if (!v) die(sql + ": " + v.error().message());
        h.value(*v);
      }
      sum->add(h);
    }
  }
};

// Binds the parameters ?1, ?2, ... of a libsqlite3 statement.
void lite_bind(sqlite3_stmt* st, const std::vector<int64_t>& args) {
  for (size_t i = 0; i < args.size(); ++i) sqlite3_bind_int64(st, static_cast<int>(i + 1), args[i]);
}

// Runs a prepared statement once with `args`, its rows into `sum`, and resets it.
[[gnu::noinline]] void lite_run_prepared(sqlite3* db, sqlite3_stmt* st, const std::vector<int64_t>& args, bench::Checksum& sum) {
  lite_bind(st, args);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    bench::RowHash h;
    h.sqlite_row(st);
    sum.add(h);
  }
  if (rc != SQLITE_DONE) die(sqlite3_errmsg(db));
  sqlite3_reset(st);
}

[[gnu::noinline]] void ours_run_prepared(coreapi::VantuStatement& st, const std::vector<int64_t>& args, bench::Checksum& sum) {
  for (size_t i = 0; i < args.size(); ++i)
    if (auto b = st.bind_positional(i + 1, core::Value::integer(args[i])); !b) die(b.error().message());
  for (;;) {
    auto r = st.step();
    if (!r) die(r.error().message());
    if (*r == coreapi::StepOutcome::Done) break;
    if (*r == coreapi::StepOutcome::Io) {
      if (auto io = st.run_io(); !io) die(io.error().message());
      continue;
    }
    bench::RowHash h;
    for (size_t c = 0, cols = st.column_count(); c < cols; ++c) {
      auto v = st.row_view(c);
      if (!v) die(v.error().message());
      h.value(*v);
    }
    sum.add(h);
  }
  if (auto r = st.reset(); !r) die(r.error().message());
}

// One statement prepared once and run with each list of parameters in turn.
struct PreparedWorkload {
  const char* name;
  const char* sql;
  std::function<std::vector<std::vector<int64_t>>(size_t rows)> runs;
  // Writing workloads run on the writing files; `in_tx` puts each repetition's runs in one
  // transaction, else each run is a transaction of its own.
  bool writes = false;
  bool in_tx = false;
};

struct Workload {
  const char* name;
  std::function<std::vector<std::string>(size_t rows)> statements;
  // Writing workloads run on a file of each side's own: the engine does not share a file it writes
  // with another library's connection.
  bool writes = false;
};

}  // namespace

int main(int argc, char** argv) {
  // Which libsqlite3 ran: the same binary runs against more than one (LD_LIBRARY_PATH).
  fmt::print("libsqlite3 {}\n", sqlite3_libversion());
  std::fflush(stdout);
  size_t rows = 20000, reps = 5;
  std::string only;
  bool stand_in = false, plans = false, lite_wal = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rows") rows = std::stoul(argv[i + 1]);
    else if (a == "--reps") reps = std::stoul(argv[i + 1]);
    else if (a == "--only") only = argv[i + 1];
    else if (a == "--stand-in") stand_in = std::string(argv[i + 1]) != "0";
    else if (a == "--plans") plans = std::string(argv[i + 1]) != "0";
    else if (a == "--lite-wal") lite_wal = std::string(argv[i + 1]) != "0";
    else die("unknown option " + a);
  }
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("sql_bench_{}", ::getpid());
  std::filesystem::create_directories(dir);
  run_dir = dir;
  const std::string path = (dir / "b.db").string();
  {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite3_open");
    lite_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, v TEXT); CREATE INDEX t_k ON t(k);"
                  "CREATE TABLE u(id INTEGER PRIMARY KEY, t_id INTEGER, w TEXT); CREATE INDEX u_t ON u(t_id);"
                  "CREATE TABLE p(id INTEGER PRIMARY KEY, tag INTEGER, note TEXT);");
    lite_exec(db, fmt::format("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < {0}) "
                              "INSERT INTO t SELECT i, (i * 7919) % {0}, printf('v%08d', i) FROM c;"
                              "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < {0}) "
                              "INSERT INTO u SELECT i, (i * 31) % {0} + 1, printf('w%08d', i) FROM c;"
                              "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 2000) "
                              "INSERT INTO p SELECT i, i % 500, printf('n%d', i) FROM c;"
                              "CREATE TABLE d(id INTEGER PRIMARY KEY, x TEXT);"
                              "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < {0}) "
                              "INSERT INTO d SELECT i, CASE i % 4 WHEN 0 THEN printf('%d.%02d', i % 1000, i % 97) "
                              "WHEN 1 THEN printf('%d.%03de%d', i % 100, i % 1000, i % 12) WHEN 2 THEN "
                              "printf('-%d.%d', i, i % 7) ELSE printf('%d', i * 37) END FROM c;",
                              rows));
    sqlite3_close(db);
  }
  const std::string lite_write_path = (dir / "lite_w.db").string(), ours_write_path = (dir / "ours_w.db").string();
  for (const std::string& p : {lite_write_path, ours_write_path}) {
    sqlite3* db = nullptr;
    if (sqlite3_open(p.c_str(), &db) != SQLITE_OK) die("sqlite3_open");
    lite_exec(db, "CREATE TABLE ins(id INTEGER PRIMARY KEY, n INTEGER, note TEXT)");
    sqlite3_close(db);
  }
  const std::vector<Workload> workloads = {
      {"baseline: SELECT of a constant (200 statements)",
       [](size_t) { return std::vector<std::string>(200, "SELECT 1"); }},
      {"lookup (index =, 200 statements)",
       [](size_t n) {
         std::vector<std::string> v;
         for (size_t i = 0; i < 200; ++i) v.push_back(fmt::format("SELECT v FROM t WHERE k = {}", (i * 104729) % n));
         return v;
       }},
      {"rowid lookup (200 statements)",
       [](size_t n) {
         std::vector<std::string> v;
         for (size_t i = 0; i < 200; ++i) v.push_back(fmt::format("SELECT v FROM t WHERE id = {}", (i * 104729) % n + 1));
         return v;
       }},
      {"range (index BETWEEN, 50 statements of 100 rows)",
       [](size_t n) {
         std::vector<std::string> v;
         for (size_t i = 0; i < 50; ++i) {
           size_t lo = (i * 7907) % (n - 100);
           v.push_back(fmt::format("SELECT v FROM t WHERE k BETWEEN {} AND {}", lo, lo + 99));
         }
         return v;
       }},
      {"OR of an index and the rowid (100 statements)",
       [](size_t n) {
         std::vector<std::string> v;
         for (size_t i = 0; i < 100; ++i)
           v.push_back(fmt::format("SELECT v FROM t WHERE k = {} OR id = {}", (i * 104729) % n, (i * 7907) % n + 1));
         return v;
       }},
      {"join (index on the inner table)",
       [](size_t) { return std::vector<std::string>{"SELECT t.v, u.w FROM t JOIN u ON u.t_id = t.id WHERE t.k < 500"}; }},
      // The plan both sides take for a CROSS JOIN: a scan of u and a rowid seek into t per row.
      {"join (CROSS JOIN: scan u, rowid seek into t per row)",
       [](size_t) {
         return std::vector<std::string>{"SELECT t.v, u.w FROM u CROSS JOIN t ON t.id = u.t_id WHERE t.k < 500"};
       }},
      {"join (no index: automatic index)",
       [](size_t) { return std::vector<std::string>{"SELECT t.v, p.note FROM t JOIN p ON p.tag = t.k"}; }},
      // No index serves the keys: a hash join where an automatic index would otherwise be built.
      {"join (no usable index: hash join)",
       [](size_t) { return std::vector<std::string>{"SELECT u.w, p.note FROM p JOIN u ON u.t_id % 500 = p.tag"}; }},
      // Rows of both sides without a partner are kept: only a hash join runs it here.
      {"join (FULL OUTER: hash join)",
       [](size_t) { return std::vector<std::string>{"SELECT u.w, p.note FROM p FULL JOIN u ON u.t_id % 700 = p.tag"}; }},
      // Decimal texts ('3.14', '12.345e6', '-1234.5', '2701') read as numbers, once per row.
      {"decimal texts read as reals (CAST AS REAL, each row)",
       [](size_t) { return std::vector<std::string>{"SELECT count(*) FROM d WHERE CAST(x AS REAL) > 500.5"}; }},
      {"decimal texts in arithmetic (x + 0, each row)",
       [](size_t) { return std::vector<std::string>{"SELECT count(*) FROM d WHERE x + 0 > 500.5"}; }},
      {"ORDER BY an indexed column, LIMIT 10",
       [](size_t) { return std::vector<std::string>{"SELECT v FROM t ORDER BY k LIMIT 10"}; }},
      {"one-row INSERT (200 statements in one transaction)",
       [](size_t) {
         std::vector<std::string> v{"BEGIN"};
         for (size_t i = 0; i < 200; ++i) v.push_back(fmt::format("INSERT INTO ins(n, note) VALUES ({}, 'row {}')", i, i));
         v.push_back("COMMIT");
         return v;
       },
       true},
  };
  // The lookups above with parameters: the keys of the same statements.
  const std::vector<PreparedWorkload> prepared = {
      {"prepared: lookup (index =, 2000 runs)", "SELECT v FROM t WHERE k = ?1",
       [](size_t n) {
         std::vector<std::vector<int64_t>> v;
         for (size_t i = 0; i < 2000; ++i) v.push_back({int64_t((i * 104729) % n)});
         return v;
       }},
      {"prepared: rowid lookup (2000 runs)", "SELECT v FROM t WHERE id = ?1",
       [](size_t n) {
         std::vector<std::vector<int64_t>> v;
         for (size_t i = 0; i < 2000; ++i) v.push_back({int64_t((i * 104729) % n + 1)});
         return v;
       }},
      {"prepared: range (index BETWEEN, 500 runs of 100 rows)", "SELECT v FROM t WHERE k BETWEEN ?1 AND ?2",
       [](size_t n) {
         std::vector<std::vector<int64_t>> v;
         for (size_t i = 0; i < 500; ++i) {
           const int64_t lo = int64_t((i * 7907) % (n - 100));
           v.push_back({lo, lo + 99});
         }
         return v;
       }},
      {"prepared: OR of an index and the rowid (1000 runs)", "SELECT v FROM t WHERE k = ?1 OR id = ?2",
       [](size_t n) {
         std::vector<std::vector<int64_t>> v;
         for (size_t i = 0; i < 1000; ++i) v.push_back({int64_t((i * 104729) % n), int64_t((i * 7907) % n + 1)});
         return v;
       }},
      {"prepared: one-row INSERT (2000 runs in one transaction)", "INSERT INTO ins(n, note) VALUES (?1, 'row')",
       [](size_t) {
         std::vector<std::vector<int64_t>> v;
         for (size_t i = 0; i < 2000; ++i) v.push_back({int64_t(i)});
         return v;
       },
       true, true},
      {"prepared: one-row INSERT (500 runs, autocommit)", "INSERT INTO ins(n, note) VALUES (?1, 'row')",
       [](size_t) {
         std::vector<std::vector<int64_t>> v;
         for (size_t i = 0; i < 500; ++i) v.push_back({int64_t(i)});
         return v;
       },
       true, false},
  };
  sqlite3* lite = nullptr;
  if (sqlite3_open(path.c_str(), &lite) != SQLITE_OK) die("sqlite3_open");
  // Each side reads its own copy: the engine's whole-file lock keeps a second library of this
  // process out of a file it holds.
  const std::string ours_path = (dir / "b_ours.db").string();
  std::filesystem::copy_file(path, ours_path, std::filesystem::copy_options::overwrite_existing);
  Ours ours(ours_path);
  sqlite3* lite_w = nullptr;
  if (sqlite3_open(lite_write_path.c_str(), &lite_w) != SQLITE_OK) die("sqlite3_open");
  Ours ours_w(ours_write_path);
  // Statements are timed, not the disk: commits do not wait for it on either side.
  lite_exec(lite_w, "PRAGMA synchronous=OFF");
  if (lite_wal) lite_exec(lite_w, "PRAGMA journal_mode=WAL");
  ours_w.rows("PRAGMA synchronous=OFF");
  fmt::print("{} rows per table, median of {} repetitions (the sides take turns); ratios ours / libsqlite3 of the "
             "medians, with the lowest and highest ratio of one repetition's pair\n",
             rows, reps);
  fmt::print("{:<52} {:>10} {:>10} {:>18} {:>18} {:>11} {:>9}\n", "workload", "sqlite ms", "ours ms", "wall ratio",
             "cpu ratio", "stand-in ms", "opt/stand");
  for (const auto& w : workloads) {
    if (!only.empty() && std::string(w.name).find(only) == std::string::npos) continue;
    const auto stmts = w.statements(rows);
    if (plans && !w.writes) {
      std::vector<std::string> ours_plan;
      ours.rows("EXPLAIN QUERY PLAN " + stmts[0], nullptr, &ours_plan);
      fmt::print("  {}\n    sqlite:    {}\n    optimizer: {}\n", stmts[0], fmt::join(lite_plan(lite, stmts[0]), " | "),
                 fmt::join(ours_plan, " | "));
    }
    sqlite3* l = w.writes ? lite_w : lite;
    Ours& o = w.writes ? ours_w : ours;
    // A workload the stand-in cannot plan is timed without it.
    core::plan::optimizer_choice = core::plan::OptimizerChoice::StandIn;
    const bool stand_here = stand_in && o.prepares(stmts[0]);
    core::plan::optimizer_choice = core::plan::OptimizerChoice::Optimizer;
    struct Side {
      std::function<void(const std::string&, bench::Checksum&)> run;
      core::plan::OptimizerChoice choice;
      std::vector<double> wall, cpu;
      bench::Checksum sum;  // the last repetition's rows
    };
    std::vector<Side> sides;
    sides.push_back({[&](const std::string& s, bench::Checksum& sum) { lite_rows(l, s, sum); },
                     core::plan::OptimizerChoice::Optimizer, {}, {}, {}});
    sides.push_back({[&](const std::string& s, bench::Checksum& sum) { o.rows(s, &sum); },
                     core::plan::OptimizerChoice::Optimizer, {}, {}, {}});
    if (stand_here)
      sides.push_back({[&](const std::string& s, bench::Checksum& sum) { o.rows(s, &sum); },
                       core::plan::OptimizerChoice::StandIn, {}, {}, {}});
    // The sides take turns, the first one changing with each repetition.
    for (size_t r = 0; r < reps; ++r) {
      for (size_t j = 0; j < sides.size(); ++j) {
        Side& side = sides[(j + r) % sides.size()];
        core::plan::optimizer_choice = side.choice;
        side.sum = {};
        const bench::Timing t = bench::timed([&] {
          for (const auto& s : stmts) side.run(s, side.sum);
        });
        side.wall.push_back(t.wall_ms);
        side.cpu.push_back(t.cpu_ms);
      }
    }
    core::plan::optimizer_choice = core::plan::OptimizerChoice::Optimizer;
    const Side &lite_side = sides[0], &opt = sides[1];
    const Side& stand = stand_here ? sides[2] : sides[1];
    if (lite_side.sum.rows != opt.sum.rows || lite_side.sum.rows != stand.sum.rows)
      die(fmt::format("{}: row counts differ ({} {} {})", w.name, lite_side.sum.rows, opt.sum.rows, stand.sum.rows));
    if (!lite_side.sum.same(opt.sum, false) || !lite_side.sum.same(stand.sum, false))
      die(fmt::format("{}: the rows' values differ ({} rows each)", w.name, lite_side.sum.rows));
    fmt::print("{:<52} {:>10.2f} {:>10.2f} {:>18} {:>18} {:>11} {:>9}\n", w.name, bench::median(lite_side.wall),
               bench::median(opt.wall), bench::ratio_text(opt.wall, lite_side.wall),
               bench::ratio_text(opt.cpu, lite_side.cpu),
               stand_here ? fmt::format("{:.2f}", bench::median(stand.wall)) : "-",
               stand_here ? fmt::format("{:.3f}", bench::median(opt.wall) / bench::median(stand.wall)) : "-");
  }
  for (const auto& w : prepared) {
    if (!only.empty() && std::string(w.name).find(only) == std::string::npos) continue;
    const auto runs = w.runs(rows);
    sqlite3* l = w.writes ? lite_w : lite;
    Ours& o = w.writes ? ours_w : ours;
    sqlite3_stmt* lst = nullptr;
    if (sqlite3_prepare_v2(l, w.sql, -1, &lst, nullptr) != SQLITE_OK) die(sqlite3_errmsg(l));
    auto ost = o.conn->prepare_single(w.sql);
    if (!ost) die(std::string(w.sql) + ": " + ost.error().message());
    std::vector<double> lwall, lcpu, owall, ocpu;
    bench::Checksum lsum, osum;
    for (size_t r = 0; r < reps; ++r) {
      // The sides take turns, the first one changing with each repetition.
      for (size_t j = 0; j < 2; ++j) {
        if ((j + r) % 2 == 0) {
          lsum = {};
          const bench::Timing t = bench::timed([&] {
            if (w.in_tx) lite_exec(l, "BEGIN");
            for (const auto& a : runs) lite_run_prepared(l, lst, a, lsum);
            if (w.in_tx) lite_exec(l, "COMMIT");
          });
          lwall.push_back(t.wall_ms);
          lcpu.push_back(t.cpu_ms);
        } else {
          osum = {};
          const bench::Timing t = bench::timed([&] {
            if (w.in_tx) o.rows("BEGIN");
            for (const auto& a : runs) ours_run_prepared(*ost, a, osum);
            if (w.in_tx) o.rows("COMMIT");
          });
          owall.push_back(t.wall_ms);
          ocpu.push_back(t.cpu_ms);
        }
      }
    }
    sqlite3_finalize(lst);
    if (lsum.rows != osum.rows) die(fmt::format("{}: row counts differ ({} {})", w.name, lsum.rows, osum.rows));
    if (!lsum.same(osum, false)) die(fmt::format("{}: the rows' values differ ({} rows each)", w.name, lsum.rows));
    fmt::print("{:<52} {:>10.2f} {:>10.2f} {:>18} {:>18} {:>11} {:>9}\n", w.name, bench::median(lwall),
               bench::median(owall), bench::ratio_text(owall, lwall), bench::ratio_text(ocpu, lcpu), "-", "-");
  }
  sqlite3_close(lite);
  sqlite3_close(lite_w);
  std::filesystem::remove_all(dir);
  return 0;
}
