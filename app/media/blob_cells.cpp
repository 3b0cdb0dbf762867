// BLOB previews, inspections, reads, downloads and materialisation over the embedding interface.
//
// A partial file moves through: created (new, 0600) -> written -> synced and closed -> linked to the
// target -> its own name removed. Only the last state is left on success; on any failure before it
// the partial name is removed, and a target linked by this run is removed again when the partial
// name cannot be.
#include "app/media/blob_cells.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace veldorn::media {

namespace fs = std::filesystem;
using database::table::RowIdentityStrategy;
using vantu::coreapi::StepOutcome;
using vantu::coreapi::VantuError;
using Value = vantu::core::Value;

namespace {

constexpr uint64_t kMaxPreviewBytes = 1'048'576;
constexpr uint64_t kMaxBindable = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

Millis now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<Millis>(ms);
}

Value integer(uint64_t v) { return Value::integer(static_cast<int64_t>(std::min(v, kMaxBindable))); }

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

BackendError database_error(const VantuError& e) { return BackendError::Validation{e.message()}; }

BackendError errno_error(int err) { return io_error(std::error_code(err, std::generic_category())); }

// --- SQL text ------------------------------------------------------------------------------------

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string table_identifier(const TableRef& table) {
  if (table.schema && !is_blank(*table.schema)) return quote_identifier(*table.schema) + "." + quote_identifier(table.name);
  return quote_identifier(table.name);
}

bool ascii_equal_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The quoted column that identifies the row, and the row's key.
struct RowCondition {
  std::string column;
  int64_t key = 0;
};

MediaResult<RowCondition> row_condition(const RowIdentityValue& identity, const TableMetadataDto& metadata) {
  const auto& strategy = metadata.row_identity.value;
  if (const auto* id = std::get_if<RowIdentityValue::RowId>(&identity.value);
      id && std::holds_alternative<RowIdentityStrategy::RowId>(strategy)) {
    // The first of the rowid's names that no column of the table has taken.
    for (std::string_view alias : {"rowid", "_rowid_", "oid"}) {
      bool taken = false;
      for (const TableColumnDto& c : metadata.columns) taken = taken || ascii_equal_ci(c.name, alias);
      if (!taken) return RowCondition{quote_identifier(alias), id->value};
    }
    return std::unexpected(services::invalid_input("This table does not expose an editable rowid alias.", "row_identity"));
  }
  const auto* key = std::get_if<RowIdentityValue::IntegerPrimaryKey>(&identity.value);
  const auto* pk = std::get_if<RowIdentityStrategy::IntegerPrimaryKey>(&strategy);
  if (key && pk && key->column == pk->column) return RowCondition{quote_identifier(key->column), key->value};
  return std::unexpected(services::invalid_input("Row identity does not match the selected table metadata.", "row_identity"));
}

// Everything a statement about one cell needs: the quoted column, table and row condition.
struct CellSql {
  std::string column;
  std::string table;
  RowCondition row;
};

MediaResult<CellSql> cell_sql(const TableMetadataDto& metadata, const BlobCellLocator& locator) {
  if (auto ok = ensure_raw_blob_access_allowed(metadata, locator.column); !ok) return std::unexpected(ok.error());
  auto row = row_condition(locator.row_identity, metadata);
  if (!row) return std::unexpected(row.error());
  return CellSql{quote_identifier(locator.column), table_identifier(locator.table), std::move(*row)};
}

// --- Statements ----------------------------------------------------------------------------------

using Row = std::vector<Value>;

// Runs `sql` with `params` and gives its first row, or none when it has no row.
MediaResult<std::optional<Row>> first_row(VantuConnection& conn, std::string_view sql, std::vector<Value> params) {
  auto st = conn.prepare_single(sql);
  if (!st) return std::unexpected(database_error(st.error()));
  for (size_t i = 0; i < params.size(); ++i)
    if (auto b = st->bind_positional(i + 1, std::move(params[i])); !b) return std::unexpected(database_error(b.error()));
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(database_error(step.error()));
    if (*step == StepOutcome::Io) {
      if (auto io = st->run_io(); !io) return std::unexpected(database_error(io.error()));
      continue;
    }
    if (*step == StepOutcome::Done) return std::optional<Row>();
    Row row;
    for (size_t i = 0; i < st->column_count(); ++i) {
      auto v = st->row_value(i);
      if (!v) return std::unexpected(database_error(v.error()));
      row.push_back(std::move(*v));
    }
    return std::optional<Row>(std::move(row));
  }
}

