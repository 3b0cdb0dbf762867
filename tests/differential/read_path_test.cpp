// The per-row read path beside libsqlite3: column reads into registers written again on every row
// (each row's text or blob must be exactly its own, whatever the lengths of the values read into the
// same register before it: longer, shorter, empty, another type, spilled to overflow pages), and the
// cursors a correlated subquery opens again each time it runs (each run must start afresh: after a
// miss, a NULL row of an outer join, a reverse scan, writes to the table it reads).
#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "tests/differential/engines.hpp"

namespace vantu::testbench {
namespace {

// Runs `setup` on both engines, then each query on both: its rows must agree (a query may fail only
// where `errors_allowed`, and then on both sides). Rows of several kilobytes are not shown.
void expect_agreement(std::span<const char* const> setup, std::span<const char* const> queries, bool errors_allowed,
                      bool show_rows) {
  auto ours = open_ours();
  auto peer = open_sqlite();
  for (const char* s : setup) {
    ASSERT_FALSE(ours->run(s).error) << s;
    ASSERT_FALSE(peer->run(s).error) << s;
  }
  for (const char* q : queries) {
    const Outcome a = ours->run(q), b = peer->run(q);
    if (!errors_allowed) {
      ASSERT_FALSE(a.error) << q << ": " << *a.error;
    }
    EXPECT_EQ(a.error.has_value(), b.error.has_value()) << q << (a.error ? ": " + *a.error : "");
    if (a.error || b.error) continue;
    if (show_rows) EXPECT_EQ(rows_text(a), rows_text(b)) << q;
    else EXPECT_TRUE(rows_text(a) == rows_text(b)) << q;
  }
}

TEST(ColumnReads, EachRowReadsItsOwnBytes) {
  const char* setup[] = {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b TEXT)",
      "INSERT INTO t VALUES (1, 'a fairly long text of forty-two characters', 'x'), (2, 'bc', ''),"
      " (3, x'303132333435363738394142434445464748494a', 'a second column'), (4, '', NULL), (5, NULL, 'b'),"
      " (6, 12, 'twelve'), (7, 2.5, 'a'), (8, 'longer than the second, shorter than the first', 'yy'),"
      " (9, replace(hex(zeroblob(2600)), '0', 'x'), 'after overflow'), (10, 'short again', 'z'),"
      " (11, x'41', 'blob of one'), (12, 'bc', 'bc')",
  };
  const char* queries[] = {
      "SELECT id, a, typeof(a), length(a), b FROM t",
      "SELECT a, b FROM t ORDER BY id DESC",
      "SELECT a || '|' || b FROM t WHERE id % 2 = 1",
      "SELECT substr(a, 1, 3), hex(b) FROM t",
      "SELECT max(a), min(b), group_concat(b, ',') FROM t",
      "SELECT a, count(*) FROM t GROUP BY a ORDER BY a",
      "SELECT t.id, u.a, t.b FROM t JOIN t u ON u.id = t.id + 1",
      "SELECT id, (SELECT u.b FROM t u WHERE u.id = t.id + 1) FROM t ORDER BY id",
      "SELECT b, length(a) FROM t ORDER BY b, id",
  };
  // Rows hold a text of 5,200 characters: only the query is shown when they differ.
  expect_agreement(setup, queries, false, false);
}

// A column read into a register reuses the text buffer the register owns, and only one it owns: a
// register that last held a constant text (a literal, typeof's name of a kind) takes the next row's
// text into a buffer of its own, and the constant reads the same on every later row.
TEST(ColumnReads, RegistersThatHeldAConstantTakeTheNextTextIntoTheirOwnBuffer) {
  const char* setup[] = {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b)",
      "INSERT INTO t VALUES (1, NULL, 1), (2, 'ab', 2.5), (3, NULL, 'x'), (4, 'a text longer than integer', NULL),"
      " (5, NULL, x'00'), (6, 'z', 0), (7, NULL, 7), (8, '', 8), (9, NULL, 9.5)",
  };
  const char* queries[] = {
      "SELECT id, coalesce(a, typeof(b)) FROM t",
      "SELECT coalesce(a, 'a literal'), coalesce(a, typeof(id)), typeof(b) FROM t",
      "SELECT id, ifnull(a, typeof(b)) || '|' || ifnull(a, 'lit') FROM t ORDER BY id DESC",
      "SELECT group_concat(coalesce(a, typeof(b)), ',') FROM t",
  };
  expect_agreement(setup, queries, false, true);
}

// Payload sizes that take three bytes (16,384 bytes and more) lie whole on a leaf of a 64 KiB page up
// to its local limit (65,501 bytes for a table): each is read in place, its rowid beside it, up to the
// limit, and from overflow pages one byte beyond it.
TEST(ColumnReads, ThreeByteSizedPayloadsReadInPlaceOnLargePages) {
  const char* setup[] = {
      "PRAGMA page_size=65536",
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a BLOB, b)",
      // Blobs of 8,186 bytes and more take a three-byte serial type: a payload is six header bytes,
      // the blob and b's text; the sizes are 16,383 (its size in two bytes), 16,384, 16,385, 40,017,
      // 65,501 (the limit) and 65,502.
      "INSERT INTO t VALUES (1, zeroblob(16364), 'two-byte size'), (300, zeroblob(16363), 'three-byte size'),"
      " (70000, zeroblob(16371), 'one more'), (2097152, zeroblob(40005), 'middle'),"
      " (268435456, zeroblob(65483), 'at the limit'), (34359738368, zeroblob(65483), 'one byte over'),"
      " (34359738369, x'0102', 'small')",
  };
  const char* queries[] = {
      "PRAGMA page_size",
      "SELECT id, length(a), b FROM t",
      "SELECT rowid, b, length(a), hex(substr(a, 16370, 4)) FROM t ORDER BY id DESC",
      "SELECT id, b FROM t WHERE id IN (300, 268435456, 34359738368)",
  };
  expect_agreement(setup, queries, false, true);
}

