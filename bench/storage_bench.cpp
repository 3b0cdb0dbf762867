// Storage benchmark: our pager, B-tree and write-ahead log driven directly, side by side with
// libsqlite3's whole stack (its bytecode included), on the same files and the same physical work:
// 4 KiB pages, WAL mode, no sync, caches large enough that neither side spills pages early, no
// automatic checkpoints.
//
// Workloads (rows default to 1M, repetitions to 3; see --rows and --reps):
//   insert-asc     rows ascending rowids into t(a INTEGER, b TEXT), one transaction
//   insert-rand    rows random rowids, one transaction
//   lookup         rows/10 random rowid lookups reading the whole record, on a checkpointed table
//   scan           a full scan of that table reading one column
//   index-insert   rows index entries (16-char text, rowid) in random order, one transaction
//   small-commits  rows/100 one-row commits without sync
//   ckpt-warm      a TRUNCATE checkpoint of the log that one transaction of rows 100-byte rows
//                  left (about 120 MiB at 1M rows), by the connection that wrote it; only the
//                  checkpoint is timed, the log size is reported before it
//   ckpt-cold      the same log checkpointed by a connection opened after the writer closed
//
// Every run happens in a forked child, so each side's peak memory is its own (the child's maximum
// resident size); the sides alternate, their order rotating per repetition. The report gives each
// side's median time, the ratio of ours to libsqlite3's medians with the lowest and highest ratio of
// one repetition's pair, the median peak memory and the log bytes written, and the same for CPU time
// (user plus system), steadier than wall time on a loaded machine. Our side runs on the POSIX back end ("ours") and on io_uring ("uring"). The first
// repetition of our sides is checked with libsqlite3's integrity_check and a row count.
//
// Usage: storage_bench [--rows N] [--reps R] [--dir D] [--only WORKLOAD] [--sides sqlite,ours,uring]
//                      [--solo SIDE]
// --solo runs each chosen workload once on one side, in this process and without the other sides,
// for profilers that count instructions (valgrind --tool=callgrind).
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "engine/io/io.hpp"
#include "engine/io/io_uring.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/storage/database/database.hpp"
#include "engine/storage/pager/buffer_pool.hpp"
#include "engine/storage/pager/commit.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/storage/wal/wal.hpp"
#include "engine/storage/wal/wal_shared.hpp"

#include "bench_common.hpp"

namespace {

using namespace vantu::core;
using namespace vantu::core::storage;
using Clock = std::chrono::steady_clock;

// User plus system time of this process so far.
double cpu_now() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

constexpr uint32_t kPageSize = 4096;
constexpr size_t kCachePages = 400000;

struct Options {
  uint64_t rows = 1000000;
  int reps = 3;
  std::string dir;
  std::string only;
  std::vector<std::string> sides{"sqlite", "ours", "uring"};
  std::string solo;
};
Options opt;

// The run's folder, removed on every way out of the program (a forked child leaves it).
bench::RunFiles run_files;

// Ends a forked child at once, and the program after removing its folder.
[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "storage_bench: {}\n", what);
  if (::getpid() != run_files.owner) std::_Exit(2);
  std::exit(2);
}

uint64_t splitmix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// 16 lowercase letters that depend only on `seed`.
void key16(uint64_t seed, char out[16]) {
  uint64_t a = splitmix(seed), b = splitmix(a);
  for (int i = 0; i < 8; ++i) out[i] = char('a' + (a >> (i * 8)) % 26);
  for (int i = 0; i < 8; ++i) out[8 + i] = char('a' + (b >> (i * 8)) % 26);
}

int64_t random_rowid(uint64_t i) { return int64_t(splitmix(i ^ 0x5555) >> 2) + 1; }
int64_t lookup_rowid(uint64_t i) { return int64_t(splitmix(i + 77) % opt.rows) + 1; }

// ---- libsqlite3 ----

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    die(fmt::format("{}: {}", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

void exec(sqlite3* db, const std::string& sql) { check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql.c_str()); }

sqlite3* open_lite(const std::string& path) {
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  exec(db, fmt::format("PRAGMA cache_size={}; PRAGMA synchronous=OFF; PRAGMA wal_autocheckpoint=0", kCachePages));
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return db;
}

std::string query_text(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), db, sql.c_str());
  std::string out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    if (!out.empty()) out += "\n";
    const unsigned char* t = sqlite3_column_text(st, 0);
    out += t ? reinterpret_cast<const char*>(t) : "NULL";
  }
  sqlite3_finalize(st);
  return out;
}

