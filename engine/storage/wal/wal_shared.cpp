// The shared log state and the recovery scan at open (see wal_shared.hpp).
//
// Scan: header (invalid or short: an empty log) → frames in chunks of up to 16 MiB of whole
// frames → stop at the first frame with page number 0, foreign salts or a wrong checksum, or at
// the end of the file → keep frames up to the last commit frame; the uncommitted tail is dropped.
#include "engine/storage/wal/wal_shared.hpp"

#include <algorithm>

namespace vantu::core::storage::wal {
namespace {

constexpr uint64_t kChunkBytes = 16u * 1024 * 1024;

}  // namespace

std::string coordination_path_for_wal_path(std::string_view wal_path) {
  if (wal_path.ends_with("-wal")) wal_path.remove_suffix(4);
  return std::string(wal_path) + "-vshm";
}

WalFileShared::WalFileShared() = default;

std::shared_ptr<WalFileShared> WalFileShared::new_noop() {
  std::shared_ptr<WalFileShared> s(new WalFileShared());
  s->loaded_ = true;
  return s;
}

Result<OpenSharedWal> WalFileShared::open_shared_if_exists_begin(const std::shared_ptr<IO>& io,
                                                                 std::string_view wal_path, OpenFlags flags) {
  auto file = io->open_file(wal_path, flags, false);
  if (!file.has_value()) {
    const NerthError& e = file.error();
    bool missing = e.kind() == NerthError::Kind::CompletionError &&
                   e.completion_error().is<CompletionError::IOError>() &&
                   e.completion_error().as<CompletionError::IOError>().kind == IOErrorKind::NotFound;
    if (missing && has_flag(flags, OpenFlags::ReadOnly)) return OpenSharedWal(new_noop());
    return std::unexpected(std::move(file).error());
  }
  return OpenSharedWal(TRY(BuildSharedWal::begin(std::move(*file))));
}

namespace {

// Polls a scan to its end, waiting on each read.
Result<std::shared_ptr<WalFileShared>> wal_shared_scan_blocking(BuildSharedWal build, IO& io) {
  for (;;) {
    auto step = TRY(build.poll());
    if (step.is_done()) return std::move(step).take();
    TRY(io.wait_for_completion(std::move(step).take_io().completion));
  }
}

}  // namespace

Result<std::shared_ptr<WalFileShared>> WalFileShared::open_shared_if_exists(const std::shared_ptr<IO>& io,
                                                                            std::string_view wal_path,
                                                                            OpenFlags flags) {
  OpenSharedWal begun = TRY(open_shared_if_exists_begin(io, wal_path, flags));
  if (auto* done = std::get_if<0>(&begun)) return std::move(*done);
  return wal_shared_scan_blocking(std::move(std::get<1>(begun)), *io);
}

Result<std::shared_ptr<WalFileShared>> WalFileShared::build_shared_wal(std::shared_ptr<File> file, IO& io) {
  return wal_shared_scan_blocking(TRY(BuildSharedWal::begin(std::move(file))), io);
}

// The scan's position and what it accepted so far.
struct StreamingWalReader {
  std::shared_ptr<File> file;
  WalHeader header{};
  uint32_t page_size = 0;
  bool checksum_le = false;
  Checksum running_checksum{0, 0};
  Checksum last_commit_checksum{0, 0};
  bool header_valid = false;
  // (page, frame) of accepted frames not yet covered by a commit frame.
  std::vector<std::pair<uint64_t, uint64_t>> pending_pages;
  uint64_t next_frame = 1;
  uint64_t last_valid_frame = 0;
  uint64_t next_offset = 0;
  bool done = false;

  uint64_t frame_size() const { return uint64_t(page_size) + WAL_FRAME_HEADER_SIZE; }

