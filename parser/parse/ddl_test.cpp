// CREATE statements: tables and their constraints, declared types and field lists, indexes, views,
// virtual tables, triggers, custom types, domains and sequences.
#include <gtest/gtest.h>

#include "parser/parse/test_util.hpp"

namespace vantu::parser {
namespace {

using namespace testing;
using enum TokenType;
using ast::ColumnConstraint;
using ast::Stmt;

const ast::CreateTableBody::ColumnsAndConstraints& body(const Stmt::CreateTable& t) {
  return std::get<ast::CreateTableBody::ColumnsAndConstraints>(t.body.node);
}

ast::ColumnDefinition column(const std::string& def) {
  auto t = parse_as<Stmt::CreateTable>("CREATE TABLE t(" + def + ", zz)");
  return body(t).columns.front();
}

TEST(CreateTable, Bodies) {
  auto plain = parse_as<Stmt::CreateTable>("CREATE TABLE t(a)");
  EXPECT_EQ(body(plain).columns.size(), 1u);
  EXPECT_FALSE(body(plain).columns[0].col_type);
  EXPECT_TRUE(body(plain).columns[0].constraints.empty());
  EXPECT_EQ(body(plain).options, ast::TableOptions{});
  EXPECT_TRUE(parse_as<Stmt::CreateTable>("CREATE TABLE t AS SELECT 1").body.is<ast::CreateTableBody::AsSelect>());
  EXPECT_TRUE(parse_as<Stmt::CreateTable>("CREATE TABLE t AS WITH x AS (SELECT 1) SELECT * FROM x")
                  .body.is<ast::CreateTableBody::AsSelect>());

  auto three = parse_as<Stmt::CreateTable>("CREATE TABLE t(a, b, PRIMARY KEY(a) UNIQUE(b), CHECK(a > 0))");
  EXPECT_EQ(body(three).columns.size(), 2u);
  ASSERT_EQ(body(three).constraints.size(), 3u);
  EXPECT_EQ(dump(std::get<ast::TableConstraint::Check>(body(three).constraints[2].constraint.node).expr), "Greater(a, 0)");

  auto pk = parse_as<Stmt::CreateTable>(
      "CREATE TABLE t(a, CONSTRAINT pk PRIMARY KEY (a DESC AUTOINCREMENT) ON CONFLICT REPLACE)");
  const auto& named = body(pk).constraints[0];
  EXPECT_EQ(named.name->value, "pk");
  const auto& tpk = std::get<ast::TableConstraint::PrimaryKey>(named.constraint.node);
  EXPECT_EQ(tpk.columns[0].order, ast::SortOrder::Desc);
  EXPECT_TRUE(tpk.auto_increment);
  EXPECT_EQ(tpk.conflict_clause, ast::ResolveType::Replace);

  auto fk = parse_as<Stmt::CreateTable>(
      "CREATE TABLE t(a, b, FOREIGN KEY (a, b) REFERENCES p(x, y) ON DELETE SET DEFAULT NOT DEFERRABLE INITIALLY IMMEDIATE)");
  const auto& tfk = std::get<ast::TableConstraint::ForeignKey>(body(fk).constraints[0].constraint.node);
  EXPECT_EQ(tfk.columns.size(), 2u);
  EXPECT_EQ(tfk.clause.columns.size(), 2u);
  EXPECT_FALSE(tfk.defer_clause->deferrable);
  EXPECT_EQ(tfk.defer_clause->init_deferred, ast::InitDeferredPred::InitiallyImmediate);

  auto rowid = parse_as<Stmt::CreateTable>("CREATE TABLE t(a INT PRIMARY KEY) without   rowid");
  EXPECT_EQ(body(rowid).options.without_rowid_text, "without rowid");
  auto strict = parse_as<Stmt::CreateTable>("CREATE TABLE t(a INT) STRICT, STRICT");
  EXPECT_EQ(body(strict).options.strict_text, "STRICT");
  parse_as<Stmt::CreateTable>("CREATE TABLE t(a INT) strict,");
  parse_as<Stmt::CreateTable>("CREATE TABLE t(a INT) ,,");
  parse_as<Stmt::CreateTable>("CREATE TABLE t(a AS (1), b)");
  parse_as<Stmt::CreateTable>("CREATE TABLE t(a INT PRIMARY KEY, b INT PRIMARY KEY)");
  EXPECT_EQ(parse_as<Stmt::CreateTable>("CREATE TEMP TABLE temp.t(a)").tbl_name.db_name->value, "temp");
  EXPECT_TRUE(parse_as<Stmt::CreateTable>("CREATE TEMPORARY TABLE TEMP.t(a)").temporary);
  EXPECT_TRUE(parse_as<Stmt::CreateTable>("CREATE TABLE IF NOT EXISTS main.t(a)").if_not_exists);
}

TEST(CreateTable, ColumnConstraints) {
  auto fk = column("a INT NOT NULL REFERENCES p(id) ON DELETE CASCADE ON UPDATE SET NULL MATCH simple "
                   "DEFERRABLE INITIALLY DEFERRED");
  ASSERT_EQ(fk.constraints.size(), 2u);
  EXPECT_FALSE(std::get<ColumnConstraint::NotNull>(fk.constraints[0].constraint.node).nullable);
  const auto& f = std::get<ColumnConstraint::ForeignKey>(fk.constraints[1].constraint.node);
  ASSERT_EQ(f.clause.args.size(), 3u);
  EXPECT_EQ(std::get<ast::RefArg::OnDelete>(f.clause.args[0].node).act, ast::RefAct::Cascade);
  EXPECT_EQ(std::get<ast::RefArg::OnUpdate>(f.clause.args[1].node).act, ast::RefAct::SetNull);
  EXPECT_EQ(std::get<ast::RefArg::Match>(f.clause.args[2].node).name.value, "simple");
  EXPECT_TRUE(f.defer_clause->deferrable);
  EXPECT_EQ(f.defer_clause->init_deferred, ast::InitDeferredPred::InitiallyDeferred);
  EXPECT_TRUE(std::get<ColumnConstraint::ForeignKey>(column("a INT REFERENCES p").constraints[0].constraint.node)
                  .clause.columns.empty());

  struct Gen {
    const char* def;
    std::optional<ast::GeneratedColumnType> typ;
  } gens[] = {{"a INT GENERATED ALWAYS AS (b * 2) STORED", ast::GeneratedColumnType::Stored},
              {"a AS (b * 2) VIRTUAL", ast::GeneratedColumnType::Virtual},
              {"a AS (b * 2)", std::nullopt},
              {"a AS (b * 2) persisted", std::nullopt}};
  for (const auto& g : gens) {
    auto c = column(g.def);
    ASSERT_EQ(c.constraints.size(), 1u) << g.def;
    const auto& gc = std::get<ColumnConstraint::Generated>(c.constraints[0].constraint.node);
    EXPECT_EQ(dump(gc.expr), "Multiply(b, 2)") << g.def;
    EXPECT_EQ(gc.typ, g.typ) << g.def;
  }
  EXPECT_EQ(std::get<ColumnConstraint::Collate>(column("a TEXT COLLATE nocase").constraints[0].constraint.node)
                .collation_name.value,
            "nocase");
  EXPECT_TRUE(std::get<ColumnConstraint::NotNull>(column("a TEXT NULL").constraints[0].constraint.node).nullable);
  EXPECT_TRUE(column("a INT CONSTRAINT c").constraints.empty());
  auto named = column("a INT CONSTRAINT c NOT NULL");
  EXPECT_EQ(named.constraints[0].name->value, "c");
  auto pk = column("a INTEGER PRIMARY KEY DESC ON CONFLICT IGNORE AUTOINCREMENT UNIQUE");
  const auto& cpk = std::get<ColumnConstraint::PrimaryKey>(pk.constraints[0].constraint.node);
  EXPECT_EQ(cpk.order, ast::SortOrder::Desc);
  EXPECT_EQ(cpk.conflict_clause, ast::ResolveType::Ignore);
  EXPECT_TRUE(cpk.auto_increment);
  EXPECT_TRUE(pk.constraints[1].constraint.is<ColumnConstraint::Unique>());

  struct Default {
    const char* def;
    const char* value;
  } defaults[] = {{"a DEFAULT -1", "Negative(1)"},
                  {"a DEFAULT +'x'", "Positive('x')"},
                  {"a DEFAULT (1 + 2)", "(Add(1, 2))"},
                  {"a DEFAULT CURRENT_TIMESTAMP", "CURRENT_TIMESTAMP"},
                  {"a DEFAULT NULL", "NULL"},
                  {"a DEFAULT TRUE", "TRUE"},
                  {"a DEFAULT false", "FALSE"},
                  {"a DEFAULT \"true\"", "TRUE"},
                  {"a DEFAULT 'true'", "'true'"},
                  {"a DEFAULT foo", "foo"},
                  {"a DEFAULT [x]", "x"},
                  {"a DEFAULT x'AB'", "x'AB'"}};
  for (const auto& d : defaults) {
    auto c = column(d.def);
    EXPECT_EQ(dump(std::get<ColumnConstraint::Default>(c.constraints[0].constraint.node).expr), d.value) << d.def;
  }
}

// Each column's constraints as "name:Kind" words; a foreign key shows its table and deferral.
std::string constraint_shape(const ast::CreateTableBody::ColumnsAndConstraints& b) {
  std::string out;
  for (const auto& col : b.columns) {
    out += (out.empty() ? "" : "; ") + col.col_name.value + ":";
    for (const auto& nc : col.constraints) {
      out += " ";
      if (nc.name) out += nc.name->value + "=";
      const auto& c = nc.constraint;
      if (auto* nn = c.get_if<ColumnConstraint::NotNull>()) out += nn->nullable ? "Null" : "NotNull";
      else if (c.is<ColumnConstraint::PrimaryKey>()) out += "PrimaryKey";
      else if (c.is<ColumnConstraint::Unique>()) out += "Unique";
      else if (c.is<ColumnConstraint::Check>()) out += "Check";
      else if (c.is<ColumnConstraint::Default>()) out += "Default";
      else if (c.is<ColumnConstraint::Collate>()) out += "Collate";
      else if (c.is<ColumnConstraint::Generated>()) out += "Generated";
      else if (auto* fk = c.get_if<ColumnConstraint::ForeignKey>()) {
        out += "References(" + fk->clause.tbl_name.value;
        if (const auto& d = fk->defer_clause) {
          out += d->deferrable ? " DEFERRABLE" : " NOT DEFERRABLE";
          if (d->init_deferred)
            out += *d->init_deferred == ast::InitDeferredPred::InitiallyDeferred ? " DEFERRED" : " IMMEDIATE";
        }
        out += ")";
      }
    }
  }
  for (const auto& tc : b.constraints) out += " | " + (tc.name ? tc.name->value : std::string("-"));
  return out;
}

// Column constraints in the orders and forms SQLite accepts and keeps in its schemas.
TEST(CreateTable, ConstraintFormsSqliteAccepts) {
  struct Case {
    const char* body;
    const char* shape;
  } cases[] = {
      {"a INTEGER REFERENCES mimetype(_id) NOT NULL", "a: References(mimetype) NotNull"},
      {"a REFERENCES p ON DELETE SET NULL NOT NULL", "a: References(p) NotNull"},
      {"a REFERENCES p NOT NULL DEFERRABLE INITIALLY DEFERRED", "a: References(p DEFERRABLE DEFERRED) NotNull"},
      {"a REFERENCES p DEFERRABLE NOT DEFERRABLE INITIALLY IMMEDIATE",
       "a: References(p NOT DEFERRABLE IMMEDIATE)"},
      {"a INT NOT DEFERRABLE, b", "a:; b:"},
      {"a INT CONSTRAINT c DEFERRABLE CHECK (a > 0)", "a: c=Check"},
      {"a REFERENCES p, b UNIQUE DEFERRABLE INITIALLY DEFERRED", "a: References(p DEFERRABLE DEFERRED); b: Unique"},
      {"a INT NOT NULL CONSTRAINT dangling", "a: NotNull"},
      {"a INT CONSTRAINT one CONSTRAINT two NOT NULL CONSTRAINT three UNIQUE", "a: two=NotNull three=Unique"},
      {"a, CONSTRAINT x CONSTRAINT y CHECK (a) CONSTRAINT dangling, CONSTRAINT z", "a: | y"},
      {"a, UNIQUE (a) CONSTRAINT x, CHECK (a)", "a: | - | -"},
      {"a, without INT, generated ALWAYS AS (1)", "a:; without:; generated: Generated"},
      {"without rowid, b", "without:; b:"},
  };
  for (const auto& c : cases) {
    auto t = parse_as<Stmt::CreateTable>(std::string("CREATE TABLE t(") + c.body + ")");
    EXPECT_EQ(constraint_shape(body(t)), c.shape) << c.body;
  }
  auto t = parse_as<Stmt::CreateTable>("CREATE TABLE t(a, generated ALWAYS AS (1))");
  EXPECT_EQ(body(t).columns[1].col_type->name, "ALWAYS");
  // Where no name fits, the usual errors remain.
  EXPECT_EQ(expected_names(parse_error("CREATE TABLE t(a REFERENCES p NOT FOO)")), "TK_NULL");
  EXPECT_EQ(expected_names(parse_error("CREATE TABLE t(a, CONSTRAINT x,)")), "TK_PRIMARY TK_UNIQUE TK_CHECK TK_FOREIGN");
  EXPECT_EQ(expected_names(parse_error("CREATE TABLE t(a, CONSTRAINT x, b)")), "TK_PRIMARY TK_UNIQUE TK_CHECK TK_FOREIGN");
  EXPECT_EQ(expected_names(parse_error("CREATE TABLE t(a, FOREIGN KEY (a) REFERENCES p NOT NULL)")), "TK_DEFERRABLE");
}

TEST(CreateTable, Errors) {
  constexpr const char* kTen =
      "TK_DEFAULT TK_NOT TK_NULL TK_PRIMARY TK_UNIQUE TK_CHECK TK_REFERENCES TK_COLLATE TK_GENERATED TK_AS";
  struct Case {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"CREATE TABLE t SELECT 1", "TK_LP TK_AS"},
      {"CREATE TABLE t()", "TK_ID TK_STRING TK_INDEXED TK_JOIN_KW"},
      {"CREATE TABLE t(PRIMARY KEY(a))", "TK_ID TK_STRING TK_INDEXED TK_JOIN_KW"},
      {"CREATE TABLE t(a, PRIMARY KEY(a), b)", "TK_PRIMARY TK_UNIQUE TK_CHECK TK_FOREIGN"},
      {"CREATE TABLE t(a AS (1))", "<Parse error: must have at least one non-generated column>"},
      {"CREATE TABLE t(a AS (1)", "<Parse error: must have at least one non-generated column>"},
      {"CREATE TABLE t(a INT, b) STRICT", "<missing datatype for t.b>"},
      {"CREATE TABLE main.\"x y\"(a INT, \"b c\") STRICT", "<missing datatype for main.\"x y\".\"b c\">"},
      {"CREATE TABLE t(a INT) WITHOUT ROWID", "<PRIMARY KEY missing on table t>"},
      {"CREATE TABLE t(a) WITHOUT ROWID, STRICT", "<missing datatype for t.a>"},
      {"CREATE TABLE t(a INT) FOO", "<unknown table option: FOO>"},
      {"CREATE TABLE t(a INT) \"strict\"", "<unknown table option: \"strict\">"},
      {"CREATE TABLE t(a INT) WITHOUT OIDS", "<unknown table option: WITHOUT OIDS>"},
      {"CREATE TABLE t(a INT) WITHOUT 1", "<unknown table option: WITHOUT>"},
      {"CREATE TABLE t(a INT PRIMARY KEY) STRICT WITHOUT ROWID", "TK_SEMI"},
      {"CREATE TABLE t(a INT PRIMARY KEY PRIMARY KEY)", "<multiple PRIMARY KEY constraints on a single column>"},
      {"CREATE TABLE t(a DEFAULT -b)", "TK_NULL TK_BLOB TK_STRING TK_FLOAT TK_INTEGER TK_CTIME_KW"},
      {"CREATE TABLE t(a DEFAULT 1 + 2)", "TK_RP"},
      {"CREATE TABLE t(a DEFAULT)", "TK_NULL TK_BLOB TK_STRING TK_FLOAT TK_INTEGER TK_CTIME_KW TK_LP TK_PLUS "
                                    "TK_MINUS TK_ID TK_INDEXED TK_LBRACKET"},
      {"CREATE TABLE t(a INT CONSTRAINT c FOO)", kTen},
      {"CREATE TABLE t(a INT REFERENCES p ON CONFLICT ABORT)", "TK_INSERT TK_DELETE TK_UPDATE"},
      {"CREATE TABLE t(a REFERENCES p ON DELETE x)", "TK_SET TK_CASCADE TK_RESTRICT TK_NO"},
      {"CREATE TABLE t(a REFERENCES p ON DELETE SET x)", "TK_NULL TK_DEFAULT"},
      {"CREATE TABLE t(a REFERENCES p ON DELETE NO x)", "TK_ACTION"},
      {"CREATE TABLE t(a REFERENCES p DEFERRABLE INITIALLY x)", "TK_DEFERRED TK_IMMEDIATE"},
      {"CREATE TABLE t(a, FOREIGN KEY a REFERENCES p)", "TK_LP"},
      {"CREATE TABLE t(a, FOREIGN KEY (a) p)", "TK_REFERENCES"},
      {"CREATE TABLE t(a, CHECK a)", "TK_LP"},
      {"CREATE TABLE t(a, UNIQUE a)", "TK_LP"},
      {"CREATE TABLE t(a, PRIMARY (a))", "TK_KEY"},
      {"CREATE TABLE t(a,", "<incomplete input>"},
      {"CREATE TABLE t(a", "<incomplete input>"},
      {"CREATE TABLE t(a x", "<incomplete input>"},
      {"CREATE TEMP TABLE main.t(a)", "<temporary table name must be unqualified>"},
      {"CREATE TABLE if(x)", "TK_NOT"},
      {"CREATE TABLE IF NOT t(x)", "TK_EXISTS"},
  };
  for (const auto& c : cases) EXPECT_EQ(expected_names(parse_error(c.sql)), c.expected) << c.sql;
}

TEST(Types, DeclaredTypes) {
  struct Case {
    const char* def;
    const char* name;  // nullptr: no type
    int sizes;
    uint32_t dims;
  } cases[] = {
      {"a", nullptr, 0, 0},
      {"a INTEGER", "INTEGER", 0, 0},
      {"a unsigned   big /* c */ int", "unsigned big int", 0, 0},
      {"a VARCHAR(255)", "VARCHAR", 1, 0},
      {"a DECIMAL(10, -2)", "DECIMAL", 2, 0},
      {"a INT[][]", "INT", 0, 2},
      {"a INT [] []", "INT", 0, 2},
      {"a TEXT(5)[]", "TEXT", 1, 1},
      {"a INT[x]", "INT x", 0, 0},
      {"a INT[ ]", "INT  ", 0, 0},
      {"a [my type]", "my type", 0, 0},
      {"a \"my type\"", "\"my type\"", 0, 0},
      {"a 'x' y", "'x' y", 0, 0},
      {"a INT KEY", "INT KEY", 0, 0},
      {"a INT PRIMARY KEY", "INT", 0, 0},
      {"a STRUCT", "STRUCT", 0, 0},
      {"a VARCHAR(10)[] NOT NULL", "VARCHAR", 1, 1},
  };
  for (const auto& c : cases) {
    auto col = column(c.def);
    if (!c.name) {
      EXPECT_FALSE(col.col_type) << c.def;
      continue;
    }
    ASSERT_TRUE(col.col_type) << c.def;
    EXPECT_EQ(col.col_type->name, c.name) << c.def;
    EXPECT_EQ(col.col_type->array_dimensions, c.dims) << c.def;
    int sizes = !col.col_type->size ? 0 : col.col_type->size->is<ast::TypeSize::MaxSize>() ? 1 : 2;
    EXPECT_EQ(sizes, c.sizes) << c.def;
  }
  auto dec = column("a DECIMAL(10, -2)");
  const auto& two = std::get<ast::TypeSize::TwoSizes>(dec.col_type->size->node);
  EXPECT_EQ(dump(*two.first), "10");
  EXPECT_EQ(dump(*two.second), "Negative(2)");

  constexpr const char* kInline =
      "<Parse error: inline STRUCT/UNION column types are not supported; use CREATE TYPE to define a named type "
      "first, then use the type name in the column definition>";
  struct Err {
    const char* sql;
    const char* expected;
  } errors[] = {
      {"CREATE TABLE t(a DECIMAL(10 2))", "TK_RP TK_COMMA"},
      {"CREATE TABLE t(a DECIMAL(10, 2 3))", "TK_RP"},
      {"CREATE TABLE t(a INT(x))", "TK_FLOAT TK_INTEGER TK_PLUS TK_MINUS"},
      {"CREATE TABLE t(a TEXT(5)[x])", "TK_RBRACKET"},
      {"CREATE TABLE t(a INT[", "<incomplete input>"},
      {"CREATE TABLE t(a STRUCT(x INT))", kInline},
      {"SELECT CAST(v AS UNION(a INT))", kInline},
      {"CREATE TYPE p AS STRUCT(a INT,)", "TK_ID TK_STRING TK_INDEXED TK_JOIN_KW"},
      {"CREATE TYPE p AS STRUCT(a)", "<Parse error: expected type after field name in STRUCT/UNION>"},
      {"CREATE TYPE p AS STRUCT(a INT;", "TK_RP"},
      {"CREATE TYPE p AS STRUCT()", "TK_ID TK_STRING TK_INDEXED TK_JOIN_KW"},
      {"CREATE TYPE p AS STRUCT a", "TK_LP"},
  };
  for (const auto& e : errors) EXPECT_EQ(expected_names(parse_error(e.sql)), e.expected) << e.sql;

  auto ct = parse_as<Stmt::CreateType>("CREATE TYPE p AS STRUCT(x INT, y STRUCT(z TEXT), w [union](v INT) b INT)");
  const auto& fields = std::get<ast::CreateTypeBody::Struct>(ct.body.node).fields;
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[1].field_type.name, "STRUCT");
  EXPECT_EQ(fields[2].field_type.name, "union b INT");
  auto run_on = parse_as<Stmt::CreateType>("CREATE TYPE p AS STRUCT(a INT b INT)");
  EXPECT_EQ(std::get<ast::CreateTypeBody::Struct>(run_on.body.node).fields[0].field_type.name, "INT b INT");
}

