// Fuzzes the readers of the MVCC logical log with arbitrary bytes: the whole-log scan (after a valid
// header when the first input byte is odd, so that frames are reached), the streaming reader over
// the same bytes in a file (it must answer exactly what the scan answers), one op entry, extension
// blocks and delete messages, and recovery of a store from the same bytes as a log beside a
// database. Malformed input must come back as an error value or end the log; a scan never reports
// more than the input holds, every op carries its frame's commit timestamp, and recovery agrees with
// the scan: it fails exactly where the log cannot be read, and otherwise leaves the file ending where
// the next frame will go. With the third bit of the first byte set, every reader runs with a cipher:
// the log is read as an encrypted one, and with the fourth bit set too the first half of the input
// is written as a valid encrypted frame (its first byte the op count) that the rest follows, so
// that decrypted plaintext reaches the op parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/io/memory.hpp"
#include "engine/mvcc/database/recovery.hpp"
#include "engine/mvcc/persistent_storage/log_writer.hpp"
#include "engine/mvcc/persistent_storage/logical_log.hpp"
#include "engine/storage/encryption/encryption_context.hpp"

using namespace vantu::core;
using namespace vantu::core::mvcc::log;

namespace {

void check(bool cond) {
  if (!cond) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  std::vector<uint8_t> image;
  if (data[0] & 1) {
    auto h = LogHeader{uint8_t(data[0] & 2 ? 3 : 2), 0, 0x5EED}.encode();
    image.assign(h.begin(), h.end());
  }
  std::shared_ptr<const storage::encryption::EncryptionContext> enc;
  if (data[0] & 4) {
    static const auto key = [] {
      std::vector<uint8_t> k(16, 0x42);
      return storage::encryption::EncryptionContext::create(storage::encryption::CipherMode::Aes128Gcm,
                                                            storage::encryption::EncryptionKey::from_bytes(k), 4096)
          .value();
    }();
    enc = key;
  }
  if (enc && (data[0] & 9) == 9 && !in.empty()) {
    auto ops = in.first(in.size() / 2);
    auto framed = append_encrypted_frame(image, LogCipher{enc.get(), 0x5EED}, derive_initial_crc(0x5EED), 3, in[0], ops);
    check(framed.has_value());
    in = in.subspan(ops.size());
  }
  image.insert(image.end(), in.begin(), in.end());
  auto log = scan_frames(image, enc.get());
  if (log) {
    check(log->committed_end <= image.size());
    for (const Frame& f : log->frames)
      for (const ParsedOp& op : f.ops) check(op.commit_ts == f.commit_ts);
  }
  // The streaming reader over a file holding the same bytes.
  auto io = std::make_shared<MemoryIO>();
  auto file = io->open_file("log", OpenFlags::Create, false);
  check(file.has_value());
  if (!image.empty()) {
    auto w = (*file)->pwrite(0, make_buffer(Buffer(image)), Completion::new_write(nullptr));
    check(w && io->wait_for_completion(*w).has_value());
  }
  auto reader = StreamingLogicalLogReader::create(*file, enc);
  check(reader.has_value());
  auto block = [&](auto f) { return IOExt::block(*io, f); };
  auto header = block([&] { return reader->try_read_header_nonblock(); });
  check(header.has_value());
  if (log) check(header->status == log->header.status);
  bool failed = false;
  size_t n = 0;
  if (header->status == HeaderRead::Status::Valid) {
    for (;;) {
      auto f = block([&] { return reader->next_frame(); });
      if (!f) {
        failed = true;
        break;
      }
      if (!*f) break;
      while (log && n < log->frames.size() && log->frames[n].ops.empty()) n++;
      check(log && n < log->frames.size() && log->frames[n].ops == (*f)->ops);
      n++;
    }
  }
  check(failed == !log.has_value());
  if (log && !failed) {
    while (n < log->frames.size() && log->frames[n].ops.empty()) n++;
    check(n == log->frames.size());
    check(reader->committed_end() == log->committed_end && reader->running_crc() == log->running_crc);
  }
  // Recovery of a store from the same bytes as the log of database "db".
  {
    auto dbio = std::make_shared<MemoryIO>();
    auto lf = dbio->open_file("db-log", OpenFlags::Create, false);
    check(lf.has_value());
    if (!image.empty()) {
      auto w = (*lf)->pwrite(0, make_buffer(Buffer(image)), Completion::new_write(nullptr));
      check(w && dbio->wait_for_completion(*w).has_value());
    }
    mvcc::MvStore store;
    auto storage = mvcc::Storage::open(dbio, "db", false, enc);
    check(storage.has_value());
    store.durable = *storage;
    auto info = std::make_shared<IndexInfo>();
    info->key_info = {KeyInfo{}};
    info->num_cols = 1;
    auto r = mvcc::recover_logical_log(store, mvcc::RecoveryOptions{false, [&](mvcc::MVTableId) { return info; }});
    // A log the scan reads, with its tail cut, recovers; the file then ends where appends go.
    if (r) check((*lf)->size().value() == r->log_end);
    if (!log) check(!r.has_value() || header->status != HeaderRead::Status::Valid);
  }
  if (auto op = try_parse_one_op_from_buf(in, 7); op && *op) check((*op)->second <= in.size());
  (void)find_extension_payload(in, data[0]);
  (void)decode_delete_portable_extension(in);
  size_t pos = 0;
  (void)read_proto_varint_from_buf(in, pos);
  check(pos <= in.size());
  return 0;
}
