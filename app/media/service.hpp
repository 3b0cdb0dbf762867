// BlobMediaService: the one BLOB media state of the back end. It registers probes of BLOB cells
// under revision tokens, copies probed cells into leased files of the media cache, serves video
// ranges to the stream server, registers chosen replacement files under replacement tokens and
// resolves them when staged edits are applied, and forgets all of a session's media when its window
// closes, its tables change or the program exits.
//
// Limits: at most 2,048 probes and 512 replacement tokens; the media cache holds at most 128 MiB;
// a probe and an unleased cache file expire after 15 minutes without use, a replacement token 10
// minutes after selection. Expiry is measured on the monotonic clock of MediaClock; the times sent
// to the front end are wall-clock milliseconds. Per session at most 4 probes, 2 byte reads and 1
// materialisation run at a time. All applies together hold at most 128 MiB of replacement bytes.
//
// Invariants:
//   1. Every registration carries the session's window epoch read when its work began and is
//      refused when the epoch moved on, the session was cleaned up or the service shut down.
//   2. A probe keeps the cell's length and a digest of its leading bytes, never the bytes; every
//      read first inspects the cell afresh and goes on only when the digest still matches, and the
//      read itself compares that fresh snapshot inside its own read transaction.
//   3. A replacement token keeps the file's canonical path, identity and fingerprint, never an open
//      descriptor; the file is reopened and checked again when an apply resolves the token. A
//      reserved token is used by one apply at a time.
//   4. Cache files live only under the process's cache root, in one folder per session.
// Lock order: work gate, a session's limit semaphore, maintenance lock, then the state mutex or the
// limits mutex (never both, never across a blocking wait). Operations block their calling thread;
// the commands run them on worker threads. BlobMediaService is a cheap handle: copies share state.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/database/table/blob.hpp"
#include "app/editing/requests.hpp"
#include "app/media/errors.hpp"
#include "app/persistence/app_db.hpp"
#include "app/sessions/session_manager.hpp"

namespace veldorn::media {

using database::table::BlobDownloadRequest;
using database::table::BlobDownloadResult;
using database::table::BlobPreviewRequest;
using database::table::BlobPreviewResult;
using sessions::DatabaseSession;
using sessions::DatabaseSessionManager;

// The two clocks of the service; tests inject their own.
struct MediaClock {
  std::function<uint64_t()> wall_ms;       // milliseconds since the Unix epoch
  std::function<uint64_t()> monotonic_ms;  // milliseconds of a clock that never goes back
  static MediaClock system();
};

inline constexpr uint64_t kProbeIdleMs = 900'000;
inline constexpr uint64_t kReplacementLifetimeMs = 600'000;
inline constexpr size_t kMaxProbes = 2'048;
inline constexpr size_t kMaxReplacementTokens = 512;
inline constexpr uint64_t kMediaCacheCapacityBytes = 134'217'728;
inline constexpr uint64_t kReplacementBatchBytes = 134'217'728;
inline constexpr uint64_t kInlineReadBytes = 2'097'152;

// The version-4 UUID text of 16 random bytes.
std::string random_uuid_text();

// The length, storage class and a SHA-256 digest of the leading bytes of a snapshot.
struct SnapshotDigest {
  std::string storage_class;
  uint64_t byte_length = 0;
  uint64_t preview_length = 0;
  std::array<uint8_t, 32> digest{};
  bool operator==(const SnapshotDigest&) const = default;
};
SnapshotDigest digest_of(const BlobCellSnapshot& snapshot);

struct FileFingerprint {
  std::optional<int64_t> modified_ns;
  uint64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileFingerprint&) const = default;
};

struct BlobMediaStreamDescriptor {
  std::string mime_type;
  uint64_t byte_length = 0;
};

struct BlobMediaStreamChunk {
  std::vector<uint8_t> bytes;
  uint64_t start = 0;
  uint64_t total_length = 0;
  std::string mime_type;
};

// What an apply's resolution of file tokens hands back (tokens reserved so far also on failure).
struct ResolvedReplacements {
  editing::ResolvedApplyCellUpdatesRequest request;
  std::vector<std::string> tokens;
  std::vector<BlobCellLocator> locators;
  // The resolved bytes counted against the cap shared by every apply of the process; the count is
  // given back when the last copy of this handle is dropped (once the write has ended).
  std::shared_ptr<void> held_bytes;
};
struct ResolutionFailure {
  BackendError error;
  std::vector<std::string> tokens;
};

// Opens connections to app.db for the preference commands.
using AppDbConnector = std::function<persistence::PResult<persistence::AppDbConnection>()>;

