// The "fts" index method and its cursor (see cursor.hpp).
#include "engine/fts/cursor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>

#include "engine/fts/config.hpp"
#include "engine/fts/directory.hpp"
#include "engine/fts/functions.hpp"
#include "engine/fts/index.hpp"
#include "engine/fts/query.hpp"
#include "engine/io/io.hpp"
#include "engine/schema/schema.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/storage/btree/write_state.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/types/compare.hpp"
#include "engine/types/record.hpp"
#include "engine/util/ident.hpp"

namespace vantu::core::fts {

namespace {

using index_method::IndexMethodConnection;
using storage::btree::BTreeCursor;
using storage::btree::BTreeKey;

constexpr uint64_t kCommitEvery = 1000;
std::atomic<size_t> g_writer_budget{kWriterMemoryBudget};

NerthError cursor_internal(std::string text) { return NerthError::InternalError(std::move(text)); }

std::shared_ptr<const IndexInfo> chunk_key_info() {
  auto i = std::make_shared<IndexInfo>();
  i->key_info = std::vector<KeyInfo>(3);
  i->num_cols = 3;
  i->has_rowid = false;
  return i;
}

Result<ImmutableRecord> chunk_key(std::string_view path, uint64_t chunk, std::span<const uint8_t> bytes) {
  const ValueRef v[] = {ValueRef::text(path), ValueRef::integer(int64_t(chunk)), ValueRef::blob(bytes)};
  return ImmutableRecord::from_values(std::span<const ValueRef>(v));
}

std::string cursor_db_prefix(IndexMethodConnection& conn, size_t db) {
  std::optional<std::string> name = conn.database_name ? conn.database_name(db) : std::nullopt;
  if (!name || *name == "main") return "";
  return util::quote_identifier(*name) + ".";
}

Result<void> cursor_run(IndexMethodConnection& conn, const std::string& sql) {
  if (!conn.run_nested) return make_error(cursor_internal("index methods need a connection to run statements"));
  return conn.run_nested(sql);
}

// The files of the storage B-tree: path -> chunk number -> (length, bytes kept for small files).
using ScannedFiles = std::map<std::string, std::map<uint64_t, std::pair<uint64_t, std::optional<Bytes>>>>;

struct AttachmentState {
  std::string index_name;
  std::string table_name;
  IndexSchema schema;
  std::vector<float> boosts;  // one per field; empty when no weights were given
  std::shared_ptr<CachedDirectoryCell> cell;
};

class FtsCursor final : public index_method::IndexMethodCursor {
 public:
  explicit FtsCursor(std::shared_ptr<const AttachmentState> a) : a_(std::move(a)), storage_(storage_table_name(a_->index_name)) {}

  ~FtsCursor() override {
    // The statement ended without its closing flush (it failed or was abandoned): what the writer
    // still holds belongs to work that is being rolled back, so it is dropped.
  }

  Result<IOResult<void>> create(IndexMethodConnection& conn, size_t db) override {
    db_ = db;
    TRY(ensure_storage(conn, db));
    return IOResult<void>::Done();
  }

  Result<IOResult<void>> destroy(IndexMethodConnection& conn, size_t db) override {
    db_ = db;
    searcher_.reset();
    writer_.reset();
    dir_.reset();
    storage_cursor_.reset();
    clear_cache();
    TRY(cursor_run(conn, fmt::format("DROP TABLE IF EXISTS {}{}", cursor_db_prefix(conn, db), util::quote_identifier(storage_))));
    state_ = State::Init;
    pending_ = 0;
    return IOResult<void>::Done();
  }

  Result<IOResult<void>> open_read(IndexMethodConnection& conn, size_t db) override;

  Result<IOResult<void>> open_write(IndexMethodConnection& conn, size_t db) override {
    db_ = db;
    if (state_ != State::Ready) TRY_IO(open_read(conn, db));
    ensure_writer();
    return IOResult<void>::Done();
  }

  Result<IOResult<void>> insert(std::span<const Value> values) override {
    if (flushing()) return flush();
    ensure_writer();
    if (!writer_) return make_error(cursor_internal("FTS writer not initialized - call open_write first"));
    if (values.empty()) return make_error(cursor_internal("FTS insert requires at least rowid"));
    if (!values.back().is_integer()) return make_error(cursor_internal("FTS rowid must be integer"));
    std::vector<std::string_view> texts(a_->schema.fields.size());
    for (size_t i = 0; i + 1 < values.size() && i < texts.size(); ++i)
      if (values[i].is_text()) texts[i] = values[i].as_text();
    writer_->add_document(values.back().as_integer(), texts);
    if (++pending_ >= kCommitEvery || writer_->memory_usage() >= budget_) return commit_step(false);
    return IOResult<void>::Done();
  }

