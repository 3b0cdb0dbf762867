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

void LogRecord::add_row_version(const RowVersion& rv, std::span<const uint8_t> extension) {
  log::serialize_op_entry(ops, rv, extension);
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

namespace {

// The extension block of a frame carrying `portable`: one record of type 1 whose payload is the
// length-prefixed message (field 1: the file offset just past this frame, field 2: the commit
// timestamp, then the payload). The frame's end depends on the message's length, so the offset is
// encoded until it reproduces itself.
Result<std::vector<uint8_t>> portable_extension_block(uint64_t offset, uint64_t ops_len, uint64_t ts,
                                                      std::span<const uint8_t> portable, const log::LogCipher& cipher) {
  auto end_for = [&](uint64_t l) -> Result<uint64_t> {
    if (l > UINT64_MAX - ops_len - 8) return make_error(NerthError::InternalError("portable logical plaintext size overflow"));
    const uint64_t stored = TRY(cipher.stored_len(ops_len + 8 + l));
    const uint64_t head = (offset == 0 ? log::LOG_HEADER_SIZE : 0) + log::EXT_FRAME_HEADER_SIZE + log::FRAME_TRAILER_SIZE;
    if (stored > UINT64_MAX - head) return make_error(NerthError::InternalError("portable logical frame size overflow"));
    if (offset > UINT64_MAX - head - stored) return make_error(NerthError::InternalError("portable logical frame offset overflow"));
    return offset + head + stored;
  };
  uint64_t e = TRY(end_for(0));
  std::vector<uint8_t> msg;
  for (;;) {
    std::vector<uint8_t> body{0x08};
    log::write_proto_varint(e, body);
    body.push_back(0x10);
    log::write_proto_varint(ts, body);
    body.insert(body.end(), portable.begin(), portable.end());
    msg.clear();
    log::write_proto_varint(body.size(), msg);
    msg.insert(msg.end(), body.begin(), body.end());
    const uint64_t next = TRY(end_for(msg.size()));
    if (next == e) break;
    e = next;
  }
  if (msg.size() > UINT32_MAX) return make_error(NerthError::InternalError("Logical log extension record exceeds u32"));
  std::vector<uint8_t> block;
  log::append_extension_record(block, 1, 0, msg);
  return block;
}

}  // namespace

Result<LogWrite> LogicalLog::frame_and_pwrite_tx(const LogRecord& rec) {
  if (!header_ && offset_ == 0) {
    TRY(fresh_salt());
    header_->version = rec.needs_version3() ? 3 : 2;
  }
  VANTU_ASSERT(header_.has_value(), "log header must be set before writing");
  if (rec.needs_version3() && header_->version < 3) {
    if (offset_ != 0)
      return make_error(NerthError::InternalError("portable logical changes require logical log header upgrade before append"));
    header_->version = 3;  // written with this frame
  }
  const log::LogCipher cipher{enc_.get(), header_->salt};
  std::optional<std::vector<uint8_t>> ext;
  if (rec.needs_extended_frame())
    ext = TRY(portable_extension_block(offset_, rec.ops.size(), rec.tx_timestamp, rec.portable_changes, cipher));
  std::optional<std::span<const uint8_t>> ext_span;
  if (ext) ext_span = *ext;
  std::vector<uint8_t> out;
  out.reserve((offset_ == 0 ? log::LOG_HEADER_SIZE : 0) + log::EXT_FRAME_HEADER_SIZE + log::FRAME_TRAILER_SIZE +
              rec.ops.size() + (ext ? ext->size() : 0));
  if (offset_ == 0) {
    auto h = header_->encode();
    out.insert(out.end(), h.begin(), h.end());
  }
  const uint32_t crc = enc_ ? TRY(log::append_encrypted_frame(out, cipher, running_crc_, rec.tx_timestamp, rec.op_count,
                                                               rec.ops, ext_span))
                            : log::append_frame(out, running_crc_, rec.tx_timestamp, rec.op_count, rec.ops, ext_span);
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

Result<Completion> LogicalLog::write_header(std::function<void(CompletionOutcome)> done) {
  auto h = header_->encode();
  auto buf = std::make_shared<Buffer>(std::vector<uint8_t>(h.begin(), h.end()));
  return file_->pwrite(0, buf, Completion::new_write([done = std::move(done)](CompletionOutcome o) {
    // A short header write is a failed one.
    if (done) done(o && *o != int64_t(log::LOG_HEADER_SIZE) ? CompletionOutcome(std::unexpected(CompletionError(CompletionError::ShortWrite{}))) : o);
  }));
}

Result<Completion> LogicalLog::update_header() {
  if (!header_) {
    if (offset_ != 0) return make_error(NerthError::InternalError("Logical log header not initialized"));
    TRY(fresh_salt());
  }
  return write_header();
}

Result<std::optional<Completion>> LogicalLog::upgrade_header_for_log_tx(const LogRecord& rec,
                                                                        std::function<void(CompletionOutcome)> done) {
  if (!rec.needs_version3() || offset_ == 0) return std::optional<Completion>();
  if (!header_) return make_error(NerthError::InternalError("Logical log header not initialized before portable upgrade"));
  if (header_->version >= 3) return std::optional<Completion>();
  header_->version = 3;
  return std::optional<Completion>(TRY(write_header(std::move(done))));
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

Result<std::optional<Completion>> Storage::upgrade_header_for_log_tx(const LogRecord& rec) {
  std::lock_guard l(mu_);
  if (failed()) return make_error(log_failed());
  auto failed = failed_;
  // The header on disk is unknown after a failed rewrite: no frame goes behind it.
  return log_.upgrade_header_for_log_tx(rec, [failed](CompletionOutcome o) {
    if (!o) failed->store(true, std::memory_order_release);
  });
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
