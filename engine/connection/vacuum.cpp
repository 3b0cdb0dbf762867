// VACUUM in place and VACUUM INTO (see vacuum.hpp).
//
// In place:
//   checks --> temporary database in a fresh directory --> BEGIN IMMEDIATE on the source
//     --> build the copy --> every page of the copy written over the source's pages --> COMMIT
//     (one log transaction) --> schema reread --> TRUNCATE checkpoint (Busy tolerated)
//   Any failure before the COMMIT rolls the source back; the temporary directory always goes.
// INTO:
//   checks --> output created exclusively --> BEGIN on the source (one snapshot) --> build the copy
//     --> TRUNCATE checkpoint of the output --> COMMIT on the source
//   Any failure rolls the source back and removes the output and its log.
#include "engine/connection/vacuum.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "engine/connection/connection.hpp"
#include "engine/ext/vtab.hpp"
#include "engine/incremental/persistence.hpp"
#include "engine/index_method/index_method.hpp"
#include "engine/mvcc/database/checkpoint.hpp"
#include "engine/mvcc/database/store.hpp"
#include "engine/storage/pager/rollback.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/sqlite3_ondisk/header.hpp"
#include "engine/storage/wal/wal.hpp"
#include "engine/translate/ddl/ddl.hpp"
#include "engine/util/ascii.hpp"
#include "engine/util/ident.hpp"
#include "engine/vdbe/builder.hpp"
#include "engine/vdbe/statement.hpp"