  Result<IOResult<void>> delete_(std::span<const Value> values) override {
    if (flushing()) return flush();
    ensure_writer();
    if (!writer_) return make_error(cursor_internal("FTS writer not initialized - call open_write first"));
    if (values.empty()) return make_error(cursor_internal("FTS delete requires at least rowid"));
    if (!values.back().is_integer()) return make_error(cursor_internal("FTS rowid must be integer"));
    writer_->delete_rowid(values.back().as_integer());
    if (++pending_ >= kCommitEvery || writer_->memory_usage() >= budget_) return commit_step(false);
    return IOResult<void>::Done();
  }

  Result<IOResult<bool>> query_start(std::span<const Value> values) override {
    if (!dir_) return make_error(cursor_internal("FTS searcher not initialized - call open_read first"));
    if (!searcher_) {
      // Opened by the first query over the directory's present state: writes never pay for it.
      auto s = open_searcher(*dir_, *meta_, uint32_t(a_->schema.fields.size()));
      if (!s) return make_error(cursor_internal(fmt::format("FTS reader reload error: {}", s.error().message)));
      searcher_ = std::move(*s);
    }
    QueryArguments args = TRY(read_query_arguments(values));
    auto parsed = parse_query(args.query, a_->schema);
    if (!parsed) return make_error(cursor_internal(fmt::format("FTS parse error: {}", parsed.error())));
    if (args.limit == 0) {
      results_.reset(args.pattern, {});
      return IOResult<bool>::Done(false);
    }
    auto hits = searcher_->search(*parsed, a_->boosts, args.limit);
    if (!hits) return make_error(cursor_internal(fmt::format("FTS search error: {}", hits.error().message)));
    results_.reset(args.pattern, std::move(*hits));
    return IOResult<bool>::Done(results_.has_hit());
  }
  Result<IOResult<bool>> query_next() override { return IOResult<bool>::Done(results_.next()); }
  Result<Value> query_column(size_t column) override { return results_.column(int(column)); }
  Result<std::optional<int64_t>> query_rowid() override { return results_.rowid(); }

  Result<IOResult<void>> pre_commit() override {
    if (flushing()) return flush();
    if (pending_ == 0) return IOResult<void>::Done();
    return commit_step(false);
  }

  Result<IOResult<void>> optimize(IndexMethodConnection& conn, size_t db) override {
    db_ = db;
    if (flushing()) return flush();
    if (!writer_) TRY_IO(open_write(conn, db));
    if (!writer_) return make_error(cursor_internal("FTS writer not initialized"));
    if (writer_->meta().segments.size() <= 1 && pending_ == 0) return IOResult<void>::Done();
    clear_cache();
    isolate_writer();
    auto merged = writer_->merge_all();
    if (!merged) return make_error(cursor_internal(fmt::format("FTS optimize merge failed: {}", merged.error().message)));
    pending_ = 0;
    return finish_commit();
  }

  std::optional<std::pair<double, uint64_t>> estimate_cost(size_t pattern, double rows) override {
    CostEstimate c = fts::estimate_cost(int64_t(pattern), rows);
    return std::make_pair(c.cost, c.rows);
  }

 private:
  enum class State : uint8_t {
    Init = 0,
    LoadingRewind = 1,
    LoadingScan = 2,
    Preloading = 3,
    CreatingIndex = 4,
    Ready = 5,
    DeleteOldChunks = 6,  // seek to the file's first stored chunk
    StepAfterSeek = 7,
    CheckEntry = 8,
    DeleteEntry = 9,
    WriteChunk = 11,
    InsertChunk = 12,
    NextStep = 13,
    PurgeSeek = 14,  // removing the stored chunks of deleted files
    PurgeStep = 15,
    PurgeDelete = 16,
    PurgeCheck = 17,
    PurgeCheckNext = 18,  // whether the entry the cursor stands on starts the next path to purge
  };
  bool flushing() const { return uint8_t(state_) >= uint8_t(State::DeleteOldChunks); }

