// The BLOB media service (see service.hpp).
#include "app/media/service.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "app/media/blob_cells.hpp"
#include "app/media/cache_folder.hpp"
#include "app/media/download_names.hpp"
#include "app/persistence/blob_media_preference_store.hpp"
#include "app/persistence/block_on.hpp"
#include "app/sessions/block_on.hpp"

namespace veldorn::media {

namespace fs = std::filesystem;
namespace dt = database::table;
using database::table::RowIdentityStrategy;

MediaClock MediaClock::system() {
  return MediaClock{[] { return static_cast<uint64_t>(sessions::wall_clock_ms()); },
                    [] {
                      return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::steady_clock::now().time_since_epoch())
                                                       .count());
                    }};
}

std::string random_uuid_text() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The system's generator; RAND_bytes fails only when OpenSSL could not seed itself.
    for (auto& x : b) x = static_cast<uint8_t>(arc4random());
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

SnapshotDigest digest_of(const BlobCellSnapshot& snapshot) {
  SnapshotDigest d;
  d.storage_class = snapshot.storage_class;
  d.byte_length = snapshot.byte_length;
  d.preview_length = snapshot.preview.size();
  unsigned int n = 0;
  EVP_Digest(snapshot.preview.data(), snapshot.preview.size(), d.digest.data(), &n, EVP_sha256(), nullptr);
  return d;
}

namespace {

// --- Small synchronisation helpers -----------------------------------------------------------------

class Semaphore {
 public:
  explicit Semaphore(int permits) : count_(permits) {}
  void acquire() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return count_ > 0; });
    --count_;
  }
  bool try_acquire_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, wait, [&] { return count_ > 0; })) return false;
    --count_;
    return true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_;
};

// One held permit, given back when dropped.
class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<Semaphore> s) : s_(std::move(s)) {}
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      if (s_) s_->release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Permit() {
    if (s_) s_->release();
  }

 private:
  std::shared_ptr<Semaphore> s_;
};

Permit acquire(std::shared_ptr<Semaphore> s) {
  s->acquire();
  return Permit(std::move(s));
}

}  // namespace

// The three per-session semaphores: probes, byte reads, materialisation and clean-up.
struct SessionLimits {
  std::shared_ptr<Semaphore> probes = std::make_shared<Semaphore>(4);
  std::shared_ptr<Semaphore> reads = std::make_shared<Semaphore>(2);
  std::shared_ptr<Semaphore> materialize = std::make_shared<Semaphore>(1);
};

namespace {

struct ProbeEntry {
  std::string session_id;
  std::string saved_connection_id;
  uint64_t epoch = 0;
  BlobCellLocator locator;
  SnapshotDigest snapshot;
  BlobMediaFormatId format_id = BlobMediaFormatId::Png;
  BlobMediaKind kind = BlobMediaKind::Image;
  uint64_t byte_length = 0;
  uint64_t last_use = 0;  // monotonic ms
};

struct ResourceEntry {
  std::string session_id;
  std::string revision_token;
  BlobCellLocator locator;
  fs::path path;
  std::string mime_type;
  uint64_t byte_length = 0;
  uint64_t epoch = 0;
  uint64_t last_use = 0;  // monotonic ms
  uint64_t leases = 1;
};

struct PendingDeletion {
  ResourceEntry entry;
  bool retry = false;
};

struct ReplacementEntry {
  FileFingerprint fingerprint;
  BlobMediaReplacementSelectionDto selection;
  std::string session_id;
  std::string saved_connection_id;
  BlobCellLocator locator;
  SnapshotDigest snapshot;
  fs::path canonical_path;
  uint64_t epoch = 0;
  bool reserved = false;
  uint64_t expires = 0;  // monotonic ms
};

struct State {
  std::map<std::string, ProbeEntry> probes;
  std::map<std::string, ReplacementEntry> replacements;
  std::map<std::string, ResourceEntry> resources;
  std::map<std::string, PendingDeletion> pending;
  std::set<std::string> closed;
  std::set<std::string> suspended;
  std::map<std::string, uint64_t> epochs;
  uint64_t reserved_bytes = 0;
  uint64_t replacement_bytes = 0;
  bool shutting_down = false;

  uint64_t epoch_of(const std::string& id) const {
    auto it = epochs.find(id);
    return it == epochs.end() ? 0 : it->second;
  }
  uint64_t advance(const std::string& id) {
    uint64_t& e = epochs[id];
    if (e != UINT64_MAX) ++e;
    return e;
  }
};

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

bool same_table(const TableRef& a, const TableRef& b) { return a.schema == b.schema && a.name == b.name; }

}  // namespace

struct BlobMediaService::Inner {
  DatabaseSessionManager sessions;
  AppDbConnector app_db;
  MediaClock clock;

  mutable std::mutex state_mutex;
  State state;
  mutable std::mutex limits_mutex;
  std::map<std::string, std::shared_ptr<SessionLimits>> limits;
  std::shared_timed_mutex work_gate;
  std::mutex maintenance;
  mutable std::mutex url_mutex;
  std::optional<std::string> base_url;
  mutable std::mutex root_mutex;
  fs::path root;
  CacheLease lease;

  uint64_t now() const { return clock.monotonic_ms(); }
  uint64_t wall() const { return clock.wall_ms(); }

  std::shared_ptr<SessionLimits> session_limits(const std::string& id) {
    std::lock_guard lock(limits_mutex);
    auto& slot = limits[id];
    if (!slot) slot = std::make_shared<SessionLimits>();
    return slot;
  }

  fs::path cache_root() const {
    std::lock_guard lock(root_mutex);
    return root;
  }

  // Takes resources out of the tracked map into the pending deletions; answers (id, path) pairs.
  static std::vector<std::pair<std::string, fs::path>> take_for_deletion(State& s, const std::vector<std::string>& ids) {
    std::vector<std::pair<std::string, fs::path>> out;
    for (const auto& id : ids) {
      auto it = s.resources.find(id);
      if (it == s.resources.end()) continue;
      out.emplace_back(id, it->second.path);
      s.pending[id] = PendingDeletion{std::move(it->second), false};
      s.resources.erase(it);
    }
    return out;
  }

  // Removes the files one after another; an entry whose file stays is tracked again.
  void delete_or_retrack(const std::vector<std::pair<std::string, fs::path>>& pairs) {
    for (const auto& [id, path] : pairs) {
      for (;;) {
        std::error_code ec;
        fs::remove(path, ec);
        const bool deleted = !ec || ec == std::errc::no_such_file_or_directory;
        std::lock_guard lock(state_mutex);
        auto it = state.pending.find(id);
        if (deleted) {
          if (it != state.pending.end()) state.pending.erase(it);
          break;
        }
        if (it == state.pending.end()) break;
        if (it->second.retry) {
          it->second.retry = false;
          continue;
        }
        if (!state.resources.contains(id)) state.resources.emplace(id, std::move(it->second.entry));
        state.pending.erase(it);
        break;
      }
    }
  }

  void cleanup_expired() {
    const uint64_t t = now();
    std::vector<std::pair<std::string, fs::path>> doomed;
    {
      std::lock_guard lock(state_mutex);
      auto idle = [&](uint64_t last) { return t > last && t - last >= kProbeIdleMs; };
      std::erase_if(state.probes, [&](const auto& kv) { return idle(kv.second.last_use); });
      std::erase_if(state.replacements,
                    [&](const auto& kv) { return !kv.second.reserved && kv.second.expires <= t; });
      std::vector<std::string> ids;
      for (const auto& [id, r] : state.resources)
        if (r.leases == 0 && idle(r.last_use)) ids.push_back(id);
      doomed = take_for_deletion(state, ids);
    }
    delete_or_retrack(doomed);
  }
};