MediaResult<void> execute(VantuConnection& conn, std::string_view sql) {
  auto st = conn.prepare_single(sql);
  if (!st) return std::unexpected(database_error(st.error()));
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(database_error(step.error()));
    if (*step == StepOutcome::Done) return {};
    if (*step == StepOutcome::Io)
      if (auto io = st->run_io(); !io) return std::unexpected(database_error(io.error()));
  }
}

// A read transaction rolled back unless committed; it keeps its connection alive.
class ReadTransaction {
 public:
  static MediaResult<ReadTransaction> begin(std::shared_ptr<VantuConnection> conn) {
    if (auto r = execute(*conn, "BEGIN"); !r) return std::unexpected(r.error());
    return ReadTransaction(std::move(conn));
  }
  ReadTransaction(ReadTransaction&& o) noexcept = default;
  ReadTransaction& operator=(ReadTransaction&&) = delete;
  ~ReadTransaction() {
    if (conn_) (void)execute(*conn_, "ROLLBACK");
  }
  MediaResult<void> commit() {
    std::shared_ptr<VantuConnection> conn = std::move(conn_);
    conn_.reset();
    if (auto r = execute(*conn, "COMMIT"); !r) {
      (void)execute(*conn, "ROLLBACK");
      return r;
    }
    return {};
  }

 private:
  explicit ReadTransaction(std::shared_ptr<VantuConnection> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<VantuConnection> conn_;
};

uint64_t non_negative(const Value& v) { return v.is_integer() && v.as_integer() >= 0 ? static_cast<uint64_t>(v.as_integer()) : 0; }

// --- Files ---------------------------------------------------------------------------------------

// A partial file this run created; removed on destruction unless published.
class PartialFile {
 public:
  // A new file at `path` (never an existing file or a symbolic link), or the errno of the failure.
  static std::expected<PartialFile, int> open_new(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno);
    return PartialFile(path, fd);
  }
  static MediaResult<PartialFile> create(const fs::path& path) {
    auto f = open_new(path);
    if (!f) return std::unexpected(errno_error(f.error()));
    return std::move(*f);
  }
  PartialFile(PartialFile&& o) noexcept
      : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)), armed_(std::exchange(o.armed_, false)) {}
  PartialFile& operator=(PartialFile&&) = delete;
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
    if (armed_) ::unlink(path_.c_str());
  }

  MediaResult<void> write(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno_error(errno));
      if (n == 0) return std::unexpected(errno_error(EIO));
      bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return {};
  }

  // Makes the content durable before it gets a public name.
  MediaResult<void> sync_and_close() {
    int fd = std::exchange(fd_, -1);
    if (::fsync(fd) != 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(errno_error(err));
    }
    if (::close(fd) != 0) return std::unexpected(errno_error(errno));
    return {};
  }

  // Gives the content the name `target` (never replacing a file there) and drops the partial name.
  MediaResult<void> publish(const fs::path& target) {
    if (::link(path_.c_str(), target.c_str()) != 0) return std::unexpected(errno_error(errno));
    if (::unlink(path_.c_str()) != 0) {
      int err = errno;
      ::unlink(target.c_str());
      return std::unexpected(errno_error(err));
    }
    armed_ = false;
    sync_directory(target.parent_path());
    return {};
  }

  const fs::path& path() const { return path_; }

 private:
  PartialFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  // Makes the new name durable; a file system that cannot sync a folder loses nothing but that.
  static void sync_directory(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
  }

  fs::path path_;
  int fd_ = -1;
  bool armed_ = true;
};

MediaResult<void> create_parent(const fs::path& target) {
  fs::path parent = target.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(io_error(ec));
  return {};
}

