// The JSON and vector SQL functions through a connection: SELECT statements compiled and run by the
// engine give the same values as libsqlite3 (a black-box peer) for the JSON functions, and the
// stated values for the vector functions, which the peer does not have.
//
// Deliberate differences are left out of the differential table and checked on their own below:
//   | call                                  | why                                                   |
//   |---------------------------------------|-------------------------------------------------------|
//   | json_insert/replace/remove on bad JSON| an error here, never a NULL an UPDATE would store     |
//   | json_valid(NULL)                      | NULL, as newer SQLite releases answer                 |
//   | jsonb, jsonb_* functions              | the peer's release has no JSONB; fixed expectations   |
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/connection/connection.hpp"
#include "engine/io/memory.hpp"
#include "engine/vdbe/vdbe_test_util.hpp"

namespace vantu::core {
namespace {

std::shared_ptr<Connection> open_memory(const char* name) {
  auto db = Database::open_file(std::make_shared<MemoryIO>(), name);
  EXPECT_TRUE(db) << db.error().to_string();
  auto c = (*db)->connect();
  EXPECT_TRUE(c) << c.error().to_string();
  return *c;
}

// The rows of a statement as "v,v;" text, or "error".
std::string engine_rows(const std::shared_ptr<Connection>& conn, const std::string& sql) {
  auto st = conn->prepare(sql);
  if (!st) return "error";
  std::string out;
  for (int guard = 0; guard < 100000; ++guard) {
    auto r = st->step();
    if (!r) return "error";
    if (*r == StepResult::IO) {
      EXPECT_TRUE(conn->db()->io()->step());
      continue;
    }
    if (*r == StepResult::Done) return out;
    for (size_t i = 0; i < st->row_size(); ++i) out += (i ? "," : "") + testing::show(st->row_value(i));
    out += ";";
  }
  return out + "no end";
}

std::string peer_rows(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "error";
  std::string out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i) out += ",";
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL: out += "NULL"; break;
        case SQLITE_INTEGER: out += fmt::format("int {}", sqlite3_column_int64(st, i)); break;
        case SQLITE_FLOAT: out += fmt::format("real {}", sqlite3_column_double(st, i)); break;
        case SQLITE_TEXT: out += fmt::format("text '{}'", reinterpret_cast<const char*>(sqlite3_column_text(st, i))); break;
        default: {
          out += "blob ";
          const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
          for (int k = 0; k < sqlite3_column_bytes(st, i); ++k) out += fmt::format("{:02x}", p[k]);
        }
      }
    }
    out += ";";
  }
  sqlite3_finalize(st);
  return rc == SQLITE_DONE ? out : "error";
}

// Statements run on both engines after the same setup.
const char* const kSetup[] = {
    "CREATE TABLE docs(id INTEGER PRIMARY KEY, doc TEXT)",
    R"(INSERT INTO docs VALUES (1, '{"a":1,"b":[1,2,{"c":"x"}],"d":null}'), (2, '[10,20.5,"t",true]'), (3, 'not json'), (4, NULL))",
};

const char* const kSame[] = {
    // construction and minifying
    R"(SELECT json(' { "a" : [1, 2.50, "x\u0041"] } '))",
    "SELECT json_array(1, 2.5, 'x', NULL, json('[1]'), x'00'='')",
    "SELECT json_object('a', 1, 'b', 'two', 'c', json_array())",
    "SELECT json_quote('a\"b\\c'), json_quote(3), json_quote(NULL), json_quote(json('[1]'))",
    "SELECT json_valid('{\"a\":1}'), json_valid('{a:1'), json_valid('')",
    // extraction
    R"(SELECT json_extract('{"a":1}', '$.a'))",
    R"(SELECT json_extract('{"a":[1,{"b":"q"}]}', '$.a[1].b', '$.a[#-1].b', '$.z'))",
    R"(SELECT json_extract('{"a":{"b":2}}', '$.a'), json_extract('[1,2,3]', '$[#-1]'), json_extract('{}', '$.a.b'))",
    R"(SELECT '{"a":{"b":2}}' -> '$.a', '{"a":{"b":2}}' ->> '$.a.b', '[5,6]' -> 1, '{"x":"y"}' ->> 'x')",
    R"(SELECT json_type('{"a":[1]}'), json_type('{"a":[1]}', '$.a'), json_type('[1.5]', '$[0]'), json_type('[1]', '$[9]'))",
    R"(SELECT json_array_length('[1,2,3]'), json_array_length('{"a":[1]}', '$.a'), json_array_length('{}'))",
    "SELECT id, doc -> '$.b', doc ->> '$[1]' FROM docs WHERE id <> 3 ORDER BY id",
    "SELECT id, json_extract(doc, '$.b[2].c') FROM docs WHERE json_valid(doc) ORDER BY id",
    // editing
    R"(SELECT json_set('{"a":1}', '$.a', 2, '$.b', 'x'), json_insert('{"a":1}', '$.a', 2, '$.c', 3))",
    R"(SELECT json_replace('{"a":1}', '$.a', json('[1]'), '$.z', 9), json_remove('[1,2,3]', '$[1]', '$[0]'))",
    R"(SELECT json_set('[1]', '$[#]', 2), json_insert('{"a":{}}', '$.a.b', 1), json_remove('{"a":1}', '$.q'))",
    R"(SELECT json_patch('{"a":1,"b":{"c":2}}', '{"b":{"c":null,"d":3},"e":[1]}'), json_patch('[1]', '{"a":1}'))",
    R"(SELECT json_set(doc, '$.new', id) FROM docs WHERE id IN (1, 2) ORDER BY id)",
    // errors
    "SELECT json('{a:1')",
    R"(SELECT json_extract('{"a":1}', 'a'))",
    R"(SELECT json_set('{"a":1}', '$.a'))",
};