TEST(Create, IndexViewVirtualTable) {
  auto ci = parse_as<Stmt::CreateIndex>(
      "CREATE UNIQUE INDEX IF NOT EXISTS s.i ON t USING m (v DESC, w) WITH (lists = 16, metric = 'cosine') "
      "WHERE v IS NOT NULL");
  EXPECT_TRUE(ci.unique);
  EXPECT_TRUE(ci.if_not_exists);
  EXPECT_EQ(ci.idx_name.db_name->value, "s");
  EXPECT_EQ(ci.using_->value, "m");
  EXPECT_EQ(ci.columns.size(), 2u);
  ASSERT_EQ(ci.with_clause.size(), 2u);
  EXPECT_EQ(ci.with_clause[1].first.value, "metric");
  EXPECT_EQ(dump(ci.with_clause[1].second), "'cosine'");
  EXPECT_TRUE(ci.where_clause);
  EXPECT_TRUE(parse_as<Stmt::CreateIndex>("CREATE INDEX i ON t(a) WITH ()").with_clause.empty());

  auto v = parse_as<Stmt::CreateView>("CREATE TEMP VIEW IF NOT EXISTS v(a, b) AS SELECT * FROM t");
  EXPECT_TRUE(v.temporary);
  EXPECT_EQ(v.columns.size(), 2u);
  parse_as<Stmt::CreateView>("CREATE VIEW v AS SELECT 1, 2");
  EXPECT_EQ(parse_as<Stmt::CreateMaterializedView>("CREATE MATERIALIZED VIEW v(a, a) AS SELECT 1").columns.size(), 2u);

  struct Vt {
    const char* sql;
    std::vector<std::string> args;
  } vts[] = {
      {"CREATE VIRTUAL TABLE t USING m", {}},
      {"CREATE VIRTUAL TABLE t USING m()", {}},
      {"CREATE VIRTUAL TABLE t USING m(a,)", {"a"}},
      {"CREATE VIRTUAL TABLE t USING m(x(1, 2), 'p,q', y = (3))", {"x(1, 2)", "'p,q'", "y = (3)"}},
      {"CREATE VIRTUAL TABLE t USING m(a b , c)", {"a b ", "c"}},
      {"CREATE VIRTUAL TABLE IF NOT EXISTS s.t USING fts5( a /* c */ ,b)", {"a /* c */ ", "b"}},
  };
  for (const auto& c : vts) EXPECT_EQ(parse_as<Stmt::CreateVirtualTable>(c.sql).args, c.args) << c.sql;

  constexpr const char* kTen =
      "TK_TEMP TK_TABLE TK_VIRTUAL TK_VIEW TK_INDEX TK_UNIQUE TK_TRIGGER TK_MATERIALIZED TK_TYPE TK_ID";
  struct Case {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"CREATE", "<incomplete input>"},
      {"CREATE (", kTen},
      {"CREATE key t", "<Parse error: unexpected token: key>"},
      {"CREATE widget w", "<Parse error: unexpected token: widget>"},
      {"CREATE \"domain\" d AS int", "<Parse error: unexpected token: \"domain\">"},
      {"CREATE TEMP INDEX i ON t(a)", "TK_TABLE TK_VIEW TK_TRIGGER"},
      {"CREATE TEMP VIRTUAL TABLE t USING m", "TK_TABLE TK_VIEW TK_TRIGGER"},
      {"CREATE TEMP TYPE t BASE text", "TK_TABLE TK_VIEW TK_TRIGGER"},
      {"CREATE TEMP DOMAIN d AS int", "TK_TABLE TK_VIEW TK_TRIGGER"},
      {"CREATE VIEW v(a, b) AS SELECT 1", "<expected 2 columns for v but got 1>"},
      {"CREATE VIEW v(a, a) AS SELECT 1, 2", "<duplicate column name: a>"},
      {"CREATE VIEW v SELECT 1", "TK_AS"},
      {"CREATE MATERIALIZED v AS SELECT 1", "TK_VIEW"},
      {"CREATE VIRTUAL t USING m", "TK_TABLE"},
      {"CREATE VIRTUAL TABLE t m", "TK_USING"},
      {"CREATE VIRTUAL TABLE t USING m(,a)", "<unexpected COMMA in vtab args>"},
      {"CREATE VIRTUAL TABLE t USING m(a,,b)", "<unexpected COMMA in vtab args>"},
      {"CREATE VIRTUAL TABLE t USING m(a", "<incomplete input>"},
      {"CREATE VIRTUAL TABLE t USING m(a (b, c", "<incomplete input>"},
      {"CREATE INDEX i ON main.t(a)", "TK_LP"},
      {"CREATE UNIQUE TABLE t(a)", "TK_INDEX"},
      {"CREATE INDEX i ON t USING m WITH (k = 1) (a)", "TK_LP"},
      {"CREATE INDEX i t(a)", "TK_ON"},
      {"CREATE INDEX i ON t(a", "<incomplete input>"},
      {"CREATE INDEX i ON t(a) WITH (a = 1,)", "TK_ID TK_STRING TK_INDEXED TK_JOIN_KW"},
      {"CREATE INDEX i ON t(a) WITH (a = -1)", "TK_NULL TK_BLOB TK_STRING TK_FLOAT TK_INTEGER TK_CTIME_KW"},
      {"CREATE INDEX i ON t(a) WITH ('a' = 1)", "TK_RP TK_COMMA TK_ID"},
      {"CREATE INDEX i ON t(a) WITH (a = 1 b = 2)", "TK_COMMA"},
      {"CREATE INDEX i ON t(a) WITH (a 1)", "TK_EQ"},
      {"CREATE INDEX i ON t(a) WITH a", "TK_LP"},
  };
  for (const auto& c : cases) EXPECT_EQ(expected_names(parse_error(c.sql)), c.expected) << c.sql;
}

