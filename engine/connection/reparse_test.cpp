// The schema reparse: with every read held pending each phase stops and resumes, and the rebuilt
// schema equals the one a fresh open loads; reads failing from some phase on fail the reparse up
// to the sequences and cost only the types or statistics after; a reparse abandoned in any phase,
// or failing on a damaged schema or sequence row, keeps the old snapshot and clears the in-progress
// flag; damaged type rows cost only the types; sequences handed over by the caller and registered
// table-valued functions.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/ext/vtab.hpp"
#include "engine/io/fault.hpp"
#include "engine/io/memory.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/pager/rollback.hpp"
#include "engine/storage/testing/io_files.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core {
namespace {

using test_sql::exec;

DatabaseOpts with_types() {
  DatabaseOpts o;
  o.custom_types = true;
  return o;
}

// Objects of every kind the reparse rebuilds, and enough tables that sqlite_schema spans pages.
std::string setup_sql() {
  std::string sql =
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c);"
      "CREATE INDEX t_c ON t(c);"
      "CREATE VIEW v AS SELECT a, b FROM t;"
      "CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE t SET c = 1 WHERE a = new.a; END;"
      "CREATE TABLE k(id INTEGER PRIMARY KEY AUTOINCREMENT, x);"
      "INSERT INTO k(x) VALUES (1);"
      "CREATE SEQUENCE s START WITH 10 INCREMENT BY 5;"
      "CREATE TYPE pt AS STRUCT(x INTEGER, y REAL);"
      "CREATE DOMAIN positive AS INTEGER CHECK (value > 0);"
      "INSERT INTO t(b, c) VALUES ('one', 1), ('two', 2), ('three', 2);"
      "ANALYZE;";
  for (int i = 0; i < 40; ++i)
    sql += fmt::format("CREATE TABLE pad_{0}(column_with_a_long_name_{0} TEXT, another_long_column_name_{0} INTEGER);", i);
  return sql;
}

