// Opening databases: files libsqlite3 made (rollback and WAL mode, every page size, reserved bytes)
// open with the schema SQLite reports; damaged headers, hot journals and MVCC files are refused; a
// legacy header becomes WAL on disk; one file gives one Database per process, and a forked process
// still finds the file locked.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/io/fault.hpp"
#include "engine/io/memory.hpp"
#include "engine/io/unix.hpp"
#include "engine/mvcc/database/store.hpp"
#include "engine/storage/pager/journal_mode.hpp"
#include "engine/storage/testing/io_files.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"
#include "engine/storage/wal/wal_shared.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;
using Bytes = std::vector<uint8_t>;

constexpr const char* kSchemaSql =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c);"
    "CREATE INDEX t_c ON t(c);"
    "CREATE TABLE u(x, y, PRIMARY KEY(x, y)) WITHOUT ROWID;"
    "CREATE VIEW v AS SELECT a, b FROM t;"
    "CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE t SET c = 1 WHERE a = new.a; END;"
    "INSERT INTO t(b, c) VALUES ('one', 1), ('two', 2);";

// A database libsqlite3 makes at `path`: page size, journal mode ("delete" or "wal"; a WAL file
// keeps its frames un-checkpointed), and reserved bytes per page.
void make_sqlite_db(const std::string& path, uint32_t page_size, const std::string& mode, int reserved) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  if (reserved > 0) {
    ASSERT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserved), SQLITE_OK);
  }
  const std::string setup = fmt::format("PRAGMA page_size={}; PRAGMA journal_mode={};", page_size, mode);
  ASSERT_EQ(sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  if (mode == "wal") {
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, kSchemaSql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_close(db);
}

// What SQLite lists in sqlite_schema: "type name" per row, sorted.
std::set<std::string> sqlite_objects(const std::string& path) {
  peer::Db lite(path, true);
  std::set<std::string> out;
  for (auto& r : lite.rows("SELECT type, name FROM sqlite_schema")) out.insert(r[0].bytes + " " + r[1].bytes);
  return out;
}

// The same objects looked up in our snapshot.
std::set<std::string> our_objects(const Schema& s, const std::set<std::string>& expected) {
  std::set<std::string> out;
  for (const std::string& e : expected) {
    const std::string type = e.substr(0, e.find(' ')), name = e.substr(e.find(' ') + 1);
    bool found = false;
    if (type == "table") {
      found = s.get_table(name) != nullptr;
    } else if (type == "view") {
      found = s.get_view(name) != nullptr;
    } else if (type == "trigger") {
      found = s.get_trigger(name) != nullptr;
    } else if (type == "index") {
      found = s.get_index("t", name) != nullptr || s.get_index("u", name) != nullptr;
    }
    if (found) out.insert(e);
  }
  return out;
}

std::string error_text(const Result<std::shared_ptr<Database>>& r) { return r ? std::string("ok") : r.error().to_string(); }

TEST(DatabaseOpen, SqliteFilesOpenWithTheirSchema) {
  struct Case {
    uint32_t page_size;
    const char* mode;
    int reserved;
  };
  std::vector<Case> cases;
  for (uint32_t ps = 512; ps <= 65536; ps *= 2)
    for (const char* mode : {"delete", "wal"}) cases.push_back({ps, mode, 0});
  cases.push_back({4096, "wal", 32});
  cases.push_back({1024, "delete", 48});
  cases.push_back({65536, "wal", 8});
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("page {} {} reserved {}", c.page_size, c.mode, c.reserved));
    peer::TempDir dir;
    const std::string path = dir.path() + "/s.db";
    make_sqlite_db(path, c.page_size, c.mode, c.reserved);
    const auto expected = sqlite_objects(path);
    const std::string cookie = peer::Db(path, true).scalar_text("PRAGMA schema_version");
    ASSERT_EQ(expected.size(), 6u);  // t, its automatic index, t_c, u, v, tr
    auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create);
    ASSERT_TRUE(db) << db.error().to_string();
    auto schema = (*db)->clone_schema();
    EXPECT_EQ(our_objects(*schema, expected), expected);
    EXPECT_EQ(std::to_string(schema->schema_version), cookie);
    auto conn = (*db)->connect();
    ASSERT_TRUE(conn);
    EXPECT_EQ((*conn)->page_size(), c.page_size);
    EXPECT_EQ((*conn)->get_pager()->usable_space(), c.page_size - c.reserved);
  }
}

