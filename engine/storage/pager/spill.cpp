// Spilling dirty pages into the write-ahead log before the commit (see pager.hpp).
//
//   Idle --candidates, log header on disk--> AppendingFrames --written--> Idle (pages marked spilled)
//   Idle --candidates, new log generation--> PreparingWalStart --header written--> PreparingWalFinish
//        --header synced--> AppendingFrames
//   Idle --candidates, no log--> WritingEphemeralPages --written--> Idle (unchanged pages clean)
//   any state --error--> Idle (the error returned); reset_spill_state waits for writes in flight.
//
// A spilled page stays dirty and in the dirty set. The commit publishes its frame when the page is
// unchanged since; a page changed again (at its next spill or at the commit) is written over that
// frame, unless the frame lies at or before the newest savepoint's position. Spilled frames carry
// no commit mark, so they never become visible to another connection and a rollback simply forgets
// them.
//
// The log's frames are written from the pages' own buffers, without a copy (the encrypted form is
// the exception). While such a write is in flight the page is tagged write-pending; a change to it
// then (add_dirty) moves the page to a copy of its buffer, so the write goes on with the image its
// checksum was made from, and the page is left unspilled when the write ends.
#include <algorithm>

#include "engine/assert.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/storage/sqlite3_ondisk/header.hpp"
#include "engine/storage/wal/wal.hpp"

