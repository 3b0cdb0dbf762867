// The bytes of the MVCC logical log: the file beside the database to which every commit appends
// one frame, and which recovery reads back at open. This file defines the layout once, for the
// writer and the reader, as pure routines without I/O:
//
//   file header (56 bytes)  u32 magic "QVX2" | u8 version 2/3 | u8 flags | u16 length 56 | u64 salt |
//                           36 reserved zero bytes | u32 CRC of the header with this field zero
//   frame                   u32 magic (MVTX plain, MVEX extended) | u64 payload length | u32 op count |
//                           u64 commit timestamp | [u64 extension length | u32 record count |
//                           u32 extension flag] | extension block | op entries | u32 CRC | u32 "MVTE"
//   op entry                u8 tag | u8 flags (bit 0 B-tree resident, bit 1 op extension) | i32 table id |
//                           varint P | P payload bytes | [varint length | op extension]
//
// Fixed-width integers are little-endian; lengths and rowids of op entries are SQLite varints, and
// the extension payloads use protobuf varints. Every frame's CRC-32C covers its bytes from the magic
// to the end of its payload and is seeded with the CRC of the frame before it; the first frame is
// seeded with the CRC of the salt, so frames of an earlier generation of the log never chain on.
//
// Encrypted logs (a database with a cipher): the plaintext payload of a frame (extension block, then
// op entries) is stored as chunks of 32768 plaintext bytes, each its ciphertext, its 16-byte tag and
// its nonce, authenticated with 32 bytes of associated data (u64 salt | u64 total plaintext length
// on the last chunk, else 0 | u32 op count | u64 commit timestamp | u32 chunk index). The frame
// header keeps the plaintext lengths, the stored length follows from them, and the CRC covers the
// stored bytes. A frame whose CRC holds but which does not decrypt is never a torn write: it is
// Corrupt (a wrong key, or contents changed on purpose), wherever it stands in the log.
//
// scan_frames() walks a whole log image: it returns the frames up to the first one that is cut
// short (a torn tail, which ends the log quietly) and fails with Corrupt when a damaged frame is
// followed by a frame that chains validly on from it, since that damage is not a torn tail.
// Every decoding failure is Corrupt with a fixed message; lengths are checked against the bytes
// at hand before anything is allocated.
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/error.hpp"
#include "engine/io/io.hpp"
#include "engine/mvcc/database/types.hpp"
#include "engine/types/io_result.hpp"

namespace vantu::core::storage::encryption {
class EncryptionContext;
}

