// Fuzzes the readers of the MVCC logical log with arbitrary bytes: the whole-log scan (after a valid
// header when the first input byte is odd, so that frames are reached), one op entry, extension
// blocks and delete messages. Malformed input must come back as an error value or end the log; a
// scan never reports more than the input holds, and every op carries its frame's commit timestamp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/mvcc/persistent_storage/logical_log.hpp"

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
  image.insert(image.end(), in.begin(), in.end());
  if (auto log = scan_frames(image)) {
    check(log->committed_end <= image.size());
    uint64_t at = log->frames.empty() ? 0 : log->frames.back().start;
    check(at <= log->committed_end);
    for (const Frame& f : log->frames)
      for (const ParsedOp& op : f.ops) check(op.commit_ts == f.commit_ts);
  }
  if (auto op = try_parse_one_op_from_buf(in, 7); op && *op) check((*op)->second <= in.size());
  (void)find_extension_payload(in, data[0]);
  (void)decode_delete_portable_extension(in);
  size_t pos = 0;
  (void)read_proto_varint_from_buf(in, pos);
  check(pos <= in.size());
  return 0;
}