// Copies bytes 1 ..= length of the cell, chunk by chunk, with `chunk_sql` (parameters: position,
// chunk size, row key). `missing_row` and `short_chunk` name the failures of a row that vanished and
// of a chunk that is not a BLOB or is empty before the end.
MediaResult<void> copy_chunks(VantuConnection& conn, const std::string& chunk_sql, const CellSql& cell, uint64_t length,
                              PartialFile& out, BackendError (*missing_row)(), BackendError (*short_chunk)()) {
  uint64_t p = 1;
  while (p <= length) {
    auto row = first_row(conn, chunk_sql, {integer(p), integer(kBlobChunkBytes), Value::integer(cell.row.key)});
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(missing_row());
    const Value& chunk = (**row)[0];
    if (!chunk.is_blob() || chunk.as_blob().empty()) return std::unexpected(short_chunk());
    // A chunk never reaches past the length measured in this transaction.
    std::span<const uint8_t> bytes = chunk.as_blob();
    if (bytes.size() > length - (p - 1)) return std::unexpected(short_chunk());
    if (auto w = out.write(bytes); !w) return w;
    p += bytes.size();
  }
  return out.sync_and_close();
}

// The download's partial file: the destination with its extension replaced by
// "veldorn-part-{millis}", beside it; a later try adds a number when that name is taken.
fs::path download_partial_path(const fs::path& destination, Millis millis, int attempt) {
  fs::path p = destination;
  std::string ext = fmt::format("veldorn-part-{}", millis);
  if (attempt > 0) ext += fmt::format("-{}", attempt);
  return p.replace_extension(ext);
}

BackendError download_row_disappeared() {
  return services::invalid_input("The BLOB row disappeared during download.", "row_identity");
}
BackendError download_stopped() { return io_error("BLOB download stopped before all bytes were written."); }

MediaResult<std::shared_ptr<VantuConnection>> open(BlobCellDatabase& db) { return db.connect(); }

}  // namespace

// --- Public operations ---------------------------------------------------------------------------

std::optional<std::string> blob_mime_type(std::span<const uint8_t> b) {
  if (b.size() < 3) return std::nullopt;
  if (matches(BlobMediaDetector::Png, b)) return "image/png";
  if (matches(BlobMediaDetector::Jpeg, b)) return "image/jpeg";
  if (matches(BlobMediaDetector::Gif, b)) return "image/gif";
  if (matches(BlobMediaDetector::Webp, b)) return "image/webp";
  return std::nullopt;
}

MediaResult<std::vector<uint8_t>> hex_decode(std::string_view text) {
  // Unicode white space at either end: the ASCII set, NEL, NBSP and the general punctuation spaces.
  auto space_at_start = [](std::string_view s) -> size_t {
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (s.size() >= 2 && c == 0xc2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xa0)) return 2;
    if (s.size() >= 3 && c == 0xe1 && s.substr(0, 3) == "\xe1\x9a\x80") return 3;
    if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80) {
      unsigned char d = static_cast<unsigned char>(s[2]);
      if (d <= 0x8a || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;
    }
    if (s.size() >= 3 && s.substr(0, 3) == "\xe2\x81\x9f") return 3;
    if (s.size() >= 3 && s.substr(0, 3) == "\xe3\x80\x80") return 3;
    return 0;
  };
  auto space_at_end = [&](std::string_view s) -> size_t {
    for (size_t n : {size_t{1}, size_t{2}, size_t{3}})
      if (s.size() >= n && space_at_start(s.substr(s.size() - n)) == n) return n;
    return 0;
  };
  while (size_t n = space_at_start(text)) text.remove_prefix(n);
  while (size_t n = space_at_end(text)) text.remove_suffix(n);
  if (text.size() % 2 != 0)
    return std::unexpected(services::invalid_input("Blob cell values must be even-length hexadecimal strings.", "new_value"));
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0)
      return std::unexpected(services::invalid_input("Blob cell values must be hexadecimal strings.", "new_value"));
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

