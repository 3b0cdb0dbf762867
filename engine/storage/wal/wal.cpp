// The shared log state, the recovery scan and the connection's log handle (see wal.hpp).
//
// Commit, as drawn:
//   write lock held → [header not on disk: write header, sync it] → write frames (one vectored
//   write) → [Full: sync] → publish (index, max_frame, last checksum, transaction count)
//   any failure before publishing → zero the first new frame's page number and sync
//   → [that fails too: refuse every later write]
#include "engine/storage/wal/wal.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/io/buffer.hpp"

namespace vantu::core::storage::wal {
namespace {

constexpr uint64_t kChunkBytes = 16u * 1024 * 1024;

Result<void> wait(IO& io, Result<Completion> issued) {
  if (!issued.has_value()) return std::unexpected(std::move(issued).error());
  return io.wait_for_completion(*issued);
}

}  // namespace

// ---- Shared state ----

std::shared_ptr<WalFileShared> WalFileShared::new_noop() {
  std::shared_ptr<WalFileShared> s(new WalFileShared());
  s->loaded_ = true;
  return s;
}

Result<std::shared_ptr<WalFileShared>> WalFileShared::open_shared_if_exists(const std::shared_ptr<IO>& io,
                                                                            std::string_view wal_path,
                                                                            OpenFlags flags) {
  auto file = io->open_file(wal_path, flags, false);
  if (!file.has_value()) {
    const NerthError& e = file.error();
    bool missing = e.kind() == NerthError::Kind::CompletionError &&
                   e.completion_error().is<CompletionError::IOError>() &&
                   e.completion_error().as<CompletionError::IOError>().kind == IOErrorKind::NotFound;
    if (missing && has_flag(flags, OpenFlags::ReadOnly)) return new_noop();
    return std::unexpected(std::move(file).error());
  }
  return build_shared_wal(std::move(*file), *io);
}

Result<std::shared_ptr<WalFileShared>> WalFileShared::build_shared_wal(std::shared_ptr<File> file, IO& io) {
  std::shared_ptr<WalFileShared> s(new WalFileShared());
  s->enabled_ = true;
  s->file_ = file;
  const uint64_t file_size = TRY(file->size());
  auto finish = [&s]() -> Result<std::shared_ptr<WalFileShared>> {
    s->loaded_ = true;
    return s;
  };
  if (file_size < WAL_HEADER_SIZE) return finish();
  auto header = TRY(read_validated_wal_header_from_file(io, *file));
  if (!header) return finish();  // a bad header is an empty log; the next writer starts afresh

  s->header_ = *header;
  s->initialized_ = true;
  const bool le = header->checksum_le();
  const uint64_t frame_size = uint64_t(header->page_size) + WAL_FRAME_HEADER_SIZE;
  Checksum running = header->checksum();
  Checksum last_commit = running;
  uint64_t next_frame = 1, last_valid = 0;
  std::vector<std::pair<uint64_t, uint64_t>> pending;  // (page, frame) not yet covered by a commit
  uint64_t offset = WAL_HEADER_SIZE;
  bool stop = false;
  while (!stop && offset + frame_size <= file_size) {
    uint64_t whole = (file_size - offset) / frame_size;
    uint64_t per_chunk = std::max<uint64_t>(1, kChunkBytes / frame_size);
    uint64_t n = std::min(whole, per_chunk) * frame_size;
    auto bytes = TRY(read_exact_bytes_from_file(io, *file, offset, size_t(n)));
    if (!bytes) break;  // the file shrank under us: stop at the last commit
    for (uint64_t at = 0; at + frame_size <= n; at += frame_size) {
      std::span<const uint8_t> frame(bytes->data() + at, frame_size);
      auto [fh, page] = parse_wal_frame_header(frame);
      if (fh.page_number == 0 || fh.salt_1 != header->salt_1 || fh.salt_2 != header->salt_2) {
        stop = true;
        break;
      }
      Checksum c = wal_checksum(running, frame.first(8), le);
      c = wal_checksum(c, page, le);
      if (c != fh.checksum()) {
        stop = true;
        break;
      }
      running = c;
      pending.emplace_back(fh.page_number, next_frame);
      if (fh.is_commit()) {
        last_commit = running;
        last_valid = next_frame;
        for (auto [pg, fr] : pending) s->frame_cache_[pg].push_back(fr);
        pending.clear();
      }
      ++next_frame;
    }
    offset += n;
  }
  s->max_frame_ = last_valid;
  s->last_checksum_ = last_commit;
  return finish();
}

WalSnapshot WalFileShared::load_snapshot() const {
  std::lock_guard g(mutex_);
  return WalSnapshot{max_frame_, nbackfills_, last_checksum_, header_.checkpoint_seq, transaction_count_};
}

WalHeader WalFileShared::header() const {
  std::lock_guard g(mutex_);
  return header_;
}

bool WalFileShared::initialized() const {
  std::lock_guard g(mutex_);
  return initialized_;
}

std::optional<uint64_t> WalFileShared::find_frame(uint64_t page, uint64_t max_frame) const {
  std::lock_guard g(mutex_);
  auto it = frame_cache_.find(page);
  if (it == frame_cache_.end()) return std::nullopt;
  const auto& frames = it->second;
  auto pos = std::upper_bound(frames.begin(), frames.end(), max_frame);
  if (pos == frames.begin()) return std::nullopt;
  uint64_t f = *(pos - 1);
  if (f <= nbackfills_) return std::nullopt;
  return f;
}

// ---- Connection handle ----

WalFile::WalFile(std::shared_ptr<IO> io, std::shared_ptr<WalFileShared> shared)
    : io_(std::move(io)), shared_(std::move(shared)) {}

WalFile::~WalFile() {
  if (writing_) end_write_tx();
  if (reading_) end_read_tx();
}

Result<bool> WalFile::begin_read_tx() {
  VANTU_ASSERT(!reading_, "read transaction already open");
  std::lock_guard g(shared_->mutex_);
  WalSnapshot now{shared_->max_frame_, shared_->nbackfills_, shared_->last_checksum_, shared_->header_.checkpoint_seq,
                  shared_->transaction_count_};
  bool changed = !have_snapshot_ || now != snapshot_;
  snapshot_ = now;
  have_snapshot_ = true;
  ++shared_->readers_[snapshot_.max_frame];
  reading_ = true;
  return changed;
}

void WalFile::end_read_tx() {
  if (!reading_) return;
  std::lock_guard g(shared_->mutex_);
  auto it = shared_->readers_.find(snapshot_.max_frame);
  if (it != shared_->readers_.end() && --it->second == 0) shared_->readers_.erase(it);
  reading_ = false;
}

Result<void> WalFile::begin_write_tx() {
  VANTU_ASSERT(reading_, "a write transaction needs a read transaction");
  if (writing_) return {};
  std::lock_guard g(shared_->mutex_);
  if (shared_->write_refusal_) return std::unexpected(NerthError::InternalError(*shared_->write_refusal_));
  if (shared_->write_locked_) return std::unexpected(NerthError::Busy());
  if (shared_->max_frame_ != snapshot_.max_frame || shared_->transaction_count_ != snapshot_.transaction_count)
    return std::unexpected(NerthError::BusySnapshot());
  shared_->write_locked_ = true;
  writing_ = true;
  return {};
}

void WalFile::end_write_tx() {
  if (!writing_) return;
  std::lock_guard g(shared_->mutex_);
  shared_->write_locked_ = false;
  writing_ = false;
}

std::optional<uint64_t> WalFile::find_frame(uint64_t page) const {
  if (!have_snapshot_) return std::nullopt;
  return shared_->find_frame(page, snapshot_.max_frame);
}

Result<std::vector<uint8_t>> WalFile::read_frame(uint64_t frame, uint32_t page) {
  const uint32_t page_size = shared_->header().page_size;
  const uint64_t offset = frame_offset(frame, page_size);
  auto bytes = TRY(read_exact_bytes_from_file(*io_, *shared_->file_, offset, page_size + WAL_FRAME_HEADER_SIZE));
  if (!bytes)
    return std::unexpected(NerthError::CompletionError(
        CompletionError::ShortReadWalFrame{offset, page_size + WAL_FRAME_HEADER_SIZE, 0}));
  auto [fh, content] = parse_wal_frame_header(*bytes);
  if (fh.page_number != page)
    return std::unexpected(NerthError::CompletionError(CompletionError::WalFramePageMismatch{frame, page, fh.page_number}));
  return std::vector<uint8_t>(content.begin(), content.end());
}

Result<void> WalFile::sync() {
  auto c = Completion::new_sync([](CompletionOutcome) {});
  return wait(*io_, shared_->file_->sync(std::move(c), SyncKind::Fsync));
}

Result<void> WalFile::write_header_if_needed(uint32_t page_size) {
  WalHeader h;
  {
    std::lock_guard g(shared_->mutex_);
    if (shared_->initialized_) return {};
    h = shared_->header_;
  }
  h.magic = WAL_MAGIC_LE;
  h.file_format = WAL_FILE_FORMAT;
  h.page_size = page_size;
  if (h.salt_1 == 0 && h.salt_2 == 0) {
    h.salt_1 = uint32_t(io_->generate_random_number());
    h.salt_2 = uint32_t(io_->generate_random_number());
  } else {
    // A new generation over an old log: fresh salts so no old frame validates.
    h.salt_1 += 1;
    h.salt_2 = uint32_t(io_->generate_random_number());
    h.checkpoint_seq += 1;
  }
  h.seal();
  TRY(wait(*io_, begin_write_wal_header(*shared_->file_, h)));
  if (TRY(shared_->file_->size()) > WAL_HEADER_SIZE) {
    // Frames of an earlier generation stay behind the header: cut them off.
    TRY(wait(*io_, shared_->file_->truncate(WAL_HEADER_SIZE, Completion::new_trunc([](CompletionOutcome) {}))));
  }
  TRY(sync());
  std::lock_guard g(shared_->mutex_);
  shared_->header_ = h;
  shared_->initialized_ = true;
  shared_->max_frame_ = 0;
  shared_->last_checksum_ = h.checksum();
  snapshot_.max_frame = 0;
  snapshot_.last_checksum = h.checksum();
  snapshot_.checkpoint_seq = h.checkpoint_seq;
  return {};
}

Result<void> WalFile::disown_frames(uint64_t first_frame, uint32_t page_size) {
  auto zero = make_buffer(Buffer(std::vector<uint8_t>(4, 0)));
  Result<void> r = wait(*io_, shared_->file_->pwrite(frame_offset(first_frame, page_size), std::move(zero),
                                                     Completion::new_write([](CompletionOutcome) {})));
  if (r.has_value()) r = sync();
  if (!r.has_value()) {
    std::lock_guard g(shared_->mutex_);
    shared_->write_refusal_ =
        "the write-ahead log could not discard a failed commit; reopen the database before writing";
  }
  return r;
}

Result<void> WalFile::commit_frames(std::span<const CommitPage> pages, uint32_t db_size, SyncMode mode) {
  VANTU_ASSERT(writing_, "commit without the write lock");
  VANTU_ASSERT(!pages.empty(), "commit of no pages");
  VANTU_ASSERT(db_size != 0, "a commit needs the database size");
  {
    std::lock_guard g(shared_->mutex_);
    if (shared_->write_refusal_) return std::unexpected(NerthError::InternalError(*shared_->write_refusal_));
  }
  const uint32_t page_size = uint32_t(pages.front().image.size());
  TRY(write_header_if_needed(page_size));
  WalHeader h = shared_->header();
  VANTU_ASSERT(h.page_size == page_size, "page size mismatch between header and requested");

  const uint64_t first = snapshot_.max_frame + 1;
  Checksum running = snapshot_.last_checksum;
  BufferList frames;
  std::vector<std::pair<uint64_t, uint64_t>> index;  // (page, frame)
  frames.reserve(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    VANTU_ASSERT(pages[i].image.size() == page_size, "pages of one commit share the page size");
    auto buf = make_buffer(Buffer(std::vector<uint8_t>(page_size + WAL_FRAME_HEADER_SIZE)));
    uint32_t size_field = i + 1 == pages.size() ? db_size : 0;
    running = prepare_wal_frame_into(buf->as_mut_slice(), h, running, pages[i].page_number, size_field, pages[i].image);
    frames.push_back(std::move(buf));
    index.emplace_back(pages[i].page_number, first + i);
  }
  const int64_t expected = int64_t(pages.size()) * (page_size + WAL_FRAME_HEADER_SIZE);
  auto written = std::make_shared<int64_t>(-1);
  Result<void> r = wait(*io_, shared_->file_->pwritev(frame_offset(first, page_size), std::move(frames),
                                                      Completion::new_write([written](CompletionOutcome o) {
                                                        if (o.has_value()) *written = *o;
                                                      })));
  if (r.has_value() && *written != expected)
    r = std::unexpected(NerthError::CompletionError(CompletionError::ShortWrite{}));
  if (r.has_value() && mode == SyncMode::Full) r = sync();
  if (!r.has_value()) {
    // Whatever reached the disk must never replay as a commit.
    (void)disown_frames(first, page_size);
    return r;
  }

  std::lock_guard g(shared_->mutex_);
  for (auto [pg, fr] : index) shared_->frame_cache_[pg].push_back(fr);
  shared_->max_frame_ = first + pages.size() - 1;
  shared_->last_checksum_ = running;
  shared_->transaction_count_ += 1;
  // The writer reads its own commit from now on.
  auto it = shared_->readers_.find(snapshot_.max_frame);
  if (it != shared_->readers_.end() && --it->second == 0) shared_->readers_.erase(it);
  snapshot_ = WalSnapshot{shared_->max_frame_, shared_->nbackfills_, running, h.checkpoint_seq,
                          shared_->transaction_count_};
  ++shared_->readers_[snapshot_.max_frame];
  return {};
}

}  // namespace vantu::core::storage::wal