namespace vantu::core {
namespace {

namespace fs = std::filesystem;
using storage::pager::PageRef;
using storage::sqlite3_ondisk::DatabaseHeader;

constexpr std::string_view kSequenceTable = "sqlite_sequence";
constexpr std::string_view kStatTable = "sqlite_stat1";

std::string sql_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  out.push_back('"');
  return out;
}

// The header fields a rebuilt database carries over, as their stored bytes.
struct HeaderMeta {
  uint8_t bytes[100] = {};
  static constexpr std::pair<size_t, size_t> kCarried[] = {{18, 2}, {48, 4}, {56, 4}, {60, 4}, {68, 4}};
};

Result<HeaderMeta> read_header_meta(Pager& pager) {
  HeaderMeta meta;
  TRY(IOExt::block(*pager.io(), [&] {
    return pager.with_header([&](const DatabaseHeader& h) { std::memcpy(meta.bytes, &h, sizeof meta.bytes); });
  }));
  return meta;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

Result<void> write_header_meta(Pager& pager, const HeaderMeta& meta) {
  return IOExt::block(*pager.io(), [&] {
    return pager.with_header_mut([&](DatabaseHeader& h) {
      auto* out = reinterpret_cast<uint8_t*>(&h);
      for (auto [at, len] : HeaderMeta::kCarried) std::memcpy(out + at, meta.bytes + at, len);
      put_be32(out + 40, be32(meta.bytes + 40) + 1);
    });
  });
}

Result<std::vector<std::vector<Value>>> collect(Connection& conn, std::string_view sql) {
  Statement stmt = TRY(conn.prepare_with_origin(sql, StatementOrigin::Internal));
  return run_collect_rows(stmt, *conn.db()->io());
}

struct SchemaEntry {
  std::string type, name, tbl_name, sql;
  int64_t rootpage = 0;
};

Result<std::vector<SchemaEntry>> read_schema(Connection& src, const std::string& schema_q) {
  auto rows = TRY(collect(src, fmt::format("SELECT type, name, tbl_name, rootpage, sql FROM {}.sqlite_schema WHERE sql "
                                           "IS NOT NULL ORDER BY rowid",
                                           schema_q)));
  std::vector<SchemaEntry> out;
  for (auto& r : rows) {
    for (size_t i : {0, 1, 2, 4})
      if (!r[i].as_ref().is_text()) return make_error(NerthError::ConversionError("Expected text value"));
    if (!r[3].as_ref().is_integer()) return make_error(NerthError::ConversionError("Expected integer value"));
    SchemaEntry e{std::string(r[0].as_ref().as_text()), std::string(r[1].as_ref().as_text()),
                  std::string(r[2].as_ref().as_text()), std::string(r[4].as_ref().as_text()), r[3].as_ref().as_integer()};
    if (e.type != "table" && e.type != "index" && e.type != "trigger" && e.type != "view")
      return make_error(NerthError::Corrupt("unexpected sqlite_schema type: " + e.type));
    out.push_back(std::move(e));
  }
  return out;
}

// The column list shared by a table's row SELECT and INSERT: the rowid under a name no column
// takes (so rowids are carried over), then the stored columns; generated columns are recomputed.
Result<std::string> copy_columns(Connection& src, uint32_t db, const std::string& table) {
  auto def = src.with_schema(db, [&](const Schema& s) { return s.get_btree_table(table); });
  if (!def) return make_error(NerthError::Corrupt(fmt::format("no schema metadata for storage-backed table \"{}\"", table)));
  std::vector<std::string> names;
  bool alias_left_out = false;
  std::optional<std::string_view> rowid_name;
  if (def->has_rowid) {
    for (std::string_view candidate : {"rowid", "_rowid_", "oid"}) {
      bool taken = false;
      for (const auto& c : def->columns)
        if (c.name && eq_ignore_ascii_case(*c.name, candidate)) taken = true;
      if (!taken) {
        rowid_name = candidate;
        break;
      }
    }
  }
  for (const auto& c : def->columns) {
    if (c.is_generated()) continue;
    if (!c.name) return make_error(NerthError::Corrupt(fmt::format("missing column name for table \"{}\"", table)));
    if (rowid_name && c.is_rowid_alias()) {
      alias_left_out = true;
      continue;
    }
    names.push_back(sql_ident(*c.name));
  }
  if (names.empty() && !alias_left_out) return make_error(NerthError::Corrupt("found a table without any columns"));
  std::string list = rowid_name ? std::string(*rowid_name) : std::string();
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  return list;
}

// The target compiles the source's schema text: it needs the source's virtual-table modules.
Result<void> mirror_symbols(const Connection& src, Connection& dst) {
  for (const auto& [name, module] : src.symbol_table().vtab_modules->modules())
    TRY(dst.register_vtab_module(name, module));
  return {};
}

// Writes the schema row of a virtual table into the target as it stands in the source and makes
// the target read it. The module is not asked to create the table again: its create may make or
// reset the table's storage (rows kept under the module's own name, shadow tables the copy already
// holds), which would empty the source's table or overwrite what was copied.
Result<void> carry_virtual_table(Connection& dst, const SchemaEntry& e) {
  const uint32_t version = dst.schema()->schema_version;
  ProgramBuilder b;
  b.prologue();
  b.begin_write_on_database(0, version);
  const CursorID sc = b.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  b.emit_insn(insn::OpenWrite{.cursor_id = sc, .root_page = RegisterOrLiteral::Literal(1), .db = 0});
  TRY(ddl::emit_schema_entry(b, sc, ddl::SchemaRowKind::Table, e.name, e.tbl_name, 0, e.sql));
  b.emit_insn(insn::SetCookie{.db = 0, .cookie = Cookie::SchemaVersion, .value = int64_t(uint32_t(version + 1)),
                              .p5 = 0});
  b.emit_insn(insn::ParseSchema{
      .db = 0, .where_clause = fmt::format("tbl_name = '{}' AND type != 'trigger'", util::escape_single_quotes(e.tbl_name))});
  b.epilogue();
  Statement stmt = dst.statement_for(b.build_program(dst.counters(), false, "VACUUM: virtual table " + e.name));
  return run_ignore_rows(stmt, *dst.db()->io());
}

// The counter table of an AUTOINCREMENT table under the sequence machinery: the target makes its
// own when it creates the table, and the copy replaces its row.
bool is_autoincrement_backing(std::string_view name) {
  return name.starts_with("__vantu_internal_seq___vantu_internal_autoincrement_");
}

// The state table of a materialized view: the view's CREATE on the target makes it again and
// fills it (with the view's rows) from the copied tables.
bool is_view_state(std::string_view name) { return name.starts_with(incremental::kDbspStateTablePrefix); }

// Prepares `sql` on `conn` as the engine's own statement when `name` is reserved for the engine,
// so that the compiler accepts creating and writing it.
Result<Statement> prepare_for(Connection& conn, std::string_view name, std::string_view sql) {
  auto& internal = conn.counters()->compiling_internal_statement;
  const bool raise = util::is_reserved_object_name(name) && !internal;
  if (raise) internal = true;
  auto prepared = conn.prepare_with_origin(sql, StatementOrigin::Internal);
  if (raise) internal = false;
  return prepared;
}

Result<void> run_for(Connection& conn, std::string_view name, std::string_view sql) {
  Statement stmt = TRY(prepare_for(conn, name, sql));
  return run_ignore_rows(stmt, *conn.db()->io());
}

Result<void> copy_rows(Connection& src, uint32_t db, const std::string& schema_q, Connection& dst,
                       const std::string& table, std::string_view insert_verb) {
  const std::string list = TRY(copy_columns(src, db, table));
  size_t n = 1;
  for (char c : list) n += c == ',';
  std::string marks;
  for (size_t i = 0; i < n; ++i) marks += i ? ", ?" : "?";
  Statement select = TRY(src.prepare_with_origin(
      fmt::format("SELECT {} FROM {}.{}", list, schema_q, sql_ident(table)), StatementOrigin::Internal));
  Statement insert =
      TRY(prepare_for(dst, table, fmt::format("{} {} ({}) VALUES ({})", insert_verb, sql_ident(table), list, marks)));
  IO& dst_io = *dst.db()->io();
  return run_with_row_callback(select, *src.db()->io(), [&](Statement& row) -> Result<void> {
    TRY(insert.reset());
    insert.clear_bindings();
    for (size_t i = 0; i < row.row_size(); ++i) TRY(insert.bind_at(i + 1, row.row_value(i).to_owned()));
    return run_ignore_rows(insert, dst_io);
  });
}

// The target's statements store the text their compiler renders; each row of the copy takes back
// its source row's text byte for byte (spacing, comments, quoting and letter case as written), as
// SQLite's VACUUM keeps it. Rows are matched by type and name with ASCII case folded.
Result<void> restore_schema_text(Connection& dst, const std::vector<SchemaEntry>& entries) {
  auto& internal = dst.counters()->compiling_internal_statement;
  const bool raise = !internal;
  if (raise) internal = true;
  auto prepared = dst.prepare_with_origin(
      "UPDATE sqlite_schema SET sql = ?1 WHERE type = ?2 AND name = ?3 COLLATE NOCASE AND sql IS NOT ?1",
      StatementOrigin::Internal);
  if (raise) internal = false;
  Statement update = TRY(std::move(prepared));
  IO& io = *dst.db()->io();
  for (const SchemaEntry& e : entries) {
    TRY(update.reset());
    update.clear_bindings();
    TRY(update.bind_at(1, Value::from_text(e.sql)));
    TRY(update.bind_at(2, Value::from_text(e.type)));
    TRY(update.bind_at(3, Value::from_text(e.name)));
    TRY(run_ignore_rows(update, io));
  }
  return {};
}

// Whether `e` is a B-tree an index method keeps for another index: the method's index, created on
// the target from its own text, makes it again.
bool is_method_backing_index(Connection& src, uint32_t db, const SchemaEntry& e) {
  return src.with_schema(db, [&](const Schema& s) {
    auto index = s.get_index(e.tbl_name, e.name);
    return index && index->index_method && index->index_method->definition().backing_btree;
  });
}

// Fills the empty database of `dst` with a compacted copy of database `db` of `src`, inside one
// transaction of `dst`. `with_mvcc_meta` keeps the MVCC metadata table in the copy.
Result<void> build_target(Connection& src, uint32_t db, const std::string& schema_q, Connection& dst,
                          const HeaderMeta& meta, storage::pager::AutoVacuumMode auto_vacuum, bool with_mvcc_meta) {
  if (auto_vacuum == storage::pager::AutoVacuumMode::Full) TRY(dst.execute("PRAGMA auto_vacuum = FULL"));
  // No syncs, no automatic checkpoints, no constraint work the source already did.
  dst.set_sync_mode(storage::wal::SyncMode::Off);
  dst.counters()->foreign_keys_enabled = false;
  dst.counters()->wal_auto_actions = 0;
  dst.set_setting_flag(SettingFlag::IgnoreCheckConstraints, true);
  // Any failure rolls the whole copy back: no statement of it needs its own undo log.
  dst.counters()->whole_transaction_undo = true;
  dst.bump_config_generation();

  const std::vector<SchemaEntry> entries = TRY(read_schema(src, schema_q));
  std::vector<const SchemaEntry*> create, copy, indexes, last;
  const SchemaEntry* sequence = nullptr;
  bool has_stat = false;
  for (const auto& e : entries) {
    if (e.type == "trigger" || e.type == "view" || e.rootpage == 0) {
      last.push_back(&e);
    } else if (e.type == "index") {
      if (!is_method_backing_index(src, db, e)) indexes.push_back(&e);
    } else if (eq_ignore_ascii_case(e.name, kSequenceTable)) {
      sequence = &e;  // the target makes its own with the first AUTOINCREMENT table; rows copied last
    } else if (eq_ignore_ascii_case(e.name, kStatTable)) {
      has_stat = true;
      copy.push_back(&e);
    } else if (is_autoincrement_backing(e.name)) {
      copy.push_back(&e);
    } else if (is_view_state(e.name) || (!with_mvcc_meta && e.name == mvcc::MVCC_META_TABLE)) {
      continue;
    } else {
      create.push_back(&e);
      copy.push_back(&e);
    }
  }

  TRY(dst.execute("BEGIN IMMEDIATE"));
  for (const SchemaEntry* e : create) TRY(run_for(dst, e->name, e->sql));
  // ANALYZE makes the statistics table; its own rows give way to the source's.
  if (has_stat) TRY(dst.execute("ANALYZE sqlite_schema; DELETE FROM sqlite_stat1"));
  for (const SchemaEntry* e : copy) {
    const bool replace = is_autoincrement_backing(e->name);
    TRY(copy_rows(src, db, schema_q, dst, e->name, replace ? "INSERT OR REPLACE INTO" : "INSERT INTO"));
  }
  // Copying AUTOINCREMENT tables advanced the target's counters to their largest rowids; the
  // source's counters (which may be higher) replace them.
  if (sequence && dst.schema()->get_btree_table(std::string(kSequenceTable))) {
    TRY(dst.execute("DELETE FROM sqlite_sequence"));
    TRY(copy_rows(src, db, schema_q, dst, sequence->name, "INSERT INTO"));
  }
  for (const SchemaEntry* e : indexes) TRY(dst.execute(e->sql));
  for (const SchemaEntry* e : last) {
    if (e->type == "table") TRY(carry_virtual_table(dst, *e));
    else TRY(dst.execute(e->sql));
  }
  TRY(restore_schema_text(dst, entries));
  TRY(write_header_meta(*dst.get_pager(), meta));
  return dst.execute("COMMIT");
}

std::string temp_root() {
  for (const char* var : {"VANTU_TMPDIR", "SQLITE_TMPDIR"})
    if (const char* v = std::getenv(var); v && *v) return v;
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

// A directory made for one VACUUM, removed with its contents when dropped.
class TempDirectory {
 public:
  static Result<TempDirectory> create() {
    std::string tmpl = (fs::path(temp_root()) / "vantu_vacuum_XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
      return make_error(NerthError::InternalError(fmt::format("cannot create a temporary directory for VACUUM: {}",
                                                              std::strerror(errno))));
    return TempDirectory(std::move(tmpl));
  }
  TempDirectory(TempDirectory&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempDirectory& operator=(TempDirectory&&) = delete;
  ~TempDirectory() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempDirectory(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The cipher and key a database encrypted like `conn`'s main database is opened with; none when
// it is not encrypted.
Result<std::optional<EncryptionOpts>> encryption_of(const Connection& conn) {
  using storage::encryption::CipherMode;
  CipherMode mode = conn.encryption_cipher();
  std::optional<storage::encryption::EncryptionKey> key = conn.encryption_key_clone();
  if (mode == CipherMode::None && conn.db()->cipher_mode()) mode = *conn.db()->cipher_mode();
  if (!key && conn.db()->encryption_key()) key = conn.db()->encryption_key()->clone();
  if (mode == CipherMode::None) return std::optional<EncryptionOpts>();
  if (!key) return make_error(NerthError::InternalError("encrypted VACUUM requires the source encryption key"));
  std::string hex;
  hex.reserve(2 * key->size());  // one buffer, wiped when the VACUUM ends
  for (uint8_t b : key->as_bytes()) {
    const char* digits = "0123456789abcdef";
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 15]);
  }
  return std::optional<EncryptionOpts>(EncryptionOpts{storage::encryption::spec_to_string(mode), std::move(hex)});
}

// Overwrites the key text of encryption options when the VACUUM is over.
struct WipeKeyText {
  std::optional<EncryptionOpts>& enc;
  ~WipeKeyText() {
    if (enc) storage::encryption::wipe_bytes(enc->hexkey.data(), enc->hexkey.size());
  }
};

Result<void> check_no_other_statements(const Connection& conn, const char* in_txn_message) {
  if (!conn.get_auto_commit()) return make_error(NerthError::TxError(in_txn_message));
  if (conn.counters()->n_running_statements > 1)
    return make_error(NerthError::TxError("cannot VACUUM - SQL statements in progress"));
  return {};
}

Result<uint32_t> source_page_size(Connection& conn, const std::string& schema_q) {
  auto rows = TRY(conn.pragma_query(schema_q + ".page_size"));
  if (rows.empty() || rows[0].empty() || !rows[0][0].as_ref().is_integer() || rows[0][0].as_ref().as_integer() < 0 ||
      rows[0][0].as_ref().as_integer() > int64_t(UINT32_MAX))
    return make_error(NerthError::InternalError("failed to read page_size from source"));
  return uint32_t(rows[0][0].as_ref().as_integer());
}

// ---- VACUUM INTO ----

// Creates `path` exclusively (an existing file, or a log left beside the path, is refused).
Result<void> claim_output(const std::string& path) {
  std::error_code ec;
  if (fs::exists(path + "-wal", ec))
    return make_error(NerthError::ParseError("output file already exists: " + path + "-wal"));
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return make_error(NerthError::ParseError("output file already exists: " + path));
    return make_error(NerthError::InternalError(fmt::format("cannot create {}: {}", path, std::strerror(errno))));
  }
  ::close(fd);
  return {};
}

void remove_output(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix, ec);
}

Result<void> vacuum_into(Connection& conn, std::string_view schema, const std::string& path) {
  const size_t db = TRY(conn.get_database_id_by_name(schema));
  if (db == 1) return {};  // the temporary database is never copied
  TRY(check_no_other_statements(conn, "cannot VACUUM INTO from within a transaction"));
  const std::string schema_q = sql_ident(schema);
  std::shared_ptr<Pager> pager = TRY(conn.get_pager_from_database_index(db));
  if (pager->auto_vacuum_mode() == storage::pager::AutoVacuumMode::Incremental)
    return make_error(NerthError::InternalError("Incremental auto-vacuum is not supported"));
  std::optional<EncryptionOpts> enc = db == 0 ? TRY(encryption_of(conn)) : std::optional<EncryptionOpts>();
  WipeKeyText wipe{enc};
  TRY(claim_output(path));

  bool began = false;
  auto attempt = [&]() -> Result<void> {
    TRY(conn.execute("BEGIN"));
    began = true;
    const uint32_t page_size = TRY(source_page_size(conn, schema_q));
    // An MVCC database's committed header is the store's (the file's may not have it yet).
    HeaderMeta meta;
    if (auto store = conn.mv_store_for_db(db))
      TRY(store->with_header(std::nullopt, [&](const DatabaseHeader& h) {
        std::memcpy(meta.bytes, &h, sizeof meta.bytes);
        return true;
      }));
    else
      meta = TRY(read_header_meta(*pager));
    // The copy of an MVCC database is built as a WAL database, then switched: materialized views
    // are made (and filled) only outside MVCC mode. The switch gives it a metadata table of its own.
    const bool mvcc = conn.mv_store_for_db(db) != nullptr;
    if (mvcc) meta.bytes[18] = meta.bytes[19] = uint8_t(storage::sqlite3_ondisk::Version::Wal);
    DatabaseOpts opts = conn.db()->opts();
    if (enc) opts.encryption = true;
    auto out = TRY(Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts, enc));
    auto out_conn = TRY(out->connect());
    TRY(out_conn->reset_page_size(page_size));
    TRY(mirror_symbols(conn, *out_conn));
    auto built = build_target(conn, uint32_t(db), schema_q, *out_conn, meta, pager->auto_vacuum_mode(), false);
    if (!built) {
      if (!out_conn->get_auto_commit()) (void)out_conn->execute("ROLLBACK");
      out_conn->close();
      return built;
    }
    if (mvcc) {
      auto switched = out_conn->execute("PRAGMA journal_mode = 'mvcc'");
      if (!switched) {
        out_conn->close();
        return switched;
      }
    }
    // The output is complete on disk: every page in the file, synced, and its log empty.
    out_conn->set_sync_mode(storage::wal::SyncMode::Full);
    auto checkpointed = out_conn->checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt});
    out_conn->close();
    if (!checkpointed) return std::unexpected(std::move(checkpointed).error());
    TRY(conn.execute("COMMIT"));
    began = false;
    return {};
  };
  auto r = attempt();
  if (!r) {
    if (began && !conn.get_auto_commit()) (void)conn.execute("ROLLBACK");
    remove_output(path);
    return r;
  }
  // The output is closed with everything in the file: its emptied log is not left beside it.
  std::error_code ec;
  if (fs::exists(path + "-wal", ec) && fs::file_size(path + "-wal", ec) == 0 && !ec) {
    fs::remove(path + "-wal", ec);
    fs::remove(path + "-shm", ec);
  }
  return r;
}

