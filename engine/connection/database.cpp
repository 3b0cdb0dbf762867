// The open state machine, pager initialisation, the shared schema snapshot and the process-wide
// registry (see database.hpp for the states and invariants).
#include "engine/connection/database.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/connection/connection.hpp"
#include "engine/connection/incremental_session.hpp"
#include "engine/io/memory.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/database/database.hpp"
#include "engine/storage/encryption/encryption_settings.hpp"
#include "engine/connection/mvcc.hpp"
#include "engine/mvcc/database/store.hpp"
#include "engine/storage/pager/journal_mode.hpp"
#include "engine/storage/pager/rollback.hpp"
#include "engine/storage/sqlite3_ondisk/header.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/storage/wal/shm_coordination.hpp"
#include "engine/storage/wal/shm_open.hpp"
#include "engine/storage/wal/wal.hpp"
#include "engine/storage/wal/wal_shared.hpp"
#include "engine/util/ascii.hpp"
#include "engine/index_method/index_method.hpp"

namespace vantu::core {

using storage::pager::DatabaseHeader;
using storage::wal::WalFileShared;
namespace enc = storage::encryption;

// ---- Registry ----

namespace {

struct Registry {
  std::mutex mutex;
  // The process that made the entries: a forked child starts over.
  pid_t owner = 0;
  // Empty weak pointer with `placeholder` set: an open of the file is in progress.
  struct Entry {
    std::weak_ptr<Database> db;
    bool placeholder = false;
  };
  std::unordered_map<FileId, Entry> entries;