struct Stmt {
  sqlite3_stmt* st = nullptr;
  Stmt(sqlite3* db, const char* sql) { check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db, sql); }
  ~Stmt() { sqlite3_finalize(st); }
};

// ---- Files ----

std::string tmpl_path() { return opt.dir + "/template.db"; }
std::string filled_path() { return opt.dir + "/filled.db"; }
std::string run_path() { return opt.dir + "/run.db"; }

void copy_file(const std::string& from, const std::string& to) {
  std::filesystem::remove(to);
  std::filesystem::remove(to + "-wal");
  std::filesystem::remove(to + "-shm");
  std::filesystem::remove(to + "-vshm");
  std::filesystem::copy_file(from, to);
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// The empty schema both sides start from, and the table filled with the ascending rows.
void make_templates() {
  std::filesystem::create_directories(opt.dir);
  std::filesystem::remove(tmpl_path());
  sqlite3* db = open_lite(tmpl_path());
  exec(db, fmt::format("PRAGMA page_size={}; PRAGMA journal_mode=WAL", kPageSize));
  exec(db, "CREATE TABLE t(a INTEGER, b TEXT); CREATE TABLE ti(k TEXT, r INTEGER, PRIMARY KEY(k, r)) WITHOUT ROWID");
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  copy_file(tmpl_path(), filled_path());
  db = open_lite(filled_path());
  exec(db, "BEGIN");
  {
    Stmt ins(db, "INSERT INTO t(rowid, a, b) VALUES(?, ?, ?)");
    char k[16];
    for (uint64_t i = 1; i <= opt.rows; ++i) {
      key16(i, k);
      sqlite3_bind_int64(ins.st, 1, int64_t(i));
      sqlite3_bind_int64(ins.st, 2, int64_t(i * 3));
      sqlite3_bind_text(ins.st, 3, k, 16, SQLITE_STATIC);
      check(sqlite3_step(ins.st), db, "insert");
      sqlite3_reset(ins.st);
    }
  }
  exec(db, "COMMIT");
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
}

// Root pages of t and ti in the template.
struct Roots {
  int64_t t = 0, ti = 0;
};
Roots roots() {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(tmpl_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
  Roots r;
  r.t = std::stoll(query_text(db, "SELECT rootpage FROM sqlite_schema WHERE name='t'"));
  r.ti = std::stoll(query_text(db, "SELECT rootpage FROM sqlite_schema WHERE name='ti'"));
  sqlite3_close(db);
  return r;
}

// ---- One measured run ----

struct RunResult {
  double seconds = 0;
  double cpu_seconds = 0;  // user + system time of the workload
  uint64_t wal_bytes = 0;
  uint64_t check = 0;  // a value derived from what was read, so reads cannot be skipped
};

enum class Workload { InsertAsc, InsertRand, Lookup, Scan, IndexInsert, SmallCommits, CkptWarm, CkptCold };
bool checkpoints(Workload w) { return w == Workload::CkptWarm || w == Workload::CkptCold; }

// The 100-byte text of row i in the checkpoint workloads.
std::string wide_text(uint64_t i) {
  char k[16];
  std::string out;
  for (uint64_t j = 0; out.size() < 100; ++j) {
    key16(i * 31 + j, k);
    out.append(k, 16);
  }
  out.resize(100);
  return out;
}
const char* workload_name(Workload w) {
  switch (w) {
    case Workload::InsertAsc: return "insert-asc";
    case Workload::InsertRand: return "insert-rand";
    case Workload::Lookup: return "lookup";
    case Workload::Scan: return "scan";
    case Workload::IndexInsert: return "index-insert";
    case Workload::SmallCommits: return "small-commits";
    case Workload::CkptWarm: return "ckpt-warm";
    case Workload::CkptCold: return "ckpt-cold";
  }
  return "?";
}
bool reads_filled(Workload w) { return w == Workload::Lookup || w == Workload::Scan; }
uint64_t op_count(Workload w) {
  if (w == Workload::Lookup) return std::max<uint64_t>(1, opt.rows / 10);
  if (w == Workload::SmallCommits) return std::max<uint64_t>(1, opt.rows / 100);
  if (checkpoints(w)) return 1;
  return opt.rows;
}

RunResult run_sqlite(Workload w) {
  RunResult res;
  sqlite3* db = open_lite(run_path());
  char k[16];
  double c0 = cpu_now();
  auto t0 = Clock::now();
  switch (w) {
    case Workload::CkptWarm:
    case Workload::CkptCold: {
      {
        Stmt ins(db, "INSERT INTO t(rowid, a, b) VALUES(?, ?, ?)");
        exec(db, "BEGIN");
        for (uint64_t i = 1; i <= opt.rows; ++i) {
          const std::string b = wide_text(i);
          sqlite3_bind_int64(ins.st, 1, int64_t(i));
          sqlite3_bind_int64(ins.st, 2, int64_t(i * 3));
          sqlite3_bind_text(ins.st, 3, b.data(), int(b.size()), SQLITE_TRANSIENT);
          check(sqlite3_step(ins.st), db, "insert");
          sqlite3_reset(ins.st);
        }
        exec(db, "COMMIT");
      }
      if (w == Workload::CkptCold) {
        sqlite3_close(db);
        db = open_lite(run_path());
      }
      res.wal_bytes = file_size(run_path() + "-wal");
      c0 = cpu_now();
      t0 = Clock::now();
      exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
      break;
    }
    case Workload::InsertAsc:
    case Workload::InsertRand: {
      Stmt ins(db, "INSERT INTO t(rowid, a, b) VALUES(?, ?, ?)");
      exec(db, "BEGIN");
      for (uint64_t i = 1; i <= opt.rows; ++i) {
        key16(i, k);
        sqlite3_bind_int64(ins.st, 1, w == Workload::InsertAsc ? int64_t(i) : random_rowid(i));
        sqlite3_bind_int64(ins.st, 2, int64_t(i * 3));
        sqlite3_bind_text(ins.st, 3, k, 16, SQLITE_STATIC);
        check(sqlite3_step(ins.st), db, "insert");
        sqlite3_reset(ins.st);
      }
      exec(db, "COMMIT");
      break;
    }
    case Workload::Lookup: {
      Stmt sel(db, "SELECT a, b FROM t WHERE rowid = ?");
      exec(db, "BEGIN");
      for (uint64_t i = 0; i < op_count(w); ++i) {
        sqlite3_bind_int64(sel.st, 1, lookup_rowid(i));
        if (sqlite3_step(sel.st) != SQLITE_ROW) die("lookup: row missing");
        res.check += uint64_t(sqlite3_column_int64(sel.st, 0)) + uint64_t(sqlite3_column_text(sel.st, 1)[3]);
        sqlite3_reset(sel.st);
      }
      exec(db, "COMMIT");
      break;
    }
    case Workload::Scan: {
      Stmt sel(db, "SELECT a FROM t");
      while (sqlite3_step(sel.st) == SQLITE_ROW) res.check += uint64_t(sqlite3_column_int64(sel.st, 0));
      break;
    }
    case Workload::IndexInsert: {
      Stmt ins(db, "INSERT INTO ti(k, r) VALUES(?, ?)");
      exec(db, "BEGIN");
      for (uint64_t i = 1; i <= opt.rows; ++i) {
        key16(i * 7919, k);
        sqlite3_bind_text(ins.st, 1, k, 16, SQLITE_STATIC);
        sqlite3_bind_int64(ins.st, 2, int64_t(i));
        check(sqlite3_step(ins.st), db, "index insert");
        sqlite3_reset(ins.st);
      }
      exec(db, "COMMIT");
      break;
    }
    case Workload::SmallCommits: {
      Stmt ins(db, "INSERT INTO t(rowid, a, b) VALUES(?, ?, ?)");
      for (uint64_t i = 1; i <= op_count(w); ++i) {
        key16(i, k);
        sqlite3_bind_int64(ins.st, 1, int64_t(i));
        sqlite3_bind_int64(ins.st, 2, int64_t(i * 3));
        sqlite3_bind_text(ins.st, 3, k, 16, SQLITE_STATIC);
        check(sqlite3_step(ins.st), db, "insert");
        sqlite3_reset(ins.st);
      }
      break;
    }
  }
  res.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  res.cpu_seconds = cpu_now() - c0;
  if (!checkpoints(w)) res.wal_bytes = file_size(run_path() + "-wal");
  sqlite3_close(db);
  return res;
}

template <class T>
T ok(Result<T> r, const char* what) {
  if (!r.has_value()) die(fmt::format("{}: {}", what, r.error().to_string()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Our stack over the run file: a pager with its log, as a connection opens it.
struct Ours {
  std::shared_ptr<IO> io;
  std::shared_ptr<pager::Pager> pager;

  explicit Ours(bool uring) {
    if (uring) {
      io = ok(UringIO::create(), "io_uring");
    } else {
      io = std::make_shared<UnixIO>();
    }
    auto file = ok(io->open_file(run_path(), OpenFlags::None, false), "open");
    auto pool = pager::BufferPool::begin_init(io, 1 << 21);
    ok(pool->finalize_with_page_size(kPageSize), "buffer pool");
    pager = std::make_shared<pager::Pager>(std::make_shared<DatabaseFile>(file), io, pager::PageCache(kCachePages),
                                           pool, std::make_shared<pager::InitLock>(),
                                           std::make_shared<pager::InitPage1>());
    pager->set_page_size(kPageSize);
    auto shared = ok(wal::WalFileShared::open_shared_if_exists(io, run_path() + "-wal", OpenFlags::Create), "wal");
    pager->set_wal(std::make_shared<wal::WalFile>(io, shared, pool));
  }

  template <class F>
  auto block(F&& f, const char* what) {
    return ok(IOExt::block(*io, std::forward<F>(f)), what);
  }
  void begin_read() { block([&] { return pager->begin_read_tx(); }, "begin read"); }
  void begin_write() {
    begin_read();
    ok(pager->wal()->begin_write_tx(0), "begin write");
  }
  void commit() {
    ok(pager::commit_tx_blocking(*pager, pager::CommitParams{0, 0, wal::SyncMode::Off, false}), "commit");
  }
  void end_read() { pager->wal()->end_read_tx(); }
};

ImmutableRecord row(uint64_t i, const char* k) {
  std::array<ValueRef, 2> v{ValueRef::integer(int64_t(i * 3)), ValueRef::text(std::string_view(k, 16))};
  return ok(ImmutableRecord::from_values(std::span<const ValueRef>(v)), "record");
}

RunResult run_ours(Workload w, bool uring, const Roots& r) {
  RunResult res;
  auto own = std::make_unique<Ours>(uring);
  Ours& o = *own;
  char k[16];
  double c0 = cpu_now();
  auto t0 = Clock::now();
  switch (w) {
    case Workload::CkptWarm:
    case Workload::CkptCold: {
      o.begin_write();
      {
        btree::BTreeCursor c(o.pager, r.t);
        for (uint64_t i = 1; i <= opt.rows; ++i) {
          const std::string b = wide_text(i);
          std::array<ValueRef, 2> v{ValueRef::integer(int64_t(i * 3)), ValueRef::text(b)};
          ImmutableRecord rec = ok(ImmutableRecord::from_values(std::span<const ValueRef>(v)), "record");
          o.block([&] { return c.seek(SeekKey::TableRowId(int64_t(i)), SeekOp::GE(true)); }, "seek");
          o.block([&] { return c.insert(btree::BTreeKey::table_rowid(int64_t(i), &rec)); }, "insert");
        }
      }
      o.commit();
      Ours* cp = &o;
      std::unique_ptr<Ours> reopened;
      if (w == Workload::CkptCold) {
        own.reset();
        reopened = std::make_unique<Ours>(uring);
        cp = reopened.get();
      }
      res.wal_bytes = file_size(run_path() + "-wal");
      c0 = cpu_now();
      t0 = Clock::now();
      ok(cp->pager->blocking_checkpoint(wal::CheckpointMode{wal::CheckpointMode::Kind::Truncate, std::nullopt},
                                        wal::SyncMode::Off),
         "checkpoint");
      break;
    }
    case Workload::InsertAsc:
    case Workload::InsertRand: {
      o.begin_write();
      {
        btree::BTreeCursor c(o.pager, r.t);
        for (uint64_t i = 1; i <= opt.rows; ++i) {
          key16(i, k);
          const int64_t id = w == Workload::InsertAsc ? int64_t(i) : random_rowid(i);
          ImmutableRecord rec = row(i, k);
          o.block([&] { return c.seek(SeekKey::TableRowId(id), SeekOp::GE(true)); }, "seek");
          o.block([&] { return c.insert(btree::BTreeKey::table_rowid(id, &rec)); }, "insert");
        }
      }
      o.commit();
      break;
    }
    case Workload::Lookup: {
      o.begin_read();
      {
        btree::BTreeCursor c(o.pager, r.t);
        for (uint64_t i = 0; i < op_count(w); ++i) {
          auto s = o.block([&] { return c.seek(SeekKey::TableRowId(lookup_rowid(i)), SeekOp::GE(true)); }, "seek");
          if (s != SeekResult::Found) die("lookup: row missing");
          const ImmutableRecord* rec = o.block([&] { return c.record(); }, "record");
          auto a = ok(rec->get_value(0), "column");
          auto b = ok(rec->get_value(1), "column");
          res.check += uint64_t(a.as_integer()) + uint64_t(uint8_t(b.as_text()[3]));
        }
      }
      o.end_read();
      break;
    }
    case Workload::Scan: {
      o.begin_read();
      {
        btree::BTreeCursor c(o.pager, r.t);
        o.block([&] { return c.rewind(); }, "rewind");
        while (c.has_record()) {
          const ImmutableRecord* rec = o.block([&] { return c.record(); }, "record");
          res.check += uint64_t(ok(rec->get_value(0), "column").as_integer());
          o.block([&] { return c.next(); }, "next");
        }
      }
      o.end_read();
      break;
    }
    case Workload::IndexInsert: {
      auto info = std::make_shared<IndexInfo>();
      info->key_info = {KeyInfo{}, KeyInfo{}};
      info->has_rowid = false;
      info->num_cols = 2;
      o.begin_write();
      {
        btree::BTreeCursor c(o.pager, r.ti, info);
        for (uint64_t i = 1; i <= opt.rows; ++i) {
          key16(i * 7919, k);
          std::array<ValueRef, 2> v{ValueRef::text(std::string_view(k, 16)), ValueRef::integer(int64_t(i))};
          ImmutableRecord rec = ok(ImmutableRecord::from_values(std::span<const ValueRef>(v)), "record");
          o.block([&] { return c.seek(SeekKey::IndexKey(rec), SeekOp::GE(true)); }, "seek");
          o.block([&] { return c.insert(btree::BTreeKey::index_key(&rec)); }, "insert");
        }
      }
      o.commit();
      break;
    }
    case Workload::SmallCommits: {
      for (uint64_t i = 1; i <= op_count(w); ++i) {
        key16(i, k);
        ImmutableRecord rec = row(i, k);
        o.begin_write();
        {
          btree::BTreeCursor c(o.pager, r.t);
          o.block([&] { return c.seek(SeekKey::TableRowId(int64_t(i)), SeekOp::GE(true)); }, "seek");
          o.block([&] { return c.insert(btree::BTreeKey::table_rowid(int64_t(i), &rec)); }, "insert");
        }
        o.commit();
      }
      break;
    }
  }
  res.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  res.cpu_seconds = cpu_now() - c0;
  if (!checkpoints(w)) res.wal_bytes = file_size(run_path() + "-wal");
  return res;
}

// What libsqlite3 says of the files a run of ours left: "ok" and the expected row count.
std::string verify(Workload w) {
  sqlite3* db = nullptr;
  check(sqlite3_open(run_path().c_str(), &db), db, "open");
  std::string integrity = query_text(db, "PRAGMA integrity_check");
  const bool index = w == Workload::IndexInsert;
  const uint64_t want = reads_filled(w) ? opt.rows : w == Workload::SmallCommits ? op_count(w) : opt.rows;
  if (checkpoints(w) && file_size(run_path() + "-wal") != 0) {
    sqlite3_close(db);
    return "the log was not truncated";
  }
  const std::string count = query_text(db, index ? "SELECT count(*) FROM ti" : "SELECT count(*) FROM t");
  sqlite3_close(db);
  if (integrity != "ok") return "integrity: " + integrity.substr(0, 200);
  if (count != std::to_string(want)) return fmt::format("{} rows where {} were expected", count, want);
  return "";
}

struct Sample {
  double seconds = 0;
  double cpu_seconds = 0;
  double peak_mib = 0;
  uint64_t wal_bytes = 0;
  uint64_t check = 0;
};

// Runs one side once in a child; the child's time, log size and peak resident memory.
Sample measure(Workload w, const std::string& side, const Roots& roots) {
  copy_file(reads_filled(w) ? filled_path() : tmpl_path(), run_path());
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(fds[0]);
    RunResult r = side == "sqlite" ? run_sqlite(w) : run_ours(w, side == "uring", roots);
    (void)!::write(fds[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(fds[1]);
  RunResult r;
  const bool got = ::read(fds[0], &r, sizeof r) == ssize_t(sizeof r);
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die(fmt::format("{} {} failed", side, workload_name(w)));
  return Sample{r.seconds, r.cpu_seconds, double(ru.ru_maxrss) / 1024.0, r.wal_bytes, r.check};
}

void usage() {
  fmt::print(stderr,
             "usage: storage_bench [--rows N] [--reps R] [--dir D] [--only WORKLOAD] [--sides sqlite,ours,uring]"
             " [--solo SIDE]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  opt.dir = (std::filesystem::temp_directory_path() / fmt::format("vantu_storage_bench_{}", ::getpid())).string();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--rows") opt.rows = std::stoull(next());
    else if (a == "--reps") opt.reps = std::stoi(next());
    else if (a == "--dir")  // a directory of our own inside D: only it is removed at the end
      opt.dir = (std::filesystem::path(next()) / fmt::format("vantu_storage_bench_{}", ::getpid())).string();
    else if (a == "--only") opt.only = next();
    else if (a == "--solo") opt.solo = next();
    else if (a == "--sides") {
      opt.sides.clear();
      std::string s = next();
      for (size_t p = 0; p <= s.size();) {
        size_t e = s.find(',', p);
        if (e == std::string::npos) e = s.size();
        opt.sides.push_back(s.substr(p, e - p));
        p = e + 1;
      }
    } else usage();
  }
  if (opt.rows == 0 || opt.reps <= 0) usage();
  run_files.paths.push_back(opt.dir);
  if (!opt.solo.empty()) {
    if (opt.solo != "sqlite" && opt.solo != "ours" && opt.solo != "uring") usage();
    make_templates();
    const Roots rts = roots();
    bool failed = false;
    for (Workload w : {Workload::InsertAsc, Workload::InsertRand, Workload::Lookup, Workload::Scan,
                       Workload::IndexInsert, Workload::SmallCommits, Workload::CkptWarm, Workload::CkptCold}) {
      if (!opt.only.empty() && opt.only != workload_name(w)) continue;
      copy_file(reads_filled(w) ? filled_path() : tmpl_path(), run_path());
      RunResult r = opt.solo == "sqlite" ? run_sqlite(w) : run_ours(w, opt.solo == "uring", rts);
      std::string bad = opt.solo == "sqlite" ? "" : verify(w);
      if (!bad.empty()) failed = true;
      fmt::print("{:<14} {} {:.1f} ms {}\n", workload_name(w), opt.solo, r.seconds * 1000, bad);
    }
    std::filesystem::remove_all(opt.dir);
    return failed ? 1 : 0;
  }
  if (std::find(opt.sides.begin(), opt.sides.end(), "sqlite") == opt.sides.end()) opt.sides.insert(opt.sides.begin(), "sqlite");
  for (auto& s : opt.sides)
    if (s != "sqlite" && s != "ours" && s != "uring") usage();
  if (std::find(opt.sides.begin(), opt.sides.end(), "uring") != opt.sides.end() && !UringIO::create().has_value()) {
    fmt::print("io_uring is not available here; its side is left out\n");
    std::erase(opt.sides, "uring");
  }

  make_templates();
  const Roots rts = roots();
  fmt::print("storage bench: {} rows, {} repetitions, 4 KiB pages, WAL, no sync, libsqlite3 {}\n", opt.rows, opt.reps,
             sqlite3_libversion());
  fmt::print("wall time, medians; each ratio ours / libsqlite3 of the medians, with the lowest and highest ratio of "
             "one repetition's pair\n");
  fmt::print("{:<14} {:>8} {:>9} {:>9} {:>18} {:>9} {:>18}\n", "workload", "ops", "sqlite ms", "ours ms", "ratio",
             "uring ms", "ratio");
  fmt::print("{:-<90}\n", "");

  const Workload all[] = {Workload::InsertAsc,   Workload::InsertRand,   Workload::Lookup,  Workload::Scan,
                          Workload::IndexInsert, Workload::SmallCommits, Workload::CkptWarm, Workload::CkptCold};
  struct Row {
    std::string name;
    std::map<std::string, Sample> med;
    // Each side's wall and CPU seconds per repetition.
    std::map<std::string, std::vector<double>> wall, cpu;
  };
  std::vector<Row> rows;
  bool failed = false;
  for (Workload w : all) {
    if (!opt.only.empty() && opt.only != workload_name(w)) continue;
    std::map<std::string, std::vector<Sample>> samples;
    for (int rep = 0; rep < opt.reps; ++rep) {
      for (size_t j = 0; j < opt.sides.size(); ++j) {
        const std::string& side = opt.sides[(j + size_t(rep)) % opt.sides.size()];
        Sample s = measure(w, side, rts);
        if (rep == 0 && side != "sqlite") {
          std::string bad = verify(w);
          if (!bad.empty()) {
            fmt::print("{} {}: {}\n", side, workload_name(w), bad);
            failed = true;
          }
        }
        samples[side].push_back(s);
      }
    }
    Row row{workload_name(w), {}, {}, {}};
    for (auto& [side, v] : samples) {
      std::vector<double> t, cpu, m;
      for (auto& s : v) t.push_back(s.seconds), cpu.push_back(s.cpu_seconds), m.push_back(s.peak_mib);
      row.med[side] = Sample{bench::median(t), bench::median(cpu), bench::median(m), v.front().wal_bytes, v.front().check};
      row.wall[side] = t;
      row.cpu[side] = cpu;
      if (side != "sqlite" && v.front().check != samples["sqlite"].front().check) {
        fmt::print("{} {}: read values differ from libsqlite3's\n", side, workload_name(w));
        failed = true;
      }
    }
    rows.push_back(row);
    const Sample& lite = row.med["sqlite"];
    std::string line = fmt::format("{:<14} {:>8} {:>9.1f}", row.name, op_count(w), lite.seconds * 1000);
    for (const char* side : {"ours", "uring"}) {
      auto it = row.med.find(side);
      if (it == row.med.end()) {
        line += fmt::format(" {:>9} {:>18}", "-", "-");
        continue;
      }
      line += fmt::format(" {:>9.1f} {:>18}", it->second.seconds * 1000, bench::ratio_text(row.wall[side], row.wall["sqlite"]));
    }
    fmt::print("{}\n", line);
    std::fflush(stdout);
  }

  // CPU time is steadier than wall time on a loaded machine; both are medians.
  fmt::print("\n{:<14} {:>13} {:>13} {:>18} {:>13} {:>18}\n", "workload", "sqlite cpu ms", "ours cpu ms", "ratio",
             "uring cpu ms", "ratio");
  fmt::print("{:-<94}\n", "");
  for (auto& row : rows) {
    const Sample& lite = row.med["sqlite"];
    std::string line = fmt::format("{:<14} {:>13.1f}", row.name, lite.cpu_seconds * 1000);
    for (const char* side : {"ours", "uring"}) {
      auto it = row.med.find(side);
      if (it == row.med.end()) line += fmt::format(" {:>13} {:>18}", "-", "-");
      else line += fmt::format(" {:>13.1f} {:>18}", it->second.cpu_seconds * 1000, bench::ratio_text(row.cpu[side], row.cpu["sqlite"]));
    }
    fmt::print("{}\n", line);
  }

  fmt::print("\n{:<14} {:>12} {:>12} {:>7} {:>14} {:>14}\n", "workload", "sqlite MiB", "ours MiB", "ratio",
             "sqlite WAL B", "ours WAL B");
  fmt::print("{:-<80}\n", "");
  for (auto& row : rows) {
    const Sample& lite = row.med["sqlite"];
    auto it = row.med.find("ours");
    if (it == row.med.end()) it = row.med.find("uring");
    if (it == row.med.end()) continue;
    fmt::print("{:<14} {:>12.1f} {:>12.1f} {:>7.2f} {:>14} {:>14}\n", row.name, lite.peak_mib, it->second.peak_mib,
               it->second.peak_mib / lite.peak_mib, lite.wal_bytes, it->second.wal_bytes);
  }
  std::filesystem::remove_all(opt.dir);
  return failed ? 1 : 0;
}