  // Accepts the whole frames of `bytes` in order; false when a frame stopped the scan.
  bool process_frames(std::span<const uint8_t> bytes, WalFileShared& shared) {
    const uint64_t fs = frame_size();
    uint64_t consumed = 0;
    bool stopped = false;
    while (consumed + fs <= bytes.size()) {
      std::span<const uint8_t> frame = bytes.subspan(consumed, fs);
      auto [fh, page] = parse_wal_frame_header(frame);
      if (fh.page_number == 0 || fh.salt_1 != header.salt_1 || fh.salt_2 != header.salt_2) {
        stopped = true;
        break;
      }
      Checksum c = wal_checksum(running_checksum, frame.first(8), checksum_le);
      c = wal_checksum(c, page, checksum_le);
      if (c != fh.checksum()) {
        stopped = true;
        break;
      }
      running_checksum = c;
      pending_pages.emplace_back(fh.page_number, next_frame);
      if (fh.is_commit()) {
        last_commit_checksum = running_checksum;
        last_valid_frame = next_frame;
        std::lock_guard g(shared.frame_cache_lock_);
        for (auto [pg, fr] : pending_pages) {
          shared.note_frame_page(pg);
          shared.frame_cache_.append(pg, fr);
        }
        pending_pages.clear();
      }
      ++next_frame;
      consumed += fs;
    }
    next_offset += consumed;
    return !stopped && consumed == bytes.size();
  }
};

BuildSharedWal::BuildSharedWal() = default;
BuildSharedWal::BuildSharedWal(BuildSharedWal&&) noexcept = default;
BuildSharedWal& BuildSharedWal::operator=(BuildSharedWal&&) noexcept = default;
BuildSharedWal::~BuildSharedWal() = default;

Result<BuildSharedWal> BuildSharedWal::begin(std::shared_ptr<File> file) {
  BuildSharedWal b;
  b.shared_.reset(new WalFileShared());
  b.shared_->enabled_ = true;
  b.shared_->built_from_scan_ = true;
  b.shared_->file_ = file;
  b.file_size_ = TRY(file->size());
  if (b.file_size_ < WAL_HEADER_SIZE) {
    b.shared_->loaded_ = true;
    b.phase_ = Phase::Done;
    return b;
  }
  b.reader_ = std::make_unique<StreamingWalReader>();
  b.reader_->file = std::move(file);
  b.phase_ = Phase::ReadHeader;
  return b;
}

void BuildSharedWal::finalize_loading() {
  StreamingWalReader& r = *reader_;
  WalFileShared& s = *shared_;
  std::unique_lock g(s.state_lock_);
  // Frames past the last commit never reached the index (they wait in pending_pages): dropped.
  s.max_frame_ = r.last_valid_frame;
  s.max_cached_frame_ = r.last_valid_frame;
  s.last_checksum_ = r.last_commit_checksum;
  s.initialized_ = r.header_valid;
  if (r.last_valid_frame == 0 && r.header_valid) {
    // A header without one committed frame holds nothing (a log left beside a file since
    // replaced may name another page size, its frames valid for none): the log is empty, and
    // its next writer starts it afresh with the database's page size and new salts.
    std::lock_guard h(s.header_lock_);
    s.header_ = WalHeader{};
    s.page_size_.store(0, std::memory_order_release);
    s.initialized_ = false;
  }
  s.nbackfills_ = 0;
  s.loaded_ = true;
  r.pending_pages.clear();
  r.done = true;
}

Result<IOResult<std::shared_ptr<WalFileShared>>> BuildSharedWal::poll() {
  using R = IOResult<std::shared_ptr<WalFileShared>>;
  // Issues a read of `length` bytes at `offset` into a fresh buffer.
  auto issue = [this](uint64_t offset, size_t length) -> Result<void> {
    inflight_buffer_ = make_buffer(Buffer::new_temporary(length));
    inflight_bytes_ = std::make_shared<int64_t>(0);
    Completion c = Completion::new_read(inflight_buffer_, [got = inflight_bytes_](ReadOutcome o) -> std::optional<CompletionError> {
      if (o.has_value()) *got = o->bytes_read;
      return std::nullopt;
    });
    inflight_ = TRY(reader_->file->pread(offset, std::move(c)));
    return {};
  };
  // The finished read's bytes; a failed read is the scan's error.
  auto landed = [this]() -> Result<std::span<const uint8_t>> {
    Completion c = std::move(*inflight_);
    inflight_.reset();
    if (auto e = c.get_error()) return make_error(NerthError::CompletionError(*e));
    const int64_t n = std::clamp<int64_t>(*inflight_bytes_, 0, int64_t(inflight_buffer_->len()));
    return inflight_buffer_->as_slice().first(size_t(n));
  };
  for (;;) {
    switch (phase_) {
      case Phase::ReadHeader:
        TRY(issue(0, WAL_HEADER_SIZE));
        phase_ = Phase::WaitHeader;
        break;
      case Phase::WaitHeader: {
        if (!inflight_->finished()) return R::IO(*inflight_);
        std::span<const uint8_t> bytes = TRY(landed());
        StreamingWalReader& r = *reader_;
        std::optional<WalHeader> h;
        if (bytes.size() >= WAL_HEADER_SIZE) {
          h = WalHeader::from_bytes(bytes.first(WAL_HEADER_SIZE));
          if (!h->is_valid()) h.reset();
        }
        inflight_buffer_.reset();
        if (!h) {
          // A bad header is an empty log; the next writer starts afresh.
          finalize_loading();
          phase_ = Phase::Done;
          break;
        }
        {
          std::lock_guard g(shared_->header_lock_);
          shared_->header_ = *h;
          shared_->page_size_.store(h->page_size, std::memory_order_release);
        }
        r.header = *h;
        r.page_size = h->page_size;
        r.checksum_le = h->checksum_le();
        r.running_checksum = r.last_commit_checksum = h->checksum();
        r.header_valid = true;
        r.next_offset = WAL_HEADER_SIZE;
        phase_ = Phase::ReadChunk;
        break;
      }
      case Phase::ReadChunk: {
        StreamingWalReader& r = *reader_;
        if (r.done) {
          phase_ = Phase::Done;
          break;
        }
        if (r.next_offset >= file_size_) {
          finalize_loading();
          phase_ = Phase::Done;
          break;
        }
        const uint64_t fs = r.frame_size();
        const uint64_t per_chunk = std::max<uint64_t>(fs, kChunkBytes / fs * fs);
        const uint64_t length = std::min(file_size_ - r.next_offset, per_chunk);
        chunk_start_ = r.next_offset;
        TRY(issue(r.next_offset, size_t(length)));
        phase_ = Phase::WaitChunk;
        break;
      }
      case Phase::WaitChunk: {
        if (!inflight_->finished()) return R::IO(*inflight_);
        std::span<const uint8_t> bytes = TRY(landed());
        StreamingWalReader& r = *reader_;
        // A stop inside the chunk, a trailing part of a frame, or a read cut short (the file
        // shrank under us) ends the log at its last commit.
        const bool whole = r.process_frames(bytes, *shared_);
        const bool asked_all = inflight_buffer_->len() == bytes.size();
        inflight_buffer_.reset();
        if (!whole || !asked_all || r.next_offset >= file_size_ || r.next_offset == chunk_start_) finalize_loading();
        phase_ = Phase::ReadChunk;
        break;
      }
      case Phase::Done:
        reader_.reset();
        return R::Done(shared_);
    }
  }
}

WalSnapshot WalFileShared::load_snapshot() const {
  std::shared_lock g(state_lock_);
  WalSnapshot s;
  {
    std::lock_guard h(header_lock_);
    s.checkpoint_seq = header_.checkpoint_seq;
  }
  s.max_frame = max_frame_.load(std::memory_order_acquire);
  s.nbackfills = nbackfills_.load(std::memory_order_acquire);
  s.last_checksum = last_checksum_;
  s.transaction_count = transaction_count_.load(std::memory_order_acquire);
  return s;
}

WalHeader WalFileShared::header() const {
  std::lock_guard h(header_lock_);
  return header_;
}

}  // namespace vantu::core::storage::wal