  Result<void> ensure_storage(IndexMethodConnection& conn, size_t db) {
    const std::string prefix = cursor_db_prefix(conn, db);
    const std::string t = util::quote_identifier(storage_);
    TRY(cursor_run(conn, fmt::format("CREATE TABLE IF NOT EXISTS {}{} (path TEXT, chunk_no INTEGER, bytes BLOB)", prefix, t)));
    TRY(cursor_run(conn, fmt::format("CREATE INDEX IF NOT EXISTS {}{} ON {} USING backing_btree (path, chunk_no, bytes)", prefix,
                              util::quote_identifier(storage_ + "_key"), t)));
    return {};
  }

  void clear_cache() {
    std::unique_lock g(a_->cell->lock);
    a_->cell->cached.reset();
  }

  // The stored bytes of "meta.json" read straight from the B-tree through `pager`; none when absent.
  Result<std::optional<Bytes>> stored_meta(const std::shared_ptr<storage::pager::Pager>& pager) {
    BTreeCursor c(pager, root_page_, chunk_key_info());
    IO& io = *pager->io();
    ImmutableRecord key = TRY(chunk_key(kMetaFile, 0, {}));
    const SeekResult r = TRY(IOExt::block(io, [&] { return c.seek(SeekKey::IndexKey(key), SeekOp::GE(false)); }));
    if (r == SeekResult::NotFound) return std::optional<Bytes>{};
    if (r == SeekResult::TryAdvance) TRY(IOExt::block(io, [&] { return c.next(); }));
    std::optional<Bytes> out;
    while (c.has_record()) {
      const ImmutableRecord* rec = TRY(IOExt::block(io, [&] { return c.record(); }));
      if (!rec) break;
      auto p = rec->get_value_opt(0);
      if (!p || !p->is_text() || p->as_text() != kMetaFile) break;
      auto b = rec->get_value_opt(2);
      if (!b || !b->is_blob()) return make_error(cursor_internal("FTS cache validation failed: malformed chunk record"));
      if (!out) out.emplace();
      out->insert(out->end(), b->as_blob().begin(), b->as_blob().end());
      TRY(IOExt::block(io, [&] { return c.next(); }));
    }
    return out;
  }

  // ---- The commit step and the flush of files into the B-tree ----

  Result<IOResult<void>> commit_step(bool force) {
    if (flushing()) return flush();
    if (!force && pending_ == 0) return IOResult<void>::Done();
    if (writer_) {
      // No cursor may take the directory while the library changes it.
      clear_cache();
      isolate_writer();
      auto r = writer_->commit();
      if (!r) return make_error(cursor_internal(fmt::format("FTS commit error: {}", r.error().message)));
    }
    pending_ = 0;
    return finish_commit();
  }

  // A writer over the state the cursor reads. It shares the directory's catalog and caches until
  // its first commit step (see isolate_writer).
  void ensure_writer() {
    if (!writer_ && dir_) writer_.emplace(*dir_, a_->schema, *meta_);
  }

  // The writer's files stay in this cursor's own catalog and caches until they are committed, so
  // that no other cursor sees them: what any other directory still shares (a cursor that reused
  // the cached one, a file handle of this cursor's searcher) is copied first. The cached directory
  // is gone by now, and with it the only way to share them anew. Two directories are this
  // cursor's own: its own and the writer's.
  void isolate_writer() {
    dir_->detach_shared(2);
    writer_->use_directory(*dir_);
  }

  // After the library wrote its files: the cached directory goes, the searcher sees the new state,
  // and the files start their way into the B-tree.
  Result<IOResult<void>> finish_commit() {
    clear_cache();
    if (writer_) {
      // The searcher over the old state goes; the next query opens one over the new state. The
      // writer's state becomes the cursor's without a copy: a later write of the statement makes a
      // new writer from it (see ensure_writer), as most statements end here.
      meta_ = std::make_shared<const IndexMeta>(std::move(*writer_).take_meta());
      writer_.reset();
      searcher_.reset();
    }
    if (dir_) {
      files_ = dir_->take_pending_writes();
      if (!files_.empty() || dir_->pending_deletes_count() > 0) {
        file_index_ = 0;
        chunk_.reset();
        state_ = State::NextStep;
        return flush();
      }
    }
    return IOResult<void>::Done();
  }

