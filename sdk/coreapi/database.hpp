// The core layer's database side: the configuration record, the parsing of its experimental
// features list, and the shared database handle with its re-entrant open, its I/O back end and its
// connect.
//
// Open phases (each call of `open` advances them as far as it can):
//   Init --back end chosen, features parsed--> Opening --engine open done--> Opened
// A failure in Init stays in Init. A failure in Opening goes back to Init with a fresh engine open
// state, so the next call starts over instead of resuming an attempt the engine abandoned.
// Opened is final: later calls return done without touching the engine.
//
// Invariants:
//   1. In Opening and Opened the back end and the parsed features are set; the database slot is
//      filled exactly in Opened.
//   2. The file is opened by the engine's registry-aware open, so opening a file this process
//      already has open never opens (and closes) a second descriptor.
// Thread-safety: open, io and connect may be called from any thread; three mutexes serialise
// them (lock order: open state, database slot, I/O slot).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/connection/database.hpp"
#include "sdk/coreapi/error.hpp"

namespace vantu::coreapi {

class VantuConnection;

using ExperimentalFeatures = core::DatabaseOpts;
using core::EncryptionOpts;

struct VantuDatabaseConfig {
  std::string path;
  // Comma-separated feature names.
  std::optional<std::string> experimental_features;
  std::optional<EncryptionOpts> encryption;
  // Back end by name: "memory", "syscall" or "io_uring".
  std::optional<std::string> vfs;
  // A back end supplied by the host; `vfs` is then not consulted.
  std::shared_ptr<core::IO> io;
  // Pending I/O goes back to the caller instead of being waited for.
  bool async_io = false;
  // Opened read-only: nothing is written, no file is created and no whole-file lock is taken.
  bool read_only = false;

  // The switches the features list names; unknown and empty names are ignored.
  ExperimentalFeatures database_opts() const;
};

// Whether a database this process has open through the system-call back end holds the whole-file
// lock on the file `fd` is open on (the system reports that lock without a process id).
bool whole_file_lock_held_here(int fd);

class VantuDatabase {
 public:
  static std::shared_ptr<VantuDatabase> create(VantuDatabaseConfig config);

  // Done once the database is open (and on every later call); with async_io, pending I/O comes
  // back to the caller, who waits for it through io() and calls again.
  VResult<core::IOResult<void>> open();
  // Misuse "io must be opened" before the first open chose the back end.
  VResult<std::shared_ptr<core::IO>> io();
  // Misuse "database must be opened first" before the open completed.
  VResult<std::shared_ptr<VantuConnection>> connect();
  const VantuDatabaseConfig& config() const { return config_; }

  explicit VantuDatabase(VantuDatabaseConfig config) : config_(std::move(config)) {}

 private:
  enum class Phase : uint8_t { Init, Opening, Opened };
  VResult<void> init_locked();

  const VantuDatabaseConfig config_;
  std::mutex open_mutex_;
  Phase phase_ = Phase::Init;
  std::unique_ptr<core::OpenDbAsyncState> engine_state_ = std::make_unique<core::OpenDbAsyncState>();
  std::shared_ptr<core::IO> open_io_;
  core::OpenFlags open_flags_ = core::OpenFlags::Create;
  ExperimentalFeatures opts_;
  std::mutex db_mutex_;
  std::shared_ptr<core::Database> db_;
  std::mutex io_mutex_;
  std::shared_ptr<core::IO> io_;
};

}  // namespace vantu::coreapi
