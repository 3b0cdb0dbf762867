// The asynchronous handles end to end over database files written by libsqlite3: building,
// connecting, querying with parameters, typed getters, errors, the wake-up signal's races, and the
// transaction record a dropped Transaction leaves.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "engine/translate/translate.hpp"
#include "engine/vdbe/builder.hpp"
#include "sdk/connection.hpp"
#include "sdk/test_run.hpp"
#include "sdk/wake.hpp"

namespace vantu {
namespace {

using testing::run;

asio::awaitable<void> wait_on(std::shared_ptr<WakeSignal> signal, std::atomic<bool>* resumed) {
  co_await signal->wait();
  *resumed = true;
}

Task<std::optional<Row>> first_row(Connection conn, std::string sql) {
  auto rows = co_await conn.query(sql);
  if (!rows) co_return std::unexpected(rows.error());
  co_return co_await rows->next();
}

std::string errtext(const Error& e) { return e.to_string(); }
template <class T>
std::string text_of(const Result<T>& r) {
  return r ? "ok" : errtext(r.error());
}

struct TempDb {
  std::filesystem::path dir;
  std::string path;
  explicit TempDb(const char* sql) {
    dir = std::filesystem::temp_directory_path() / ("vantu_sdk_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    std::filesystem::create_directories(dir);
    path = (dir / "t.db").string();
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  ~TempDb() { std::filesystem::remove_all(dir); }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

const char* kPeople =
    "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, age INT, score REAL, pic BLOB);"
    "INSERT INTO people VALUES(1,'ann',30,1.5,x'0102');"
    "INSERT INTO people VALUES(2,'bob',NULL,NULL,NULL);"
    "INSERT INTO people VALUES(3,'cy',41,2.0,x'');";

Connection open_conn(const std::string& path) {
  auto db = run(Builder::new_local(path).build());
  EXPECT_TRUE(db) << text_of(db);
  auto conn = db->connect();
  EXPECT_TRUE(conn) << text_of(conn);
  return std::move(*conn);
}

// Reads every row of a query as debug strings, "|"-separated.
Task<std::vector<std::string>> read_all(Connection conn, std::string sql, Params params) {
  auto rows = co_await conn.query(sql, std::move(params));
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<std::string> out;
  for (;;) {
    auto row = co_await rows->next();
    if (!row) co_return std::unexpected(row.error());
    if (!*row) break;
    std::string line;
    for (size_t i = 0; i < (*row)->size(); ++i) line += (i ? "|" : "") + (*row)->get_value(i)->debug_string();
    out.push_back(line);
  }
  co_return out;
}

TEST(SdkBuilder, FeaturesString) {
  EXPECT_EQ(Builder::new_local("x").build_features_string(), std::nullopt);
  EXPECT_EQ(Builder::new_local("x").experimental_views(true).experimental_custom_types(true).build_features_string(),
            "custom_types,views");
  EXPECT_EQ(Builder::new_local("x").experimental_views(true).experimental_views(false).build_features_string(), std::nullopt);
  EXPECT_EQ(Builder::new_local("x").experimental_mvcc_passive_checkpoint(true).experimental_encryption(true).build_features_string(),
            "encryption,mvcc_passive_checkpoint");
}

TEST(SdkBuilder, BuildFailures) {
  auto missing = run(Builder::new_local("/nonexistent-dir-vantu/x.db").build());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::IoError);
  auto enc = run(Builder::new_local(":memory:").with_encryption({"aegis256", std::string(64, 'b')}).build());
  ASSERT_FALSE(enc);
  EXPECT_EQ(errtext(enc.error()), "encryption is experimental and must be explicitly enabled through experimental features list");
}

TEST(SdkQuery, RowsParamsAndColumns) {
  TempDb f(kPeople);
  Connection conn = open_conn(f.path);
  struct Case {
    const char* sql;
    Params params;
    std::vector<std::string> rows;
  } cases[] = {
      {"SELECT id, name, age, score, pic FROM people ORDER BY id", {},
       {"Integer(1)|Text(\"ann\")|Integer(30)|Real(1.5)|Blob([1, 2])", "Integer(2)|Text(\"bob\")|Null|Null|Null",
        "Integer(3)|Text(\"cy\")|Integer(41)|Real(2)|Blob([])"}},
      {"SELECT name FROM people WHERE id = ?1", into_params(std::tuple(int64_t{2})), {"Text(\"bob\")"}},
      {"SELECT id FROM people WHERE name = ?1 OR name = ?2 ORDER BY id", into_params(std::tuple("cy", std::string("ann"))),
       {"Integer(1)", "Integer(3)"}},
      {"SELECT id FROM people WHERE age = ?1", into_params(std::vector<int64_t>{41}), {"Integer(3)"}},
      {"SELECT id FROM people WHERE name = :n", named_params({{":n", Value("ann")}}), {"Integer(1)"}},
      {"SELECT id FROM people WHERE id > 5", {}, {}},
  };
  for (auto& c : cases) {
    auto r = run(read_all(conn, c.sql, std::move(c.params)));
    ASSERT_TRUE(r) << c.sql << ": " << text_of(r);
    EXPECT_EQ(*r, c.rows) << c.sql;
  }
  auto st = run(conn.prepare("SELECT id, name FROM people"));
  ASSERT_TRUE(st) << text_of(st);
  auto cols = st->columns();
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].name, "id");
  EXPECT_EQ(cols[1].name, "name");
  EXPECT_EQ(text_of(st->column_name(2)), "column index 2 out of bounds (statement has 2 columns)");
}

// Rows read in batches: the same rows in the same order as one by one, every batch full but the
// last, and an error in the middle of a batch is its result.
Task<std::vector<std::string>> read_batches(Connection conn, std::string sql, size_t size, std::vector<size_t>* sizes) {
  auto rows = co_await conn.query(sql);
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<std::string> out;
  for (;;) {
    auto batch = co_await rows->next_batch(size);
    if (!batch) co_return std::unexpected(batch.error());
    sizes->push_back(batch->size());
    for (const Row& row : *batch) {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row.get_value(i)->debug_string();
      out.push_back(line);
    }
    if (batch->size() < std::max<size_t>(size, 1)) co_return out;
  }
}

TEST(SdkQuery, BatchesReadTheSameRowsAsSingleSteps) {
  // Rows over many pages, so that a fresh database's reads wait for I/O inside a batch.
  TempDb f("CREATE TABLE big(id INTEGER PRIMARY KEY, t TEXT, r REAL);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
           "INSERT INTO big SELECT i, printf('%0200d', i), i / 4.0 FROM n;");
  const std::string sql = "SELECT id, substr(t, 190), r FROM big WHERE id % 3 != 0 ORDER BY id";
  auto expected = run(read_all(open_conn(f.path), sql, {}));
  ASSERT_TRUE(expected) << text_of(expected);
  ASSERT_EQ(expected->size(), 1334u);
  struct Case {
    size_t size;
    std::vector<size_t> batches;
  } cases[] = {{0, {}}, {1, {}}, {7, {}}, {667, {667, 667, 0}}, {1334, {1334, 0}}, {5000, {1334}}};
  for (const Case& c : cases) {
    std::vector<size_t> sizes;
    auto got = run(read_batches(open_conn(f.path), sql, c.size, &sizes));
    ASSERT_TRUE(got) << c.size << ": " << text_of(got);
    EXPECT_EQ(*got, *expected) << c.size;
    const size_t full = std::max<size_t>(c.size, 1);
    ASSERT_FALSE(sizes.empty());
    for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], full) << c.size;
    EXPECT_LT(sizes.back(), full) << c.size;
    if (!c.batches.empty()) { EXPECT_EQ(sizes, c.batches) << c.size; }
  }
  std::vector<size_t> sizes;
  auto failed = run(read_batches(open_conn(f.path),
                                 "SELECT CASE WHEN id = 1500 THEN abs(-9223372036854775807 - 1) ELSE id END FROM big",
                                 5000, &sizes));
  EXPECT_EQ(text_of(failed), "Runtime error: integer overflow");
}