// A back end whose every operation waits until it is stepped, and which tells the steps its
// driver takes from those taken by a blocking wait inside the engine.
class HeldIO final : public IO {
 public:
  explicit HeldIO(std::shared_ptr<IO> inner) : fault_(std::make_shared<FaultIO>(std::move(inner))) {
    fault_->set_pending(true);
  }
  Result<std::shared_ptr<File>> open_file(std::string_view p, OpenFlags f, bool direct) override {
    return fault_->open_file(p, f, direct);
  }
  Result<void> remove_file(std::string_view p) override { return fault_->remove_file(p); }
  bool supports_shared_wal_coordination() const override { return fault_->supports_shared_wal_coordination(); }
  Result<FileId> file_id(std::string_view p) override { return fault_->file_id(p); }
  Result<void> step() override {
    ++steps_;
    return fault_->step();
  }
  Result<void> drive() {
    ++driven_;
    return step();
  }
  uint64_t blocking_steps() const { return steps_ - driven_; }
  void set_pending(bool on) { fault_->set_pending(on); }
  uint64_t reads() const { return fault_->count(FaultIO::Op::Read); }

 private:
  std::shared_ptr<FaultIO> fault_;
  uint64_t steps_ = 0, driven_ = 0;
};

// Every read held until the back end is stepped: the open never waits inside itself, each read it
// issues is returned pending before the next, and the scan of the log (its header and its
// frames) is a stop of the open, whether the log is read at the usual place, to find page 1 when
// the file's copy is damaged, or for a database shared across processes. The same holds for the
// look at a rollback journal beside the file, for the checks of an encrypted file against its
// key, and for what the open reads after sqlite_schema: stored types, sqlite_stat1 and, in MVCC
// mode, the logical log.
TEST(DatabaseOpen, ResumesAcrossPendingIo) {
  enum class Kind { Log, DamagedPage1, SharedAcrossProcesses, Encrypted, TypesStatsAndMvccLog };
  const std::string key = "b1bbfda4f589dc9daaf004fe21111e00dc00c98237102f5c7002a5669fc76327";
  for (Kind kind : {Kind::Log, Kind::DamagedPage1, Kind::SharedAcrossProcesses, Kind::Encrypted,
                    Kind::TypesStatsAndMvccLog}) {
    SCOPED_TRACE(int(kind));
    peer::TempDir dir;
    const std::string path = dir.path() + "/p.db";
    DatabaseOpts opts;
    std::optional<EncryptionOpts> encryption;
    std::shared_ptr<IO> inner = std::make_shared<MemoryIO>();
    std::string open_path = "p.db";
    std::shared_ptr<File> company;
    if (kind == Kind::Encrypted || kind == Kind::TypesStatsAndMvccLog) {
      // Made by the engine itself: some pages in the file, the newest ones in the write-ahead log
      // (encrypted), or in the logical log (MVCC).
      opts.encryption = kind == Kind::Encrypted;
      opts.custom_types = kind == Kind::TypesStatsAndMvccLog;
      if (kind == Kind::Encrypted) encryption = EncryptionOpts{"aegis256", key};
      auto first = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts, encryption);
      ASSERT_TRUE(first) << first.error().to_string();
      auto conn = (*first)->connect();
      ASSERT_TRUE(conn);
      ASSERT_EQ(test_sql::exec(*conn, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c);"
                                      "CREATE INDEX t_c ON t(c); INSERT INTO t(b, c) VALUES ('one', 1), ('two', 2)"),
                "ok");
      if (kind == Kind::Encrypted) {
        ASSERT_EQ(test_sql::exec(*conn, "PRAGMA wal_checkpoint(PASSIVE); INSERT INTO t(b, c) VALUES ('three', 3)"), "ok");
      } else {
        ASSERT_EQ(test_sql::exec(*conn, "CREATE TYPE money BASE integer; CREATE DOMAIN positive AS integer CHECK (value > 0);"
                                        "ANALYZE"),
                  "ok");
        ASSERT_EQ(test_sql::rows(*conn, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
        ASSERT_EQ(test_sql::exec(*conn, "INSERT INTO t(b, c) VALUES ('three', 3); CREATE SEQUENCE s"), "ok");
        for (int i = 1; i <= 3; ++i) ASSERT_EQ(test_sql::rows(*conn, "SELECT nextval('s')"), std::to_string(i) + ";");
      }
      // Copied while open: the close would fold the logs into the file.
      const std::string log = kind == Kind::Encrypted ? path + "-wal" : storage::logical_log_path(path);
      ASSERT_GT(peer::read_file(log).size(), 0u);
      peer::put_file(*inner, "p.db", peer::read_file(path));
      peer::put_file(*inner, log.substr(dir.path().size() + 1), peer::read_file(log));
    } else if (kind == Kind::SharedAcrossProcesses) {
      // Another process keeps the database open, so the published log state is adopted after
      // checking the log's header, its last frame and the backfilled database header.
      opts.multiprocess_wal = true;
      inner = std::make_shared<UnixIO>();
      open_path = path;
      auto first = Database::open_file(inner, path, OpenFlags::Create, opts);
      ASSERT_TRUE(first) << first.error().to_string();
      company = inner->open_file(path + "-vshm", OpenFlags::NoFileLock, false).value();
      ASSERT_TRUE(company->shared_wal_try_lock_byte(0, false, false).value());
      auto conn = (*first)->connect();
      ASSERT_TRUE(conn);
      ASSERT_EQ(test_sql::exec(*conn, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c);"
                                      "CREATE INDEX t_c ON t(c); INSERT INTO t(b, c) VALUES ('one', 1), ('two', 2)"),
                "ok");
      ASSERT_EQ(test_sql::exec(*conn, "PRAGMA wal_checkpoint(PASSIVE)"), "ok");
    } else {
      make_sqlite_db(path, 2048, "wal", 0);
      Bytes main = peer::read_file(path);
      if (kind == Kind::DamagedPage1) std::fill(main.begin(), main.begin() + 100, 0xA5);
      peer::put_file(*inner, "p.db", main);
      peer::put_file(*inner, "p.db-wal", peer::read_file(path + "-wal"));
      // A spent rollback journal (its header zeroed) is read, and passed over.
      peer::put_file(*inner, "p.db-journal", Bytes(512, 0));
    }
    auto io = std::make_shared<HeldIO>(inner);
    OpenDbAsyncState st;
    int stops = 0, log_stops = 0;
    std::shared_ptr<Database> db;
    for (int guard = 0; guard < 10000 && !db; ++guard) {
      const uint64_t reads_before = io->reads();
      auto r = Database::open_with_flags_async(st, io, open_path, OpenFlags::Create, opts, encryption);
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_LE(io->reads() - reads_before, r->is_done() ? 0u : 1u) << "phase " << int(st.phase);
      if (r->is_done()) {
        db = std::move(*r).take();
      } else {
        ++stops;
        if (st.phase == OpenDbAsyncState::Phase::OpenWal) ++log_stops;
        ASSERT_TRUE(io->drive());
      }
    }
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(io->blocking_steps(), 0u);
    EXPECT_GE(uint64_t(stops), io->reads());
    if (kind == Kind::Log) {
      EXPECT_EQ(log_stops, 2);
    }
    if (kind == Kind::SharedAcrossProcesses) {
      EXPECT_FALSE(db->shared_wal()->built_from_scan());
      EXPECT_EQ(io->reads(), 5u) << "log header, last frame, database header, page 1 twice";
    } else if (kind == Kind::Encrypted || kind == Kind::TypesStatsAndMvccLog) {
      auto schema = db->clone_schema();
      EXPECT_NE(schema->get_table("t"), nullptr);
      if (kind == Kind::TypesStatsAndMvccLog) {
        EXPECT_NE(schema->get_type_def_unchecked("money"), nullptr);
        EXPECT_NE(schema->get_type_def_unchecked("positive"), nullptr);
        const schema::TableStat* stat = schema->analyze_stats.table_stats("t");
        ASSERT_NE(stat, nullptr);
        EXPECT_EQ(stat->row_count, std::optional<uint64_t>(2));
        ASSERT_NE(db->mv_store(), nullptr);
        // The bootstrap recovered the sequences (read through the store, without waiting) before
        // any connection was made.
        EXPECT_TRUE(db->mv_store()->sequences_recovered.load());
        io->set_pending(false);
        auto c = db->connect();
        ASSERT_TRUE(c);
        EXPECT_EQ(test_sql::rows(*c, "SELECT nextval('s')"), "4;");
      }
    } else {
      const auto expected = sqlite_objects(path);
      EXPECT_EQ(our_objects(*db->clone_schema(), expected), expected);
      // The log state is the one a blocking open builds.
      auto blocking = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::ReadOnly);
      ASSERT_TRUE(blocking) << blocking.error().to_string();
      EXPECT_GT(db->shared_wal()->load_snapshot().max_frame, 0u);
      EXPECT_EQ(db->shared_wal()->load_snapshot(), (*blocking)->shared_wal()->load_snapshot());
    }
    auto conn = db->connect();
    ASSERT_TRUE(conn);
    const bool third_row = kind == Kind::Encrypted || kind == Kind::TypesStatsAndMvccLog;
    EXPECT_EQ(test_sql::rows(*conn, "SELECT count(*) FROM t"), third_row ? "3;" : "2;");
  }
}