TEST(Create, Triggers) {
  auto t = parse_as<Stmt::CreateTrigger>("CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END");
  EXPECT_EQ(t.time, ast::TriggerTime::After);
  EXPECT_TRUE(t.event.is<ast::TriggerEvent::Insert>());
  EXPECT_FALSE(t.for_each_row);
  EXPECT_FALSE(t.when_clause);
  ASSERT_EQ(t.commands.size(), 1u);
  EXPECT_TRUE(t.commands[0].is<ast::TriggerCmd::Select>());

  auto full = parse_as<Stmt::CreateTrigger>(
      "CREATE TEMP TRIGGER IF NOT EXISTS main.t INSTEAD OF UPDATE OF a, b ON v FOR EACH ROW WHEN new.a > 0 "
      "BEGIN DELETE FROM x WHERE id = old.id; REPLACE INTO x VALUES (1); INSERT OR IGNORE INTO x (a) SELECT 1; "
      "INSERT INTO x (a, b) VALUES (1); INSERT INTO x VALUES (1) ON CONFLICT DO NOTHING; "
      "UPDATE x SET a = 1 FROM y WHERE y.k = x.k; WITH c AS (SELECT 1) SELECT * FROM c; END");
  EXPECT_TRUE(full.temporary);
  EXPECT_TRUE(full.if_not_exists);
  EXPECT_EQ(full.trigger_name.db_name->value, "main");
  EXPECT_EQ(full.time, ast::TriggerTime::InsteadOf);
  EXPECT_EQ(std::get<ast::TriggerEvent::UpdateOf>(full.event.node).columns.size(), 2u);
  EXPECT_TRUE(full.for_each_row);
  EXPECT_EQ(dump(*full.when_clause), "Greater(new.a, 0)");
  ASSERT_EQ(full.commands.size(), 7u);
  EXPECT_EQ(std::get<ast::TriggerCmd::Insert>(full.commands[1].node).or_conflict, ast::ResolveType::Replace);
  EXPECT_EQ(std::get<ast::TriggerCmd::Insert>(full.commands[2].node).or_conflict, ast::ResolveType::Ignore);
  EXPECT_TRUE(std::get<ast::TriggerCmd::Insert>(full.commands[4].node).upsert);
  EXPECT_TRUE(std::get<ast::TriggerCmd::Update>(full.commands[5].node).from);
  EXPECT_TRUE(std::get<ast::TriggerCmd::Select>(full.commands[6].node).select.with);

  constexpr const char* kCmd = "TK_INSERT TK_REPLACE TK_UPDATE TK_DELETE TK_WITH TK_SELECT TK_VALUES";
  const std::string head = "CREATE TRIGGER t AFTER DELETE ON x BEGIN ";
  struct Case {
    std::string sql;
    const char* expected;
  } cases[] = {
      {"CREATE TRIGGER t INSTEAD UPDATE ON x BEGIN SELECT 1; END", "TK_OF"},
      {"CREATE TRIGGER t AFTER TRUNCATE ON x BEGIN SELECT 1; END", "TK_INSERT TK_UPDATE TK_DELETE"},
      {"CREATE TRIGGER t AFTER ON x BEGIN SELECT 1; END", "TK_INSERT TK_UPDATE TK_DELETE"},
      {"CREATE TRIGGER t AFTER DELETE x BEGIN SELECT 1; END", "TK_ON"},
      {"CREATE TRIGGER t AFTER DELETE ON x FOR ROW BEGIN SELECT 1; END", "TK_EACH"},
      {"CREATE TRIGGER t AFTER DELETE ON x FOR EACH STATEMENT BEGIN SELECT 1; END", "TK_ROW"},
      {"CREATE TRIGGER t AFTER DELETE ON x SELECT 1; END", "TK_BEGIN"},
      {head + "END", kCmd},
      {head + "DELETE FROM x END", "TK_SEMI"},
      {head + "SELECT 1;", "<incomplete input>"},
      {head + "INSERT INTO x DEFAULT VALUES; END", "TK_SELECT TK_VALUES"},
      {head + "INSERT INTO main.x VALUES (1); END", "TK_SELECT TK_VALUES"},
      {head + "INSERT INTO x VALUES (1) RETURNING *; END", "<cannot use RETURNING in a trigger>"},
      {head + "UPDATE x SET a = 1 RETURNING a; END", "<cannot use RETURNING in a trigger>"},
      {head + "DELETE FROM x RETURNING *; END", "<cannot use RETURNING in a trigger>"},
      {head + "UPDATE x INDEXED BY i SET a = 1; END", "TK_SET"},
      {head + "DELETE FROM x WHERE a = 1 LIMIT 1; END", "TK_SEMI"},
      {head + "DELETE x; END", "TK_FROM"},
      {head + "REPLACE x VALUES (1); END", "TK_INTO"},
      {head + "WITH c AS (SELECT 1) INSERT INTO x SELECT * FROM c; END", "TK_SELECT TK_VALUES"},
      {head + "SELECT 1; PRAGMA x; END", "TK_END"},
  };
  for (const auto& c : cases) EXPECT_EQ(expected_names(parse_error(c.sql)), c.expected) << c.sql;
}