// ---- VACUUM in place ----

Result<PageRef> read_page_blocking(Pager& pager, uint32_t n) {
  auto [page, c] = TRY(IOExt::block(*pager.io(), [&] { return pager.read_page(n); }));
  if (c) {
    TRY(pager.io()->wait_for_completion(*c));
    if (!c->succeeded() || !page->is_loaded()) {
      if (auto e = c->get_error()) return make_error(NerthError::CompletionError(*e));
      return make_error(NerthError::InternalError("VACUUM: temp batch read failed"));
    }
  }
  return page;
}

// Writes every page of the committed image of `temp` over the pages of the source pager, as dirty
// pages of the source's open write transaction.
Result<void> stage_image(Connection& temp, Pager& source) {
  std::shared_ptr<Pager> tp = temp.get_pager();
  TRY(temp.execute("BEGIN"));
  auto staged = [&]() -> Result<void> {
    auto opened = collect(temp, "SELECT count(*) FROM sqlite_schema");  // opens the read transaction
    if (!opened) return std::unexpected(std::move(opened).error());
    const uint32_t n = TRY(IOExt::block(*tp->io(), [&] {
      return tp->with_header([](const DatabaseHeader& h) { return h.database_size.get(); });
    }));
    if (n == 0) return make_error(NerthError::InternalError("VACUUM produced an empty image"));
    const size_t capacity = source.page_cache().read()->capacity();
    if (capacity < size_t(n) + 16) {
      auto grown = source.change_page_cache_size(size_t(n) + 16);
      if (!grown) return std::unexpected(std::move(grown).error());
    }
    const uint32_t page_size = source.page_size();
    for (uint32_t p = 1; p <= n; ++p) {
      PageRef from = TRY(read_page_blocking(*tp, p));
      auto bytes = from->get().bytes();
      if (bytes.size() != page_size)
        return make_error(NerthError::InternalError("VACUUM image page size differs from the source's"));
      PageRef to = storage::pager::make_page(p);
      to->get().buffer = make_buffer(Buffer::new_temporary(page_size));
      std::memcpy(to->get().as_ptr().data(), bytes.data(), page_size);
      TRY(source.upsert_page_in_cache(p, to, false));
      TRY(source.add_dirty(to));
    }
    return {};
  };
  auto r = staged();
  (void)temp.execute("COMMIT");
  return r;
}

