// Custom types through a connection: the built-in types' helper functions called directly and
// through typed columns of STRICT tables (values encoded on write, decoded on read, the type's
// parameters taken from the column's declared size), with their error texts; and constant
// expressions with branches (type expressions are full of them), computed once for many rows.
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

TEST(TypeHelpers, Functions) {
  struct C {
    const char* expr;
    const char* want;  // the row, or the error text
  } cases[] = {
      {"test_uint_encode('+42')", "text '+42';"},
      {"test_uint_encode(42.0)", "text '42';"},
      {"test_uint_encode(42.5)", "Internal error: test_uint_encode: not a non-negative integer"},
      {"test_uint_encode(-1)", "Internal error: test_uint_encode: negative value"},
      {"test_uint_encode(x'00')", "Internal error: test_uint_encode: unsupported type"},
      {"test_uint_encode('4x')", "Internal error: test_uint_encode: invalid uint: 4x"},
      {"test_uint_decode('7')", "text '7';"},
      {"test_uint_sub('1', '2')", "Internal error: test_uint arithmetic overflow/underflow"},
      {"test_uint_add('18446744073709551615', 1)", "Internal error: test_uint arithmetic overflow/underflow"},
      {"test_uint_div('7', '2')", "text '3';"},
      {"test_uint_div('7', 0)", "Internal error: test_uint arithmetic overflow/underflow"},
      {"test_uint_add(NULL, '1')", "NULL;"},
      {"test_uint_lt('18446744073709551615', '1')", "int 0;"},
      {"test_uint_eq('007', '7')", "int 1;"},
      {"test_uint_mul(1.5, 2)", "Internal error: test_uint: unsupported type"},
      {"boolean_to_int('YES')", "int 1;"},
      {"boolean_to_int('off')", "int 0;"},
      {"boolean_to_int(' yes')", "Runtime error: invalid input for type boolean: \" yes\""},
      {"boolean_to_int(2)", "Runtime error: invalid input for type boolean: \"2\""},
      {"boolean_to_int(1.0)", "Runtime error: invalid input for type boolean: \"1.0\""},
      {"boolean_to_int(1, 2)", "Parse error: wrong number of arguments to function boolean_to_int()"},
      {"int_to_boolean(0)", "text 'false';"},
      {"int_to_boolean(0.0)", "text 'true';"},
      {"validate_ipaddr('::1')", "text '::1';"},
      {"validate_ipaddr('192.168.0.1')", "text '192.168.0.1';"},
      {"validate_ipaddr('::ffff:10.0.0.1')", "text '::ffff:10.0.0.1';"},
      {"validate_ipaddr('192.168.0.256')", "Runtime error: invalid input for type inet: \"192.168.0.256\""},
      {"validate_ipaddr('10.0.0.1/8')", "Runtime error: invalid input for type inet: \"10.0.0.1/8\""},
      {"validate_ipaddr('010.0.0.1')", "Runtime error: invalid input for type inet: \"010.0.0.1\""},
      {"numeric_decode(numeric_encode('12.5', 5, 2))", "text '12.50';"},
      {"numeric_decode(numeric_encode(1e3, 6, 1))", "text '1000.0';"},
      {"numeric_encode(x'01', 5, 2)", "Runtime error: invalid input for type numeric: \"\x01\""},
      {"numeric_encode('abc', 5, 2)", "Runtime error: invalid input for type numeric: \"abc\""},
      {"numeric_encode(1, 'p', 2)", "Runtime error: numeric_encode: precision must be an integer"},
      {"numeric_decode('1')", "Runtime error: numeric_decode: expected blob, got \"1\""},
      {"numeric_add('0.1', 0.2)", "text '0.3';"},
      {"numeric_mul(numeric_encode('1.5', 3, 1), 2)", "text '3.0';"},
      {"numeric_div(1, 0)", "Runtime error: division by zero"},
      {"numeric_div(6, 4)", "text '1.5';"},
      {"length(numeric_div(1, 3))", "int 102;"},
      {"numeric_div(-2, 3)", "text '-0.6666666666666666666666666666666666666666666666666666666666666666666666666666666666666666666666666667';"},
      {"numeric_eq('1.50', '1.5')", "int 1;"},
      {"numeric_lt(2, '10')", "int 1;"},
      {"numeric_add(NULL, 1)", "NULL;"},
  };
  Db d;
  for (const C& c : cases) EXPECT_EQ(d.rows(std::string("SELECT ") + c.expr), c.want) << c.expr;
}

