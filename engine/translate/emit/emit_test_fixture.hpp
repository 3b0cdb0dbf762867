// The differential fixture of the emission tests: a database libsqlite3 made from a script, opened
// both by libsqlite3 and by our pager, and a statement run on each with the rows compared.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/io/fault.hpp"
#include "engine/io/memory.hpp"
#include "engine/io/temp_file.hpp"
#include "engine/storage/database/database.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/storage/testing/io_files.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"
#include "engine/storage/wal/wal.hpp"
#include "engine/translate/translate.hpp"
#include "engine/vdbe/vdbe_test_util.hpp"
#include "parser/parser.hpp"

namespace vantu::core::emit_testing {

namespace peer = storage::testing_peer;
using Bytes = std::vector<uint8_t>;
using Rows = std::vector<std::string>;

constexpr uint32_t kPage = 4096;

inline std::string show_peer(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL: return "NULL";
    case SQLITE_INTEGER: return fmt::format("int {}", sqlite3_column_int64(st, i));
    case SQLITE_FLOAT: return fmt::format("real {}", sqlite3_column_double(st, i));
    case SQLITE_TEXT: return fmt::format("text '{}'", reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
    default: {
      std::string s = "blob ";
      auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
      for (int k = 0; k < sqlite3_column_bytes(st, i); ++k) s += fmt::format("{:02x}", p[k]);
      return s;
    }
  }
}

// A database made by libsqlite3 from `script` (WAL mode, its commits left in the log), opened
// both by libsqlite3 and by our pager over an in-memory copy of the files. With `hold_io` our side
// runs over a back end that holds every read and write until it is stepped.
struct Fixture {
  peer::TempDir dir;
  std::string path;
  std::unique_ptr<peer::Db> lite;
  std::shared_ptr<MemoryIO> io = std::make_shared<MemoryIO>();
  std::shared_ptr<IO> run_io = io;  // what the pager, the log and temporary files use
  std::shared_ptr<storage::wal::WalFileShared> shared;
  std::shared_ptr<Pager> pager;
  std::shared_ptr<schema::Schema> schema;
  std::shared_ptr<ConnectionCounters> counters = std::make_shared<ConnectionCounters>();
  bool custom_types = false;  // the connection's custom-types option (array, struct and union functions)

  explicit Fixture(const std::string& script, bool hold_io = false) : path(dir.path() + "/d.db") {
    {
      peer::Db w(path, false);
      w.exec(fmt::format("PRAGMA page_size={}; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0", kPage));
      sqlite3_db_config(w.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      w.exec(script);
      // Copy the files while the log still holds the commits.
      peer::put_file(*io, "d.db", peer::read_file(path));
      peer::put_file(*io, "d.db-wal", peer::read_file(path + "-wal"));
    }
    lite = std::make_unique<peer::Db>(path, true);
    if (hold_io) {
      auto held = std::make_shared<FaultIO>(io);
      held->set_pending(true);
      run_io = held;
    }
    shared = storage::wal::WalFileShared::open_shared_if_exists(run_io, "d.db-wal", OpenFlags::Create).value();
    auto pool = storage::pager::BufferPool::begin_init(run_io, 1 << 22);
    EXPECT_TRUE(pool->finalize_with_page_size(kPage).has_value());
    auto file = run_io->open_file("d.db", OpenFlags::None, false).value();
    pager = std::make_shared<Pager>(std::make_shared<storage::DatabaseFile>(file), run_io, storage::pager::PageCache(100000),
                                    pool, std::make_shared<storage::pager::InitLock>(),
                                    std::make_shared<storage::pager::InitPage1>());
    pager->set_page_size(kPage);
    pager->set_wal(std::make_shared<storage::wal::WalFile>(run_io, shared, pool));
    schema = std::make_shared<schema::Schema>(schema::Schema::with_options(true).value());
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(lite->handle(), "SELECT sql, rootpage FROM sqlite_schema WHERE type='table'", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto t = schema::BTreeTable::from_sql(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                            sqlite3_column_int64(st, 1));
      EXPECT_TRUE(t.has_value());
      EXPECT_TRUE(schema->add_btree_table(std::make_shared<const schema::BTreeTable>(std::move(*t))).has_value());
    }
    sqlite3_finalize(st);
    schema->schema_version = static_cast<uint32_t>(std::stoul(lite->scalar_text("PRAGMA schema_version")));
  }

  struct Outcome {
    Rows rows;
    std::string error;
  };

  Outcome ours(const std::string& sql) {
    Outcome out;
    parser::Parser p(sql);
    auto cmd = p.next_cmd();
    if (!cmd || !*cmd) return {{}, "parse"};
    CompilerConnection conn;
    conn.counters = counters;
    conn.custom_types_enabled = custom_types;
    SymbolTable syms;
    auto program = translate(*schema, std::move((*cmd)->stmt()), pager, conn, syms, QueryMode::Normal, sql);
    if (!program) return {{}, program.error().to_string()};
    Statement stmt(std::move(*program), pager, QueryMode::Normal);
    for (int guard = 0; guard < 10'000'000; ++guard) {
      auto r = stmt.step();
      if (!r) return {std::move(out.rows), r.error().to_string()};
      if (*r == StepResult::Done) return out;
      if (*r == StepResult::IO) {
        if (auto s = run_io->step(); !s) return {std::move(out.rows), s.error().to_string()};
        continue;
      }
      std::string line;
      for (size_t i = 0; i < stmt.row_size(); ++i) line += (i ? "|" : "") + testing::show(stmt.row_value(i));
      out.rows.push_back(std::move(line));
    }
    return {std::move(out.rows), "did not end"};
  }

  Rows theirs(const std::string& sql) {
    Rows rows;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(lite->handle(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(st); ++i) line += (i ? "|" : "") + show_peer(st, i);
      rows.push_back(std::move(line));
    }
    sqlite3_finalize(st);
    return rows;
  }

  // Rows equal libsqlite3's: in order when `ordered`, else as multisets.
  void check(const std::string& sql, bool ordered) {
    Outcome got = ours(sql);
    Rows want = theirs(sql);
    ASSERT_EQ(got.error, "") << sql;
    if (!ordered) {
      std::sort(got.rows.begin(), got.rows.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got.rows, want) << sql;
  }
};

}  // namespace vantu::core::emit_testing