// In MVCC mode the store's checkpoint lock, taken without waiting, keeps every transaction of the
// store out while VACUUM runs; the connection is demoted meanwhile (it works on the file directly,
// as the connection that bootstraps a store does). Released, and the connection restored, however
// the VACUUM ends.
struct MvccVacuumGate {
  Connection& conn;
  std::shared_ptr<mvcc::MvStore> store;
  bool demoted = false;
  ~MvccVacuumGate() {
    if (demoted) conn.set_mvcc_bootstrap_connection(false);
    if (store) store->blocking_checkpoint_lock.unlock();
  }
};

Result<void> vacuum_pages_in_place(Connection& conn);

Result<void> vacuum_in_place(Connection& conn) {
  TRY(check_no_other_statements(conn, "cannot VACUUM from within a transaction"));
  std::shared_ptr<mvcc::MvStore> store = conn.mv_store_for_db(Connection::kMainDb);
  if (!store) return vacuum_pages_in_place(conn);
  if (conn.is_readonly(0)) return make_error(NerthError::ReadOnly());
  // Another connection's transaction (or a checkpoint) holds the store: refused, nothing touched.
  if (!store->blocking_checkpoint_lock.try_write()) return make_error(NerthError::Busy());
  MvccVacuumGate gate{conn, store};
  if (!store->txs.is_empty()) return make_error(NerthError::Busy());
  if (TRY(store->has_uncheckpointed_log()))
    return make_error(NerthError::TxError(
        "cannot VACUUM an MVCC database with uncheckpointed changes; run PRAGMA wal_checkpoint(TRUNCATE) first"));
  conn.set_mvcc_bootstrap_connection(true);
  gate.demoted = true;
  // The connection's schema names tables by their store ids; demoted, it reads the file's schema
  // (every change is checkpointed, so the file holds all of it), keeping its sequences.
  const uint32_t cookie = TRY(conn.read_current_schema_cookie());
  TRY(conn.reparse_schema_with_cookie_keeping_sequences(cookie, conn.schema()->sequences));
  TRY(vacuum_pages_in_place(conn));
  // The store maps the rebuilt file's trees as an open would, and takes its header.
  std::shared_ptr<Pager> pager = conn.get_pager();
  TRY(IOExt::block(*pager->io(), [&] { return pager->begin_read_tx(); }));
  auto page1 = IOExt::block(*pager->io(), [&] { return pager->read_header_page(); });
  storage::pager::end_read_tx(*pager);
  if (!page1) return std::unexpected(std::move(page1).error());
  const auto header = storage::sqlite3_ondisk::DatabaseHeader::view((*page1)->get().bytes());
  std::vector<int64_t> roots;
  const std::shared_ptr<Schema> schema = conn.schema();
  for (const auto& [name, table] : schema->tables) {
    (void)table;
    if (auto bt = schema->get_btree_table(name); bt && bt->root_page > 0) roots.push_back(bt->root_page);
  }
  for (const auto& [table, list] : schema->indexes)
    for (const auto& index : list)
      if (index->root_page > 0) roots.push_back(index->root_page);
  store->reset_after_vacuum(header, roots);
  return {};
}

