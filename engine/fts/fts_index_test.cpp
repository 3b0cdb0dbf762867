// The "fts" index method end to end through SQL: its query shapes and MATCH answered by the index
// agree with evaluating fts_match row by row; writes in autocommit and explicit transactions,
// rollback, reopen, more than one commit step inside a statement, OPTIMIZE INDEX (files of several
// chunks) keep the index equal to its table; a cursor reuses the directory another left only while
// the stored "meta.json" is the same; DROP INDEX and DROP TABLE remove the storage so sqlite3 finds
// the file sound; everything again under a back end that holds every I/O pending, and with reads
// and writes cut short; an opened large index keeps little in memory, and so does OPTIMIZE of it;
// the writer's memory budget runs commit steps; a NULL search term matches nothing in every plan;
// single-row writes of every kind in one transaction keep results and scores right.
// Calls may name the index's columns in any order.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "engine/connection/connection.hpp"
#include "engine/connection/database.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/fts/cursor.hpp"
#include "engine/fts/directory.hpp"
#include "engine/index_method/test_support.hpp"
#include "engine/io/fault.hpp"
#include "engine/io/memory.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core::fts {
namespace {

using index_method::testing_support::Db;
using test_sql::exec;
using test_sql::rows;

constexpr const char* kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf"};

// Rows whose words come from kWords (short, so every analyzer keeps them).
std::string insert_rows(int from, int to) {
  std::string sql = "INSERT INTO docs(id, title, body) VALUES ";
  for (int i = from; i < to; ++i) {
    const std::string title = fmt::format("{} {}", kWords[i % 7], kWords[(i * 3) % 7]);
    std::string body;
    for (int w = 0; w < 1 + i % 5; ++w) body += (w ? " " : "") + std::string(kWords[(i * 5 + w * 2) % 7]);
    sql += fmt::format("{}({}, '{}', '{}')", i == from ? "" : ", ", i, title, i % 9 == 0 ? "" : body);
  }
  return sql;
}

// For every word: the rows the index finds equal the rows fts_match finds when evaluated row by row.
void expect_index_equals_table(const std::shared_ptr<Connection>& conn, const std::string& when) {
  for (const char* w : kWords) {
    const std::string by_index =
        rows(conn, fmt::format("SELECT id FROM docs WHERE fts_match(title, body, '{}') ORDER BY id", w));
    const std::string by_scan =
        rows(conn, fmt::format("SELECT id FROM docs WHERE fts_match(title, body, '{}') = 1 ORDER BY id", w));
    EXPECT_EQ(by_index, by_scan) << when << ": " << w;
  }
  EXPECT_NE(rows(conn, "EXPLAIN QUERY PLAN SELECT id FROM docs WHERE fts_match(title, body, 'alpha')").find("INDEX METHOD fts"),
            std::string::npos);
}

void create(const std::shared_ptr<Connection>& conn, int rows_before) {
  ASSERT_EQ(exec(conn, "CREATE TABLE docs(id INTEGER PRIMARY KEY, title TEXT, body TEXT)"), "ok");
  if (rows_before > 0) {
    ASSERT_EQ(exec(conn, insert_rows(0, rows_before)), "ok");
  }
  ASSERT_EQ(exec(conn, "CREATE INDEX fts_docs ON docs USING fts (title, body)"), "ok");
}

TEST(FtsIndexMethod, QueriesMatchAndFunctions) {
  Db d;
  ASSERT_EQ(exec(d.conn, "CREATE TABLE docs(id INTEGER PRIMARY KEY, title TEXT, body TEXT)"), "ok");
  ASSERT_EQ(exec(d.conn, "INSERT INTO docs VALUES (1, 'The quick brown fox', 'jumps over the lazy dog'), "
                         "(2, 'Lazy afternoon', 'a dog sleeps'), (3, 'fox news', 'the fox and the hound and the fox'), "
                         "(4, 'unrelated', 'nothing here'), (5, NULL, 7)"),
            "ok");
  ASSERT_EQ(exec(d.conn, "CREATE INDEX fts_docs ON docs USING fts (title, body)"), "ok");
  ASSERT_EQ(exec(d.conn, "CREATE TABLE plain(body TEXT)"), "ok");
  struct Case {
    std::string sql;
    std::string want;
  } cases[] = {
      // The seven shapes. Row 3 has "fox" three times in short fields and ranks first.
      {"SELECT id FROM docs WHERE fts_match(title, body, 'fox') ORDER BY id", "1;3;"},
      {"SELECT id FROM docs ORDER BY fts_score(title, body, 'fox') DESC LIMIT 2", "3;1;"},
      {"SELECT id FROM docs WHERE fts_match(title, body, 'fox') LIMIT 1", "3;"},
      {"SELECT id FROM docs WHERE fts_match(title, body, 'fox')", "3;1;"},
      {"SELECT id FROM docs WHERE fts_match(title, body, 'fox') ORDER BY fts_score(title, body, 'fox') DESC", "3;1;"},
      {"SELECT s > 0 FROM (SELECT fts_score(title, body, 'fox') AS s FROM docs WHERE fts_match(title, body, 'fox'))",
       "1;1;"},
      {"SELECT id FROM docs WHERE fts_match(title, body, 'fox') ORDER BY id LIMIT 1", "1;"},
      {"SELECT fts_score(title, body, 'fox dog') AS s FROM docs WHERE fts_match(title, body, 'fox dog') ORDER BY s DESC "
       "LIMIT 0",
       ""},
      {"SELECT id FROM docs WHERE fts_match(title, body, 'dog') AND id > 1 ORDER BY id", "2;"},
      {"SELECT count(*) FROM docs WHERE fts_match(title, body, 'hound')", "1;"},
      // The index's columns may be named in any order, each once; a call naming other columns, or
      // one twice, is evaluated row by row (rowid order, not score order).
      {"SELECT id FROM docs WHERE fts_match(body, title, 'fox')", "3;1;"},
      {"SELECT id FROM docs WHERE fts_match(body, title, 'fox') ORDER BY fts_score(body, title, 'fox') DESC LIMIT 1",
       "3;"},
      {"SELECT round(s, 4) = round(t, 4), s > 0 FROM (SELECT fts_score(body, title, 'fox') AS s, "
       "fts_score(title, body, 'fox') AS t FROM docs WHERE fts_match(title, body, 'fox'))",
       "1,1;1,1;"},
      {"SELECT id FROM docs WHERE fts_match(title, title, 'fox')", "1;3;"},
      {"SELECT id FROM docs WHERE fts_match(body, 'fox dog')", "1;2;3;"},
      {"SELECT id FROM docs WHERE (body, title) MATCH 'lazy' LIMIT 5", "2;1;"},
      // MATCH, rewritten to the index's function.
      {"SELECT id FROM docs WHERE (title, body) MATCH 'lazy' ORDER BY id", "1;2;"},
      {"SELECT id FROM docs WHERE title MATCH 'lazy' ORDER BY id", "2;"},
      {"SELECT id FROM docs WHERE NOT (title MATCH 'fox') ORDER BY id", "2;4;5;"},
      {"SELECT id FROM docs WHERE title NOT MATCH 'fox' ORDER BY id", "2;4;5;"},
      {"SELECT id FROM docs WHERE title MATCH 'lazy' OR id = 4 ORDER BY id", "2;4;"},
      {"SELECT id FROM docs WHERE title MATCH 'zebra'", ""},
      {"SELECT 1 FROM plain WHERE body MATCH 'x'", "Parse error: unable to use function MATCH in the requested context"},
      {"SELECT 1 FROM docs WHERE 'x' || title MATCH 'x'", "Parse error: unable to use function MATCH in the requested context"},
      // Query language through the index.
      {"SELECT id FROM docs WHERE fts_match(title, body, '+dog -fox') ORDER BY id", "2;"},
      {"SELECT id FROM docs WHERE fts_match(title, body, 'title:lazy') ORDER BY id", "2;"},
      {"SELECT id FROM docs WHERE fts_match(title, body, '\"lazy dog\"') ORDER BY id", "1;"},
      {"SELECT id FROM docs WHERE fts_match(title, body, '\"open') ORDER BY id",
       "error: Internal error: FTS parse error: unclosed quote in '\"open'"},
      // The functions evaluated as ordinary functions.
      {"SELECT fts_match('Hello World', 'world'), fts_match('Hello', 'help'), fts_match(NULL, 'x'), "
       "fts_match('abc', NULL), fts_match('a', NULL, 'b', 'B')",
       "1,0,0,0,1;"},
      {"SELECT fts_highlight('The Cat sat', '[', ']', 'cat'), fts_highlight('x', NULL, ']', 'x'), "
       "fts_highlight('abc', '<b>', '</b>', '...')",
       "The [Cat] sat,NULL,abc;"},
      {"SELECT typeof(fts_score(body, 'x')), fts_score(body, 'x') = 0.0 FROM plain", ""},
      {"SELECT typeof(fts_score('a', 'x'))", "real;"},
      {"SELECT fts_match('x')", "error: Invalid argument supplied: fts_match requires at least 2 arguments: text, query"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(d.conn, c.sql), c.want) << c.sql;
  // Ranked shapes come out best first, and a LIMIT keeps the best.
  const std::string all = rows(d.conn,
                               "SELECT id FROM docs WHERE fts_match(title, body, 'fox dog lazy') ORDER BY "
                               "fts_score(title, body, 'fox dog lazy') DESC");
  const std::string top2 = rows(d.conn,
                                "SELECT id FROM docs WHERE fts_match(title, body, 'fox dog lazy') ORDER BY "
                                "fts_score(title, body, 'fox dog lazy') DESC LIMIT 2");
  EXPECT_EQ(all.substr(0, top2.size()), top2);
  EXPECT_EQ(rows(d.conn, "SELECT count(*) FROM docs WHERE fts_match(title, body, 'fox dog lazy')"), "3;");
}

TEST(FtsIndexMethod, TokenizersAndWeights) {
  struct Case {
    const char* with;
    const char* query;
    const char* want;
  } cases[] = {
      {"", "HELLO", "1;2;"},
      {"WITH (tokenizer = 'simple')", "Hello", "1;"},
      {"WITH (tokenizer = 'simple')", "hello", "2;"},
      {"WITH (tokenizer = 'whitespace')", "world!", "1;"},
      {"WITH (tokenizer = 'raw')", "\"hello world\"", "2;"},
      {"WITH (tokenizer = 'raw')", "hello", ""},
      {"WITH (tokenizer = '\"ngram\"')", "ell", "1;2;"},
      {"WITH (tokenizer = 5)", "hello", "1;2;"},
  };
  for (const auto& c : cases) {
    Db d;
    ASSERT_EQ(exec(d.conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, b TEXT)"), "ok");
    ASSERT_EQ(exec(d.conn, "INSERT INTO t VALUES (1, 'Hello world!'), (2, 'hello world')"), "ok");
    ASSERT_EQ(exec(d.conn, fmt::format("CREATE INDEX i ON t USING fts (b) {}", c.with)), "ok") << c.with;
    EXPECT_EQ(rows(d.conn, fmt::format("SELECT id FROM t WHERE fts_match(b, '{}') ORDER BY id", c.query)), c.want)
        << c.with << " " << c.query;
  }
  Db d;
  ASSERT_EQ(exec(d.conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b TEXT)"), "ok");
  ASSERT_EQ(exec(d.conn, "CREATE INDEX bad ON t USING fts (a) WITH (tokenizer = 'NGram')"),
            "Parse error: unsupported FTS tokenizer 'NGram'. Supported tokenizers: default, raw, simple, whitespace, ngram");
  ASSERT_EQ(exec(d.conn, "CREATE INDEX bad ON t USING fts (a) WITH (weights = 'b=2')"),
            "Parse error: unknown column 'b' in weights. Valid columns: a");
  // A weight moves the field's matches up: "x" in a and "x" in b rank the other way round.
  ASSERT_EQ(exec(d.conn, "INSERT INTO t VALUES (1, 'x', 'y'), (2, 'y', 'x'), (3, 'z', 'z')"), "ok");
  ASSERT_EQ(exec(d.conn, "CREATE INDEX w ON t USING fts (a, b) WITH (weights = 'b=3.0')"), "ok");
  EXPECT_EQ(rows(d.conn, "SELECT id FROM t WHERE fts_match(a, b, 'x') ORDER BY fts_score(a, b, 'x') DESC"), "2;1;");
  ASSERT_EQ(exec(d.conn, "DROP INDEX w"), "ok");
  ASSERT_EQ(exec(d.conn, "CREATE INDEX w ON t USING fts (a, b) WITH (weights = 'a=3.0')"), "ok");
  EXPECT_EQ(rows(d.conn, "SELECT id FROM t WHERE fts_match(a, b, 'x') ORDER BY fts_score(a, b, 'x') DESC"), "1;2;");
}

TEST(FtsIndexMethod, StaysEqualToItsTable) {
  Db d;
  create(d.conn, 50);
  expect_index_equals_table(d.conn, "created over rows");
  ASSERT_EQ(exec(d.conn, insert_rows(50, 80)), "ok");
  ASSERT_EQ(exec(d.conn, "UPDATE docs SET body = 'golf golf' WHERE id % 4 = 0"), "ok");
  ASSERT_EQ(exec(d.conn, "DELETE FROM docs WHERE id % 6 = 1"), "ok");
  expect_index_equals_table(d.conn, "autocommit writes");

  ASSERT_EQ(exec(d.conn, "BEGIN"), "ok");
  ASSERT_EQ(exec(d.conn, insert_rows(80, 100)), "ok");
  ASSERT_EQ(exec(d.conn, "UPDATE docs SET title = 'echo' WHERE id BETWEEN 80 AND 90"), "ok");
  expect_index_equals_table(d.conn, "inside a transaction");
  ASSERT_EQ(exec(d.conn, "COMMIT"), "ok");

  ASSERT_EQ(exec(d.conn, "BEGIN"), "ok");
  ASSERT_EQ(exec(d.conn, "DELETE FROM docs WHERE id < 40"), "ok");
  ASSERT_EQ(exec(d.conn, insert_rows(100, 120)), "ok");
  expect_index_equals_table(d.conn, "before rollback");
  ASSERT_EQ(exec(d.conn, "ROLLBACK"), "ok");
  expect_index_equals_table(d.conn, "after rollback");

  // More than one commit step inside one statement, then a merge whose files span several chunks.
  ASSERT_EQ(exec(d.conn, insert_rows(1000, 5000)), "ok");
  ASSERT_EQ(exec(d.conn, "UPDATE docs SET body = body || replace(hex(zeroblob(300)), '00', ' golf') || printf(' w%d', id) "
                         "WHERE id >= 1000"),
            "ok");
  expect_index_equals_table(d.conn, "after batches");
  ASSERT_EQ(exec(d.conn, "OPTIMIZE INDEX fts_docs"), "ok");
  expect_index_equals_table(d.conn, "after OPTIMIZE");
  EXPECT_EQ(rows(d.conn, "SELECT id FROM docs WHERE fts_match(title, body, 'w2345')"), "2345;");
  // The merged postings file is larger than two chunks, and the files of the merged segments are
  // gone from the storage: what is left is "meta.json" and the four files of one segment.
  const std::string entries = index_method::testing_support::index_entries(d, "__vantu_internal_fts_dir_fts_docs",
                                                                           "__vantu_internal_fts_dir_fts_docs_key", 3);
  EXPECT_NE(entries.find(".idx,2,blob;"), std::string::npos);
  std::set<std::string> paths;
  for (size_t at = 0; at < entries.size();) {
    const size_t end = entries.find(';', at);
    paths.insert(entries.substr(at, entries.find(',', at) - at));
    at = end + 1;
  }
  EXPECT_EQ(paths.size(), 5u) << entries.substr(0, 300);
  EXPECT_TRUE(paths.contains("meta.json"));
  d.close();
  d.open();
  expect_index_equals_table(d.conn, "after reopen");
  EXPECT_EQ(rows(d.conn, "SELECT id FROM docs WHERE fts_match(title, body, 'w4000')"), "4000;");
  ASSERT_EQ(exec(d.conn, "DELETE FROM docs WHERE id > 3000"), "ok");
  ASSERT_EQ(exec(d.conn, "OPTIMIZE INDEX"), "ok");
  expect_index_equals_table(d.conn, "after deleting and merging again");
  EXPECT_EQ(rows(d.conn, "PRAGMA integrity_check"), "ok;");
}

// Per word: the ids the index finds with their scores, in id order.
std::string scored_matches(const std::shared_ptr<Connection>& conn, const std::string& table) {
  std::string out;
  for (const char* w : kWords)
    out += test_sql::typed_rows(conn, fmt::format("SELECT id, s FROM (SELECT id, fts_score(title, body, '{0}') AS s FROM {1} WHERE "
                                  "fts_match(title, body, '{0}')) ORDER BY id",
                                  w, table)) +
           "|";
  return out;
}

// The index of `docs` ranks as an index built afresh over a copy of its rows.
void expect_scores_of_a_fresh_index(const std::shared_ptr<Connection>& conn, const std::string& when) {
  ASSERT_EQ(exec(conn, "CREATE TABLE copy(id INTEGER PRIMARY KEY, title TEXT, body TEXT)"), "ok");
  ASSERT_EQ(exec(conn, "INSERT INTO copy SELECT id, title, body FROM docs"), "ok");
  ASSERT_EQ(exec(conn, "CREATE INDEX fts_copy ON copy USING fts (title, body)"), "ok");
  EXPECT_EQ(scored_matches(conn, "docs"), scored_matches(conn, "copy")) << when;
  ASSERT_EQ(exec(conn, "DROP TABLE copy"), "ok");
}

// Hundreds of single-row INSERTs, DELETEs and UPDATEs in one transaction, each statement its own
// commit step: rows deleted from the index built beforehand and from earlier statements, rows
// updated twice, ids deleted and inserted again and deleted once more. Inside the transaction,
// after ROLLBACK, after COMMIT and after reopening, the index finds what the table holds and ranks
// it as an index built over the same rows.
TEST(FtsIndexMethod, MixedSingleRowWritesInOneTransaction) {
  Db d;
  create(d.conn, 200);
  auto script = [&] {
    for (int i = 0; i < 240; ++i) {
      const int a = (i * 37) % 200, b = (i * 53) % 200;
      std::string sql;
      switch (i % 4) {
        case 0: sql = insert_rows(1000 + i, 1001 + i); break;
        case 1: sql = fmt::format("DELETE FROM docs WHERE id = {}", a); break;
        case 2: sql = fmt::format("UPDATE docs SET title = '{} {}' WHERE id = {}", kWords[i % 7], kWords[(i / 7) % 7], b); break;
        default:
          // The row inserted three statements ago, or an id deleted earlier coming back.
          sql = i % 8 == 3 ? fmt::format("UPDATE docs SET body = 'golf {}' WHERE id = {}", kWords[i % 7], 1000 + i - 3)
                           : fmt::format("INSERT OR REPLACE INTO docs VALUES ({}, 'echo', 'delta {}')", (i * 37 - 74) % 200,
                                         kWords[i % 7]);
      }
      ASSERT_EQ(exec(d.conn, sql), "ok") << sql;
    }
  };
  const std::string before = scored_matches(d.conn, "docs");
  ASSERT_EQ(exec(d.conn, "BEGIN"), "ok");
  script();
  expect_index_equals_table(d.conn, "inside the transaction");
  expect_scores_of_a_fresh_index(d.conn, "inside the transaction");
  ASSERT_EQ(exec(d.conn, "ROLLBACK"), "ok");
  EXPECT_EQ(scored_matches(d.conn, "docs"), before);
  expect_index_equals_table(d.conn, "after rollback");

  ASSERT_EQ(exec(d.conn, "BEGIN"), "ok");
  script();
  ASSERT_EQ(exec(d.conn, "COMMIT"), "ok");
  expect_index_equals_table(d.conn, "after commit");
  expect_scores_of_a_fresh_index(d.conn, "after commit");
  d.close();
  d.open();
  expect_index_equals_table(d.conn, "after reopen");
  expect_scores_of_a_fresh_index(d.conn, "after reopen");
  ASSERT_EQ(exec(d.conn, "OPTIMIZE INDEX fts_docs"), "ok");
  expect_scores_of_a_fresh_index(d.conn, "after OPTIMIZE");
  EXPECT_EQ(rows(d.conn, "PRAGMA integrity_check"), "ok;");
}

TEST(FtsIndexMethod, CachedDirectoryOnlyWhileMetaIsTheStoredOne) {
  Db d;
  create(d.conn, 30);
  auto other = d.db->connect();
  ASSERT_TRUE(other);
  // The other connection's cursor leaves a directory cached; this connection's commit makes it stale.
  expect_index_equals_table(*other, "other, first read");
  ASSERT_EQ(exec(d.conn, "INSERT INTO docs VALUES (500, 'zulu', 'zulu')"), "ok");
  EXPECT_EQ(rows(*other, "SELECT id FROM docs WHERE fts_match(title, body, 'zulu')"), "500;");
  // A directory cached inside a transaction that is rolled back is never used afterwards.
  ASSERT_EQ(exec(d.conn, "BEGIN"), "ok");
  ASSERT_EQ(exec(d.conn, "DELETE FROM docs WHERE id = 500"), "ok");
  ASSERT_EQ(exec(d.conn, "INSERT INTO docs VALUES (501, 'yankee', 'zulu')"), "ok");
  EXPECT_EQ(rows(d.conn, "SELECT id FROM docs WHERE fts_match(title, body, 'zulu')"), "501;");
  ASSERT_EQ(exec(d.conn, "ROLLBACK"), "ok");
  EXPECT_EQ(rows(d.conn, "SELECT id FROM docs WHERE fts_match(title, body, 'zulu')"), "500;");
  EXPECT_EQ(rows(*other, "SELECT id FROM docs WHERE fts_match(title, body, 'zulu')"), "500;");
  ASSERT_EQ(exec(d.conn, "DELETE FROM docs WHERE id = 500"), "ok");
  ASSERT_EQ(exec(d.conn, "INSERT INTO docs VALUES (502, 'yankee', 'zulu')"), "ok");
  EXPECT_EQ(rows(*other, "SELECT id FROM docs WHERE fts_match(title, body, 'zulu')"), "502;");
  expect_index_equals_table(*other, "other, last read");

  // A statement of the other connection stands between rows, its cursor holding the directory it
  // reused, while this connection writes in a transaction: each sees its own state throughout.
  auto reading = (*other)->prepare("SELECT id FROM docs WHERE fts_match(title, body, 'zulu') ORDER BY id");
  ASSERT_TRUE(reading);
  auto step_row = [&]() -> std::string {
    for (;;) {
      auto r = reading->step();
      if (!r) return r.error().to_string();
      if (*r == StepResult::IO) {
        EXPECT_TRUE((*other)->db()->io()->step());
        continue;
      }
      return *r == StepResult::Done ? "done" : std::to_string(reading->row_value(0).as_integer());
    }
  };
  ASSERT_EQ(exec(d.conn, "INSERT INTO docs VALUES (503, 'xray', 'zulu')"), "ok");
  ASSERT_EQ(step_row(), "502");
  ASSERT_EQ(exec(d.conn, "BEGIN"), "ok");
  for (int id = 504; id < 508; ++id)
    ASSERT_EQ(exec(d.conn, fmt::format("INSERT INTO docs VALUES ({}, 'whiskey', 'zulu')", id)), "ok");
  ASSERT_EQ(exec(d.conn, "DELETE FROM docs WHERE id = 502"), "ok");
  EXPECT_EQ(rows(d.conn, "SELECT id FROM docs WHERE fts_match(title, body, 'zulu')"), "503;504;505;506;507;");
  EXPECT_EQ(step_row(), "503");
  EXPECT_EQ(step_row(), "done");
  EXPECT_EQ(rows(*other, "SELECT id FROM docs WHERE fts_match(title, body, 'zulu')"), "502;503;");
  ASSERT_EQ(exec(d.conn, "COMMIT"), "ok");
  EXPECT_EQ(rows(*other, "SELECT id FROM docs WHERE fts_match(title, body, 'zulu')"), "503;504;505;506;507;");
  EXPECT_EQ(rows(d.conn, "SELECT id FROM docs WHERE fts_match(title, body, 'whiskey')"), "504;505;506;507;");
  expect_index_equals_table(*other, "other, after the concurrent writes");
  expect_index_equals_table(d.conn, "after the concurrent writes");
}

TEST(FtsIndexMethod, DropRemovesTheStorage) {
  Db d;
  create(d.conn, 40);
  const std::string storage = "SELECT count(*) FROM sqlite_schema WHERE name LIKE '__vantu_internal_fts%'";
  EXPECT_EQ(rows(d.conn, storage), "2;");
  ASSERT_EQ(exec(d.conn, "DROP INDEX fts_docs"), "ok");
  EXPECT_EQ(rows(d.conn, storage), "0;");
  ASSERT_EQ(exec(d.conn, "CREATE INDEX fts_docs ON docs USING fts (title, body)"), "ok");
  ASSERT_EQ(exec(d.conn, "CREATE TABLE other(x TEXT)"), "ok");
  ASSERT_EQ(exec(d.conn, "CREATE INDEX fts_other ON other USING fts (x)"), "ok");
  ASSERT_EQ(exec(d.conn, "INSERT INTO other VALUES ('alpha')"), "ok");
  EXPECT_EQ(rows(d.conn, storage), "4;");
  ASSERT_EQ(exec(d.conn, "DROP TABLE docs"), "ok");
  EXPECT_EQ(rows(d.conn, storage), "2;");
  ASSERT_EQ(exec(d.conn, "BEGIN"), "ok");
  ASSERT_EQ(exec(d.conn, "DROP TABLE other"), "ok");
  ASSERT_EQ(exec(d.conn, "ROLLBACK"), "ok");
  EXPECT_EQ(rows(d.conn, "SELECT x FROM other WHERE fts_match(x, 'alpha')"), "alpha;");
  ASSERT_EQ(exec(d.conn, "DROP TABLE other"), "ok");
  EXPECT_EQ(rows(d.conn, storage), "0;");
  // The storage is reserved: users can neither make nor drop it.
  EXPECT_EQ(exec(d.conn, "CREATE TABLE __vantu_internal_fts_dir_x(a)"),
            "Parse error: Object name reserved for internal use: __vantu_internal_fts_dir_x");
  EXPECT_EQ(rows(d.conn, "PRAGMA integrity_check"), "ok;");
  d.close();
  EXPECT_EQ(storage::testing_peer::Db(d.path, true).scalar_text("PRAGMA integrity_check"), "ok");
}

TEST(FtsIndexMethod, ResumesUnderPendingIO) {
  auto io = std::make_shared<FaultIO>(std::make_shared<MemoryIO>());
  io->set_pending(true);
  DatabaseOpts opts;
  opts.index_method = true;
  auto db = Database::open_file(io, "pending.db", OpenFlags::Create, opts);
  ASSERT_TRUE(db) << db.error().to_string();
  auto conn = (*db)->connect();
  ASSERT_TRUE(conn);
  ASSERT_EQ(exec(*conn, "PRAGMA cache_size = 10"), "ok");
  create(*conn, 60);
  ASSERT_EQ(exec(*conn, insert_rows(60, 1300)), "ok");
  ASSERT_EQ(exec(*conn, "DELETE FROM docs WHERE id % 5 = 0"), "ok");
  expect_index_equals_table(*conn, "pending I/O");
  ASSERT_EQ(exec(*conn, "OPTIMIZE INDEX fts_docs"), "ok");
  expect_index_equals_table(*conn, "pending I/O after OPTIMIZE");
  EXPECT_GT(io->count(FaultIO::Op::Read) + io->count(FaultIO::Op::Write), 0u);
}

// The writer's memory budget: a statement of far fewer than 1,000 rows whose batch outgrows the
// budget runs a commit step each time it is reached (each batch a segment of its own, merged with
// others by size class), and the index still equals its table, in the statement, after ROLLBACK of
// a later one and after reopening.
TEST(FtsIndexMethod, WriterMemoryBudgetRunsCommitSteps) {
  struct BudgetScope {
    explicit BudgetScope(size_t bytes) { set_writer_memory_budget(bytes); }
    ~BudgetScope() { set_writer_memory_budget(kWriterMemoryBudget); }
  };
  auto segments = [](Db& d) {
    const std::string entries = index_method::testing_support::index_entries(d, "__vantu_internal_fts_dir_fts_docs",
                                                                             "__vantu_internal_fts_dir_fts_docs_key", 3);
    size_t n = 0;
    for (size_t at = entries.find(".fast,"); at != std::string::npos; at = entries.find(".fast,", at + 1)) ++n;
    return n;
  };
  struct Case {
    size_t budget;
    size_t min_segments, max_segments;
  } cases[] = {
      {kWriterMemoryBudget, 1, 1},  // 400 short rows fit the default budget: one commit step at the end
      {16 << 10, 4, 400},
      // Every row reaches it: one commit step and one segment per row, which merge by size class
      // as they come (eight of a class make one of the next), leaving 400 in base 8: six segments
      // of 64 rows and two of 8.
      {1, 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    BudgetScope scope(c.budget);
    Db d;
    create(d.conn, 0);
    ASSERT_EQ(exec(d.conn, insert_rows(0, 400)), "ok");
    const size_t n = segments(d);
    EXPECT_GE(n, c.min_segments);
    EXPECT_LE(n, c.max_segments);
    expect_index_equals_table(d.conn, "after the insert");
    ASSERT_EQ(exec(d.conn, "BEGIN"), "ok");
    ASSERT_EQ(exec(d.conn, "DELETE FROM docs WHERE id % 3 = 0"), "ok");
    ASSERT_EQ(exec(d.conn, insert_rows(400, 450)), "ok");
    expect_index_equals_table(d.conn, "inside the transaction");
    ASSERT_EQ(exec(d.conn, "ROLLBACK"), "ok");
    expect_index_equals_table(d.conn, "after ROLLBACK");
    d.close();
    d.open();
    expect_index_equals_table(d.conn, "after reopening");
  }
}

// A NULL search term matches nothing whichever plan runs the query: the index's search (a join's
// outer row, a bound parameter) answers as fts_match row by row does, with no error.
TEST(FtsIndexMethod, NullSearchTermMatchesNothingInEveryPlan) {
  Db d;
  for (const char* sql : {"CREATE TABLE docs(id INTEGER PRIMARY KEY, title TEXT, body TEXT)",
                          "INSERT INTO docs VALUES (1, 'quick fox', 'lazy dog'), (2, 'fox news', NULL)",
                          "CREATE INDEX fts_docs ON docs USING fts (title, body)", "CREATE TABLE q(k INTEGER, term TEXT)",
                          "INSERT INTO q VALUES (1, 'fox'), (2, NULL), (3, 'dog')"})
    ASSERT_EQ(exec(d.conn, sql), "ok") << sql;
  const char* queries[] = {
      "SELECT q.k, docs.id FROM q, docs WHERE {0} ORDER BY 1, 2",
      "SELECT q.k, docs.id FROM q LEFT JOIN docs ON {0} ORDER BY 1, 2",
  };
  for (const char* q : queries) {
    const std::string by_index = fmt::format(fmt::runtime(q), "fts_match(docs.title, docs.body, q.term)");
    ASSERT_NE(rows(d.conn, "EXPLAIN QUERY PLAN " + by_index).find("INDEX METHOD fts"), std::string::npos) << q;
    EXPECT_EQ(rows(d.conn, by_index), rows(d.conn, fmt::format(fmt::runtime(q), "fts_match(docs.title, docs.body, q.term) = 1")))
        << q;
  }
  EXPECT_EQ(rows(d.conn, "SELECT q.k, docs.id FROM q, docs WHERE fts_match(docs.title, docs.body, q.term) ORDER BY 1, 2"),
            "1,1;1,2;3,1;");
  // The query of one table with its term bound as a parameter: NULL, then a word.
  const std::string sql = "SELECT id FROM docs WHERE fts_match(title, body, ?1) ORDER BY id";
  ASSERT_NE(rows(d.conn, "EXPLAIN QUERY PLAN " + sql).find("INDEX METHOD fts"), std::string::npos);
  auto st = d.conn->prepare(sql);
  ASSERT_TRUE(st) << st.error().to_string();
  auto run = [&](Value term) {
    EXPECT_TRUE(st->reset());
    EXPECT_TRUE(st->bind_at(1, std::move(term)));
    std::string out;
    for (;;) {
      auto r = st->step();
      if (!r) return out + "error: " + r.error().to_string();
      if (*r == StepResult::IO) {
        d.conn->db()->io()->step();
        continue;
      }
      if (*r == StepResult::Done) return out;
      out += std::to_string(st->row_value(0).as_integer()) + ";";
    }
  };
  EXPECT_EQ(run(Value::null()), "");
  EXPECT_EQ(run(Value::from_text("fox")), "1;2;");
  EXPECT_EQ(run(Value::null()), "");
  // A term that is neither text nor NULL is still refused by the index.
  EXPECT_NE(run(Value::integer(5)).find("FTS query must be text"), std::string::npos);
}

// 2,000 rows of 2,500 words from a vocabulary of 40, one segment per 100 rows: about 5 million
// positions. Row 778 alone has the title "needle".
void fill_large_corpus(Db& d) {
  ASSERT_EQ(exec(d.conn, "CREATE TABLE docs(id INTEGER PRIMARY KEY, title TEXT, body TEXT)"), "ok");
  ASSERT_EQ(exec(d.conn, "CREATE INDEX fts_docs ON docs USING fts (title, body)"), "ok");
  uint64_t state = 88172645463325252ull;
  for (int batch = 0; batch < 20; ++batch) {
    std::string sql = "INSERT INTO docs(title, body) VALUES ";
    for (int r = 0; r < 100; ++r) {
      std::string body;
      body.reserve(2500 * 4);
      for (int w = 0; w < 2500; ++w) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        body += fmt::format("{}w{}", w ? " " : "", state % 40);
      }
      sql += fmt::format("{}('{}', '{}')", r ? ", " : "", batch * 100 + r == 777 ? "needle" : "hay", body);
    }
    ASSERT_EQ(exec(d.conn, sql), "ok");
  }
}

// OPTIMIZE of twenty segments whose postings are many times the merge's own memory: the merge
// streams its output into the storage and reads its inputs through small windows, so the heap's
// peak during it stays bounded, and every query answers as before and after reopening.
TEST(FtsIndexMethod, OptimizingALargeIndexKeepsLittleInMemory) {
  Db d;
  fill_large_corpus(d);
  d.close();
  d.open();
  ASSERT_EQ(exec(d.conn, "PRAGMA cache_size = 10"), "ok");
  const char* queries[] = {
      "SELECT id FROM docs WHERE fts_match(title, body, 'needle')",
      "SELECT id, fts_score(title, body, 'w7 w31') AS s FROM docs WHERE fts_match(title, body, 'w7 w31') "
      "ORDER BY s DESC, id LIMIT 25",
      "SELECT id, fts_score(title, body, '\"w3 w4\"') AS s FROM docs WHERE fts_match(title, body, '\"w3 w4\"') "
      "ORDER BY s DESC, id LIMIT 25",
      "SELECT id FROM docs WHERE fts_match(title, body, 'needle w5') LIMIT 4",
  };
  std::vector<std::string> before;
  for (const char* q : queries) before.push_back(test_sql::typed_rows(d.conn, q));
  d.close();
  d.open();
  ASSERT_EQ(exec(d.conn, "PRAGMA cache_size = 10"), "ok");
  std::atomic<bool> done{false};
  std::atomic<size_t> peak{0};
  const size_t start = mallinfo2().uordblks;
  std::thread sampler([&] {
    while (!done.load()) {
      const size_t now = mallinfo2().uordblks;
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const std::string optimized = exec(d.conn, "OPTIMIZE INDEX fts_docs");
  done = true;
  sampler.join();
  ASSERT_EQ(optimized, "ok");
  // One segment is left; its postings file alone spans ten chunks or more.
  const std::string entries = index_method::testing_support::index_entries(d, "__vantu_internal_fts_dir_fts_docs",
                                                                           "__vantu_internal_fts_dir_fts_docs_key", 3);
  std::set<std::string> postings_files;
  size_t postings_chunks = 0;
  for (size_t at = entries.find(".idx,"); at != std::string::npos; at = entries.find(".idx,", at + 1)) {
    ++postings_chunks;
    postings_files.insert(entries.substr(entries.rfind(';', at) + 1, at - entries.rfind(';', at) - 1));
  }
  EXPECT_EQ(postings_files.size(), 1u) << entries.substr(0, 2000);
  EXPECT_GE(postings_chunks, 10u);
  // The write transaction keeps the pages it wrote (the merged segment) until it commits; beyond
  // them the merge holds a few MiB. Building the merged files in memory first held twice as much.
  const size_t grown = peak.load() - std::min(start, peak.load());
  EXPECT_LT(grown, postings_chunks * kChunkSize + (size_t(4) << 20)) << postings_chunks << " chunks of postings";
  for (size_t i = 0; i < std::size(queries); ++i) EXPECT_EQ(test_sql::typed_rows(d.conn, queries[i]), before[i]) << queries[i];
  d.close();
  d.open();
  for (size_t i = 0; i < std::size(queries); ++i) EXPECT_EQ(test_sql::typed_rows(d.conn, queries[i]), before[i]) << queries[i];
}

// Memory stays bounded on a corpus whose postings are many times the bound: opening the index
// keeps the small files (term dictionaries, lengths, rowids) and reads postings only for the terms
// a query names, chunk by chunk, never the whole index.
TEST(FtsIndexMethod, OpeningAndQueryingALargeIndexKeepsLittleInMemory) {
  Db d;
  fill_large_corpus(d);
  ASSERT_EQ(exec(d.conn, "OPTIMIZE INDEX fts_docs"), "ok");
  // The postings file spans at least ten 512 KiB chunks.
  const std::string entries = index_method::testing_support::index_entries(d, "__vantu_internal_fts_dir_fts_docs",
                                                                           "__vantu_internal_fts_dir_fts_docs_key", 3);
  size_t postings_chunks = 0;
  for (size_t at = entries.find(".idx,"); at != std::string::npos; at = entries.find(".idx,", at + 1)) ++postings_chunks;
  ASSERT_GE(postings_chunks, 10u);
  d.close();
  d.open();
  ASSERT_EQ(exec(d.conn, "PRAGMA cache_size = 10"), "ok");
  const size_t before = mallinfo2().uordblks;
  EXPECT_EQ(rows(d.conn, "SELECT id FROM docs WHERE fts_match(title, body, 'needle')"), "778;");
  const std::string common = rows(d.conn, "SELECT id FROM docs WHERE fts_match(title, body, 'w7') LIMIT 3");
  EXPECT_EQ(std::count(common.begin(), common.end(), ';'), 3) << common;
  const size_t held = mallinfo2().uordblks - std::min(before, mallinfo2().uordblks);
  // The postings of a common term fill a chunk or two; the whole postings file is 5 MiB or more.
  EXPECT_LT(held, size_t(3) << 20) << postings_chunks << " chunks of postings";
}

// Reads cut short and writes cut short at many points of queries, batched writes with several
// commit steps, deletions and merges, all under a back end that holds every I/O pending: a statement
// either succeeds or fails with the I/O error (nothing is read past what a read handed over), and
// afterwards the index still equals its table.
TEST(FtsIndexMethod, ShortReadsAndWritesFailTheStatementAndKeepTheIndexEqualToItsTable) {
  auto io = std::make_shared<FaultIO>(std::make_shared<MemoryIO>());
  io->set_pending(true);
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;
  // Opening afresh also leaves the index's directory caches behind: reads start from the B-tree.
  auto reopen = [&] {
    conn.reset();
    db.reset();
    DatabaseOpts opts;
    opts.index_method = true;
    auto d = Database::open_file(io, "short.db", OpenFlags::Create, opts);
    ASSERT_TRUE(d) << d.error().to_string();
    db = *d;
    conn = *db->connect();
    ASSERT_EQ(exec(conn, "PRAGMA cache_size = 10"), "ok");
  };
  reopen();
  create(conn, 1500);
  // A file several times the smallest page cache, so that reads reach the back end.
  ASSERT_EQ(exec(conn, "UPDATE docs SET body = body || replace(hex(zeroblob(300)), '00', ' golf')"), "ok");
  int next_id = 1500;
  int deleted = 0;
  struct Statement {
    const char* what;
    bool reads_only;
    std::function<std::string()> sql;
  } statements[] = {
      {"query", true, [] { return std::string("SELECT id FROM docs WHERE fts_match(title, body, 'charlie')"); }},
      {"ranked query", true,
       [] {
         return std::string("SELECT id FROM docs WHERE fts_match(title, body, 'echo delta') ORDER BY "
                            "fts_score(title, body, 'echo delta') DESC LIMIT 3");
       }},
      {"batch", false,
       [&] {
         next_id += 1100;
         return insert_rows(next_id - 1100, next_id);
       }},
      {"delete", false, [&] { return fmt::format("DELETE FROM docs WHERE id % 97 = {}", deleted++); }},
      {"optimize", false, [] { return std::string("OPTIMIZE INDEX fts_docs"); }},
  };
  int failed = 0, succeeded = 0;
  for (const auto& st : statements) {
    for (bool short_write : {false, true}) {
      for (uint64_t n : {1, 3, 12, 40, 150}) {
        io->clear_faults();
        const std::string sql = st.sql();
        const std::string want = st.reads_only ? rows(conn, sql) : "";
        if (st.reads_only) reopen();
        io->reset_counts();
        if (short_write) io->short_write_nth(n, 100);
        else io->short_read_nth(n, 100);
        const std::string got = rows(conn, sql);
        const std::string how = fmt::format("{} with a short {} #{}", st.what, short_write ? "write" : "read", n);
        if (got.find("error") != std::string::npos || got.find("I/O error") != std::string::npos) {
          EXPECT_NE(got.find(short_write ? "I/O error" : "short read"), std::string::npos) << how << ": " << got;
          ++failed;
        } else {
          // Nothing read past a short read: a statement that succeeds gives its full answer.
          if (st.reads_only) { EXPECT_EQ(got, want) << how; }
          ++succeeded;
        }
        io->clear_faults();
        expect_index_equals_table(conn, how);
      }
    }
  }
  EXPECT_GT(failed, 10);
  EXPECT_GT(succeeded, 5);
  EXPECT_EQ(rows(conn, "PRAGMA integrity_check"), "ok;");
  // A read that keeps failing fails the statement once; it is not issued again step after step.
  reopen();
  io->reset_counts();
  for (uint64_t k = 1; k <= 2000; ++k) io->fail_nth(FaultIO::Op::Read, k, CompletionError::IOError{IOErrorKind::Other, "eio"});
  const std::string got = rows(conn, "SELECT id FROM docs WHERE fts_match(title, body, 'charlie')");
  EXPECT_NE(got.find("I/O error"), std::string::npos) << got.substr(0, 200);
  EXPECT_LT(io->count(FaultIO::Op::Read), 10u);
  io->clear_faults();
  expect_index_equals_table(conn, "after a failing read");
}

}  // namespace
}  // namespace vantu::core::fts
