// The errors of the persistence layer: PersistenceError, the error of every operation on the
// metadata database "app.db" (which part failed, and the text of the failure it carries: the
// engine's, the operating system's, the migration run's, the desktop shell's, the JSON reader's or
// the secret service's), and MigrationError, the error of the migration run.
//
// Invariant: each display text is the carried text, with nothing before or after it; a checksum
// mismatch names the migration's version and name and both checksums.
// Plain values; safe to move between threads.
#pragma once

#include <cstdint>
#include <string>

namespace veldorn::persistence {

struct PersistenceError {
  enum class Kind { Database, Io, Migration, AppDataDir, Json, SecretService };
  Kind kind;
  std::string text;

  const std::string& display() const { return text; }

  static PersistenceError database(std::string text) { return {Kind::Database, std::move(text)}; }
  static PersistenceError secret_service(std::string text) { return {Kind::SecretService, std::move(text)}; }
  static PersistenceError json(std::string text) { return {Kind::Json, std::move(text)}; }
};

struct MigrationError {
  enum class Kind { Database, ChecksumMismatch };
  Kind kind;
  std::string text;  // Database: the engine's text
  int64_t version = 0;
  std::string name, expected, actual;  // ChecksumMismatch

  static MigrationError database(std::string text) { return {Kind::Database, std::move(text), 0, {}, {}, {}}; }
  static MigrationError checksum_mismatch(int64_t version, std::string name, std::string expected, std::string actual);
  const std::string& display() const { return text; }
  PersistenceError into_persistence() const { return {PersistenceError::Kind::Migration, text}; }
};

}  // namespace veldorn::persistence
