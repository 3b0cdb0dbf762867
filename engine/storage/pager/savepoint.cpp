// Savepoints and the sub-journal (see savepoint.hpp and the savepoint section of pager.hpp).
#include "engine/storage/pager/savepoint.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/storage/pager/rollback.hpp"
#include "engine/storage/wal/wal.hpp"

namespace vantu::core::storage::pager {

// ---- Sub-journal ------------------------------------------------------------------------------

Result<void> Subjournal::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  VANTU_ASSERT(offset <= length_, "sub-journal write at {} past its end {}", offset, length_);
  const uint64_t end = offset + bytes.size();
  if (!file_ && end > memory_limit_) {
    // Too large to keep in memory: everything so far moves to a temporary file.
    TempFile file = TRY(TempFile::create(io_));
    file_.emplace(std::move(file));
    std::vector<uint8_t> held = std::move(memory_);
    memory_ = {};
    if (length_ > 0) {
      held.resize(length_);
      auto r = write_at(0, std::span<const uint8_t>(held));
      if (!r.has_value()) {
        file_.reset();
        memory_ = std::move(held);
        return r;
      }
    }
  }
  if (file_) {
    auto buf = make_buffer(Buffer(std::vector<uint8_t>(bytes.begin(), bytes.end())));
    auto written = std::make_shared<int64_t>(-1);
    Completion c = TRY(file_->file()->pwrite(offset, buf, Completion::new_write([written](CompletionOutcome o) {
      if (o.has_value()) *written = *o;
    })));
    TRY(io_->wait_for_completion(c));
    if (*written != int64_t(bytes.size())) return make_error(NerthError::CompletionError(CompletionError::ShortWrite{}));
  } else {
    if (memory_.size() < end) memory_.resize(end);
    std::memcpy(memory_.data() + offset, bytes.data(), bytes.size());
  }
  length_ = std::max(length_, end);
  return {};
}

Result<void> Subjournal::read_at(uint64_t offset, std::span<uint8_t> out) {
  const uint64_t have = offset < length_ ? std::min<uint64_t>(length_ - offset, out.size()) : 0;
  if (have < out.size())
    return make_error(NerthError::CompletionError(CompletionError::ShortRead{0, out.size(), have}));
  if (!file_) {
    std::memcpy(out.data(), memory_.data() + offset, out.size());
    return {};
  }
  auto buf = make_buffer(Buffer(std::vector<uint8_t>(out.size())));
  auto got = std::make_shared<int64_t>(-1);
  Completion c = TRY(file_->file()->pread(offset, Completion::new_read(buf, [got](ReadOutcome o) -> std::optional<CompletionError> {
    if (o.has_value()) *got = o->bytes_read;
    return std::nullopt;
  })));
  TRY(io_->wait_for_completion(c));
  if (*got != int64_t(out.size()))
    return make_error(NerthError::CompletionError(CompletionError::ShortRead{0, out.size(), uint64_t(std::max<int64_t>(*got, 0))}));
  std::memcpy(out.data(), buf->as_slice().data(), out.size());
  return {};
}

Result<void> Subjournal::write_page(uint64_t offset, uint32_t page_number, std::span<const uint8_t> image) {
  std::vector<uint8_t> record(4 + image.size());
  record[0] = uint8_t(page_number >> 24);
  record[1] = uint8_t(page_number >> 16);
  record[2] = uint8_t(page_number >> 8);
  record[3] = uint8_t(page_number);
  std::memcpy(record.data() + 4, image.data(), image.size());
  return write_at(offset, record);
}