namespace vantu::core::mvcc::log {

inline constexpr uint32_t LOG_HEADER_MAGIC = 0x51565832;
inline constexpr uint32_t FRAME_MAGIC = 0x5854564D;
inline constexpr uint32_t EXT_FRAME_MAGIC = 0x5845564D;
inline constexpr uint32_t FRAME_END_MARKER = 0x4554564D;
inline constexpr size_t LOG_HEADER_SIZE = 56;
inline constexpr size_t FRAME_HEADER_SIZE = 24;
inline constexpr size_t EXT_FRAME_HEADER_SIZE = 40;
inline constexpr size_t FRAME_TRAILER_SIZE = 8;
inline constexpr size_t MIN_FRAME_SIZE = FRAME_HEADER_SIZE + FRAME_TRAILER_SIZE;
inline constexpr size_t DB_HEADER_SIZE = 100;

inline constexpr uint64_t ENCRYPTION_CHUNK_SIZE = 32768;
inline constexpr uint64_t ENCRYPTION_TAG_SIZE = 16;

enum class OpTag : uint8_t { UpsertTableRow = 0, DeleteTableRow = 1, UpsertIndexRow = 2, DeleteIndexRow = 3, UpdateHeader = 4 };

struct LogHeader {
  uint8_t version = 2;
  uint8_t flags = 0;
  uint64_t salt = 0;
  std::array<uint8_t, LOG_HEADER_SIZE> encode() const;
};

// The outcome of reading the first bytes of a log: a header, no header (an empty log), or a header
// that is present but not valid, with the reason when there is one.
struct HeaderRead {
  enum class Status : uint8_t { Valid, NoHeader, Invalid };
  Status status = Status::NoHeader;
  LogHeader header;
  std::string reason;
};
// `prefix` holds the first bytes of the file (up to 56), `file_size` its whole length.
HeaderRead read_log_header(std::span<const uint8_t> prefix, uint64_t file_size);

// One decoded op; the commit timestamp is its frame's.
struct ParsedOp {
  OpTag tag = OpTag::UpsertTableRow;
  MVTableId table_id = 0;
  int64_t rowid = 0;
  std::vector<uint8_t> record;  // the row's record, or an index key record
  uint64_t commit_ts = 0;
  bool btree_resident = false;
  std::vector<uint8_t> pk_record;        // table deletes only
  std::vector<uint8_t> identity_record;  // table deletes only
  std::array<uint8_t, DB_HEADER_SIZE> header{};  // UpdateHeader only
  bool operator==(const ParsedOp&) const = default;
};

// ---- Encoding ----
// Appends the op entry of a row version: an upsert, or a delete when the version has an end.
// `extension` is written when non-empty.
void serialize_op_entry(std::vector<uint8_t>& out, const RowVersion& rv, std::span<const uint8_t> extension = {});
// Appends the entry that carries a database header (100 bytes, starting with "SQLite format 3\0").
void serialize_header_entry(std::vector<uint8_t>& out, std::span<const uint8_t, DB_HEADER_SIZE> header);
// Appends one length-delimited protobuf field (field numbers below 16).
void write_proto_bytes(uint32_t field, std::span<const uint8_t> bytes, std::vector<uint8_t>& out);
void write_proto_varint(uint64_t v, std::vector<uint8_t>& out);
// The delete message of a table delete's op extension; empty records and an absent value are left out.
std::vector<uint8_t> encode_delete_portable_extension(std::span<const uint8_t> pk_record,
                                                      std::span<const uint8_t> identity_record,
                                                      std::optional<int64_t> value);
// Appends one extension record (type, flags, payload) to an extension block.
void append_extension_record(std::vector<uint8_t>& block, uint16_t type, uint16_t flags, std::span<const uint8_t> payload);
// Appends a frame holding `op_count` op entries (`ops`) and, when `extension` is given, an extension
// block of `ext_records` records; the frame is extended exactly then. Returns the frame's CRC, the
// seed of the next frame.
uint32_t append_frame(std::vector<uint8_t>& out, uint32_t prev_crc, uint64_t commit_ts, uint32_t op_count,
                      std::span<const uint8_t> ops, std::optional<std::span<const uint8_t>> extension = std::nullopt,
                      uint32_t ext_records = 1);
uint32_t derive_initial_crc(uint64_t salt);

// ---- Decoding ----
Result<uint64_t> read_proto_varint_from_buf(std::span<const uint8_t> buf, size_t& pos);
struct DeletePortableExtension {
  std::vector<uint8_t> pk_record;
  std::vector<uint8_t> identity_record;
};
Result<DeletePortableExtension> decode_delete_portable_extension(std::span<const uint8_t> ext);
// The concatenated payloads of the type-1 records of an extension block; other types are skipped.
Result<std::vector<uint8_t>> find_extension_payload(std::span<const uint8_t> block, uint32_t record_count);
// One op entry from the front of `buf`: the op and the bytes it took, or none when `buf` ends
// before the entry does.
Result<std::optional<std::pair<ParsedOp, size_t>>> try_parse_one_op_from_buf(std::span<const uint8_t> buf, uint64_t commit_ts);
// Exactly `op_count` op entries filling `plaintext`.
Result<std::vector<ParsedOp>> parse_ops_from_plaintext(std::span<const uint8_t> plaintext, uint64_t payload_size,
                                                       uint32_t op_count, uint64_t commit_ts);

// ---- Stored sizes of encrypted payloads ----
Result<uint64_t> encrypted_chunk_blob_size(uint64_t plaintext, uint64_t tag, uint64_t nonce);
Result<uint64_t> encrypted_payload_blob_size(uint64_t plaintext, uint64_t chunk_size, uint64_t tag, uint64_t nonce);

// ---- Encrypted payloads ----
// The cipher of an encrypted log with the salt of its header; a null context: the log is plain.
struct LogCipher {
  const storage::encryption::EncryptionContext* ctx = nullptr;
  uint64_t salt = 0;
  explicit operator bool() const { return ctx != nullptr; }
  size_t nonce_len() const;
  // The stored length of a payload of `plaintext` bytes (the same length for a plain log).
  Result<uint64_t> stored_len(uint64_t plaintext) const;
};
std::array<uint8_t, 32> chunk_associated_data(uint64_t salt, uint64_t total_if_last, uint32_t op_count,
                                              uint64_t commit_ts, uint32_t chunk);
// The stored form of a frame's plaintext payload: its chunks, each with a fresh nonce.
Result<std::vector<uint8_t>> encrypt_payload(const LogCipher& c, std::span<const uint8_t> plaintext, uint32_t op_count,
                                             uint64_t commit_ts);
// The plaintext of a stored payload; Corrupt when a chunk does not authenticate.
Result<std::vector<uint8_t>> decrypt_payload(const LogCipher& c, std::span<const uint8_t> stored, uint64_t plaintext_len,
                                             uint32_t op_count, uint64_t commit_ts);
// append_frame() for an encrypted log: the extension block and the ops are stored encrypted.
Result<uint32_t> append_encrypted_frame(std::vector<uint8_t>& out, const LogCipher& c, uint32_t prev_crc,
                                        uint64_t commit_ts, uint32_t op_count, std::span<const uint8_t> ops,
                                        std::optional<std::span<const uint8_t>> extension = std::nullopt,
                                        uint32_t ext_records = 1);

// ---- A whole log ----
struct Frame {
  uint64_t start = 0;  // file offset of the frame's magic
  uint64_t commit_ts = 0;
  std::vector<ParsedOp> ops;
  std::vector<uint8_t> portable_changes;
};
struct ScannedLog {
  HeaderRead header;
  std::vector<Frame> frames;  // every valid frame, those without ops included
  uint64_t committed_end = 0;  // offset just past the last valid frame (0 without a header)
  uint32_t running_crc = 0;    // the CRC of the last valid frame (the salt's CRC when there is none)
};
// Reads a log image, decrypting its frames with `enc` when given. A torn or damaged tail ends the
// log at the last valid frame; a damaged frame followed by one that chains validly from it is
// Corrupt, and so is a frame that does not decrypt.
Result<ScannedLog> scan_frames(std::span<const uint8_t> image,
                               const storage::encryption::EncryptionContext* enc = nullptr);

// Reads a log file at open, frame after frame, without ever waiting: a call that issued a read
// answers pending I/O with its completion, and the same call made again continues. It holds at most
// the frame in hand (and the one after it, when that frame is damaged) plus one read of 4096 bytes
// or more; lengths read from the file are bounded by the file's size. The frames, the end of the
// log and the damage rule are those of scan_frames().
class StreamingLogicalLogReader {
 public:
  // `enc`: the database's cipher, for an encrypted log.
  static Result<StreamingLogicalLogReader> create(
      std::shared_ptr<File> file, std::shared_ptr<const storage::encryption::EncryptionContext> enc = nullptr);
  // Must answer Valid before next_frame() is used.
  Result<IOResult<HeaderRead>> try_read_header_nonblock();
  // The next valid frame that holds ops (frames without ops are passed over); none where the log
  // ends.
  Result<IOResult<std::optional<Frame>>> next_frame();
  // After the end: where the next frame is to be appended, and the CRC it chains on from.
  uint64_t committed_end() const { return committed_end_; }
  uint32_t running_crc() const { return running_crc_; }

