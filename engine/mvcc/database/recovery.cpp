// Replaying the logical log into a fresh store at open.
#include "engine/mvcc/database/recovery.hpp"

#include <cstring>

#include <fmt/format.h>

#include "engine/mvcc/persistent_storage/log_writer.hpp"
#include "engine/mvcc/persistent_storage/logical_log.hpp"
#include "engine/storage/wal/crc32c.hpp"
#include "engine/types/record_read.hpp"

namespace vantu::core::mvcc {

namespace {

using log::OpTag;
using log::ParsedOp;

// Ends the version that is current in the chain (committed, no end yet) at `ts`; false when none.
bool end_current(VersionChain& chain, uint64_t ts) {
  for (size_t i = chain.versions.size(); i > 0; i--) {
    RowVersion& rv = chain.versions[i - 1];
    if (rv.end.is_none() && !rv.begin.is_none()) {
      rv.end = PackedTs::timestamp(ts);
      return true;
    }
  }
  return false;
}

Result<void> apply_table_op(MvStore& s, const ParsedOp& op) {
  const RowID id{op.table_id, op.rowid};
  bool ended = false;
  if (auto e = s.rows.get(id)) {
    SharedChain chain = e->value();
    std::unique_lock l(chain->lock);
    ended = end_current(*chain, op.commit_ts);
  }
  const uint64_t vid = s.version_id_counter.fetch_add(1, std::memory_order_acq_rel);
  if (op.tag == OpTag::UpsertTableRow) {
    Row row = Row::new_table_row(id, op.record, record::column_count(op.record));
    RowVersion rv{vid, PackedTs::timestamp(op.commit_ts), PackedTs(), std::move(row), op.btree_resident};
    if (!s.insert_version(id, std::move(rv))) return make_error(NerthError::OutOfMemory());
    s.live_version_count_approx.fetch_add(1, std::memory_order_relaxed);
    s.get_rowid_allocator(id.table_id)->observe(id.row_id);
    return {};
  }
  // A delete of a row the store does not hold: the row lives in the B-tree, and a tombstone hides it.
  if (!ended) {
    Row row;
    row.id = id;
    RowVersion rv{vid, PackedTs(), PackedTs::timestamp(op.commit_ts), std::move(row), true};
    if (!s.insert_version(id, std::move(rv))) return make_error(NerthError::OutOfMemory());
  }
  return {};
}

Result<void> apply_index_op(MvStore& s, const ParsedOp& op, const RecoveryOptions& opts) {
  std::shared_ptr<const IndexInfo> info = opts.index_info ? opts.index_info(op.table_id) : nullptr;
  if (!info) return make_error(corrupt(fmt::format("logical log entry for unknown index {}", op.table_id)));
  auto key = std::make_shared<SortableIndexKey>();
  TRY(key->key.start_serialization(op.record));
  // The store's index maps order keys by their values, and a key whose values do not decode cannot
  // be ordered at all: such an entry is damage in the log, refused before it reaches a map.
  auto values = key->key.get_values();
  if (!values || values->empty()) return make_error(corrupt(fmt::format("undecodable key in logical log entry for index {}", op.table_id)));
  key->metadata = std::move(info);
  SharedIndexKey shared = key;
  auto map = s.get_or_create_index_map(op.table_id);
  if (!map) return make_error(NerthError::OutOfMemory());
  bool ended = false;
  if (auto e = map->get(shared)) {
    SharedChain chain = e->value();
    std::unique_lock l(chain->lock);
    ended = end_current(*chain, op.commit_ts);
  }
  Row row;
  row.id = RowID{op.table_id, 0};
  row.column_count = shared->key.column_count();
  row.index_key = shared;
  const uint64_t vid = s.version_id_counter.fetch_add(1, std::memory_order_acq_rel);
  RowVersion rv = op.tag == OpTag::UpsertIndexRow
                      ? RowVersion{vid, PackedTs::timestamp(op.commit_ts), PackedTs(), std::move(row), op.btree_resident}
                      : RowVersion{vid, PackedTs(), PackedTs::timestamp(op.commit_ts), std::move(row), true};
  if (op.tag == OpTag::DeleteIndexRow && ended) return {};
  for (;;) {
    auto e = map->try_get_or_insert_with(shared, [] { return std::make_shared<VersionChain>(); });
    if (!e) return make_error(NerthError::OutOfMemory());
    SharedChain chain = e->value();
    std::unique_lock l(chain->lock);
    if (chain->detached) continue;
    chain->versions.push_back(std::move(rv));
    break;
  }
  s.index_rows_epoch.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

Result<void> apply_op(MvStore& s, const ParsedOp& op, const RecoveryOptions& opts) {
  switch (op.tag) {
    case OpTag::UpsertTableRow:
    case OpTag::DeleteTableRow: s.lower_next_table_id(op.table_id); return apply_table_op(s, op);
    case OpTag::UpsertIndexRow:
    case OpTag::DeleteIndexRow: s.lower_next_table_id(op.table_id); return apply_index_op(s, op, opts);
    case OpTag::UpdateHeader: {
      storage::sqlite3_ondisk::DatabaseHeader h;
      static_assert(sizeof(h) == log::DB_HEADER_SIZE);
      std::memcpy(&h, op.header.data(), log::DB_HEADER_SIZE);
      std::unique_lock l(s.global_header_mu);
      s.global_header = h;
      return {};
    }
  }
  return {};
}

uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint64_t le64(std::span<const uint8_t> b, size_t at) { return uint64_t(le32(b, at)) | uint64_t(le32(b, at + 4)) << 32; }

// Whether the bytes after the last valid frame hold a complete frame that chains on from the frame
// in front of it (seeded with the CRC stored right before it). A torn tail is a cut prefix of one
// append and never does; damage in the middle of the log (a frame whose header or length was hit,
// which hides where it ends) does.
bool later_frame_chains(std::span<const uint8_t> tail, const log::LogCipher& enc) {
  for (size_t p = 8; p + log::MIN_FRAME_SIZE <= tail.size(); p++) {
    if (le32(tail, p - 4) != log::FRAME_END_MARKER) continue;
    const uint32_t magic = le32(tail, p);
    if (magic != log::FRAME_MAGIC && magic != log::EXT_FRAME_MAGIC) continue;
    const bool ext = magic == log::EXT_FRAME_MAGIC;
    const size_t head = ext ? log::EXT_FRAME_HEADER_SIZE : log::FRAME_HEADER_SIZE;
    if (p + head > tail.size()) continue;
    const uint64_t room = tail.size() - p;
    const uint64_t payload = le64(tail, p + 4);
    const uint64_t ext_len = ext ? le64(tail, p + 24) : 0;
    if (payload > room || ext_len > room) continue;
    const auto stored = enc.stored_len(ext_len + payload);
    if (!stored || *stored > room || head + *stored + log::FRAME_TRAILER_SIZE > room) continue;
    const size_t body = head + *stored;
    if (le32(tail, p + body + 4) != log::FRAME_END_MARKER) continue;
    const uint32_t seed = le32(tail, p - 8);
    if (storage::wal::crc32c_extend(seed, tail.subspan(p, body)) == le32(tail, p + body)) return true;
  }
  return false;
}

}  // namespace

struct LogRecoveryMachine::Impl {
  enum class St : uint8_t { Open, ReadHeader, Frames, ReadTail, Truncate, Sync, Done };
  MvStore& store;
  RecoveryOptions opts;
  St st = St::Open;
  std::shared_ptr<File> file;
  uint64_t size = 0, durable = 0, max_ts = 0, cut_to = 0;
  std::optional<log::StreamingLogicalLogReader> reader;
  log::HeaderRead header;
  RecoveryResult out;
  // The operation issued and not yet seen finished; a failure is the recovery's error.
  std::optional<Completion> op;
  std::shared_ptr<Buffer> tail;
  std::shared_ptr<int64_t> tail_got;
  std::optional<NerthError> failed;