Result<uint32_t> Subjournal::read_page_number(uint64_t offset) {
  uint8_t b[4];
  TRY(read_at(offset, std::span<uint8_t>(b, 4)));
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

Result<void> Subjournal::read_image(uint64_t offset, std::span<uint8_t> out) { return read_at(offset + 4, out); }

Result<void> Subjournal::truncate(uint64_t length) {
  VANTU_ASSERT(length <= length_, "sub-journal truncate to {} past its end {}", length, length_);
  length_ = length;
  if (length == 0) {
    // Emptied: back to memory, the temporary file removed.
    file_.reset();
    memory_.clear();
    if (memory_.capacity() > memory_limit_) memory_.shrink_to_fit();
  } else if (!file_) {
    memory_.resize(length);
  }
  return {};
}

// ---- Pager: the sub-journal ------------------------------------------------------------------

Result<void> Pager::open_subjournal() {
  auto sj = subjournal_.write();
  if (!*sj) sj->emplace(io_, subjournal_memory_limit_);
  return {};
}

bool Pager::subjournal_on_file() const {
  auto sj = subjournal_.read();
  return *sj && (*sj)->on_file();
}

Result<void> Pager::try_use_subjournal() {
  VANTU_ASSERT(subjournal_.read()->has_value(), "subjournal must be opened");
  bool expected = false;
  if (!subjournal_in_use_.compare_exchange_strong(expected, true)) return make_error(NerthError::Busy());
  return {};
}

void Pager::stop_use_subjournal() {
  bool expected = true;
  const bool was = subjournal_in_use_.compare_exchange_strong(expected, false);
  VANTU_ASSERT(was, "try_start_use must succeed before stop_use call");
}

Result<void> Pager::subjournal_page_if_required(const PageRef& page) {
  // The common cases, without a lock: no savepoint, or the page already seen to by the newest one.
  const uint64_t newest = newest_savepoint_id_.load(std::memory_order_acquire);
  if (newest == 0 || page->journaled_for() == newest) return {};
  auto sps = savepoints_.write();
  if (sps->empty()) return {};
  Savepoint& s = sps->back();
  const uint32_t n = uint32_t(page->get_id());
  if (n > s.db_size || s.journaled_pages.contains(n)) {
    page->set_journaled_for(s.id);
    return {};
  }
  auto sj = subjournal_.write();
  if (!*sj) return {};
  VANTU_ASSERT(page->is_loaded(), "buffer not loaded");
  const auto image = page->get().bytes();
  VANTU_ASSERT(image.size() == page_size(), "contents buffer length should be equal to page size");
  TRY((*sj)->write_page(s.write_offset, n, image));
  s.journaled_pages.add(n);
  s.write_offset += 4 + image.size();
  page->set_journaled_for(s.id);
  return {};
}

namespace {
// Savepoint identities, unique across every pager of the process (page 1 of a new database is
// shared by its pagers until written).
uint64_t new_savepoint_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

void Pager::publish_savepoints(const std::vector<Savepoint>& sps) {
  savepoints_open_.store(sps.size(), std::memory_order_release);
  newest_savepoint_id_.store(sps.empty() ? 0 : sps.back().id, std::memory_order_release);
}

// ---- Pager: the savepoint stack --------------------------------------------------------------

Result<void> Pager::open_savepoint_with_kind(SavepointKind kind, uint32_t db_size, uint64_t deferred_fk_violations) {
  Savepoint s;
  s.kind = std::move(kind);
  s.db_size = db_size;
  s.deferred_fk_violations = deferred_fk_violations;
  s.id = new_savepoint_id();
  if (wal_ && wal_->holds_write_lock())
    s.wal_position = SavepointWalPosition{wal_->get_max_frame(), wal_->get_last_checksum(), wal_->get_checkpoint_seq()};
  auto sps = savepoints_.write();
  s.start_offset = s.write_offset = sps->empty() ? 0 : sps->back().write_offset;
  sps->push_back(std::move(s));
  publish_savepoints(*sps);
  return {};
}

void Pager::materialize_savepoint_wal_positions() {
  if (!wal_) return;
  const SavepointWalPosition now{wal_->get_max_frame(), wal_->get_last_checksum(), wal_->get_checkpoint_seq()};
  for (Savepoint& s : *savepoints_.write())
    if (!s.wal_position) s.wal_position = now;
}

Result<void> Pager::release_savepoints_from(size_t index) {
  uint64_t end = 0;
  {
    auto sps = savepoints_.write();
    VANTU_ASSERT(index < sps->size(), "savepoint {} of {}", index, sps->size());
    end = sps->back().write_offset;
    sps->erase(sps->begin() + ptrdiff_t(index), sps->end());
    publish_savepoints(*sps);
    // The enclosing savepoint takes the released records over: rolling it back undoes them too.
    if (!sps->empty()) {
      sps->back().write_offset = end;
      return {};
    }
  }
  auto sj = subjournal_.write();
  if (*sj) TRY((*sj)->truncate(0));
  return {};
}

Result<uint64_t> Pager::undo_savepoints(size_t index, bool reopen) {
  Savepoint snapshot;
  uint64_t end = 0;
  {
    auto sps = savepoints_.read();
    VANTU_ASSERT(index < sps->size(), "savepoint {} of {}", index, sps->size());
    const Savepoint& s = (*sps)[index];
    snapshot.kind = s.kind;
    snapshot.start_offset = s.start_offset;
    snapshot.write_offset = s.start_offset;
    snapshot.wal_position = s.wal_position;
    snapshot.deferred_fk_violations = s.deferred_fk_violations;
    snapshot.db_size = s.db_size;
    snapshot.id = new_savepoint_id();  // reopened empty: no page is journaled for it yet
    end = sps->back().write_offset;
  }
  const uint64_t fk = snapshot.deferred_fk_violations;
  if (!reopen) {
    // A statement's savepoint is gone even when its rollback fails.
    auto sps = savepoints_.write();
    sps->erase(sps->begin() + ptrdiff_t(index), sps->end());
    publish_savepoints(*sps);
  }
  TRY(rollback_to_snapshot(snapshot, end));
  auto sps = savepoints_.write();
  if (reopen) sps->erase(sps->begin() + ptrdiff_t(index), sps->end());
  if (!sps->empty()) sps->back().write_offset = snapshot.start_offset;
  if (reopen) sps->push_back(std::move(snapshot));
  publish_savepoints(*sps);
  return fk;
}

Result<uint64_t> Pager::rollback_to_savepoint(size_t index) { return undo_savepoints(index, true); }

Result<void> Pager::release_savepoint() {
  size_t index = 0;
  {
    auto sps = savepoints_.read();
    if (sps->empty() || sps->back().kind.named) return {};
    index = sps->size() - 1;
  }
  return release_savepoints_from(index);
}

Result<bool> Pager::rollback_to_newest_savepoint() {
  size_t index = 0;
  {
    auto sps = savepoints_.read();
    if (sps->empty() || sps->back().kind.named) return false;
    index = sps->size() - 1;
  }
  TRY(undo_savepoints(index, false));
  return true;
}

namespace {
std::optional<size_t> find_named(const std::vector<Savepoint>& sps, std::string_view name) {
  for (size_t i = sps.size(); i-- > 0;)
    if (sps[i].kind.named && sps[i].kind.name == name) return i;
  return std::nullopt;
}
}  // namespace

Result<ReleaseOutcome> Pager::release_named_savepoint(std::string_view name) {
  std::optional<size_t> index;
  {
    auto sps = savepoints_.read();
    index = find_named(*sps, name);
    if (!index) return ReleaseOutcome::NotFound;
    if (*index == 0 && (*sps)[0].kind.starts_transaction) return ReleaseOutcome::EndsTransaction;
  }
  TRY(release_savepoints_from(*index));
  return ReleaseOutcome::Released;
}

Result<std::optional<uint64_t>> Pager::rollback_to_named_savepoint(std::string_view name) {
  std::optional<size_t> index = find_named(*savepoints_.read(), name);
  if (!index) return std::optional<uint64_t>{};
  return std::optional<uint64_t>(TRY(undo_savepoints(*index, true)));
}

Result<void> Pager::clear_savepoints() {
  {
    auto sps = savepoints_.write();
    sps->clear();
    publish_savepoints(*sps);
  }
  auto sj = subjournal_.write();
  if (*sj) TRY((*sj)->truncate(0));
  return {};
}

Result<void> Pager::rollback_to_snapshot(const Savepoint& snapshot, uint64_t end) {
  // Cursors keep pages of the rolled-back state pinned; they re-read everything afterwards.
  invalidate_all_cursors();
  reset_internal_states(*this);
  const uint32_t size = page_size();
  {
    auto sj = subjournal_.write();
    if (!*sj) return {};
    auto dirty = dirty_pages_.write();
    Roaring restored;
    for (uint64_t offset = snapshot.start_offset; offset < end; offset += 4 + uint64_t(size)) {
      const uint32_t n = TRY((*sj)->read_page_number(offset));
      // Only the first image of a page in the range is the one it had at the savepoint.
      if (restored.contains(n) || n > snapshot.db_size) continue;
      PageRef page = make_page(n);
      page->get().buffer = make_buffer(buffer_pool_->allocate(size));
      TRY((*sj)->read_image(offset, page->get().as_ptr()));
      page->set_loaded();
      restored.add(n);
      page->set_dirty();
      dirty->add(n);
      auto cache = page_cache_.write();
      PageRef old = cache->peek(n);
      auto r = cache->force_upsert_page(n, page);
      if (!r.has_value())
        return make_error(NerthError::InternalError(
            fmt::format("Failed to restore savepoint page {} into cache: {}", n, r.error().debug_string())));
      if (old && old != page) {
        // The replaced object is stale: anyone still holding it sees it unloaded.
        old->clear_dirty();
        old->clear_loaded();
      }
    }
    TRY((*sj)->truncate(snapshot.start_offset));
    // Pages allocated after the savepoint are dropped.
    auto cache = page_cache_.write();
    std::vector<uint32_t> later;
    dirty->for_each([&](uint32_t n) {
      if (n > snapshot.db_size) later.push_back(n);
    });
    for (uint32_t n : later) {
      if (PageRef p = cache->peek(n)) {
        p->clear_dirty();
        p->unpin_if_pinned();
      }
      dirty->remove(n);
    }
    auto r = cache->truncate(snapshot.db_size);
    if (!r.has_value()) return make_error(NerthError::CacheError(r.error()));
  }
  if (wal_ && snapshot.wal_position) {
    const SavepointWalPosition& pos = *snapshot.wal_position;
    wal_->rollback(wal::WalSavepointPos{pos.max_frame, pos.checksum, pos.checkpoint_seq});
    auto r = page_cache_.write()->delete_clean_pages_after_wal_frame(pos.max_frame);
    if (!r.has_value())
      return make_error(NerthError::InternalError(
          fmt::format("failed to invalidate rolled-back WAL pages: {}", r.error().debug_string())));
  }
  set_schema_cookie_unknown();
  invalidate_all_cursors();
  return {};
}

}  // namespace vantu::core::storage::pager