 private:
  explicit StreamingLogicalLogReader(std::shared_ptr<File> file, uint64_t size) : file_(std::move(file)), file_size_(size) {}
  // Makes the file's bytes [from, from + n) present in the buffer.
  Result<IOResult<void>> fill(uint64_t from, uint64_t n);
  std::span<const uint8_t> bytes_from(uint64_t from) const;
  // Reads and checks the frame at `pos` chained from `seed`; `kind` of the result as scan_frames
  // sees it.
  struct Checked;
  Result<IOResult<Checked>> read_frame(uint64_t pos, uint32_t seed);

  std::shared_ptr<File> file_;
  uint64_t file_size_;
  std::shared_ptr<const storage::encryption::EncryptionContext> enc_;
  LogCipher cipher() const;
  std::optional<LogHeader> header_;
  std::vector<uint8_t> buf_;
  uint64_t buf_start_ = 0;  // file offset of buf_[0]
  struct InFlight {
    Completion completion;
    std::shared_ptr<Buffer> buffer;
    std::shared_ptr<int64_t> got;
    uint64_t pos = 0;
  };
  std::optional<InFlight> in_flight_;
  // A damaged frame whose successor is being read, to tell damage mid-log from a torn tail.
  struct Damaged {
    uint64_t pos = 0, end = 0;
    uint32_t stored_crc = 0, computed_crc = 0;
  };
  std::optional<Damaged> damaged_;
  uint64_t committed_end_ = 0;
  uint32_t running_crc_ = 0;
};

}  // namespace vantu::core::mvcc::log
