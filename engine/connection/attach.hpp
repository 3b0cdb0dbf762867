// The connection's databases besides main: the temporary database (index 1, "temp") and the
// databases attached with ATTACH (index 2 and up, each under an alias), with the database URI
// options ATTACH reads.
//
// Catalog: alias -> index -> (shared Database, this connection's pager, read-only flag). Aliases
// are stored lower-cased and looked up lower-cased; a new database takes the lowest free index
// from 2. The temporary database is made on first use, in memory or in "vantudb-temp.db" inside a
// fresh temporary directory (as the temp-store setting says), and goes with the connection or when
// that setting changes; its directory goes with it.
//
// Schemas: a statement that changes the schema of a database other than main edits the
// connection's own copy of it; the copy replaces the Database's shared schema when that database's
// transaction commits and is dropped when it rolls back.
//
// Invariants:
//   1. The catalog's name and index maps hold the same indexes, all >= 2.
//   2. A database attached read-only (mode=ro, or a read-only main database) refuses writes even
//      when the same file is open read-write elsewhere in the process.
//   3. Attached databases run in WAL mode beside a main database in WAL mode: ATTACH refuses a
//      database in MVCC mode on either side (a journal-mode mismatch with its own message).
// Used by the connection's thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/connection/database.hpp"
#include "engine/error.hpp"
#include "engine/translate/resolver.hpp"

namespace vantu::core {

// A database name: a plain path, or a URI file:path?key=value&...#fragment.
struct OpenOptions {
  enum class Mode : uint8_t { ReadOnly = 0, ReadWrite = 1, Memory = 2, ReadWriteCreate = 3 };
  std::string path;
  std::optional<std::string> vfs;
  std::optional<std::string> modeof;
  std::optional<std::string> cipher;
  std::optional<std::string> hexkey;
  std::optional<std::string> authority;
  bool cache = false;      // cache=shared
  bool immutable = false;  // immutable=1
  Mode mode = Mode::ReadWriteCreate;

  // InvalidArgument for an unknown mode or an authority other than "" and "localhost".
  static Result<OpenOptions> parse(std::string_view text);
};

// Percent decoding of a URI part: "%XX" becomes the byte; a malformed escape stays as written;
// invalid UTF-8 in the result becomes U+FFFD.
std::string decode_percent(std::string_view text);

// A uniquely named directory, removed with everything in it when released.
class ConnectionTempDir {
 public:
  // Inside VANTU_TMPDIR, else SQLITE_TMPDIR, else the system's temporary directory.
  static Result<std::unique_ptr<ConnectionTempDir>> create();
  ~ConnectionTempDir();
  ConnectionTempDir(const ConnectionTempDir&) = delete;
  ConnectionTempDir& operator=(const ConnectionTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  explicit ConnectionTempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A database other than main as the connection holds it.
struct OtherDatabase {
  // Declared first, so that it goes last: the directory outlives the database file in it.
  std::unique_ptr<ConnectionTempDir> dir;
  std::string name;
  std::shared_ptr<Database> db;
  std::shared_ptr<Pager> pager;
  bool read_only = false;
  // The temp-store setting the temporary database was made under.
  uint8_t temp_store = 0;
};

class DatabaseCatalog {
 public:
  // The lowest free index (from 2); the alias must not be present.
  size_t insert(OtherDatabase entry);
  std::optional<size_t> index_of(std::string_view alias) const;
  OtherDatabase* get(size_t index);
  const OtherDatabase* get(size_t index) const;
  // The freed index, none when the alias is not attached.
  std::optional<size_t> remove(std::string_view alias);
  std::vector<size_t> indexes() const;

 private:
  std::map<std::string, size_t, std::less<>> names_;
  std::map<size_t, OtherDatabase> entries_;
};

// The compiler's view of a connection's temporary and attached databases.
class ConnectionDatabasesView final : public ConnectionDatabases {
 public:
  explicit ConnectionDatabasesView(const Connection& conn) : conn_(conn) {}
  bool has_temp_database() const override;
  std::shared_ptr<const schema::Schema> temp_schema() const override;
  std::shared_ptr<const schema::Schema> connection_schema(size_t id) const override;
  std::shared_ptr<const schema::Schema> attached_schema(size_t id) const override;
  std::optional<AttachedDatabaseRef> attached_database(std::string_view name) const override;
  std::vector<size_t> attached_database_ids() const override;
  std::optional<std::string> attached_database_name(size_t id) const override;

 private:
  const Connection& conn_;
};

// What a Connection keeps of its databases besides main.
struct ConnectionOtherDatabases {
  explicit ConnectionOtherDatabases(const Connection& conn) : view(conn) {}
  DatabaseCatalog catalog;
  std::optional<OtherDatabase> temp;
  // The connection's own schema copies, edited by the open transaction, by database index.
  std::map<uint32_t, std::shared_ptr<Schema>> schemas;
  ConnectionDatabasesView view;
};

}  // namespace vantu::core
