// SELECT emission end to end: statements are parsed, planned (stand-in optimizer), emitted and run
// on the bytecode machine over a database libsqlite3 made, and their rows are compared with
// libsqlite3's own answer to the same SQL: scans with WHERE, joins (LEFT JOIN included), LIMIT
// and OFFSET, ORDER BY through the sorter (also spilling to a temporary file), DISTINCT, VALUES
// and compound SELECTs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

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

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;
using Bytes = std::vector<uint8_t>;
using Rows = std::vector<std::string>;

constexpr uint32_t kPage = 4096;

std::string show_peer(sqlite3_stmt* st, int i) {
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
// both by libsqlite3 and by our pager over an in-memory copy of the files.
struct Fixture {
  peer::TempDir dir;
  std::string path;
  std::unique_ptr<peer::Db> lite;
  std::shared_ptr<MemoryIO> io = std::make_shared<MemoryIO>();
  std::shared_ptr<storage::wal::WalFileShared> shared;
  std::shared_ptr<Pager> pager;
  std::shared_ptr<schema::Schema> schema;
  std::shared_ptr<ConnectionCounters> counters = std::make_shared<ConnectionCounters>();

  explicit Fixture(const std::string& script) : path(dir.path() + "/d.db") {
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
    shared = storage::wal::WalFileShared::open_shared_if_exists(io, "d.db-wal", OpenFlags::Create).value();
    auto pool = storage::pager::BufferPool::begin_init(io, 1 << 22);
    EXPECT_TRUE(pool->finalize_with_page_size(kPage).has_value());
    auto file = io->open_file("d.db", OpenFlags::None, false).value();
    pager = std::make_shared<Pager>(std::make_shared<storage::DatabaseFile>(file), io, storage::pager::PageCache(100000),
                                    pool, std::make_shared<storage::pager::InitLock>(),
                                    std::make_shared<storage::pager::InitPage1>());
    pager->set_page_size(kPage);
    pager->set_wal(std::make_shared<storage::wal::WalFile>(io, shared, pool));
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
    SymbolTable syms;
    auto program = translate(*schema, std::move((*cmd)->stmt()), pager, conn, syms, QueryMode::Normal, sql);
    if (!program) return {{}, program.error().to_string()};
    Statement stmt(std::move(*program), pager, QueryMode::Normal);
    for (int guard = 0; guard < 10'000'000; ++guard) {
      auto r = stmt.step();
      if (!r) return {std::move(out.rows), r.error().to_string()};
      if (*r == StepResult::Done) return out;
      if (*r == StepResult::IO) {
        if (auto s = io->step(); !s) return {std::move(out.rows), s.error().to_string()};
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

const char* kScript =
    "CREATE TABLE t(a, b, c);"
    "INSERT INTO t VALUES (3,'c',1.5),(1,'a',NULL),(2,'B',2.5),(NULL,'d',0.5),(2,'b',-1),(5,NULL,3),(1,'A',1.5);"
    "CREATE TABLE u(x, y);"
    "INSERT INTO u VALUES (1,'one'),(2,'two'),(2,'deux'),(4,'four'),(NULL,'none');"
    "CREATE TABLE e(z);";

TEST(SelectEmit, MatchesSqliteRows) {
  Fixture f(kScript);
  struct Case {
    const char* sql;
    bool ordered;
  } cases[] = {
      {"SELECT a, b, c FROM t", false},
      {"SELECT * FROM t WHERE a > 1", false},
      {"SELECT b FROM t WHERE a = 2 OR c IS NULL", false},
      {"SELECT a FROM t WHERE 0", true},
      {"SELECT z FROM e", true},
      {"SELECT a, x, y FROM t, u WHERE a = x", false},
      {"SELECT a, x FROM t JOIN u ON a = x WHERE y <> 'two'", false},
      {"SELECT a, y FROM t LEFT JOIN u ON a = x", false},
      {"SELECT a, y FROM t LEFT JOIN u ON a = x WHERE y IS NULL", false},
      {"SELECT a, y FROM t LEFT JOIN u ON a = x AND y = 'deux'", false},
      // ORDER BY through the sorter: directions, NULL placement, collations, ties, payload columns.
      {"SELECT a, b FROM t ORDER BY a", false},  // ties between equal a: compared as multisets below
      {"SELECT a, b FROM t ORDER BY a, b", true},
      {"SELECT a, b FROM t ORDER BY a DESC, b DESC", true},
      {"SELECT a, b FROM t ORDER BY a DESC NULLS FIRST, b", true},
      {"SELECT a, b FROM t ORDER BY a NULLS LAST, b", true},
      {"SELECT b FROM t ORDER BY b COLLATE NOCASE, a", true},
      {"SELECT c, a FROM t ORDER BY c, a", true},
      {"SELECT a + 1, b FROM t ORDER BY a + 1, b", true},
      {"SELECT b FROM t ORDER BY c DESC, a", true},
      {"SELECT a, y FROM t LEFT JOIN u ON a = x ORDER BY a, y", true},
      // LIMIT and OFFSET.
      {"SELECT a, b FROM t ORDER BY a, b LIMIT 3", true},
      {"SELECT a, b FROM t ORDER BY a, b LIMIT 3 OFFSET 2", true},
      {"SELECT a, b FROM t ORDER BY a, b LIMIT 100 OFFSET 6", true},
      {"SELECT a, b FROM t ORDER BY a, b LIMIT 0", true},
      {"SELECT a, b FROM t ORDER BY a, b LIMIT -1 OFFSET 5", true},
      {"SELECT a, x FROM t, u ORDER BY a, x LIMIT 2 OFFSET 3", true},
      // DISTINCT.
      {"SELECT DISTINCT a FROM t", false},
      {"SELECT DISTINCT a FROM t ORDER BY a", true},
      {"SELECT DISTINCT b COLLATE NOCASE FROM t ORDER BY 1", true},
      {"SELECT DISTINCT a, x FROM t, u WHERE a >= x ORDER BY a DESC, x", true},
      {"SELECT DISTINCT a FROM t ORDER BY a LIMIT 2 OFFSET 1", true},
      // VALUES.
      {"VALUES (1, 'x')", true},
      {"VALUES (1, 'x'), (2, 'y'), (3, NULL)", true},
      // Compound SELECTs.
      {"SELECT a FROM t UNION ALL SELECT x FROM u", false},
      {"SELECT a FROM t UNION SELECT x FROM u", false},
      {"SELECT a FROM t EXCEPT SELECT x FROM u", false},
      {"SELECT a FROM t INTERSECT SELECT x FROM u", false},
      {"SELECT a FROM t UNION SELECT x FROM u ORDER BY 1", true},
      {"SELECT a FROM t UNION ALL SELECT x FROM u ORDER BY 1 DESC LIMIT 4 OFFSET 1", true},
      {"SELECT a, b FROM t UNION ALL SELECT x, y FROM u ORDER BY 2, 1", true},
      {"SELECT a FROM t UNION ALL SELECT x FROM u LIMIT 9", true},
      {"SELECT 1 UNION ALL SELECT 1", true},
      {"SELECT 1 UNION SELECT 1", true},
      {"SELECT b FROM t UNION SELECT y FROM u EXCEPT SELECT 'a'", false},
      {"VALUES (1), (2), (2) UNION SELECT x FROM u", false},
  };
  for (const auto& c : cases) f.check(c.sql, c.ordered);
}

// A sort larger than the cache spills runs to a temporary file; the rows still equal libsqlite3's,
// and the temporary directory is gone once the statement is done.
TEST(SelectEmit, SortLargerThanTheCacheSpills) {
  std::string script = "CREATE TABLE big(k, v);";
  script += "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
            "INSERT INTO big SELECT (i * 7919) % 5003, printf('%040d', i) FROM n;";
  Fixture f(script);
  f.counters->cache_size = -64;  // 64 KiB
  const std::string tmp = std::filesystem::temp_directory_path().string();
  auto temp_dirs = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp))
      n += std::filesystem::exists(e.path() / TempFile::kFileName) ? 1 : 0;
    return n;
  };
  size_t before = temp_dirs();
  f.check("SELECT k, v FROM big ORDER BY k DESC, v", true);
  f.check("SELECT v FROM big ORDER BY v LIMIT 5 OFFSET 19990", true);
  EXPECT_EQ(temp_dirs(), before);
}

TEST(SelectEmit, Refusals) {
  Fixture f(kScript);
  EXPECT_EQ(f.ours("SELECT a FROM t FULL OUTER JOIN u ON a = x").error.empty(), false);
}

}  // namespace
}  // namespace vantu::core