  // Called with the mutex held.
  void forget_other_process() {
    const pid_t pid = getpid();
    if (owner != pid) {
      // The parent's Databases hold the parent's descriptors and locks; nothing of them is ours.
      // (Dropping the weak references releases nothing of the parent's.)
      entries.clear();
      owner = pid;
    }
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: databases may be released at exit
  return *r;
}

void release_placeholder(const FileId& key) {
  Registry& r = registry();
  std::lock_guard g(r.mutex);
  r.forget_other_process();
  auto it = r.entries.find(key);
  if (it != r.entries.end() && it->second.placeholder) r.entries.erase(it);
}

constexpr uint8_t kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};

// A rollback journal left by a writer that did not finish: its header still carries the magic.
// Opening over it would show a half-written database. Starts the read of the journal's first
// bytes into `buf` (`journal` stays open until it finished); none when there is no journal long
// enough to hold them.
Result<std::optional<Completion>> begin_hot_journal_read(IO& io, const std::string& path, std::shared_ptr<File>& journal,
                                                         std::shared_ptr<Buffer>& buf) {
  auto file = io.open_file(path + "-journal", OpenFlags::ReadOnly | OpenFlags::NoFileLock, false);
  if (!file) return std::optional<Completion>();
  journal = *file;
  const uint64_t size = TRY((*file)->size());
  if (size < sizeof kJournalMagic) return std::optional<Completion>();
  buf = make_buffer(Buffer(std::vector<uint8_t>(sizeof kJournalMagic)));
  return std::optional<Completion>(TRY((*file)->pread(0, Completion::new_read(buf, nullptr))));
}

// The journal's first bytes, read: a hot journal refuses the open.
Result<void> refuse_hot_journal(const Completion& read, const Buffer& buf, const std::string& path) {
  if (!read.succeeded()) {
    if (auto e = read.get_error()) return make_error(NerthError::CompletionError(*e));
    return make_error(NerthError::InternalError("reading the rollback journal failed"));
  }
  if (std::memcmp(buf.as_slice().data(), kJournalMagic, sizeof kJournalMagic) != 0) return {};
  return make_error(NerthError::Corrupt(
      fmt::format("database '{}' has a hot rollback journal ('{}-journal'); let SQLite recover it before opening", path, path)));
}

size_t arena_size() {
  const char* v = std::getenv("TESTING");
  return v && eq_ignore_ascii_case(v, "true") ? (size_t{1} << 20) : (size_t{3} << 20);
}

bool valid_page_size(uint32_t ps) { return ps >= 512 && ps <= 65536 && (ps & (ps - 1)) == 0; }

constexpr std::string_view kTypesTable = "__vantu_internal_types";

}  // namespace

bool database_registry::contains_live(const FileId& id) {
  Registry& r = registry();
  std::lock_guard g(r.mutex);
  r.forget_other_process();
  auto it = r.entries.find(id);
  return it != r.entries.end() && !it->second.db.expired();
}

OpenDbAsyncState::OpenDbAsyncState() = default;

OpenDbAsyncState::~OpenDbAsyncState() {
  // The store's build reads through the open's pager: it goes first.
  mv_bootstrap.reset();
  if (registry_key) release_placeholder(*registry_key);
}

bool Database::is_memory_path(std::string_view path) {
  return path.empty() || path.starts_with(":memory:") || path.starts_with("file::memory:");
}

std::shared_ptr<IO> Database::io_for_path(std::string_view path) {
  std::string_view p = path;
  while (!p.empty() && (p.front() == ' ' || (p.front() >= '\t' && p.front() <= '\r'))) p.remove_prefix(1);
  while (!p.empty() && (p.back() == ' ' || (p.back() >= '\t' && p.back() <= '\r'))) p.remove_suffix(1);
  if (is_memory_path(p)) return std::make_shared<MemoryIO>();
  return std::make_shared<UnixIO>();
}

std::string Database::get_database_canonical_path() const {
  if (is_memory_path(path_)) return {};
  std::error_code ec;
  auto canon = std::filesystem::canonical(path_, ec);
  if (ec) return path_;
  return canon.string();
}

// ---- Shared schema ----

std::shared_ptr<Schema> Database::clone_schema() const {
  std::lock_guard g(schema_mutex_);
  return schema_;
}

void Database::set_schema_locked(std::shared_ptr<Schema> schema) {
  schema_ = std::move(schema);
  schema_version_.store(schema_ ? schema_->schema_version : 0, std::memory_order_release);
}

void Database::replace_schema(std::shared_ptr<Schema> schema) {
  std::lock_guard g(schema_mutex_);
  set_schema_locked(std::move(schema));
}

void Database::update_schema_if_newer(std::shared_ptr<Schema> schema) {
  std::lock_guard g(schema_mutex_);
  if (schema_->schema_version < schema->schema_version) set_schema_locked(std::move(schema));
}

// ---- Opening ----

Result<IOResult<std::shared_ptr<Database>>> Database::open_with_flags_async(OpenDbAsyncState& state,
                                                                            const std::shared_ptr<IO>& io,
                                                                            std::string_view path, OpenFlags flags,
                                                                            DatabaseOpts opts,
                                                                            const std::optional<EncryptionOpts>& encryption) {
  using R = IOResult<std::shared_ptr<Database>>;
  index_method::register_builtin_index_methods();
  if (state.phase == OpenDbAsyncState::Phase::Init && !state.registry_key && !is_memory_path(path)) {
    auto id = io->file_id(path);
    if (id) {
      Registry& r = registry();
      std::unique_lock g(r.mutex);
      r.forget_other_process();
      auto it = r.entries.find(*id);
      if (it != r.entries.end()) {
        if (auto live = it->second.db.lock()) {
          // The last handle may go while the registry is locked no more: releasing a Database
          // takes the registry (see checkpoint_at_last_close).
          g.unlock();
          if (live->cipher_mode() && !encryption)
            return make_error(NerthError::InvalidArgument("Database is encrypted but no encryption options provided"));
          return R::Done(std::move(live));
        }
        // Another open of this file is in progress: come back at once.
        if (it->second.placeholder) return IOCompletions::Single(Completion());
      }
      r.entries[*id] = Registry::Entry{{}, true};
      state.registry_key = *id;
    }
  }
  auto r = open_step(state, io, path, nullptr, flags, opts, encryption);
  if (!r) {
    if (state.registry_key) {
      release_placeholder(*state.registry_key);
      state.registry_key.reset();
    }
    return r;
  }
  if (r->is_io()) return r;
  std::shared_ptr<Database> db = std::move(*r).take();
  if (state.registry_key) {
    // The identity of the file as opened (a created file had none before).
    Registry& reg = registry();
    std::lock_guard g(reg.mutex);
    reg.forget_other_process();
    reg.entries[*state.registry_key] = Registry::Entry{db, false};
    db->registry_id_ = *state.registry_key;
    state.registry_key.reset();
  } else if (!is_memory_path(path)) {
    if (auto id = io->file_id(path)) {
      Registry& reg = registry();
      std::lock_guard g(reg.mutex);
      reg.forget_other_process();
      auto& e = reg.entries[*id];
      if (e.db.expired() && !e.placeholder) {
        e = Registry::Entry{db, false};
        db->registry_id_ = *id;
      }
    }
  }
  return R::Done(std::move(db));
}

Result<std::shared_ptr<Database>> Database::open_file(const std::shared_ptr<IO>& io, std::string_view path,
                                                      OpenFlags flags, DatabaseOpts opts, std::optional<EncryptionOpts> enc) {
  OpenDbAsyncState state;
  for (;;) {
    auto r = TRY(open_with_flags_async(state, io, path, flags, opts, enc));
    if (r.is_done()) return std::move(r).take();
    TRY(io->wait_for_completion(std::move(r).take_io().completion));
    if (state.phase == OpenDbAsyncState::Phase::Init && !state.registry_key) io->yield_now();
  }
}

Result<IOResult<std::shared_ptr<Database>>> Database::open_step(OpenDbAsyncState& st, const std::shared_ptr<IO>& io,
                                                                std::string_view path_view,
                                                                std::shared_ptr<storage::DatabaseStorage> storage,
                                                                OpenFlags flags, DatabaseOpts opts,
                                                                const std::optional<EncryptionOpts>& encryption) {
  using R = IOResult<std::shared_ptr<Database>>;
  using Phase = OpenDbAsyncState::Phase;
  const std::string path(path_view);
  for (;;) {
    switch (st.phase) {
      case Phase::Init: {
        st.journal_read = TRY(begin_hot_journal_read(*io, path, st.journal, st.journal_head));
        st.phase = Phase::CheckJournal;
        break;
      }
      case Phase::CheckJournal: {
        if (st.journal_read) {
          if (!st.journal_read->finished()) return IOCompletions::Single(*st.journal_read);
          TRY(refuse_hot_journal(*st.journal_read, *st.journal_head, path));
          st.journal_read.reset();
          st.journal_head.reset();
        }
        st.journal.reset();
        // A plain open must not join processes sharing the log through the coordination file;
        // with the option the file is opened without the whole-file lock.
        if (!opts.multiprocess_wal)
          TRY(storage::wal::reject_live_multiprocess_wal_for_legacy_open(*io, path, false));
        flags = TRY(storage::wal::effective_open_flags_for_path(*io, path, flags, opts.multiprocess_wal));
        if (!storage) storage = std::make_shared<storage::DatabaseFile>(TRY(io->open_file(path, flags, false)));
        auto db = std::make_shared<Database>();
        db->path_ = path;
        db->wal_path_ = path + "-wal";
        db->io_ = io;
        db->db_file_ = storage;
        db->open_flags_ = flags;
        db->opts_ = opts;
        db->shared_wal_ = WalFileShared::new_noop();
        st.db = std::move(db);
        st.phase = Phase::Prepare;
        if (auto map = TRY(storage::wal::open_shared_wal_coordination(*io, path, st.db->wal_path_, flags,
                                                                      opts.multiprocess_wal))) {
          // First: an opener alone keeps the other processes' opens waiting until the log state
          // is rebuilt.
          st.db->wal_coordination_ = std::move(*map);
          st.authority_open = std::make_shared<storage::wal::ShmAuthorityOpen>(
              TRY(storage::wal::ShmAuthorityOpen::begin(io, st.db->wal_path_, flags | OpenFlags::Create,
                                                        *st.db->wal_coordination_, storage.get())));
          st.phase = Phase::OpenSharedLog;
        }
        break;
      }
      case Phase::OpenSharedLog: {
        auto opened = st.authority_open->poll();
        if (!opened) {
          st.authority_open.reset();
          return std::unexpected(std::move(opened).error());
        }
        if (opened->is_io()) return std::move(*opened).take_io();
        st.db->shared_wal_ = std::move(*opened).take();
        st.authority_open.reset();
        st.phase = Phase::Prepare;
        break;
      }
      case Phase::Prepare: {
        std::shared_ptr<Database>& db = st.db;
        const uint64_t size = TRY(db->db_file_->size());
        uint8_t reserved = 0;
        if (encryption) {
          db->cipher_ = TRY(enc::cipher_mode_try_from(encryption->cipher));
          db->key_ = TRY(enc::EncryptionKey::from_hex_string(encryption->hexkey));
          reserved = uint8_t(enc::info(*db->cipher_).reserve());
        }
        // Without a key, an encrypted file is refused when its header is read (InitPager).
        if (size == 0) db->init_page_1_->store(Pager::default_page1(reserved));
        Schema schema = TRY(Schema::with_options(opts.custom_types));
        schema.generated_columns_enabled = opts.generated_columns;
        {
          std::lock_guard g(db->schema_mutex_);
          db->set_schema_locked(std::make_shared<Schema>(std::move(schema)));
        }
        db->buffer_pool_ = storage::pager::BufferPool::begin_init(io, arena_size());
        st.read_only_at_build = has_flag(db->open_flags_, OpenFlags::ReadOnly);
        st.init = InitState{};
        st.phase = Phase::InitPager;
        break;
      }
      case Phase::InitPager: {
        st.pager = TRY_IO(st.db->init_pager_nonblock(st.init));
        st.phase = Phase::Validate;
        break;
      }
      case Phase::Validate: {
        Database& db = *st.db;
        if (db.has_pending_page1()) {
          st.read_version = 2;
          st.phase = Phase::OpenWal;
          break;
        }
        struct Seen {
          Result<void> valid;
          uint8_t read_version;
          bool auto_vacuum, incremental, write_version_unknown;
          uint32_t page_size, reserved, db_pages, valid_for, change_counter;
        };
        const bool encrypted = db.cipher_.has_value();
        Seen seen = TRY_IO(st.pager->with_header([&](const DatabaseHeader& h) {
          return Seen{storage::sqlite3_ondisk::validate_database_header(h, encrypted),
                      h.read_version.value,
                      h.vacuum_mode_largest_root_page.get() != 0 || h.incremental_vacuum_enabled.get() != 0,
                      h.incremental_vacuum_enabled.get() != 0,
                      // A write version this engine does not know, with a read version it
                      // knows: the file is read but never written.
                      h.write_version.value > 2 && h.write_version.value != 255 &&
                          (h.read_version.value == 1 || h.read_version.value == 2),
                      h.page_size.get(),
                      h.reserved_space,
                      h.database_size.get(),
                      h.version_valid_for.get(),
                      h.change_counter.get()};
        }));
        TRY(std::move(seen.valid));
        if (seen.page_size - seen.reserved < 480)
          return make_error(NerthError::Corrupt(
              fmt::format("reserved bytes per page ({}) leave too little usable space in a page of {} bytes",
                          seen.reserved, seen.page_size)));
        if (seen.read_version == 255 && opts.multiprocess_wal)
          return make_error(NerthError::InvalidArgument(fmt::format(
              "cannot open MVCC database '{}' with experimental multiprocess WAL: MVCC does not support multiprocess access",
              path)));
        if (seen.read_version != 255 && storage::logical_log_exists(path))
          return make_error(NerthError::Corrupt(fmt::format(
              "MVCC logical log file exists for database {}, but database header indicates WAL mode. The database "
              "may be corrupted.",
              path)));
        // Auto-vacuum files are written only with the option, and incremental ones never: the
        // B-tree layer keeps their pointer map in full mode only, so any write would corrupt them.
        if ((seen.auto_vacuum && !opts.autovacuum) || seen.incremental || seen.write_version_unknown)
          db.open_flags_ = db.open_flags_ | OpenFlags::ReadOnly;
        st.read_version = seen.read_version;
        // A header page count larger than the file is refused unless the log holds the missing
        // pages; checked once the log is open.
        st.db_pages = seen.valid_for == seen.change_counter ? seen.db_pages : 0;
        if (seen.read_version == 1 && !st.read_only_at_build && !seen.write_version_unknown) {
          st.phase = Phase::WriteHeader;
        } else {
          st.phase = Phase::OpenWal;
        }
        break;
      }
      case Phase::WriteHeader: {
        if (!st.write) {
          storage::pager::PageRef page1 = TRY_IO(st.pager->read_header_page());
          auto bytes = page1->get().bytes();
          std::vector<uint8_t> copy(bytes.begin(), bytes.end());
          copy[18] = 2;
          copy[19] = 2;
          st.page1_write = make_buffer(Buffer(std::move(copy)));
          const storage::IOContext ctx = *st.pager->io_ctx().read();
          st.write = TRY(st.db->db_file_->write_page(1, st.page1_write, ctx, Completion::new_write(nullptr)));
        }
        if (!st.write->finished()) return IOCompletions::Single(*st.write);
        if (!st.write->succeeded()) {
          if (auto e = st.write->get_error()) return make_error(NerthError::CompletionError(*e));
          return make_error(NerthError::InternalError("writing the database header failed"));
        }
        st.write.reset();
        st.read_version = 2;
        st.phase = Phase::OpenWal;
        break;
      }
      case Phase::OpenWal: {
        Database& db = *st.db;
        // A legacy database opened read-only stays in rollback mode: no log is made for it.
        // A database shared across processes has its log state since the start of the open.
        if ((st.read_version == 2 || st.read_version == 255) && !db.wal_coordination_ && !st.empty_file_with_log) {
          // The log may be open already: page 1 came from it. Its scan waits on each read.
          if (!db.shared_wal_->enabled()) {
            if (!st.wal_build) {
              storage::wal::OpenSharedWal begun =
                  TRY(WalFileShared::open_shared_if_exists_begin(io, db.wal_path_, db.open_flags_));
              if (auto* ready = std::get_if<0>(&begun)) {
                db.shared_wal_ = std::move(*ready);
              } else {
                st.wal_build = std::make_shared<storage::wal::BuildSharedWal>(std::move(std::get<1>(begun)));
              }
            }
            if (st.wal_build) {
              auto scanned = st.wal_build->poll();
              if (!scanned) {
                st.wal_build.reset();
                return std::unexpected(std::move(scanned).error());
              }
              if (scanned->is_io()) return std::move(*scanned).take_io();
              db.shared_wal_ = std::move(*scanned).take();
              st.wal_build.reset();
            }
          }
          if (db.shared_wal_->enabled()) {
            st.pager->set_wal(db.make_wal_file());
            storage::pager::clear_page_cache(*st.pager, false);
            st.pager->set_schema_cookie_unknown();
            // A log holding the database's pages gives their size (a file replaced beside it may
            // name another); page 1 read from there is checked against it.
            const uint32_t log_page_size = db.shared_wal_->initialized() ? db.shared_wal_->header().page_size : 0;
            if (valid_page_size(log_page_size)) st.pager->set_page_size(log_page_size);
          }
        }
        const bool log_has_frames = db.shared_wal_->enabled() && db.shared_wal_->load_snapshot().max_frame > 0;
        if (db.has_pending_page1() && log_has_frames && !st.empty_file_with_log) {
          // An empty file whose log holds committed transactions: page 1 reached only the log
          // before a crash (the file's own copy was never synced). The database is the log's.
          db.init_page_1_->take();
          st.empty_file_with_log = true;
          st.phase = Phase::Validate;
          break;
        }
        if (st.db_pages != 0 && !log_has_frames) {
          const uint64_t file_pages = TRY(db.db_file_->size()) / st.pager->page_size();
          if (st.db_pages > file_pages)
            return make_error(NerthError::Corrupt(fmt::format(
                "database header says {} pages but the file holds {}", st.db_pages, file_pages)));
        }
        Schema schema = TRY(Schema::with_options(opts.custom_types));
        schema.generated_columns_enabled = opts.generated_columns;
        st.loading = std::make_shared<Schema>(std::move(schema));
        st.load = schema::MakeFromBtreeState{};
        st.load.vtab_modules = &vtab::builtin_module_registry();
        st.phase = Phase::LoadingSchema;
        break;
      }
      case Phase::LoadingSchema: {
        Database& db = *st.db;
        if (db.has_pending_page1()) {
          // A new database: nothing to read.
          publish_loaded_schema(st);
          return R::Done(std::move(st.db));
        }
        auto loaded = schema::make_from_btree(*st.loading, st.load, st.pager);
        if (!loaded || loaded->is_io()) {
          if (!loaded && st.load.read_tx_active) storage::pager::end_read_tx(*st.pager);
          if (!loaded) return std::unexpected(std::move(loaded).error());
          return std::move(*loaded).take_io();
        }
        // Page 1 is normally still cached from the scan; read again it waits like any read.
        uint32_t schema_format = 4;
        auto header = st.pager->with_header([&](const DatabaseHeader& h) {
          schema_format = h.schema_format.get();
          return h.schema_cookie.get();
        });
        if (header && header->is_io()) return std::move(*header).take_io();
        if (!header) {
          storage::pager::end_read_tx(*st.pager);
          return std::unexpected(std::move(header).error());
        }
        st.loading->apply_schema_format(schema_format);
        st.loading->schema_version = std::move(*header).take();
        st.phase = opts.custom_types ? Phase::LoadingTypes : Phase::LoadingStats;
        break;
      }
      case Phase::LoadingTypes: {
        // The CREATE TYPE / CREATE DOMAIN texts of the types table, in row order. Types that do
        // not load are a warning, never an open failure: the types before the first bad one stay.
        auto table = st.loading->get_btree_table(kTypesTable);
        if (!table || table->root_page <= 0) {
          st.phase = Phase::LoadingStats;
          break;
        }
        size_t sql_column = 1;
        for (size_t i = 0; i < table->columns.size(); ++i)
          if (table->columns[i].name && eq_ignore_ascii_case(*table->columns[i].name, "sql")) sql_column = i;
        if (!st.types_scan) {
          st.types_scan = std::make_unique<schema::TableRowScan>(st.pager, table->root_page);
          st.type_texts.clear();
        }
        auto read = st.types_scan->step([&](const ImmutableRecord& rec) -> Result<void> {
          auto v = rec.get_value_opt(sql_column);
          if (!v || !v->is_text()) return make_error(NerthError::ConversionError("Expected text value"));
          st.type_texts.emplace_back(v->as_text());
          return {};
        });
        if (read && read->is_io()) return std::move(*read).take_io();
        st.types_scan.reset();
        if (read && !st.type_texts.empty()) {
          bool all = true;
          for (const std::string& sql : st.type_texts)
            if (!(all = st.loading->add_type_from_sql(sql).has_value())) break;
          if (all) st.loading->resolve_all_custom_type_affinities();
        }
        st.type_texts.clear();
        st.phase = Phase::LoadingStats;
        break;
      }
      case Phase::LoadingStats: {
        // Statistics that cannot be read leave the planner without them; the open goes on.
        auto read = schema::read_analyze_stats_nonblock(*st.loading, st.pager, st.stats);
        if (read && read->is_io()) return std::move(*read).take_io();
        if (read) st.loading->analyze_stats = std::move(st.stats.stats);
        st.stats = schema::ReadAnalyzeStatsState{};
        storage::pager::end_read_tx(*st.pager);
        if (st.read_version == 255) {
          st.phase = Phase::BootstrapMvStore;
          break;
        }
        publish_loaded_schema(st);
        return R::Done(std::move(st.db));
      }
      case Phase::BootstrapMvStore: {
        // MVCC mode: the store is built and the logical log replayed before anyone connects.
        // Then, once the store and the schema are the database's, the sequences are recovered on
        // a connection of the bootstrap's own.
        Database& db = *st.db;
        if (!st.mv_bootstrap) st.mv_bootstrap = std::make_unique<MvStoreBootstrap>(db, *st.loading, st.pager);
        if (!db.mv_store()) {
          auto booted = st.mv_bootstrap->step();
          if (booted && booted->is_io()) return std::move(*booted).take_io();
          if (!booted) {
            st.mv_bootstrap.reset();
            return std::unexpected(std::move(booted).error());
          }
          db.set_mv_store(st.mv_bootstrap->store);
          db.mvcc_schema_stale_.store(st.mv_bootstrap->replayed, std::memory_order_release);
          std::lock_guard g(db.schema_mutex_);
          db.set_schema_locked(std::move(st.loading));
        }
        auto recovered = st.mv_bootstrap->recover_sequences(st.db);
        if (recovered && recovered->is_io()) return std::move(*recovered).take_io();
        if (!recovered && !recovered.error().is(NerthError::Kind::Busy) &&
            !recovered.error().is(NerthError::Kind::BusySnapshot)) {
          st.mv_bootstrap.reset();
          return std::unexpected(std::move(recovered).error());
        }
        // Busy: the first connection tries again.
        st.mv_bootstrap.reset();
        st.phase = OpenDbAsyncState::Phase::Done;
        st.pager.reset();
        return R::Done(std::move(st.db));
      }
      case Phase::Done:
        VANTU_PANIC("open_with_flags_bypass_registry_async called after completion");
    }
  }
}

void Database::publish_loaded_schema(OpenDbAsyncState& st) {
  {
    std::lock_guard g(st.db->schema_mutex_);
    st.db->set_schema_locked(std::move(st.loading));
  }
  st.phase = OpenDbAsyncState::Phase::Done;
  st.pager.reset();
}

// ---- Close ----

Database::~Database() { checkpoint_at_last_close(); }

void Database::checkpoint_at_last_close() {
  // Only a Database the registry handed out is the process's one Database of its file; only a
  // writable log in WAL mode with something in it has anything to copy back.
  if (!registry_id_ || is_readonly() || skip_close_checkpoint_ || !shared_wal_ || !shared_wal_->enabled() ||
      !shared_wal_->file())
    return;
  if (mv_store_ || has_pending_page1()) return;
  auto wal_size = shared_wal_->file()->size();
  if (!wal_size || *wal_size == 0) return;
  // While the log is copied back, the registry entry is a placeholder: an open of the file in
  // the meantime waits for it, and one that already reopened the file keeps the log as it is.
  Registry& r = registry();
  {
    std::lock_guard g(r.mutex);
    r.forget_other_process();
    auto it = r.entries.find(*registry_id_);
    if (it == r.entries.end() || it->second.placeholder || !it->second.db.expired()) return;
    it->second.placeholder = true;
  }
  // Errors are dropped: a checkpoint that fails part-way leaves the log, which still holds every
  // committed frame, to be read at the next open.
  if (auto pager = init_pager(); pager && (*pager)->wal() && (*pager)->wal()->should_checkpoint_on_close()) {
    auto done = (*pager)->blocking_checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt},
                                              storage::wal::SyncMode::Full);
    (void)done;
  }
  release_placeholder(*registry_id_);
}