// A cursor keeps the parsed header of the row it stands on until it moves: rows whose columns sit at
// other offsets (another type, another length in an earlier column) must each be read with their own
// header, however the cursor reached them (a step either way, a rowid or index seek, a seek onto the
// row it already stands on, a row rewritten or deleted under a scan), and a column read again after
// the cursor moved must come from the new row.
TEST(ColumnReads, EveryMoveOfTheCursorDropsTheParsedHeader) {
  const char* setup[] = {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b, c)",
      "INSERT INTO t VALUES (1, 1, 'one', 1.5), (2, 'two', 2, NULL), (3, NULL, x'0303', 'three'),"
      " (4, 4.25, NULL, 4), (5, 'a longer fifth text', 'five', x'05'), (6, 600000, 6, 'six'),"
      " (7, '', '', ''), (8, 8, 'eight', 8.5)",
      "CREATE INDEX t_b ON t(b)",
      "CREATE TABLE w AS SELECT * FROM t",
  };
  const char* statements[] = {
      "SELECT c, a, b, c FROM t",
      "SELECT b, a FROM t ORDER BY id DESC",
      "SELECT id, c, a FROM t WHERE id IN (5, 1, 7, 3, 1, 8)",
      "SELECT id, c, a FROM t WHERE b IN ('five', 2, 6, 'one') ORDER BY b",
      "SELECT t.c, u.c, t.a, u.a FROM t JOIN t u ON u.id = 9 - t.id",
      "SELECT t.id, t.c, (SELECT u.a FROM t u WHERE u.id = t.id), t.b FROM t",
      "UPDATE w SET a = c, b = a, c = b WHERE id % 2 = 1",
      "SELECT id, a, b, c FROM w",
      "UPDATE w SET c = a || c, a = length(b) WHERE id > 2",
      "SELECT id, c, a, b FROM w ORDER BY id DESC",
      "DELETE FROM w WHERE a IS NULL OR id = 4",
      "SELECT id, c, b, a FROM w",
      "UPDATE w SET b = b || 'x' WHERE id = 5",
      "SELECT a, b, c FROM w WHERE id = 5",
  };
  expect_agreement(setup, statements, false, true);
}

// What a scan reads of each row, whichever reader takes it: integers of every stored size, reals,
// NULLs, texts and blobs into registers that last held another kind; columns past the end of rows
// written before an ADD COLUMN (its default, or NULL); the NULL row of an outer join with no match
// (also when its cursor stands on a row the join's condition then refused); rows an index entry names
// (sought only when first read); sorted rows read back, each with a header of its own.
TEST(ColumnReads, EveryKindOfValueAndEveryRowAScanStandsOn) {
  const char* setup[] = {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b)",
      "INSERT INTO t VALUES (1, 0, 'zero'), (2, 1, NULL), (3, -128, 2.5), (4, 32767, x'00ff'),"
      " (5, -8388608, ''), (6, 2147483647, 'six'), (7, -140737488355328, -0.0), (8, 9223372036854775807, 8),"
      " (9, NULL, 'nine'), (10, 1e308, x''), (11, 'a text', -9223372036854775808), (12, x'0c', 'twelve')",
      "ALTER TABLE t ADD COLUMN c DEFAULT 'dflt'",
      "ALTER TABLE t ADD COLUMN d",
      "INSERT INTO t VALUES (13, 13, 'thirteen', 'own', 13.5), (14, NULL, NULL, NULL, NULL)",
      "CREATE INDEX t_b ON t(b)",
      "CREATE TABLE u(id INTEGER PRIMARY KEY, t_id, e)",
      "INSERT INTO u VALUES (1, 3, 'u1'), (2, 99, 'u2'), (3, 6, NULL), (4, 100, 'u4'), (5, 13, 'u5')",
  };
  const char* queries[] = {
      "SELECT id, a, typeof(a), b, typeof(b), c, d FROM t",
      "SELECT b, a, d, c, id FROM t ORDER BY id DESC",
      "SELECT sum(a), count(b), count(c), count(d), total(id) FROM t WHERE id < 11",
      "SELECT u.id, t.id, t.a, t.b, t.c, t.d, u.e FROM u LEFT JOIN t ON t.id = u.t_id",
      "SELECT u.id, t.b, t.c FROM u LEFT JOIN t ON t.a = u.t_id ORDER BY u.id",
      "SELECT u.id, t.a, t.b, t.d, u.e FROM u LEFT JOIN t ON t.id = u.t_id AND t.a > 100",
      "SELECT id, a, c FROM t WHERE b >= 'six' ORDER BY b",
      "SELECT id, d, a FROM t INDEXED BY t_b WHERE b > 2 AND b < 'zzz'",
      "SELECT typeof(a), a, c, d, b FROM t ORDER BY typeof(a), id DESC",
      "SELECT typeof(b), count(*), max(a), min(c), group_concat(d), sum(id) FROM t GROUP BY typeof(b)",
  };
  expect_agreement(setup, queries, false, true);
}

