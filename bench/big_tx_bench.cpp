// Transactions larger than the page cache, side by side with libsqlite3: N rows inserted by one
// prepared INSERT inside one transaction into t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT), without
// and with an index on the text column; then, each in a transaction of its own, an UPDATE of 10% of
// the rows (a range of ids; the indexed text changes too) and a DELETE of another 5%. Both sides
// use 4096-byte pages, WAL, synchronous NORMAL and a 2000-page cache, so both spill changed pages
// to the log before the commit.
//
// Each run happens in a forked child on a fresh file, so each side's peak memory is its own.
// Printed per side: CPU time (user plus system), wall time, the peak resident memory of the load
// (the child's highest resident size up to the end of its COMMIT, automatic checkpoint included;
// the whole child's peak, with the UPDATE, the DELETE and libsqlite3's checks of the file, is on
// the second line), the log's size right after COMMIT (before any checkpoint) and that size over the
// database file's size (the pages the transaction wrote: every page of a fresh file), and the CPU
// time of the UPDATE and of the DELETE. The median of the repetitions is given (the sides take
// turns), and each ratio ours / libsqlite3 with its range over the repetitions. After each run the
// child checks the row count and that libsqlite3 accepts our file (integrity_check), and libsqlite3
// reads the table on each side's file: every value must agree between the two (an
// order-insensitive checksum). A failed check makes the
// program exit with status 1.
//
// Usage: big_tx_bench [--rows N] [--reps R]    (N defaults to 1,000,000, R to 3)
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/connection/connection.hpp"
#include "engine/connection/database.hpp"
#include "engine/io/unix.hpp"

#include "bench_common.hpp"

using namespace vantu::core;

namespace {

// The run's folder, removed on every way out of the program (a forked child leaves it).
bench::RunFiles run_files;

// Ends a forked child at once, and the program after removing its folder.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "big_tx_bench: %s\n", what.c_str());
  if (::getpid() != run_files.owner) std::_Exit(2);
  std::exit(2);
}

const char* const kUpdate = "UPDATE t SET a = a + 1, b = b || 'u' WHERE id BETWEEN ?1 / 10 AND ?1 / 5";
const char* const kDelete = "DELETE FROM t WHERE id BETWEEN ?1 / 2 AND ?1 / 2 + ?1 / 20";

const char* const kPragmas[] = {"PRAGMA page_size = 4096", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                                "PRAGMA cache_size = 2000"};

double cpu_seconds() { return bench::cpu_ms() / 1e3; }

std::string text_of(int64_t i) {
  // 20 to 40 characters, spread so that an index on them is written all over.
  const uint64_t h = uint64_t(i) * 0x9E3779B97F4A7C15ull;
  return fmt::format("{:016x}-row-{}-{}", h, i, std::string(size_t(h >> 60), 'x'));
}

// The process's highest resident size so far, in MiB (0 when /proc cannot tell).
double peak_resident_mib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atof(line + 6);
  std::fclose(f);
  return kib / 1024.0;
}

struct Result {
  double cpu = 0, wall = 0;
  // Peak resident memory up to the end of the load's COMMIT.
  double load_peak_mib = 0;
  double update_cpu = 0, delete_cpu = 0;
  uint64_t wal_bytes = 0, db_bytes = 0;
  // Every value of the table after the writes, as libsqlite3 reads it.
  bench::Checksum table;
  bool ok = false;
};

// Written by the child into a pipe.
struct Report {
  Result r;
  double rss_mib = 0;
};

uint64_t size_of(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : uint64_t(n);
}

bench::Checksum table_checksum(sqlite3* db) {
  bench::Checksum sum;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT * FROM t", -1, &st, nullptr) != SQLITE_OK) die("prepare");
  while (sqlite3_step(st) == SQLITE_ROW) {
    bench::RowHash h;
    h.sqlite_row(st);
    sum.add(h);
  }
  sqlite3_finalize(st);
  return sum;
}

// One UPDATE or DELETE of the loaded table, its CPU seconds. Kept out of line so that a profiler
// can count its instructions alone (e.g. callgrind's --toggle-collect=*sqlite_write*).
[[gnu::noinline]] double sqlite_write(sqlite3* db, const char* sql, int64_t rows) {
  sqlite3_stmt* w = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &w, nullptr) != SQLITE_OK) die(sql);
  sqlite3_bind_int64(w, 1, rows);
  const double c = cpu_seconds();
  if (sqlite3_step(w) != SQLITE_DONE) die(sql);
  const double cpu = cpu_seconds() - c;
  sqlite3_finalize(w);
  return cpu;
}

