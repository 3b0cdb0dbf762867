// Test support: a File that forwards to another File (normally in-memory) while recording the
// positional writes it sees and optionally misbehaving: reporting fewer bytes than written or
// read, failing or refusing operations. Lets storage tests reach the failure paths exactly.
// Used only by tests; one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/io/io.hpp"

namespace vantu::core::storage::testing_peer {

class ScriptedFile final : public File {
 public:
  explicit ScriptedFile(std::shared_ptr<File> inner) : inner_(std::move(inner)) {}

  struct WriteCall {
    uint64_t pos;
    size_t buffers;
    size_t bytes;
  };
  std::vector<WriteCall> writes;  // every pwrite (buffers = 1) and pwritev, in order
  // Bytes to subtract from the count reported for the next writes / reads (0: honest).
  int32_t short_write_by = 0;
  int32_t short_read_by = 0;
  std::optional<CompletionError> fail_reads;   // completes reads with this error
  std::optional<CompletionError> fail_writes;  // completes writes with this error
  std::optional<CompletionError> fail_sync;    // completes syncs with this error
  bool refuse_sync = false;                    // sync() returns an error at once
  bool refuse_writes = false;                  // pwrite/pwritev return an error at once
  int refuse_writes_after = -1;                // refuse once this many writes were issued

  Result<void> lock_file(bool exclusive) override { return inner_->lock_file(exclusive); }
  Result<void> unlock_file() override { return inner_->unlock_file(); }

  Result<Completion> pread(uint64_t pos, Completion c) override {
    if (fail_reads) {
      c.callback(std::unexpected(*fail_reads));
      return c;
    }
    if (short_read_by == 0) return inner_->pread(pos, std::move(c));
    // Read into a scratch buffer, then report a shorter count to the caller's completion.
    auto dest = c.read_buffer();
    auto scratch = make_buffer(Buffer(std::vector<uint8_t>(dest->len())));
    int32_t by = short_read_by;
    Completion mine = Completion::new_read(scratch, [c, dest, by](ReadOutcome r) -> std::optional<CompletionError> {
      if (!r.has_value()) {
        c.callback(std::unexpected(r.error()));
        return std::nullopt;
      }
      int32_t n = std::max<int32_t>(0, r->bytes_read - by);
      std::copy(r->buffer->as_slice().begin(), r->buffer->as_slice().begin() + n, dest->as_mut_ptr());
      c.callback(n);
      return std::nullopt;
    });
    TRY(inner_->pread(pos, std::move(mine)));
    return c;
  }

  // A write completion that reports `short_write_by` bytes fewer than were written to `c`.
  Completion short_writing(Completion c) const {
    int32_t by = short_write_by;
    return Completion::new_write([c, by](CompletionOutcome o) {
      if (o.has_value()) c.callback(*o - by);
      else c.callback(std::unexpected(o.error()));
    });
  }

  Result<Completion> pwrite(uint64_t pos, std::shared_ptr<Buffer> buffer, Completion c) override {
    TRY(check_refuse());
    writes.push_back({pos, 1, buffer->len()});
    if (fail_writes) {
      c.callback(std::unexpected(*fail_writes));
      return c;
    }
    Completion mine = short_writing(c);
    TRY(inner_->pwrite(pos, std::move(buffer), std::move(mine)));
    return c;
  }

  Result<Completion> pwritev(uint64_t pos, BufferList buffers, Completion c) override {
    TRY(check_refuse());
    size_t bytes = 0;
    for (const auto& b : buffers) bytes += b->len();
    writes.push_back({pos, buffers.size(), bytes});
    if (fail_writes) {
      c.callback(std::unexpected(*fail_writes));
      return c;
    }
    Completion mine = short_writing(c);
    TRY(inner_->pwritev(pos, std::move(buffers), std::move(mine)));
    return c;
  }

  Result<Completion> sync(Completion c, SyncKind kind) override {
    if (refuse_sync) return make_error(NerthError::InternalError("sync refused"));
    if (fail_sync) {
      c.callback(std::unexpected(*fail_sync));
      return c;
    }
    return inner_->sync(std::move(c), kind);
  }
  Result<uint64_t> size() override { return inner_->size(); }
  Result<Completion> truncate(uint64_t len, Completion c) override { return inner_->truncate(len, std::move(c)); }

 private:
  Result<void> check_refuse() {
    if (refuse_writes || (refuse_writes_after >= 0 && int(writes.size()) >= refuse_writes_after))
      return make_error(NerthError::InternalError("write refused"));
    return {};
  }
  std::shared_ptr<File> inner_;
};

}  // namespace vantu::core::storage::testing_peer