  Result<IOResult<void>> flush() {
    for (;;) {
      if (uint8_t(state_) >= uint8_t(State::DeleteOldChunks) && !storage_cursor_)
        return make_error(cursor_internal("cursor not initialized"));
      BTreeCursor* c = storage_cursor_.get();
      switch (state_) {
        case State::Ready: return IOResult<void>::Done();
        case State::NextStep: {
          if (file_index_ >= files_.size()) {
            dir_->clear_flushing_writes();
            files_.clear();
            purge_ = dir_->take_pending_deletes();
            // In key order, the files of one segment or commit lie side by side in the B-tree: the
            // walk over them mostly steps from one file's last chunk to the next file's first.
            std::sort(purge_.begin(), purge_.end());
            purge_.erase(std::unique(purge_.begin(), purge_.end()), purge_.end());
            purge_index_ = 0;
            state_ = State::PurgeSeek;
            break;
          }
          const auto& [path, bytes, unstored] = files_[file_index_];
          if (!chunk_) {
            // A path the B-tree held no chunk of when the file was written has none to remove.
            if (unstored) chunk_ = 0;
            else state_ = State::DeleteOldChunks;
          } else if (*chunk_ < chunks_for(bytes->size())) {
            state_ = State::WriteChunk;
          } else {
            ++file_index_;
            chunk_.reset();
          }
          break;
        }
        // Old chunks of the file: seek its first entry, then delete while the path matches (a delete
        // leaves the cursor just before the next entry).
        case State::DeleteOldChunks: {
          key_ = TRY(chunk_key(files_[file_index_].path, 0, {}));
          const SeekResult r = TRY_IO(c->seek(SeekKey::IndexKey(key_), SeekOp::GE(false)));
          if (r == SeekResult::Found) state_ = State::CheckEntry;
          else if (r == SeekResult::TryAdvance) state_ = State::StepAfterSeek;
          else chunk_ = 0, state_ = State::NextStep;
          break;
        }
        case State::StepAfterSeek: {
          TRY_IO(c->next());
          if (c->has_record()) state_ = State::CheckEntry;
          else chunk_ = 0, state_ = State::NextStep;
          break;
        }
        case State::CheckEntry: {
          const bool same = TRY_IO(entry_has_path(*c, files_[file_index_].path));
          if (same) state_ = State::DeleteEntry;
          else chunk_ = 0, state_ = State::NextStep;
          break;
        }
        case State::DeleteEntry: {
          TRY_IO(c->delete_());
          state_ = State::StepAfterSeek;
          break;
        }
        case State::WriteChunk: {
          const auto& [path, bytes, unstored] = files_[file_index_];
          const uint64_t from = *chunk_ * kChunkSize;
          const uint64_t to = std::min<uint64_t>(bytes->size(), from + kChunkSize);
          key_ = TRY(chunk_key(path, *chunk_, std::span<const uint8_t>(bytes->data() + from, to - from)));
          TRY_IO(c->seek(SeekKey::IndexKey(key_), SeekOp::GE(true)));
          state_ = State::InsertChunk;
          break;
        }
        case State::InsertChunk: {
          TRY_IO(c->insert(BTreeKey::index_key(&key_)));
          *chunk_ += 1;
          state_ = State::NextStep;
          break;
        }
        // The stored chunks of the files the library deleted.
        case State::PurgeSeek: {
          if (purge_index_ >= purge_.size()) {
            purge_.clear();
            state_ = State::Ready;
            // The B-tree now holds what the directory lists: the next cursor may start from it (it
            // checks "meta.json" first, so a rollback makes it stale). It shares this cursor's
            // catalog and caches until this cursor's writer changes them (see isolate_writer).
            HybridBTreeDirectory copy = dir_->reuse(pager_);
            std::unique_lock g(a_->cell->lock);
            a_->cell->cached = CachedFtsDirectory{std::move(copy), meta_};
            return IOResult<void>::Done();
          }
          key_ = TRY(chunk_key(purge_[purge_index_], 0, {}));
          const SeekResult r = TRY_IO(c->seek(SeekKey::IndexKey(key_), SeekOp::GE(false)));
          if (r == SeekResult::Found) state_ = State::PurgeCheck;
          else if (r == SeekResult::TryAdvance) state_ = State::PurgeStep;
          else ++purge_index_;
          break;
        }
        case State::PurgeStep: {
          TRY_IO(c->next());
          state_ = State::PurgeCheck;
          break;
        }
        case State::PurgeCheck: {
          const bool same = TRY_IO(entry_has_path(*c, purge_[purge_index_]));
          if (same) {
            state_ = State::PurgeDelete;
          } else {
            ++purge_index_;
            state_ = State::PurgeCheckNext;
          }
          break;
        }
        case State::PurgeCheckNext: {
          // The cursor stands on the first entry past the previous path's chunks; when it is a
          // chunk of the next path it is that path's first, as a seek would find it.
          bool next = false;
          if (purge_index_ < purge_.size()) next = TRY_IO(entry_has_path(*c, purge_[purge_index_]));
          state_ = next ? State::PurgeDelete : State::PurgeSeek;
          break;
        }
        case State::PurgeDelete: {
          TRY_IO(c->delete_());
          state_ = State::PurgeStep;
          break;
        }
        default: return make_error(cursor_internal("unexpected state in flush_writes_internal"));
      }
    }
  }