TEST(DatabaseOpen, LegacyHeaderBecomesWalUnlessReadOnly) {
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "read-write");
    peer::TempDir dir;
    const std::string path = dir.path() + "/l.db";
    make_sqlite_db(path, 4096, "delete", 0);
    {
      auto db = Database::open_file(std::make_shared<UnixIO>(), path, read_only ? OpenFlags::ReadOnly : OpenFlags::Create);
      ASSERT_TRUE(db) << db.error().to_string();
      EXPECT_EQ((*db)->clone_schema()->get_table("t") != nullptr, true);
    }
    const Bytes bytes = peer::read_file(path);
    EXPECT_EQ(int(bytes[18]), read_only ? 1 : 2);
    EXPECT_EQ(int(bytes[19]), read_only ? 1 : 2);
    EXPECT_EQ(peer::Db(path, true).scalar_text("PRAGMA integrity_check"), "ok");
  }
}

TEST(DatabaseOpen, EmptyFileIsANewDatabaseAndStaysEmpty) {
  auto io = std::make_shared<MemoryIO>();
  auto db = Database::open_file(io, "new.db", OpenFlags::Create);
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_TRUE((*db)->has_pending_page1());
  EXPECT_EQ((*db)->clone_schema()->schema_version, 0u);
  EXPECT_EQ((*db)->clone_schema()->get_table("sqlite_schema") != nullptr, true);
  auto conn = (*db)->connect();
  ASSERT_TRUE(conn);
  EXPECT_FALSE((*conn)->is_db_initialized());
  EXPECT_EQ((*conn)->page_size(), 4096u);
  EXPECT_EQ(*(*conn)->read_current_schema_cookie(), 0u);
  auto file = io->open_file("new.db", OpenFlags::None, false);
  ASSERT_TRUE(file);
  EXPECT_EQ(*(*file)->size(), 0u);
}