TEST(JsonSql, SameValuesAsThePeer) {
  auto conn = open_memory("json.db");
  sqlite3* peer = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &peer), SQLITE_OK);
  for (const char* s : kSetup) {
    auto r = conn->execute(s);
    ASSERT_TRUE(r) << s << ": " << r.error().to_string();
    ASSERT_EQ(sqlite3_exec(peer, s, nullptr, nullptr, nullptr), SQLITE_OK) << s;
  }
  for (const char* sql : kSame) EXPECT_EQ(engine_rows(conn, sql), peer_rows(peer, sql)) << sql;
  sqlite3_close(peer);
}

TEST(JsonSql, EditsOfMalformedDocumentsAreErrors) {
  auto conn = open_memory("edits.db");
  for (const char* sql : {"SELECT json_insert('{bad', '$.a', 1)", "SELECT json_replace('[1', '$[0]', 1)",
                          "SELECT json_remove('x', '$.a')", "SELECT json_insert('{}', 'nopath', 1)"})
    EXPECT_EQ(engine_rows(conn, sql), "error") << sql;
  // An UPDATE through a failing edit keeps the stored document.
  ASSERT_TRUE(conn->execute("CREATE TABLE t(doc TEXT)"));
  ASSERT_TRUE(conn->execute(R"(INSERT INTO t VALUES ('{"k":1}'))"));
  EXPECT_FALSE(conn->execute("UPDATE t SET doc = json_insert(doc, 'bad path', 2)"));
  EXPECT_EQ(engine_rows(conn, "SELECT doc FROM t"), R"(text '{"k":1}';)");
}

TEST(JsonSql, JsonbValuesAndRoundTrips) {
  auto conn = open_memory("jsonb.db");
  struct Case {
    const char* sql;
    const char* want;
  };
  const Case cases[] = {
      {R"(SELECT hex(jsonb('{"a":[1,2.5,"x",true,null]}')), json(jsonb('{"a":[1,2.5,"x",true,null]}')))",
       R"(text 'CC0D1761AB133135322E3517780100',text '{"a":[1,2.5,"x",true,null]}';)"},
      {R"(SELECT json_extract(jsonb('{"a":{"b":[7]}}'), '$.a.b[0]'), jsonb('[1]') -> '$[0]')", "int 7,text '1';"},
      {R"(SELECT hex(jsonb_set('{"a":1}', '$.b', 2)), json(jsonb_remove('[1,2]', '$[0]')))",
       "text '8C1761133117621332',text '[2]';"},
      {"SELECT json_valid(NULL)", "NULL;"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_rows(conn, c.sql), c.want) << c.sql;
}

TEST(VectorSql, FunctionsRunThroughTheConnection) {
  auto conn = open_memory("vec.db");
  struct Case {
    const char* sql;
    const char* want;
  };
  const Case cases[] = {
      {"SELECT vector_extract(vector32('[1, 2.5, -3]'))", "text '[1,2.5,-3]';"},
      {"SELECT vector_extract(vector64('[0.5]'))", "text '[0.5]';"},
      {"SELECT vector_distance_l2(vector32('[0,0]'), vector32('[3,4]'))", "real 5;"},
      {"SELECT vector_distance_dot(vector32('[1,2]'), vector32('[3,4]'))", "real -11;"},
      {"SELECT vector_distance_cos(vector32('[1,0]'), vector32('[1,0]'))", "real 0;"},
      {"SELECT vector_extract(vector_slice(vector32('[1,2,3,4]'), 1, 3))", "text '[2,3]';"},
      {"SELECT vector_extract(vector_concat(vector32('[1]'), vector32('[2]')))", "text '[1,2]';"},
      {"SELECT vector32('[1,')", "error"},
      {"SELECT vector_distance_l2(vector32('[1]'), vector32('[1,2]'))", "error"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_rows(conn, c.sql), c.want) << c.sql;
}

}  // namespace
}  // namespace vantu::core