TEST(SdkQuery, TypedGettersAndErrors) {
  TempDb f(kPeople);
  Connection conn = open_conn(f.path);
  auto row = run(first_row(conn, "SELECT name, age, score, pic FROM people WHERE id = 2 OR id = 1 ORDER BY id"));
  ASSERT_TRUE(row && *row) << text_of(row);
  const Row& r = **row;
  EXPECT_EQ(*r.get<std::string>(0), "ann");
  EXPECT_EQ(*r.get<int64_t>(1), 30);
  struct Case {
    std::string got, want;
  } cases[] = {
      {text_of(r.get<int64_t>(0)), "Conversion failure: `invalid column type`"},  // no text parsed as a number
      {text_of(r.get<int64_t>(2)), "Conversion failure: `invalid column type`"},  // no float truncated
      {text_of(r.get<std::string>(1)), "Conversion failure: `invalid column type`"},
      {text_of(r.get<std::string>(3)), "Conversion failure: `invalid column type`"},
      {text_of(r.get_value(4)), "column index 4 out of bounds (row has 4 columns)"},
      {text_of(r.get<int64_t>(4)), "column index 4 out of bounds (row has 4 columns)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(text_of(r.view(4)), "column index 4 out of bounds (row has 4 columns)");

  // Views read each storage class in place, as the owned values hold it.
  auto all = run(first_row(conn, "SELECT NULL, -7, 2.5, 'caf\xc3\xa9', x'00ff', '', x''"));
  ASSERT_TRUE(all && *all) << text_of(all);
  using T = ValueView::Type;
  const struct {
    T type;
    std::string debug;
  } views[] = {{T::Null, "Null"}, {T::Integer, "Integer(-7)"}, {T::Real, "Real(2.5)"}, {T::Text, ""},
               {T::Blob, "Blob([0, 255])"}, {T::Text, "Text(\"\")"}, {T::Blob, "Blob([])"}};
  for (size_t i = 0; i < std::size(views); ++i) {
    auto v = (*all)->view(i);
    auto owned = (*all)->get_value(i);
    ASSERT_TRUE(v && owned);
    EXPECT_EQ(v->type, views[i].type) << i;
    if (v->type == T::Integer) { EXPECT_EQ(v->integer, *owned->integer()); }
    if (v->type == T::Real) { EXPECT_EQ(v->real, *owned->real()); }
    if (v->type == T::Text) { EXPECT_EQ(v->bytes, *owned->text()); }
    if (v->type == T::Blob) { EXPECT_EQ(v->bytes, std::string(owned->blob()->begin(), owned->blob()->end())); }
    if (!views[i].debug.empty()) { EXPECT_EQ(owned->debug_string(), views[i].debug) << i; }
  }

  auto bob = run(read_all(conn, "SELECT age FROM people WHERE id = 2", {}));
  ASSERT_TRUE(bob);
  EXPECT_EQ(*bob, std::vector<std::string>{"Null"});

  EXPECT_EQ(text_of(run(conn.execute("SELECT 1"))), "unexpected row during execution");
  EXPECT_EQ(text_of(run(conn.execute("SELECT id FROM people WHERE id > 9"))), "ok");
  auto bad = run(conn.query("SELEC 1"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::Error) << errtext(bad.error());
  EXPECT_FALSE(run(conn.query("SELECT * FROM nowhere")));
  EXPECT_EQ(text_of(run(conn.execute_batch(""))), "ok");
  EXPECT_EQ(text_of(run(conn.execute_batch("SELECT id FROM people WHERE id > 9; SELECT 1; SELEC 2"))),
            "unexpected row during execution");
}

TEST(SdkValue, ParamConversionsAndDebugForm) {
  const std::optional<std::string> none;
  Params p = into_params(std::tuple("t", true, false, none, std::optional<std::string>("o"), int64_t{-7}, Value(2.5)));
  std::vector<std::string> got;
  for (const Value& v : p.positional) got.push_back(v.debug_string());
  EXPECT_EQ(got, (std::vector<std::string>{"Text(\"t\")", "Integer(1)", "Integer(0)", "Null", "Text(\"o\")", "Integer(-7)", "Real(2.5)"}));
  EXPECT_EQ(into_params(std::tuple<>()).kind, Params::Kind::None);
  EXPECT_EQ(into_params(std::vector<std::string>{}).positional.size(), 0u);
  EXPECT_EQ(into_params(std::array<std::string, 1>{"a"}).positional[0].debug_string(), "Text(\"a\")");
  EXPECT_EQ(Value(std::string_view("")).debug_string(), "Text(\"\")");
  EXPECT_EQ(Value(Blob{}).debug_string(), "Blob([])");
  EXPECT_EQ(Value("q\"\\").debug_string(), "Text(\"q\\\"\\\\\")");
  EXPECT_TRUE(Value(std::nan("")).into_engine().is_null());
  core::Value json = core::Value::from_text("{}", core::TextSubtype::Json);
  core::Value back = Value::from_engine(json).into_engine();
  EXPECT_EQ(back.subtype(), core::TextSubtype::Text);
}

// A wake-up posts the resumption to the waiter's executor and never resumes inline; a wake before,
// during or after the wait always ends it.
TEST(SdkWake, CompletionRacesNeverHang) {
  for (int i = 0; i < 10000; ++i) {
    asio::io_context ctx;
    auto signal = WakeSignal::create();
    core::Waker w = signal->waker();
    std::atomic<bool> resumed{false};
    if (i % 3 == 0) w.wake();  // before
    asio::co_spawn(ctx, wait_on(signal, &resumed), asio::detached);
    std::thread t;
    if (i % 3 == 1) t = std::thread([&] { w.wake(); });  // during
    ctx.run_one();                                        // starts the coroutine
    if (i % 3 == 2) w.wake();                             // after
    ctx.run();
    if (t.joinable()) t.join();
    ctx.restart();
    ctx.run();
    ASSERT_TRUE(resumed) << i;
  }
}

TEST(SdkWake, WakeNeverResumesInlineAndHoldsWaiterWeakly) {
  asio::io_context ctx;
  auto signal = WakeSignal::create();
  core::Waker w = signal->waker();
  std::atomic<bool> resumed{false};
  asio::co_spawn(ctx, wait_on(signal, &resumed), asio::detached);
  ctx.run_one();
  w.wake();
  EXPECT_FALSE(resumed);  // only posted
  ctx.run();
  EXPECT_TRUE(resumed);

  EXPECT_EQ(signal.use_count(), 1);
  std::weak_ptr<WakeSignal> weak = signal;
  signal.reset();
  EXPECT_TRUE(weak.expired());  // the waker kept no strong reference
  w.wake();                     // and firing it now is harmless
}

asio::awaitable<std::thread::id> step_thread() {
  co_return co_await run_blocking([] { return std::this_thread::get_id(); });
}

// Inside an InlineSteps scope the waiting thread runs the steps itself, outside it the pool does;
// scopes nest, each restoring what it found. Reads that wait for I/O give the same rows inline.
TEST(SdkWake, InlineStepsRunOnTheWaitingThread) {
  TempDb f("CREATE TABLE big(id INTEGER PRIMARY KEY, t TEXT);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
           "INSERT INTO big SELECT i, printf('%0200d', i) FROM n;");
  const std::string sql = "SELECT id, substr(t, 195) FROM big WHERE id % 7 = 0";
  auto pooled = run(read_all(open_conn(f.path), sql, {}));
  ASSERT_TRUE(pooled) << text_of(pooled);
  ASSERT_EQ(pooled->size(), 285u);
  const auto self = std::this_thread::get_id();
  EXPECT_NE(run(step_thread()), self);
  {
    InlineSteps outer;
    EXPECT_EQ(run(step_thread()), self);
    { InlineSteps inner; }
    EXPECT_TRUE(InlineSteps::active());
    auto inlined = run(read_all(open_conn(f.path), sql, {}));
    ASSERT_TRUE(inlined) << text_of(inlined);
    EXPECT_EQ(*inlined, *pooled);
  }
  EXPECT_FALSE(InlineSteps::active());
  EXPECT_NE(run(step_thread()), self);
}

// The transaction statements do not compile in the engine yet: this compiler gives BEGIN, COMMIT
// and ROLLBACK their autocommit programs, counts the ROLLBACKs it compiles (and can refuse them),
// and hands everything else to the engine's translator.
struct TxCompiler {
  static inline std::atomic<int> rollbacks{0};
  static inline std::atomic<bool> refuse_rollback{false};

  static core::Result<core::Program> compile(core::Connection& conn, const parser::ast::Cmd& cmd, std::string_view sql) {
    std::string text(sql);
    while (!text.empty() && (text.back() == ';' || text.back() == ' ')) text.pop_back();
    std::optional<std::pair<bool, bool>> ac;  // auto_commit, rollback
    if (text.starts_with("BEGIN")) ac.emplace(false, false);
    if (text == "COMMIT") ac.emplace(true, false);
    if (text == "ROLLBACK") {
      ++rollbacks;
      if (refuse_rollback) return std::unexpected(core::NerthError::ParseError("rollback refused"));
      ac.emplace(true, true);
    }
    if (!ac) {
      core::CompilerConnection cc;
      cc.counters = conn.counters();
      return core::translate(*conn.schema(), parser::ast::Stmt(cmd.stmt()), conn.get_pager(), cc, conn.symbol_table(), core::QueryMode::Normal, sql);
    }
    core::ProgramBuilder b;
    b.prologue();
    b.emit_insn(core::insn::AutoCommit{.auto_commit = ac->first, .rollback = ac->second});
    b.epilogue();
    return b.build_program(conn.counters(), false, text);
  }
  TxCompiler() {
    rollbacks = 0;
    refuse_rollback = false;
    core::Connection::set_compiler(compile);
  }
  ~TxCompiler() { core::Connection::set_compiler(nullptr); }
};

bool engine_autocommit(const Connection& c) { return c.get_inner_connection()->inner()->get_auto_commit(); }

// A BEGIN ... COMMIT body that returns early after `stop_after` awaits (dropping its Transaction
// there, as a failure or a cancelled task would), or runs to the end when stop_after is large.
Task<int> tx_body(Connection conn, int stop_after) {
  int awaits = 0;
  auto tx = co_await conn.transaction_with_behavior(TransactionBeginMode::Immediate);
  if (!tx) co_return std::unexpected(tx.error());
  if (++awaits > stop_after) co_return awaits;
  {
    auto rows = co_await conn.query("SELECT id FROM people ORDER BY id");
    if (!rows) co_return std::unexpected(rows.error());
    if (++awaits > stop_after) co_return awaits;
    auto row = co_await rows->next();
    if (!row) co_return std::unexpected(row.error());
    if (++awaits > stop_after) co_return awaits;
  }  // dropped half read: it is reset, so the COMMIT below finds no statement in progress
  auto commit = co_await tx->commit();
  if (!commit) co_return std::unexpected(commit.error());
  co_return ++awaits;
}

TEST(SdkTransaction, DroppedTransactionIsRolledBackOnceAndNeverAfterCommit) {
  TxCompiler use;
  TempDb f(kPeople);
  Connection conn = open_conn(f.path);
  Connection other = conn.clone();
  for (int stop = 0; stop <= 4; ++stop) {
    TxCompiler::rollbacks = 0;
    auto r = run(tx_body(conn, stop));
    ASSERT_TRUE(r) << stop << ": " << text_of(r);
    const bool committed = *r == 4;
    EXPECT_EQ(engine_autocommit(conn), committed) << stop;
    EXPECT_EQ(conn.pending_drop_behavior(), committed ? DropBehavior::Ignore : DropBehavior::Rollback) << stop;
    // Any handle of the connection finishes it, exactly once.
    auto rows = run(read_all(other, "SELECT name FROM people WHERE id = 2", {}));
    auto rows2 = run(read_all(conn, "SELECT id FROM people WHERE id = 1", {}));
    ASSERT_TRUE(rows && rows2) << stop << text_of(rows) << text_of(rows2);
    EXPECT_EQ(TxCompiler::rollbacks, committed ? 0 : 1) << stop;
    EXPECT_TRUE(engine_autocommit(conn)) << stop;
    EXPECT_EQ(conn.pending_drop_behavior(), DropBehavior::Ignore) << stop;
  }
}

Task<void> begin_and_drop(Connection conn, bool commit_by_hand) {
  auto tx = co_await conn.transaction_with_behavior(TransactionBeginMode::Deferred);
  if (!tx) co_return std::unexpected(tx.error());
  if (commit_by_hand) {
    auto c = co_await conn.execute("COMMIT");
    if (!c) co_return std::unexpected(c.error());
  }
  co_return Result<void>();
}

// An older Transaction dropped while a newer one is open must not roll the newer one back.
Task<bool> stale_drop(Connection conn) {
  auto began = co_await conn.transaction_with_behavior(TransactionBeginMode::Deferred);
  if (!began) co_return std::unexpected(began.error());
  std::optional<Transaction> a(std::move(*began));
  if (auto c = co_await conn.execute("COMMIT"); !c) co_return std::unexpected(c.error());
  auto b = co_await conn.transaction_with_behavior(TransactionBeginMode::Deferred);
  if (!b) co_return std::unexpected(b.error());
  a.reset();  // dropped unfinished, but its transaction is long over
  if (auto r = co_await conn.query("SELECT 1"); !r) co_return std::unexpected(r.error());
  const bool b_still_open = !engine_autocommit(conn);
  if (auto c = co_await b->commit(); !c) co_return std::unexpected(c.error());
  co_return b_still_open;
}

TEST(SdkTransaction, FailingRollbackIsRetriedAndFinishedTransactionsAreLeftAlone) {
  TxCompiler use;
  TempDb f(kPeople);
  Connection conn = open_conn(f.path);

  // The engine transaction ended already: the record is dropped without a ROLLBACK.
  ASSERT_TRUE(run(begin_and_drop(conn, true)));
  EXPECT_EQ(conn.pending_drop_behavior(), DropBehavior::Rollback);
  ASSERT_TRUE(run(read_all(conn, "SELECT 1", {})));
  EXPECT_EQ(TxCompiler::rollbacks, 0);
  EXPECT_EQ(conn.pending_drop_behavior(), DropBehavior::Ignore);

  // A ROLLBACK that fails stops the operation and is tried again by the next one.
  ASSERT_TRUE(run(begin_and_drop(conn, false)));
  TxCompiler::refuse_rollback = true;
  auto failed = run(read_all(conn, "SELECT 1", {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(errtext(failed.error()), "Parse error: rollback refused");
  EXPECT_EQ(conn.pending_drop_behavior(), DropBehavior::Rollback);
  TxCompiler::refuse_rollback = false;
  auto ok = run(read_all(conn, "SELECT 1", {}));
  ASSERT_TRUE(ok) << text_of(ok);
  EXPECT_EQ(TxCompiler::rollbacks, 2);
  EXPECT_TRUE(engine_autocommit(conn));

  auto stale = run(stale_drop(conn));
  ASSERT_TRUE(stale) << text_of(stale);
  EXPECT_TRUE(*stale);
  EXPECT_TRUE(engine_autocommit(conn));

  // prepare does not finish a left-over transaction.
  ASSERT_TRUE(run(begin_and_drop(conn, false)));
  ASSERT_TRUE(run(conn.prepare("SELECT 1")));
  EXPECT_FALSE(engine_autocommit(conn));
  ASSERT_TRUE(run(conn.execute_batch("")));
  EXPECT_TRUE(engine_autocommit(conn));
}

}  // namespace
}  // namespace vantu