// ---- Pagers and connections ----

std::shared_ptr<storage::wal::WalFile> Database::make_wal_file() const {
  if (wal_coordination_)
    return storage::wal::ShmWalCoordination::new_with_shared_coordination(io_, shared_wal_, wal_coordination_,
                                                                          buffer_pool_);
  return std::make_shared<storage::wal::WalFile>(io_, shared_wal_, buffer_pool_);
}

Result<IOResult<std::shared_ptr<Pager>>> Database::init_pager_nonblock(InitState& st) {
  using R = IOResult<std::shared_ptr<Pager>>;
  using P = InitState::Phase;
  if (st.phase == P::Initial) {
    st.header.reset();
    st.read.reset();
    st.pager.reset();
    st.encrypted_page1.reset();
    st.encrypted_page_size = 0;
    st.phase = P::ReadHeader;
  }
  auto log_has_frames = [](const WalFileShared& w) {
    return w.enabled() && w.initialized() && w.load_snapshot().max_frame > 0;
  };
  if (st.phase == P::ReadHeader) {
    if (storage::pager::PageRef pending = init_page_1_->load()) {
      // Not written yet: the size a connection may already have set for the new file.
      st.page_size = DatabaseHeader::view(pending->get().bytes()).page_size.get();
    } else if (shared_wal_ && shared_wal_->enabled() && shared_wal_->initialized() &&
               shared_wal_->header().page_size != 0 && TRY(db_file_->size()) == 0) {
      // Page 1 is in the log alone (the file was empty when opened): the log's page size is set
      // below.
      st.page_size = 4096;
    } else {
      if (!st.read) {
        st.header = make_buffer(Buffer(std::vector<uint8_t>(512)));
        st.header_bytes = std::make_shared<int64_t>(0);
        st.read = TRY(db_file_->read_header(Completion::new_read(
            st.header, [got = st.header_bytes](ReadOutcome o) -> std::optional<CompletionError> {
              if (!o) return std::nullopt;
              *got = o->bytes_read;
              if (o->bytes_read < 512) return CompletionError(CompletionError::ShortRead{1, 512, uint64_t(o->bytes_read)});
              return std::nullopt;
            })));
      }
      if (!st.read->finished()) return IOCompletions::Single(*st.read);
      auto bytes = st.header->as_slice();
      // A page 1 written by the cipher needs the key (even when the file is cut short).
      if (!key_ && *st.header_bytes >= 5 && std::memcmp(bytes.data(), "Vantu", 5) == 0) {
        st.phase = P::Initial;
        return make_error(NerthError::InvalidArgument("Database is encrypted but no encryption options provided"));
      }
      if (!st.read->succeeded()) {
        auto e = st.read->get_error();
        st.phase = P::Initial;
        if (e) return make_error(NerthError::CompletionError(*e));
        return make_error(NerthError::InternalError("database header read failed"));
      }
      // Not a database at all: say so before reading numbers out of arbitrary bytes.
      const bool magic = std::memcmp(bytes.data(), storage::sqlite3_ondisk::kSqliteMagic, 16) == 0 ||
                         (key_ && std::memcmp(bytes.data(), "Vantu", 5) == 0);
      uint32_t ps = uint32_t(bytes[16]) << 8 | bytes[17];
      if (ps == 1) ps = 65536;
      st.page_size = ps;
      if (!magic || !valid_page_size(ps)) {
        // The file's page 1 is damaged. A log holding committed frames may still hold the newest
        // page 1 (a write of page 1 torn during a checkpoint leaves this): the page size then
        // comes from the log, and page 1 is read through it below.
        st.header_magic = magic;
        st.header_page_size = ps;
        st.phase = P::AdoptLog;
      }
    }
    if (st.phase == P::ReadHeader) st.phase = P::CheckKey;
  }
  if (st.phase == P::AdoptLog) {
    // Opens the log (if not open yet; probed read-only first, so that no log is made beside a
    // file that never had one) and scans it; page 1 and the page size come from it when it holds
    // committed frames.
    if (!shared_wal_->enabled() && !st.wal_build) {
      storage::wal::OpenSharedWal probe =
          TRY(WalFileShared::open_shared_if_exists_begin(io_, wal_path_, open_flags_ | OpenFlags::ReadOnly));
      if (std::holds_alternative<storage::wal::BuildSharedWal>(probe)) {
        storage::wal::OpenSharedWal begun = TRY(WalFileShared::open_shared_if_exists_begin(io_, wal_path_, open_flags_));
        if (auto* ready = std::get_if<0>(&begun)) {
          shared_wal_ = std::move(*ready);
        } else {
          st.wal_build = std::make_shared<storage::wal::BuildSharedWal>(std::move(std::get<1>(begun)));
        }
      }
    }
    if (st.wal_build) {
      auto scanned = st.wal_build->poll();
      if (!scanned) {
        st.wal_build.reset();
        st.phase = P::Initial;
        return std::unexpected(std::move(scanned).error());
      }
      if (scanned->is_io()) return std::move(*scanned).take_io();
      shared_wal_ = std::move(*scanned).take();
      st.wal_build.reset();
    }
    if (!log_has_frames(*shared_wal_)) {
      st.phase = P::Initial;
      if (!st.header_magic) return make_error(NerthError::NotADB());
      return make_error(NerthError::Corrupt(fmt::format("invalid page size in database header: {}", st.header_page_size)));
    }
    st.page_size = shared_wal_->header().page_size;
    st.phase = P::CheckKey;
  }
  if (st.phase == P::CheckKey) {
    // With a key the file must be encrypted with it: its header names the cipher and leaves room
    // for it, and its page 1 decrypts. A new file (nothing read) is encrypted when first written.
    if (key_ && cipher_) {
      if (!st.encrypted_page1) {
        std::span<const uint8_t> prefix;
        if (st.header) prefix = st.header->as_slice().first(size_t(std::clamp<int64_t>(*st.header_bytes, 0, 100)));
        auto seen = enc::check_encrypted_prefix(prefix, *cipher_, st.page_size);
        if (!seen) {
          st.phase = P::Initial;
          return std::unexpected(std::move(seen).error());
        }
        st.encrypted_page_size = seen->check_page1 ? uint32_t(seen->page_size) : 0;
        if (seen->check_page1) {
          st.encrypted_page1 = make_buffer(Buffer(std::vector<uint8_t>(seen->page_size, 0)));
          st.read = TRY(db_file_->read_page(1, storage::IOContext::none(), Completion::new_read(st.encrypted_page1, nullptr)));
        }
      }
      if (st.encrypted_page1) {
        if (!st.read->finished()) return IOCompletions::Single(*st.read);
        if (!st.read->succeeded()) {
          auto e = st.read->get_error();
          st.phase = P::Initial;
          if (e) return make_error(NerthError::CompletionError(*e));
          return make_error(NerthError::InternalError("reading page 1 failed"));
        }
        auto checked = enc::check_encrypted_page1(st.encrypted_page1->as_slice(), *cipher_, *key_);
        st.encrypted_page1.reset();
        if (!checked) {
          st.phase = P::Initial;
          return std::unexpected(std::move(checked).error());
        }
      }
    }
    st.phase = P::BuildPager;
  }
  if (st.phase == P::BuildPager) {
    bool size_fixed = !has_pending_page1();
    if (shared_wal_->enabled() && shared_wal_->initialized()) {
      const uint32_t wal_ps = shared_wal_->header().page_size;
      if (wal_ps != 0) {
        if (!valid_page_size(wal_ps)) return make_error(NerthError::Corrupt(fmt::format("invalid page size in WAL: {}", wal_ps)));
        st.page_size = wal_ps;
        size_fixed = true;
      }
    }
    // The pool's page size is set once for the life of the Database. A file not written yet may
    // still get another page size (PRAGMA page_size); its pool is sized when page 1 is written.
    if (size_fixed) TRY(buffer_pool_->finalize_with_page_size(st.page_size));
    auto pager = std::make_shared<Pager>(db_file_, io_, storage::pager::PageCache(), buffer_pool_, init_lock_, init_page_1_);
    if (shared_wal_->enabled()) pager->set_wal(make_wal_file());
    pager->set_page_size(st.page_size);
    if (key_ && cipher_) {
      pager->set_enable_encryption(true);
      TRY(enc::install_encryption(*pager, *cipher_, *key_,
                                  st.encrypted_page_size != 0 ? st.encrypted_page_size : pager->page_size()));
    }
    if (pager->wal()) {
      auto began = pager->begin_read_tx();
      if (!began && began.error().is(NerthError::Kind::Busy)) {
        io_->yield_now();
        began = pager->begin_read_tx();
      }
      if (!began) return std::unexpected(std::move(began).error());
    }
    st.read_tx = pager->wal() != nullptr;
    st.pager = std::move(pager);
    st.phase = P::ReadPage1;
  }
  // ReadPage1: page 1 through the new pager, for the auto-vacuum mode.
  if (!has_pending_page1()) {
    auto page = st.pager->read_header_page();
    if (!page) {
      if (st.read_tx) storage::pager::end_read_tx(*st.pager);
      st.phase = P::Initial;
      return std::unexpected(std::move(page).error());
    }
    if (page->is_io()) return std::move(*page).take_io();
    const DatabaseHeader& h = DatabaseHeader::view(page->value()->get().bytes());
    using storage::pager::AutoVacuumMode;
    st.pager->set_auto_vacuum_mode(h.vacuum_mode_largest_root_page.get() == 0 ? AutoVacuumMode::None
                                   : h.incremental_vacuum_enabled.get() != 0 ? AutoVacuumMode::Incremental
                                                                              : AutoVacuumMode::Full);
  }
  if (key_ && cipher_) {
    // Page 1 is cached now (or only in memory): the reserved bytes are known without a wait.
    if (auto room = enc::check_encryption_reserve(*st.pager, *cipher_); !room) {
      if (st.read_tx) storage::pager::end_read_tx(*st.pager);
      st.phase = P::Initial;
      return std::unexpected(std::move(room).error());
    }
  }
  if (st.read_tx) storage::pager::end_read_tx(*st.pager);
  st.phase = P::Initial;
  return R::Done(std::move(st.pager));
}