// A row's payload is found where its cell lies on the leaf: rowids of one to nine bytes (negative and
// extreme ones), payload sizes of one to three bytes, payloads just within and just beyond what a
// leaf keeps (the rest on overflow pages), cells at the very end of the page, the schema table on
// page 1 (whose header starts 100 bytes in), index entries read in place by a covering scan, and
// WITHOUT ROWID rows; each read forwards, backwards and by seek.
TEST(ColumnReads, PayloadsFoundWhereverTheirCellsLie) {
  const char* setup[] = {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b)",
      "INSERT INTO t VALUES (-9223372036854775808, 'min', 1), (-1, 'minus one', 2), (0, 'zero', 3),"
      " (127, 'one byte', 4), (128, 'two bytes', 5), (16384, 'three', 6), (72057594037927935, 'eight', 7),"
      " (72057594037927936, 'nine', 8), (9223372036854775807, 'max', 9)",
      "INSERT INTO t WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 60)"
      " SELECT 1000 + n, substr(replace(hex(zeroblob(2500)), '0', 'q'), 1, n * 37 % 4100), n FROM s",
      // A leaf keeps payloads of up to 4,061 bytes here: 5 header bytes, the text, 'edge'.
      "INSERT INTO t VALUES (2000, substr(replace(hex(zeroblob(2500)), '0', 'e'), 1, 4050), 'edge'),"
      " (2001, substr(replace(hex(zeroblob(2500)), '0', 'e'), 1, 4052), 'edge'),"
      " (2002, substr(replace(hex(zeroblob(2500)), '0', 'e'), 1, 4053), 'edge'),"
      " (2003, substr(replace(hex(zeroblob(2500)), '0', 'e'), 1, 4070), 'over'),"
      " (2004, replace(hex(zeroblob(4500)), '0', 'o'), 'over')",
      "CREATE INDEX t_ab ON t(a, b)",
      "CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID",
      "INSERT INTO w WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 80)"
      " SELECT substr(replace(hex(zeroblob(400)), '0', 'k'), 1, n * 53 % 700) || n, n FROM s",
  };
  const char* queries[] = {
      "SELECT id, length(a), substr(a, 1, 12), b FROM t",
      "SELECT id, length(a), b FROM t ORDER BY id DESC",
      "SELECT b, length(a) FROM t WHERE id IN (-9223372036854775808, -1, 128, 72057594037927936, 2001, 2004)",
      "SELECT length(a), b FROM t INDEXED BY t_ab WHERE a > '' ORDER BY a, b",
      "SELECT length(a), b FROM t INDEXED BY t_ab ORDER BY a DESC, b DESC",
      "SELECT type, name, tbl_name, rootpage > 0, substr(sql, 1, 12) FROM sqlite_schema WHERE sql IS NOT NULL ORDER BY name",
      "SELECT length(k), v FROM w",
      "SELECT length(k), v FROM w ORDER BY k DESC",
      "SELECT v FROM w WHERE k = substr(replace(hex(zeroblob(400)), '0', 'k'), 1, 530) || 10",
      "SELECT count(*), sum(length(a)), sum(b) FROM t",
  };
  expect_agreement(setup, queries, false, false);
}

// OFFSET skips rows without reading them, many at a time within a leaf: every offset must land on
// the same row as the peer's, whether it ends inside a leaf, on a leaf's first or last cell, at the
// table's last row or beyond it, through LIMIT, an index, leaves thinned by deletes, an empty table,
// a subquery and a correlated one.
TEST(Offsets, SkippedRowsLandWhereThePeersDo) {
  const char* setup[] = {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b)",
      "INSERT INTO t WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 3000)"
      " SELECT n, 'row ' || n, n % 7 FROM s",
      "CREATE INDEX t_b ON t(b, a)",
      "CREATE TABLE d AS SELECT * FROM t",
      "DELETE FROM d WHERE id % 5 <> 0 OR id BETWEEN 400 AND 1700",
      "CREATE TABLE e(x)",
  };
  std::vector<std::string> queries;
  for (const char* off : {"0", "1", "2", "78", "79", "80", "81", "160", "1234", "2998", "2999", "3000", "3001",
                          "-3", "9223372036854775807"}) {
    queries.push_back(std::string("SELECT id, a FROM t LIMIT 3 OFFSET ") + off);
    queries.push_back(std::string("SELECT b, a FROM t INDEXED BY t_b ORDER BY b, a LIMIT 2 OFFSET ") + off);
    queries.push_back(std::string("SELECT id FROM d LIMIT 2 OFFSET ") + off);
  }
  queries.push_back("SELECT x FROM e LIMIT 1 OFFSET 5");
  queries.push_back("SELECT count(*), sum(id) FROM (SELECT id FROM t LIMIT -1 OFFSET 2500)");
  queries.push_back("SELECT id, (SELECT u.a FROM t u WHERE u.b >= t.b LIMIT 1 OFFSET 1500) FROM t WHERE id <= 9");
  queries.push_back("SELECT id FROM t ORDER BY id DESC LIMIT 2 OFFSET 1000");
  std::vector<const char*> q;
  for (const auto& s : queries) q.push_back(s.c_str());
  expect_agreement(setup, q, false, true);
}