// A new database's first page goes to the file unsynced, while its commits are synced in the
// log: after a crash before the first checkpoint the file is empty and the log holds every
// committed transaction. The open reads the database from the log, in every page size, and the
// next checkpoint puts it into the file.
TEST(DatabaseOpen, EmptyFileWhoseLogHoldsCommitsOpensTheLog) {
  using test_sql::exec;
  using test_sql::rows;
  for (uint32_t page_size : {512u, 4096u, 65536u}) {
    SCOPED_TRACE(page_size);
    const std::string path = fmt::format("crash{}.db", page_size);
    auto mem = std::make_shared<MemoryIO>();
    auto io = std::make_shared<FaultIO>(mem);
    {
      auto db = Database::open_file(io, path, OpenFlags::Create);
      ASSERT_TRUE(db) << db.error().to_string();
      auto conn = *(*db)->connect();
      ASSERT_EQ(exec(conn, fmt::format("PRAGMA page_size = {}", page_size)), "ok");
      ASSERT_EQ(exec(conn, "CREATE TABLE t(a TEXT); INSERT INTO t VALUES ('one'), ('two')"), "ok");
      io->crash();
      conn->close();
    }
    EXPECT_EQ(*(*mem->open_file(path, OpenFlags::None, false))->size(), 0u);
    for (int round = 0; round < 2; ++round) {
      auto db = Database::open_file(io, path, OpenFlags::Create);
      ASSERT_TRUE(db) << db.error().to_string();
      EXPECT_FALSE((*db)->has_pending_page1());
      auto conn = (*db)->connect();
      ASSERT_TRUE(conn) << conn.error().to_string();
      EXPECT_EQ((*conn)->page_size(), page_size);
      EXPECT_EQ(rows(*conn, "SELECT a FROM t"), round == 0 ? "one;two;" : "one;two;three;");
      EXPECT_EQ(rows(*conn, "PRAGMA integrity_check"), "ok;");
      if (round == 0) {
        ASSERT_EQ(exec(*conn, "INSERT INTO t VALUES ('three')"), "ok");
        EXPECT_EQ(rows(*conn, "PRAGMA wal_checkpoint(TRUNCATE)"), "0,0,0;");
        EXPECT_EQ(*(*mem->open_file(path, OpenFlags::None, false))->size(), 2u * page_size);
      }
      (*conn)->close();
    }
  }
}