MediaResult<BlobPreviewResult> preview_blob(BlobCellDatabase& db, const BlobPreviewRequest& request) {
  if (is_blank(request.session_id))
    return std::unexpected(services::invalid_input("Database session id is required.", "session_id"));
  auto metadata = db.load_table_metadata(request.table);
  if (!metadata) return std::unexpected(metadata.error());
  BlobCellLocator locator{request.table, request.column, request.row_identity};
  auto cell = cell_sql(*metadata, locator);
  if (!cell) return std::unexpected(cell.error());
  uint64_t n = std::clamp<uint64_t>(request.max_bytes.value_or(kMaxPreviewBytes), 1, kMaxPreviewBytes);
  std::string sql = fmt::format("SELECT typeof({0}), length({0}), hex(substr({0}, 1, ?)) FROM {1} WHERE {2} = ? LIMIT 1",
                                cell->column, cell->table, cell->row.column);
  auto conn = open(db);
  if (!conn) return std::unexpected(conn.error());
  auto row = first_row(**conn, sql, {integer(n), Value::integer(cell->row.key)});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(services::invalid_input("The BLOB row no longer exists.", "row_identity"));
  const Row& r = **row;
  if (!r[0].is_text() || r[0].as_text() != "blob")
    return std::unexpected(services::invalid_input("The selected cell is NULL or is not a BLOB value.", "column"));
  BlobPreviewResult out;
  out.table = request.table;
  out.column = request.column;
  out.row_identity = request.row_identity;
  out.byte_length = non_negative(r[1]);
  out.preview_hex = r[2].is_text() ? std::string(r[2].as_text()) : std::string();
  auto bytes = hex_decode(out.preview_hex);
  if (!bytes) return std::unexpected(bytes.error());
  out.truncated = bytes->size() < out.byte_length;
  out.mime_type = blob_mime_type(*bytes);
  out.loaded_at_ms = now_millis();
  return out;
}

MediaResult<BlobCellSnapshot> inspect_blob_cell_on_connection(VantuConnection& conn, const BlobCellLocator& locator,
                                                              const TableMetadataDto& metadata, uint64_t preview_bytes) {
  auto cell = cell_sql(metadata, locator);
  if (!cell) return std::unexpected(cell.error());
  const std::string& c = cell->column;
  std::string sql = fmt::format(
      "SELECT typeof({0}),\n                    CASE WHEN typeof({0}) = 'blob' THEN length({0}) ELSE 0 END,\n"
      "                    CASE WHEN typeof({0}) = 'blob' THEN substr({0}, 1, ?) ELSE NULL END\n"
      "             FROM {1} WHERE {2} = ? LIMIT 1",
      c, cell->table, cell->row.column);
  auto row = first_row(conn, sql, {integer(preview_bytes), Value::integer(cell->row.key)});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(media_error("row-not-found", "The media BLOB row no longer exists."));
  const Row& r = **row;
  BlobCellSnapshot s;
  s.storage_class = r[0].is_text() ? std::string(r[0].as_text()) : "unknown";
  s.byte_length = non_negative(r[1]);
  if (r[2].is_blob()) s.preview.assign(r[2].as_blob().begin(), r[2].as_blob().end());
  return s;
}

MediaResult<BlobCellSnapshot> inspect_blob_cell(BlobCellDatabase& db, const BlobCellLocator& locator,
                                                uint64_t preview_bytes) {
  auto metadata = db.load_table_metadata(locator.table);
  if (!metadata) return std::unexpected(metadata.error());
  if (auto ok = ensure_raw_blob_access_allowed(*metadata, locator.column); !ok) return std::unexpected(ok.error());
  auto conn = open(db);
  if (!conn) return std::unexpected(conn.error());
  return inspect_blob_cell_on_connection(**conn, locator, *metadata, std::min(preview_bytes, kInspectionPreviewBytes));
}

namespace {

// Steps 1 to 4 of the guarded reads: metadata, connection, transaction, inspection compared with the
// caller's snapshot.
struct GuardedRead {
  std::shared_ptr<VantuConnection> conn;
  CellSql cell;
  BlobCellSnapshot actual;
};

MediaResult<GuardedRead> open_guarded(BlobCellDatabase& db, const BlobCellLocator& locator,
                                      const BlobCellSnapshot& expected, std::optional<ReadTransaction>& txn) {
  auto metadata = db.load_table_metadata(locator.table);
  if (!metadata) return std::unexpected(metadata.error());
  auto cell = cell_sql(*metadata, locator);
  if (!cell) return std::unexpected(cell.error());
  auto conn = open(db);
  if (!conn) return std::unexpected(conn.error());
  auto begun = ReadTransaction::begin(*conn);
  if (!begun) return std::unexpected(begun.error());
  txn.emplace(std::move(*begun));
  auto actual = inspect_blob_cell_on_connection(**conn, locator, *metadata, kInspectionPreviewBytes);
  if (!actual) return std::unexpected(actual.error());
  if (auto ok = ensure_blob_snapshot_matches(*actual, expected); !ok) return std::unexpected(ok.error());
  return GuardedRead{std::move(*conn), std::move(*cell), std::move(*actual)};
}

}  // namespace