// Steps of a scan, most of them to the next cell of the same leaf (the step loop takes those without
// a handler call), the rest off the leaf: every row of tables spanning many leaves, of an index, of a
// row range, of a LIMIT counted down inside a co-routine ending on and around leaf ends; a NULL row of
// an outer join on a cursor whose position has cells after it on its leaf (the loop must end there);
// rows deleted or rewritten under the cursor between its steps. The step loop also counts the rows of
// count(*) and row_number without a call: counts of whole tables, of groups, of no row, beside
// count(x) and count(DISTINCT x) (which skip NULLs), and row numbers of windows.
TEST(ScanSteps, EveryRowOnceOnAndOffTheLeaf) {
  const char* setup[] = {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b INTEGER)",
      "INSERT INTO t WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 2500)"
      " SELECT n, 'row ' || n, n % 11 FROM s",
      "CREATE INDEX t_b ON t(b)",
      "CREATE TABLE o(k INTEGER)",
      "INSERT INTO o VALUES (3), (5000), (7), (-2), (12), (2500), (11), (NULL)",
      "CREATE TABLE w AS SELECT * FROM t",
  };
  std::vector<std::string> queries = {
      "SELECT count(*), sum(id), min(a), max(a), sum(b) FROM t",
      "SELECT id, a FROM t WHERE id % 97 = 0",
      "SELECT b, count(*), sum(id) FROM t INDEXED BY t_b WHERE b >= 0 GROUP BY b",
      "SELECT count(*), sum(id) FROM t WHERE id BETWEEN 77 AND 1999",
      "SELECT o.k, u.id, u.a FROM o LEFT JOIN t u ON u.id > o.k * 1000 AND u.b = o.k ORDER BY o.k, u.id",
      "SELECT o.k, count(u.id), max(u.a) FROM o LEFT JOIN t u INDEXED BY t_b ON u.b = o.k + 100 GROUP BY o.k",
      "SELECT o.k, u.id FROM o LEFT JOIN t u ON u.b = o.k AND u.id < 40 ORDER BY o.k, u.id",
      "SELECT t.id, x.id FROM t JOIN t x ON x.id = t.id * 2 WHERE t.id % 50 = 1",
      "DELETE FROM w WHERE id % 3 = 0 OR b = 4",
      "SELECT count(*), sum(id), min(id), max(id) FROM w",
      "UPDATE w SET a = a || '+' || (SELECT count(*) FROM w u WHERE u.id < w.id AND u.b = w.b) WHERE id % 5 = 1",
      "SELECT id, a FROM w WHERE id % 5 = 1 AND id < 200",
  };
  for (const char* n : {"0", "1", "2", "100", "101", "150", "1000", "2499", "2500", "2501"})
    queries.push_back(std::string("SELECT count(*) FROM (SELECT 1 FROM t LIMIT ") + n + ")");
  // Counts of groups and of an empty input, and row numbers, go through the same step.
  queries.push_back("SELECT b, count(*), count(a) FROM t WHERE id % 4 <> 1 GROUP BY b");
  queries.push_back("SELECT count(*) FROM t WHERE id < 0");
  queries.push_back("SELECT count(*), count(k), count(DISTINCT k % 2) FROM o");
  queries.push_back("SELECT id, row_number() OVER (ORDER BY b DESC, id) FROM t WHERE id % 250 = 3");
  queries.push_back("SELECT b, row_number() OVER (PARTITION BY b ORDER BY id), count(*) OVER (PARTITION BY b)"
                    " FROM t WHERE id % 300 = 1");
  std::vector<const char*> q;
  for (const auto& s : queries) q.push_back(s.c_str());
  expect_agreement(setup, q, false, true);
}

TEST(CorrelatedSubqueries, CursorsOpenedAgainStartAfresh) {
  const char* setup[] = {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b INTEGER)",
      "INSERT INTO t VALUES (1, 'one', 3), (2, 'two', 1), (3, 'three', 3), (4, 'four', NULL), (5, 'five', 2),"
      " (6, 'six', 3), (7, 'seven', 1), (8, 'eight', 8), (9, 'nine', 2), (10, 'ten', 5)",
      "CREATE INDEX t_b ON t(b)",
      "CREATE TABLE w AS SELECT * FROM t",
  };
  const char* statements[] = {
      "SELECT id, (SELECT u.a FROM t u WHERE u.id = t.id + 5) FROM t ORDER BY id",
      "SELECT id, (SELECT count(*) FROM t u WHERE u.b = t.b), (SELECT min(u.id) FROM t u WHERE u.b > t.b) FROM t ORDER BY id",
      "SELECT id FROM t WHERE EXISTS (SELECT 1 FROM t u WHERE u.id = t.id * 2) AND NOT EXISTS "
      "(SELECT 1 FROM t u WHERE u.b = t.id) ORDER BY id",
      "SELECT id, (SELECT v.a FROM t u LEFT JOIN t v ON v.id = u.b + 4 WHERE u.id = t.id) FROM t ORDER BY id",
      "SELECT id, (SELECT u.id FROM t u WHERE u.id > t.id ORDER BY u.id DESC LIMIT 1),"
      " (SELECT u.id FROM t u WHERE u.id < t.id ORDER BY u.b DESC, u.id LIMIT 1) FROM t ORDER BY id",
      "SELECT id, (SELECT (SELECT x.a FROM t x WHERE x.id = u.b) FROM t u WHERE u.id = t.id + 1) FROM t ORDER BY id",
      "UPDATE w SET b = (SELECT max(u.id) FROM w u WHERE u.id < w.id AND u.b IS NOT NULL)",
      "SELECT id, a, b FROM w ORDER BY id",
      "DELETE FROM w WHERE EXISTS (SELECT 1 FROM w x WHERE x.id = w.id + 1 AND x.b >= w.b)",
      "SELECT id, a, b FROM w ORDER BY id",
      "INSERT INTO w SELECT id + 100, a, (SELECT count(*) FROM w x WHERE x.id <= t.id) FROM t",
      "SELECT id, a, b FROM w ORDER BY id",
  };
  expect_agreement(setup, statements, false, true);
}

