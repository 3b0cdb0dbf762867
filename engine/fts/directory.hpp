// The storage of a full-text index inside the database: every file of the index is kept as chunk
// entries (path, chunk number, bytes) of 512 KiB in one B-tree index, and the index library sees
// the files through `HybridBTreeDirectory`.
//
// Written files wait in memory (`pending_writes`) until the full-text cursor flushes them into the
// B-tree inside the database transaction; while a flush runs, its copies (`flushing_writes`) keep
// serving reads. Files already in the B-tree are listed in a catalog and read on demand, through two
// byte-budgeted caches: whole small files (everything but segment data) and single chunks.
//
// Invariants:
//   1. A directory reads the B-tree only through the pager it was given, on the calling thread
//      (blocking reads drive that pager's I/O back end until each step completes).
//   2. A file handle never serves bytes past the content it finds: a range beyond it is an I/O error.
//   3. Clones share every map and cache; `detach` gives a directory its own catalog and caches so
//      that its writes stay invisible to the directories it was cloned from.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantu::core::storage::pager {
class Pager;
}

namespace vantu::core::fts {

using Bytes = std::vector<uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

inline constexpr uint64_t kChunkSize = 524288;
inline constexpr size_t kHotCacheBytes = 64u << 20;
inline constexpr size_t kChunkCacheBytes = 128u << 20;
// The lock file the library takes while it publishes "meta.json": never chunk-cached, never
// removed by opening a writer on it.
inline constexpr std::string_view kMetaLockFile = ".meta.lock";

// Entries a file of `size` bytes occupies in the B-tree.
inline uint64_t chunks_for(uint64_t size) { return (size + kChunkSize - 1) / kChunkSize; }

enum class FsErrorKind : uint8_t { NotFound, InvalidData, UnexpectedEof, Unsupported, Other };
struct FsError {
  FsErrorKind kind = FsErrorKind::Other;
  std::string message;
};
template <class T>
using FsResult = std::expected<T, FsError>;

enum class FileCategory : uint8_t { Metadata = 0, TermDictionary = 1, FastFields = 2, SegmentData = 3 };
std::string_view category_name(FileCategory c);
FileCategory category_from_path(std::string_view path);
bool can_cache_chunks(std::string_view path);

// A byte-budgeted cache with sampled least-recently-used eviction: a new key evicts, among the first
// eight entries the map yields, the one used longest ago, until it fits. Any thread.
template <class K, class Hash = std::hash<K>>
class LruCache {
 public:
  explicit LruCache(size_t max_bytes) : max_bytes_(max_bytes) {}
  // All entries at once, ticks 0, 1, ... in map order; no eviction, so it may start over budget.
  static std::shared_ptr<LruCache> with_preloaded(size_t max_bytes, std::map<K, Bytes> files);

  SharedBytes get(const K& key);
  void put(const K& key, Bytes bytes);
  void put_shared(const K& key, SharedBytes data);
  void remove(const K& key);
  // Removes every entry whose key matches.
  template <class Pred>
  void remove_if(Pred pred);
  bool contains(const K& key) const;
  size_t size() const;
  size_t bytes() const;
  uint64_t access_counter() const;
  // A copy sharing the entries' bytes.
  std::shared_ptr<LruCache> copy() const;