Result<void> vacuum_pages_in_place(Connection& conn) {
  if (conn.is_readonly(0)) return make_error(NerthError::ReadOnly());
  const std::string& path = conn.db()->path();
  if (path.empty() || path.starts_with(":memory:") || path.starts_with("file::memory:"))
    return make_error(NerthError::InternalError("cannot VACUUM an in-memory database"));
  std::shared_ptr<Pager> pager = conn.get_pager();
  if (pager->auto_vacuum_mode() == storage::pager::AutoVacuumMode::Incremental)
    return make_error(NerthError::InternalError("Incremental auto-vacuum is not supported"));
  if (!pager->wal()) return make_error(NerthError::InternalError("VACUUM requires a WAL-mode database"));
  std::optional<EncryptionOpts> enc = TRY(encryption_of(conn));
  WipeKeyText wipe{enc};

  TempDirectory dir = TRY(TempDirectory::create());
  std::string file = fs::path(path).filename().string();
  if (file.empty()) file = "vantudb_vacuum_temp.db";
  const std::string temp_path = (fs::path(dir.path()) / ("etilqs_" + file)).string();

  TRY(conn.execute("BEGIN IMMEDIATE"));
  bool committed = false;
  auto attempt = [&]() -> Result<void> {
    const uint32_t page_size = TRY(source_page_size(conn, "\"main\""));
    const HeaderMeta meta = TRY(read_header_meta(*pager));
    auto temp_db = TRY(Database::open_file(conn.db()->io(), temp_path, OpenFlags::Create, conn.db()->opts(), enc));
    // The copy is read once, from its log, and goes with the directory.
    temp_db->skip_checkpoint_at_close();
    auto temp = TRY(temp_db->connect());
    TRY(temp->reset_page_size(page_size));
    TRY(mirror_symbols(conn, *temp));
    // Under MVCC the connection runs demoted (it reads the file, not the store), so the store is
    // asked of the database: its metadata table is copied like any table.
    auto built = build_target(conn, 0, "\"main\"", *temp, meta, pager->auto_vacuum_mode(), conn.db()->mv_store() != nullptr);
    if (built) built = stage_image(*temp, *pager);
    if (!built && !temp->get_auto_commit()) (void)temp->execute("ROLLBACK");
    temp->close();
    if (!built) return built;
    TRY(conn.execute("COMMIT"));
    committed = true;
    return {};
  };
  auto r = attempt();
  if (!r) {
    if (!committed && !conn.get_auto_commit()) (void)conn.execute("ROLLBACK");
    return r;
  }
  // The compacted image is the committed content: the connection and the shared database use its
  // schema, then the checkpoint moves it into the file. A checkpoint another reader blocks leaves
  // the pages in the log for a later one.
  pager->set_schema_cookie_unknown();
  TRY(conn.reparse_schema());
  conn.db()->replace_schema(conn.schema());
  auto checkpointed = conn.checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt});
  if (!checkpointed && checkpointed.error().kind() != NerthError::Kind::Busy)
    return std::unexpected(std::move(checkpointed).error());
  return {};
}

}  // namespace

Result<void> vacuum_database(Connection& conn, std::string_view schema, const std::optional<std::string>& into) {
  if (into) return vacuum_into(conn, schema, *into);
  return vacuum_in_place(conn);
}

}  // namespace vantu::core