Result run_sqlite(const std::string& path, int64_t rows, bool indexed) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite3_open");
  auto exec = [&](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(std::string(sql) + ": " + sqlite3_errmsg(db));
  };
  for (const char* p : kPragmas) exec(p);
  exec("CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)");
  if (indexed) exec("CREATE INDEX t_b ON t(b)");
  Result out;
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_seconds();
  exec("BEGIN");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO t(id, a, b) VALUES (?, ?, ?)", -1, &st, nullptr) != SQLITE_OK) die("prepare");
  for (int64_t i = 1; i <= rows; ++i) {
    const std::string b = text_of(i);
    sqlite3_bind_int64(st, 1, i);
    sqlite3_bind_int64(st, 2, i * 7 % 1000);
    sqlite3_bind_text(st, 3, b.data(), int(b.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) die("insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  exec("COMMIT");
  out.cpu = cpu_seconds() - c0;
  out.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.load_peak_mib = peak_resident_mib();
  out.wal_bytes = size_of(path + "-wal");
  out.update_cpu = sqlite_write(db, kUpdate, rows);
  out.delete_cpu = sqlite_write(db, kDelete, rows);
  rows -= rows / 20 + 1;
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &count, nullptr);
  out.ok = sqlite3_step(count) == SQLITE_ROW && sqlite3_column_int64(count, 0) == rows;
  sqlite3_finalize(count);
  out.table = table_checksum(db);
  sqlite3_close(db);
  out.db_bytes = size_of(path);
  return out;
}

void step_all(Database& db, Statement& st) {
  for (;;) {
    auto r = st.step();
    if (!r) die("step: " + r.error().to_string());
    if (*r == StepResult::IO) {
      (void)db.io()->step();
      continue;
    }
    if (*r == StepResult::Done) return;
  }
}

// The same on our side (--toggle-collect=*ours_write*).
[[gnu::noinline]] double ours_write(Database& db, Connection& conn, const char* sql, int64_t rows) {
  auto w = conn.prepare(sql);
  if (!w) die(sql);
  (void)w->bind_at(1, Value::integer(rows));
  const double c = cpu_seconds();
  step_all(db, *w);
  return cpu_seconds() - c;
}

Result run_ours(const std::string& path, int64_t rows, bool indexed) {
  auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, DatabaseOpts{});
  if (!db) die("open: " + db.error().to_string());
  auto conn = (*db)->connect();
  if (!conn) die("connect: " + conn.error().to_string());
  auto exec = [&](const char* sql) {
    if (!(*conn)->execute(sql)) die(sql);
  };
  for (const char* p : kPragmas) exec(p);
  exec("CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)");
  if (indexed) exec("CREATE INDEX t_b ON t(b)");
  Result out;
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_seconds();
  exec("BEGIN");
  {
    auto st = (*conn)->prepare("INSERT INTO t(id, a, b) VALUES (?, ?, ?)");
    if (!st) die("prepare");
    for (int64_t i = 1; i <= rows; ++i) {
      (void)st->reset();
      (void)st->bind_at(1, Value::integer(i));
      (void)st->bind_at(2, Value::integer(i * 7 % 1000));
      (void)st->bind_at(3, Value::from_text(text_of(i)));
      step_all(**db, *st);
    }
  }
  exec("COMMIT");
  out.cpu = cpu_seconds() - c0;
  out.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.load_peak_mib = peak_resident_mib();
  out.wal_bytes = size_of(path + "-wal");
  out.update_cpu = ours_write(**db, **conn, kUpdate, rows);
  out.delete_cpu = ours_write(**db, **conn, kDelete, rows);
  rows -= rows / 20 + 1;
  conn->reset();
  db->reset();
  out.db_bytes = size_of(path);
  // The row count and the file's soundness, as libsqlite3 sees them (it replays our log).
  sqlite3* lite = nullptr;
  if (sqlite3_open(path.c_str(), &lite) != SQLITE_OK) die("sqlite3_open");
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(lite, "SELECT (SELECT count(*) FROM t), (SELECT integrity_check FROM pragma_integrity_check)", -1, &q,
                     nullptr);
  out.ok = sqlite3_step(q) == SQLITE_ROW && sqlite3_column_int64(q, 0) == rows &&
           std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(q, 1)), "ok") == 0;
  sqlite3_finalize(q);
  out.table = table_checksum(lite);
  sqlite3_close(lite);
  if (out.db_bytes == 0) out.db_bytes = size_of(path);
  return out;
}

