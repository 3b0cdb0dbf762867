// The core layer of the embedding interface: the features list, the re-entrant open and its back
// ends, error conversion, the concurrent-use guard, the statement's lock, statements (binding, named
// positions, rows, columns, dropping a running statement, moving one in the middle of its run) and
// prepare_first tails against libsqlite3's.
//
// Statements are compiled by a small test compiler through the connection's compiler hook:
// "SELECT <n>", "SELECT ?1, ?2" and "SELECT x FROM t" (one row inside a read transaction); anything else
// compiles to an empty program.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "engine/io/memory.hpp"
#include "engine/vdbe/builder.hpp"
#include "sdk/coreapi/database.hpp"
#include "sdk/coreapi/statement.hpp"

namespace vantu::coreapi {
namespace {

using core::NerthError;

core::Result<core::Program> test_compile(core::Connection& conn, const parser::ast::Cmd&, std::string_view sql) {
  core::ProgramBuilder b;
  b.prologue();
  std::string text(sql);
  while (!text.empty() && text.back() == ';') text.pop_back();
  if (text == "SELECT ?1, ?2") {
    const uint32_t r = b.alloc_registers(2);
    b.parameters().push_index(1);
    b.parameters().push_index(2);
    b.emit_insn(core::insn::Variable{.index = 1, .dest = r});
    b.emit_insn(core::insn::Variable{.index = 2, .dest = r + 1});
    b.emit_insn(core::insn::ResultRow{.start_reg = r, .count = 2});
    b.add_result_column("?1");
    b.add_result_column("?2", "INTEGER");
  } else if (text == "SELECT x FROM t") {
    b.begin_read_on_database(0, core::Pager::kSchemaCookieUnknown);
    const uint32_t r = b.alloc_register();
    b.emit_insn(core::insn::Integer{.value = 1, .dest = r});
    b.emit_insn(core::insn::ResultRow{.start_reg = r, .count = 1});
  } else if (text.starts_with("SELECT ") && text.find_first_not_of("0123456789", 7) == std::string::npos) {
    const uint32_t r = b.alloc_register();
    b.emit_insn(core::insn::Integer{.value = std::stoll(text.substr(7)), .dest = r});
    b.emit_insn(core::insn::ResultRow{.start_reg = r, .count = 1});
  }
  b.epilogue();
  return b.build_program(conn.counters(), false, std::string(sql));
}

struct UseTestCompiler {
  UseTestCompiler() { core::Connection::set_compiler(test_compile); }
  ~UseTestCompiler() { core::Connection::set_compiler(nullptr); }
};

std::shared_ptr<VantuConnection> open_memory(bool async_io = false) {
  VantuDatabaseConfig cfg;
  cfg.path = ":memory:";
  cfg.async_io = async_io;
  auto db = VantuDatabase::create(cfg);
  for (int i = 0; i < 100; ++i) {
    auto r = db->open();
    EXPECT_TRUE(r);
    if (!r || r->is_done()) break;
    EXPECT_TRUE((*db->io())->wait_for_completion(std::move(*r).take_io().completion));
  }
  auto conn = db->connect();
  EXPECT_TRUE(conn);
  return conn ? *conn : nullptr;
}

std::string text_of(const VResult<void>& r) { return r ? "ok" : r.error().debug_string(); }

TEST(CoreDatabase, FeaturesList) {
  struct Case {
    std::optional<std::string> list;
    bool views, attach, custom_types, encryption;
  } cases[] = {
      {std::nullopt, false, false, false, false},
      {"", false, false, false, false},
      {" views ,, attach,\tcustom_types ", true, true, true, false},
      {"VIEWS,view,attac", false, false, false, false},
      {"encryption,encryption", false, false, false, true},
  };
  for (const Case& c : cases) {
    VantuDatabaseConfig cfg;
    cfg.experimental_features = c.list;
    const auto f = cfg.database_opts();
    EXPECT_EQ(f.views, c.views) << c.list.value_or("(none)");
    EXPECT_EQ(f.attach, c.attach);
    EXPECT_EQ(f.custom_types, c.custom_types);
    EXPECT_EQ(f.encryption, c.encryption);
    EXPECT_FALSE(f.multiprocess_wal);
  }
}

TEST(CoreDatabase, OpenBackEndsAndMisuse) {
  struct Case {
    const char* path;
    std::optional<std::string> vfs;
    std::optional<std::string> features;
    bool encryption;
    const char* result;
  } cases[] = {
      {":memory:", std::nullopt, std::nullopt, false, "ok"},
      {"m.db", std::string("memory"), std::nullopt, false, "ok"},
      {"m.db", std::string("experimental_win_iocp"), std::nullopt, false, "Error(win_iocp is only available on Windows targets)"},
      {"m.db", std::string("Memory"), std::nullopt, false, "Error(Invalid argument supplied: no such VFS: Memory)"},
      {"m.db", std::string("memory"), std::nullopt, true,
       "Error(encryption is experimental and must be explicitly enabled through experimental features list)"},
      {"m.db", std::string("memory"), std::string("encryption,attach"), true, "ok"},
  };
  for (const Case& c : cases) {
    VantuDatabaseConfig cfg;
    cfg.path = c.path;
    cfg.vfs = c.vfs;
    cfg.experimental_features = c.features;
    if (c.encryption) cfg.encryption = core::EncryptionOpts{"aegis256", std::string(64, 'b')};
    auto db = VantuDatabase::create(cfg);
    EXPECT_EQ(db->io().error().debug_string(), "Misuse(io must be opened)");
    EXPECT_EQ(db->connect().error().debug_string(), "Misuse(database must be opened first)");
    auto r = db->open();
    EXPECT_EQ(r ? std::string("ok") : r.error().debug_string(), c.result) << c.path << " " << c.vfs.value_or("-");
    if (r) {
      EXPECT_TRUE(r->is_done());
      EXPECT_TRUE(db->open()->is_done());
      EXPECT_TRUE(db->connect());
    }
  }
}

TEST(CoreDatabase, FailedOpenStartsOverOnTheNextCall) {
  auto io = std::make_shared<core::MemoryIO>();
  VantuDatabaseConfig cfg;
  cfg.path = "x.db";
  cfg.io = io;
  {
    auto f = io->open_file("x.db", core::OpenFlags::Create, false);
    ASSERT_TRUE(f);
    auto w = (*f)->pwrite(0, core::make_buffer(core::Buffer(std::vector<uint8_t>(4096, 'x'))), core::Completion::new_write(nullptr));
    ASSERT_TRUE(w && io->wait_for_completion(*w));
  }
  auto db = VantuDatabase::create(cfg);
  EXPECT_EQ(db->open().error().debug_string(), "NotAdb(file is not a database)");
  // The file is repaired (emptied): the next open starts over and succeeds.
  ASSERT_TRUE(io->remove_file("x.db"));
  auto r = db->open();
  ASSERT_TRUE(r) << r.error().debug_string();
  EXPECT_TRUE(r->is_done());
}

TEST(CoreErrors, FromEngineErrors) {
  struct Case {
    NerthError engine;
    const char* core;
  } cases[] = {
      {NerthError::Busy(), "Busy(database is locked)"},
      {NerthError::BusySnapshot(), "BusySnapshot(database snapshot is stale, rollback and retry the transaction)"},
      {NerthError::Constraint("UNIQUE constraint failed: t.x"), "Constraint(UNIQUE constraint failed: t.x)"},
      {NerthError::ReadOnly(), "Readonly(database is readonly)"},
      {NerthError::NotADB(), "NotAdb(file is not a database)"},
      {NerthError::Corrupt("bad page 7"), "Corrupt(bad page 7)"},
      {NerthError::DatabaseFull("no room"), "DatabaseFull(no room)"},
      {NerthError::ParseError("near x"), "Error(Parse error: near x)"},
      {NerthError::Interrupt(), "Error(interrupt)"},
      {NerthError::CompletionError(core::CompletionError::IOError{core::IOErrorKind::PermissionDenied, "open"}),
       "IoError(permission denied, open)"},
  };
  for (const Case& c : cases) EXPECT_EQ(VantuError::from(c.engine).debug_string(), c.core);
}

TEST(CoreErrors, GuardRefusesConcurrentUse) {
  auto guard = std::make_shared<ConcurrentGuard>();
  {
    auto first = ConcurrentGuard::try_use(guard);
    ASSERT_TRUE(first);
    EXPECT_EQ(ConcurrentGuard::try_use(guard).error().debug_string(), "Misuse(concurrent use forbidden)");
  }
  EXPECT_TRUE(ConcurrentGuard::try_use(guard));
  // A token moved on still holds the guard; only its last holder lets it go, once.
  {
    std::optional<ConcurrentGuardToken> held;
    {
      auto token = ConcurrentGuard::try_use(guard);
      ASSERT_TRUE(token);
      held.emplace(std::move(*token));
    }
    EXPECT_FALSE(ConcurrentGuard::try_use(guard));
  }
  EXPECT_TRUE(ConcurrentGuard::try_use(guard));
}

// A statement's lock lets one thread in at a time, and wakes a thread that went to sleep waiting for
// it: every increment of a plain counter made under it counts, and every thread gets through.
TEST(CoreStatement, LockExcludesAndWakesWaiters) {
  StatementLock lock;
  int64_t counter = 0;
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard g(lock);
        const int64_t seen = counter;
        // Held a while now and then, so that the others find it taken and sleep.
        if (i % 64 == 0) std::this_thread::yield();
        counter = seen + 1;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
  // A waiter held off long enough to fall asleep on the lock is woken by the release (were it not,
  // the join would never return).
  lock.lock();
  std::thread waiter([&] {
    std::lock_guard g(lock);
    ++counter;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  lock.unlock();
  waiter.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds + 1);
}

TEST(CoreStatement, BindRowsAndColumns) {
  UseTestCompiler tc;
  auto conn = open_memory();
  auto st = conn->prepare_single("SELECT ?1, ?2");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->row_value(0).error().debug_string(), "Misuse(statement holds no row)");
  EXPECT_EQ(text_of(st->bind_positional(0, core::Value::integer(1))), "Misuse(bind index must be non-zero)");
  EXPECT_EQ(text_of(st->bind_positional(3, core::Value::integer(1))), "Misuse(bind index 3 is out of bounds)");
  EXPECT_EQ(text_of(st->bind_positional(2, core::Value::integer(7))), "ok");
  EXPECT_EQ(*st->named_position("?2"), 2u);
  for (const char* bad : {"?0", "?+", "?-1", "?3", "?x"})
    EXPECT_EQ(st->named_position(bad).error().debug_string(), fmt::format("Error(named parameter {} not found)", bad));
  EXPECT_EQ(st->column_count(), 2u);
  EXPECT_EQ(*st->column_name(0), "?1");
  EXPECT_EQ(st->column_decltype(1), "INTEGER");
  EXPECT_EQ(st->column_name(2).error().debug_string(), "Misuse(column index out of bounds)");
  EXPECT_EQ(st->column_decltype(2), std::nullopt);
  ASSERT_EQ(*st->step(), StepOutcome::Row);
  EXPECT_TRUE(st->row_value(0)->is_null());
  EXPECT_EQ(st->row_value(1)->as_integer(), 7);
  EXPECT_EQ(st->row_value(2).error().debug_string(), "Misuse(attempt to access row value out of bounds)");
  EXPECT_EQ(*st->step(), StepOutcome::Done);
  // reset clears the bindings.
  ASSERT_TRUE(st->reset());
  ASSERT_EQ(*st->step(), StepOutcome::Row);
  EXPECT_TRUE(st->row_value(1)->is_null());
}

// Values bound as views are copied in, over what the statement kept from the binding before its
// reset: each run reads exactly its own values, not the bytes the views came from as they are
// changed later, and a reset still clears them.
TEST(CoreStatement, BindViewsCopyAcrossResets) {
  UseTestCompiler tc;
  auto conn = open_memory();
  auto st = conn->prepare_single("SELECT ?1, ?2");
  ASSERT_TRUE(st);
  EXPECT_EQ(text_of(st->bind_positional(0, core::ValueRef::integer(1))), "Misuse(bind index must be non-zero)");
  EXPECT_EQ(text_of(st->bind_positional(3, core::ValueRef::integer(1))), "Misuse(bind index 3 is out of bounds)");
  const std::pair<std::string, std::string> runs[] = {
      {"a first text of some length", "x"}, {"short", "a second text, longer than the first one"}, {"", "y"}};
  for (const auto& [a, b] : runs) {
    SCOPED_TRACE(a);
    std::string first = a, second = b;
    ASSERT_TRUE(st->bind_positional(1, core::ValueRef::text(first)));
    ASSERT_TRUE(st->bind_positional(2, core::ValueRef::blob({reinterpret_cast<const uint8_t*>(second.data()), second.size()})));
    first.assign(first.size(), '#');
    second.assign(second.size(), '#');
    ASSERT_EQ(*st->step(), StepOutcome::Row);
    EXPECT_EQ(*st->row_value(0), core::Value::from_text(a));
    EXPECT_EQ(*st->row_value(1), core::Value::from_blob({reinterpret_cast<const uint8_t*>(b.data()), b.size()}));
    ASSERT_TRUE(st->reset());
    ASSERT_EQ(*st->step(), StepOutcome::Row);
    EXPECT_TRUE(st->row_value(0)->is_null());
    EXPECT_TRUE(st->row_value(1)->is_null());
    ASSERT_TRUE(st->reset());
  }
}

// A row read as views gives the same values as the copies, with the same errors; the copies stay
// good after the statement steps on.
TEST(CoreStatement, RowViewsAndCopies) {
  auto conn = open_memory();
  auto st = conn->prepare_single(
      "SELECT * FROM (VALUES (NULL, 1), (-7, 2.5), ('a text longer than a short string', x'00ff10'), ('', x''))");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->row_view(0).error().debug_string(), "Misuse(statement holds no row)");
  std::vector<core::Value> kept;
  while (*st->step() == StepOutcome::Row) {
    for (size_t c = 0; c < 2; ++c) {
      auto view = st->row_view(c);
      auto copy = st->row_value(c);
      ASSERT_TRUE(view && copy);
      EXPECT_EQ(view->value_type(), copy->as_ref().value_type());
      EXPECT_EQ(view->debug_string(), copy->as_ref().debug_string());
      kept.push_back(std::move(*copy));
    }
    EXPECT_EQ(st->row_view(2).error().debug_string(), "Misuse(attempt to access row value out of bounds)");
  }
  std::string shown;
  for (const auto& v : kept) shown += v.as_ref().debug_string() + ";";
  EXPECT_EQ(shown, "Null;Integer(1);Integer(-7);Float(2.5);"
                   "Text { data: \"a text longer than a short string\", truncated: false };Blob { data: [0, 255, 16], truncated: false };"
                   "Text { data: \"\", truncated: false };Blob { data: [], truncated: false };");
}

// A text that prepares no statement gives the engine's error and no statement; the connection
// prepares the next text as before.
TEST(CoreStatement, PrepareSingleErrors) {
  UseTestCompiler tc;
  auto conn = open_memory();
  const std::pair<const char*, const char*> cases[] = {
      {"", "Error(Invalid argument supplied: The supplied SQL string contains no statements)"},
      {"  -- nothing", "Error(Invalid argument supplied: The supplied SQL string contains no statements)"},
      {"SELEC 1", "Error(near \"SELEC\": syntax error)"},
  };
  for (const auto& [sql, error] : cases) {
    auto st = conn->prepare_single(sql);
    ASSERT_FALSE(st) << sql;
    EXPECT_EQ(st.error().debug_string(), error) << sql;
  }
  auto st = conn->prepare_single("SELECT 5");
  ASSERT_TRUE(st);
  ASSERT_EQ(*st->step(), StepOutcome::Row);
  EXPECT_EQ(st->row_value(0)->as_integer(), 5);
}

// A statement prepared before the schema changes is prepared again at its first step: it belongs
// to its connection.
TEST(CoreStatement, PreparedBeforeASchemaChange) {
  auto conn = open_memory();
  auto run = [&](const char* sql) {
    auto st = conn->prepare_single(sql);
    ASSERT_TRUE(st) << sql;
    EXPECT_EQ(*st->step(), StepOutcome::Done) << sql;
  };
  run("CREATE TABLE t(x)");
  run("INSERT INTO t VALUES (1)");
  auto st = conn->prepare_single("SELECT * FROM t");
  ASSERT_TRUE(st);
  run("ALTER TABLE t ADD COLUMN y DEFAULT 2");
  ASSERT_EQ(*st->step(), StepOutcome::Row);
  EXPECT_EQ(st->column_count(), 2u);
  EXPECT_EQ(st->row_value(1)->as_integer(), 2);
}

TEST(CoreStatement, DroppingARunningStatementEndsItsRun) {
  UseTestCompiler tc;
  auto conn = open_memory();
  const auto& counters = conn->inner()->counters();
  {
    auto st = conn->prepare_single("SELECT x FROM t");
    ASSERT_TRUE(st);
    ASSERT_EQ(*st->step(), StepOutcome::Row);
    EXPECT_EQ(counters->n_active_statements, 1);
    EXPECT_EQ(counters->tx_state, core::TxState::Read);
  }
  EXPECT_EQ(counters->n_active_statements, 0);
  EXPECT_EQ(counters->tx_state, core::TxState::None);
}

// A statement moved in the middle of its run keeps the run, its row and its lock of its own: the
// emptied statement's drop ends nothing, the new holder steps on and its drop ends the run.
TEST(CoreStatement, MovedInTheMiddleOfARun) {
  UseTestCompiler tc;
  auto conn = open_memory();
  const auto& counters = conn->inner()->counters();
  auto st = conn->prepare_single("SELECT x FROM t");
  ASSERT_TRUE(st);
  ASSERT_EQ(*st->step(), StepOutcome::Row);
  {
    std::optional<VantuStatement> moved;
    {
      VantuStatement from = std::move(*st);
      moved.emplace(std::move(from));
    }
    EXPECT_EQ(counters->n_active_statements, 1);
    EXPECT_EQ(moved->row_value(0)->as_integer(), 1);
    EXPECT_EQ(*moved->step(), StepOutcome::Done);
    EXPECT_EQ(counters->n_active_statements, 0);
    ASSERT_TRUE(moved->reset());
    ASSERT_EQ(*moved->step(), StepOutcome::Row);
    EXPECT_EQ(counters->tx_state, core::TxState::Read);
  }
  EXPECT_EQ(counters->n_active_statements, 0);
  EXPECT_EQ(counters->tx_state, core::TxState::None);
}

// Statements kept together, moved as the list grows, each keep their own run state (made in their
// program's block): bindings and rows stay apart, a schema change has each prepared again (its new
// state in a block of its own) with its bindings carried over, and statements dropped in the
// middle of a run end it.
TEST(CoreStatement, KeptStatementsKeepTheirOwnRuns) {
  auto conn = open_memory();
  const auto& counters = conn->inner()->counters();
  auto run = [&](const char* sql) {
    auto st = conn->prepare_single(sql);
    ASSERT_TRUE(st) << sql;
    EXPECT_EQ(*st->step(), StepOutcome::Done) << sql;
  };
  run("CREATE TABLE t(x)");
  run("INSERT INTO t VALUES (10), (20)");
  constexpr int kStatements = 20;
  std::vector<VantuStatement> kept;
  for (int i = 0; i < kStatements; ++i) {
    auto st = conn->prepare_single("SELECT ?1 + x + " + std::to_string(i) + ", * FROM t");
    ASSERT_TRUE(st) << i;
    ASSERT_TRUE(st->bind_positional(1, core::Value::integer(1000 * i))) << i;
    kept.push_back(std::move(*st));
  }
  run("ALTER TABLE t ADD COLUMN y DEFAULT 5");
  // Stepped in turn, each statement's first row comes from its own program and bindings.
  for (int i = kStatements - 1; i >= 0; --i) {
    VantuStatement& st = kept[i];
    ASSERT_EQ(*st.step(), StepOutcome::Row) << i;
    EXPECT_EQ(st.column_count(), 3u) << i;
    EXPECT_EQ(st.row_value(0)->as_integer(), 1000 * i + 10 + i) << i;
    EXPECT_EQ(st.row_value(2)->as_integer(), 5) << i;
  }
  for (int i = 0; i < kStatements; ++i) {
    VantuStatement& st = kept[i];
    ASSERT_EQ(*st.step(), StepOutcome::Row) << i;
    EXPECT_EQ(st.row_value(0)->as_integer(), 1000 * i + 20 + i) << i;
    if (i % 2 == 0) {
      EXPECT_EQ(*st.step(), StepOutcome::Done) << i;
      ASSERT_TRUE(st.reset()) << i;
    }
  }
  // The odd statements are still running; dropping every statement ends their runs.
  EXPECT_EQ(counters->n_active_statements, kStatements / 2);
  kept.clear();
  EXPECT_EQ(counters->n_active_statements, 0);
  EXPECT_EQ(counters->tx_state, core::TxState::None);
  // A statement whose program takes a block a dropped one left starts with no bindings.
  auto again = conn->prepare_single("SELECT ?1, x FROM t");
  ASSERT_TRUE(again);
  ASSERT_EQ(*again->step(), StepOutcome::Row);
  EXPECT_TRUE(again->row_value(0)->is_null());
  EXPECT_EQ(again->row_value(1)->as_integer(), 10);
}

TEST(CoreStatement, PrepareFirstTailsMatchSqlite) {
  UseTestCompiler tc;
  auto conn = open_memory();
  const std::vector<std::string> scripts = {
      "SELECT 1; SELECT 2",
      "SELECT 1;;;  SELECT 2;",
      "  SELECT 1 ; \n SELECT 2 ;\n",
      "SELECT 'a;b'; SELECT 2",
      "SELECT 1 -- note; here\n; SELECT 2",
      "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; SELECT 2; END; SELECT 3",
      "SELECT 1",
  };
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  sqlite3_exec(lite, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
  for (const std::string& script : scripts) {
    std::vector<size_t> theirs, ours;
    const char* at = script.c_str();
    while (*at) {
      sqlite3_stmt* st = nullptr;
      const char* tail = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(lite, at, -1, &st, &tail), SQLITE_OK) << script;
      if (st) theirs.push_back(size_t(tail - script.c_str()));
      sqlite3_finalize(st);
      if (tail == at) break;
      at = tail;
    }
    size_t pos = 0;
    for (int guard = 0; guard < 10; ++guard) {
      auto r = conn->prepare_first(std::string_view(script).substr(pos));
      ASSERT_TRUE(r) << r.error().debug_string();
      if (!*r) break;
      pos += (*r)->second;
      ours.push_back(pos);
    }
    EXPECT_EQ(ours, theirs) << script;
  }
  sqlite3_close(lite);
}

TEST(CoreStatement, AsyncOpenAndSteps) {
  UseTestCompiler tc;
  auto conn = open_memory(true);
  ASSERT_NE(conn, nullptr);
  auto st = conn->prepare_single("SELECT 5");
  ASSERT_TRUE(st);
  VResult<StepOutcome> r = st->step();
  while (r && *r == StepOutcome::Io) {
    ASSERT_TRUE(st->run_io());
    r = st->step();
  }
  ASSERT_EQ(*r, StepOutcome::Row);
  EXPECT_EQ(st->row_value(0)->as_integer(), 5);
}

}  // namespace
}  // namespace vantu::coreapi