// Header damage SQLite refuses, and the error each gives here.
TEST(DatabaseOpen, DamagedHeadersAreRefused) {
  peer::TempDir dir;
  const std::string good = dir.path() + "/good.db";
  make_sqlite_db(good, 512, "delete", 0);
  const Bytes image = peer::read_file(good);
  auto set32 = [](Bytes& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24), b[at + 1] = uint8_t(v >> 16), b[at + 2] = uint8_t(v >> 8), b[at + 3] = uint8_t(v);
  };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    const char* error;
  } cases[] = {
      {"magic", [](Bytes& b) { b[0] = 'X'; }, "File is not a database"},
      {"versions differ", [](Bytes& b) { b[18] = 2; },
       "Corrupt database: Read version `Legacy` is not equal to Write version `Wal in database header`"},
      {"read version 3", [](Bytes& b) { b[18] = 3, b[19] = 3; }, "Corrupt database: Invalid read_version: 3"},
      {"max embed", [](Bytes& b) { b[21] = 65; }, "Corrupt database: Invalid max_embed_frac: expected 64, got 65"},
      {"min embed", [](Bytes& b) { b[22] = 31; }, "Corrupt database: Invalid min_embed_frac: expected 32, got 31"},
      {"leaf frac", [](Bytes& b) { b[23] = 33; }, "Corrupt database: Invalid leaf_frac: expected 32, got 33"},
      {"schema format 5", [&](Bytes& b) { set32(b, 44, 5); }, "Corrupt database: Invalid schema_format: expected 1-4, got 5"},
      {"encoding utf16", [&](Bytes& b) { set32(b, 56, 2); }, "Unsupported text encoding: UTF-16le. Only UTF-8 is supported."},
      {"page size 1000", [](Bytes& b) { b[16] = 0x03, b[17] = 0xE8; }, "Corrupt database: invalid page size in database header: 1000"},
      {"page size 256", [](Bytes& b) { b[16] = 0x01, b[17] = 0x00; }, "Corrupt database: invalid page size in database header: 256"},
      {"reserved 33 of 512", [](Bytes& b) { b[20] = 33; },
       "Corrupt database: reserved bytes per page (33) leave too little usable space in a page of 512 bytes"},
      {"page count beyond the file", [&](Bytes& b) { set32(b, 28, 5000); },
       "Corrupt database: database header says 5000 pages but the file holds {pages}"},
      {"mvcc opens with its store", [](Bytes& b) { b[18] = 255, b[19] = 255; }, "ok"},
      {"schema format 0 passes", [&](Bytes& b) { set32(b, 44, 0); }, "ok"},
      {"stale page count passes", [&](Bytes& b) { set32(b, 28, 5000), set32(b, 92, 77); }, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes damaged = image;
    c.damage(damaged);
    const std::string path = fmt::format("{}/{}.db", dir.path(), c.what);
    peer::write_file(path, damaged);
    auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::ReadOnly);
    EXPECT_EQ(error_text(db), fmt::format(fmt::runtime(c.error), path, fmt::arg("pages", image.size() / 512)));
  }
}

