// The logical log writer and the durable storage over it.
#include "engine/mvcc/persistent_storage/log_writer.hpp"

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/io/memory.hpp"
#include "engine/storage/pager/journal_mode.hpp"

namespace vantu::core::mvcc {

namespace {

// Appends after a failed fsync are refused: the kernel may have dropped the log's dirty pages.
NerthError log_failed() {
  return NerthError::CompletionError(
      CompletionError::IOError{IOErrorKind::Other, "logical log append after a failed sync (reopen the database)"});
}

}  // namespace

void LogRecord::add_row_version(const RowVersion& rv) {
  log::serialize_op_entry(ops, rv);
  op_count++;
}

void LogRecord::add_header(std::span<const uint8_t, log::DB_HEADER_SIZE> header) {
  VANTU_ASSERT(!has_header, "a log record carries at most one header");
  log::serialize_header_entry(ops, header);
  op_count++;
  has_header = true;
}

Result<void> LogWrite::check() const {
  if (!completion.finished()) return make_error(NerthError::InternalError("logical log write has not finished"));
  if (auto e = completion.get_error()) return make_error(NerthError::CompletionError(*e));
  const int64_t got = written->load(std::memory_order_acquire);
  if (got != int64_t(len))
    return make_error(NerthError::CompletionError(CompletionError::ShortWrite{}));
  return {};
}

// ---- LogicalLog ----

Result<void> LogicalLog::fresh_salt() {
  if (!header_) {
    if (offset_ != 0) return make_error(NerthError::InternalError("Logical log header not initialized"));
    header_ = log::LogHeader{};
  }
  header_->salt = uint64_t(io_->generate_random_number());
  running_crc_ = log::derive_initial_crc(header_->salt);
  pending_crc_.reset();
  return {};
}

Result<LogWrite> LogicalLog::frame_and_pwrite_tx(const LogRecord& rec) {
  if (!header_ && offset_ == 0) TRY(fresh_salt());
  VANTU_ASSERT(header_.has_value(), "log header must be set before writing");
  std::vector<uint8_t> out;
  out.reserve((offset_ == 0 ? log::LOG_HEADER_SIZE : 0) + log::MIN_FRAME_SIZE + rec.ops.size());
  if (offset_ == 0) {
    auto h = header_->encode();
    out.insert(out.end(), h.begin(), h.end());
  }
  const uint32_t crc = enc_ ? TRY(log::append_encrypted_frame(out, log::LogCipher{enc_.get(), header_->salt}, running_crc_,
                                                               rec.tx_timestamp, rec.op_count, rec.ops))
                            : log::append_frame(out, running_crc_, rec.tx_timestamp, rec.op_count, rec.ops);
  LogWrite w;
  w.offset = offset_;
  w.len = out.size();
  w.written = std::make_shared<std::atomic<int64_t>>(-1);
  auto written = w.written;
  auto buf = std::make_shared<Buffer>(std::move(out));
  w.completion = TRY(file_->pwrite(offset_, buf, Completion::new_write([written](CompletionOutcome o) {
    written->store(o ? *o : -1, std::memory_order_release);
  })));
  pending_crc_ = crc;
  if (rec.tx_timestamp > max_commit_ts_) max_commit_ts_ = rec.tx_timestamp;
  return w;
}

void LogicalLog::advance_after_success(uint64_t bytes) {
  VANTU_ASSERT(pending_crc_.has_value(), "advance_logical_log_offset_after_success without a pending write");
  offset_ += bytes;
  running_crc_ = *pending_crc_;
  pending_crc_.reset();
}

Result<Completion> LogicalLog::sync() {
  return file_->sync(Completion::new_sync([](CompletionOutcome) {}), SyncKind::Fsync);
}

Result<Completion> LogicalLog::update_header() {
  if (!header_) {
    if (offset_ != 0) return make_error(NerthError::InternalError("Logical log header not initialized"));
    TRY(fresh_salt());
  }
  auto h = header_->encode();
  auto buf = std::make_shared<Buffer>(std::vector<uint8_t>(h.begin(), h.end()));
  return file_->pwrite(0, buf, Completion::new_write([](CompletionOutcome) {}));
}

Result<Completion> LogicalLog::reset_to_fresh_header() {
  TRY(fresh_salt());
  auto h = header_->encode();
  auto buf = std::make_shared<Buffer>(std::vector<uint8_t>(h.begin(), h.end()));
  // The header write and the cut to its length touch disjoint bytes, so their order does not
  // matter. The offset goes back to 0: the next frame rewrites the header with it.
  CompletionGroup g([](CompletionOutcome) {});
  g.add(TRY(file_->pwrite(0, buf, Completion::new_write([](CompletionOutcome) {}))));
  g.add(TRY(file_->truncate(log::LOG_HEADER_SIZE, Completion::new_trunc([](CompletionOutcome) {}))));
  offset_ = 0;
  max_commit_ts_ = 0;
  return std::move(g).build();
}

Result<Completion> LogicalLog::truncate(uint64_t checkpointed_ts) {
  if (max_commit_ts_ > checkpointed_ts) return Completion();
  TRY(fresh_salt());
  Completion c = TRY(file_->truncate(0, Completion::new_trunc([](CompletionOutcome) {})));
  offset_ = 0;
  max_commit_ts_ = 0;
  return c;
}

Result<Completion> LogicalLog::truncate_file(uint64_t len) {
  return file_->truncate(len, Completion::new_trunc([](CompletionOutcome) {}));
}

void LogicalLog::set_header(const log::LogHeader& h) {
  header_ = h;
  running_crc_ = log::derive_initial_crc(h.salt);
}

void LogicalLog::restore_after_recovery(uint64_t offset, uint32_t running_crc, uint64_t max_ts) {
  offset_ = offset;
  running_crc_ = running_crc;
  pending_crc_.reset();
  max_commit_ts_ = max_ts;
}

// ---- Storage ----

Result<std::shared_ptr<Storage>> Storage::open(const std::shared_ptr<IO>& io, std::string_view db_path,
                                               bool read_only,
                                               std::shared_ptr<const storage::encryption::EncryptionContext> enc) {
  const std::string path = storage::logical_log_path(db_path);
  auto opened = io->open_file(path, read_only ? OpenFlags::ReadOnly : OpenFlags::Create, false);
  if (!opened && read_only && opened.error().kind() == NerthError::Kind::CompletionError) {
    // A read-only open of a database whose log was never created: an empty log, kept in memory.
    const CompletionError& e = opened.error().completion_error();
    if (e.is<CompletionError::IOError>() && e.as<CompletionError::IOError>().kind == IOErrorKind::NotFound)
      opened = io->get_memory_io()->open_file(path, OpenFlags::Create, false);
  }
  std::shared_ptr<File> f = TRY(std::move(opened));
  // One writer process per log: a second process opening the same database is refused here.
  if (!read_only) TRY(f->lock_file(true));
  return std::make_shared<Storage>(std::move(f), io, std::move(enc));
}

Result<LogWrite> Storage::log_tx(const LogRecord& rec) {
  std::lock_guard l(mu_);
  if (failed()) return make_error(log_failed());
  LogWrite w = TRY(log_.frame_and_pwrite_tx(rec));
  w.seq = ++write_seq_;
  write_pending_ = true;
  return w;
}

Result<Completion> Storage::sync() {
  std::lock_guard l(mu_);
  if (failed()) return make_error(log_failed());
  auto failed = failed_;
  return log_.file()->sync(Completion::new_sync([failed](CompletionOutcome o) {
    if (!o) failed->store(true, std::memory_order_release);
  }), SyncKind::Fsync);
}

void Storage::advance_after_success(uint64_t bytes) {
  std::lock_guard l(mu_);
  log_.advance_after_success(bytes);
  write_pending_ = false;
}

Result<void> Storage::unwind_pending_write(uint64_t seq) {
  std::lock_guard l(mu_);
  if (!write_pending_ || seq != write_seq_) return {};
  write_pending_ = false;
  log_.drop_pending();
  std::shared_ptr<File> f = log_.file();
  auto fail = [this](NerthError e) -> Result<void> {
    failed_->store(true, std::memory_order_release);
    return make_error(std::move(e));
  };
  auto t = f->truncate(log_.offset(), Completion::new_trunc([](CompletionOutcome) {}));
  if (!t) return fail(std::move(t).error());
  if (auto w = io_->wait_for_completion(*t); !w) return fail(std::move(w).error());
  auto c = f->sync(Completion::new_sync([](CompletionOutcome) {}), SyncKind::Fsync);
  if (!c) return fail(std::move(c).error());
  if (auto w = io_->wait_for_completion(*c); !w) return fail(std::move(w).error());
  return {};
}

Result<Completion> Storage::truncate(uint64_t checkpointed_ts) {
  std::lock_guard l(mu_);
  Completion c = TRY(log_.truncate(checkpointed_ts));
  if (log_.offset() == 0) write_pending_ = false;  // nothing left to unwind
  return c;
}

Result<Completion> Storage::reset_to_fresh_header() {
  std::lock_guard l(mu_);
  Completion c = TRY(log_.reset_to_fresh_header());
  write_pending_ = false;
  return c;
}

Result<Completion> Storage::update_header() {
  std::lock_guard l(mu_);
  return log_.update_header();
}

void Storage::set_header(const log::LogHeader& h) {
  std::lock_guard l(mu_);
  log_.set_header(h);
}

void Storage::restore_after_recovery(uint64_t offset, uint32_t running_crc, uint64_t max_ts) {
  std::lock_guard l(mu_);
  log_.restore_after_recovery(offset, running_crc, max_ts);
}

bool Storage::should_checkpoint() const {
  const int64_t t = checkpoint_threshold();
  return t >= 0 && logical_log_offset() >= uint64_t(t);
}

uint64_t Storage::logical_log_offset() const {
  std::lock_guard l(mu_);
  return log_.offset();
}

std::shared_ptr<const storage::encryption::EncryptionContext> Storage::encryption_ctx() const {
  std::lock_guard l(mu_);
  return log_.encryption_ctx();
}

std::shared_ptr<File> Storage::get_logical_log_file() const {
  std::lock_guard l(mu_);
  return log_.file();
}

}  // namespace vantu::core::mvcc