  // Whether the entry the cursor stands on is a chunk of the file `path`. A chunk's bytes mostly
  // continue on overflow pages, while its path lies among the bytes on the page: it is read there,
  // and the whole entry only when the path runs past them.
  static Result<IOResult<bool>> entry_has_path(BTreeCursor& c, std::string_view path) {
    if (!c.has_record()) return IOResult<bool>::Done(false);
    if (const std::optional<std::span<const uint8_t>> local = c.local_payload()) {
      size_t st = 0;
      const size_t body = first_value_in_place(local->data(), local->size(), &st);
      if (body != 0) {
        if (st < 13 || (st & 1) == 0) return IOResult<bool>::Done(false);
        const size_t len = (st - 13) >> 1;
        if (len <= local->size() - body)
          return IOResult<bool>::Done(len == path.size() &&
                                      (len == 0 || std::memcmp(local->data() + body, path.data(), len) == 0));
      }
    }
    const ImmutableRecord* rec = TRY_IO(c.record());
    if (!rec) return IOResult<bool>::Done(false);
    auto p = rec->get_value_opt(0);
    return IOResult<bool>::Done(p && p->is_text() && p->as_text() == path);
  }

  std::shared_ptr<const AttachmentState> a_;
  std::string storage_;
  size_t budget_ = g_writer_budget.load();
  State state_ = State::Init;
  size_t db_ = 0;
  std::shared_ptr<storage::pager::Pager> pager_;
  int64_t root_page_ = 0;
  std::unique_ptr<BTreeCursor> storage_cursor_;
  std::optional<HybridBTreeDirectory> dir_;
  // The state the cursor reads (and its writer started from): shared with the cached directory.
  std::shared_ptr<const IndexMeta> meta_ = std::make_shared<const IndexMeta>();
  std::optional<IndexWriter> writer_;
  std::optional<Searcher> searcher_;
  QueryResults results_;
  uint64_t pending_ = 0;
  // Opening: the files found by the scan, whether the scan is between entries, what to preload.
  ScannedFiles scanned_;
  uint64_t scanned_bytes_ = 0;
  bool scan_advancing_ = false;
  std::vector<std::string> preload_;
  // Flushing: the files, the current one and its next chunk (none: its old chunks go first).
  std::vector<HybridBTreeDirectory::PendingWrite> files_;
  size_t file_index_ = 0;
  std::optional<uint64_t> chunk_;
  ImmutableRecord key_;
  std::vector<std::string> purge_;
  size_t purge_index_ = 0;
};

Result<IOResult<void>> FtsCursor::open_read(IndexMethodConnection& conn, size_t db) {
  db_ = db;
  for (;;) {
    switch (state_) {
      case State::Init: {
        pager_ = TRY(conn.pager(db));
        auto schema = conn.schema ? conn.schema(db) : nullptr;
        // The storage exists for every index made by CREATE INDEX; a reading statement never writes
        // to make it.
        if (!schema || !schema->get_btree_table(storage_)) {
          TRY(ensure_storage(conn, db));
          schema = conn.schema ? conn.schema(db) : nullptr;
        }
        const std::string index_name = storage_ + "_key";
        auto index = schema ? schema->get_index(storage_, index_name) : nullptr;
        if (!index || index->root_page <= 0)
          return make_error(cursor_internal(fmt::format("index {} for table {} not found", index_name, storage_)));
        root_page_ = index->root_page;
        storage_cursor_ = std::make_unique<BTreeCursor>(pager_, root_page_, chunk_key_info());
        storage_cursor_->register_with_pager();
        // A cached directory is reused when its "meta.json" is the one stored now; it is read
        // through this connection's pager, never through the pager of the cursor that cached it.
        std::optional<HybridBTreeDirectory> reused;
        std::shared_ptr<const IndexMeta> reused_meta;
        bool stale = false;
        {
          std::shared_lock g(a_->cell->lock);
          if (a_->cell->cached) {
            const HybridBTreeDirectory& cached = a_->cell->cached->directory;
            SharedBytes hot = cached.hot_cache().get(std::string(kMetaFile));
            if (hot && cached.btree_root_page() == root_page_) {
              auto stored = stored_meta(pager_);
              if (!stored) return make_error(cursor_internal(fmt::format("FTS cache validation failed: {}", stored.error().to_string())));
              if (*stored && **stored == *hot) reused = cached.reuse(pager_), reused_meta = a_->cell->cached->meta;
            }
            stale = !reused;
          }
        }
        if (stale) clear_cache();
        if (reused) {
          dir_ = std::move(reused);
          if (reused_meta) {
            meta_ = std::move(reused_meta);
            searcher_.reset();
            state_ = State::Ready;
            return IOResult<void>::Done();
          }
          state_ = State::CreatingIndex;
        } else {
          state_ = State::LoadingRewind;
        }
        break;
      }
      case State::LoadingRewind: {
        TRY_IO(storage_cursor_->rewind());
        scanned_.clear();
        scanned_bytes_ = 0;
        scan_advancing_ = false;
        state_ = State::LoadingScan;
        break;
      }
      case State::LoadingScan: {
        BTreeCursor& c = *storage_cursor_;
        while (c.has_record()) {
          if (!scan_advancing_) {
            const ImmutableRecord* rec = TRY_IO(c.record());
            if (rec) {
              auto p = rec->get_value_opt(0), n = rec->get_value_opt(1), b = rec->get_value_opt(2);
              if (p && n && p->is_text() && n->is_integer() && n->as_integer() >= 0) {
                const std::string path(p->as_text());
                auto& chunk = scanned_[path][uint64_t(n->as_integer())];
                if (b && b->is_blob()) {
                  chunk.first = b->as_blob().size();
                  // Small files are kept from the scan up to the hot cache's budget; the rest is read
                  // when needed.
                  const FileCategory cat = category_from_path(path);
                  if (cat == FileCategory::Metadata ||
                      (cat != FileCategory::SegmentData && scanned_bytes_ + chunk.first <= kHotCacheBytes)) {
                    chunk.second = Bytes(b->as_blob().begin(), b->as_blob().end());
                    scanned_bytes_ += chunk.first;
                  } else {
                    chunk.second.reset();
                  }
                } else {
                  chunk = {0, std::nullopt};
                }
              }
            }
            scan_advancing_ = true;
          }
          TRY_IO(c.next());
          scan_advancing_ = false;
        }
        std::map<std::string, FileMetadata> catalog;
        std::map<std::string, Bytes> assembled;
        preload_.clear();
        for (auto& [path, chunks] : scanned_) {
          FileMetadata m;
          m.category = category_from_path(path);
          for (const auto& [no, c] : chunks) m.size += c.first;
          m.num_chunks = chunks.rbegin()->first + 1;
          catalog[path] = m;
          if (m.category == FileCategory::SegmentData) continue;
          bool complete = chunks.size() == m.num_chunks;
          for (const auto& [no, c] : chunks) complete = complete && c.second.has_value();
          if (!complete) {
            preload_.push_back(path);
            continue;
          }
          Bytes whole;
          whole.reserve(m.size);
          for (auto& [no, c] : chunks) whole.insert(whole.end(), c.second->begin(), c.second->end());
          assembled[path] = std::move(whole);
        }
        scanned_.clear();
        dir_.emplace(pager_, root_page_, std::move(catalog), HotCache::with_preloaded(kHotCacheBytes, std::move(assembled)),
                     std::make_shared<ChunkCache>(kChunkCacheBytes));
        state_ = preload_.empty() ? State::CreatingIndex : State::Preloading;
        break;
      }
      case State::Preloading: {
        if (!dir_) return make_error(cursor_internal("hybrid_directory not initialized"));
        if (preload_.empty()) {
          state_ = State::CreatingIndex;
          break;
        }
        const std::string path = preload_.back();
        // Preloading stops at the hot cache's budget; what is left is read on demand.
        const auto meta = dir_->catalog_entry(path);
        if (meta && meta->category != FileCategory::Metadata && dir_->hot_cache().bytes() + meta->size > kHotCacheBytes) {
          preload_.pop_back();
          break;
        }
        auto loaded = dir_->load_file_blocking(path);
        if (loaded) {
          dir_->hot_cache().put(path, std::move(*loaded));
        } else if (loaded.error().kind != FsErrorKind::NotFound && category_from_path(path) == FileCategory::Metadata) {
          return make_error(cursor_internal(fmt::format("FTS: failed to preload metadata file {}: {}", path, loaded.error().message)));
        }
        preload_.pop_back();
        break;
      }
      case State::CreatingIndex: {
        if (!dir_) return make_error(cursor_internal("no directory initialized"));
        auto meta = IndexWriter::read_meta(*dir_);
        if (!meta) return make_error(cursor_internal(meta.error().message));
        meta_ = std::make_shared<const IndexMeta>(std::move(*meta));
        searcher_.reset();
        {
          std::unique_lock g(a_->cell->lock);
          a_->cell->cached = CachedFtsDirectory{*dir_, meta_};
        }
        state_ = State::Ready;
        return IOResult<void>::Done();
      }
      case State::Ready: return IOResult<void>::Done();
      default: return make_error(cursor_internal("unexpected state in open_read"));
    }
  }
}

class FtsAttachment final : public index_method::IndexMethodAttachment {
 public:
  FtsAttachment(index_method::IndexMethodConfiguration cfg, std::shared_ptr<const AttachmentState> state,
                std::vector<parser::ast::Select> patterns)
      : cfg_(std::move(cfg)), state_(std::move(state)) {
    def_.method_name = "fts";
    def_.index_name = cfg_.index_name;
    def_.patterns = std::move(patterns);
    def_.backing_btree = false;
    def_.results_materialized = true;
  }
  const index_method::IndexMethodDefinition& definition() const override { return def_; }
  Result<std::unique_ptr<index_method::IndexMethodCursor>> init() const override {
    return std::unique_ptr<index_method::IndexMethodCursor>(std::make_unique<FtsCursor>(state_));
  }
  std::string debug_string() const override {
    return fmt::format("FtsIndexAttachment {{ cfg: {}, schema, rowid_field, text_fields, patterns, field_weights, "
                       "cached_directory_state }}",
                       cfg_.debug_string());
  }