 private:
  struct Entry {
    SharedBytes data;
    uint64_t last_access = 0;
  };
  size_t max_bytes_;
  mutable std::shared_mutex lock_;
  std::unordered_map<K, Entry, Hash> entries_;
  size_t current_bytes_ = 0;
  uint64_t access_counter_ = 0;
};

struct ChunkKey {
  std::string path;
  uint64_t chunk = 0;
  bool operator==(const ChunkKey&) const = default;
};
struct ChunkKeyHash {
  size_t operator()(const ChunkKey& k) const noexcept {
    return std::hash<std::string>{}(k.path) * 31 + std::hash<uint64_t>{}(k.chunk);
  }
};
using HotCache = LruCache<std::string>;
using ChunkCache = LruCache<ChunkKey, ChunkKeyHash>;

struct FileMetadata {
  uint64_t size = 0;
  uint64_t num_chunks = 0;
  FileCategory category = FileCategory::SegmentData;
};

class HybridBTreeDirectory;
struct IndexMeta;

// A file as the library reads it.
class FileHandle {
 public:
  virtual ~FileHandle() = default;
  virtual uint64_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  // Bytes [start, end).
  virtual FsResult<Bytes> read_bytes(uint64_t start, uint64_t end) const = 0;
  // The whole file when the handle holds it in memory (valid while the handle lives), else null.
  virtual const Bytes* in_memory() const { return nullptr; }
};

class InMemoryFileHandle final : public FileHandle {
 public:
  explicit InMemoryFileHandle(SharedBytes data) : data_(std::move(data)) {}
  uint64_t len() const override { return data_->size(); }
  FsResult<Bytes> read_bytes(uint64_t start, uint64_t end) const override;
  const Bytes* in_memory() const override { return data_.get(); }

 private:
  SharedBytes data_;
};

class HybridBTreeDirectory {
 public:
  // A directory over the storage B-tree `root_page` read through `pager` (null: files live only in
  // memory), with the given catalog and caches.
  HybridBTreeDirectory(std::shared_ptr<storage::pager::Pager> pager, int64_t root_page,
                       std::map<std::string, FileMetadata> catalog, std::shared_ptr<HotCache> hot,
                       std::shared_ptr<ChunkCache> chunks);
  // An empty directory with fresh caches.
  HybridBTreeDirectory(std::shared_ptr<storage::pager::Pager> pager, int64_t root_page);

  // A directory sharing this one's catalog and caches, with its own empty pending maps, reading
  // through `pager` (the current connection's).
  HybridBTreeDirectory reuse(std::shared_ptr<storage::pager::Pager> pager) const;
  // Gives this directory its own catalog and caches (copies sharing the cached bytes).
  void detach();
  // As detach, for each of the catalog and the two caches that more than `holders` directories
  // (this one included) share; those held by no one else stay as they are.
  void detach_shared(long holders);

  // ---- The library's interface ----
  FsResult<std::shared_ptr<FileHandle>> get_file_handle(std::string_view path) const;
  // As get_file_handle, but reads of chunks from the B-tree leave the chunk cache as it is (for a
  // single pass over files about to go, such as a merge's inputs).
  FsResult<std::shared_ptr<FileHandle>> get_uncached_file_handle(std::string_view path) const;
  bool exists(std::string_view path) const;
  void delete_file(std::string_view path);
  // Registers a whole written file (what a terminated writer does); an empty file has no chunks.
  void write_file(std::string_view path, Bytes bytes);
  FsResult<Bytes> atomic_read(std::string_view path) const;
  // Replaces a small file whole; an empty one is catalogued with no chunk.
  void atomic_write(std::string_view path, Bytes bytes);

  // ---- The storage side ----
  void update_catalog(std::string_view path, FileMetadata meta);
  std::optional<FileMetadata> catalog_entry(std::string_view path) const;
  size_t catalog_size() const;
  std::optional<SharedBytes> find_in_pending_writes(std::string_view path) const;
  // A written file on its way into the B-tree; `unstored`: written when the B-tree held no chunk
  // of its path (neither catalogued nor deleted and still to purge), so none needs removing there.
  struct PendingWrite {
    std::string path;
    SharedBytes bytes;
    bool unstored = false;
  };
  // Moves the pending writes to the flush (copies stay readable in `flushing_writes`).
  std::vector<PendingWrite> take_pending_writes();
  // Drops the flush's copies once every file is in the B-tree; returns how many there were.
  size_t clear_flushing_writes();
  // Paths deleted since the last call, in order.
  std::vector<std::string> take_pending_deletes();
  size_t pending_deletes_count() const;
  FsResult<Bytes> load_file_blocking(std::string_view path) const;
  FsResult<std::vector<SharedBytes>> get_chunks_range_blocking(std::string_view path, uint64_t first, uint64_t last,
                                                               bool fill_cache = true) const;
  // Stores chunk `chunk` of `path` straight into the B-tree (inside the current transaction); the
  // file becomes readable once `catalog_stored_file` lists it. Needs a pager.
  FsResult<void> insert_chunk_blocking(std::string_view path, uint64_t chunk, std::span<const uint8_t> bytes) const;
  // Lists a file whose chunks were all stored by insert_chunk_blocking.
  void catalog_stored_file(std::string_view path, uint64_t size);

