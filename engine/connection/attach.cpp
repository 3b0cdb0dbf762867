// The connection's temporary and attached databases: URI options, the catalog, ATTACH and DETACH,
// the temporary database, and the schema copies of databases other than main (see attach.hpp).
#include "engine/connection/attach.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "engine/connection/connection.hpp"
#include "engine/mvcc/database/store.hpp"
#include "engine/storage/pager/rollback.hpp"
#include "engine/storage/wal/wal.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core {

using storage::pager::DatabaseHeader;

namespace {

std::string attach_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(fold_ascii_byte(uint8_t(c)));
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes to text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string repair_utf8(const std::string& in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    const auto c = uint8_t(in[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (uint8_t(in[i + k]) & 0xC0) == 0x80;
    if (ok && len == 2) ok = c >= 0xC2;
    if (ok && len == 3) {
      const auto c1 = uint8_t(in[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && len == 4) {
      const auto c1 = uint8_t(in[i + 1]);
      ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(in, i, len);
    i += len;
  }
  return out;
}

std::string_view trim_space(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// A schema cookie read in a read transaction of its own unless `pager` holds one already.
Result<uint32_t> file_cookie(Pager& pager) {
  if (!pager.db_initialized()) return uint32_t{0};
  const auto& wal = pager.wal();
  const bool own = !(wal && wal->holds_read_lock());
  if (own) TRY(IOExt::block(*pager.io(), [&] { return pager.begin_read_tx(); }));
  auto cookie = IOExt::block(*pager.io(), [&] {
    return pager.with_header([](const DatabaseHeader& h) { return h.schema_cookie.get(); });
  });
  if (own) storage::pager::end_read_tx(pager);
  return cookie;
}

// The schema cookie of a database in MVCC mode: as transaction `tx` reads it, else the committed
// one.
Result<uint32_t> store_cookie(mvcc::MvStore& store, std::optional<uint64_t> tx, Pager& pager) {
  auto cookie = store.with_header(tx, [](const DatabaseHeader& h) { return h.schema_cookie.get(); });
  if (cookie || tx) return cookie;
  // No transaction has begun on the store yet: the committed header is page 1's.
  auto h = TRY(store.get_new_transaction_database_header(pager));
  return h.schema_cookie.get();
}

DatabaseOpts inherited_opts(const DatabaseOpts& main) {
  DatabaseOpts o;
  o.views = main.views;
  o.custom_types = main.custom_types;
  o.index_method = main.index_method;
  o.vacuum = main.vacuum;
  o.generated_columns = main.generated_columns;
  o.without_rowid = main.without_rowid;
  return o;
}

}  // namespace

// ---- URI options ----

std::string decode_percent(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string bytes;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      bytes.push_back(char(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 3;
      continue;
    }
    bytes.push_back(text[i]);
    ++i;
  }
  return repair_utf8(bytes);
}

Result<OpenOptions> OpenOptions::parse(std::string_view text) {
  OpenOptions o;
  if (text.size() < 5 || !text.starts_with("file:")) {
    o.path = std::string(text);
    return o;
  }
  std::string_view rest = text.substr(5);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view path_part = rest;
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    path_part = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = piece.substr(eq + 1);
    if (key == "vfs") o.vfs = decode_percent(value);
    else if (key == "modeof") o.modeof = decode_percent(value);
    else if (key == "cipher") o.cipher = decode_percent(value);
    else if (key == "hexkey") o.hexkey = decode_percent(value);
    else if (key == "cache") o.cache = decode_percent(value) == "shared";
    else if (key == "immutable") o.immutable = decode_percent(value) == "1";
    else if (key == "mode") {
      const std::string m = attach_lower(trim_space(value));
      if (m == "ro") o.mode = Mode::ReadOnly;
      else if (m == "rw") o.mode = Mode::ReadWrite;
      else if (m == "memory") o.mode = Mode::Memory;
      else if (m == "rwc") o.mode = Mode::ReadWriteCreate;
      else
        return make_error(NerthError::InvalidArgument(
            fmt::format("Invalid mode: '{}'. Expected one of 'ro', 'rw', 'memory', 'rwc'", value)));
    }
  }
  if (!path_part.starts_with("//")) {
    o.path = decode_percent(path_part);
    return o;
  }
  std::string_view after = path_part.substr(2);
  const size_t slash = after.find('/');
  const std::string_view authority = after.substr(0, slash);
  const std::string_view remainder = slash == std::string_view::npos ? std::string_view() : after.substr(slash + 1);
  if (!authority.empty() && authority != "localhost")
    return make_error(NerthError::InvalidArgument(
        fmt::format("Invalid authority '{}'. Only '' or 'localhost' allowed.", authority)));
  if (!authority.empty()) o.authority = std::string(authority);
  if (remainder.empty()) return o;
  if (remainder.size() >= 3 && remainder[1] == ':' && (remainder[2] == '/' || remainder[2] == '\\')) {
    std::string p = decode_percent(remainder);
    for (char& c : p)
      if (c == '\\') c = '/';
    for (size_t at; (at = p.find("//")) != std::string::npos;) p.erase(at, 1);
    if (p.size() > 2 && p[0] != '/' && p[1] == ':' && p[2] == '/') p.insert(p.begin(), '/');
    o.path = std::move(p);
    return o;
  }
  o.path = "/" + decode_percent(remainder);
  return o;
}

// ---- Temporary directories ----

Result<std::unique_ptr<ConnectionTempDir>> ConnectionTempDir::create() {
  std::string base;
  if (const char* v = getenv("VANTU_TMPDIR"); v && *v) base = v;
  else if (const char* s = getenv("SQLITE_TMPDIR"); s && *s) base = s;
  else {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec).string();
    if (ec || base.empty()) base = "/tmp";
  }
  std::string templ = base + "/vantudb-XXXXXX";
  if (!mkdtemp(templ.data()))
    return make_error(NerthError::CompletionError(CompletionError::from_errno(errno, "tempdir")));
  return std::unique_ptr<ConnectionTempDir>(new ConnectionTempDir(std::move(templ)));
}

ConnectionTempDir::~ConnectionTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// ---- Catalog ----

size_t DatabaseCatalog::insert(OtherDatabase entry) {
  VANTU_ASSERT(!names_.contains(entry.name), "database name already exists in catalog | name={}", entry.name);
  size_t index = 2;
  while (entries_.contains(index)) ++index;
  names_.emplace(entry.name, index);
  entries_.emplace(index, std::move(entry));
  return index;
}

std::optional<size_t> DatabaseCatalog::index_of(std::string_view alias) const {
  auto it = names_.find(alias);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

OtherDatabase* DatabaseCatalog::get(size_t index) {
  auto it = entries_.find(index);
  return it == entries_.end() ? nullptr : &it->second;
}

const OtherDatabase* DatabaseCatalog::get(size_t index) const {
  auto it = entries_.find(index);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<size_t> DatabaseCatalog::remove(std::string_view alias) {
  auto it = names_.find(alias);
  if (it == names_.end()) return std::nullopt;
  const size_t index = it->second;
  VANTU_ASSERT(index >= 2, "index >= 2");
  names_.erase(it);
  entries_.erase(index);
  return index;
}

std::vector<size_t> DatabaseCatalog::indexes() const {
  std::vector<size_t> out;
  for (const auto& [index, entry] : entries_) out.push_back(index);
  return out;
}

// ---- The compiler's view ----

bool ConnectionDatabasesView::has_temp_database() const { return conn_.has_temp_database(); }
std::shared_ptr<const schema::Schema> ConnectionDatabasesView::temp_schema() const { return conn_.database_schema(1); }
std::shared_ptr<const schema::Schema> ConnectionDatabasesView::connection_schema(size_t id) const {
  return conn_.database_schema(uint32_t(id));
}
std::shared_ptr<const schema::Schema> ConnectionDatabasesView::attached_schema(size_t id) const {
  return conn_.database_schema(uint32_t(id));
}
std::optional<AttachedDatabaseRef> ConnectionDatabasesView::attached_database(std::string_view name) const {
  const auto& catalog = conn_.others_->catalog;
  auto index = catalog.index_of(name);
  if (!index) return std::nullopt;
  return AttachedDatabaseRef{*index, catalog.get(*index)->db};
}
std::vector<size_t> ConnectionDatabasesView::attached_database_ids() const { return conn_.others_->catalog.indexes(); }
std::optional<std::string> ConnectionDatabasesView::attached_database_name(size_t id) const {
  if (id < 2) return std::nullopt;
  return conn_.get_database_name_by_index(id);
}

// ---- ATTACH and DETACH ----

Result<void> Connection::attach_database(std::string_view path, std::string_view alias_written) {
  if (closed_) return make_error(NerthError::InternalError("Connection closed"));
  const std::string alias = attach_lower(alias_written);
  if (others_->catalog.index_of(alias))
    return make_error(NerthError::InvalidArgument(fmt::format("database {} is already in use", alias)));
  if (alias == "main" || alias == "temp")
    return make_error(NerthError::InvalidArgument(fmt::format("reserved name {} is already in use", alias)));
  const OpenOptions o = TRY(OpenOptions::parse(path));
  using Mode = OpenOptions::Mode;
  if (o.modeof && o.mode != Mode::ReadWriteCreate)
    return make_error(NerthError::InvalidArgument("modeof is not applicable without mode=rwc"));
  if (o.hexkey && !o.cipher) return make_error(NerthError::InvalidArgument("cipher is required when hexkey is provided"));
  if (o.cipher && !o.hexkey) return make_error(NerthError::InvalidArgument("hexkey is required when cipher is provided"));
  DatabaseOpts opts = inherited_opts(db_->opts());
  std::optional<EncryptionOpts> enc;
  if (o.cipher && o.hexkey) {
    enc = EncryptionOpts{*o.cipher, *o.hexkey};
    opts.encryption = true;
  }
  const bool memory = o.mode == Mode::Memory || Database::is_memory_path(o.path);
  std::shared_ptr<IO> io;
  // Besides the built-in names, a VFS an extension registered serves the attached file.
  std::shared_ptr<IO> named;
  if (o.vfs && *o.vfs != "memory" && *o.vfs != "syscall" && *o.vfs != "io_uring") named = TRY(Database::io_for_vfs(*o.vfs));
  if (named) io = std::move(named);
  else if (memory || (o.vfs && *o.vfs == "memory")) io = Database::io_for_path(":memory:");
  else if (Database::is_memory_path(db_->path())) io = Database::io_for_path(o.path);
  else io = db_->io();
  // mode=rw opens an existing file only; rwc and memory may create it.
  OpenFlags flags = o.mode == Mode::ReadOnly ? OpenFlags::ReadOnly
                    : o.mode == Mode::ReadWrite ? OpenFlags::None
                                                : OpenFlags::Create;
  if (db_->is_readonly()) flags = flags | OpenFlags::ReadOnly;
  if (!memory && !has_flag(flags, OpenFlags::Create) && !std::filesystem::exists(o.path))
    return make_error(NerthError::InvalidArgument(fmt::format("unable to open database: {}", o.path)));
  std::shared_ptr<Database> db = TRY(Database::open_file(io, memory ? ":memory:" : o.path, flags, opts, enc));
  const bool fresh = db->has_pending_page1();
  const bool read_only = o.mode == Mode::ReadOnly || db_->is_readonly() || db->is_readonly();
  if (fresh && !memory && read_only)
    return make_error(NerthError::InvalidArgument(fmt::format(
        "cannot attach database '{}': fresh read-only databases cannot be initialized during attach", alias)));
  if (o.modeof) {
    struct stat st{};
    if (::stat(o.modeof->c_str(), &st) != 0)
      return make_error(NerthError::CompletionError(CompletionError::from_errno(errno, "metadata")));
    if (::chmod(o.path.c_str(), st.st_mode & 07777) != 0)
      return make_error(NerthError::CompletionError(CompletionError::from_errno(errno, "set_permissions")));
  }
  // Both databases run in the same journal mode: a database in MVCC mode keeps its newest rows in
  // its store and logical log, which a transaction through a plain pager would read past and write
  // around. An attached MVCC database runs its transactions through its own store.
  const bool main_mvcc = db_->mv_store() != nullptr;
  const bool attached_mvcc = db->mv_store() != nullptr;
  if (!fresh && main_mvcc != attached_mvcc)
    return make_error(NerthError::InvalidArgument(fmt::format(
        "cannot attach database '{}': main database uses {} journal mode but attached database uses {}. Both must "
        "use the same journal mode.",
        alias, main_mvcc ? "MVCC" : "WAL", attached_mvcc ? "MVCC" : "WAL")));
  if (fresh && main_mvcc && !memory) {
    // A new file beside an MVCC main database is made in MVCC mode, with this connection's page
    // size. (An in-memory database has no logical log to keep: it runs as the temporary database
    // does.)
    auto maker = TRY(db->connect());
    TRY(maker->reset_page_size(page_size()));
    const std::string mode = TRY(maker->set_journal_mode(kMainDb, "mvcc"));
    maker->close();
    if (mode != "mvcc")
      return make_error(NerthError::InvalidArgument(
          fmt::format("cannot attach database '{}': the new database could not be made in MVCC journal mode", alias)));
  } else if (attached_mvcc) {
    // A connection made on the database reads its schema again through the store when the logical
    // log changed it since the file was written.
    TRY(db->connect())->close();
  }
  std::shared_ptr<Pager> pager = TRY(db->init_pager());
  if (fresh && !db->mv_store()) {
    TRY(pager->set_initial_page_size(page_size_));
  } else {
    const uint32_t mine = pager_->page_size();
    const uint32_t theirs = pager->page_size();
    auto valid = [](uint32_t s) { return s >= 512 && s <= 65536 && (s & (s - 1)) == 0; };
    if (valid(mine) && valid(theirs) && mine != theirs)
      return make_error(NerthError::InvalidArgument(fmt::format(
          "cannot attach database '{}': page size mismatch (main={}, attached={})", alias, mine, theirs)));
  }
  OtherDatabase entry;
  entry.name = alias;
  entry.db = std::move(db);
  entry.pager = std::move(pager);
  entry.read_only = read_only;
  others_->catalog.insert(std::move(entry));
  bump_config_generation();
  return {};
}

Result<void> Connection::detach_database(std::string_view alias) {
  if (closed_) return make_error(NerthError::InternalError("Connection closed"));
  if (alias == "main" || alias == "temp")
    return make_error(NerthError::InvalidArgument(fmt::format("cannot detach database: {}", alias)));
  const std::string folded = attach_lower(alias);
  auto index = others_->catalog.index_of(folded);
  if (!index || folded == "main" || folded == "temp")
    return make_error(NerthError::InvalidArgument(fmt::format("no such database: {}", alias)));
  const OtherDatabase* entry = others_->catalog.get(*index);
  const auto& wal = entry->pager->wal();
  // The open transaction holds the database (its pager's locks, or an MVCC transaction there):
  // detaching it now would lose or strand its work.
  if (counters_->other_txs.contains(uint32_t(*index)) || counters_->attached_mv_txs.contains(uint32_t(*index)) ||
      (wal && (wal->holds_read_lock() || wal->holds_write_lock())))
    return make_error(NerthError::InvalidArgument(fmt::format("database {} is locked", folded)));
  others_->catalog.remove(folded);
  others_->schemas.erase(uint32_t(*index));
  bump_config_generation();
  return {};
}

// ---- Lookups ----

Result<size_t> Connection::get_database_id_by_name(std::string_view name) const {
  const std::string folded = attach_lower(name);
  if (folded == "main") return size_t{0};
  if (folded == "temp") return size_t{1};
  if (auto index = others_->catalog.index_of(folded)) return *index;
  return make_error(NerthError::InvalidArgument(fmt::format("no such database: {}", name)));
}

std::optional<std::string> Connection::get_database_name_by_index(size_t index) const {
  if (index == 0) return "main";
  if (index == 1) return "temp";
  if (const OtherDatabase* e = others_->catalog.get(index)) return e->name;
  return std::nullopt;
}

Result<std::shared_ptr<Pager>> Connection::get_pager_from_database_index(size_t index) {
  if (index == 0) return pager_;
  if (index == 1) {
    TRY(ensure_temp_database());
    return others_->temp->pager;
  }
  if (const OtherDatabase* e = others_->catalog.get(index)) return e->pager;
  return make_error(NerthError::InternalError(fmt::format("database {} is not attached", index)));
}

std::vector<Connection::DatabaseListRow> Connection::list_all_databases() const {
  std::vector<DatabaseListRow> rows;
  rows.push_back({0, "main", db_->get_database_canonical_path()});
  if (others_->temp) rows.push_back({1, "temp", ""});
  for (size_t index : others_->catalog.indexes()) {
    const OtherDatabase* e = others_->catalog.get(index);
    rows.push_back({index, e->name, e->db ? e->db->get_database_canonical_path() : std::string()});
  }
  return rows;
}

const ConnectionDatabases* Connection::databases() const { return &others_->view; }

bool Connection::has_temp_database() const { return others_->temp.has_value(); }

std::shared_ptr<const Schema> Connection::database_schema(uint32_t db) const {
  if (db == kMainDb) return schema_;
  if (auto it = others_->schemas.find(db); it != others_->schemas.end()) return it->second;
  if (db == 1) return others_->temp ? others_->temp->db->clone_schema() : nullptr;
  if (const OtherDatabase* e = others_->catalog.get(db)) return e->db->clone_schema();
  return nullptr;
}

// ---- The temporary database ----

Result<void> Connection::ensure_temp_database() {
  if (others_->temp) return {};
  const uint8_t store = counters_->temp_store;
  VANTU_ASSERT(store < 3, "Invalid TempStore discriminant: {}", store);
  const uint32_t page_size = page_size_ == 1 ? 65536 : page_size_;
  OtherDatabase entry;
  entry.name = "temp";
  entry.temp_store = store;
  std::string path = ":memory:";
  if (store != 2) {
    entry.dir = TRY(ConnectionTempDir::create());
    path = entry.dir->path() + "/vantudb-temp.db";
  }
  entry.db = TRY(Database::open_file(Database::io_for_path(path), path, OpenFlags::Create, inherited_opts(db_->opts())));
  entry.pager = TRY(entry.db->init_pager());
  if (entry.db->has_pending_page1()) TRY(entry.pager->set_initial_page_size(page_size));
  others_->temp = std::move(entry);
  return {};
}

// ---- Schemas of the other databases ----

Result<void> Connection::with_other_schema_mut(uint32_t db, const std::function<Result<void>(Schema&)>& editor) {
  if (!others_->schemas.contains(db)) {
    std::shared_ptr<const Schema> base = database_schema(db);
    std::shared_ptr<Schema>& copy = others_->schemas[db];
    if (base) {
      copy = std::const_pointer_cast<Schema>(base);
    } else {
      Schema empty = TRY(Schema::with_options(db_->opts().custom_types));
      empty.generated_columns_enabled = db_->opts().generated_columns;
      copy = std::make_shared<Schema>(std::move(empty));
    }
  }
  Schema* s = Schema::try_make_mut(others_->schemas[db]);
  if (!s) return make_error(NerthError::OutOfMemory());
  TRY(editor(*s));
  bump_config_generation();
  return {};
}

void Connection::database_txn_ended(uint32_t db, bool committed) {
  auto it = others_->schemas.find(db);
  if (it == others_->schemas.end()) return;
  std::shared_ptr<Schema> copy = std::move(it->second);
  others_->schemas.erase(it);
  bump_config_generation();
  if (!committed) return;
  OtherDatabase* entry = db == 1 ? (others_->temp ? &*others_->temp : nullptr) : others_->catalog.get(db);
  if (!entry) return;
  auto store = mv_store_for_db(db);
  auto cookie = store ? store_cookie(*store, std::nullopt, *entry->pager) : file_cookie(*entry->pager);
  if (!cookie) return;  // the file is read again when it is next compiled against
  if (Schema* s = Schema::try_make_mut(copy)) s->schema_version = *cookie;
  entry->db->replace_schema(std::move(copy));
}

void Connection::sync_other_schema_versions() {
  if (others_->temp && others_->temp->temp_store != counters_->temp_store && !counters_->other_txs.contains(1)) {
    // A new temp-store setting starts a new temporary database: the old one's objects go.
    others_->temp.reset();
    others_->schemas.erase(1);
    bump_config_generation();
  }
  for (auto it = others_->schemas.begin(); it != others_->schemas.end();) {
    if (!counters_->other_txs.contains(it->first)) {
      it = others_->schemas.erase(it);
      continue;
    }
    auto pager = get_pager_from_database_index(it->first);
    if (pager) {
      auto store = mv_store_for_db(it->first);
      auto cookie = store ? store_cookie(*store, get_mv_tx_id_for_db(it->first), **pager) : file_cookie(**pager);
      if (cookie && *cookie != it->second->schema_version) {
        // ROLLBACK TO took the cookie back: the copy as the savepoint found it returns (none: the
        // database's shared schema, when that is the one the cookie names).
        bool restored = false;
        for (auto sp = savepoint_schemas_.rbegin(); sp != savepoint_schemas_.rend() && !restored; ++sp) {
          auto at = sp->others.find(it->first);
          if (at != sp->others.end()) {
            if (at->second->schema_version != *cookie) continue;
            it->second = at->second;
          } else {
            const OtherDatabase* e = it->first == 1 ? (others_->temp ? &*others_->temp : nullptr)
                                                    : others_->catalog.get(it->first);
            std::shared_ptr<Schema> shared = e ? e->db->clone_schema() : nullptr;
            if (!shared || shared->schema_version != *cookie) continue;
            it->second = std::move(shared);
          }
          restored = true;
          bump_config_generation();
        }
        if (!restored)
          if (Schema* s = Schema::try_make_mut(it->second)) s->schema_version = *cookie;
      }
    }
    ++it;
  }
}

void Connection::end_other_transactions() {
  // MVCC transactions on attached databases: their versions go.
  for (auto& [db, commit] : counters_->attached_mv_commits) commit.reset();
  counters_->attached_mv_commits.clear();
  for (const auto& [db, tx] : counters_->attached_mv_txs)
    if (auto store = mv_store_for_db(db); store && store->is_tx_rollbackable(tx.first)) store->rollback_tx(tx.first);
  counters_->attached_mv_txs.clear();
  while (!counters_->other_txs.empty()) {
    const auto [db, wrote] = *counters_->other_txs.begin();
    counters_->other_txs.erase(counters_->other_txs.begin());
    auto pager = get_pager_from_database_index(db);
    if (!pager) continue;
    if (mv_store_for_db(db)) {
      storage::pager::end_read_tx(**pager);
      database_txn_ended(db, false);
      continue;
    }
    if (wrote) storage::pager::rollback_tx(**pager, true);
    else storage::pager::end_read_tx(**pager);
    database_txn_ended(db, false);
  }
}

void Connection::install_database_hooks() {
  std::weak_ptr<Connection> weak = weak_from_this();
  counters_->database_pager = [weak](uint32_t db) -> Result<std::shared_ptr<Pager>> {
    auto self = weak.lock();
    if (!self) return make_error(NerthError::InternalError("Connection closed"));
    return self->get_pager_from_database_index(db);
  };
  counters_->database_read_only = [weak](uint32_t db) {
    auto self = weak.lock();
    if (!self || db < 2) return false;
    const OtherDatabase* e = self->others_->catalog.get(db);
    return e && e->read_only;
  };
  counters_->database_txn_ended = [weak](uint32_t db, bool committed) {
    if (auto self = weak.lock()) self->database_txn_ended(db, committed);
  };
  counters_->attach = [weak](std::string_view path, std::string_view alias) -> Result<void> {
    auto self = weak.lock();
    if (!self) return make_error(NerthError::InternalError("Connection closed"));
    return self->attach_database(path, alias);
  };
  counters_->detach = [weak](std::string_view alias) -> Result<void> {
    auto self = weak.lock();
    if (!self) return make_error(NerthError::InternalError("Connection closed"));
    return self->detach_database(alias);
  };
}

}  // namespace vantu::core