Result<std::shared_ptr<Pager>> Database::init_pager() {
  InitState st;
  return IOExt::block(*io_, [&] { return init_pager_nonblock(st); });
}

Result<std::shared_ptr<Connection>> Database::connect_capturing_portable_changes() {
  auto conn = TRY(connect());
  conn->enable_portable_changes();
  return conn;
}

Result<std::shared_ptr<Connection>> Database::connect() {
  install_private_sql_sessions();
  std::shared_ptr<Pager> pager = TRY(init_pager());
  int32_t cache_size = -2000;
  if (!has_pending_page1()) {
    auto began = pager->wal() ? IOExt::block(*io_, [&] { return pager->begin_read_tx(); }) : Result<bool>(false);
    if (began) {
      auto v = IOExt::block(*io_, [&] {
        return pager->with_header([](const DatabaseHeader& h) { return int32_t(h.default_page_cache_size.get()); });
      });
      if (v && *v != 0) cache_size = *v;
      storage::pager::end_read_tx(*pager);
    }
  }
  auto conn = std::make_shared<Connection>(shared_from_this(), std::move(pager), cache_size);
  conn->install_hooks();
  if (take_mvcc_schema_stale()) {
    // The logical log changed the schema table since the file was written: the schema the open
    // loaded from the file is read again through the store.
    if (auto r = conn->reparse_schema(); !r) {
      mvcc_schema_stale_.store(true, std::memory_order_release);
      return std::unexpected(std::move(r).error());
    }
    replace_schema(conn->schema());
  }
  if (auto store = mv_store(); store && !store->sequences_recovered.exchange(true, std::memory_order_acq_rel)) {
    // The bootstrap recovers the sequences; when a transaction was in its way, the first
    // connection does. Another connection's transaction in the way: the next connection tries again.
    if (auto r = recover_mvcc_sequences(*conn); !r) {
      store->sequences_recovered.store(false, std::memory_order_release);
      if (!r.error().is(NerthError::Kind::Busy) && !r.error().is(NerthError::Kind::BusySnapshot))
        return std::unexpected(std::move(r).error());
    }
  }
  return conn;
}

}  // namespace vantu::core