TEST(Create, TypesDomainsSequences) {
  EXPECT_TRUE(parse_as<Stmt::CreateType>("CREATE TYPE point AS STRUCT (x integer, y integer)").body.is<ast::CreateTypeBody::Struct>());
  EXPECT_TRUE(parse_as<Stmt::CreateType>("CREATE TYPE shape AS union (c circle, s square)").body.is<ast::CreateTypeBody::Union>());
  auto money = parse_as<Stmt::CreateType>(
      "CREATE TYPE IF NOT EXISTS money(precision integer, scale) BASE INTEGER ENCODE value * 100 DECODE value / 100 "
      "DEFAULT 0 OPERATOR '+' add_money OPERATOR '<' (money) -> money_lt OPERATOR '=' DEFAULT 1");
  EXPECT_TRUE(money.if_not_exists);
  EXPECT_EQ(money.type_name, "money");
  const auto& ct = std::get<ast::CreateTypeBody::CustomType>(money.body.node);
  ASSERT_EQ(ct.params.size(), 2u);
  EXPECT_EQ(ct.params[0].ty, "integer");
  EXPECT_FALSE(ct.params[1].ty);
  EXPECT_EQ(ct.base, "integer");
  EXPECT_EQ(dump(*ct.encode), "Multiply(value, 100)");
  EXPECT_EQ(dump(*ct.decode), "Divide(value, 100)");
  EXPECT_EQ(dump(*ct.default_), "1");
  ASSERT_EQ(ct.operators.size(), 3u);
  EXPECT_EQ(ct.operators[0].op, "+");
  EXPECT_EQ(ct.operators[0].func_name, "add_money");
  EXPECT_EQ(ct.operators[1].op, "<");
  EXPECT_EQ(ct.operators[1].func_name, "money_lt");
  EXPECT_FALSE(ct.operators[2].func_name);
  auto twice = parse_as<Stmt::CreateType>("CREATE TYPE t BASE text DEFAULT 'a' DEFAULT 'b' ENCODE 1 ENCODE 2");
  EXPECT_EQ(dump(*std::get<ast::CreateTypeBody::CustomType>(twice.body.node).default_), "'b'");
  EXPECT_EQ(dump(*std::get<ast::CreateTypeBody::CustomType>(twice.body.node).encode), "2");

  auto dom = parse_as<Stmt::CreateDomain>(
      "CREATE DOMAIN positive AS integer NOT NULL CHECK (value > 0) CONSTRAINT small CHECK (value < 100)");
  EXPECT_TRUE(dom.not_null);
  EXPECT_EQ(dom.base_type, "integer");
  ASSERT_EQ(dom.constraints.size(), 2u);
  EXPECT_FALSE(dom.constraints[0].name);
  EXPECT_EQ(dom.constraints[1].name, "small");
  EXPECT_EQ(parse_as<Stmt::CreateDomain>("CREATE DOMAIN d AS INTEGER").base_type, "INTEGER");
  parse_as<Stmt::CreateDomain>("CREATE DOMAIN d AS int NULL NULL");

  auto seq = parse_as<Stmt::CreateSequence>(
      "CREATE SEQUENCE s START WITH -5 INCREMENT BY 2 MINVALUE -10 MAXVALUE 9223372036854775807 CYCLE");
  EXPECT_EQ(seq.start, -5);
  EXPECT_EQ(seq.increment, 2);
  EXPECT_EQ(seq.min_value, -10);
  EXPECT_EQ(seq.max_value, INT64_MAX);
  EXPECT_TRUE(seq.cycle);
  auto short_form = parse_as<Stmt::CreateSequence>("CREATE SEQUENCE IF NOT EXISTS m.s START 5 INCREMENT 3 CYCLE NO CYCLE");
  EXPECT_EQ(short_form.start, 5);
  EXPECT_EQ(short_form.increment, 3);
  EXPECT_FALSE(short_form.cycle);
  // Option words are compared after full Unicode upper-casing: long s and dotless i spell START, MINVALUE.
  auto unicode = parse_as<Stmt::CreateSequence>("CREATE SEQUENCE s \xC5\xBF" "tart 1 m\xC4\xB1" "nvalue 2 \xEF\xAC\x86" "art 3");
  EXPECT_EQ(unicode.start, 3);
  EXPECT_EQ(unicode.min_value, 2);

  struct Case {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"CREATE TYPE p AS RECORD (a INT)", "<Parse error: expected STRUCT or UNION after AS, got RECORD>"},
      {"CREATE TYPE p AS (", "<Parse error: expected STRUCT or UNION after AS>"},
      {"CREATE TYPE 'p' AS STRUCT (a INT)", "<Parse error: expected type name>"},
      {"CREATE TYPE t BASE varchar", "<Parse error: invalid base type 'varchar', must be one of: text, integer, real, blob>"},
      {"CREATE TYPE t() BASE text", "<Parse error: expected parameter name>"},
      {"CREATE TYPE t BASED text", "<Parse error: expected BASE, got BASED>"},
      {"CREATE TYPE t text", "<Parse error: expected BASE, got text>"},
      {"CREATE TYPE t 1", "<Parse error: expected BASE keyword>"},
      {"CREATE TYPE t BASE", "<Parse error: expected base type name>"},
      {"CREATE TYPE t(a b c) BASE text", "TK_RP"},
      {"CREATE TYPE t BASE text OPERATOR '=' (money) money_eq", "TK_PTR"},
      {"CREATE TYPE t BASE text OPERATOR +", "TK_STRING"},
      {"CREATE TYPE t BASE text OPERATOR '+' (a) -> 'f'", "<Parse error: expected function name in OPERATOR clause>"},
      {"CREATE TYPE t BASE text OPERATOR '+' (a b", "TK_RP"},
      {"CREATE DOMAIN d AS int NULL NOT NULL", "<Parse error: conflicting NULL/NOT NULL clauses in domain definition>"},
      {"CREATE DOMAIN d AS int NOT NULL NULL", "<Parse error: conflicting NULL/NOT NULL clauses in domain definition>"},
      {"CREATE DOMAIN d AS int NOT NULL NOT NULL", "<Parse error: duplicate NOT NULL clause in domain definition>"},
      {"CREATE DOMAIN d AS int DEFAULT 1 DEFAULT 2", "<Parse error: multiple DEFAULT clauses in domain definition>"},
      {"CREATE DOMAIN d AS int NOT DEFAULT", "TK_NULL"},
      {"CREATE DOMAIN d AS int CHECK value > 0", "TK_LP"},
      {"CREATE DOMAIN d AS int CONSTRAINT 'c' CHECK (1)", "<Parse error: expected constraint name>"},
      {"CREATE DOMAIN d AS int CONSTRAINT c (value > 0)", "TK_CHECK"},
      {"CREATE DOMAIN d integer", "TK_AS"},
      {"CREATE DOMAIN d AS varchar(10)", "TK_SEMI"},
      {"CREATE DOMAIN 'd' AS int", "<Parse error: expected domain name>"},
      {"CREATE DOMAIN d AS 'int'", "<Parse error: expected base type name>"},
      {"CREATE SEQUENCE s NO MINVALUE 1", "<Parse error: expected CYCLE after NO>"},
      {"CREATE SEQUENCE s CACHE 5", "TK_SEMI"},
      {"CREATE SEQUENCE s START WITH 1.5", "TK_INTEGER"},
      {"CREATE SEQUENCE s START WITH 0x10", "<Parse error: invalid integer in sequence definition: invalid digit found in string>"},
      {"CREATE SEQUENCE s START WITH 1_000", "<Parse error: invalid integer in sequence definition: invalid digit found in string>"},
      {"CREATE SEQUENCE s MAXVALUE 9223372036854775808",
       "<Parse error: invalid integer in sequence definition: number too large to fit in target type>"},
      {"CREATE SEQUENCE s MINVALUE -9223372036854775808",
       "<Parse error: invalid integer in sequence definition: number too large to fit in target type>"},
      {"CREATE SEQUENCE s START WITH - -1", "TK_INTEGER"},
  };
  for (const auto& c : cases) EXPECT_EQ(expected_names(parse_error(c.sql)), c.expected) << c.sql;
}

}  // namespace
}  // namespace vantu::parser