TEST(DatabaseOpen, HotJournalIsRefusedAndSpentJournalIsNot) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/j.db";
  make_sqlite_db(path, 4096, "delete", 0);
  Bytes journal(512, 0);
  peer::write_file(path + "-journal", journal);  // a spent (zeroed) journal, as PERSIST leaves it
  EXPECT_EQ(error_text(Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create)), "ok");
  const uint8_t magic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  std::copy(std::begin(magic), std::end(magic), journal.begin());
  const std::string hot = dir.path() + "/h.db";
  make_sqlite_db(hot, 4096, "delete", 0);
  peer::write_file(hot + "-journal", journal);
  EXPECT_EQ(error_text(Database::open_file(std::make_shared<UnixIO>(), hot, OpenFlags::Create)),
            fmt::format("Corrupt database: database '{}' has a hot rollback journal ('{}-journal'); let SQLite recover "
                        "it before opening",
                        hot, hot));
  // Nothing was converted: SQLite still finds its rollback-mode file and journal.
  const Bytes bytes = peer::read_file(hot);
  EXPECT_EQ(int(bytes[18]), 1);
}

TEST(DatabaseOpen, StoredTypesLoadWithCustomTypesOnly) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/ty.db";
  {
    peer::Db lite(path, false);
    lite.exec("PRAGMA journal_mode=WAL; CREATE TABLE __vantu_internal_types(name TEXT PRIMARY KEY, sql TEXT);"
              "INSERT INTO __vantu_internal_types VALUES"
              " ('positive', 'CREATE DOMAIN positive AS INTEGER NOT NULL CHECK (value > 0)'),"
              " ('broken', 'CREATE DOMAIN broken AS'),"
              " ('small', 'CREATE DOMAIN small AS INTEGER CHECK (value < 10)')");
  }
  for (bool on : {false, true}) {
    DatabaseOpts opts;
    opts.custom_types = on;
    auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
    ASSERT_TRUE(db) << db.error().to_string();
    auto schema = (*db)->clone_schema();
    // A definition that does not load stops the loading without failing the open.
    EXPECT_EQ(schema->get_type_def_unchecked("positive") != nullptr, on);
    EXPECT_EQ(schema->get_type_def_unchecked("broken"), nullptr);
    EXPECT_EQ(schema->get_type_def_unchecked("small"), nullptr);
    db->reset();
  }
}

TEST(DatabaseRegistry, OneDatabasePerFileIdentity) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/r.db";
  make_sqlite_db(path, 4096, "wal", 0);
  auto io = std::make_shared<UnixIO>();
  auto a = Database::open_file(io, path, OpenFlags::Create);
  ASSERT_TRUE(a);
  // Another spelling of the same file (a symbolic link) is the same identity.
  std::filesystem::create_symlink(path, dir.path() + "/link.db");
  auto b = Database::open_file(std::make_shared<UnixIO>(), dir.path() + "/link.db", OpenFlags::ReadOnly);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_FALSE((*b)->is_readonly());  // the first open's flags stay
  EXPECT_EQ((*a)->get_database_canonical_path(), std::filesystem::canonical(path).string());
  EXPECT_EQ((*b)->get_database_canonical_path(), std::filesystem::canonical(path).string());
  Database* first = a->get();
  a->reset();
  b->reset();
  auto c = Database::open_file(io, path, OpenFlags::Create);
  ASSERT_TRUE(c);
  EXPECT_TRUE(database_registry::contains_live(*io->file_id(path)));
  (void)first;
  // Memory paths never share.
  auto m1 = Database::open_file(std::make_shared<MemoryIO>(), ":memory:");
  auto m2 = Database::open_file(std::make_shared<MemoryIO>(), ":memory:");
  ASSERT_TRUE(m1 && m2);
  EXPECT_NE(m1->get(), m2->get());
}

TEST(DatabaseRegistry, FailedOpenLeavesNoPlaceholder) {
  auto io = std::make_shared<MemoryIO>();
  peer::put_file(*io, "bad.db", Bytes(4096, 'x'));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(error_text(Database::open_file(io, "bad.db")), "File is not a database");
  EXPECT_FALSE(database_registry::contains_live(*io->file_id("bad.db")));
}