 private:
  index_method::IndexMethodConfiguration cfg_;
  std::shared_ptr<const AttachmentState> state_;
  index_method::IndexMethodDefinition def_;
};

}  // namespace

void set_writer_memory_budget(size_t bytes) { g_writer_budget.store(bytes); }

std::string storage_table_name(std::string_view index_name) { return "__vantu_internal_fts_dir_" + std::string(index_name); }

Result<std::shared_ptr<const index_method::IndexMethodAttachment>> FtsIndexMethod::attach(
    const index_method::IndexMethodConfiguration& config) const {
  std::vector<std::string> names;
  for (const auto& c : config.columns) names.push_back(c.name);
  std::map<std::string, Value, std::less<>> params(config.parameters.begin(), config.parameters.end());
  FtsConfig cfg = TRY(read_config(params, names));
  auto state = std::make_shared<AttachmentState>();
  state->index_name = config.index_name;
  state->table_name = config.table_name;
  state->schema.analyzer = cfg.analyzer;
  state->schema.fields = names;
  if (!cfg.weights.empty()) {
    state->boosts.assign(names.size(), 1.0f);
    for (size_t i = 0; i < names.size(); ++i)
      if (auto it = cfg.weights.find(names[i]); it != cfg.weights.end()) state->boosts[i] = it->second;
  }
  state->cell = std::make_shared<CachedDirectoryCell>();
  std::vector<std::string> quoted;
  for (const auto& n : names) quoted.push_back(util::quote_identifier(n));
  auto texts = query_pattern_texts(quoted, util::quote_identifier(config.table_name));
  auto patterns = TRY(index_method::parse_patterns(std::vector<std::string>(texts.begin(), texts.end())));
  return std::make_shared<FtsAttachment>(config, std::move(state), std::move(patterns));
}

}  // namespace vantu::core::fts