MediaResult<std::vector<uint8_t>> read_blob_cell(BlobCellDatabase& db, const BlobCellReadRequest& request) {
  std::optional<ReadTransaction> txn;
  auto g = open_guarded(db, request.locator, request.expected, txn);
  if (!g) return std::unexpected(g.error());
  if (g->actual.byte_length > request.max_bytes)
    return std::unexpected(media_error("too-large", "The media BLOB exceeds the requested byte limit."));
  std::string sql = fmt::format("SELECT {0} FROM {1} WHERE {2} = ? AND typeof({0}) = 'blob' LIMIT 1", g->cell.column,
                                g->cell.table, g->cell.row.column);
  auto row = first_row(*g->conn, sql, {Value::integer(g->cell.row.key)});
  if (!row) return std::unexpected(row.error());
  if (!*row || !(**row)[0].is_blob()) return std::unexpected(blob_changed_error());
  std::span<const uint8_t> b = (**row)[0].as_blob();
  if (b.size() != g->actual.byte_length || b.size() > request.max_bytes) return std::unexpected(blob_changed_error());
  std::vector<uint8_t> out(b.begin(), b.end());
  if (auto c = txn->commit(); !c) return std::unexpected(c.error());
  return out;
}

MediaResult<std::vector<uint8_t>> read_blob_cell_range(BlobCellDatabase& db, const BlobCellRangeReadRequest& request) {
  if (request.length == 0 || request.length > kMaxRangeBytes)
    return std::unexpected(services::invalid_input("The media stream range exceeds the bounded response size.", "range"));
  std::optional<ReadTransaction> txn;
  auto g = open_guarded(db, request.locator, request.expected, txn);
  if (!g) return std::unexpected(g.error());
  if (g->actual.byte_length > request.max_bytes)
    return std::unexpected(media_error("too-large", "The media BLOB exceeds the streaming byte limit."));
  if (request.start >= g->actual.byte_length)
    return std::unexpected(services::invalid_input("The requested media stream range is outside the BLOB.", "range"));
  uint64_t count = std::min(request.length, g->actual.byte_length - request.start);
  uint64_t position = request.start >= kMaxBindable ? kMaxBindable : request.start + 1;
  std::string sql = fmt::format("SELECT substr({0}, ?, ?) FROM {1} WHERE {2} = ? AND typeof({0}) = 'blob' LIMIT 1",
                                g->cell.column, g->cell.table, g->cell.row.column);
  auto row = first_row(*g->conn, sql, {integer(position), integer(count), Value::integer(g->cell.row.key)});
  if (!row) return std::unexpected(row.error());
  if (!*row || !(**row)[0].is_blob() || (**row)[0].as_blob().size() != count) return std::unexpected(blob_changed_error());
  std::span<const uint8_t> b = (**row)[0].as_blob();
  std::vector<uint8_t> out(b.begin(), b.end());
  if (auto c = txn->commit(); !c) return std::unexpected(c.error());
  return out;
}