// Keys are read from their registers for each seek, index range check and DISTINCT probe: a few
// in place, a long key elsewhere. Keys of one to ten columns (past the ones held in place) must
// find, bound and tell apart the same rows as the peer's, with NULLs, mixed types and texts among
// their columns.
TEST(KeyRegisters, ShortAndLongKeysFindTheSameRows) {
  const char* setup[] = {
      "CREATE TABLE k(id INTEGER PRIMARY KEY, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10)",
      "INSERT INTO k WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 400)"
      " SELECT n, n % 3, n % 5, CASE WHEN n % 7 = 0 THEN NULL ELSE 'v' || (n % 4) END, n % 2, (n % 6) * 1.5,"
      " n % 3, 't' || (n % 5), n % 4, n % 9, n FROM s",
      "CREATE INDEX k_all ON k(c1, c2, c3, c4, c5, c6, c7, c8, c9, c10)",
      "CREATE INDEX k_two ON k(c2, c8)",
  };
  const char* queries[] = {
      // Range bounds of one, two, nine and ten columns over the wide index.
      "SELECT id FROM k INDEXED BY k_all WHERE c1 = 1 ORDER BY c1, c2, c3, c4, c5, c6, c7, c8, c9, c10",
      "SELECT id FROM k INDEXED BY k_all WHERE c1 = 2 AND c2 BETWEEN 1 AND 3 ORDER BY id",
      "SELECT id FROM k INDEXED BY k_all WHERE c1 = 0 AND c2 = 3 AND c3 = 'v3' AND c4 = 1 AND c5 = 4.5"
      " AND c6 = 0 AND c7 = 't3' AND c8 = 3 AND c9 > 2 ORDER BY id",
      "SELECT id FROM k INDEXED BY k_all WHERE c1 = 1 AND c2 = 1 AND c3 = 'v3' AND c4 = 1 AND c5 = 1.5"
      " AND c6 = 1 AND c7 = 't1' AND c8 = 3 AND c9 = 2 AND c10 BETWEEN 100 AND 300 ORDER BY id",
      "SELECT id FROM k INDEXED BY k_all WHERE c1 = 1 AND c2 = 1 AND c3 IS NULL ORDER BY id DESC",
      "SELECT count(*) FROM k INDEXED BY k_all WHERE c1 = 2 AND c2 = 2 AND c3 = 'v2' AND c4 = 0 AND c5 = 3.0"
      " AND c6 = 2 AND c7 = 't2' AND c8 = 2 AND c9 = 2 AND c10 < 200",
      "SELECT id FROM k INDEXED BY k_two WHERE c2 = 4 AND c8 >= 2 ORDER BY id",
      // Lookups keyed by another table's row: one seek per outer row.
      "SELECT a.id, b.id FROM k a JOIN k b INDEXED BY k_all ON b.c1 = a.c1 AND b.c2 = a.c2 AND b.c3 IS a.c3"
      " AND b.c4 = a.c4 AND b.c5 = a.c5 AND b.c6 = a.c6 AND b.c7 = a.c7 AND b.c8 = a.c8 AND b.c9 = a.c9"
      " AND b.c10 = a.c10 WHERE a.id % 37 = 0 ORDER BY a.id, b.id",
      // DISTINCT over one, two and ten columns.
      "SELECT DISTINCT c3 FROM k ORDER BY 1",
      "SELECT DISTINCT c2, c7 FROM k ORDER BY 1, 2",
      "SELECT count(*) FROM (SELECT DISTINCT c1, c2, c3, c4, c5, c6, c7, c8, c9, c10 % 30 FROM k)",
      "SELECT c1, count(DISTINCT c3), count(DISTINCT c9) FROM k GROUP BY c1 ORDER BY c1",
  };
  expect_agreement(setup, queries, false, true);
}

