// Commit of a pager's dirty pages into the write-ahead log (see commit.hpp for the states).
#include "engine/storage/pager/commit.hpp"

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/io/temp_file.hpp"
#include "engine/storage/pager/checkpoint.hpp"
#include "engine/storage/sqlite3_ondisk/header.hpp"

namespace vantu::core::storage::pager {
namespace {

using Kind = CommitStateKind;

// Frames of a commit prepared and written at a time (each frame holds a header buffer and two list
// entries until its write is issued).
constexpr size_t kCommitFramesPerWrite = 256;

// Dirty page numbers whose list a commit keeps for the next one (4 KiB of them).
constexpr size_t kKeptDirtyNumbers = 1024;

// A log at least this long gets a checkpoint that holds writers off (twice the frames an automatic
// checkpoint lets wait), tried again this many times when Busy (yields, then sleeps growing to
// about 5 ms).
constexpr uint64_t kLongLogFrames = 2000;
constexpr uint32_t kLongLogCheckpointTries = 20;

const char* state_name(Kind k) {
  switch (k) {
    case Kind::PrepareWal: return "PrepareWal";
    case Kind::PrepareWalSync: return "PrepareWalSync";
    case Kind::GetDbSize: return "GetDbSize";
    case Kind::ScanAndIssueReads: return "ScanAndIssueReads";
    case Kind::WaitBatchedReads: return "WaitBatchedReads";
    case Kind::PrepareFrames: return "PrepareFrames";
    case Kind::WaitWrites: return "WaitWrites";
    case Kind::WaitSync: return "WaitSync";
    case Kind::WalCommitDone: return "WalCommitDone";
    case Kind::AutoCheckpoint: return "AutoCheckpoint";
  }
  return "?";
}

// The page size as the database header stores it (1 for 65536).
uint16_t page_size_field(uint32_t size) {
  VANTU_ASSERT(size != 0, "page size is not set");
  VANTU_ASSERT(sqlite3_ondisk::PageSize::is_valid(size), "invalid page size stored");
  return size == 65536 ? 1 : uint16_t(size);
}

// One completion over everything in flight, built once per set of completions.
Completion completion_of(CommitInfo& info) {
  VANTU_ASSERT(!info.completions.empty(), "no I/O in flight");
  if (info.completions.size() == 1) return info.completions.front();
  if (!info.group_completion) {
    CompletionGroup group([](CompletionOutcome) {});
    for (const Completion& c : info.completions) group.add(c);
    info.group_completion = std::move(group).build();
  }
  return *info.group_completion;
}

enum class InFlight { Pending, Failed, Succeeded };

// Where the completions of the current state stand; the first failure, when one failed.
InFlight in_flight(const CommitInfo& info, std::optional<CompletionError>* failure = nullptr) {
  for (const Completion& c : info.completions)
    if (!c.finished()) return InFlight::Pending;
  for (const Completion& c : info.completions) {
    if (!c.succeeded()) {
      if (failure) *failure = c.get_error();
      return InFlight::Failed;
    }
  }
  return InFlight::Succeeded;
}

void clear_in_flight(CommitInfo& info) {
  info.completions.clear();
  info.group_completion.reset();
}

NerthError io_failure(const char* op) { return NerthError::CompletionError(CompletionError::IOError{IOErrorKind::Other, op}); }

}  // namespace

std::string CommitState::debug_string() const {
  switch (kind) {
    case Kind::ScanAndIssueReads:
    case Kind::WaitBatchedReads:
    case Kind::PrepareFrames: return fmt::format("{} {{ db_size: {} }}", state_name(kind), db_size);
    default: return state_name(kind);
  }
}

void CommitInfo::reset() {
  completions.clear();
  group_completion.reset();
  pages.clear();
  page_sources.clear();
  in_place.clear();
  prepared.clear();
  // A large commit's list goes; a small one's room stays for the next commit.
  if (dirty_numbers.capacity() > kKeptDirtyNumbers) std::vector<uint32_t>().swap(dirty_numbers);
  state = CommitState{};
  next_source = 0;
  committed_frame = 0;
}

RwLocked<CommitInfo>& Pager::commit_info() {
  if (!commit_info_) commit_info_ = std::make_shared<RwLocked<CommitInfo>>();
  return *commit_info_;
}

void Pager::set_wal(std::shared_ptr<wal::Wal> wal) {
  if (wal) wal->set_io_context(*io_ctx_.read());
  wal_ = std::move(wal);
}

Completion Pager::commit_completion() { return completion_of(*commit_info().write()); }

Result<IOResult<void>> Pager::commit_wal(uint8_t wal_auto_actions, wal::SyncMode sync_mode, bool data_sync_retry) {
  {
    auto info = commit_info().write();
    // A fresh commit starts from an empty record; a finished one is never published twice.
    if (info->state.kind == Kind::PrepareWal || info->state.kind == Kind::WalCommitDone) info->reset();
  }
  // A spill still writing finishes first: the commit's frames follow the spilled ones.
  while (spill_in_progress()) {
    auto spilled = try_spill_dirty_pages();
    if (!spilled.has_value() || spilled->is_io()) {
      if (!spilled.has_value()) commit_info().write()->reset();
      return spilled;
    }
  }
  auto r = commit_wal_inner(wal_auto_actions, sync_mode, data_sync_retry);
  if (!r.has_value()) commit_info().write()->reset();
  return r;
}

Result<IOResult<void>> Pager::commit_wal_inner(uint8_t wal_auto_actions, wal::SyncMode sync_mode,
                                               bool data_sync_retry) {
  using R = IOResult<void>;
  if (!wal_) return make_error(NerthError::InternalError("commit_wal() called without WAL"));
  auto& record = commit_info();
  // Frames already written by this attempt must never replay once the attempt failed.
  auto discard_written = [&](CommitInfo& info) {
    if (!info.prepared.empty() && !info.prepared.front().pages.empty())
      (void)wal_->discard_unpublished_frames(info.prepared.front().pages.front().frame);
    info.prepared.clear();
  };
  {
    // Held from state to state: every state reads and updates the record.
    auto info = record.write();
    for (;;) {
      switch (info->state.kind) {
        case Kind::PrepareWal: {
          std::optional<Completion> header = TRY(wal_->prepare_wal_start(page_size_field(page_size())));
          if (!header) {
            info->state = {Kind::GetDbSize};
            continue;
          }
          info->completions = {*header};
          info->state = {Kind::PrepareWalSync};
          if (!header->succeeded()) return R::IO(*header);
          continue;
        }
        case Kind::PrepareWalSync: {
          // The header must be on disk before it is synced and counted as written.
          std::optional<CompletionError> failure;
          switch (in_flight(*info, &failure)) {
            case InFlight::Pending: return R::IO(completion_of(*info));
            case InFlight::Failed:
              return make_error(failure ? NerthError::CompletionError(*failure) : io_failure("write"));
            case InFlight::Succeeded: break;
          }
          clear_in_flight(*info);
          if (sync_mode == wal::SyncMode::Off) {
            // Nothing of this commit is synced, so neither is the new generation's header.
            wal_->mark_wal_started();
            info->state = {Kind::GetDbSize};
            continue;
          }
          Completion synced = TRY(wal_->prepare_wal_finish(SyncKind::Fsync));
          info->completions = {synced};
          info->state = {Kind::GetDbSize};
          if (!synced.succeeded()) return R::IO(synced);
          continue;
        }
        case Kind::GetDbSize: {
          std::optional<CompletionError> failure;
          switch (in_flight(*info, &failure)) {
            case InFlight::Pending: return R::IO(completion_of(*info));
            case InFlight::Failed:
              return make_error(failure ? NerthError::CompletionError(*failure) : io_failure("sync"));
            case InFlight::Succeeded: break;
          }
          clear_in_flight(*info);
          PageRef page1 = TRY_IO(read_header_page());
          // Page 1 joins a commit when its header changed (size, free list, cookies) and in the first
          // commit of each log generation; then its change counter advances and version_valid_for
          // follows it, so the header's database size is always one the counter vouches for. A
          // commit that leaves the header alone writes only its own pages (one frame for a one-row
          // change); readers find it through the log, whose index every reader consults.
          // After a spill, page 1 (never spilled) is written too, so that the commit always has a
          // frame of its own to carry the commit mark however many pages the spill already wrote.
          info->committed_frame = wal_->get_max_frame_in_wal();
          const bool spilled = wal_->get_max_frame() > info->committed_frame;
          if (!dirty_pages_.read()->is_empty() && (page1->is_dirty() || wal_->get_max_frame() == 0 || spilled)) {
            TRY(add_dirty(page1));
            DatabaseHeader& h = DatabaseHeader::view_mut(page1->get().as_ptr());
            const uint32_t counter = h.change_counter.get() + 1;
            h.change_counter.set(counter);
            h.version_valid_for.set(counter);
          }
          const DatabaseHeader& h = DatabaseHeader::view(page1->get().bytes());
          refresh_schema_cookie(h);
          info->state = {Kind::ScanAndIssueReads, h.database_size.get()};
          continue;
        }
        case Kind::ScanAndIssueReads: {
          const uint32_t db_size = info->state.db_size;
          // Listed into the record's own list, which keeps its room from commit to commit.
          std::vector<uint32_t>& dirty = info->dirty_numbers;
          dirty_page_numbers_into(dirty);
          if (dirty.empty()) {
            info->state = {Kind::WaitSync};
            continue;
          }
          info->page_sources.clear();
          info->in_place.clear();
          info->page_sources.reserve(std::min<size_t>(dirty.size(), wal::kMaxFramesPerBatch));
          clear_in_flight(*info);
          info->pages.reserve(std::min<size_t>(dirty.size(), wal::kMaxFramesPerBatch));
          // A spilled page not changed since is in the log already, in a frame of this transaction
          // that the commit mark publishes with the rest: it is not written (or read back) again.
          const uint64_t committed = info->committed_frame;
          // Only a spill puts frames of the open transaction in the log; without one, no page is
          // logged already or has a frame to be written over (the usual small commit).
          const bool own_frames = wal_->get_max_frame() > committed;
          const uint64_t floor = own_frames ? wal_rewrite_floor() : committed;
          auto logged_by_spill = [&](uint32_t n) -> Result<bool> {
            if (!own_frames) return false;
            const std::optional<uint64_t> frame = TRY(wal_->find_frame(n, std::nullopt));
            return frame && *frame > committed;
          };
          {
            auto cache = page_cache_.write();
            for (uint32_t n : dirty) {
              if (PageRef cached = cache->peek(n)) {
                // Dirty and not spilled: changed since any spill. Else its image is the spilled one
                // (still marked spilled, or read back from the log and left unchanged).
                if ((cached->is_spilled() || !cached->is_dirty()) && TRY(logged_by_spill(n))) continue;
                // Changed since its spill: its new image goes over the spilled frame. Page 1 never
                // does, so the commit always appends a frame of its own to carry the commit mark.
                if (own_frames && n != 1 && cached->is_dirty() && !cached->is_spilled()) {
                  if (std::optional<uint64_t> frame = TRY(wal_->rewritable_frame(n, floor))) {
                    info->in_place.emplace_back(cached, *frame);
                    continue;
                  }
                }
                info->page_sources.push_back({n, nullptr});
                continue;
              }
              if (TRY(logged_by_spill(n))) continue;
              if (n == 1) {
                if (PageRef unwritten = init_page_1_->load()) {  // page 1 of a database not yet on disk
                  info->page_sources.push_back({n, unwritten});
                  continue;
                }
              }
              // It left the cache after being written to the log early: read it back.
              auto [page, c] = TRY(read_page_no_cache(n, std::nullopt, false));
              if (!c.finished()) {
                info->completions.push_back(c);
              } else if (!c.succeeded()) {
                auto e = c.get_error();
                return make_error(e ? NerthError::CompletionError(*e) : io_failure("read"));
              }
              info->page_sources.push_back({n, page});
            }
          }
          if (info->page_sources.empty() && !info->in_place.empty()) {
            info->page_sources.push_back({uint32_t(info->in_place.back().first->get_id()), nullptr});
            info->in_place.pop_back();
          }
          if (!info->completions.empty()) {
            info->state = {Kind::WaitBatchedReads, db_size};
            return R::IO(completion_of(*info));
          }
          info->state = {Kind::PrepareFrames, db_size};
          continue;
        }
        case Kind::WaitBatchedReads: {
          switch (in_flight(*info)) {
            case InFlight::Pending: return R::IO(completion_of(*info));
            case InFlight::Failed: return make_error(io_failure("read"));
            case InFlight::Succeeded: break;
          }
          clear_in_flight(*info);
          info->state = {Kind::PrepareFrames, info->state.db_size};
          continue;
        }
        case Kind::PrepareFrames: {
          const uint32_t db_size = info->state.db_size;
          const uint16_t field = page_size_field(page_size());
          if (!info->in_place.empty()) {
            // Written over their frames first (waited for), so that the checksums prepare_frames
            // chains through the transaction's frames cover their new images.
            for (const auto& entry : info->in_place) entry.first->set_write_pending();
            const std::vector<Completion> written = TRY(wal_->overwrite_frames(info->in_place));
            TRY(io_->drain_completions(written));
            for (const Completion& w : written)
              if (auto e = w.get_error()) return make_error(NerthError::CompletionError(*e));
            auto cache = page_cache_.write();
            for (const auto& [p, frame] : info->in_place) {
              if (!p->has_wal_tag())
                return make_error(io_failure("write"));
              // Logged now like a spilled page: published by the commit mark, then clean.
              if (p->get_id() != 1 && cache->peek(p->get_id()) == p) cache->increment_evictable_count();
              p->set_spilled();
            }
            info->in_place.clear();
          }
          // Each batch is written as soon as it is prepared, so that the frame headers and buffer
          // lists of one batch at a time are held (a large commit's would otherwise all be there
          // at once, at the transaction's memory peak); its completion joins the ones to wait for.
          auto prepare_and_write = [&]() -> Result<void> {
            while (info->next_source < info->page_sources.size()) {
              {
                auto cache = page_cache_.write();
                for (;;) {
                  const PageSource& src = info->page_sources[info->next_source];
                  PageRef page = src.loaded;
                  if (!page) {
                    page = TRY(cache->get(src.page_number));
                    VANTU_ASSERT(page != nullptr, "page evicted between scan and prepare");
                  }
                  if (!page->is_loaded())
                    return make_error(NerthError::InternalError(
                        fmt::format("dirty page {} has no buffer loaded at commit time", src.page_number)));
                  VANTU_ASSERT(page->overflow_cells.empty(),
                               "dirty page still has overflow cells at commit time | page_id={}", src.page_number);
                  ++info->next_source;
                  info->pages.push_back(std::move(page));
                  const bool last = info->next_source == info->page_sources.size();
                  if (!last && info->pages.size() < kCommitFramesPerWrite) continue;
                  // The batch is taken in place, so that the record keeps its room for the next commit.
                  for (const PageRef& p : info->pages) p->set_write_pending();
                  const wal::PreparedFrames* previous = info->prepared.empty() ? nullptr : &info->prepared.back();
                  wal::PreparedFrames frames = TRY(wal_->prepare_frames(
                      info->pages, field, last ? std::optional<uint32_t>(db_size) : std::nullopt, previous));
                  info->pages.clear();
                  info->prepared.push_back(std::move(frames));
                  break;
                }
              }
              // One run a batch, issued straight into the record's list of completions (which
              // keeps its room from commit to commit). The write owns the buffers from here on;
              // nothing after reads them from the record.
              wal::PreparedFrames& p = info->prepared.back();
              if (!p.buffers.empty()) {
                const std::shared_ptr<File> file = TRY(wal_->wal_file());
                TRY(WriteBatch::submit_run(*file, p.offset, std::move(p.buffers), info->completions));
              }
            }
            return {};
          };
          if (auto done = prepare_and_write(); !done.has_value()) {
            // Nothing this attempt wrote may land after it failed, or ever replay.
            (void)io_->drain_completions(info->completions);
            clear_in_flight(*info);
            discard_written(*info);
            return make_error(std::move(done).error());
          }
          if (info->prepared.empty()) {
            VANTU_ASSERT(dirty_page_numbers().empty(), "dirty pages must be empty if no frames prepared");
            return R::Done();
          }
          info->group_completion.reset();
          info->state = {Kind::WaitWrites};
          continue;
        }
        case Kind::WaitWrites: {
          switch (in_flight(*info)) {
            case InFlight::Pending: return R::IO(completion_of(*info));
            case InFlight::Failed:
              clear_in_flight(*info);
              discard_written(*info);
              return make_error(io_failure("write"));
            case InFlight::Succeeded: break;
          }
          clear_in_flight(*info);
          info->state = {Kind::WaitSync};
          continue;
        }
        case Kind::WaitSync: {
          VANTU_ASSERT(info->completions.size() <= 1, "WaitSync expects at most one in-flight fsync completion");
          if (info->completions.empty()) {
            if (sync_mode == wal::SyncMode::Full && (!info->prepared.empty() || wal_->is_dirty())) {
              auto issued = wal_->sync(SyncKind::Fsync);
              if (!issued.has_value()) {
                discard_written(*info);
                return make_error(std::move(issued).error());
              }
              info->completions.push_back(*issued);
            }
          }
          if (!info->completions.empty()) {
            const Completion c = info->completions.front();
            if (!c.finished()) return R::IO(c);
            if (!c.succeeded()) {
              const std::optional<CompletionError> e = c.get_error();
              clear_in_flight(*info);
              discard_written(*info);
              if (!data_sync_retry)
                VANTU_PANIC("fsync error (data_sync_retry=off): {}",
                            e ? NerthError::CompletionError(*e).to_string() : std::string("unknown"));
              return make_error(io_failure("sync"));
            }
            clear_in_flight(*info);
          }
          if (info->prepared.empty()) return R::Done();
          info->state = {Kind::WalCommitDone};
          continue;
        }
        case Kind::WalCommitDone: {
          wal_->commit_prepared_frames(info->prepared);
          wal_->finalize_committed_pages(info->prepared);
          {
            // The spilled pages still cached (the commit wrote the others) are clean now, their
            // frames published with the commit.
            auto cache = page_cache_.write();
            const auto dirty = dirty_pages_.read();
            dirty->for_each([&](uint32_t n) {
              PageRef p = cache->peek(n);
              if (!p || !p->is_dirty() || !p->is_spilled()) return;
              const uint64_t tag = p->wal_tag();
              p->clear_dirty();
              p->set_wal_tag(tag);
            });
          }
          TRY(wal_->finish_append_frames_commit());
          clear_dirty_set();
          info->prepared.clear();
          if ((wal_auto_actions & wal::kWalAutoCheckpoint) && wal_->should_checkpoint()) {
            info->state = {Kind::AutoCheckpoint};
            continue;
          }
          return R::Done();
        }
        case Kind::AutoCheckpoint: break;  // run below, without the commit record locked
      }
      break;
    }
  }
  // The commit is published and as durable as its sync mode makes it; the checkpoint after it is
  // best effort. Its failure (Busy while a reader or another checkpoint is in the way) is not the
  // commit's: its state is cleared, its locks released, and the commit reports success.
  // The transaction is over once published; its own read mark would pin the snapshot it started
  // from and keep this very commit in the log.
  if (wal_->holds_write_lock()) wal_->end_write_tx();
  if (wal_->holds_read_lock()) wal_->end_read_tx();
  // A log this long was not copied back whole by the passive checkpoints after each commit: under
  // a steady read load one reader or another is always behind the end when they look, and without
  // a whole copy the log is never started again. Once the log is kLongLogFrames long, this commit's
  // checkpoint holds writers off (full mode) and gives the readers a moment to reach the end, so
  // that everything is copied and the next writer can start the log again; Busy (another writer's
  // lock, or readers still behind) is tried again for a moment. The next try comes a quarter of
  // kLongLogFrames later, the gap doubling at each try that failed: a reader that stays
  // behind for long costs the writers a few such moments in all, and the passive checkpoints have
  // copied up to it meanwhile. The commit is done whatever the checkpoint answers.
  const uint64_t end = wal_->get_max_frame_in_wal();
  if (end < long_log_checkpoint_at_) long_log_checkpoint_at_ = long_log_checkpoint_gap_ = 0;  // started again
  const bool resumed = is_checkpointing();
  const bool hold_writers =
      resumed ? checkpoint_state().read()->mode.kind == wal::CheckpointMode::Kind::Full
              : end >= kLongLogFrames && end >= long_log_checkpoint_at_ + long_log_checkpoint_gap_;
  if (hold_writers && !resumed) long_log_checkpoint_at_ = end;
  wal::CheckpointMode mode{hold_writers ? wal::CheckpointMode::Kind::Full : wal::CheckpointMode::Kind::Passive,
                           std::nullopt};
  mode.wait_for_readers = hold_writers && !resumed;
  auto r = checkpoint(mode, sync_mode, false);
  for (uint32_t attempt = 1; hold_writers && !r.has_value() && r.error() == NerthError::Busy() &&
                             attempt <= kLongLogCheckpointTries;
       ++attempt) {
    clear_checkpoint_state();
    mode.wait_for_readers = false;  // the first try waited for them
    if (attempt >= 10) {
      const uint64_t k = attempt - 9;
      io_->sleep(std::chrono::microseconds(k * k * 39));
    } else {
      io_->yield_now();
    }
    r = checkpoint(mode, sync_mode, false);
  }
  if (hold_writers && !(r.has_value() && r->is_io())) {
    const uint64_t doubled = std::min<uint64_t>(long_log_checkpoint_gap_ * 2, uint64_t{1} << 30);
    long_log_checkpoint_gap_ = r.has_value() ? kLongLogFrames / 4 : std::max<uint64_t>(kLongLogFrames / 4, doubled);
  }
  if (r.has_value() && r->is_io()) return R::IO(std::move(*r).take_io());
  if (!r.has_value()) clear_checkpoint_state();
  record.write()->state = {Kind::WalCommitDone};
  return R::Done();
}

Result<IOResult<void>> commit_tx(Pager& pager, const CommitParams& params) {
  if (params.nested_statement_depth > 0) return IOResult<void>::Done();
  const std::shared_ptr<wal::Wal>& wal = pager.wal();
  if (!wal) {
    TRY(pager.clear_savepoints());
    return IOResult<void>::Done();
  }
  TRY_IO(pager.commit_wal(params.wal_auto_actions, params.sync_mode, params.data_sync_retry));
  if (wal->holds_write_lock()) wal->end_write_tx();
  if (wal->holds_read_lock()) wal->end_read_tx();
  // Hook: a changed schema is handed to the database here, and the automatic checkpoint runs.
  pager.commit_info().write()->reset();
  TRY(pager.clear_savepoints());
  return IOResult<void>::Done();
}

Result<void> commit_tx_blocking(Pager& pager, const CommitParams& params) {
  for (;;) {
    auto r = commit_tx(pager, params);
    if (!r.has_value()) return std::unexpected(std::move(r).error());
    if (r->is_done()) return {};
    // A failed completion is the commit's to report (it discards what it wrote), so wait for the
    // I/O to end and call again rather than stopping at the completion's error.
    Completion c = std::move(*r).take_io().completion;
    TRY(pager.io()->drain_completions(std::span<const Completion>(&c, 1)));
  }
}

}  // namespace vantu::core::storage::pager