class BlobMediaService {
 public:
  // `cache_base`: the folder under which this process's cache root is made ("process-" + pid + "-"
  // + UUID); none puts the root in the system's temporary folder.
  BlobMediaService(DatabaseSessionManager sessions, AppDbConnector app_db, MediaClock clock = MediaClock::system());

  // --- Cache folder ------------------------------------------------------------------------------
  // Makes a new root under `base`, creates and locks it, and removes the roots that ended processes
  // left behind. Blocks while another process sweeps the same base.
  MediaResult<void> initialize_cache(const std::filesystem::path& base);
  std::filesystem::path cache_root() const;

  // --- Sessions ----------------------------------------------------------------------------------
  MediaResult<DatabaseSession> require_live_session(const std::string& session_id) const;
  uint64_t session_epoch(const std::string& session_id) const;
  uint64_t suspend_window(const std::string& session_id) const;
  uint64_t resume_window(const std::string& session_id) const;

  // --- Commands ----------------------------------------------------------------------------------
  MediaResult<std::pair<std::string, TableMetadataDto>> validated_table(const std::string& session_id,
                                                                       const TableRef& table,
                                                                       bool stable_identity) const;
  MediaResult<BlobMediaProbeResult> probe(const ProbeBlobMediaRequest& request) const;
  MediaResult<std::vector<uint8_t>> read_inline(const ReadInlineBlobMediaRequest& request) const;
  MediaResult<BlobMediaMaterializeResult> materialize(const MaterializeBlobMediaRequest& request) const;
  MediaResult<BlobMediaResourceReleaseResult> release_resource(const ReleaseBlobMediaResourceRequest& request) const;
  MediaResult<BlobPreviewResult> preview_blob(const BlobPreviewRequest& request) const;
  // Saves into `download_folder` under a name that names no existing file.
  MediaResult<BlobDownloadResult> download_blob(const BlobDownloadRequest& request,
                                                const std::filesystem::path& download_folder) const;
  MediaResult<BlobMediaPreferencesResult> list_preferences(const ListBlobMediaPreferencesRequest& request) const;
  MediaResult<BlobMediaPreferenceDto> set_preference(const SetBlobMediaPreferenceRequest& request) const;

  // --- Streams -----------------------------------------------------------------------------------
  void set_stream_base_url(std::string url) const;
  MediaResult<BlobMediaStreamDescriptor> describe_stream(const std::string& session_id,
                                                         const std::string& revision_token) const;
  MediaResult<std::string> stream_url(const std::string& session_id, const std::string& revision_token) const;
  MediaResult<BlobMediaStreamChunk> read_stream_range(const std::string& session_id, const std::string& revision_token,
                                                      uint64_t start, uint64_t length) const;

  // --- Replacements ------------------------------------------------------------------------------
  // After the dialog: none is a cancelled dialog.
  MediaResult<BlobMediaReplacementSelectionResult> select_replacement_from_path(
      const SelectBlobMediaReplacementRequest& request, std::optional<std::filesystem::path> path) const;
  MediaResult<BlobMediaReplacementCancelResult> cancel_replacement(const CancelBlobMediaReplacementRequest& request) const;
  // Turns every file token of the batch into the file's bytes, reserving the tokens.
  std::expected<ResolvedReplacements, ResolutionFailure> resolve_updates_for_apply(
      database::table::ApplyCellUpdatesRequest request) const;
  // For the SQL preview and validation: every file token checked as an apply checks it, and
  // resolved to its registered description without bytes, guarded by the cell as the page showed
  // it (a BLOB preview expected value); no file is read, no token reserved.
  MediaResult<editing::ResolvedApplyCellUpdatesRequest> resolve_updates_for_preview(
      database::table::ApplyCellUpdatesRequest request) const;
  void unreserve_replacements(const std::vector<std::string>& tokens) const;
  void consume_replacements(const std::vector<std::string>& tokens) const;

  // --- Clean-up ----------------------------------------------------------------------------------
  void cleanup_session(const std::string& session_id) const;
  void cleanup_session_resources(const std::string& session_id, uint64_t epoch, bool final) const;
  void invalidate_table(const std::string& session_id, const TableRef& table) const;
  void invalidate_locators(const std::string& session_id, const std::vector<BlobCellLocator>& locators) const;
  // Refuses all further work, waits at most `deadline` for the reads in flight, then forgets all
  // media and removes the cache root. Answers false when the deadline passed first (the root is
  // then removed at the next start, by that process's sweep).
  bool cleanup_all(std::chrono::milliseconds deadline) const;

  // Counts for tests and the health of the service.
  size_t probe_count() const;
  size_t replacement_count() const;
  size_t resource_count() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace veldorn::media