// A range over an index ends where an entry passes the bound: a one-integer bound is compared with
// the entry's first column read in place when that column is an integer. Every width of stored
// integer (the one-byte forms of 0 and 1, negatives that need sign extension, the six- and
// eight-byte forms), first columns that are not integers (NULL, reals, texts, blobs), descending
// order and a two-column index bounded by its first column must end the ranges where the peer does.
TEST(IndexRangeEnds, OneIntegerBoundAgainstEveryFirstColumn) {
  const char* setup[] = {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b)",
      "INSERT INTO t(a, b) VALUES (0, 'z'), (1, 'y'), (-1, 'x'), (127, 'w'), (128, 'v'), (-128, 'u'), (-129, 't'),"
      " (32767, 's'), (32768, 'r'), (-32769, 'q'), (8388608, 'p'), (2147483648, 'o'), (-2147483649, 'n'),"
      " (140737488355328, 'm'), (-140737488355329, 'l'), (9223372036854775807, 'k'), (-9223372036854775808, 'j'),"
      " (NULL, 'i'), (5, 'h'), (5.0, 'g'), (5.5, 'f'), (-0.5, 'e'), ('5', 'd'), ('text', 'c'), (x'05', 'b'),"
      " (128, 'a'), (1, 'b'), (0, 'c'), (NULL, 'd')",
      "CREATE INDEX t_a ON t(a)",
      "CREATE INDEX t_d ON t(a DESC)",
      "CREATE INDEX t_ab ON t(a, b)",
      "CREATE TABLE x(v)",
      "INSERT INTO x VALUES (0), (1), (5), (128), (-129), (32768), (9223372036854775807), (7)",
  };
  const char* queries[] = {
      "SELECT id, a FROM t INDEXED BY t_a WHERE a BETWEEN -129 AND 32768 ORDER BY a, id",
      "SELECT id, a FROM t INDEXED BY t_a WHERE a > -1 AND a < 2 ORDER BY a, id",
      "SELECT id, a FROM t INDEXED BY t_a WHERE a >= 0 AND a <= 1 ORDER BY a, id",
      "SELECT id, a FROM t INDEXED BY t_a WHERE a > 5 ORDER BY a, id",
      "SELECT id, a FROM t INDEXED BY t_a WHERE a < 6 ORDER BY a DESC, id",
      "SELECT id, a FROM t INDEXED BY t_a WHERE a BETWEEN -9223372036854775808 AND -2147483649 ORDER BY a, id",
      "SELECT id, a FROM t INDEXED BY t_a WHERE a BETWEEN 140737488355328 AND 9223372036854775807 ORDER BY a, id",
      "SELECT id, a FROM t INDEXED BY t_d WHERE a BETWEEN -200 AND 40000 ORDER BY a DESC, id",
      "SELECT id, a FROM t INDEXED BY t_d WHERE a > 0 AND a < 128 ORDER BY a, id",
      "SELECT id, a FROM t INDEXED BY t_d WHERE a >= 5 ORDER BY a, id",
      "SELECT id, a, b FROM t INDEXED BY t_ab WHERE a = 128 ORDER BY b",
      "SELECT id, a, b FROM t INDEXED BY t_ab WHERE a = 5 ORDER BY b",
      "SELECT x.v, t.id FROM x JOIN t INDEXED BY t_a ON t.a = x.v ORDER BY x.v, t.id",
      "SELECT x.v, t.id FROM x JOIN t INDEXED BY t_d ON t.a = x.v ORDER BY x.v, t.id",
      "SELECT x.v, t.id, t.b FROM x JOIN t INDEXED BY t_ab ON t.a = x.v ORDER BY x.v, t.b",
  };
  expect_agreement(setup, queries, false, true);
}

// A rowid lookup of the row the cursor already stands on keeps its position and record. Lookups of
// the same rowid in a row with keys of other types (text, real, NULL, a real between two rowids),
// of a row rewritten, deleted or moved by an earlier row of the same statement (its page written
// between the two lookups, other rows added beside it), and of rows whose payloads spill to
// overflow pages must each find what the peer finds.
TEST(RowidLookups, TheRowTheCursorStandsOnAndRowsWrittenBetween) {
  const char* setup[] = {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a, pad)",
      "INSERT INTO t WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 60)"
      " SELECT n, n * 10, CASE WHEN n % 7 = 0 THEN replace(hex(zeroblob(2500)), '0', 'p') ELSE 'p' END FROM s",
      "CREATE TABLE x(seq INTEGER PRIMARY KEY, v)",
      "INSERT INTO x(v) VALUES (1), (1), ('1'), (1.0), (1.5), (NULL), (2), (2), ('2x'), (7), (7), (14), (14), (3),"
      " (3), (-1), (60), (60), (61)",
  };
  const char* queries[] = {
      "SELECT x.seq, t.id, t.a, length(t.pad) FROM x JOIN t ON t.id = x.v ORDER BY x.seq",
      "SELECT x.seq, (SELECT t.a FROM t WHERE t.id = x.v) FROM x ORDER BY x.seq",
      "SELECT x.seq, t.a FROM x LEFT JOIN t ON t.id = x.v ORDER BY x.seq",
      // Each row's subquery looks up the row an earlier row of the statement just rewrote, moved
      // to another rowid or deleted.
      "UPDATE t SET a = a + (SELECT u.a FROM t u WHERE u.id = (t.id + 1) / 2) WHERE id <= 30",
      "SELECT id, a FROM t ORDER BY id",
      "UPDATE t SET pad = (SELECT length(u.pad) FROM t u WHERE u.id = (t.id + 1) / 2) || pad WHERE id % 2 = 0",
      "SELECT id, a, length(pad) FROM t ORDER BY id",
      "UPDATE t SET id = id + 1000 WHERE id IN (SELECT v FROM x WHERE typeof(v) = 'integer')",
      "SELECT x.seq, t.id, t.a FROM x JOIN t ON t.id = x.v ORDER BY x.seq",
      "DELETE FROM t WHERE id = (SELECT max(id) FROM t WHERE id < 1000) OR a = (SELECT u.a FROM t u WHERE u.id = 4)",
      "INSERT INTO t(id, a, pad) SELECT DISTINCT v + 2000, (SELECT u.a FROM t u WHERE u.id = x.v), 'q' FROM x"
      " WHERE typeof(v) = 'integer' AND v > 0 AND v NOT IN (1, 2)",
      "SELECT id, a, length(pad) FROM t ORDER BY id",
  };
  expect_agreement(setup, queries, false, true);
}