MediaResult<BlobDownloadResult> download_blob(BlobCellDatabase& db, const BlobDownloadRequest& request) {
  if (is_blank(request.session_id))
    return std::unexpected(services::invalid_input("Database session id is required.", "session_id"));
  if (!request.destination_path || is_blank(*request.destination_path))
    return std::unexpected(
        services::invalid_input("A destination path is required for BLOB download.", "destination_path"));
  const fs::path destination(*request.destination_path);
  auto metadata = db.load_table_metadata(request.table);
  if (!metadata) return std::unexpected(metadata.error());
  BlobCellLocator locator{request.table, request.column, request.row_identity};
  auto cell = cell_sql(*metadata, locator);
  if (!cell) return std::unexpected(cell.error());
  auto conn = open(db);
  if (!conn) return std::unexpected(conn.error());
  // The length and every chunk come from one snapshot of the database.
  auto txn = ReadTransaction::begin(*conn);
  if (!txn) return std::unexpected(txn.error());
  auto row = first_row(**conn,
                       fmt::format("SELECT typeof({0}), length({0}) FROM {1} WHERE {2} = ? LIMIT 1", cell->column,
                                   cell->table, cell->row.column),
                       {Value::integer(cell->row.key)});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(services::invalid_input("The BLOB row no longer exists.", "row_identity"));
  if (!(**row)[0].is_text() || (**row)[0].as_text() != "blob")
    return std::unexpected(services::invalid_input("The selected cell is NULL or is not a BLOB value.", "column"));
  const uint64_t length = non_negative((**row)[1]);
  if (auto ok = create_parent(destination); !ok) return std::unexpected(ok.error());

  std::optional<PartialFile> partial;
  const Millis started = now_millis();
  for (int attempt = 0; !partial; ++attempt) {
    auto created = PartialFile::open_new(download_partial_path(destination, started, attempt));
    if (created) {
      partial.emplace(std::move(*created));
    } else if (created.error() != EEXIST || attempt >= 99) {
      return std::unexpected(errno_error(created.error()));
    }
  }
  std::string chunk_sql = fmt::format("SELECT substr({0}, ?, ?) FROM {1} WHERE {2} = ? LIMIT 1", cell->column,
                                      cell->table, cell->row.column);
  if (auto ok = copy_chunks(**conn, chunk_sql, *cell, length, *partial, download_row_disappeared, download_stopped); !ok)
    return std::unexpected(ok.error());
  if (auto c = txn->commit(); !c) return std::unexpected(c.error());
  // Anything at the destination, a symbolic link pointing nowhere included, is in the way.
  struct stat st {};
  const bool exists = ::lstat(destination.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return std::unexpected(errno_error(errno));
  if (exists)
    return std::unexpected(
        services::invalid_input("The BLOB download destination already exists.", "destination_path"));
  if (auto ok = partial->publish(destination); !ok) return std::unexpected(ok.error());
  BlobDownloadResult out;
  out.table = request.table;
  out.column = request.column;
  out.byte_length = length;
  out.saved_path = *request.destination_path;
  out.downloaded_at_ms = now_millis();
  return out;
}

fs::path partial_media_path(const fs::path& target) {
  std::string name = target.has_filename() ? target.filename().string() : std::string("veldorn-media");
  return target.parent_path() / (name + ".part");
}

MediaResult<uint64_t> materialize_blob_cell(BlobCellDatabase& db, const BlobCellMaterializeRequest& request) {
  auto metadata = db.load_table_metadata(request.locator.table);
  if (!metadata) return std::unexpected(metadata.error());
  auto cell = cell_sql(*metadata, request.locator);
  if (!cell) return std::unexpected(cell.error());
  if (auto ok = create_parent(request.target_path); !ok) return std::unexpected(ok.error());
  const fs::path partial_path = partial_media_path(request.target_path);
  auto conn = open(db);
  if (!conn) return std::unexpected(conn.error());
  auto txn = ReadTransaction::begin(*conn);
  if (!txn) return std::unexpected(txn.error());
  auto actual = inspect_blob_cell_on_connection(**conn, request.locator, *metadata, kInspectionPreviewBytes);
  if (!actual) return std::unexpected(actual.error());
  if (auto ok = ensure_blob_snapshot_matches(*actual, request.expected); !ok) return std::unexpected(ok.error());
  if (actual->byte_length > request.max_bytes)
    return std::unexpected(media_error("too-large", "The media BLOB exceeds the detail byte limit."));
  auto partial = PartialFile::create(partial_path);
  if (!partial) return std::unexpected(partial.error());
  std::string chunk_sql = fmt::format("SELECT substr({0}, ?, ?) FROM {1} WHERE {2} = ? AND typeof({0}) = 'blob' LIMIT 1",
                                      cell->column, cell->table, cell->row.column);
  if (auto ok = copy_chunks(**conn, chunk_sql, *cell, actual->byte_length, *partial, blob_changed_error,
                            blob_changed_error);
      !ok)
    return std::unexpected(ok.error());
  if (auto c = txn->commit(); !c) return std::unexpected(c.error());
  if (auto ok = partial->publish(request.target_path); !ok) return std::unexpected(ok.error());
  return actual->byte_length;
}

}  // namespace veldorn::media