namespace vantu::core::storage::pager {
namespace {

// Pages written per spill: a spill frees room for this many pages before the next one is needed.
// Each written page waits in the cache until the clock drops it; one changed again meanwhile is
// written again, so the batch is kept small (see spill_threshold_for).
constexpr size_t kSpillBatchPages = 64;

uint16_t spill_page_size_field(uint32_t size) {
  if (!sqlite3_ondisk::PageSize::is_valid(size)) return 4096;
  return size == 65536 ? 1 : uint16_t(size);
}

// Waiting on a completion: pending while it runs, its error once it failed.
std::optional<NerthError> failure_of(const Completion& c) {
  if (auto e = c.get_error()) return NerthError::CompletionError(*e);
  return std::nullopt;
}

}  // namespace

bool Pager::spill_in_progress() const { return spill_state_.read()->kind != SpillState::Kind::Idle; }

void Pager::reset_spill_state() {
  SpillState st = std::move(*spill_state_.write());
  *spill_state_.write() = SpillState{};
  // A write that ended after the reset would tag its pages with frames the log has since forgotten
  // (and that a later commit may reuse for other pages): wait for it to end first.
  if (st.completion && !st.completion->finished()) (void)io_->drain_completions(std::span<const Completion>(&*st.completion, 1));
  spill_writing_.store(false, std::memory_order_release);
  changed_during_spill_.clear();
}

Result<IOResult<void>> Pager::try_spill_dirty_pages(bool counted) {
  using R = IOResult<void>;
  const uint16_t field = spill_page_size_field(page_size());
  for (;;) {
    SpillState st = std::move(*spill_state_.write());
    *spill_state_.write() = SpillState{};
    switch (st.kind) {
      case SpillState::Kind::Idle: {
        SpillCheck check = page_cache_.write()->check_spill(std::min(kSpillBatchPages, wal::kMaxFramesPerBatch), counted);
        if (check.kind != SpillCheck::Kind::Candidates || check.candidates.empty()) return R::Done();
        if (!wal_) return spill_ephemeral_pages(std::move(check.candidates));
        std::optional<Completion> header = TRY(wal_->prepare_wal_start(field));
        if (!header) return spill_append_frames_to_wal(std::move(check.candidates));
        st.kind = SpillState::Kind::PreparingWalStart;
        st.pages = std::move(check.candidates);
        st.completion = *header;
        break;
      }
      case SpillState::Kind::PreparingWalStart: {
        if (!st.completion->finished()) {
          Completion c = *st.completion;
          *spill_state_.write() = std::move(st);
          return R::IO(c);
        }
        if (auto e = failure_of(*st.completion)) return make_error(std::move(*e));
        Completion synced = TRY(wal_->prepare_wal_finish(SyncKind::Fsync));
        st.kind = SpillState::Kind::PreparingWalFinish;
        st.completion = synced;
        break;
      }
      case SpillState::Kind::PreparingWalFinish: {
        if (!st.completion->finished()) {
          Completion c = *st.completion;
          *spill_state_.write() = std::move(st);
          return R::IO(c);
        }
        if (auto e = failure_of(*st.completion)) return make_error(std::move(*e));
        return spill_append_frames_to_wal(std::move(st.pages));
      }
      case SpillState::Kind::AppendingFrames: {
        if (!st.completion->finished()) {
          Completion c = *st.completion;
          *spill_state_.write() = std::move(st);
          return R::IO(c);
        }
        spill_writing_.store(false, std::memory_order_release);
        if (auto e = failure_of(*st.completion)) {
          changed_during_spill_.clear();
          return make_error(std::move(*e));
        }
        mark_spilled_pages(st.pages);
        return R::Done();
      }
      case SpillState::Kind::WritingEphemeralPages: {
        if (!st.completion->finished()) {
          Completion c = *st.completion;
          *spill_state_.write() = std::move(st);
          return R::IO(c);
        }
        for (const Completion& w : st.writes) {
          if (auto e = failure_of(w)) {
            for (const PinGuard& g : st.pages)
              if (g.page()->wal_tag() == kWalTagWritePending) g.page()->clear_wal_tag();
            return make_error(std::move(*e));
          }
        }
        finish_ephemeral_spill(st.pages);
        return R::Done();
      }
    }
    *spill_state_.write() = std::move(st);
  }
}

Result<IOResult<void>> Pager::spill_append_frames_to_wal(std::vector<PinGuard> pages) {
  using R = IOResult<void>;
  VANTU_ASSERT(wal_ != nullptr, "spill_append_frames_to_wal requires a WAL");
  // A page spilled before in this transaction (past any savepoint's position) is written over its
  // earlier frame: the log keeps one frame per page however often the page comes and goes.
  std::vector<PageRef> refs;
  std::vector<std::pair<PageRef, uint64_t>> in_place;
  refs.reserve(pages.size());
  const uint64_t floor = wal_rewrite_floor();
  // An open savepoint must keep the page's image even after the page leaves the cache.
  for (const PinGuard& g : pages) TRY(subjournal_page_if_required(g.page()));
  // The page numbers, then their frames in the same places, looked up together.
  std::vector<uint64_t> numbers(2 * pages.size());
  const std::span<uint64_t> ids(numbers.data(), pages.size()), frames(numbers.data() + pages.size(), pages.size());
  for (size_t i = 0; i < pages.size(); ++i) ids[i] = uint64_t(pages[i].page()->get_id());
  TRY(wal_->rewritable_frames(ids, floor, frames));
  for (size_t i = 0; i < pages.size(); ++i) {
    if (frames[i] != 0)
      in_place.emplace_back(pages[i].page(), frames[i]);
    else
      refs.push_back(pages[i].page());
  }
  for (const PinGuard& g : pages) g.page()->set_write_pending();
  changed_during_spill_.clear();
  spill_writing_.store(true, std::memory_order_release);
  auto abandon = [&](NerthError e) -> Result<IOResult<void>> {
    spill_writing_.store(false, std::memory_order_release);
    for (const PinGuard& g : pages) g.page()->clear_wal_tag();
    return make_error(std::move(e));
  };
  // One flat group of the writes themselves: the back end holds each of them until it ends, while
  // a group nested in this one would be held by nobody once this function returns.
  std::vector<Completion> issued;
  if (!in_place.empty()) {
    auto over = wal_->overwrite_frames(in_place);
    if (!over.has_value()) return abandon(std::move(over).error());
    issued = std::move(*over);
  }
  if (!refs.empty()) {
    auto appended = wal_->append_frames_vectored(refs, spill_page_size_field(page_size()));
    if (!appended.has_value()) {
      (void)io_->drain_completions(issued);
      return abandon(std::move(appended).error());
    }
    issued.push_back(*appended);
  }
  // Writes that ended as they were issued (a file that writes in the calling thread) need no group
  // to wait on: their failures are read one by one, in the order they were issued.
  if (std::all_of(issued.begin(), issued.end(), [](const Completion& w) { return w.finished(); })) {
    spill_writing_.store(false, std::memory_order_release);
    for (const Completion& w : issued) {
      if (auto e = failure_of(w)) {
        changed_during_spill_.clear();
        return make_error(std::move(*e));
      }
    }
    mark_spilled_pages(pages);
    return R::Done();
  }
  Completion c = issued.front();
  if (issued.size() > 1) {
    CompletionGroup group([](CompletionOutcome) {});
    for (const Completion& w : issued) group.add(w);
    c = std::move(group).build();
  }
  // The state's next turn collects them (at once when they have ended since).
  SpillState st;
  st.kind = SpillState::Kind::AppendingFrames;
  st.pages = std::move(pages);
  st.completion = c;
  *spill_state_.write() = std::move(st);
  return R::IO(c);
}

Result<IOResult<void>> Pager::spill_ephemeral_pages(std::vector<PinGuard> pages) {
  using R = IOResult<void>;
  std::vector<Completion> writes;
  writes.reserve(pages.size());
  {
    auto ctx = io_ctx_.read();
    for (const PinGuard& g : pages) {
      const PageRef& p = g.page();
      p->set_write_pending();
      auto issued = db_file_->write_page(p->get_id(), p->get().buffer, *ctx, Completion::new_write([](CompletionOutcome) {}));
      if (!issued.has_value()) {
        // Nothing of this spill may still be running once its error is returned.
        (void)io_->drain_completions(writes);
        for (const PinGuard& h : pages)
          if (h.page()->wal_tag() == kWalTagWritePending) h.page()->clear_wal_tag();
        return make_error(std::move(issued).error());
      }
      writes.push_back(*issued);
    }
  }
  SpillState st;
  st.kind = SpillState::Kind::WritingEphemeralPages;
  st.pages = std::move(pages);
  if (writes.size() == 1) {
    st.completion = writes.front();
  } else {
    CompletionGroup group([](CompletionOutcome) {});
    for (const Completion& c : writes) group.add(c);
    st.completion = std::move(group).build();
  }
  st.writes = std::move(writes);
  Completion c = *st.completion;
  *spill_state_.write() = std::move(st);
  return R::IO(c);
}

void Pager::finish_ephemeral_spill(const std::vector<PinGuard>& pages) {
  auto dirty = dirty_pages_.write();
  auto cache = page_cache_.write();
  for (const PinGuard& g : pages) {
    const PageRef& p = g.page();
    // A page changed again during its write lost the write-pending tag: it stays dirty.
    if (p->wal_tag() != kWalTagWritePending) continue;
    p->clear_dirty();
    dirty->remove(uint32_t(p->get_id()));
    if (p->get_id() != 1 && cache->peek(p->get_id()) == p) cache->increment_evictable_count();
  }
}

uint64_t Pager::wal_rewrite_floor() const {
  uint64_t floor = wal_ ? wal_->get_max_frame_in_wal() : 0;
  if (savepoints_open_.load(std::memory_order_acquire) == 0) return floor;
  for (const Savepoint& s : *savepoints_.read())
    if (s.wal_position) floor = std::max(floor, s.wal_position->max_frame);
  return floor;
}

void Pager::mark_spilled_pages(const std::vector<PinGuard>& pages) {
  auto cache = page_cache_.write();
  for (const PinGuard& g : pages) {
    const PageRef& p = g.page();
    const uint32_t n = uint32_t(p->get_id());
    if (std::find(changed_during_spill_.begin(), changed_during_spill_.end(), n) != changed_during_spill_.end()) {
      // Changed again while its frame was written: the frame is stale, the page stays unspilled.
      p->clear_wal_tag();
      continue;
    }
    if (!p->has_wal_tag() || !p->is_dirty()) continue;
    if (n != 1 && cache->peek(n) == p) cache->increment_evictable_count();
    p->set_spilled();
  }
  changed_during_spill_.clear();
}

}  // namespace vantu::core::storage::pager
