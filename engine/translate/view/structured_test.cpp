// Arrays, structs and unions stored in STRICT tables through a connection: values encoded and
// checked on write (arrays element by element, custom element types converted one element at a
// time, type chains named type first), result rows showing arrays as text, element and field
// access, the struct and union functions with their refusals, and the custom-types option.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/connection/connection.hpp"
#include "engine/io/memory.hpp"
#include "engine/vdbe/vdbe_test_util.hpp"

namespace vantu::core {
namespace {

struct Db {
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;
  explicit Db(bool custom_types = true) {
    auto d = Database::open_file(std::make_shared<MemoryIO>(), ":memory:", OpenFlags::Create,
                                  DatabaseOpts{.custom_types = custom_types});
    EXPECT_TRUE(d) << d.error().to_string();
    db = *d;
    conn = *db->connect();
  }
  // The rows of a statement as "v,v;" text, or the error's text.
  std::string rows(const std::string& sql) {
    auto st = conn->prepare(sql);
    if (!st) return st.error().to_string();
    std::string out;
    while (true) {
      auto r = st->step();
      if (!r) return r.error().to_string();
      if (*r == StepResult::IO) {
        db->io()->step();
        continue;
      }
      if (*r == StepResult::Done) return out;
      for (size_t i = 0; i < st->row_size(); ++i) out += (i ? "," : "") + testing::show(st->row_value(i));
      out += ";";
    }
  }
};

const char* kSchema =
    "CREATE TABLE t(k INTEGER PRIMARY KEY, a INTEGER[], m TEXT[][], f boolean[]) STRICT;"
    "CREATE TYPE pt AS STRUCT(x INTEGER, y INTEGER);"
    "CREATE TYPE sh AS UNION(i INTEGER, s TEXT, p pt);"
    "CREATE TABLE s(k INTEGER PRIMARY KEY, p pt, u sh) STRICT;"
    "CREATE TYPE dot BASE text ENCODE coalesce(value, 'none') || '.';"
    "CREATE DOMAIN dd AS dot;"
    "CREATE DOMAIN nn AS dd;"
    "CREATE TABLE w(k INTEGER PRIMARY KEY, v dd, n nn) STRICT;"
    "CREATE TYPE bag AS STRUCT(n INTEGER, xs INTEGER[], \"it's\" TEXT, \"a b\" sh);"
    "CREATE TABLE b(k INTEGER PRIMARY KEY, s bag) STRICT;";

// Each case runs on a fresh database holding kSchema: the statements, then the query.
TEST(StructuredValues, StoreAndRead) {
  struct C {
    const char* statements;
    const char* query;
    const char* want;  // the rows, or the error text
  } cases[] = {
      // Arrays: text and array() both store an array record; result rows show the text form.
      {"INSERT INTO t(a) VALUES ('{1,2,3}'), (array(4, '5')), (NULL)", "SELECT a, typeof(a) FROM t ORDER BY k",
       "text '{1,2,3}',text 'blob';text '{4,5}',text 'blob';NULL,text 'null';"},
      {"INSERT INTO t(a) VALUES ('{1,2,3}')", "SELECT a[2], array_length(a), a[9] FROM t", "int 2,int 3,NULL;"},
      // Array expressions show as text too, a NULL array stays NULL.
      {"INSERT INTO t(a) VALUES ('{1,2}'), (NULL)", "SELECT array(k, 'x'), array_agg(k), coalesce(a, array(0)) FROM t",
       "text '{1,x}',text '{1,2}',text '{1,2}';"},
      {"", "INSERT INTO t(a) VALUES ('{1,x}')", "Runtime error: cannot store TEXT value in INTEGER (19)"},
      {"", "INSERT INTO t(a) VALUES (7)", "Runtime error: cannot store non-array value in INTEGER column t.a (19)"},
      // Two arrays compare as arrays; @> and && test containment and overlap.
      {"INSERT INTO t(a) VALUES ('{1,2,3}'), ('{4}')",
       "SELECT k, a = array(1, 2, 3), a @> array(3, 1), a && array(4, 9) FROM t ORDER BY k",
       "int 1,int 1,int 1,int 0;int 2,int 0,int 0,int 1;"},
      // A scalar subquery yielding an array compares as an array (in a value, a WHERE term, behind
      // a sort) and shows as text.
      {"INSERT INTO t(a) VALUES ('{1,2,3}'), ('{4}'), ('{1,2,3}')",
       "SELECT k, a = (SELECT a FROM t WHERE k = 1), (SELECT a FROM t WHERE k = 2) FROM t ORDER BY k",
       "int 1,int 1,text '{4}';int 2,int 0,text '{4}';int 3,int 1,text '{4}';"},
      {"INSERT INTO t(a) VALUES ('{1,2,3}'), ('{4}'), ('{1,2,3}')",
       "SELECT k FROM t WHERE a = (SELECT a FROM t ORDER BY k DESC LIMIT 1) ORDER BY k", "int 1;int 3;"},
      {"INSERT INTO t(a) VALUES ('{1,2,3}'), ('{4}')",
       "SELECT k, (SELECT array(1, 2, 3)) = a, a <> (SELECT a FROM t WHERE k = 2) FROM t ORDER BY k",
       "int 1,int 1,int 1;int 2,int 0,int 0;"},
      // Sorting, DISTINCT, UPDATE and INSERT ... SELECT keep the stored form and show the text.
      {"INSERT INTO t(a) VALUES ('{1,2}'), ('{3}'), ('{1,2}')", "SELECT DISTINCT a FROM t ORDER BY a[1] DESC",
       "text '{3}';text '{1,2}';"},
      {"INSERT INTO t(a) VALUES ('{1,2}'), ('{3}'); UPDATE t SET a = '{9,8}' WHERE a[1] = 3; "
       "INSERT INTO t(a) SELECT a FROM t",
       "SELECT a, typeof(a) FROM t ORDER BY k",
       "text '{1,2}',text 'blob';text '{9,8}',text 'blob';text '{1,2}',text 'blob';text '{9,8}',text 'blob';"},
      // A custom element type converts each element on write and on read.
      {"INSERT INTO t(f) VALUES ('{yes,off,TRUE}')", "SELECT f, f[3], typeof(f[3]) FROM t",
       "text '{1,0,1}',int 1,text 'integer';"},
      {"", "INSERT INTO t(f) VALUES ('{maybe}')", "Runtime error: invalid input for type boolean: \"maybe\""},
      // A NULL element is neither encoded nor decoded.
      {"INSERT INTO t(f) VALUES (array('on', NULL, 'off'))", "SELECT f, f[2] IS NULL FROM t", "text '{1,NULL,0}',int 1;"},
      // Structs and unions.
      {"INSERT INTO s(p, u) VALUES (struct_pack(1, 2), union_value('i', 5))",
       "SELECT struct_extract(p, 'y'), p.x, union_tag(u), union_extract(u, 'i'), u.s, typeof(p), typeof(u) FROM s",
       "int 2,int 1,text 'i',int 5,NULL,text 'blob',text 'blob';"},
      {"INSERT INTO s(p, u) VALUES (NULL, union_value('s', 'hi'))",
       "SELECT union_tag(u), union_extract(u, 's'), union_extract(u, 'i'), p FROM s", "text 's',text 'hi',NULL,NULL;"},
      {"INSERT INTO s(u) VALUES (union_value('p', struct_pack(3, 4)))",
       "SELECT union_tag(u), struct_extract(union_extract(u, 'p'), 'y') FROM s", "text 'p',int 4;"},
      {"", "INSERT INTO s(u) VALUES (union_value('zz', 1))", "Parse error: unknown variant 'zz' in union type 'sh'"},
      {"", "SELECT union_value('i', 1)",
       "Parse error: union_value() can only be used in INSERT/UPDATE targeting a union-typed column"},
      {"", "SELECT struct_extract(p, 'q') FROM s", "Parse error: cannot resolve struct field 'q' for struct_extract"},
      {"", "SELECT union_extract(u, 'q') FROM s", "Parse error: cannot resolve union variant 'q' for union_extract"},
      {"", "SELECT union_extract(p, 'x') FROM s", "Parse error: cannot resolve union variant 'x' for union_extract"},
      {"", "SELECT union_tag(u, 1) FROM s", "Parse error: union_tag() requires exactly 1 argument"},
      {"", "SELECT union_extract(u) FROM s", "Parse error: union_extract() requires exactly 2 arguments"},
      {"", "SELECT struct_extract(p, 1) FROM s", "Parse error: struct_extract() second argument must be a string literal"},
      {"", "SELECT union_extract(u, k) FROM s", "Parse error: union_extract() second argument must be a string literal"},
      {"", "INSERT INTO s(u) VALUES (union_value(1, 1))",
       "Parse error: union_value() first argument must be a string literal"},
      // union_value wherever a value is written to a union column: several VALUES rows, INSERT ...
      // SELECT, UPDATE (also with a subquery, computed per row) and an UPSERT's DO UPDATE.
      {"INSERT INTO s(k, u) VALUES (1, union_value('i', 1)), (2, union_value('s', 'b'));"
       "INSERT INTO s(k, u) SELECT 3, union_value('p', struct_pack(5, 6));"
       "UPDATE s SET u = union_value('s', 'z') WHERE k = 1;"
       "UPDATE s SET u = union_value('i', (SELECT count(*) FROM s)) WHERE k = 2;"
       "INSERT INTO s(k, u) VALUES (3, union_value('i', 0)) ON CONFLICT(k) DO UPDATE SET u = union_value('s', 'up')",
       "SELECT k, union_tag(u), union_extract(u, 'i'), union_extract(u, 's') FROM s ORDER BY k",
       "int 1,text 's',NULL,text 'z';int 2,text 'i',int 3,NULL;int 3,text 's',NULL,text 'up';"},
      {"", "UPDATE s SET p = union_value('i', 1)",
       "Parse error: union_value() can only be used in INSERT/UPDATE targeting a union-typed column"},
      // Struct members: an array member is checked and stored as an array whether written as text
      // or built; member names hold any character (quotes doubled in the literal); a union member
      // names its variants.
      {"INSERT INTO b(s) VALUES (struct_pack(1, '{1,2}', 'q', union_value('s', 'x')));"
       "UPDATE b SET s = struct_pack(2, ARRAY[3, 4], NULL, union_value('i', 9)) WHERE k = 1;"
       "INSERT INTO b(s) SELECT struct_pack(3, array(5), 'it''s', NULL)",
       "SELECT k, array_element(struct_extract(s, 'xs'), 2), array_length(s.xs), struct_extract(s, 'it''s'), "
       "union_tag(struct_extract(s, 'a b')), union_extract(struct_extract(s, 'a b'), 'i') FROM b ORDER BY k",
       "int 1,int 4,int 2,NULL,text 'i',int 9;int 2,NULL,int 1,text 'it's',NULL,NULL;"},
      {"", "INSERT INTO b(s) VALUES (struct_pack(1, '{1,x}', NULL, NULL))",
       "Runtime error: cannot store TEXT value in INTEGER (19)"},
      // Arrays of arrays and BLOB elements keep their stored form through UPDATE and INSERT ... SELECT.
      {"CREATE TABLE g(k INTEGER PRIMARY KEY, n INTEGER, m INTEGER[][], b BLOB[]) STRICT;"
       "INSERT INTO g VALUES (1, 0, ARRAY[ARRAY[1, 2], ARRAY[3]], ARRAY[x'00ff']);"
       "UPDATE g SET n = 1; UPDATE g SET m = ARRAY[ARRAY[4], ARRAY[5, 6]] WHERE m IS (SELECT CAST(m AS BLOB) FROM g);"
       "INSERT INTO g(m, b) SELECT m, b FROM g",
       "SELECT k, n, array_element(array_element(m, 2), 2), array_length(array_element(m, 1)), "
       "hex(array_element(b, 1)) FROM g ORDER BY k",
       "int 1,int 1,int 6,int 1,text '00FF';int 2,NULL,int 6,int 1,text '00FF';"},
      // A two-dimensional column reads nested braces as arrays of arrays (of any lengths) and shows
      // them nested again; one of its elements shows as a one-dimensional array.
      {"INSERT INTO t(m) VALUES ('{{a,b},{c}}'), ('{{\"x y\"},{}}')",
       "SELECT m, array_length(m), m[2], array_length(m[1]), typeof(m) FROM t ORDER BY k",
       "text '{{a,b},{c}}',int 2,text '{c}',int 2,text 'blob';text '{{\"x y\"},{}}',int 2,text '{}',int 1,text 'blob';"},
      // A domain over a custom type encodes through its base; NULL skips the encoding.
      {"INSERT INTO w(v, n) VALUES ('a', 'b'), (NULL, 'c')", "SELECT v, n FROM w ORDER BY k",
       "text 'a.',text 'b.';NULL,text 'c.';"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(std::string(c.statements) + " | " + c.query);
    Db d;
    auto made = d.conn->execute(kSchema);
    ASSERT_TRUE(made) << made.error().to_string();
    if (*c.statements) {
      auto r = d.conn->execute(c.statements);
      ASSERT_TRUE(r) << r.error().to_string();
    }
    EXPECT_EQ(d.rows(c.query), c.want);
  }
}

// An element loop holds at most 1,024 elements: one more stops the statement.
TEST(StructuredValues, ElementLoopLimit) {
  Db d;
  ASSERT_TRUE(d.conn->execute(kSchema));
  auto array_of = [](size_t n) {
    std::string s = "'{";
    for (size_t i = 0; i < n; ++i) s += i ? ",yes" : "yes";
    return s + "}'";
  };
  EXPECT_EQ(d.rows("INSERT INTO t(f) VALUES (" + array_of(1024) + ")"), "");
  EXPECT_EQ(d.rows("SELECT array_length(f) FROM t"), "int 1024;");
  const std::string over = d.rows("INSERT INTO t(f) VALUES (" + array_of(1025) + ")");
  EXPECT_NE(over.find("array exceeds maximum element count for custom type transform (1024)"), std::string::npos)
      << over;
  EXPECT_EQ(d.rows("SELECT count(*) FROM t"), "int 1;");
}

// With the custom-types option off every array, struct and union function is refused by feature.
TEST(StructuredValues, FeaturesNeedTheOption) {
  struct C {
    const char* expr;
    const char* feature;
  } cases[] = {
      {"array_length(x'00')", "Array"}, {"array_to_string(x'00', ',')", "Array"}, {"struct_pack(1)", "Struct"},
      {"struct_extract(1, 'a')", "Struct"}, {"union_tag(1)", "Union"},   {"union_extract(1, 'a')", "Union"},
      {"STRING_TO_ARRAY('a', ',')", "Array"}, {"Union_Value('a', 1)", "Union"}, {"Array(1)", "Array"},
  };
  Db d(false);
  for (const C& c : cases)
    EXPECT_EQ(d.rows(std::string("SELECT ") + c.expr),
              fmt::format("Parse error: {} features require --experimental-custom-types flag", c.feature))
        << c.expr;
}

// Views over views: a chain of 30 and a diamond twelve levels deep are created (each level read
// twice) without expanding the levels below again; a cycle is refused when it is read.
TEST(ViewNesting, ChainsDiamondsAndCycles) {
  Db d;
  std::string chain = "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 2), (3, 4); CREATE VIEW v0 AS SELECT a, b FROM t;";
  for (int i = 1; i < 30; ++i) chain += fmt::format("CREATE VIEW v{} AS SELECT a + 1 AS a, b FROM v{};", i, i - 1);
  std::string diamond = "CREATE VIEW d0 AS SELECT a, b FROM t;";
  for (int i = 1; i < 12; ++i)
    diamond += fmt::format("CREATE VIEW d{} AS SELECT x.a, y.b FROM d{} x JOIN d{} y ON x.a = y.a;", i, i - 1, i - 1);
  ASSERT_TRUE(d.conn->execute(chain + diamond));
  EXPECT_EQ(d.rows("SELECT * FROM v29"), "int 30,int 2;int 32,int 4;");
  EXPECT_EQ(d.rows("SELECT a, b FROM d4 ORDER BY a"), "int 1,int 2;int 3,int 4;");
  EXPECT_EQ(d.rows("PRAGMA table_info(d11)"), "int 0,text 'a',text '',int 0,NULL,int 0;int 1,text 'b',text '',int 0,NULL,int 0;");
  ASSERT_TRUE(d.conn->execute("CREATE VIEW c1 AS SELECT * FROM c2; CREATE VIEW c2 AS SELECT * FROM c1"));
  EXPECT_EQ(d.rows("SELECT * FROM c1"), "Parse error: view c1 is circularly defined");
}

}  // namespace
}  // namespace vantu::core