// Typed columns: each case writes through a column of the given type and reads it back.
TEST(TypeHelpers, TypedColumns) {
  struct C {
    const char* type;
    const char* statements;
    const char* query;
    const char* want;
  } cases[] = {
      {"varchar(3)", "INSERT INTO t VALUES ('abc')", "SELECT v FROM t", "text 'abc';"},
      {"varchar(3)", "INSERT INTO t VALUES ('abcd')", "SELECT count(*) FROM t", "int 0;"},
      {"varchar(3)", "INSERT INTO t VALUES ('ab'); UPDATE t SET v = v || 'xy'", "SELECT v FROM t", "text 'ab';"},
      {"boolean", "INSERT INTO t VALUES ('yes'), ('f'), (NULL)", "SELECT v FROM t ORDER BY rowid",
       "int 1;int 0;NULL;"},
      {"inet", "INSERT INTO t VALUES ('10.1.2.3')", "SELECT v FROM t", "text '10.1.2.3';"},
      {"numeric(6, 2)", "INSERT INTO t VALUES ('1.5'), (2)", "SELECT v, typeof(v) FROM t ORDER BY rowid",
       "text '1.50',text 'text';text '2.00',text 'text';"},
      {"numeric(6, 2)", "INSERT INTO t VALUES ('1.5'), (2)", "SELECT v FROM t WHERE v > 1.75", "text '2.00';"},
      {"numeric(6, 2)", "INSERT INTO t VALUES ('1.5'), (2)", "SELECT v + 1 FROM t ORDER BY rowid",
       "text '2.50';text '3.00';"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(std::string(c.type) + ": " + c.statements);
    Db d;
    auto made = d.conn->execute(std::string("CREATE TABLE t(v ") + c.type + ") STRICT");
    ASSERT_TRUE(made) << made.error().to_string();
    (void)d.conn->execute(c.statements);
    EXPECT_EQ(d.rows(c.query), c.want);
  }
  // The refusal of an over-long varchar names the type.
  Db d;
  ASSERT_TRUE(d.conn->execute("CREATE TABLE t(v varchar(3)) STRICT"));
  auto r = d.conn->execute("INSERT INTO t VALUES ('abcd')");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("value too long for varchar"), std::string::npos) << r.error().to_string();
}

// Constant code that branches (CASE, comparisons, coalesce) is computed once before the rows and
// gives every row the same, right value.
TEST(TypeHelpers, BranchingConstantsOverManyRows) {
  Db d;
  ASSERT_TRUE(d.conn->execute("CREATE TABLE n(x INTEGER); INSERT INTO n VALUES (1), (2), (3)"));
  EXPECT_EQ(d.rows("SELECT x, CASE WHEN 1 < 2 THEN 'lt' ELSE 'ge' END, coalesce(NULL, 5), 2 = 2, x + 1 FROM n"),
            "int 1,text 'lt',int 5,int 1,int 2;int 2,text 'lt',int 5,int 1,int 3;int 3,text 'lt',int 5,int 1,int 4;");
  EXPECT_EQ(d.rows("SELECT x FROM n WHERE x >= CASE WHEN 'a' = 'b' THEN 1 ELSE 2 END"), "int 2;int 3;");
}

}  // namespace
}  // namespace vantu::core