// The schema as text: objects, roots, sequences, types and statistics, sorted.
std::string fingerprint(const Schema& s) {
  std::set<std::string> lines;
  for (const auto& [key, t] : s.tables) {
    std::string line = "table " + key;
    if (const auto* bt = t->as_btree()) {
      line += fmt::format(" root {}", bt->root_page);
      for (const auto& c : bt->columns) line += " " + c.name.value_or("?");
    }
    lines.insert(line);
  }
  for (const auto& [table, list] : s.indexes)
    for (const auto& ix : list) lines.insert(fmt::format("index {}.{} root {}", table, ix->name, ix->root_page));
  for (const auto& [key, v] : s.views) lines.insert("view " + key + " " + v->sql);
  for (const auto& [table, list] : s.triggers)
    for (const auto& tr : list) lines.insert("trigger " + table + " " + tr->name);
  for (const auto& [key, q] : s.sequences)
    lines.insert(fmt::format("sequence {} {} {} {} {} {}", key, q->start, q->increment, q->min_value, q->max_value, q->cycle));
  for (const auto& [key, ty] : s.types) lines.insert("type " + key);
  for (const auto& [table, st] : s.analyze_stats.tables) {
    std::string line = fmt::format("stat {} {}", table, st.row_count.value_or(0));
    for (const auto& [ix, is] : st.index_stats) line += fmt::format(" {}:{}", ix, is.total_rows.value_or(0));
    lines.insert(line);
  }
  std::string out = fmt::format("version {}\n", s.schema_version);
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A database file in memory, written through a fault back end, and what a fresh open loads from it.
struct Built {
  std::shared_ptr<FaultIO> io = std::make_shared<FaultIO>(std::make_shared<MemoryIO>());
  std::string reference;

  explicit Built(const std::string& sql) {
    {
      auto db = Database::open_file(io, "r.db", OpenFlags::Create, with_types());
      EXPECT_TRUE(db) << db.error().to_string();
      auto conn = *(*db)->connect();
      EXPECT_EQ(exec(conn, sql), "ok");
    }
    reference = fingerprint(*open()->clone_schema());
  }
  std::shared_ptr<Database> open() const {
    auto db = Database::open_file(io, "r.db", OpenFlags::Create, with_types());
    EXPECT_TRUE(db) << db.error().to_string();
    return *db;
  }
};

// One stop of a reparse driven by hand: the phase it stopped in (none: reading the cookie) and the
// number of the read it waits for.
struct Stop {
  std::optional<ReparsePhase> phase;
  uint64_t read = 0;
};

// Drives a reparse of `conn` by hand with every read held pending, from a cold page cache inside
// a read transaction; with `abandon_in`, the state is dropped at the first stop in that phase;
// with `fail_from`, every read from that one on fails.
// Checks at every stop that the connection keeps its old snapshot and that the flag is up exactly
// while the state is.
struct Drive {
  std::vector<Stop> stops;
  Result<void> result;
  bool abandoned = false;
};

Drive drive(FaultIO& io, const std::shared_ptr<Connection>& conn,
            std::optional<std::optional<ReparsePhase>> abandon_in = std::nullopt, uint64_t fail_from = 0) {
  Drive d;
  auto pager = conn->get_pager();
  EXPECT_TRUE(IOExt::block(io, [&] { return pager->begin_read_tx(); }));
  storage::pager::clear_page_cache(*pager, false);
  const auto old = conn->schema();
  io.reset_counts();
  if (fail_from)
    for (uint64_t n = fail_from; n < fail_from + 1000; ++n)
      io.fail_nth(FaultIO::Op::Read, n, CompletionError::IOError{IOErrorKind::Other, "read"});
  io.set_pending(true);
  ReparseSchemaState st;
  for (int guard = 0;; ++guard) {
    if (guard > 100000) {
      ADD_FAILURE() << "reparse never ends";
      break;
    }
    auto r = conn->reparse_schema_nonblock(st);
    if (!r) {
      d.result = std::unexpected(std::move(r).error());
      break;
    }
    if (r->is_done()) {
      EXPECT_FALSE(st.building());
      break;
    }
    EXPECT_EQ(conn->schema(), old) << "the snapshot changed before the reparse ended";
    EXPECT_EQ(conn->reparse_in_progress(), st.building());
    d.stops.push_back({st.phase(), io.count(FaultIO::Op::Read)});
    // The read finishes (failed or not); the next call learns how.
    EXPECT_TRUE(io.step());
    if (abandon_in && *abandon_in == st.phase()) {
      st.reset();
      d.abandoned = true;
      break;
    }
  }
  io.set_pending(false);
  io.clear_faults();
  if (!d.result || d.abandoned) {
    EXPECT_EQ(conn->schema(), old) << "a failed reparse must keep the old snapshot";
    st.reset();
  }
  EXPECT_FALSE(conn->reparse_in_progress());
  storage::pager::end_read_tx(*pager);
  return d;
}

TEST(SchemaReparse, EveryPhaseStopsForItsReadsAndResumes) {
  Built b(setup_sql());
  auto db = b.open();
  auto conn = *db->connect();
  const auto d = drive(*b.io, conn);
  ASSERT_TRUE(d.result) << d.result.error().to_string();
  std::map<std::optional<ReparsePhase>, int> stops;
  for (const auto& s : d.stops) ++stops[s.phase];
  for (auto p : {ReparsePhase::ParsingSchemaRows, ReparsePhase::LoadingSequences, ReparsePhase::LoadingTypes,
                 ReparsePhase::RefreshingStats})
    EXPECT_GE(stops[p], 1) << "phase " << int(p) << " never waited for a read";
  EXPECT_EQ(fingerprint(*conn->schema()), b.reference);
  EXPECT_NE(b.reference.find("sequence s 10 5"), std::string::npos) << b.reference;
  EXPECT_NE(b.reference.find("type pt"), std::string::npos);
  EXPECT_NE(b.reference.find("stat t 3"), std::string::npos);
  // The connection works on it, and the blocking form gives the same.
  EXPECT_EQ(test_sql::rows(conn, "SELECT nextval('s')"), "10;");
  ASSERT_TRUE(conn->reparse_schema());
  EXPECT_EQ(fingerprint(*conn->schema()), b.reference);
}

// However a reparse ends before its last phase (a state dropped at a stop, the caller giving up),
// the old snapshot stays, the flag is clear, and the next reparse starts afresh.
TEST(SchemaReparse, AbandonedInAnyPhase) {
  Built b(setup_sql());
  for (auto phase : {ReparsePhase::ParsingSchemaRows, ReparsePhase::LoadingSequences, ReparsePhase::LoadingTypes,
                     ReparsePhase::RefreshingStats}) {
    SCOPED_TRACE(int(phase));
    auto db = b.open();
    auto conn = *db->connect();
    const auto d = drive(*b.io, conn, std::optional<ReparsePhase>(phase));
    EXPECT_TRUE(d.abandoned);
    ASSERT_TRUE(conn->reparse_schema());
    EXPECT_EQ(fingerprint(*conn->schema()), b.reference);
  }
}

// Reads failing from some phase on: up to the sequences the reparse fails with the I/O error and
// the old snapshot stays; from the types on it succeeds without what could not be read.
TEST(SchemaReparse, ReadsFailingFromAPhaseOn) {
  Built b(setup_sql());
  std::map<std::optional<ReparsePhase>, uint64_t> first_read;
  {
    auto db = b.open();
    const auto d = drive(*b.io, *db->connect());
    ASSERT_TRUE(d.result);
    for (const auto& s : d.stops) first_read.try_emplace(s.phase, s.read);
  }
  const auto without = [&](const std::vector<std::string>& prefixes) {
    std::string out;
    for (size_t at = 0, nl; at < b.reference.size(); at = nl + 1) {
      nl = b.reference.find('\n', at);
      const std::string line = b.reference.substr(at, nl - at + 1);
      bool drop = false;
      for (const auto& p : prefixes) drop = drop || line.starts_with(p);
      if (!drop) out += line;
    }
    return out;
  };
  struct Case {
    std::optional<ReparsePhase> phase;
    std::vector<std::string> missing;  // fingerprint lines missing after success; none: the reparse fails
    bool fails;
  } cases[] = {
      {std::nullopt, {}, true},
      {ReparsePhase::ParsingSchemaRows, {}, true},
      {ReparsePhase::LoadingSequences, {}, true},
      {ReparsePhase::LoadingTypes, {"type pt", "type positive", "stat "}, false},
      {ReparsePhase::RefreshingStats, {"stat "}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase ? int(*c.phase) : -1);
    ASSERT_TRUE(first_read.contains(c.phase));
    auto db = b.open();
    auto conn = *db->connect();
    const auto d = drive(*b.io, conn, std::nullopt, first_read[c.phase]);
    ASSERT_EQ(!d.result, c.fails) << (d.result ? "succeeded" : d.result.error().to_string());
    if (c.fails) {
      EXPECT_EQ(d.result.error().to_string(), "I/O error (read): other error");
      auto again = conn->reparse_schema();
      ASSERT_TRUE(again) << again.error().to_string() << ": a failed read must not stick";
      EXPECT_EQ(fingerprint(*conn->schema()), b.reference);
    } else {
      EXPECT_EQ(fingerprint(*conn->schema()), without(c.missing));
    }
  }
}

// Damage written by libsqlite3 (a schema row under writable_schema, a sequence's backing row, a
// stored type), swapped in under an open database: a damaged schema or sequence row fails the
// reparse, which keeps the snapshot the connection had; a damaged type costs only the types from
// it on.
TEST(SchemaReparse, DamagedRows) {
  namespace peer = storage::testing_peer;
  struct Case {
    const char* name;
    const char* damage;  // run by libsqlite3 on the file
    const char* error;   // the reparse's error (its start), empty when it succeeds
    std::vector<std::pair<const char*, bool>> types;  // type -> present after the reparse
  } cases[] = {
      {"schema row with a text root page",
       "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET rootpage = 'x' WHERE name = 't'",
       "Conversion error: Expected integer value", {}},
      {"empty backing table", "DELETE FROM __vantu_internal_seq_s",
       "Corrupt database: internal sequence backing table \"__vantu_internal_seq_s\" for sequence \"s\" is empty; the "
       "descriptor metadata row must always be present",
       {}},
      {"non-integer descriptor", "UPDATE __vantu_internal_seq_s SET inc = 'x'",
       "Corrupt database: internal sequence backing table \"__vantu_internal_seq_s\" for sequence \"s\": descriptor row "
       "read failed: expected integers for start, inc, min, max and cycle",
       {}},
      {"invalid descriptor", "UPDATE __vantu_internal_seq_s SET inc = 0",
       "Corrupt database: internal sequence backing table \"__vantu_internal_seq_s\" for sequence \"s\" descriptor is "
       "invalid: ",
       {}},
      {"malformed type between good ones",
       "UPDATE __vantu_internal_types SET sql = 'CREATE TYPE broken AS (' WHERE name = 'tb'", "",
       {{"ta", true}, {"tb", false}, {"tc", false}}},
      {"type text that is not text", "UPDATE __vantu_internal_types SET sql = x'41' WHERE name = 'tc'", "",
       {{"ta", false}, {"tb", false}, {"tc", false}}},
  };
  peer::TempDir dir;
  const std::string path = dir.path() + "/d.db";
  {
    auto db = *Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, with_types());
    ASSERT_EQ(exec(*db->connect(),
                   "CREATE TABLE t(x); CREATE SEQUENCE s START WITH 3;"
                   "CREATE TYPE ta AS STRUCT(a INTEGER); CREATE TYPE tb AS STRUCT(b INTEGER);"
                   "CREATE TYPE tc AS STRUCT(c INTEGER)"),
              "ok");
  }
  // libsqlite3 moves the log into the file when it closes.
  {
    peer::Db lite(path, false);
    lite.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const auto good = peer::read_file(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = dir.path() + "/copy.db";
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
    {
      peer::Db lite(copy, false);
      lite.exec(c.damage);
    }
    auto mem = std::make_shared<MemoryIO>();
    peer::put_file(*mem, "d.db", good);
    auto db = *Database::open_file(mem, "d.db", OpenFlags::Create, with_types());
    peer::put_file(*mem, "d.db", peer::read_file(copy));
    auto conn = *db->connect();
    const auto old = conn->schema();
    ASSERT_NE(old->get_sequence("s"), nullptr) << fingerprint(*old);
    auto r = conn->reparse_schema();
    EXPECT_FALSE(conn->reparse_in_progress());
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
      EXPECT_EQ(conn->schema(), old);
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_NE(conn->schema(), old);
    EXPECT_NE(conn->schema()->get_table("t"), nullptr);
    EXPECT_NE(conn->schema()->get_sequence("s"), nullptr);
    for (const auto& [type, present] : c.types)
      EXPECT_EQ(conn->schema()->get_type_def_unchecked(type) != nullptr, present) << type;
  }
}

TEST(SchemaReparse, HandedSequencesAndRegisteredFunctions) {
  auto io = std::make_shared<MemoryIO>();
  auto db = *Database::open_file(io, "h.db", OpenFlags::Create, with_types());
  auto conn = *db->connect();
  ASSERT_EQ(exec(conn, "CREATE SEQUENCE s START WITH 3; CREATE TABLE shadow(x)"), "ok");
  // Two registered functions in the snapshot: one alone, one whose name a stored table now has.
  auto fn = schema::VirtualTable::type_catalog();
  ASSERT_TRUE(fn);
  auto alone = std::make_shared<schema::VirtualTable>(**fn);
  alone->name = "my_fn";
  auto shadowed = std::make_shared<schema::VirtualTable>(**fn);
  shadowed->name = "Shadow";
  ASSERT_TRUE(conn->with_database_schema_mut(0, [&](Schema& s) -> Result<void> {
    s.tables["my_fn"] = std::make_shared<const schema::Table>(schema::Table{std::shared_ptr<const schema::VirtualTable>(alone)});
    s.tables["shadow"] = std::make_shared<const schema::Table>(schema::Table{std::shared_ptr<const schema::VirtualTable>(shadowed)});
    return {};
  }));
  SequenceMap handed;
  handed["other"] = std::make_shared<const schema::Sequence>(*schema::Sequence::new_("other", 7, 2, std::nullopt, std::nullopt, false));
  ASSERT_TRUE(conn->reparse_schema_with_cookie_keeping_sequences(41, handed));
  const auto s = conn->schema();
  EXPECT_EQ(s->schema_version, 41u);
  ASSERT_EQ(s->sequences.size(), 1u) << "exactly the handed sequences";
  EXPECT_EQ(s->sequences.begin()->second, handed["other"]);
  ASSERT_NE(s->get_table("my_fn"), nullptr);
  EXPECT_NE(std::get_if<1>(&s->get_table("my_fn")->node), nullptr);
  ASSERT_NE(s->get_table("shadow"), nullptr);
  EXPECT_NE(s->get_table("shadow")->as_btree(), nullptr) << "the stored table wins";
  EXPECT_FALSE(conn->reparse_in_progress());
}

}  // namespace
}  // namespace vantu::core