  const std::shared_ptr<storage::pager::Pager>& pager() const { return pager_; }
  int64_t btree_root_page() const { return root_page_; }
  HotCache& hot_cache() const { return *hot_; }
  ChunkCache& chunk_cache() const { return *chunks_; }
  std::string debug_string() const;

 private:
  struct Catalog {
    mutable std::shared_mutex lock;
    std::map<std::string, FileMetadata, std::less<>> files;
  };
  struct WriteMap {
    mutable std::shared_mutex lock;
    std::map<std::string, SharedBytes, std::less<>> files;
    std::set<std::string, std::less<>> unstored;  // of `files`, see PendingWrite
  };
  struct DeleteList {
    mutable std::mutex lock;
    std::vector<std::string> paths;
  };
  // Whether the B-tree may hold chunks of `path`: it is catalogued, being flushed, or deleted with
  // its chunks still to purge.
  bool may_be_stored(std::string_view path) const;
  void register_file(std::string_view path, Bytes bytes, bool unstored);

  std::shared_ptr<storage::pager::Pager> pager_;
  int64_t root_page_ = 0;
  std::shared_ptr<Catalog> catalog_;
  std::shared_ptr<HotCache> hot_;
  std::shared_ptr<ChunkCache> chunks_;
  std::shared_ptr<WriteMap> pending_;
  std::shared_ptr<WriteMap> flushing_;
  std::shared_ptr<DeleteList> deletes_;
};

class LazyFileHandle final : public FileHandle {
 public:
  LazyFileHandle(std::string path, uint64_t size, HybridBTreeDirectory dir, bool fill_cache = true)
      : path_(std::move(path)), size_(size), dir_(std::move(dir)), fill_cache_(fill_cache) {}
  uint64_t len() const override { return size_; }
  FsResult<Bytes> read_bytes(uint64_t start, uint64_t end) const override;

 private:
  std::string path_;
  uint64_t size_;
  HybridBTreeDirectory dir_;
  bool fill_cache_;
};

// Writes one file as a stream. Into the B-tree directly (`direct`, the directory needs a pager):
// every full chunk is stored as soon as it is complete, so at most the first chunk (kept until
// `finish`, so that `patch` can still change its start) and the current one are in memory. Else the
// bytes gather in memory and `finish` registers the file as a pending write, as write_file does.
class ChunkedFileWriter {
 public:
  ChunkedFileWriter(HybridBTreeDirectory& dir, std::string path, bool direct);
  FsResult<void> append(std::span<const uint8_t> bytes);
  uint64_t size() const { return size_; }
  // Overwrites bytes already appended; they must lie in the first chunk.
  void patch(uint64_t offset, std::span<const uint8_t> bytes);
  FsResult<void> finish();

 private:
  FsResult<void> store(uint64_t chunk, const Bytes& bytes);
  HybridBTreeDirectory& dir_;
  std::string path_;
  bool direct_;
  uint64_t size_ = 0;
  Bytes first_;    // chunk 0 (direct) or the whole file
  Bytes current_;  // the chunk being filled after the first (direct)
};

// The directory kept per index between cursors, so a later cursor skips the catalog load.
struct CachedFtsDirectory {
  HybridBTreeDirectory directory;
  // Its "meta.json" parsed, so that a cursor reusing the directory skips the parse.
  std::shared_ptr<const IndexMeta> meta;
};
struct CachedDirectoryCell {
  std::shared_mutex lock;
  std::optional<CachedFtsDirectory> cached;
};

}  // namespace vantu::core::fts