// The same with a one-text bound against an entry starting with a text under the binary
// collation: empty texts, texts that are prefixes of the bound or have it as their prefix, bytes
// above 0x7F, the longest text a one-byte serial type holds (57 bytes) and the shortest that needs
// two, first columns that are not texts (NULL, numbers, blobs), descending order, an index under NOCASE
// (whose order the bytes alone must not decide), a two-column index bounded by its first column, and
// bounds below and above every entry.
TEST(IndexRangeEnds, OneTextBoundAgainstEveryFirstColumn) {
  const char* setup[] = {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b)",
      "INSERT INTO t(a, b) VALUES ('1995-01-01', 'z'), ('1994-12-31', 'y'), ('1995', 'x'), ('1995-01-01x', 'w'),"
      " ('', 'v'), ('1995-01-0', 'u'), ('1995-01-02', 't'), ('b', 's'), ('B', 'r'), ('caf\u00e9', 'q'),"
      " (char(233), 'p'), (NULL, 'o'), (5, 'n'), (2.5, 'm'), (x'31393935', 'l'), ('1995-01-01', 'k'),"
      " (printf('%.57c', 'm'), 'j'), (printf('%.58c', 'm'), 'i'), (printf('%.57c', 'm') || 'a', 'h'),"
      " (printf('%.56c', 'm'), 'g'), ('zzz', 'f'), ('a', 'e'), ('A', 'd'), (printf('%.100c', 'm'), 'c')",
      "CREATE INDEX t_a ON t(a)",
      "CREATE INDEX t_d ON t(a DESC)",
      "CREATE INDEX t_ab ON t(a, b)",
      "CREATE TABLE u(id INTEGER PRIMARY KEY, a COLLATE NOCASE)",
      "INSERT INTO u SELECT id, a FROM t",
      "CREATE INDEX u_a ON u(a)",
      "CREATE TABLE x(v)",
      "INSERT INTO x VALUES ('1995-01-01'), (''), ('b'), ('B'), (printf('%.57c', 'm')), (printf('%.58c', 'm')), ('q')",
  };
  const char* queries[] = {
      "SELECT id, a FROM t INDEXED BY t_a WHERE a >= '1994-01-01' AND a < '1995-01-01' ORDER BY a, id",
      "SELECT id, a FROM t INDEXED BY t_a WHERE a > '1995' AND a <= '1995-01-01' ORDER BY a, id",
      "SELECT id, a FROM t INDEXED BY t_a WHERE a BETWEEN '' AND '1995-01-0' ORDER BY a, id",
      "SELECT id, a FROM t INDEXED BY t_a WHERE a > '1995-01-01' AND a < 'c' ORDER BY a, id",
      "SELECT id, a FROM t INDEXED BY t_a WHERE a < '1995-01-01x' ORDER BY a DESC, id",
      "SELECT id, a FROM t INDEXED BY t_a WHERE a > 'caf' ORDER BY a, id",
      "SELECT id, a FROM t INDEXED BY t_a WHERE a BETWEEN printf('%.56c', 'm') AND printf('%.57c', 'm') ORDER BY a, id",
      "SELECT id, a FROM t INDEXED BY t_a WHERE a > printf('%.57c', 'm') AND a <= printf('%.58c', 'm') ORDER BY a, id",
      "SELECT id, a FROM t INDEXED BY t_a WHERE a >= printf('%.57c', 'm') || 'a' ORDER BY a, id",
      "SELECT id, a FROM t INDEXED BY t_a WHERE a >= 'm' AND a < printf('%.80c', 'm') || 'a' ORDER BY a, id",
      "SELECT id, a FROM t INDEXED BY t_a WHERE a >= '' AND a <= CAST(x'ff' AS TEXT) ORDER BY a, id",
      "SELECT id, a FROM t INDEXED BY t_a WHERE a < '' ORDER BY a, id",
      "SELECT id, a FROM t INDEXED BY t_a WHERE a <= '' ORDER BY a, id",
      "SELECT id, a FROM t INDEXED BY t_a WHERE a > '' ORDER BY a, id",
      "SELECT id, a FROM t INDEXED BY t_a WHERE a < '0' ORDER BY a, id",
      "SELECT id, a FROM t INDEXED BY t_a WHERE a > '~' ORDER BY a, id",
      "SELECT id, a FROM t INDEXED BY t_a WHERE a >= '0' AND a <= '~' ORDER BY a, id",
      "SELECT id, a FROM t INDEXED BY t_d WHERE a BETWEEN '1995' AND 'b' ORDER BY a DESC, id",
      "SELECT id, a FROM t INDEXED BY t_d WHERE a > '1995-01-01' AND a < 'zzz' ORDER BY a, id",
      "SELECT id, a FROM t INDEXED BY t_d WHERE a <= 'B' ORDER BY a, id",
      "SELECT id, a FROM u INDEXED BY u_a WHERE a BETWEEN 'a' AND 'b' ORDER BY a, id",
      "SELECT id, a FROM u INDEXED BY u_a WHERE a <= 'B' ORDER BY id",
      "SELECT id, a FROM u INDEXED BY u_a WHERE a > 'B' AND a < 'Z' ORDER BY id",
      "SELECT id, a, b FROM t INDEXED BY t_ab WHERE a = '1995-01-01' ORDER BY b",
      "SELECT id, a, b FROM t INDEXED BY t_ab WHERE a > '1995' AND a < '1995-01-02' ORDER BY a, b",
      "SELECT x.v, t.id FROM x JOIN t INDEXED BY t_a ON t.a = x.v ORDER BY x.v, t.id",
      "SELECT x.v, t.id FROM x JOIN t INDEXED BY t_d ON t.a = x.v ORDER BY x.v, t.id",
      "SELECT x.v, u.id FROM x JOIN u INDEXED BY u_a ON u.a = x.v ORDER BY x.v, u.id",
      "SELECT x.v, t.id, t.b FROM x JOIN t INDEXED BY t_ab ON t.a = x.v ORDER BY x.v, t.b",
  };
  expect_agreement(setup, queries, false, true);
}

