// The storage directory of a full-text index (see directory.hpp).
#include "engine/fts/directory.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/error.hpp"
#include "engine/io/io.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/types/record.hpp"

namespace vantu::core::fts {

namespace {

FsError not_found(std::string m) { return {FsErrorKind::NotFound, std::move(m)}; }

std::string_view file_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::shared_ptr<const IndexInfo> chunk_key_info() {
  static const std::shared_ptr<const IndexInfo> info = [] {
    auto i = std::make_shared<IndexInfo>();
    i->key_info = std::vector<KeyInfo>(3);
    i->num_cols = 3;
    i->has_rowid = false;
    return i;
  }();
  return info;
}

// Runs one B-tree operation to its end on the pager's back end; failures become I/O errors.
template <class F>
auto block(storage::pager::Pager& pager, F&& f) -> FsResult<typename std::invoke_result_t<F&>::value_type::value_type> {
  auto r = IOExt::block(*pager.io(), std::forward<F>(f));
  if (!r) return std::unexpected(FsError{FsErrorKind::Other, r.error().to_string()});
  if constexpr (std::is_void_v<typename std::invoke_result_t<F&>::value_type::value_type>) return {};
  else return std::move(*r);
}

}  // namespace

std::string_view category_name(FileCategory c) {
  static constexpr std::string_view kNames[] = {"Metadata", "TermDictionary", "FastFields", "SegmentData"};
  return kNames[static_cast<size_t>(c)];
}

FileCategory category_from_path(std::string_view path) {
  const std::string_view name = file_name(path);
  if (name == ".lock" || name == ".managed.json" || name == "meta.json") return FileCategory::Metadata;
  const size_t dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos || dot == 0 ? std::string_view{} : name.substr(dot + 1);
  if (ext == "term") return FileCategory::TermDictionary;
  // Deletion lists are read whole, like the per-document files, by every merge and every reader.
  if (ext == "fast" || ext == "fieldnorm" || ext == "dlist") return FileCategory::FastFields;
  if (ext == "lock" || ext == "info") return FileCategory::Metadata;
  return FileCategory::SegmentData;
}

bool can_cache_chunks(std::string_view path) { return path != kMetaLockFile; }

// ---- LruCache -------------------------------------------------------------------------------------

template <class K, class H>
std::shared_ptr<LruCache<K, H>> LruCache<K, H>::with_preloaded(size_t max_bytes, std::map<K, Bytes> files) {
  auto c = std::make_shared<LruCache>(max_bytes);
  for (auto& [k, b] : files) {
    c->current_bytes_ += b.size();
    c->entries_[k] = Entry{std::make_shared<const Bytes>(std::move(b)), c->access_counter_++};
  }
  return c;
}

template <class K, class H>
SharedBytes LruCache<K, H>::get(const K& key) {
  std::unique_lock g(lock_);
  ++access_counter_;
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  it->second.last_access = access_counter_;
  return it->second.data;
}

template <class K, class H>
void LruCache<K, H>::put(const K& key, Bytes bytes) {
  put_shared(key, std::make_shared<const Bytes>(std::move(bytes)));
}

template <class K, class H>
void LruCache<K, H>::put_shared(const K& key, SharedBytes data) {
  const size_t n = data->size();
  std::unique_lock g(lock_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    ++access_counter_;
    current_bytes_ = current_bytes_ - it->second.data->size() + n;
    it->second = Entry{std::move(data), access_counter_};
    return;
  }
  while (current_bytes_ + n > max_bytes_ && !entries_.empty()) {
    auto victim = entries_.begin();
    int seen = 0;
    for (auto it = entries_.begin(); it != entries_.end() && seen < 8; ++it, ++seen)
      if (it->second.last_access < victim->second.last_access) victim = it;
    current_bytes_ -= victim->second.data->size();
    entries_.erase(victim);
  }
  ++access_counter_;
  entries_[key] = Entry{std::move(data), access_counter_};
  current_bytes_ += n;
}

template <class K, class H>
void LruCache<K, H>::remove(const K& key) {
  std::unique_lock g(lock_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    current_bytes_ -= it->second.data->size();
    entries_.erase(it);
  }
}

template <class K, class H>
template <class Pred>
void LruCache<K, H>::remove_if(Pred pred) {
  std::unique_lock g(lock_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (pred(it->first)) {
      current_bytes_ -= it->second.data->size();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

template <class K, class H>
bool LruCache<K, H>::contains(const K& key) const {
  std::shared_lock g(lock_);
  return entries_.contains(key);
}
template <class K, class H>
size_t LruCache<K, H>::size() const {
  std::shared_lock g(lock_);
  return entries_.size();
}
template <class K, class H>
size_t LruCache<K, H>::bytes() const {
  std::shared_lock g(lock_);
  return current_bytes_;
}
template <class K, class H>
uint64_t LruCache<K, H>::access_counter() const {
  std::shared_lock g(lock_);
  return access_counter_;
}
template <class K, class H>
std::shared_ptr<LruCache<K, H>> LruCache<K, H>::copy() const {
  std::shared_lock g(lock_);
  auto c = std::make_shared<LruCache>(max_bytes_);
  c->entries_ = entries_;
  c->current_bytes_ = current_bytes_;
  c->access_counter_ = access_counter_;
  return c;
}

template class LruCache<std::string>;
template class LruCache<ChunkKey, ChunkKeyHash>;

// ---- File handles ---------------------------------------------------------------------------------

FsResult<Bytes> InMemoryFileHandle::read_bytes(uint64_t start, uint64_t end) const {
  if (end > data_->size()) return std::unexpected(FsError{FsErrorKind::UnexpectedEof, "range exceeds file length"});
  if (start >= end) return Bytes{};
  return Bytes(data_->begin() + static_cast<ptrdiff_t>(start), data_->begin() + static_cast<ptrdiff_t>(end));
}

FsResult<Bytes> LazyFileHandle::read_bytes(uint64_t start, uint64_t end) const {
  if (end > size_)
    return std::unexpected(FsError{FsErrorKind::UnexpectedEof,
                                   fmt::format("range {}..{} exceeds file size {} for {}", start, end, size_, path_)});
  if (start >= end) return Bytes{};
  // Content found in memory may be shorter than the size catalogued when the handle was made (the
  // file was rewritten since): never read past it.
  auto slice = [&](const Bytes& data) -> FsResult<Bytes> {
    if (end > data.size())
      return std::unexpected(FsError{FsErrorKind::UnexpectedEof,
                                     fmt::format("range {}..{} exceeds file size {} for {}", start, end, data.size(), path_)});
    return Bytes(data.begin() + static_cast<ptrdiff_t>(start), data.begin() + static_cast<ptrdiff_t>(end));
  };
  if (SharedBytes hot = dir_.hot_cache().get(path_)) return slice(*hot);
  if (auto pending = dir_.find_in_pending_writes(path_)) return slice(**pending);
  const uint64_t first = start / kChunkSize, last = (end - 1) / kChunkSize;
  auto chunks = dir_.get_chunks_range_blocking(path_, first, last, fill_cache_);
  if (!chunks) return std::unexpected(std::move(chunks).error());
  Bytes out;
  out.reserve(end - start);
  for (uint64_t c = first; c <= last; ++c) {
    const Bytes& chunk = *(*chunks)[c - first];
    const uint64_t base = c * kChunkSize;
    const uint64_t from = std::max(start, base) - base;
    const uint64_t to = std::min(end, base + kChunkSize) - base;
    if (chunk.size() < to)
      return std::unexpected(FsError{FsErrorKind::UnexpectedEof, fmt::format("chunk {}:{} is short", path_, c)});
    out.insert(out.end(), chunk.begin() + static_cast<ptrdiff_t>(from), chunk.begin() + static_cast<ptrdiff_t>(to));
  }
  return out;
}

// ---- HybridBTreeDirectory -------------------------------------------------------------------------

HybridBTreeDirectory::HybridBTreeDirectory(std::shared_ptr<storage::pager::Pager> pager, int64_t root_page,
                                           std::map<std::string, FileMetadata> catalog, std::shared_ptr<HotCache> hot,
                                           std::shared_ptr<ChunkCache> chunks)
    : pager_(std::move(pager)),
      root_page_(root_page),
      catalog_(std::make_shared<Catalog>()),
      hot_(std::move(hot)),
      chunks_(std::move(chunks)),
      pending_(std::make_shared<WriteMap>()),
      flushing_(std::make_shared<WriteMap>()),
      deletes_(std::make_shared<DeleteList>()) {
  catalog_->files.insert(catalog.begin(), catalog.end());
}

HybridBTreeDirectory::HybridBTreeDirectory(std::shared_ptr<storage::pager::Pager> pager, int64_t root_page)
    : HybridBTreeDirectory(std::move(pager), root_page, {}, std::make_shared<HotCache>(kHotCacheBytes),
                           std::make_shared<ChunkCache>(kChunkCacheBytes)) {}

HybridBTreeDirectory HybridBTreeDirectory::reuse(std::shared_ptr<storage::pager::Pager> pager) const {
  HybridBTreeDirectory d(std::move(pager), root_page_, {}, hot_, chunks_);
  d.catalog_ = catalog_;
  return d;
}

void HybridBTreeDirectory::detach() {
  auto c = std::make_shared<Catalog>();
  {
    std::shared_lock g(catalog_->lock);
    c->files = catalog_->files;
  }
  catalog_ = std::move(c);
  hot_ = hot_->copy();
  chunks_ = chunks_->copy();
}

void HybridBTreeDirectory::detach_shared(long holders) {
  if (catalog_.use_count() > holders) {
    auto c = std::make_shared<Catalog>();
    {
      std::shared_lock g(catalog_->lock);
      c->files = catalog_->files;
    }
    catalog_ = std::move(c);
  }
  if (hot_.use_count() > holders) hot_ = hot_->copy();
  if (chunks_.use_count() > holders) chunks_ = chunks_->copy();
}

FsResult<std::shared_ptr<FileHandle>> HybridBTreeDirectory::get_file_handle(std::string_view path) const {
  if (SharedBytes hot = hot_->get(std::string(path))) return std::make_shared<InMemoryFileHandle>(std::move(hot));
  if (auto pending = find_in_pending_writes(path)) return std::make_shared<InMemoryFileHandle>(std::move(*pending));
  if (auto meta = catalog_entry(path)) return std::make_shared<LazyFileHandle>(std::string(path), meta->size, *this);
  return std::unexpected(not_found(fmt::format("file does not exist: {}", path)));
}

FsResult<std::shared_ptr<FileHandle>> HybridBTreeDirectory::get_uncached_file_handle(std::string_view path) const {
  if (SharedBytes hot = hot_->get(std::string(path))) return std::make_shared<InMemoryFileHandle>(std::move(hot));
  if (auto pending = find_in_pending_writes(path)) return std::make_shared<InMemoryFileHandle>(std::move(*pending));
  if (auto meta = catalog_entry(path)) return std::make_shared<LazyFileHandle>(std::string(path), meta->size, *this, false);
  return std::unexpected(not_found(fmt::format("file does not exist: {}", path)));
}

bool HybridBTreeDirectory::exists(std::string_view path) const {
  if (hot_->contains(std::string(path))) return true;
  std::shared_lock g(catalog_->lock);
  return catalog_->files.contains(path);
}

void HybridBTreeDirectory::delete_file(std::string_view path) {
  const std::string p(path);
  hot_->remove(p);
  {
    std::unique_lock g(catalog_->lock);
    if (auto it = catalog_->files.find(path); it != catalog_->files.end()) catalog_->files.erase(it);
  }
  if (can_cache_chunks(path)) chunks_->remove_if([&](const ChunkKey& k) { return k.path == p; });
  // A file written and deleted before the flush never reaches the B-tree.
  {
    std::unique_lock g(pending_->lock);
    if (auto it = pending_->files.find(path); it != pending_->files.end()) pending_->files.erase(it);
    if (auto it = pending_->unstored.find(path); it != pending_->unstored.end()) pending_->unstored.erase(it);
  }
  std::lock_guard g(deletes_->lock);
  deletes_->paths.push_back(p);
}

bool HybridBTreeDirectory::may_be_stored(std::string_view path) const {
  {
    std::shared_lock g(catalog_->lock);
    if (catalog_->files.contains(path)) return true;
  }
  {
    std::shared_lock g(flushing_->lock);
    if (flushing_->files.contains(path)) return true;
  }
  std::lock_guard g(deletes_->lock);
  return std::find(deletes_->paths.begin(), deletes_->paths.end(), path) != deletes_->paths.end();
}

void HybridBTreeDirectory::register_file(std::string_view path, Bytes bytes, bool unstored) {
  const FileCategory category = category_from_path(path);
  update_catalog(path, FileMetadata{bytes.size(), chunks_for(bytes.size()), category});
  auto data = std::make_shared<const Bytes>(std::move(bytes));
  if (category != FileCategory::SegmentData) hot_->put_shared(std::string(path), data);
  {
    std::unique_lock g(pending_->lock);
    pending_->files.insert_or_assign(std::string(path), std::move(data));
    if (unstored) pending_->unstored.emplace(path);
    else if (auto it = pending_->unstored.find(path); it != pending_->unstored.end()) pending_->unstored.erase(it);
  }
  // Written again after a delete: the new content stays.
  std::lock_guard g(deletes_->lock);
  std::erase(deletes_->paths, path);
}

void HybridBTreeDirectory::write_file(std::string_view path, Bytes bytes) {
  // A path neither catalogued nor deleted has nothing to delete: no cache, pending write or chunk
  // holds it.
  const bool unstored = !may_be_stored(path);
  if (path != kMetaLockFile && !unstored) delete_file(path);
  register_file(path, std::move(bytes), unstored);
}

FsResult<Bytes> HybridBTreeDirectory::atomic_read(std::string_view path) const {
  if (SharedBytes hot = hot_->get(std::string(path))) return *hot;
  if (auto pending = find_in_pending_writes(path)) return **pending;
  if (!catalog_entry(path)) return std::unexpected(not_found(fmt::format("file does not exist: {}", path)));
  auto loaded = load_file_blocking(path);
  if (!loaded) return std::unexpected(FsError{loaded.error().kind, fmt::format("{}: {}", path, loaded.error().message)});
  return loaded;
}

void HybridBTreeDirectory::atomic_write(std::string_view path, Bytes bytes) {
  const bool unstored = !may_be_stored(path);
  register_file(path, std::move(bytes), unstored);
}

void HybridBTreeDirectory::update_catalog(std::string_view path, FileMetadata meta) {
  std::unique_lock g(catalog_->lock);
  catalog_->files.insert_or_assign(std::string(path), meta);
}

std::optional<FileMetadata> HybridBTreeDirectory::catalog_entry(std::string_view path) const {
  std::shared_lock g(catalog_->lock);
  auto it = catalog_->files.find(path);
  if (it == catalog_->files.end()) return std::nullopt;
  return it->second;
}

size_t HybridBTreeDirectory::catalog_size() const {
  std::shared_lock g(catalog_->lock);
  return catalog_->files.size();
}

std::optional<SharedBytes> HybridBTreeDirectory::find_in_pending_writes(std::string_view path) const {
  {
    std::shared_lock g(pending_->lock);
    if (auto it = pending_->files.find(path); it != pending_->files.end()) return it->second;
  }
  std::shared_lock g(flushing_->lock);
  if (auto it = flushing_->files.find(path); it != flushing_->files.end()) return it->second;
  return std::nullopt;
}

std::vector<HybridBTreeDirectory::PendingWrite> HybridBTreeDirectory::take_pending_writes() {
  std::unique_lock g(pending_->lock);
  auto taken = std::move(pending_->files);
  auto unstored = std::move(pending_->unstored);
  pending_->files.clear();
  pending_->unstored.clear();
  std::vector<PendingWrite> out;
  out.reserve(taken.size());
  {
    std::unique_lock f(flushing_->lock);
    for (auto& [p, b] : taken) {
      flushing_->files.insert_or_assign(p, b);
      out.push_back(PendingWrite{p, b, unstored.contains(p)});
    }
  }
  return out;
}

size_t HybridBTreeDirectory::clear_flushing_writes() {
  std::unique_lock g(flushing_->lock);
  const size_t n = flushing_->files.size();
  flushing_->files.clear();
  return n;
}

std::vector<std::string> HybridBTreeDirectory::take_pending_deletes() {
  std::lock_guard g(deletes_->lock);
  return std::exchange(deletes_->paths, {});
}

size_t HybridBTreeDirectory::pending_deletes_count() const {
  std::lock_guard g(deletes_->lock);
  return deletes_->paths.size();
}

FsResult<Bytes> HybridBTreeDirectory::load_file_blocking(std::string_view path) const {
  std::optional<FileMetadata> meta = catalog_entry(path);
  if (!meta) return std::unexpected(not_found(fmt::format("file not in catalog: {}", path)));
  if (meta->num_chunks == 0) return Bytes{};
  auto chunks = get_chunks_range_blocking(path, 0, meta->num_chunks - 1);
  if (!chunks) return std::unexpected(std::move(chunks).error());
  Bytes out;
  out.reserve(meta->size);
  for (const SharedBytes& c : *chunks) out.insert(out.end(), c->begin(), c->end());
  if (out.size() != meta->size)
    return std::unexpected(FsError{FsErrorKind::UnexpectedEof,
                                   fmt::format("file {} holds {} bytes, {} expected", path, out.size(), meta->size)});
  return out;
}

FsResult<std::vector<SharedBytes>> HybridBTreeDirectory::get_chunks_range_blocking(std::string_view path, uint64_t first,
                                                                                    uint64_t last, bool fill_cache) const {
  std::vector<SharedBytes> out;
  if (last < first) return out;
  const std::string p(path);
  uint64_t m = first;
  for (; m <= last; ++m) {
    SharedBytes c = chunks_->get(ChunkKey{p, m});
    if (!c) break;
    out.push_back(std::move(c));
  }
  if (m > last) return out;
  if (!pager_) return std::unexpected(not_found(fmt::format("chunk {}:{} not found", path, m)));
  storage::btree::BTreeCursor cursor(pager_, root_page_, chunk_key_info());
  const ValueRef key_values[] = {ValueRef::text(p), ValueRef::integer(int64_t(m)), ValueRef::blob({})};
  auto key = ImmutableRecord::from_values(std::span<const ValueRef>(key_values));
  if (!key) return std::unexpected(FsError{FsErrorKind::Other, key.error().to_string()});
  auto seek = block(*pager_, [&] { return cursor.seek(SeekKey::IndexKey(*key), SeekOp::GE(false)); });
  if (!seek) return std::unexpected(std::move(seek).error());
  if (*seek == SeekResult::NotFound) return std::unexpected(not_found(fmt::format("chunk {}:{} not found", path, m)));
  if (*seek == SeekResult::TryAdvance) {
    auto nx = block(*pager_, [&] { return cursor.next(); });
    if (!nx) return std::unexpected(std::move(nx).error());
    if (!cursor.has_record()) return std::unexpected(not_found(fmt::format("chunk {}:{} not found", path, m)));
  }
  for (uint64_t e = m; e <= last; ++e) {
    if (!cursor.has_record()) return std::unexpected(not_found(fmt::format("chunk {}:{} not found (cursor exhausted)", path, e)));
    auto rec = block(*pager_, [&] { return cursor.record(); });
    if (!rec) return std::unexpected(std::move(rec).error());
    if (!*rec) return std::unexpected(not_found("no record at cursor"));
    auto v0 = (*rec)->get_value_opt(0), v1 = (*rec)->get_value_opt(1), v2 = (*rec)->get_value_opt(2);
    if (!v0 || !v1 || !v2 || !v0->is_text() || !v1->is_integer() || !v2->is_blob())
      return std::unexpected(FsError{FsErrorKind::InvalidData, "malformed chunk record"});
    if (v0->as_text() != p || v1->as_integer() != int64_t(e))
      return std::unexpected(not_found(fmt::format("wrong chunk: expected {}:{}, got {}:{}", p, e, v0->as_text(), v1->as_integer())));
    auto data = std::make_shared<const Bytes>(v2->as_blob().begin(), v2->as_blob().end());
    if (fill_cache && can_cache_chunks(path)) chunks_->put_shared(ChunkKey{p, e}, data);
    out.push_back(std::move(data));
    if (e < last) {
      auto nx = block(*pager_, [&] { return cursor.next(); });
      if (!nx) return std::unexpected(std::move(nx).error());
    }
  }
  return out;
}

FsResult<void> HybridBTreeDirectory::insert_chunk_blocking(std::string_view path, uint64_t chunk,
                                                           std::span<const uint8_t> bytes) const {
  if (!pager_) return std::unexpected(FsError{FsErrorKind::Unsupported, "no storage to write chunks into"});
  storage::btree::BTreeCursor cursor(pager_, root_page_, chunk_key_info());
  const ValueRef values[] = {ValueRef::text(path), ValueRef::integer(int64_t(chunk)), ValueRef::blob(bytes)};
  auto key = ImmutableRecord::from_values(std::span<const ValueRef>(values));
  if (!key) return std::unexpected(FsError{FsErrorKind::Other, key.error().to_string()});
  auto seek = block(*pager_, [&] { return cursor.seek(SeekKey::IndexKey(*key), SeekOp::GE(true)); });
  if (!seek) return std::unexpected(std::move(seek).error());
  return block(*pager_, [&] { return cursor.insert(storage::btree::BTreeKey::index_key(&*key)); });
}

void HybridBTreeDirectory::catalog_stored_file(std::string_view path, uint64_t size) {
  update_catalog(path, FileMetadata{size, chunks_for(size), category_from_path(path)});
  std::lock_guard g(deletes_->lock);
  std::erase(deletes_->paths, path);
}

// ---- ChunkedFileWriter ----------------------------------------------------------------------------

ChunkedFileWriter::ChunkedFileWriter(HybridBTreeDirectory& dir, std::string path, bool direct)
    : dir_(dir), path_(std::move(path)), direct_(direct && dir.pager()) {}

FsResult<void> ChunkedFileWriter::store(uint64_t chunk, const Bytes& bytes) {
  return dir_.insert_chunk_blocking(path_, chunk, bytes);
}

FsResult<void> ChunkedFileWriter::append(std::span<const uint8_t> bytes) {
  size_ += bytes.size();
  if (!direct_) {
    first_.insert(first_.end(), bytes.begin(), bytes.end());
    return {};
  }
  while (!bytes.empty()) {
    Bytes& target = first_.size() < kChunkSize ? first_ : current_;
    const size_t take = std::min<size_t>(bytes.size(), kChunkSize - target.size());
    target.insert(target.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (&target == &current_ && current_.size() == kChunkSize) {
      // Chunks 1, 2, ... in order: the chunk just filled ends at the bytes written so far, minus
      // what the rest of `bytes` still holds.
      const uint64_t chunk = (size_ - bytes.size()) / kChunkSize - 1;
      TRY(store(chunk, current_));
      current_.clear();
    }
  }
  return {};
}

void ChunkedFileWriter::patch(uint64_t offset, std::span<const uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), first_.begin() + static_cast<ptrdiff_t>(offset));
}

FsResult<void> ChunkedFileWriter::finish() {
  if (!direct_) {
    dir_.write_file(path_, std::move(first_));
    first_ = Bytes{};
    return {};
  }
  if (!current_.empty()) TRY(store(size_ / kChunkSize, current_));
  if (!first_.empty()) TRY(store(0, first_));
  current_ = Bytes{};
  first_ = Bytes{};
  dir_.catalog_stored_file(path_, size_);
  return {};
}

std::string HybridBTreeDirectory::debug_string() const {
  return fmt::format(
      "HybridBTreeDirectory {{ catalog_size: {}, hot_cache_size: {}, hot_cache_bytes: {}, chunk_cache_size: {}, "
      "btree_root_page: {} }}",
      catalog_size(), hot_->size(), hot_->bytes(), chunks_->bytes(), root_page_);
}

}  // namespace vantu::core::fts
