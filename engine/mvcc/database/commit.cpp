// The in-memory steps of a commit: the commit timestamp, the commit-time version-conflict check,
// the wait for commit dependencies, and the publication of the committed versions.
#include "engine/assert.hpp"
#include "engine/mvcc/database/checkpoint.hpp"
#include "engine/mvcc/database/store.hpp"
#include "engine/mvcc/persistent_storage/log_writer.hpp"
#include "engine/mvcc/portable_logical.hpp"
#include "engine/types/record_read.hpp"

namespace vantu::core::mvcc {

using K = TransactionState::Kind;

Result<void> MvStore::check_version_conflicts(uint64_t end_ts, const Transaction& tx, const VersionChain& chain) const {
  const uint64_t B = tx.begin_ts;
  const uint64_t E = end_ts;
  auto begin_test = [&](const RowVersion& rv) -> bool {  // true: conflict
    auto b = rv.begin.get();
    if (b->is_timestamp()) return true;
    if (b->value == tx.tx_id) return false;
    auto s = lookup_tx_state(txs, finalized_tx_states, b->value);
    if (!s) return true;
    switch (s->kind) {
      case K::Active:
      case K::Aborted:
      case K::Terminated: return false;
      case K::Preparing: return s->ts < E;
      case K::Committed: return true;
    }
    return true;
  };
  for (size_t i = chain.versions.size(); i > 0; i--) {
    const RowVersion& rv = chain.versions[i - 1];
    auto end = rv.end.get();
    if (end && end->is_timestamp()) {
      VANTU_ASSERT(end->value != B, "committed end_ts and begin_ts cannot be equal: txn timestamps are strictly monotonic");
      if (end->value > B) return make_error(NerthError::WriteWriteConflict());
      continue;
    }
    if (rv.begin.is_none()) {
      if (end && end->value != tx.tx_id) {
        SharedTx x = get_tx(end->value);
        VANTU_ASSERT(x != nullptr, "check_version_conflicts: tombstone end TxID not found in txn map");
        TransactionState s = x->state.load();
        if (s.kind == K::Committed || (s.kind == K::Preparing && s.ts < E))
          return make_error(NerthError::WriteWriteConflict());
      }
      continue;
    }
    if (end) {  // a TxID
      if (end->value == tx.tx_id) continue;
      auto s = lookup_tx_state(txs, finalized_tx_states, end->value);
      if (s && s->kind == K::Committed) {
        VANTU_ASSERT(s->ts != B, "committed end_ts and begin_ts cannot be equal: txn timestamps are strictly monotonic");
        if (s->ts < B) continue;
        return make_error(NerthError::WriteWriteConflict());
      }
    }
    if (begin_test(rv)) return make_error(NerthError::WriteWriteConflict());
  }
  return {};
}

namespace {

// A schema row naming its table or index by an id a checkpoint has since given a B-tree names the
// B-tree in the log, as a later open knows it.
RowData commit_logged_schema_record(const MvStore& s, const RowData& data) {
  if (!data || data->empty()) return data;
  auto values = record::values_owned(std::span<const uint8_t>(*data));
  if (!values || values->size() < 4 || !(*values)[3].is_integer()) return data;
  const int64_t root = (*values)[3].as_integer();
  if (root >= -1) return data;
  const MVTableId logged = s.logged_table_id(root);
  if (logged == root) return data;
  (*values)[3] = Value::integer(-logged);
  auto rec = ImmutableRecord::from_values(std::span<const Value>(*values));
  if (!rec) return data;
  auto p = rec->get_payload();
  return std::make_shared<const std::vector<uint8_t>>(p.begin(), p.end());
}

}  // namespace

CommitStateMachine::CommitStateMachine(MvStore& store, uint64_t tx_id, bool sync_full)
    : store_(&store), tx_id_(tx_id), sync_full_(sync_full) {}

CommitStateMachine::CommitStateMachine(CommitStateMachine&& o) noexcept
    : store_(std::exchange(o.store_, nullptr)),
      tx_id_(o.tx_id_),
      sync_full_(o.sync_full_),
      state_(o.state_),
      end_ts_(o.end_ts_),
      read_only_(o.read_only_),
      did_commit_schema_change_(o.did_commit_schema_change_),
      cursor_(o.cursor_),
      schema_pass_(o.schema_pass_),
      record_(std::move(o.record_)),
      portable_(std::move(o.portable_)),
      forward_epoch_(o.forward_epoch_),
      upgrade_(std::move(o.upgrade_)),
      write_(std::move(o.write_)),
      sync_(std::move(o.sync_)),
      waiting_(std::move(o.waiting_)),
      ckpt_pager_(std::move(o.ckpt_pager_)),
      ckpt_meta_root_(o.ckpt_meta_root_),
      checkpoint_(std::move(o.checkpoint_)) {}

CommitStateMachine& CommitStateMachine::operator=(CommitStateMachine&& o) noexcept {
  if (this == &o) return *this;
  abandon();
  store_ = std::exchange(o.store_, nullptr);
  tx_id_ = o.tx_id_;
  sync_full_ = o.sync_full_;
  state_ = o.state_;
  end_ts_ = o.end_ts_;
  read_only_ = o.read_only_;
  did_commit_schema_change_ = o.did_commit_schema_change_;
  cursor_ = o.cursor_;
  schema_pass_ = o.schema_pass_;
  record_ = std::move(o.record_);
  portable_ = std::move(o.portable_);
  forward_epoch_ = o.forward_epoch_;
  upgrade_ = std::move(o.upgrade_);
  write_ = std::move(o.write_);
  sync_ = std::move(o.sync_);
  waiting_ = std::move(o.waiting_);
  ckpt_pager_ = std::move(o.ckpt_pager_);
  ckpt_meta_root_ = o.ckpt_meta_root_;
  checkpoint_ = std::move(o.checkpoint_);
  return *this;
}

CommitStateMachine::~CommitStateMachine() { abandon(); }

void CommitStateMachine::abandon() {
  if (!store_) return;
  // Abandoned inside its automatic checkpoint: the commit is through; the checkpoint gives back
  // what it holds (its pager transaction rolled back, its locks released).
  if (state_ == State::Checkpoint) {
    checkpoint_.reset();
    state_ = State::Done;
    return;
  }
  // Abandoned with its frame written or in flight: the frame must not be replayed, since the
  // transaction will be rolled back. A failure here leaves the log refusing appends.
  if (write_ && store_->durable) {
    if (!write_->completion.finished()) (void)store_->durable->io()->wait_for_completion(write_->completion);
    if (sync_ && !sync_->finished()) (void)store_->durable->io()->wait_for_completion(*sync_);
    (void)store_->durable->unwind_pending_write(write_->seq);
    write_.reset();
  }
  // Abandoned after Committed was published: the commit stands, so its versions are stamped and the
  // transaction released all the same (without the maintenance a finished commit may run).
  if (state_ == State::RewriteLiveVersions || state_ == State::FinalizeCommit) {
    if (SharedTx tx = store_->get_tx(tx_id_)) {
      while (!rewrite_live_versions_step(*tx, SIZE_MAX)) {
      }
      finalize_commit(std::move(tx), false);
    }
    state_ = State::Done;
  }
}

NerthError CommitStateMachine::fail_after_write(NerthError e) {
  if (write_ && store_->durable) {
    (void)store_->durable->unwind_pending_write(write_->seq);
    write_.reset();
  }
  return e;
}

Result<std::vector<uint8_t>> CommitStateMachine::user_delete_extension(const RowVersion& rv) {
  const MVTableId id = rv.row.id.table_id;
  auto [cached, fresh] = portable_->keys.try_emplace(id);
  std::optional<PortableCapture::TableKey>& key = cached->second;
  if (fresh) {
    if (portable_->key_of) key = portable_->key_of(id);
    // A table this transaction dropped is gone from the connection's schema; its schema row,
    // which the transaction deleted, still describes it.
    if (!key && portable_->key_from_sql)
      if (auto row = store_->schema_row_for_rootpage(id, tx_id_)) key = portable_->key_from_sql(row->sql);
  }
  // Unnamed: no key to carry (and the portable payload refuses the frame).
  if (!key || !is_portable_logical_name(key->table)) return std::vector<uint8_t>{};
  std::vector<ValueRef> row;
  if (rv.row.data && !rv.row.data->empty()) row = TRY(record::values(*rv.row.data));
  std::vector<Value> values;
  values.reserve(key->columns.size());
  for (const PortableCapture::KeyColumn& c : key->columns) {
    if (c.rowid) {
      values.push_back(Value::integer(rv.row.id.row_id));
      continue;
    }
    if (!c.record_pos)
      return make_error(NerthError::InternalError(fmt::format("primary key column {} not found for table {}", c.name, key->table)));
    if (*c.record_pos >= row.size())
      return make_error(corrupt(fmt::format("DELETE_TABLE record for {} missing primary key column {}", key->table, c.name)));
    values.push_back(row[*c.record_pos].to_owned());
  }
  const ImmutableRecord pk = TRY(ImmutableRecord::from_values(std::span<const Value>(values)));
  return log::encode_delete_portable_extension(pk.get_payload(), {}, rv.row.id.row_id);
}

Result<bool> CommitStateMachine::build_log_record_step(Transaction& tx) {
  if (!record_) {
    record_ = std::make_unique<LogRecord>(end_ts_);
    forward_epoch_ = store_->root_forward_epoch.load(std::memory_order_acquire);
  }
  {
    // The write set does not change while its transaction commits; the lock orders this read
    // after the transaction's last write.
    std::lock_guard l(tx.write_set_mu);
    const auto& entries = tx.write_set.entries;
    // Schema rows first, so that replay knows a table before its rows: one pass over the write set
    // for them, a second for the rest, each entry visited (handled or passed over) counting
    // towards the batch.
    for (size_t visited = 0; cursor_ < entries.size() && visited < kBatch; visited++) {
      const auto& [id, chain] = entries[cursor_++];
      if ((id.table_id == -1) != schema_pass_) continue;
      std::vector<RowVersion> picked;
      std::shared_lock cl(chain->lock);
      for (const RowVersion& rv : chain->versions) {
        const bool created = rv.begin.is_tx(tx_id_);
        const bool ended = rv.end.is_tx(tx_id_);
        if (!created && !ended) continue;
        // Made and removed by this transaction: nothing of it reaches the file, unless it stands
        // for a row the B-tree holds, whose removal must be replayed.
        if (created && ended && !rv.btree_resident) continue;
        RowVersion c = rv;
        // A table a checkpoint gave its B-tree since the store first knew it is logged as a later
        // open will know it.
        c.row.id.table_id = store_->logged_table_id(c.row.id.table_id);
        if (id.table_id == -1 && store_->any_logged_table_id_differs()) c.row.data = commit_logged_schema_record(*store_, c.row.data);
        if (created) c.begin = PackedTs::timestamp(end_ts_);
        if (ended) c.end = PackedTs::timestamp(end_ts_);
        c.materialized_at = WalPos{};
        // Only the last state of a row this transaction wrote twice is logged.
        if (!picked.empty() && picked.back().begin == c.begin && !(picked.back().btree_resident && !picked.back().end.is_none()))
          picked.back() = std::move(c);
        else
          picked.push_back(std::move(c));
      }
      cl.unlock();  // the picked versions are copies
      for (const RowVersion& rv : picked) {
        // With portable changes captured, a deleted table row carries what a reader of the frame
        // needs to find it without the database: a schema row its record (so that the reader
        // knows what was dropped), a row of a user table the values of the table's key; both
        // also carry the rowid.
        std::vector<uint8_t> ext;
        if (portable_ && !rv.end.is_none() && !rv.row.index_key) {
          if (id.table_id != -1) ext = TRY(user_delete_extension(rv));
          else if (rv.row.data && !rv.row.data->empty())
            ext = log::encode_delete_portable_extension(*rv.row.data, {}, rv.row.id.row_id);
        }
        record_->add_row_version(rv, ext);
      }
    }
    if (cursor_ < entries.size()) return false;
  }
  if (schema_pass_) {
    schema_pass_ = false;
    cursor_ = 0;
    return false;
  }
  if (tx.header_dirty.load(std::memory_order_acquire)) {
    std::shared_lock hl(tx.header_mu);
    static_assert(sizeof(tx.header) == log::DB_HEADER_SIZE);
    std::span<const uint8_t, log::DB_HEADER_SIZE> bytes(reinterpret_cast<const uint8_t*>(&tx.header), log::DB_HEADER_SIZE);
    record_->add_header(bytes);
  }
  cursor_ = 0;
  return true;
}

Result<void> CommitStateMachine::populate_portable_changes() {
  PortableLogicalBuilder b;
  std::vector<std::pair<std::string, std::string>> meta = portable_->metadata;
  std::stable_sort(meta.begin(), meta.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& [k, v] : meta) b.add_metadata(k, v);
  // The operations as a reader of the frame will see them.
  const auto ops = TRY(log::parse_ops_from_plaintext(record_->ops, record_->ops.size(), record_->op_count, end_ts_));
  std::set<MVTableId> named;
  for (const log::ParsedOp& op : ops) {
    if (op.tag == log::OpTag::UpdateHeader) continue;
    if (op.table_id == -1) {
      // A change of a schema row only a reader of the frame can follow: the frame must say so.
      if (op.tag == log::OpTag::UpsertTableRow) {
        if (is_portable_schema_row(TRY(portable_schema_row_from_record(op.record)))) record_->portable_changes_required = true;
      } else if (!op.pk_record.empty()) {
        if (auto row = portable_schema_row_from_record(op.pk_record); row && is_portable_schema_row(*row))
          record_->portable_changes_required = true;
      }
      continue;
    }
    if (!named.insert(op.table_id).second) continue;
    std::optional<std::string> name = portable_->name_of ? portable_->name_of(op.table_id) : std::nullopt;
    // A table or index this transaction dropped is named by the schema row it deleted.
    if (!name)
      if (auto row = store_->schema_row_for_rootpage(op.table_id, tx_id_)) name = std::move(row->name);
    if (!name) return make_error(corrupt(fmt::format("portable changes cannot resolve user data table id {}", op.table_id)));
    if (is_portable_logical_name(*name))
      VANTU_ASSERT(b.add_object_map(*name, op.table_id), "portable object map unexpectedly rejected a user object");
  }
  record_->portable_changes = std::move(b).finish();
  record_->portable_changes_enabled = true;
  return {};
}

bool CommitStateMachine::rewrite_live_versions_step(Transaction& tx, size_t batch) {
  std::lock_guard l(tx.write_set_mu);
  const auto& entries = tx.write_set.entries;
  for (size_t n = 0; cursor_ < entries.size() && n < batch; n++) {
    VersionChain& chain = *entries[cursor_++].second;
    std::unique_lock cl(chain.lock);
    for (RowVersion& rv : chain.versions) {
      if (rv.begin.is_tx(tx_id_)) {
        rv.begin = PackedTs::timestamp(end_ts_);
        rv.materialized_at = WalPos{};
      }
      if (rv.end.is_tx(tx_id_)) {
        rv.end = PackedTs::timestamp(end_ts_);
        rv.materialized_at = WalPos{};
      }
    }
  }
  return cursor_ >= entries.size();
}

void CommitStateMachine::finalize_commit(SharedTx tx, bool maintenance) {
  MvStore& s = *store_;
  std::set<uint64_t> deps;
  {
    std::lock_guard l(tx->commit_dep_mu);
    deps.swap(tx->commit_dep_set);
  }
  for (uint64_t d : deps)
    if (SharedTx dep = s.get_tx(d)) dep->commit_dep_counter.fetch_sub(1, std::memory_order_acq_rel);
  if (!read_only_) {
    // Under the committed header's lock: the header a transaction changed becomes the committed
    // one unless a later commit already got there. An unchanged copy is never published, so it
    // cannot undo the header change of a commit in between.
    std::unique_lock hl(s.global_header_mu);
    uint64_t cur = s.last_committed_tx_ts.load(std::memory_order_acquire);
    bool latest = cur < end_ts_;
    while (cur < end_ts_ && !s.last_committed_tx_ts.compare_exchange_weak(cur, end_ts_, std::memory_order_acq_rel)) {
    }
    if (latest && tx->header_dirty.load(std::memory_order_acquire)) {
      std::shared_lock tl(tx->header_mu);
      s.global_header = tx->header;
    }
    // Published before the exclusive slot is given back: a writer that draws its timestamp once
    // the slot is free sees the new cookie and this timestamp.
    if (did_commit_schema_change_) {
      uint64_t sc = s.last_committed_schema_change_ts.load(std::memory_order_acquire);
      while (sc < end_ts_ &&
             !s.last_committed_schema_change_ts.compare_exchange_weak(sc, end_ts_, std::memory_order_acq_rel)) {
      }
    }
  }
  s.unlock_commit_lock_if_held(*tx);
  if (s.exclusive_tx.load(std::memory_order_acquire) == tx_id_) s.release_exclusive_tx(tx_id_);
  s.remove_tx(tx_id_);
  state_ = State::Done;
  tx.reset();
  if (!maintenance) return;
  if (ckpt_pager_ && s.durable && !read_only_ && s.durable->should_checkpoint()) {
    const auto mode = s.experimental_mvcc_passive_checkpoint ? storage::wal::CheckpointMode::Kind::Passive
                                                             : storage::wal::CheckpointMode::Kind::Truncate;
    checkpoint_ = std::make_unique<CheckpointStateMachine>(s, *ckpt_pager_, CheckpointOptions{mode, ckpt_meta_root_});
    state_ = State::Checkpoint;
  } else if (s.incremental_gc_due()) {
    s.gc_incremental();
  }
}

Result<bool> CommitStateMachine::step() {
  auto r = TRY(poll());
  if (r.is_done()) return std::move(r).take();
  waiting_ = std::move(r).take_io().completion;
  return false;
}

Result<IOResult<bool>> CommitStateMachine::poll() {
  using R = IOResult<bool>;
  MvStore& s = *store_;
  {
    SharedTx tx = s.get_tx(tx_id_);
    switch (state_) {
      case State::Initial: {
        if (!tx) return make_error(NerthError::TxTerminated());
        TransactionState st = tx->state.load();
        if (st.kind == K::Terminated) return make_error(NerthError::TxTerminated());
        VANTU_ASSERT(st.kind == K::Active, "a committing transaction is Active");
        // A changed header is a write too; only the exclusive transaction may change it.
        const bool header_dirty = tx->header_dirty.load(std::memory_order_acquire);
        VANTU_ASSERT(!header_dirty || s.exclusive_tx.load(std::memory_order_acquire) == tx_id_,
                     "header_dirty=true implies that tx is exclusive");
        read_only_ = tx->write_set_len() == 0 && !header_dirty;
        bool ww = false, schema_conflict = false;
        end_ts_ = s.clock.get_timestamp([&](uint64_t ts) {
          VANTU_ASSERT(ts > tx->begin_ts, "end_ts must be strictly greater than begin_ts");
          uint64_t ex = s.exclusive_tx.load(std::memory_order_acquire);
          ww = ex != 0 && ex != tx_id_;
          // A schema change committed since this transaction began: its statements were compiled
          // against the schema before it. Seen by the cookie of the header copy the transaction
          // began with (unless it changed the header itself, as the exclusive transaction) and by
          // the timestamp of the last schema change.
          if (!header_dirty) {
            uint32_t own = 0;
            {
              std::shared_lock hl(tx->header_mu);
              own = tx->header.schema_cookie.get();
            }
            std::shared_lock gl(s.global_header_mu);
            if (s.global_header && s.global_header->schema_cookie.get() != own) schema_conflict = true;
          }
          if (s.last_committed_schema_change_ts.load(std::memory_order_acquire) > tx->begin_ts) schema_conflict = true;
          if ((!ww && !schema_conflict) || read_only_) tx->state.store(TransactionState::preparing(ts));
        });
        if (ww && !read_only_) return make_error(NerthError::WriteWriteConflict());
        if (schema_conflict && !read_only_) return make_error(NerthError::SchemaConflict());
        state_ = read_only_ ? State::WaitForDependencies : State::Commit;
        return R::Done(false);
      }
      case State::Commit: {
        if (!tx) return make_error(NerthError::TxTerminated());
        std::lock_guard l(tx->write_set_mu);
        for (auto& [id, chain] : tx->write_set.entries) {
          std::shared_lock cl(chain->lock);
          TRY(s.check_version_conflicts(end_ts_, *tx, *chain));
        }
        state_ = State::WaitForDependencies;
        return R::Done(false);
      }
      case State::WaitForDependencies: {
        if (!tx) return make_error(NerthError::TxTerminated());
        if (tx->abort_now.load(std::memory_order_acquire)) return make_error(NerthError::CommitDependencyAborted());
        if (tx->commit_dep_counter.load(std::memory_order_acquire) != 0) return R::Done(false);
        if (tx->abort_now.load(std::memory_order_acquire)) return make_error(NerthError::CommitDependencyAborted());
        state_ = s.durable && !read_only_ ? State::BuildLogRecord : State::CommitEnd;
        return R::Done(false);
      }
      case State::BuildLogRecord: {
        if (!tx) return make_error(NerthError::NoSuchTransactionID(std::to_string(tx_id_)));
        if (!TRY(build_log_record_step(*tx))) {
          // A batch ended before the write set did: yield. The switch to the second pass goes on at once.
          if (cursor_ != 0) return R(IOCompletions::Single(Completion()));
          return R::Done(false);
        }
        if (portable_) TRY(populate_portable_changes());
        state_ = record_->op_count == 0 ? State::CommitEnd : State::BeginCommitLogicalLog;
        return R::Done(false);
      }
      case State::BeginCommitLogicalLog: {
        if (!tx) return make_error(NerthError::NoSuchTransactionID(std::to_string(tx_id_)));
        // The commit lock keeps one frame in flight: frames reach the log in the order of their
        // appends, and a frame cut off after a failure is always the last one.
        if (!tx->pager_commit_lock_held.load(std::memory_order_acquire)) {
          if (!s.commit_lock.try_write()) return R(IOCompletions::Single(Completion()));
          tx->pager_commit_lock_held.store(true, std::memory_order_release);
        }
        // A checkpoint gave tables their B-trees since the record was built (it does so holding the
        // commit lock): the record is built again with the ids the log knows them by.
        if (store_->root_forward_epoch.load(std::memory_order_acquire) != forward_epoch_) {
          record_.reset();
          cursor_ = 0;
          schema_pass_ = true;
          state_ = State::BuildLogRecord;
          return R::Done(false);
        }
        state_ = State::UpgradeLogicalLogHeader;
        return R::Done(false);
      }
      case State::UpgradeLogicalLogHeader: {
        // A record with portable changes needs a version-3 log: a version-2 log with frames has its
        // header rewritten first. A failed rewrite fails the commit (and the log refuses appends).
        if (!upgrade_) upgrade_ = TRY(s.durable->upgrade_header_for_log_tx(*record_));
        if (upgrade_) {
          if (!upgrade_->finished()) return R(IOCompletions::Single(*upgrade_));
          auto e = upgrade_->get_error();
          upgrade_.reset();
          if (e) return make_error(NerthError::CompletionError(*e));
          if (s.durable->failed())
            return make_error(NerthError::CompletionError(CompletionError::ShortWrite{}));
        }
        state_ = State::WriteLogicalLog;
        return R::Done(false);
      }
      case State::WriteLogicalLog: {
        LogWrite w = TRY(s.durable->log_tx(*record_));
        record_.reset();
        write_ = std::make_unique<LogWrite>(std::move(w));
        state_ = State::FinishLogicalLogWrite;
        if (!write_->completion.finished()) return R(IOCompletions::Single(write_->completion));
        return R::Done(false);
      }
      case State::FinishLogicalLogWrite: {
        if (!write_->completion.finished()) return R(IOCompletions::Single(write_->completion));
        if (auto ok = write_->check(); !ok) return make_error(fail_after_write(std::move(ok).error()));
        if (!sync_full_) {
          s.durable->advance_after_success(write_->len);
          write_.reset();
          state_ = State::CommitEnd;
          return R::Done(false);
        }
        state_ = State::SyncLogicalLog;
        return R::Done(false);
      }
      case State::SyncLogicalLog: {
        auto c = s.durable->sync();
        if (!c) return make_error(fail_after_write(std::move(c).error()));
        sync_ = std::move(*c);
        state_ = State::FinishSync;
        if (!sync_->finished()) return R(IOCompletions::Single(*sync_));
        return R::Done(false);
      }
      case State::FinishSync: {
        if (!sync_->finished()) return R(IOCompletions::Single(*sync_));
        if (auto e = sync_->get_error()) return make_error(fail_after_write(NerthError::CompletionError(*e)));
        sync_.reset();
        s.durable->advance_after_success(write_->len);
        write_.reset();
        state_ = State::CommitEnd;
        return R::Done(false);
      }
      case State::CommitEnd: {
        if (!tx) return make_error(NerthError::NoSuchTransactionID(std::to_string(tx_id_)));
        if (!did_commit_schema_change_ && !read_only_ && tx->header_dirty.load(std::memory_order_acquire)) {
          std::shared_lock gl(s.global_header_mu);
          std::shared_lock tl(tx->header_mu);
          if (!s.global_header || s.global_header->schema_cookie.get() != tx->header.schema_cookie.get())
            did_commit_schema_change_ = true;
        }
        tx->state.store(TransactionState::committed(end_ts_));
        cursor_ = 0;
        state_ = State::RewriteLiveVersions;
        return R::Done(false);
      }
      case State::RewriteLiveVersions: {
        if (!tx) return make_error(NerthError::NoSuchTransactionID("tx id " + std::to_string(tx_id_) + " not found in step_build_logical_record"));
        // Readers meanwhile find a version either stamped or still naming this transaction, which
        // they look up as Committed: they see the same state either way.
        if (!rewrite_live_versions_step(*tx, kBatch)) return R(IOCompletions::Single(Completion()));
        state_ = State::FinalizeCommit;
        return R::Done(false);
      }
      case State::FinalizeCommit: {
        if (!tx) return make_error(NerthError::NoSuchTransactionID(std::to_string(tx_id_)));
        finalize_commit(std::move(tx), true);
        return R::Done(state_ == State::Done);
      }
      case State::Checkpoint: {
        // A busy or failed checkpoint leaves the commit done; the log keeps its frames for the
        // next one.
        auto r = checkpoint_->step();
        if (r && r->is_io()) return R(std::move(*r).take_io());
        checkpoint_.reset();
        state_ = State::Done;
        return R::Done(true);
      }
      case State::Done: break;
    }
  }
  return make_error(NerthError::InternalError("StateMachine::transition: state machine is finalized"));
}

}  // namespace vantu::core::mvcc