  Impl(MvStore& s, RecoveryOptions o) : store(s), opts(std::move(o)) {}

  Result<IOResult<RecoveryResult>> fail(NerthError e) {
    failed = e;
    st = St::Done;
    return std::unexpected(std::move(e));
  }

  // The clock starts above every timestamp the file or the log holds, whatever the log held: an
  // empty log (after a checkpoint) must not let new commits take timestamps the file already
  // recorded as checkpointed.
  Result<IOResult<RecoveryResult>> finish(uint64_t top) {
    if (store.clock.with_next([](uint64_t next) { return next; }) <= top) store.clock.reset(top + 1);
    uint64_t cur = store.last_committed_tx_ts.load(std::memory_order_acquire);
    while (cur < top && !store.last_committed_tx_ts.compare_exchange_weak(cur, top, std::memory_order_acq_rel)) {
    }
    st = St::Done;
    return IOResult<RecoveryResult>::Done(out);
  }

  Result<IOResult<RecoveryResult>> step();
};

Result<IOResult<RecoveryResult>> LogRecoveryMachine::Impl::step() {
  if (failed) return std::unexpected(*failed);
  if (op) {
    if (!op->finished()) return IOResult<RecoveryResult>::IO(*op);
    const Completion c = std::move(*op);
    op.reset();
    if (!c.succeeded()) return fail(failed_operation_error(c, "logical log"));
  }
  Storage& storage = *store.durable;
  for (;;) {
    switch (st) {
      case St::Open: {
        file = storage.get_logical_log_file();
        auto n = file->size();
        if (!n) return fail(std::move(n).error());
        size = *n;
        durable = store.durable_txid_max.load(std::memory_order_acquire);
        auto r = log::StreamingLogicalLogReader::create(file, storage.encryption_ctx());
        if (!r) return fail(std::move(r).error());
        reader.emplace(std::move(*r));
        st = St::ReadHeader;
        continue;
      }
      case St::ReadHeader: {
        auto r = reader->try_read_header_nonblock();
        if (!r) return fail(std::move(r).error());
        if (r->is_io()) {
          op = r->io().completion;
          return IOResult<RecoveryResult>::IO(std::move(*r).take_io());
        }
        header = std::move(*r).take();
        if (header.status != log::HeaderRead::Status::Valid) {
          // Only the first append of a generation writes a header, in one write with its frame: a
          // file too short to hold both was cut in that write, before any commit was acknowledged.
          if (size >= log::LOG_HEADER_SIZE + log::MIN_FRAME_SIZE)
            return fail(corrupt(header.status == log::HeaderRead::Status::NoHeader
                                    ? std::string("logical log header is missing")
                                    : fmt::format("logical log header is invalid: {}", header.reason)));
          if (size > 0 && !opts.read_only) {
            cut_to = 0;
            out.tail_cut = true;
            st = St::Truncate;
            continue;
          }
          return finish(durable);
        }
        storage.set_header(header.header);
        st = St::Frames;
        continue;
      }
      case St::Frames: {
        for (;;) {
          auto r = reader->next_frame();
          if (!r) return fail(std::move(r).error());
          if (r->is_io()) {
            op = r->io().completion;
            return IOResult<RecoveryResult>::IO(std::move(*r).take_io());
          }
          std::optional<log::Frame> f = std::move(*r).take();
          if (!f) break;
          max_ts = std::max(max_ts, f->commit_ts);
          if (f->commit_ts <= durable) continue;
          for (const ParsedOp& o : f->ops)
            if (auto a = apply_op(store, o, opts); !a) return fail(std::move(a).error());
          out.frames_applied++;
        }
        out.max_commit_ts = max_ts;
        out.log_end = reader->committed_end();
        storage.restore_after_recovery(reader->committed_end(), reader->running_crc(), max_ts);
        if (size <= reader->committed_end()) return finish(std::max(max_ts, durable));
        // The file is read in full here only when something follows the last valid frame.
        const uint64_t n = size - reader->committed_end();
        tail = std::make_shared<Buffer>(std::vector<uint8_t>(n));
        tail_got = std::make_shared<int64_t>(-1);
        auto c = file->pread(reader->committed_end(),
                             Completion::new_read(tail, [got = tail_got](ReadOutcome o) -> std::optional<CompletionError> {
                               if (o) *got = o->bytes_read;
                               return std::nullopt;
                             }));
        if (!c) return fail(std::move(c).error());
        op = *c;
        st = St::ReadTail;
        return IOResult<RecoveryResult>::IO(*c);
      }
      case St::ReadTail: {
        const uint64_t n = size - reader->committed_end();
        if (*tail_got != int64_t(n))
          return fail(NerthError::CompletionError(CompletionError::ShortRead{0, n, uint64_t(*tail_got < 0 ? 0 : *tail_got)}));
        auto bytes = tail->as_slice();
        if (later_frame_chains(std::span<const uint8_t>(bytes.data(), bytes.size()),
                               log::LogCipher{storage.encryption_ctx().get(), header.header.salt}))
          return fail(corrupt(fmt::format("logical log frame at offset {} is damaged and later frames follow it",
                                          reader->committed_end())));
        tail.reset();
        if (opts.read_only) return finish(std::max(max_ts, durable));
        cut_to = reader->committed_end();
        out.tail_cut = true;
        st = St::Truncate;
        continue;
      }
      case St::Truncate: {
        auto c = file->truncate(cut_to, Completion::new_trunc([](CompletionOutcome) {}));
        if (!c) return fail(std::move(c).error());
        op = *c;
        st = St::Sync;
        return IOResult<RecoveryResult>::IO(*c);
      }
      case St::Sync: {
        auto c = file->sync(Completion::new_sync([](CompletionOutcome) {}), SyncKind::Fsync);
        if (!c) return fail(std::move(c).error());
        op = *c;
        st = St::Done;
        return IOResult<RecoveryResult>::IO(*c);
      }
      case St::Done:
        // Reached after the cut's sync finished.
        return finish(std::max(max_ts, durable));
    }
  }
}

LogRecoveryMachine::LogRecoveryMachine(MvStore& store, RecoveryOptions opts)
    : impl_(std::make_unique<Impl>(store, std::move(opts))) {
  VANTU_ASSERT(store.durable != nullptr, "recovery needs the store's logical log");
}

LogRecoveryMachine::~LogRecoveryMachine() = default;

Result<IOResult<RecoveryResult>> LogRecoveryMachine::step() { return impl_->step(); }

Result<RecoveryResult> recover_logical_log(MvStore& store, const RecoveryOptions& opts) {
  LogRecoveryMachine m(store, opts);
  return step_to_end([&] { return m.step(); }, *store.durable->io());
}

}  // namespace vantu::core::mvcc