// json_extract keeps the last path it parsed: a path that changes from row to row, or from one
// call to the next in a row, must still be read anew, and a bad one must still fail.
TEST(JsonExtract, PathsThatChangeFromRowToRow) {
  const char* setup[] = {
      "CREATE TABLE j(id INTEGER PRIMARY KEY, doc TEXT, p TEXT)",
      "INSERT INTO j VALUES (1, '{\"a\":1,\"b\":[10,20]}', '$.a'), (2, '{\"a\":2,\"b\":[30,40]}', '$.a'),"
      " (3, '{\"a\":3,\"b\":[50,60]}', '$.b[1]'), (4, '{\"a\":4,\"ab\":5}', '$.ab'), (5, '{\"a\":5}', '$.a'),"
      " (6, '{\"a\":6}', '$.c'), (7, '{\"a\":7,\"b\":[1]}', '$.b')",
  };
  const char* queries[] = {
      "SELECT id, json_extract(doc, p), json_extract(doc, '$.a'), json_extract(doc, p, '$.a') FROM j ORDER BY id",
      "SELECT id, json_extract(doc, '$.b[0]'), json_extract(doc, p) FROM j ORDER BY id",
      "SELECT json_extract(doc, CASE WHEN id < 3 THEN p ELSE 'a' END) FROM j ORDER BY id",
      "SELECT json_extract(doc, '$.a'), json_extract(doc, '$.') FROM j ORDER BY id",
  };
  expect_agreement(setup, queries, true, true);
}

// A WITHOUT ROWID table's other indexes, in a file libsqlite3 wrote: their entries end with the
// table's primary key, not a rowid, so a query reads such an index only where it holds every column
// the query needs, and the table otherwise. Never a rowid lookup from one of their entries.
TEST(WithoutRowidIndexes, ReadOnlyWhereTheyHoldEveryColumn) {
  const std::string path = ::testing::TempDir() + "without_rowid_indexes.db";
  std::filesystem::remove(path);
  {
    auto writer = open_sqlite_at(path);
    for (const char* s : {
             "CREATE TABLE w(a INTEGER PRIMARY KEY, b TEXT, c INT) WITHOUT ROWID",
             "CREATE INDEX wb ON w(b)",
             "CREATE TABLE w3(a TEXT, b INT, c INT, PRIMARY KEY(c, a)) WITHOUT ROWID",
             "CREATE INDEX w3b ON w3(b)",
             "CREATE TABLE w4(k INT PRIMARY KEY, v TEXT) WITHOUT ROWID",
             "CREATE INDEX w4v ON w4(v DESC)",
             "INSERT INTO w WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 300)"
             " SELECT n, char(120 + n % 5), n * 3 FROM s",
             "INSERT INTO w3 WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 200)"
             " SELECT 'k' || n, n % 7, n % 11 FROM s",
             "INSERT INTO w4 VALUES (1, 'x'), (5, 'y'), (9, 'z'), (12, NULL)",
         })
      ASSERT_FALSE(writer->run(s).error) << s;
  }
  const char* queries[] = {
      "SELECT a FROM w WHERE b = 'y'",
      "SELECT a, b FROM w WHERE b > 'x' ORDER BY b, a",
      "SELECT count(*), sum(c) FROM w WHERE b = 'z'",
      "SELECT a, c FROM w3 WHERE b = 2 ORDER BY a",
      "SELECT * FROM w3 WHERE b = 2 AND c > 3 ORDER BY a",
      "SELECT b FROM w3 WHERE b = 2",
      "SELECT b, count(*) FROM w3 GROUP BY b",
      "SELECT max(b), min(b) FROM w3",
      "SELECT w.a, w4.k FROM w JOIN w4 ON w4.v = w.b ORDER BY 1, 2",
      "SELECT w.c, w4.k FROM w, w4 WHERE w4.v = w.b AND w.a < 20 ORDER BY 1, 2",
      "SELECT * FROM w WHERE b IN ('x', 'y') ORDER BY a LIMIT 5",
      "SELECT a FROM w WHERE b IN (SELECT v FROM w4) ORDER BY a DESC LIMIT 3",
      "SELECT k FROM w4 WHERE v IS NULL",
      "SELECT v FROM w4 WHERE v < 'z' ORDER BY v DESC",
      "SELECT a FROM w3 INDEXED BY w3b WHERE b = 2 ORDER BY a",
      "SELECT b FROM w3 INDEXED BY w3b WHERE b = 2",
  };
  const std::vector<Outcome> want = sqlite_answers_at(path, queries);
  auto ours = open_ours_at(path, "without_rowid");
  for (size_t i = 0; i < std::size(queries); ++i) {
    const char* q = queries[i];
    const Outcome a = ours->run(q), &b = want[i];
    ASSERT_FALSE(b.error) << q << ": " << *b.error;
    // An index that lacks a column the query reads is not usable when the query insists on it.
    if (std::string_view(q).find("SELECT a FROM w3 INDEXED BY") == 0) {
      EXPECT_EQ(a.error.value_or("none"), "Parse error: no query solution") << q;
      continue;
    }
    ASSERT_FALSE(a.error) << q << ": " << *a.error;
    EXPECT_EQ(rows_text(a), rows_text(b)) << q;
  }
}

}  // namespace
}  // namespace vantu::testbench
