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
  s->built_from_scan_ = true;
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
  s->max_cached_frame_ = last_valid;
  s->last_checksum_ = last_commit;
  return finish();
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