// The child's exit code: 0 when its open failed with a locking error, 1 when it opened the file,
// 2 for any other outcome.
int open_in_child(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create);
    _exit(db ? 1 : db.error().is(NerthError::Kind::LockingError) ? 0 : 2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

TEST(DatabaseRegistry, ForkedProcessFindsTheFileLocked) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/f.db";
  make_sqlite_db(path, 4096, "wal", 0);
  auto a = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create);
  ASSERT_TRUE(a);
  EXPECT_EQ(open_in_child(path), 0);
  // A second open in this process, released again, must not give up the process's lock.
  {
    auto b = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create);
    ASSERT_TRUE(b);
    auto conn = (*b)->connect();
    ASSERT_TRUE(conn);
  }
  EXPECT_EQ(open_in_child(path), 0);
  a->reset();
  EXPECT_EQ(open_in_child(path), 1);
}

// libsqlite3 in this very process: while our database is open it must find the file locked, so it
// neither writes it nor checkpoints and deletes our WAL when it closes; our next commit survives.
TEST(DatabaseRegistry, SecondLibraryInThisProcessFindsTheFileLocked) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/same.db";
  make_sqlite_db(path, 4096, "wal", 0);
  {
    auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create);
    ASSERT_TRUE(db);
    auto conn = (*db)->connect();
    ASSERT_TRUE(conn);
    ASSERT_EQ(test_sql::exec(*conn, "INSERT INTO t(b, c) VALUES ('three', 3)"), "ok");
    for (const char* sql : {"SELECT count(*) FROM t", "INSERT INTO t(b, c) VALUES ('lite', 9)"}) {
      sqlite3* lite = nullptr;
      ASSERT_EQ(sqlite3_open_v2(path.c_str(), &lite, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      const int rc = sqlite3_exec(lite, sql, nullptr, nullptr, nullptr);
      EXPECT_EQ(rc & 0xff, SQLITE_BUSY) << sql << ": " << sqlite3_errmsg(lite);
      sqlite3_close(lite);
      EXPECT_TRUE(std::filesystem::exists(path + "-wal")) << sql;
    }
    ASSERT_EQ(test_sql::exec(*conn, "INSERT INTO t(b, c) VALUES ('four', 4)"), "ok");
  }
  peer::Db lite(path, true);
  EXPECT_EQ(lite.rows_text("SELECT b FROM t ORDER BY a"), "one;two;three;four;");
}

TEST(DatabaseSchema, UpdateIfNewerAndReplace) {
  auto db = Database::open_file(std::make_shared<MemoryIO>(), "s.db");
  ASSERT_TRUE(db);
  auto make = [](uint32_t v) {
    auto s = std::make_shared<Schema>(*Schema::with_options(false));
    s->schema_version = v;
    return s;
  };
  // Each step publishes a snapshot of `version` (replacing, or only when newer); the current one is
  // then the snapshot of step `current`, and the version read without the mutex is its version.
  struct Step {
    bool replace;
    uint32_t version;
    size_t current;
  } steps[] = {{true, 6, 0}, {false, 6, 0}, {false, 7, 2}, {false, 5, 2}, {true, 3, 4}, {false, 4, 5}, {true, 0, 6}};
  std::vector<std::shared_ptr<Schema>> made;
  EXPECT_EQ((*db)->schema_version(), (*db)->clone_schema()->schema_version);
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& st = steps[i];
    made.push_back(make(st.version));
    if (st.replace) (*db)->replace_schema(made.back());
    else (*db)->update_schema_if_newer(made.back());
    EXPECT_EQ((*db)->clone_schema().get(), made[st.current].get()) << "step " << i;
    EXPECT_EQ((*db)->schema_version(), made[st.current]->schema_version) << "step " << i;
  }
}

TEST(DatabaseSchema, IoForPathAndCanonicalPath) {
  struct Case {
    const char* path;
    bool memory;
  } cases[] = {{"  :memory:  ", true}, {"", true}, {"file::memory:?cache=shared", true}, {"plain.db", false}};
  for (const Case& c : cases) {
    auto io = Database::io_for_path(c.path);
    EXPECT_EQ(dynamic_cast<MemoryIO*>(io.get()) != nullptr, c.memory) << c.path;
  }
  auto mem = Database::open_file(std::make_shared<MemoryIO>(), ":memory:");
  ASSERT_TRUE(mem);
  EXPECT_EQ((*mem)->get_database_canonical_path(), "");
}

}  // namespace
}  // namespace vantu::core
