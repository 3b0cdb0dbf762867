#include <gtest/gtest.h>

#include "engine/connection/connection.hpp"
#include "engine/io/memory.hpp"
#include "engine/vdbe/vdbe_test_util.hpp"

namespace vantu::core {
namespace {
struct Db {
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;
  Db() {
    auto d = Database::open_file(std::make_shared<MemoryIO>(), ":memory:", OpenFlags::Create,
                                  DatabaseOpts{.custom_types = true});
    db = *d;
    conn = *db->connect();
  }
  std::string rows(const std::string& sql) {
    auto st = conn->prepare(sql);
    if (!st) return st.error().to_string();
    std::string out;
    while (true) {
      auto r = st->step();
      if (!r) return r.error().to_string();
      if (*r == StepResult::IO) { db->io()->step(); continue; }
      if (*r == StepResult::Done) return out;
      for (size_t i = 0; i < st->row_size(); ++i) out += (i ? "," : "") + testing::show(st->row_value(i));
      out += ";";
    }
  }
};
TEST(Probe, P) {
  Db d;
  for (const char* s : {
    "CREATE TABLE t(a INTEGER[], b TEXT[][]) STRICT",
    "INSERT INTO t VALUES ('{1,2,3}', '{{a,b},{c,d}}')",
    "INSERT INTO t VALUES (array(4,5), NULL)",
    "SELECT a, b, typeof(a) FROM t",
    "SELECT a[2], array_length(a) FROM t",
    "SELECT array(1,2), array_length(array(1,2,3))",
    "INSERT INTO t VALUES ('{x}', NULL)",
    "CREATE TYPE pt AS STRUCT(x INTEGER, y INTEGER)",
    "CREATE TYPE sh AS UNION(i INTEGER, s TEXT)",
    "CREATE TABLE s(p pt, u sh) STRICT",
    "INSERT INTO s VALUES (struct_pack(1, 2), union_value('i', 5))",
    "SELECT p, u, typeof(p), typeof(u) FROM s",
    "SELECT struct_extract(p, 'y'), union_extract(u, 'i'), union_tag(u) FROM s",
    "SELECT p.x FROM s",
    "SELECT * FROM t WHERE a = '{1,2,3}'",
    "INSERT INTO s VALUES (struct_pack(3, 4), union_value('s', 'hi')), (NULL, union_value('i', 7))",
    "SELECT union_tag(u), union_extract(u, 's'), u.s, p.y FROM s",
    "SELECT union_value('i', 1)",
    "INSERT INTO s VALUES (NULL, union_value('zz', 1))",
    "SELECT struct_extract(p, 'q') FROM s",
    "SELECT union_extract(u, 'q') FROM s",
    "SELECT union_tag(u, 1) FROM s",
    "SELECT struct_extract(p, 1) FROM s",
    "CREATE TABLE bb(v boolean[]) STRICT",
    "INSERT INTO bb VALUES ('{yes,no}'), (array('on', NULL))",
    "SELECT v, v[1], typeof(v) FROM bb",
    "SELECT a FROM t ORDER BY a[1] DESC",
    "SELECT DISTINCT a FROM t",
    "UPDATE t SET a = '{9}' WHERE a[1] = 4",
    "SELECT a FROM t",
    "INSERT INTO t SELECT a, b FROM t",
    "SELECT a FROM t",

  }) { printf("%s\n  -> %s\n", s, d.rows(s).c_str()); }
}
}  // namespace
}  // namespace vantu::core