namespace {

// A reservation of media cache bytes, given back when dropped.
class CacheReservation {
 public:
  CacheReservation(BlobMediaService::Inner* inner, uint64_t bytes) : inner_(inner), bytes_(bytes) {}
  CacheReservation(const CacheReservation&) = delete;
  ~CacheReservation() {
    std::lock_guard lock(inner_->state_mutex);
    inner_->state.reserved_bytes -= std::min(inner_->state.reserved_bytes, bytes_);
  }

 private:
  BlobMediaService::Inner* inner_;
  uint64_t bytes_;
};

// Removes a published target unless disarmed.
class FileGuard {
 public:
  explicit FileGuard(fs::path p) : path_(std::move(p)) {}
  ~FileGuard() {
    if (!armed_) return;
    std::error_code ec;
    fs::remove(path_, ec);
    fs::remove(partial_media_path(path_), ec);
  }
  void disarm() { armed_ = false; }

 private:
  fs::path path_;
  bool armed_ = true;
};

std::string lossy_text(const fs::path& p) {
  const std::string in = p.string();
  std::string out;
  for (size_t i = 0; i < in.size();) {
    const auto b0 = static_cast<uint8_t>(in[i]);
    size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<uint8_t>(in[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

MediaResult<void> check_expected_revision(const BlobMediaExpectedRevisionDto& e) {
  const uint64_t want = 2 * std::min<uint64_t>(e.byte_length, 32);
  if (e.preview_hex.size() != want || !std::ranges::all_of(e.preview_hex, is_hex_digit))
    return std::unexpected(services::invalid_input(
        "The expected BLOB revision must contain the exact bounded preview hex.", "expected_revision"));
  return {};
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::optional<FileFingerprint> fingerprint_of(const struct stat& st) {
  FileFingerprint f;
  const int64_t sec = st.st_mtim.tv_sec;
  if (sec >= 0) f.modified_ns = sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  f.size = static_cast<uint64_t>(st.st_size);
  f.device = st.st_dev;
  f.inode = st.st_ino;
  return f;
}

// A descriptor closed when dropped.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to `max` bytes from the file's current offset; fewer only at end of file.
std::optional<std::vector<uint8_t>> read_up_to(int fd, uint64_t max) {
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  while (out.size() < max) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, max - out.size()));
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace

// --- Construction and cache ------------------------------------------------------------------------

BlobMediaService::BlobMediaService(DatabaseSessionManager sessions, AppDbConnector app_db, MediaClock clock)
    : inner_(std::make_shared<Inner>()) {
  inner_->sessions = std::move(sessions);
  inner_->app_db = std::move(app_db);
  inner_->clock = std::move(clock);
  inner_->root = fs::temp_directory_path() /
                 ("veldorn-media-" + std::to_string(::getpid()) + "-" + random_uuid_text());
}

MediaResult<void> BlobMediaService::initialize_cache(const fs::path& base) {
  const fs::path root = new_cache_root(base);
  auto lease = initialize_process_cache(base, root);
  if (!lease) return std::unexpected(lease.error());
  std::lock_guard lock(inner_->root_mutex);
  inner_->root = root;
  inner_->lease = std::move(*lease);
  return {};
}

fs::path BlobMediaService::cache_root() const { return inner_->cache_root(); }

// --- Sessions --------------------------------------------------------------------------------------

MediaResult<DatabaseSession> BlobMediaService::require_live_session(const std::string& session_id) const {
  if (trim(session_id).empty())
    return std::unexpected(services::invalid_input("Database session id is required.", "session_id"));
  auto session = inner_->sessions.get_session(session_id);
  if (!session) return std::unexpected(services::not_found("database session", session_id));
  std::lock_guard lock(inner_->state_mutex);
  const State& s = inner_->state;
  if (s.shutting_down || s.closed.contains(session_id) || s.suspended.contains(session_id))
    return std::unexpected(resource_expired_error());
  return std::move(*session);
}

uint64_t BlobMediaService::session_epoch(const std::string& session_id) const {
  std::lock_guard lock(inner_->state_mutex);
  return inner_->state.epoch_of(session_id);
}

uint64_t BlobMediaService::suspend_window(const std::string& session_id) const {
  std::lock_guard lock(inner_->state_mutex);
  inner_->state.suspended.insert(session_id);
  return inner_->state.advance(session_id);
}

uint64_t BlobMediaService::resume_window(const std::string& session_id) const {
  std::lock_guard lock(inner_->state_mutex);
  inner_->state.suspended.erase(session_id);
  return inner_->state.advance(session_id);
}

size_t BlobMediaService::probe_count() const {
  std::lock_guard lock(inner_->state_mutex);
  return inner_->state.probes.size();
}
size_t BlobMediaService::replacement_count() const {
  std::lock_guard lock(inner_->state_mutex);
  return inner_->state.replacements.size();
}
size_t BlobMediaService::resource_count() const {
  std::lock_guard lock(inner_->state_mutex);
  return inner_->state.resources.size();
}

// --- Adapter calls ---------------------------------------------------------------------------------

namespace {

// Runs `call` with the session's BLOB cell reads, timed under `family`.
template <class T>
MediaResult<T> with_cells(const DatabaseSessionManager& manager, const DatabaseSession& session, const char* family,
                          std::function<MediaResult<T>(BlobCellDatabase&)> call) {
  auto task = [](std::shared_ptr<sessions::DatabaseAdapter> adapter,
                 std::function<MediaResult<T>(BlobCellDatabase&)> f) -> sessions::BackendTask<T> {
    auto cells = adapter->blob_cells();
    if (!cells)
      co_return std::unexpected(
          BackendError::Unsupported{"unsupported", "This database does not offer BLOB cell reads."});
    co_return f(*cells);
  };
  return sessions::block_on(manager.observe_operation<T>(session, family, task(session.adapter, std::move(call))));
}

MediaResult<TableMetadataDto> table_metadata(const DatabaseSessionManager& manager, const DatabaseSession& session,
                                             const TableRef& table) {
  auto task = [](std::shared_ptr<sessions::DatabaseAdapter> adapter,
                 TableRef t) -> sessions::BackendTask<TableMetadataDto> {
    co_return co_await adapter->table_metadata(std::move(t));
  };
  return sessions::block_on(manager.observe_operation<TableMetadataDto>(session, "schema", task(session.adapter, table)));
}

}  // namespace

MediaResult<std::pair<std::string, TableMetadataDto>> BlobMediaService::validated_table(const std::string& session_id,
                                                                                       const TableRef& table,
                                                                                       bool stable_identity) const {
  auto session = require_live_session(session_id);
  if (!session) return std::unexpected(session.error());
  auto metadata = table_metadata(inner_->sessions, *session, table);
  if (!metadata) return std::unexpected(metadata.error());
  if (metadata->table_type != dt::SchemaObjectType::Table)
    return std::unexpected(services::invalid_input(
        "BLOB media preferences and replacement are available only for real tables.", "table"));
  const auto& strategy = metadata->row_identity.value;
  if (stable_identity && !std::holds_alternative<RowIdentityStrategy::RowId>(strategy) &&
      !std::holds_alternative<RowIdentityStrategy::IntegerPrimaryKey>(strategy))
    return std::unexpected(
        services::invalid_input("This table does not expose a stable BLOB cell identity.", "table"));
  return std::pair{session->connection.id, std::move(*metadata)};
}

// --- Probes ----------------------------------------------------------------------------------------

MediaResult<BlobMediaProbeResult> BlobMediaService::probe(const ProbeBlobMediaRequest& request) const {
  if (auto ok = check_expected_revision(request.expected_revision); !ok) return std::unexpected(ok.error());
  auto session = require_live_session(request.session_id);
  if (!session) return std::unexpected(session.error());
  const uint64_t epoch = session_epoch(request.session_id);
  Permit permit = acquire(inner_->session_limits(request.session_id)->probes);
  auto validated = validated_table(request.session_id, request.table, true);
  if (!validated) return std::unexpected(validated.error());
  const TableMetadataDto& metadata = validated->second;
  if (auto ok = ensure_declared_blob_column(metadata, request.column); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_row_identity(metadata, request.row_identity); !ok) return std::unexpected(ok.error());
  const BlobCellLocator locator{request.table, request.column, request.row_identity};
  auto snapshot = with_cells<BlobCellSnapshot>(inner_->sessions, *session, "other", [&](BlobCellDatabase& db) {
    return inspect_blob_cell(db, locator, kInspectionPreviewBytes);
  });
  if (!snapshot) return std::unexpected(snapshot.error());
  const uint64_t length = snapshot->byte_length;
  auto early = [&](BlobMediaProbeStatus status, const char* code) {
    return probe_status_result(request.table, request.column, request.row_identity, length, status, code);
  };
  if (snapshot->storage_class != "blob") return early(BlobMediaProbeStatus::NotBlob, "not-blob");
  if (!snapshot->matches_expected(request.expected_revision)) return std::unexpected(content_changed_error());
  const BlobMediaDetection detection = detect_blob_media(snapshot->preview);
  if (detection.outcome == BlobMediaDetection::Outcome::Unknown)
    return early(BlobMediaProbeStatus::Unknown, "unknown-format");
  if (detection.outcome == BlobMediaDetection::Outcome::Unsupported)
    return early(BlobMediaProbeStatus::Unsupported, "unsupported-format");
  const BlobMediaCapability& cap = *detection.capability;
  auto detected = [&](BlobMediaProbeStatus status, std::optional<BlobMediaDelivery> delivery,
                      std::optional<std::string> token, std::optional<std::string> code,
                      std::optional<ImageDimensions> dims) {
    return detected_probe_result(request.table, request.column, request.row_identity, length, cap, detection.kind,
                                 status, status == BlobMediaProbeStatus::Ready, delivery, std::move(token),
                                 std::move(code), dims ? std::optional(dims->width) : std::nullopt,
                                 dims ? std::optional(dims->height) : std::nullopt);
  };
  std::optional<ImageDimensions> dims;
  if (cap.inspects_dimensions) {
    auto d = inspect_image_dimensions(std::span<const uint8_t>(snapshot->preview));
    if (!d && d.error() == BlobMediaImageInspectionError::DecodeFailed)
      return detected(BlobMediaProbeStatus::Failed, std::nullopt, std::nullopt, "decode-failed", std::nullopt);
    if (!d)
      return detected(BlobMediaProbeStatus::DimensionsTooLarge, std::nullopt, std::nullopt, "dimensions-too-large",
                      std::nullopt);
    dims = *d;
  }
  if (length > cap.max_media_bytes)
    return detected(BlobMediaProbeStatus::TooLarge, std::nullopt, std::nullopt, "too-large", dims);
  const bool inline_allowed = cap.inline_limit && length <= *cap.inline_limit;
  const bool video = cap.media_kind == BlobMediaKind::Video;
  const BlobMediaDelivery delivery =
      video ? BlobMediaDelivery::RangeStream : inline_allowed ? BlobMediaDelivery::IpcBytes : BlobMediaDelivery::AssetCache;

  ProbeEntry entry{request.session_id, validated->first, epoch, locator, digest_of(*snapshot), cap.format_id,
                   detection.kind, length, inner_->now()};
  std::string token;
  {
    std::lock_guard lock(inner_->state_mutex);
    State& s = inner_->state;
    if (s.shutting_down || s.closed.contains(request.session_id) || s.epoch_of(request.session_id) != epoch)
      return std::unexpected(resource_expired_error());
    while (s.probes.size() >= kMaxProbes) {
      auto lru = std::ranges::min_element(s.probes, {}, [](const auto& kv) { return kv.second.last_use; });
      s.probes.erase(lru);
    }
    token = random_uuid_text();
    s.probes.emplace(token, std::move(entry));
  }
  if (inline_allowed || video) return detected(BlobMediaProbeStatus::Ready, delivery, token, std::nullopt, dims);
  return detected(BlobMediaProbeStatus::TooLarge, delivery, token, "too-large", dims);
}

namespace {

// The live probe of `token` for the session, its last use refreshed; else resource-expired.
MediaResult<ProbeEntry> probe_entry(BlobMediaService::Inner& inner, const BlobMediaService& service,
                                    const std::string& session_id, const std::string& token) {
  if (auto live = service.require_live_session(session_id); !live) return std::unexpected(live.error());
  const uint64_t t = inner.now();
  std::lock_guard lock(inner.state_mutex);
  State& s = inner.state;
  auto it = s.probes.find(token);
  if (it == s.probes.end()) return std::unexpected(resource_expired_error());
  if (t > it->second.last_use && t - it->second.last_use >= kProbeIdleMs) {
    s.probes.erase(it);
    return std::unexpected(resource_expired_error());
  }
  if (it->second.session_id != session_id || it->second.epoch != s.epoch_of(session_id))
    return std::unexpected(resource_expired_error());
  it->second.last_use = std::max(it->second.last_use, t);
  return it->second;
}

// A fresh inspection of the probed cell whose digest equals the probe's; the adapter's reads then
// compare it again inside their own read transaction.
MediaResult<BlobCellSnapshot> fresh_snapshot(BlobCellDatabase& db, const ProbeEntry& probe) {
  auto snap = inspect_blob_cell(db, probe.locator, kInspectionPreviewBytes);
  if (!snap) return std::unexpected(snap.error());
  if (digest_of(*snap) != probe.snapshot) return std::unexpected(blob_changed_error());
  return snap;
}

}  // namespace

MediaResult<std::vector<uint8_t>> BlobMediaService::read_inline(const ReadInlineBlobMediaRequest& request) const {
  auto session = require_live_session(request.session_id);
  if (!session) return std::unexpected(session.error());
  Permit permit = acquire(inner_->session_limits(request.session_id)->reads);
  auto probe = probe_entry(*inner_, *this, request.session_id, request.revision_token);
  if (!probe) return std::unexpected(probe.error());
  const BlobMediaCapability& cap = capability(probe->format_id);
  if (cap.media_kind == BlobMediaKind::Video || !cap.inline_limit || probe->byte_length > kInlineReadBytes)
    return std::unexpected(media_error("too-large", "This media value is not eligible for inline binary delivery."));
  auto bytes = with_cells<std::vector<uint8_t>>(inner_->sessions, *session, "other", [&](BlobCellDatabase& db) {
    auto expected = fresh_snapshot(db, *probe);
    if (!expected) return MediaResult<std::vector<uint8_t>>(std::unexpected(expected.error()));
    return read_blob_cell(db, BlobCellReadRequest{probe->locator, *expected, kInlineReadBytes});
  });
  if (!bytes) return std::unexpected(bytes.error());
  const BlobMediaDetection again = detect_blob_media(*bytes);
  if (again.outcome != BlobMediaDetection::Outcome::Supported || again.capability->format_id != probe->format_id ||
      again.kind != probe->kind)
    return std::unexpected(content_changed_error());
  auto dims = inspect_image_dimensions(std::span<const uint8_t>(*bytes));
  if (!dims && dims.error() == BlobMediaImageInspectionError::DecodeFailed)
    return std::unexpected(media_error("decode-failed", "The detected image could not be decoded safely."));
  if (!dims)
    return std::unexpected(media_error("dimensions-too-large", "The image dimensions exceed the safe rendering limit."));
  return bytes;
}

// --- Materialisation -------------------------------------------------------------------------------

MediaResult<BlobMediaMaterializeResult> BlobMediaService::materialize(const MaterializeBlobMediaRequest& request) const {
  std::shared_lock gate(inner_->work_gate);
  auto session = require_live_session(request.session_id);
  if (!session) return std::unexpected(session.error());
  Permit permit = acquire(inner_->session_limits(request.session_id)->materialize);
  {
    std::lock_guard maintenance(inner_->maintenance);
    inner_->cleanup_expired();
  }
  using S = BlobMediaMaterializeStatus;
  auto probe = probe_entry(*inner_, *this, request.session_id, request.revision_token);
  if (!probe) return materialize_status(S::ResourceExpired, 0, "resource-expired");
  const BlobMediaCapability& cap = capability(probe->format_id);
  const uint64_t length = probe->byte_length;
  if (length > cap.max_media_bytes) return materialize_status(S::TooLarge, length, "too-large");
  auto snapshot = with_cells<BlobCellSnapshot>(inner_->sessions, *session, "other", [&](BlobCellDatabase& db) {
    return inspect_blob_cell(db, probe->locator, kInspectionPreviewBytes);
  });
  if (!snapshot) {
    if (snapshot.error().code() == "content-changed") return materialize_status(S::ContentChanged, length, "content-changed");
    return std::unexpected(snapshot.error());
  }
  if (digest_of(*snapshot) != probe->snapshot) return materialize_status(S::ContentChanged, length, "content-changed");

  const uint64_t now_wall = inner_->wall();
  auto ready = [&](const std::string& id, const ResourceEntry& r) {
    BlobMediaMaterializeResult out;
    out.status = S::Ready;
    out.resource_id = id;
    out.mime_type = r.mime_type;
    out.byte_length = r.byte_length;
    out.expires_at_ms = now_wall + kProbeIdleMs;
    out.asset_path = lossy_text(r.path);
    return out;
  };
  {
    std::lock_guard lock(inner_->state_mutex);
    for (auto& [id, r] : inner_->state.resources)
      if (r.session_id == request.session_id && r.revision_token == request.revision_token) {
        if (r.leases != UINT64_MAX) ++r.leases;
        r.last_use = inner_->now();
        return ready(id, r);
      }
  }
  std::optional<CacheReservation> reservation;
  {
    std::lock_guard lock(inner_->state_mutex);
    State& s = inner_->state;
    uint64_t total = saturating_add(s.reserved_bytes, length);
    for (const auto& [id, r] : s.resources) total = saturating_add(total, r.byte_length);
    for (const auto& [id, p] : s.pending) total = saturating_add(total, p.entry.byte_length);
    if (total > kMediaCacheCapacityBytes) return materialize_status(S::CacheCapacityExceeded, length, "cache-capacity-exceeded");
    s.reserved_bytes += length;
  }
  reservation.emplace(inner_.get(), length);

  const std::string id = random_uuid_text();
  const fs::path target =
      inner_->cache_root() / request.session_id / (id + "." + std::string(cap.suggested_extension));
  FileGuard guard(target);
  auto written = with_cells<uint64_t>(inner_->sessions, *session, "other", [&](BlobCellDatabase& db) {
    return materialize_blob_cell(db, BlobCellMaterializeRequest{probe->locator, *snapshot, target, cap.max_media_bytes});
  });
  if (!written) {
    const std::string_view code = written.error().code();
    if (code == "too-large") return materialize_status(S::TooLarge, length, "too-large");
    if (code == "content-changed") return materialize_status(S::ContentChanged, length, "content-changed");
    return materialize_status(S::Failed, length, "materialization-failed");
  }
  ResourceEntry entry{request.session_id, request.revision_token, probe->locator, target,
                      std::string(cap.mime_type), *written, probe->epoch, inner_->now(), 1};
  {
    std::lock_guard lock(inner_->state_mutex);
    State& s = inner_->state;
    if (s.shutting_down || s.suspended.contains(request.session_id) || s.closed.contains(request.session_id) ||
        s.epoch_of(request.session_id) != probe->epoch)
      return materialize_status(S::ResourceExpired, *written, "resource-expired");
    s.resources.emplace(id, entry);
  }
  guard.disarm();
  return ready(id, entry);
}

MediaResult<BlobMediaResourceReleaseResult> BlobMediaService::release_resource(
    const ReleaseBlobMediaResourceRequest& request) const {
  if (trim(request.session_id).empty())
    return std::unexpected(services::invalid_input("Database session id is required.", "session_id"));
  std::lock_guard maintenance(inner_->maintenance);
  std::vector<std::pair<std::string, fs::path>> doomed;
  {
    std::lock_guard lock(inner_->state_mutex);
    State& s = inner_->state;
    if (auto p = s.pending.find(request.resource_id); p != s.pending.end()) {
      if (p->second.entry.session_id != request.session_id) return std::unexpected(resource_expired_error());
      p->second.retry = true;
      return BlobMediaResourceReleaseResult{request.resource_id, true};
    }
    auto it = s.resources.find(request.resource_id);
    if (it == s.resources.end()) return BlobMediaResourceReleaseResult{request.resource_id, false};
    if (it->second.session_id != request.session_id) return std::unexpected(resource_expired_error());
    const uint64_t before = it->second.leases;
    if (before > 0) --it->second.leases;
    if (before > 1) return BlobMediaResourceReleaseResult{request.resource_id, true};
    doomed = Inner::take_for_deletion(s, {request.resource_id});
  }
  inner_->delete_or_retrack(doomed);
  return BlobMediaResourceReleaseResult{request.resource_id, true};
}

// --- Previews, downloads, preferences --------------------------------------------------------------

MediaResult<BlobPreviewResult> BlobMediaService::preview_blob(const BlobPreviewRequest& request) const {
  if (trim(request.session_id).empty())
    return std::unexpected(services::invalid_input("Database session id is required.", "session_id"));
  auto session = inner_->sessions.session_for_request(request.session_id);
  if (!session) return std::unexpected(session.error());
  return with_cells<BlobPreviewResult>(inner_->sessions, *session, "other",
                                       [&](BlobCellDatabase& db) { return media::preview_blob(db, request); });
}

MediaResult<BlobDownloadResult> BlobMediaService::download_blob(const BlobDownloadRequest& request,
                                                                const fs::path& download_folder) const {
  if (trim(request.session_id).empty())
    return std::unexpected(services::invalid_input("Database session id is required.", "session_id"));
  auto session = inner_->sessions.session_for_request(request.session_id);
  if (!session) return std::unexpected(session.error());
  BlobDownloadRequest to_folder = request;
  to_folder.destination_path =
      available_download_path(download_folder / blob_download_file_name(request.table.name, request.column)).string();
  return with_cells<BlobDownloadResult>(inner_->sessions, *session, "other",
                                        [&](BlobCellDatabase& db) { return media::download_blob(db, to_folder); });
}

namespace {

std::string schema_key(const TableRef& table) {
  if (table.schema && !trim(*table.schema).empty()) return *table.schema;
  return "main";
}

// The most characters app.db keeps of each name of a BLOB media preference.
constexpr size_t kMaxPreferenceNameCharacters = 255;

// The refusal naming the limit when app.db cannot keep one of the names; none when it can.
std::optional<BackendError> preference_name_problem(std::string_view schema, std::string_view table,
                                                    std::string_view column) {
  struct Name {
    const char* what;
    const char* field;
    std::string_view text;
  };
  for (const Name& n : {Name{"schema", "table", schema}, Name{"table", "table", table}, Name{"column", "column", column}}) {
    size_t characters = 0;
    for (const char c : n.text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (characters > kMaxPreferenceNameCharacters)
      return services::invalid_input(
          fmt::format("BLOB media preferences are kept for names of at most {} characters; the {} name has {}.",
                      kMaxPreferenceNameCharacters, n.what, characters),
          n.field);
  }
  return std::nullopt;
}

}  // namespace

MediaResult<BlobMediaPreferencesResult> BlobMediaService::list_preferences(
    const ListBlobMediaPreferencesRequest& request) const {
  auto validated = validated_table(request.session_id, request.table, true);
  if (!validated) return std::unexpected(validated.error());
  auto conn = inner_->app_db();
  if (!conn) return std::unexpected(BackendError(std::move(conn).error()));
  persistence::BlobMediaPreferenceStore store(std::move(*conn));
  const std::string schema = schema_key(request.table);
  auto rows = persistence::block_on(store.list_for_table(validated->first, schema, request.table.name));
  if (!rows) return std::unexpected(BackendError(std::move(rows).error()));
  const TableMetadataDto& metadata = validated->second;
  std::set<std::string> blob_columns;
  for (const auto& c : metadata.columns)
    if (is_declared_blob_column(c)) blob_columns.insert(c.name);
  std::map<std::string, BlobMediaMode> modes;
  bool cleaning = true;
  for (const auto& row : *rows) {
    if (blob_columns.contains(row.column_name)) {
      modes[row.column_name] = row.mode == persistence::BlobMediaMode::Auto ? BlobMediaMode::Auto : BlobMediaMode::Off;
    } else if (cleaning) {
      cleaning = persistence::block_on(store.disable(validated->first, schema, request.table.name, row.column_name))
                     .has_value();
    }
  }
  BlobMediaPreferencesResult out{request.table, {}};
  for (const auto& c : metadata.columns) {
    auto it = modes.find(c.name);
    out.preferences.push_back({request.table, c.name, it == modes.end() ? BlobMediaMode::Off : it->second});
  }
  return out;
}

MediaResult<BlobMediaPreferenceDto> BlobMediaService::set_preference(const SetBlobMediaPreferenceRequest& request) const {
  auto validated = validated_table(request.session_id, request.table, true);
  if (!validated) return std::unexpected(validated.error());
  const TableMetadataDto& metadata = validated->second;
  const bool exists = !trim(request.column).empty() &&
                      std::ranges::any_of(metadata.columns, [&](const auto& c) { return c.name == request.column; });
  if (!exists)
    return std::unexpected(services::invalid_input("The requested BLOB media column does not exist.", "column"));
  if (request.mode == BlobMediaMode::Auto) {
    if (auto ok = ensure_declared_blob_column(metadata, request.column); !ok) return std::unexpected(ok.error());
    // Turning presentation off needs no row, so a name app.db could not keep is refused only here.
    if (auto problem = preference_name_problem(schema_key(request.table), request.table.name, request.column))
      return std::unexpected(std::move(*problem));
  }
  auto conn = inner_->app_db();
  if (!conn) return std::unexpected(BackendError(std::move(conn).error()));
  persistence::BlobMediaPreferenceStore store(std::move(*conn));
  const std::string schema = schema_key(request.table);
  if (request.mode == BlobMediaMode::Auto) {
    auto r = persistence::block_on(store.set_mode(validated->first, schema, request.table.name, request.column,
                                                  persistence::BlobMediaMode::Auto));
    if (!r) return std::unexpected(BackendError(std::move(r).error()));
  } else {
    auto r = persistence::block_on(store.disable(validated->first, schema, request.table.name, request.column));
    if (!r) return std::unexpected(BackendError(std::move(r).error()));
  }
  return BlobMediaPreferenceDto{request.table, request.column, request.mode};
}

// --- Streams ---------------------------------------------------------------------------------------

void BlobMediaService::set_stream_base_url(std::string url) const {
  std::lock_guard lock(inner_->url_mutex);
  inner_->base_url = std::move(url);
}

MediaResult<BlobMediaStreamDescriptor> BlobMediaService::describe_stream(const std::string& session_id,
                                                                         const std::string& revision_token) const {
  auto probe = probe_entry(*inner_, *this, session_id, revision_token);
  if (!probe) return std::unexpected(probe.error());
  const BlobMediaCapability& cap = capability(probe->format_id);
  if (probe->kind != BlobMediaKind::Video)
    return std::unexpected(media_error("unsupported-format", "Only allowlisted video BLOBs can use range streaming."));
  if (probe->byte_length > cap.max_media_bytes)
    return std::unexpected(media_error("too-large", "This video exceeds the bounded streaming byte limit."));
  return BlobMediaStreamDescriptor{std::string(cap.mime_type), probe->byte_length};
}

MediaResult<std::string> BlobMediaService::stream_url(const std::string& session_id,
                                                      const std::string& revision_token) const {
  if (auto d = describe_stream(session_id, revision_token); !d) return std::unexpected(d.error());
  std::lock_guard lock(inner_->url_mutex);
  if (!inner_->base_url) return std::unexpected(media_error("media-stream-unavailable", "BLOB media streaming is unavailable."));
  return *inner_->base_url + "/" + session_id + "/" + revision_token;
}

MediaResult<BlobMediaStreamChunk> BlobMediaService::read_stream_range(const std::string& session_id,
                                                                      const std::string& revision_token, uint64_t start,
                                                                      uint64_t length) const {
  std::shared_lock gate(inner_->work_gate);
  Permit permit = acquire(inner_->session_limits(session_id)->reads);
  auto probe = probe_entry(*inner_, *this, session_id, revision_token);
  if (!probe) return std::unexpected(probe.error());
  const BlobMediaCapability& cap = capability(probe->format_id);
  if (probe->kind != BlobMediaKind::Video)
    return std::unexpected(media_error("unsupported-format", "Only allowlisted video BLOBs can use range streaming."));
  if (probe->byte_length > cap.max_media_bytes)
    return std::unexpected(media_error("too-large", "This video exceeds the bounded streaming byte limit."));
  if (start >= probe->byte_length)
    return std::unexpected(services::invalid_input("The requested media stream range is outside the BLOB.", "range"));
  const uint64_t chunk = std::min({std::max<uint64_t>(length, 1), probe->byte_length - start, kMaxRangeBytes});
  auto session = inner_->sessions.session_for_request(session_id);
  if (!session) return std::unexpected(session.error());
  auto bytes = with_cells<std::vector<uint8_t>>(inner_->sessions, *session, "other", [&](BlobCellDatabase& db) {
    auto expected = fresh_snapshot(db, *probe);
    if (!expected) return MediaResult<std::vector<uint8_t>>(std::unexpected(expected.error()));
    return read_blob_cell_range(db, BlobCellRangeReadRequest{probe->locator, *expected, start, chunk, cap.max_media_bytes});
  });
  if (!bytes) return std::unexpected(bytes.error());
  return BlobMediaStreamChunk{std::move(*bytes), start, probe->byte_length, std::string(cap.mime_type)};
}

// --- Replacements ----------------------------------------------------------------------------------

namespace {

BackendError file_changed() { return replacement_file_changed_error(); }

MediaResult<FileFingerprint> fstat_regular(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error(std::string(std::strerror(errno))));
  if (!S_ISREG(st.st_mode)) return std::unexpected(non_regular_replacement_error());
  return *fingerprint_of(st);
}

MediaResult<FileFingerprint> stat_path(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(io_error(std::string(std::strerror(errno))));
  if (!S_ISREG(st.st_mode)) return std::unexpected(non_regular_replacement_error());
  return *fingerprint_of(st);
}

// Opens a file for reading only; O_NONBLOCK keeps a FIFO from blocking the open.
int open_replacement(const fs::path& p) { return ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); }

}  // namespace

MediaResult<BlobMediaReplacementSelectionResult> BlobMediaService::select_replacement_from_path(
    const SelectBlobMediaReplacementRequest& request, std::optional<fs::path> path) const {
  using Status = BlobMediaReplacementSelectionStatus;
  if (!path) return BlobMediaReplacementSelectionResult{Status::Cancelled, std::nullopt};
  if (auto ok = check_expected_revision(request.expected_revision); !ok) return std::unexpected(ok.error());
  auto validated = validated_table(request.session_id, request.table, true);
  if (!validated) return std::unexpected(validated.error());
  const uint64_t epoch = session_epoch(request.session_id);
  const TableMetadataDto& metadata = validated->second;
  if (auto ok = ensure_writable_column(metadata, request.column); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_row_identity(metadata, request.row_identity); !ok) return std::unexpected(ok.error());
  auto session = require_live_session(request.session_id);
  if (!session) return std::unexpected(session.error());
  const BlobCellLocator locator{request.table, request.column, request.row_identity};
  auto snapshot = with_cells<BlobCellSnapshot>(inner_->sessions, *session, "other", [&](BlobCellDatabase& db) {
    return inspect_blob_cell(db, locator, kInspectionPreviewBytes);
  });
  if (!snapshot) return std::unexpected(snapshot.error());
  if (snapshot->storage_class != "blob")
    return std::unexpected(media_error("not-blob", "Media replacement requires a current BLOB cell value."));
  if (!snapshot->matches_expected(request.expected_revision)) return std::unexpected(content_changed_error());

  std::error_code ec;
  const fs::path canonical = fs::canonical(*path, ec);
  if (ec) return std::unexpected(io_error(ec));
  if (auto st = stat_path(canonical); !st) return std::unexpected(st.error());
  Fd fd(open_replacement(canonical));
  if (fd.get() < 0) return std::unexpected(io_error(std::string(std::strerror(errno))));
  auto a = fstat_regular(fd.get());
  if (!a) return std::unexpected(a.error());
  auto head = read_up_to(fd.get(), kInspectionPreviewBytes);
  if (!head) return std::unexpected(io_error(std::string(std::strerror(errno))));
  auto b = fstat_regular(fd.get());
  if (!b) return std::unexpected(b.error());
  if (*a != *b) return std::unexpected(file_changed());
  const BlobMediaDetection detection = detect_blob_media(*head);
  if (detection.outcome == BlobMediaDetection::Outcome::Unknown)
    return std::unexpected(media_error("unknown-format", "The selected file format could not be identified."));
  if (detection.outcome == BlobMediaDetection::Outcome::Unsupported || !detection.capability->replaceable)
    return std::unexpected(media_error("unsupported-format", "The selected file is not an allowlisted replacement format."));
  const BlobMediaCapability& cap = *detection.capability;
  if (a->size > cap.max_replacement_bytes)
    return std::unexpected(media_error("too-large", "The selected media file exceeds the replacement byte limit."));
  if (cap.inspects_dimensions)
    if (auto d = inspect_image_dimensions(std::span<const uint8_t>(*head)); !d)
      return std::unexpected(image_inspection_backend_error(d.error()));
  auto now_path = stat_path(canonical);
  if (!now_path) return std::unexpected(now_path.error());
  if (now_path->device != a->device || now_path->inode != a->inode) return std::unexpected(file_changed());

  std::string display = lossy_text(canonical.filename());
  if (trim(display).empty()) display = "media." + std::string(cap.suggested_extension);
  const uint64_t wall = inner_->wall();
  BlobMediaReplacementSelectionDto selection{random_uuid_text(), display, cap.format_id, detection.kind,
                                             std::string(cap.mime_type), a->size, wall + kReplacementLifetimeMs};
  ReplacementEntry entry{*a, selection, request.session_id, validated->first, locator, digest_of(*snapshot),
                         canonical, epoch, false, inner_->now() + kReplacementLifetimeMs};
  bool stored = false;
  {
    std::lock_guard lock(inner_->state_mutex);
    State& s = inner_->state;
    if (!s.shutting_down && !s.closed.contains(request.session_id) && s.epoch_of(request.session_id) == epoch) {
      const uint64_t t = inner_->now();
      std::erase_if(s.replacements, [&](const auto& kv) { return !kv.second.reserved && kv.second.expires <= t; });
      if (s.replacements.size() >= kMaxReplacementTokens) {
        auto oldest = s.replacements.end();
        for (auto it = s.replacements.begin(); it != s.replacements.end(); ++it)
          if (!it->second.reserved && (oldest == s.replacements.end() || it->second.expires < oldest->second.expires))
            oldest = it;
        if (oldest != s.replacements.end()) s.replacements.erase(oldest);
      }
      if (s.replacements.size() < kMaxReplacementTokens) {
        s.replacements.insert_or_assign(selection.token, std::move(entry));
        stored = true;
      }
    }
  }
  if (!stored) {
    if (auto live = require_live_session(request.session_id); !live) return std::unexpected(live.error());
    return std::unexpected(
        media_error("cache-capacity-exceeded", "The replacement-token registry is at its bounded capacity."));
  }
  return BlobMediaReplacementSelectionResult{Status::Selected, selection};
}

MediaResult<BlobMediaReplacementCancelResult> BlobMediaService::cancel_replacement(
    const CancelBlobMediaReplacementRequest& request) const {
  if (auto live = require_live_session(request.session_id); !live) return std::unexpected(live.error());
  std::lock_guard lock(inner_->state_mutex);
  auto& r = inner_->state.replacements;
  auto it = r.find(request.token);
  if (it == r.end() || it->second.session_id != request.session_id || it->second.reserved)
    return BlobMediaReplacementCancelResult{request.token, false};
  r.erase(it);
  return BlobMediaReplacementCancelResult{request.token, true};
}

void BlobMediaService::unreserve_replacements(const std::vector<std::string>& tokens) const {
  std::lock_guard lock(inner_->state_mutex);
  for (const auto& t : tokens)
    if (auto it = inner_->state.replacements.find(t); it != inner_->state.replacements.end()) it->second.reserved = false;
}

void BlobMediaService::consume_replacements(const std::vector<std::string>& tokens) const {
  std::lock_guard lock(inner_->state_mutex);
  for (const auto& t : tokens) inner_->state.replacements.erase(t);
}

namespace {

bool same_selection(const BlobMediaReplacementSelectionDto& a, const BlobMediaReplacementSelectionDto& b) {
  return a.token == b.token && a.display_name == b.display_name && a.format_id == b.format_id &&
         a.media_kind == b.media_kind && a.mime_type == b.mime_type && a.byte_length == b.byte_length &&
         a.expires_at_ms == b.expires_at_ms;
}

// The registered entry of a presented token, checked against the cell and the selection it was
// registered for; an expired entry met here is removed.
MediaResult<ReplacementEntry> valid_replacement_entry(BlobMediaService::Inner& inner, const std::string& session_id,
                                                      const std::string& connection_id, const BlobCellLocator& target,
                                                      const BlobMediaReplacementSelectionDto& presented) {
  std::lock_guard lock(inner.state_mutex);
  State& s = inner.state;
  auto it = s.replacements.find(presented.token);
  if (it != s.replacements.end() && inner.now() >= it->second.expires) {
    s.replacements.erase(it);
    return std::unexpected(media_error("replacement-token-expired", "The selected replacement token expired."));
  }
  if (it == s.replacements.end())
    return std::unexpected(media_error("replacement-token-expired", "The selected replacement token is no longer available."));
  const ReplacementEntry& e = it->second;
  if (e.session_id != session_id || e.saved_connection_id != connection_id || !same_locator(e.locator, target) ||
      e.epoch != s.epoch_of(session_id))
    return std::unexpected(
        media_error("replacement-target-mismatch", "The replacement token does not belong to this database cell."));
  if (!same_selection(e.selection, presented))
    return std::unexpected(media_error("replacement-target-mismatch",
                                       "The replacement token metadata does not match its registered selection."));
  return e;
}

// Rereads a reserved replacement and checks it is still the file chosen.
MediaResult<std::vector<uint8_t>> read_validated_replacement(const ReplacementEntry& entry) {
  auto changed = [] { return MediaResult<std::vector<uint8_t>>(std::unexpected(file_changed())); };
  auto p1 = stat_path(entry.canonical_path);
  if (!p1 || *p1 != entry.fingerprint) return changed();
  const BlobMediaCapability& cap = capability(entry.selection.format_id);
  const uint64_t limit = cap.max_replacement_bytes;
  if (p1->size > limit)
    return std::unexpected(media_error("too-large", "The selected replacement now exceeds the byte limit."));
  Fd fd(open_replacement(entry.canonical_path));
  if (fd.get() < 0) return changed();
  auto f1 = fstat_regular(fd.get());
  if (!f1 || *f1 != entry.fingerprint) return changed();
  auto head = read_up_to(fd.get(), std::min<uint64_t>(limit + 1, kInspectionPreviewBytes));
  if (!head) return changed();
  const BlobMediaDetection detection = detect_blob_media(*head);
  if (detection.outcome != BlobMediaDetection::Outcome::Supported ||
      detection.capability->format_id != entry.selection.format_id || detection.kind != entry.selection.media_kind)
    return changed();
  if (cap.inspects_dimensions)
    if (auto d = inspect_image_dimensions(std::span<const uint8_t>(*head)); !d)
      return std::unexpected(image_inspection_backend_error(d.error()));
  auto rest = read_up_to(fd.get(), limit + 1 - head->size());
  if (!rest) return changed();
  std::vector<uint8_t> bytes = std::move(*head);
  bytes.insert(bytes.end(), rest->begin(), rest->end());
  if (bytes.size() > limit)
    return std::unexpected(media_error("too-large", "The selected replacement grew beyond the bounded byte limit."));
  if (bytes.size() != entry.fingerprint.size) return changed();
  auto f2 = fstat_regular(fd.get());
  if (!f2 || *f2 != entry.fingerprint) return changed();
  auto p2 = stat_path(entry.canonical_path);
  if (!p2 || *p2 != entry.fingerprint) return changed();
  return bytes;
}

}  // namespace

std::expected<ResolvedReplacements, ResolutionFailure> BlobMediaService::resolve_updates_for_apply(
    database::table::ApplyCellUpdatesRequest request) const {
  ResolvedReplacements out;
  auto fail = [&](BackendError e) {
    return std::unexpected(ResolutionFailure{std::move(e), out.tokens});
  };
  auto session = require_live_session(request.session_id);
  if (!session) return fail(session.error());
  out.request.session_id = request.session_id;
  out.request.table = request.table;
  uint64_t total = 0;
  // Bytes this apply holds against the cap shared by every apply of the process, until the write
  // that uses them has ended (a failed resolution gives them back at once).
  struct HeldBytes {
    std::shared_ptr<Inner> inner;
    uint64_t bytes = 0;
    ~HeldBytes() {
      std::lock_guard lock(inner->state_mutex);
      inner->state.replacement_bytes -= std::min(inner->state.replacement_bytes, bytes);
    }
  };
  auto held = std::make_shared<HeldBytes>(inner_);
  for (dt::StagedCellUpdate& u : request.updates) {
    editing::ResolvedStagedCellValue value;
    auto* token_source = std::get_if<dt::BlobMediaFileTokenSourceDto>(&u.new_value.value);
    if (!token_source) {
      if (auto* literal = std::get_if<dt::TableValueDto>(&u.new_value.value))
        value.value = std::move(*literal);
      else
        value.value = std::move(std::get<dt::TypedMutationValueDto>(u.new_value.value));
      out.request.updates.push_back({std::move(u.client_change_id), std::move(u.column), std::move(u.row_identity),
                                     std::move(u.expected_old_value), std::move(value), std::nullopt});
      continue;
    }
    const BlobCellLocator target{request.table, u.column, u.row_identity};
    auto valid = valid_replacement_entry(*inner_, request.session_id, session->connection.id, target, *token_source);
    if (!valid) return fail(valid.error());
    ReplacementEntry entry;
    {
      std::lock_guard lock(inner_->state_mutex);
      auto it = inner_->state.replacements.find(token_source->token);
      if (it == inner_->state.replacements.end())
        return fail(media_error("replacement-token-expired", "The selected replacement token is no longer available."));
      if (it->second.reserved)
        return fail(media_error("replacement-target-mismatch", "The selected replacement token is already being applied."));
      it->second.reserved = true;
      entry = it->second;
    }
    out.tokens.push_back(entry.selection.token);
    total = saturating_add(total, entry.selection.byte_length);
    bool over = total > kReplacementBatchBytes;
    if (!over) {
      std::lock_guard lock(inner_->state_mutex);
      uint64_t& global = inner_->state.replacement_bytes;
      over = saturating_add(global, entry.selection.byte_length) > kReplacementBatchBytes;
      if (!over) {
        global += entry.selection.byte_length;
        held->bytes += entry.selection.byte_length;
      }
    }
    if (over)
      return fail(media_error("too-large", "The staged replacement batch exceeds the bounded in-memory byte limit."));
    auto bytes = read_validated_replacement(entry);
    if (!bytes) return fail(bytes.error());
    auto snapshot = with_cells<BlobCellSnapshot>(inner_->sessions, *session, "other", [&](BlobCellDatabase& db) {
      return inspect_blob_cell(db, entry.locator, kInspectionPreviewBytes);
    });
    if (!snapshot) return fail(snapshot.error());
    if (digest_of(*snapshot) != entry.snapshot) return fail(content_changed_error());
    out.locators.push_back(entry.locator);
    editing::ResolvedFile file{std::move(*bytes),       token_source->display_name, token_source->mime_type,
                               token_source->byte_length, token_source->media_kind,  token_source->format_id};
    value.value = std::move(file);
    out.request.updates.push_back({std::move(u.client_change_id), std::move(u.column), std::move(u.row_identity),
                                   std::move(u.expected_old_value), std::move(value), std::move(*snapshot)});
  }
  out.held_bytes = std::move(held);
  return out;
}

MediaResult<editing::ResolvedApplyCellUpdatesRequest> BlobMediaService::resolve_updates_for_preview(
    database::table::ApplyCellUpdatesRequest request) const {
  auto session = require_live_session(request.session_id);
  if (!session) return std::unexpected(session.error());
  editing::ResolvedApplyCellUpdatesRequest out{request.session_id, request.table, {}};
  for (dt::StagedCellUpdate& u : request.updates) {
    editing::ResolvedStagedCellValue value;
    if (auto* token_source = std::get_if<dt::BlobMediaFileTokenSourceDto>(&u.new_value.value)) {
      const BlobCellLocator target{request.table, u.column, u.row_identity};
      auto entry = valid_replacement_entry(*inner_, request.session_id, session->connection.id, target, *token_source);
      if (!entry) return std::unexpected(entry.error());
      const auto& sel = entry->selection;
      value.value = editing::ResolvedFile{{}, sel.display_name, sel.mime_type, sel.byte_length, sel.media_kind, sel.format_id};
      // The cell as the page showed it guards the previewed write, as the inspected cell guards
      // the apply's.
      std::optional<BlobCellSnapshot> seen;
      if (u.expected_old_value)
        if (auto* preview = std::get_if<dt::BlobValuePreviewDto>(&u.expected_old_value->value))
          if (auto bytes = hex_decode(preview->preview_hex))
            seen = BlobCellSnapshot{"blob", std::move(*bytes), preview->byte_length};
      out.updates.push_back({std::move(u.client_change_id), std::move(u.column), std::move(u.row_identity),
                             std::move(u.expected_old_value), std::move(value), std::move(seen)});
      continue;
    } else if (auto* literal = std::get_if<dt::TableValueDto>(&u.new_value.value)) {
      value.value = std::move(*literal);
    } else {
      value.value = std::move(std::get<dt::TypedMutationValueDto>(u.new_value.value));
    }
    out.updates.push_back({std::move(u.client_change_id), std::move(u.column), std::move(u.row_identity),
                           std::move(u.expected_old_value), std::move(value), std::nullopt});
  }
  return out;
}

// --- Clean-up --------------------------------------------------------------------------------------

void BlobMediaService::cleanup_session(const std::string& session_id) const {
  const uint64_t epoch = suspend_window(session_id);
  {
    std::lock_guard lock(inner_->state_mutex);
    inner_->state.closed.insert(session_id);
  }
  cleanup_session_resources(session_id, epoch, true);
}

void BlobMediaService::cleanup_session_resources(const std::string& session_id, uint64_t epoch, bool final) const {
  Permit permit = acquire(inner_->session_limits(session_id)->materialize);
  std::lock_guard maintenance(inner_->maintenance);
  std::vector<std::pair<std::string, fs::path>> doomed;
  {
    std::lock_guard lock(inner_->state_mutex);
    State& s = inner_->state;
    auto older = [&](const std::string& owner, uint64_t e) { return owner == session_id && (final || epoch >= e); };
    std::erase_if(s.probes, [&](const auto& kv) { return older(kv.second.session_id, kv.second.epoch); });
    std::erase_if(s.replacements, [&](const auto& kv) { return older(kv.second.session_id, kv.second.epoch); });
    std::vector<std::string> ids;
    for (const auto& [id, r] : s.resources)
      if (older(r.session_id, r.epoch)) ids.push_back(id);
    doomed = Inner::take_for_deletion(s, ids);
  }
  inner_->delete_or_retrack(doomed);
  const fs::path folder = inner_->cache_root() / session_id;
  std::error_code ec;
  if (final) {
    fs::remove_all(folder, ec);
    std::lock_guard lock(inner_->limits_mutex);
    inner_->limits.erase(session_id);
  } else {
    fs::remove(folder, ec);  // only when empty
  }
}

void BlobMediaService::invalidate_table(const std::string& session_id, const TableRef& table) const {
  std::lock_guard maintenance(inner_->maintenance);
  std::vector<std::pair<std::string, fs::path>> doomed;
  {
    std::lock_guard lock(inner_->state_mutex);
    State& s = inner_->state;
    auto of = [&](const std::string& owner, const BlobCellLocator& l) {
      return owner == session_id && same_table(l.table, table);
    };
    std::erase_if(s.probes, [&](const auto& kv) { return of(kv.second.session_id, kv.second.locator); });
    std::erase_if(s.replacements, [&](const auto& kv) { return of(kv.second.session_id, kv.second.locator); });
    std::vector<std::string> ids;
    for (const auto& [id, r] : s.resources)
      if (of(r.session_id, r.locator)) ids.push_back(id);
    doomed = Inner::take_for_deletion(s, ids);
  }
  inner_->delete_or_retrack(doomed);
}

void BlobMediaService::invalidate_locators(const std::string& session_id,
                                           const std::vector<BlobCellLocator>& locators) const {
  std::lock_guard maintenance(inner_->maintenance);
  std::vector<std::pair<std::string, fs::path>> doomed;
  {
    std::lock_guard lock(inner_->state_mutex);
    State& s = inner_->state;
    auto of = [&](const std::string& owner, const BlobCellLocator& l) {
      return owner == session_id && std::ranges::any_of(locators, [&](const auto& x) { return same_locator(x, l); });
    };
    std::erase_if(s.probes, [&](const auto& kv) { return of(kv.second.session_id, kv.second.locator); });
    std::vector<std::string> ids;
    for (const auto& [id, r] : s.resources)
      if (of(r.session_id, r.locator)) ids.push_back(id);
    doomed = Inner::take_for_deletion(s, ids);
  }
  inner_->delete_or_retrack(doomed);
}

bool BlobMediaService::cleanup_all(std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  {
    // New work is refused from here on, so the gate's readers can only drain.
    std::lock_guard lock(inner_->state_mutex);
    inner_->state.shutting_down = true;
  }
  std::unique_lock gate(inner_->work_gate, std::defer_lock);
  if (!gate.try_lock_until(until)) return false;
  std::vector<std::shared_ptr<Semaphore>> semaphores;
  {
    std::lock_guard lock(inner_->limits_mutex);
    for (const auto& [id, l] : inner_->limits) semaphores.push_back(l->materialize);
  }
  {
    std::lock_guard lock(inner_->state_mutex);
    State& s = inner_->state;
    std::set<std::string> ids;
    for (const auto& [t, p] : s.probes) ids.insert(p.session_id);
    for (const auto& [t, r] : s.resources) ids.insert(r.session_id);
    for (const auto& [t, r] : s.replacements) ids.insert(r.session_id);
    {
      std::lock_guard limits(inner_->limits_mutex);
      for (const auto& [id, l] : inner_->limits) ids.insert(id);
    }
    for (const auto& id : ids) {
      s.closed.insert(id);
      s.advance(id);
    }
  }
  std::vector<Permit> permits;
  for (auto& sem : semaphores) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!sem->try_acquire_for(std::max(left, std::chrono::milliseconds(0)))) return false;
    permits.emplace_back(sem);
  }
  {
    std::lock_guard lock(inner_->state_mutex);
    State& s = inner_->state;
    s.probes.clear();
    s.resources.clear();
    s.pending.clear();
    s.replacements.clear();
    s.reserved_bytes = 0;
  }
  {
    std::lock_guard lock(inner_->limits_mutex);
    inner_->limits.clear();
  }
  fs::path root;
  {
    std::lock_guard lock(inner_->root_mutex);
    inner_->lease.release();
    root = inner_->root;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return true;
}

}  // namespace veldorn::media
