// The core layer's database handle (see database.hpp).
#include "sdk/coreapi/database.hpp"

#include "engine/connection/connection.hpp"
#include "engine/io/io_uring.hpp"
#include "engine/io/memory.hpp"
#include "engine/io/unix.hpp"
#include "sdk/coreapi/statement.hpp"

namespace vantu::coreapi {

namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool whole_file_lock_held_here(int fd) { return core::unix_whole_file_lock_held_here(fd); }

ExperimentalFeatures VantuDatabaseConfig::database_opts() const {
  ExperimentalFeatures f;
  if (!experimental_features) return f;
  std::string_view rest = *experimental_features;
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view name = trim(rest.substr(0, comma));
    if (name == "views") f.views = true;
    else if (name == "custom_types") f.custom_types = true;
    else if (name == "encryption") f.encryption = true;
    else if (name == "index_method") f.index_method = true;
    else if (name == "autovacuum") f.autovacuum = true;
    else if (name == "vacuum") f.vacuum = true;
    else if (name == "attach") f.attach = true;
    else if (name == "generated_columns") f.generated_columns = true;
    else if (name == "multiprocess_wal") f.multiprocess_wal = true;
    else if (name == "without_rowid") f.without_rowid = true;
    else if (name == "mvcc_passive_checkpoint") f.mvcc_passive_checkpoint = true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return f;
}

std::shared_ptr<VantuDatabase> VantuDatabase::create(VantuDatabaseConfig config) {
  return std::make_shared<VantuDatabase>(std::move(config));
}

VResult<void> VantuDatabase::init_locked() {
  std::lock_guard db_lock(db_mutex_);
  std::shared_ptr<core::IO> io;
  if (config_.io) {
    io = config_.io;
  } else if (config_.vfs) {
    const std::string& vfs = *config_.vfs;
    if (vfs == "io_uring") {
      auto uring = core::UringIO::create();
      if (!uring)
        return std::unexpected(VantuError(VantuError::Code::Error, "unable to create io_uring backend: " + uring.error().to_string()));
      io = *uring;
    } else if (vfs == "experimental_win_iocp") {
      return std::unexpected(VantuError(VantuError::Code::Error, "win_iocp is only available on Windows targets"));
    } else {
      // The built-in back ends, then the VFS modules extensions registered in this process.
      auto named = core::Database::io_for_vfs(vfs);
      if (!named) return std::unexpected(VantuError::from(std::move(named).error()));
      io = std::move(*named);
    }
  } else if (config_.path == ":memory:") {
    io = std::make_shared<core::MemoryIO>();
  } else {
    io = std::make_shared<core::UnixIO>();
  }
  {
    std::lock_guard io_lock(io_mutex_);
    io_ = io;
  }
  const ExperimentalFeatures opts = config_.database_opts();
  if (config_.encryption && !opts.encryption)
    return std::unexpected(VantuError(VantuError::Code::Error,
                                      "encryption is experimental and must be explicitly enabled through experimental features list"));
  if (config_.read_only)
    open_flags_ = core::OpenFlags::ReadOnly;
  else
    open_flags_ = opts.multiprocess_wal ? core::OpenFlags::Create | core::OpenFlags::NoFileLock : core::OpenFlags::Create;
  open_io_ = std::move(io);
  opts_ = opts;
  engine_state_ = std::make_unique<core::OpenDbAsyncState>();
  phase_ = Phase::Opening;
  return {};
}

VResult<core::IOResult<void>> VantuDatabase::open() {
  std::unique_lock lock(open_mutex_);
  for (;;) {
    switch (phase_) {
      case Phase::Opened: return core::IOResult<void>::Done();
      case Phase::Init: {
        auto r = init_locked();
        if (!r) return std::unexpected(std::move(r).error());
        lock.unlock();
        lock.lock();
        break;
      }
      case Phase::Opening: {
        auto r = core::Database::open_with_flags_async(*engine_state_, open_io_, config_.path, open_flags_, opts_, config_.encryption);
        if (!r) {
          // The engine abandoned this attempt: the next call starts over.
          engine_state_ = std::make_unique<core::OpenDbAsyncState>();
          phase_ = Phase::Init;
          return std::unexpected(VantuError::from(std::move(r).error()));
        }
        if (r->is_done()) {
          std::lock_guard db_lock(db_mutex_);
          db_ = std::move(*r).take();
          phase_ = Phase::Opened;
          return core::IOResult<void>::Done();
        }
        core::IOCompletions pending = std::move(*r).take_io();
        if (config_.async_io) return core::IOResult<void>::IO(std::move(pending));
        if (auto w = open_io_->wait_for_completion(pending.completion); !w) {
          engine_state_ = std::make_unique<core::OpenDbAsyncState>();
          phase_ = Phase::Init;
          return std::unexpected(VantuError::from(std::move(w).error()));
        }
        lock.unlock();
        lock.lock();
        break;
      }
    }
  }
}

VResult<std::shared_ptr<core::IO>> VantuDatabase::io() {
  std::lock_guard g(io_mutex_);
  if (!io_) return std::unexpected(VantuError(VantuError::Code::Misuse, "io must be opened"));
  return io_;
}

VResult<std::shared_ptr<VantuConnection>> VantuDatabase::connect() {
  std::lock_guard g(db_mutex_);
  if (!db_) return std::unexpected(VantuError(VantuError::Code::Misuse, "database must be opened first"));
  if (config_.encryption) {
    auto key = core::storage::encryption::EncryptionKey::from_hex_string(config_.encryption->hexkey);
    if (!key) return std::unexpected(VantuError::from(std::move(key).error()));
  }
  auto conn = db_->connect();
  if (!conn) return std::unexpected(VantuError::from(std::move(conn).error()));
  return std::make_shared<VantuConnection>(std::move(*conn), config_.async_io);
}

}  // namespace vantu::coreapi