Report measure(const std::filesystem::path& dir, bool ours, int64_t rows, bool indexed) {
  const std::string path = (dir / (ours ? "ours.db" : "lite.db")).string();
  for (const char* ext : {"", "-wal", "-shm"}) std::filesystem::remove(path + ext);
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(fds[0]);
    Report rep;
    rep.r = ours ? run_ours(path, rows, indexed) : run_sqlite(path, rows, indexed);
    if (::write(fds[1], &rep, sizeof rep) != ssize_t(sizeof rep)) std::_Exit(3);
    std::_Exit(0);
  }
  ::close(fds[1]);
  Report rep;
  const bool got = ::read(fds[0], &rep, sizeof rep) == ssize_t(sizeof rep);
  ::close(fds[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die(fmt::format("{} run failed", ours ? "ours" : "sqlite"));
  rep.rss_mib = double(ru.ru_maxrss) / 1024.0;
  for (const char* ext : {"", "-wal", "-shm"}) std::filesystem::remove(path + ext);
  return rep;
}

}  // namespace

int main(int argc, char** argv) {
  // Which libsqlite3 ran: the same binary runs against more than one (LD_LIBRARY_PATH).
  fmt::print("libsqlite3 {}\n", sqlite3_libversion());
  std::fflush(stdout);
  int64_t rows = 1000000;
  int reps = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::atoll(argv[i + 1]);
    else if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "big_tx_bench_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp");
  const std::filesystem::path dir(tmpl);
  run_files.paths.push_back(dir);
  fmt::print("{} rows in one transaction, 2000-page cache; median of {} runs, each side in its own process, the sides "
             "taking turns; ratios ours / libsqlite3 of the medians, with the lowest and highest ratio of one run's pair\n",
             rows, reps);
  fmt::print("{:<22} {:<7} {:>8} {:>8} {:>9} {:>10} {:>9} {}\n", "workload", "side", "cpu s", "wall s", "peak MiB",
             "log MiB", "log/db", "check");
  bool all_ok = true;
  for (bool indexed : {false, true}) {
    struct Side {
      std::vector<double> cpu, wall, rss, run_rss, wal, ratio, upd, del;
      bool ok = true;
    } sides[2];  // libsqlite3, ours
    bench::Checksum lite_table;
    for (int r = 0; r < reps; ++r) {
      for (int j = 0; j < 2; ++j) {
        const bool ours = (j + r) % 2 == 1;
        Side& s = sides[ours];
        const Report rep = measure(dir, ours, rows, indexed);
        s.cpu.push_back(rep.r.cpu);
        s.wall.push_back(rep.r.wall);
        s.rss.push_back(rep.r.load_peak_mib);
        s.run_rss.push_back(rep.rss_mib);
        s.wal.push_back(double(rep.r.wal_bytes) / (1 << 20));
        s.ratio.push_back(rep.r.db_bytes ? double(rep.r.wal_bytes) / double(rep.r.db_bytes) : 0);
        s.upd.push_back(rep.r.update_cpu);
        s.del.push_back(rep.r.delete_cpu);
        s.ok = s.ok && rep.r.ok;
        // The table's values: the same on every run of either side as on the first run.
        if (r == 0 && j == 0) lite_table = rep.r.table;
        s.ok = s.ok && rep.r.table.same(lite_table, false);
      }
    }
    const char* name = indexed ? "insert, text index" : "insert, no index";
    for (bool ours : {false, true}) {
      const Side& s = sides[ours];
      all_ok = all_ok && s.ok;
      fmt::print("{:<22} {:<7} {:>8.3f} {:>8.3f} {:>9.1f} {:>10.1f} {:>9.3f} {}\n", name, ours ? "ours" : "sqlite",
                 bench::median(s.cpu), bench::median(s.wall), bench::median(s.rss), bench::median(s.wal),
                 bench::median(s.ratio), s.ok ? "ok" : "FAILED");
      fmt::print("{:<22} {:<7} update 10% {:.3f} s cpu, delete 5% {:.3f} s cpu; peak of the whole run {:.1f} MiB\n", "",
                 "", bench::median(s.upd), bench::median(s.del), bench::median(s.run_rss));
    }
    const Side &lite = sides[0], &ours = sides[1];
    fmt::print("{:<22} ratios  load: cpu {}, wall {}, peak memory {}; update cpu {}; delete cpu {}; whole run's peak "
               "memory {}\n",
               "", bench::ratio_text(ours.cpu, lite.cpu), bench::ratio_text(ours.wall, lite.wall),
               bench::ratio_text(ours.rss, lite.rss), bench::ratio_text(ours.upd, lite.upd),
               bench::ratio_text(ours.del, lite.del), bench::ratio_text(ours.run_rss, lite.run_rss));
  }
  std::filesystem::remove_all(dir);
  if (!all_ok) {
    std::fprintf(stderr, "big_tx_bench: a check failed\n");
    return 1;
  }
  return 0;
}
