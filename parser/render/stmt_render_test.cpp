#include <gtest/gtest.h>

#include "parser/render/render.hpp"
#include "parser/render/test_trees.hpp"

namespace vantu::parser::render {
namespace {

using namespace testing;

Select values1(std::vector<Expr> row) {
  std::vector<std::vector<Expr>> rows{std::move(row)};
  return select(OneSelect{OneSelect::Values{std::move(rows)}});
}

ColumnDefinition column(std::string_view name, std::optional<Type> type = std::nullopt,
                        std::vector<ColumnConstraint> cons = {}) {
  ColumnDefinition d{nm(name), std::move(type), {}};
  for (auto& c : cons) d.constraints.push_back(NamedColumnConstraint{std::nullopt, std::move(c)});
  return d;
}

Type type(std::string name) { return Type{std::move(name), std::nullopt, 0}; }

Stmt create_table(std::vector<ColumnDefinition> cols, TableOptions options = {}) {
  return Stmt{Stmt::CreateTable{false, false, qn("t"),
                                CreateTableBody{CreateTableBody::ColumnsAndConstraints{std::move(cols), {}, options}}}};
}

TEST(RenderStmt, TriggerBodyLines) {
  Stmt::CreateTrigger tr{false, false, qn("tr"), TriggerTime::After, TriggerEvent{TriggerEvent::Insert{}}, qn("t"),
                         false, std::nullopt, {}};
  tr.commands.push_back(TriggerCmd{TriggerCmd::Insert{std::nullopt, nm("log"), {}, values1(exprs({num("1")})),
                                                      std::nullopt, {}}});
  EXPECT_EQ(to_sql(Stmt{tr}), "CREATE TRIGGER tr AFTER INSERT ON t BEGIN\nINSERT INTO log VALUES (1);\nEND");

  tr.temporary = true;
  tr.if_not_exists = true;
  tr.time = TriggerTime::InsteadOf;
  tr.event = TriggerEvent{TriggerEvent::UpdateOf{{nm("a"), nm("b")}}};
  tr.for_each_row = true;
  tr.when_clause = bin(id("new.a"), Operator::Greater, num("0"));
  tr.when_clause = bin(Expr{Expr::Qualified{nm("new"), nm("a")}}, Operator::Greater, num("0"));
  tr.commands.push_back(TriggerCmd{TriggerCmd::Update{ResolveType::Ignore, nm("t2"), {Set{{nm("x")}, num("1")}},
                                                      std::nullopt, bin(id("y"), Operator::Equals, num("2"))}});
  tr.commands.push_back(TriggerCmd{TriggerCmd::Delete{nm("t3"), std::nullopt}});
  tr.commands.push_back(TriggerCmd{TriggerCmd::Select{select_exprs(exprs({Expr{Expr::Raise{ResolveType::Ignore, std::nullopt}}}))}});
  EXPECT_EQ(to_sql(Stmt{tr}),
            "CREATE TEMP TRIGGER IF NOT EXISTS tr INSTEAD OF UPDATE OF a, b ON t FOR EACH ROW WHEN new.a > 0 BEGIN\n"
            "INSERT INTO log VALUES (1);\n"
            "UPDATE OR IGNORE t2 SET x = 1 WHERE y = 2;\n"
            "DELETE FROM t3;\n"
            "SELECT RAISE (IGNORE);\n"
            "END");
}

TEST(RenderStmt, InsertForms) {
  auto insert = [](std::optional<ResolveType> r) {
    return Stmt{Stmt::Insert{std::nullopt, r, qn("t"), {}, InsertBody{InsertBody::Select{values1(exprs({num("1")})), std::nullopt}}, {}}};
  };
  EXPECT_EQ(to_sql(insert(ResolveType::Replace)), "REPLACE INTO t VALUES (1)");
  EXPECT_EQ(to_sql(insert(ResolveType::Ignore)), "INSERT OR IGNORE INTO t VALUES (1)");
  EXPECT_EQ(to_sql(insert(std::nullopt)), "INSERT INTO t VALUES (1)");

  Stmt dv{Stmt::Insert{std::nullopt, std::nullopt, qn("t"), {}, InsertBody{InsertBody::DefaultValues{}}, {}}};
  EXPECT_EQ(to_sql(dv), "INSERT INTO t DEFAULT VALUES");

  Upsert second{std::nullopt, UpsertDo{UpsertDo::Set{{Set{{nm("b")}, num("1")}}, id("c")}}, std::nullopt};
  Upsert first{UpsertIndex{{SortedColumn{id("a"), std::nullopt, std::nullopt}}, std::nullopt},
               UpsertDo{UpsertDo::Nothing{}}, second};
  Stmt up{Stmt::Insert{std::nullopt, std::nullopt, qn("t"), {nm("a"), nm("b")},
                       InsertBody{InsertBody::Select{values1(exprs({num("1"), num("2")})), first}},
                       {rcol(Expr{Expr::Id{nm("a")}})}}};
  EXPECT_EQ(to_sql(up),
            "INSERT INTO t (a, b) VALUES (1, 2) ON CONFLICT (a) DO NOTHING ON CONFLICT DO UPDATE SET b = 1 WHERE c "
            "RETURNING a");
  EXPECT_EQ(to_sql(Set{{nm("a"), nm("b")}, paren(exprs({num("1"), num("2")}))}), "(a, b) = (1, 2)");
}

TEST(RenderStmt, CanonicalSpellings) {
  struct Case {
    Stmt stmt;
    std::string sql;
  } cases[] = {
      {Stmt{Stmt::Attach{str("'x.db'"), id("x"), std::nullopt}}, "ATTACH 'x.db' AS x"},
      {Stmt{Stmt::Attach{str("'x.db'"), id("x"), str("'k'")}}, "ATTACH 'x.db' AS x KEY 'k'"},
      {Stmt{Stmt::Detach{id("x")}}, "DETACH x"},
      {Stmt{Stmt::Rollback{std::nullopt, nm("s")}}, "ROLLBACK TO s"},
      {Stmt{Stmt::Rollback{nm("tx"), std::nullopt}}, "ROLLBACK TRANSACTION tx"},
      {Stmt{Stmt::Begin{std::nullopt, std::nullopt}}, "BEGIN"},
      {Stmt{Stmt::Begin{TransactionType::Concurrent, nm("tx")}}, "BEGIN CONCURRENT TRANSACTION tx"},
      {Stmt{Stmt::Commit{std::nullopt}}, "COMMIT"},
      {Stmt{Stmt::Release{nm("s")}}, "RELEASE s"},
      {Stmt{Stmt::Savepoint{nm("s")}}, "SAVEPOINT s"},
      {Stmt{Stmt::Analyze{std::nullopt}}, "ANALYZE"},
      {Stmt{Stmt::Reindex{QualifiedName{nm("main"), nm("i"), std::nullopt}}}, "REINDEX main.i"},
      {Stmt{Stmt::Vacuum{nm("main"), str("'f.db'")}}, "VACUUM main INTO 'f.db'"},
      {Stmt{Stmt::Optimize{std::nullopt}}, "OPTIMIZE INDEX"},
      {Stmt{Stmt::Pragma{qn("cache_size"), PragmaBody{PragmaBody::Equals{num("100")}}}}, "PRAGMA cache_size = 100"},
      {Stmt{Stmt::Pragma{qn("table_info"), PragmaBody{PragmaBody::Call{Expr{Expr::Name{nm("t")}}}}}}, "PRAGMA table_info (t)"},
      {Stmt{Stmt::DropTable{true, QualifiedName{nm("main"), nm("t"), std::nullopt}}}, "DROP TABLE IF EXISTS main.t"},
      {Stmt{Stmt::DropIndex{false, qn("i")}}, "DROP INDEX i"},
      {Stmt{Stmt::DropView{false, qn("v")}}, "DROP VIEW v"},
      {Stmt{Stmt::DropTrigger{true, qn("tr")}}, "DROP TRIGGER IF EXISTS tr"},
      {Stmt{Stmt::DropType{true, "\"Money\""}}, "DROP TYPE IF EXISTS \"Money\""},
      {Stmt{Stmt::DropDomain{false, "positive"}}, "DROP DOMAIN positive"},
      {Stmt{Stmt::DropSequence{true, qn("s")}}, "DROP SEQUENCE IF EXISTS s"},
      {Stmt{Stmt::CreateSequence{false, qn("s"), -5, std::nullopt, std::nullopt, std::nullopt, true}},
       "CREATE SEQUENCE s START WITH -5 CYCLE"},
      {Stmt{Stmt::CreateSequence{true, qn("s"), 1, 2, INT64_MIN, INT64_MAX, false}},
       "CREATE SEQUENCE IF NOT EXISTS s START WITH 1 INCREMENT BY 2 MINVALUE -9223372036854775808 MAXVALUE "
       "9223372036854775807"},
      {Stmt{CreateVirtualTable{false, qn("v"), nm("m"), {}}}, "CREATE VIRTUAL TABLE v USING m ()"},
      {Stmt{CreateVirtualTable{true, qn("v"), nm("fts5"), {"a", "tokenize = 'porter'"}}},
       "CREATE VIRTUAL TABLE IF NOT EXISTS v USING fts5 (a, tokenize = 'porter')"},
      {Stmt{AlterTable{qn("t"), AlterTableBody{AlterTableBody::AddColumn{column("b", type("INT"))}}}},
       "ALTER TABLE t ADD COLUMN b INT"},
      {Stmt{AlterTable{qn("t"), AlterTableBody{AlterTableBody::RenameTo{nm("u")}}}}, "ALTER TABLE t RENAME TO u"},
      {Stmt{AlterTable{qn("t"), AlterTableBody{AlterTableBody::RenameColumn{nm("a"), nm("b")}}}},
       "ALTER TABLE t RENAME COLUMN a TO b"},
      {Stmt{AlterTable{qn("t"), AlterTableBody{AlterTableBody::DropColumn{nm("a")}}}}, "ALTER TABLE t DROP COLUMN a"},
      {Stmt{AlterTable{qn("t"), AlterTableBody{AlterTableBody::AlterColumn{nm("a"), column("a", type("TEXT"))}}}},
       "ALTER TABLE t ALTER COLUMN a TO a TEXT"},
      {Stmt{Stmt::CreateView{true, true, qn("v"), {IndexedColumn{nm("x"), std::nullopt, std::nullopt}},
                             select_exprs(exprs({num("1")}))}},
       "CREATE TEMP VIEW IF NOT EXISTS v (x) AS SELECT 1"},
      {Stmt{Stmt::CreateMaterializedView{false, qn("mv"), {}, select_exprs(exprs({num("1")}))}},
       "CREATE MATERIALIZED VIEW mv AS SELECT 1"},
      {Stmt{Stmt::Delete{std::nullopt, qn("t"), Indexed{Indexed::NotIndexed{}}, bin(id("a"), Operator::Equals, num("1")),
                         {ResultColumn{ResultColumn::Star{}}}, {SortedColumn{id("a"), std::nullopt, std::nullopt}},
                         Limit{num("1"), std::nullopt}}},
       "DELETE FROM t NOT INDEXED WHERE a = 1 RETURNING * ORDER BY a LIMIT 1"},
      {Stmt{Update{std::nullopt, ResolveType::Replace, QualifiedName{std::nullopt, nm("t"), nm("x")}, std::nullopt,
                   {Set{{nm("a")}, num("1")}, Set{{nm("b"), nm("c")}, paren(exprs({num("2"), num("3")}))}},
                   from(table("u")), std::nullopt, {}, {}, std::nullopt}},
       "UPDATE OR REPLACE t AS x SET a = 1, (b, c) = (2, 3) FROM u"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_sql(c.stmt), c.sql);

  Cmd eqp{Cmd::ExplainQueryPlan{Stmt{Stmt::Begin{}}}};
  EXPECT_EQ(to_sql(eqp), "EXPLAIN QUERY PLAN BEGIN");
  EXPECT_EQ(to_sql(Cmd{Cmd::Explain{Stmt{Stmt::Commit{}}}}), "EXPLAIN COMMIT");
}

TEST(RenderStmt, CreateTableDefinitions) {
  ColumnDefinition gen = column("b", type("INT"));
  gen.constraints.push_back(NamedColumnConstraint{
      std::nullopt, ColumnConstraint{ColumnConstraint::Generated{paren(exprs({bin(id("a"), Operator::Multiply, num("2"))})),
                                                                  GeneratedColumnType::Stored}}});
  EXPECT_EQ(to_sql(gen), "b INT AS ((a * 2)) STORED");
  gen.constraints[0].constraint = ColumnConstraint{ColumnConstraint::Generated{bin(id("a"), Operator::Multiply, num("2")), std::nullopt}};
  EXPECT_EQ(to_sql(gen), "b INT AS (a * 2)");
  gen.constraints[0].constraint.get_if<ColumnConstraint::Generated>()->typ = GeneratedColumnType::Virtual;
  EXPECT_EQ(to_sql(gen), "b INT AS (a * 2) VIRTUAL");

  ColumnDefinition all = column("id", type("INTEGER"));
  auto add = [&](std::optional<Name> name, ColumnConstraint c) { all.constraints.push_back({std::move(name), std::move(c)}); };
  add(nm("pk"), ColumnConstraint{ColumnConstraint::PrimaryKey{SortOrder::Desc, ResolveType::Fail, true}});
  add(std::nullopt, ColumnConstraint{ColumnConstraint::NotNull{false, ResolveType::Abort}});
  add(std::nullopt, ColumnConstraint{ColumnConstraint::NotNull{true, std::nullopt}});
  add(std::nullopt, ColumnConstraint{ColumnConstraint::Unique{ResolveType::Replace}});
  add(std::nullopt, ColumnConstraint{ColumnConstraint::Check{bin(id("id"), Operator::Greater, num("0"))}});
  add(std::nullopt, ColumnConstraint{ColumnConstraint::Default{Expr{Expr::Unary{UnaryOperator::Negative, num("1")}}}});
  add(std::nullopt, ColumnConstraint{ColumnConstraint::Collate{nm("nocase")}});
  add(std::nullopt, ColumnConstraint{ColumnConstraint::ForeignKey{
                        ForeignKeyClause{nm("p"), {IndexedColumn{nm("id"), std::nullopt, std::nullopt}},
                                         {RefArg{RefArg::OnDelete{RefAct::Cascade}}, RefArg{RefArg::OnUpdate{RefAct::SetNull}},
                                          RefArg{RefArg::OnInsert{RefAct::NoAction}}, RefArg{RefArg::Match{nm("simple")}}}},
                        DeferSubclause{true, InitDeferredPred::InitiallyDeferred}}});
  EXPECT_EQ(to_sql(all),
            "id INTEGER CONSTRAINT pk PRIMARY KEY DESC ON CONFLICT FAIL AUTOINCREMENT NOT NULL ON CONFLICT ABORT NULL "
            "UNIQUE ON CONFLICT REPLACE CHECK (id > 0) DEFAULT - 1 COLLATE nocase REFERENCES p (id) ON DELETE CASCADE "
            "ON UPDATE SET NULL ON INSERT NO ACTION MATCH simple DEFERRABLE INITIALLY DEFERRED");
  EXPECT_EQ(to_sql(DeferSubclause{false, InitDeferredPred::InitiallyImmediate}), "NOT DEFERRABLE INITIALLY IMMEDIATE");
  EXPECT_EQ(to_sql(RefArg{RefArg::OnDelete{RefAct::SetDefault}}), "ON DELETE SET DEFAULT");
  EXPECT_EQ(to_sql(RefArg{RefArg::OnDelete{RefAct::Restrict}}), "ON DELETE RESTRICT");

  Stmt t = create_table({column("a")}, TableOptions{"WITHOUT ROWID", "STRICT"});
  EXPECT_EQ(to_sql(t), "CREATE TABLE t (a) WITHOUT ROWID, STRICT");
  EXPECT_EQ(to_sql(create_table({column("a")}, TableOptions{"without RowId", std::nullopt})),
            "CREATE TABLE t (a) without RowId");
  EXPECT_EQ(to_sql(create_table({column("a")}, TableOptions{std::nullopt, "strict"})), "CREATE TABLE t (a) strict");
  EXPECT_EQ(to_sql(create_table({column("a")}, TableOptions{"WITHOUT", "STRICT"})), "CREATE TABLE t (a) STRICT");

  auto& body = std::get<Stmt::CreateTable>(t.node).body;
  auto& cc = std::get<CreateTableBody::ColumnsAndConstraints>(body.node);
  cc.options = {};
  cc.columns.push_back(column("b"));
  cc.constraints.push_back(NamedTableConstraint{
      std::nullopt, TableConstraint{TableConstraint::PrimaryKey{{SortedColumn{id("a"), std::nullopt, std::nullopt}}, true,
                                                                ResolveType::Rollback}}});
  cc.constraints.push_back(NamedTableConstraint{
      nm("u"), TableConstraint{TableConstraint::Unique{{SortedColumn{id("b"), SortOrder::Desc, std::nullopt}}, std::nullopt}}});
  cc.constraints.push_back(NamedTableConstraint{std::nullopt, TableConstraint{TableConstraint::Check{bin(id("a"), Operator::Less, id("b"))}}});
  cc.constraints.push_back(NamedTableConstraint{
      std::nullopt, TableConstraint{TableConstraint::ForeignKey{{IndexedColumn{nm("b"), std::nullopt, std::nullopt}},
                                                                ForeignKeyClause{nm("p"), {}, {}}, std::nullopt}}});
  EXPECT_EQ(to_sql(t),
            "CREATE TABLE t (a, b, PRIMARY KEY (a AUTOINCREMENT) ON CONFLICT ROLLBACK, CONSTRAINT u UNIQUE (b DESC), "
            "CHECK (a < b), FOREIGN KEY (b) REFERENCES p)");

  Stmt as{Stmt::CreateTable{true, true, qn("t"), CreateTableBody{CreateTableBody::AsSelect{select_exprs(exprs({num("1")}))}}}};
  EXPECT_EQ(to_sql(as), "CREATE TEMP TABLE IF NOT EXISTS t AS SELECT 1");
}

TEST(RenderStmt, TypesIndexesAndCustomTypes) {
  EXPECT_EQ(to_sql(Type{"VARCHAR", TypeSize{TypeSize::MaxSize{num("10")}}, 0}), "VARCHAR (10)");
  EXPECT_EQ(to_sql(Type{"DECIMAL", TypeSize{TypeSize::TwoSizes{num("10"), num("2")}}, 0}), "DECIMAL (10, 2)");
  EXPECT_EQ(to_sql(Type{"INT", std::nullopt, 2}), "INT[][]");
  EXPECT_EQ(to_sql(Type{"DOUBLE PRECISION", std::nullopt, 0}), "DOUBLE PRECISION");
  EXPECT_EQ(to_sql(Type{"NUMERIC", TypeSize{TypeSize::TwoSizes{num("10"), num("2")}}, 1}), "NUMERIC (10, 2)[]");

  Stmt::CreateIndex idx{true, true, QualifiedName{nm("main"), nm("i"), std::nullopt}, nm("t"), nm("fts"),
                        {SortedColumn{id("a"), SortOrder::Desc, std::nullopt}, SortedColumn{id("b"), std::nullopt, std::nullopt}},
                        {}, bin(id("a"), Operator::Greater, num("0"))};
  idx.with_clause.push_back({nm("k"), num("1")});
  idx.with_clause.push_back({nm("tokenizer"), str("'ascii'")});
  EXPECT_EQ(to_sql(Stmt{idx}),
            "CREATE UNIQUE INDEX IF NOT EXISTS main.i ON t USING fts (a DESC, b) WITH (k = 1, tokenizer = 'ascii') WHERE a > 0");
  EXPECT_EQ(to_sql(Stmt{Stmt::CreateIndex{false, false, qn("i"), nm("t"), std::nullopt,
                                          {SortedColumn{id("a"), std::nullopt, std::nullopt}}, {}, std::nullopt}}),
            "CREATE INDEX i ON t (a)");

  CreateTypeBody::CustomType money;
  money.params = {TypeParam{"p", "integer"}, TypeParam{"q", std::nullopt}};
  money.base = "integer";
  money.encode = bin(id("value"), Operator::Multiply, num("100"));
  money.decode = bin(id("value"), Operator::Divide, num("100"));
  money.operators = {TypeOperator{"+", "add_money"}, TypeOperator{"=", std::nullopt}};
  money.default_ = num("0");
  EXPECT_EQ(to_sql(Stmt{Stmt::CreateType{true, "money", CreateTypeBody{money}}}),
            "CREATE TYPE IF NOT EXISTS money (p integer, q) BASE integer ENCODE value * 100 DECODE value / 100 DEFAULT 0 "
            "OPERATOR '+' add_money OPERATOR '='");

  std::vector<TypeField> fields = {TypeField{nm("x"), type("REAL")}, TypeField{nm("\"y z\""), Type{"TEXT", std::nullopt, 1}}};
  EXPECT_EQ(to_sql(Stmt{Stmt::CreateType{false, "\"Point\"", CreateTypeBody{CreateTypeBody::Struct{fields}}}}),
            "CREATE TYPE \"Point\" AS STRUCT (x REAL, \"y z\" TEXT[])");
  EXPECT_EQ(to_sql(Stmt{Stmt::CreateType{false, "u", CreateTypeBody{CreateTypeBody::Union{{}}}}}), "CREATE TYPE u AS UNION ()");

  Stmt::CreateDomain dom{false, "positive", "integer", num("1"), true, {}};
  dom.constraints.push_back(DomainConstraint{std::nullopt, bin(id("value"), Operator::Greater, num("0"))});
  dom.constraints.push_back(DomainConstraint{"small", bin(id("value"), Operator::Less, num("100"))});
  EXPECT_EQ(to_sql(Stmt{dom}),
            "CREATE DOMAIN positive AS integer DEFAULT 1 NOT NULL CHECK (value > 0) CONSTRAINT small CHECK (value < 100)");
}

}  // namespace
}  // namespace vantu::parser::render
