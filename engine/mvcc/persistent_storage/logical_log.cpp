// Encoding and decoding of the logical log's header, frames, op entries and extension records.
#include "engine/mvcc/persistent_storage/logical_log.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "engine/assert.hpp"
#include "engine/mvcc/database/index_key.hpp"
#include "engine/storage/encryption/encryption_context.hpp"
#include "engine/storage/sqlite3_ondisk/varint.hpp"
#include "engine/storage/wal/crc32c.hpp"

namespace vantu::core::mvcc::log {

using storage::wal::crc32c_extend;

namespace {

constexpr uint8_t FLAG_BTREE_RESIDENT = 1;
constexpr uint8_t FLAG_EXTENSION = 2;
constexpr uint8_t SQLITE_MAGIC[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', 0};

template <class T>
T get_le(std::span<const uint8_t> b, size_t at) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); i++) v |= T(b[at + i]) << (8 * i);
  return v;
}
template <class T>
void put_le(std::vector<uint8_t>& out, T v) {
  for (size_t i = 0; i < sizeof(T); i++) out.push_back(uint8_t(uint64_t(v) >> (8 * i)));
}
template <class T, size_t N>
void put_le_at(std::array<uint8_t, N>& out, size_t at, T v) {
  for (size_t i = 0; i < sizeof(T); i++) out[at + i] = uint8_t(uint64_t(v) >> (8 * i));
}

NerthError bad(std::string m) { return corrupt(std::move(m)); }

// A SQLite varint at `pos`: (value, length), none when `buf` ends before its last byte.
Result<std::optional<std::pair<uint64_t, size_t>>> sqlite_varint_at(std::span<const uint8_t> buf, size_t pos) {
  const size_t avail = buf.size() - pos;
  size_t need = 9;
  for (size_t i = 0; i < 8 && i < avail; i++)
    if (buf[pos + i] < 0x80) {
      need = i + 1;
      break;
    }
  if (avail < need) return std::nullopt;
  uint64_t v = 0;
  size_t n = read_varint_raw(buf.data() + pos, avail, &v);
  if (n == 0) return make_error(bad("Invalid varint"));
  return std::pair{v, n};
}

// A varint filling the front of a payload: (value, length), or none when it does not decode there.
std::optional<std::pair<uint64_t, size_t>> varint_in(std::span<const uint8_t> payload) {
  uint64_t v = 0;
  size_t n = read_varint_raw(payload.data(), payload.size(), &v);
  if (n == 0) return std::nullopt;
  return std::pair{v, n};
}

std::vector<uint8_t> copy(std::span<const uint8_t> b) { return std::vector<uint8_t>(b.begin(), b.end()); }

void put_op_header(std::vector<uint8_t>& out, OpTag tag, uint8_t flags, MVTableId table_id) {
  if (tag != OpTag::UpdateHeader) {
    VANTU_ASSERT(table_id < 0, "table_id_i64 should be negative, but got {}", table_id);
    VANTU_ASSERT(table_id >= INT32_MIN, "table_id_i64 out of i32 range: {}", table_id);
  }
  out.push_back(uint8_t(tag));
  out.push_back(flags);
  put_le<uint32_t>(out, uint32_t(int32_t(table_id)));
}

}  // namespace

// ---- Header ----

std::array<uint8_t, LOG_HEADER_SIZE> LogHeader::encode() const {
  std::array<uint8_t, LOG_HEADER_SIZE> b{};
  put_le_at<uint32_t>(b, 0, LOG_HEADER_MAGIC);
  b[4] = version;
  b[5] = flags;
  put_le_at<uint16_t>(b, 6, uint16_t(LOG_HEADER_SIZE));
  put_le_at<uint64_t>(b, 8, salt);
  put_le_at<uint32_t>(b, 52, crc32c_extend(0, b));
  return b;
}

uint32_t derive_initial_crc(uint64_t salt) {
  std::array<uint8_t, 8> b{};
  put_le_at<uint64_t>(b, 0, salt);
  return crc32c_extend(0, b);
}

HeaderRead read_log_header(std::span<const uint8_t> prefix, uint64_t file_size) {
  using S = HeaderRead::Status;
  HeaderRead r;
  if (file_size < LOG_HEADER_SIZE) return r;
  if (prefix.size() < LOG_HEADER_SIZE) {
    r.status = S::Invalid;
    r.reason = fmt::format("Logical log short read: expected {}, got {}", LOG_HEADER_SIZE, prefix.size());
    return r;
  }
  auto h = prefix.first(LOG_HEADER_SIZE);
  if (std::all_of(h.begin(), h.end(), [](uint8_t c) { return c == 0; })) return r;
  r.status = S::Invalid;
  if (get_le<uint16_t>(h, 6) != LOG_HEADER_SIZE) return r;
  if (get_le<uint32_t>(h, 0) != LOG_HEADER_MAGIC) {
    r.reason = "Invalid logical log magic";
    return r;
  }
  if (h[4] != 2 && h[4] != 3) {
    r.reason = fmt::format("Unsupported logical log version {}", h[4]);
    return r;
  }
  if (h[5] > 1) {
    r.reason = "Invalid logical log header flags";
    return r;
  }
  std::array<uint8_t, LOG_HEADER_SIZE> zeroed;
  std::copy(h.begin(), h.end(), zeroed.begin());
  std::fill(zeroed.begin() + 52, zeroed.end(), 0);
  if (crc32c_extend(0, zeroed) != get_le<uint32_t>(h, 52)) {
    r.reason = "Logical log header checksum mismatch";
    return r;
  }
  if (!std::all_of(h.begin() + 16, h.begin() + 52, [](uint8_t c) { return c == 0; })) {
    r.reason = "Logical log header reserved bytes must be zero";
    return r;
  }
  r.status = S::Valid;
  r.header = LogHeader{h[4], h[5], get_le<uint64_t>(h, 8)};
  return r;
}

// ---- Encoding ----

void serialize_op_entry(std::vector<uint8_t>& out, const RowVersion& rv, std::span<const uint8_t> extension) {
  const bool ended = !rv.end.is_none();
  uint8_t flags = rv.btree_resident ? FLAG_BTREE_RESIDENT : 0;
  if (!extension.empty()) flags |= FLAG_EXTENSION;
  if (rv.row.index_key) {
    auto rec = rv.row.index_key->key.get_payload();
    put_op_header(out, ended ? OpTag::DeleteIndexRow : OpTag::UpsertIndexRow, flags, rv.row.id.table_id);
    write_varint_to_vec(rec.size(), out);
    out.insert(out.end(), rec.begin(), rec.end());
  } else {
    const uint64_t rowid = uint64_t(rv.row.id.row_id);
    put_op_header(out, ended ? OpTag::DeleteTableRow : OpTag::UpsertTableRow, flags, rv.row.id.table_id);
    if (ended) {
      write_varint_to_vec(varint_len(rowid), out);
      write_varint_to_vec(rowid, out);
    } else {
      VANTU_ASSERT(rv.row.data != nullptr, "table rows should have data");
      write_varint_to_vec(varint_len(rowid) + rv.row.data->size(), out);
      write_varint_to_vec(rowid, out);
      out.insert(out.end(), rv.row.data->begin(), rv.row.data->end());
    }
  }
  if (!extension.empty()) {
    write_varint_to_vec(extension.size(), out);
    out.insert(out.end(), extension.begin(), extension.end());
  }
}

void serialize_header_entry(std::vector<uint8_t>& out, std::span<const uint8_t, DB_HEADER_SIZE> header) {
  put_op_header(out, OpTag::UpdateHeader, 0, 0);
  out.push_back(uint8_t(DB_HEADER_SIZE));
  out.insert(out.end(), header.begin(), header.end());
}

void write_proto_varint(uint64_t v, std::vector<uint8_t>& out) {
  while (v >= 0x80) {
    out.push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

void write_proto_bytes(uint32_t field, std::span<const uint8_t> bytes, std::vector<uint8_t>& out) {
  VANTU_ASSERT(field > 0 && field < 16, "protobuf field number {} needs more than one tag byte", field);
  out.push_back(uint8_t(field * 8 + 2));
  write_proto_varint(bytes.size(), out);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> encode_delete_portable_extension(std::span<const uint8_t> pk_record,
                                                      std::span<const uint8_t> identity_record,
                                                      std::optional<int64_t> value) {
  std::vector<uint8_t> out;
  if (!pk_record.empty()) write_proto_bytes(1, pk_record, out);
  if (!identity_record.empty()) write_proto_bytes(2, identity_record, out);
  if (value) {
    out.push_back(0x18);
    write_proto_varint((uint64_t(*value) << 1) ^ uint64_t(*value >> 63), out);
  }
  return out;
}

void append_extension_record(std::vector<uint8_t>& block, uint16_t type, uint16_t flags, std::span<const uint8_t> payload) {
  put_le<uint16_t>(block, type);
  put_le<uint16_t>(block, flags);
  put_le<uint32_t>(block, uint32_t(payload.size()));
  block.insert(block.end(), payload.begin(), payload.end());
}

namespace {

// Writes one frame: its header, the stored body (its parts in order), the CRC over both and the end
// marker. `ops_size` is the plaintext size of the operations, whatever the body holds.
uint32_t write_frame(std::vector<uint8_t>& out, uint32_t prev_crc, uint64_t commit_ts, uint32_t op_count,
                     uint64_t ops_size, std::optional<std::span<const uint8_t>> extension, uint32_t ext_records,
                     std::initializer_list<std::span<const uint8_t>> body) {
  const size_t start = out.size();
  put_le<uint32_t>(out, extension ? EXT_FRAME_MAGIC : FRAME_MAGIC);
  put_le<uint64_t>(out, ops_size);
  put_le<uint32_t>(out, op_count);
  put_le<uint64_t>(out, commit_ts);
  if (extension) {
    put_le<uint64_t>(out, extension->size());
    put_le<uint32_t>(out, extension->empty() ? 0 : ext_records);
    put_le<uint32_t>(out, 1);
  }
  for (std::span<const uint8_t> part : body) out.insert(out.end(), part.begin(), part.end());
  const uint32_t crc = crc32c_extend(prev_crc, std::span<const uint8_t>(out).subspan(start));
  put_le<uint32_t>(out, crc);
  put_le<uint32_t>(out, FRAME_END_MARKER);
  return crc;
}

}  // namespace

uint32_t append_frame(std::vector<uint8_t>& out, uint32_t prev_crc, uint64_t commit_ts, uint32_t op_count,
                      std::span<const uint8_t> ops, std::optional<std::span<const uint8_t>> extension,
                      uint32_t ext_records) {
  return write_frame(out, prev_crc, commit_ts, op_count, ops.size(), extension, ext_records,
                     {extension.value_or(std::span<const uint8_t>{}), ops});
}

// ---- Decoding ----

Result<uint64_t> read_proto_varint_from_buf(std::span<const uint8_t> buf, size_t& pos) {
  uint64_t v = 0;
  for (size_t i = 0; i < 10; i++) {
    if (pos >= buf.size()) return make_error(bad("truncated protobuf varint"));
    const uint8_t b = buf[pos++];
    if (i == 9) {
      if (b & 0x80) return make_error(bad("protobuf varint overflows u64"));
      return v | (uint64_t(b & 1) << 63);
    }
    v |= uint64_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return v;  // not reached
}

Result<DeletePortableExtension> decode_delete_portable_extension(std::span<const uint8_t> ext) {
  DeletePortableExtension out;
  size_t pos = 0;
  while (pos < ext.size()) {
    const uint64_t key = TRY(read_proto_varint_from_buf(ext, pos));
    const uint64_t field = key >> 3, wire = key & 7;
    if ((field == 1 || field == 2) && wire == 2) {
      const uint64_t len = TRY(read_proto_varint_from_buf(ext, pos));
      const char* what = field == 1 ? "PK" : "identity";
      if (len > UINT64_MAX - pos) return make_error(bad(fmt::format("delete {} record length overflow", what)));
      if (pos + len > ext.size()) return make_error(bad(fmt::format("delete {} record exceeds op extension", what)));
      (field == 1 ? out.pk_record : out.identity_record) = copy(ext.subspan(pos, len));
      pos += len;
    } else if (wire == 0) {
      TRY(read_proto_varint_from_buf(ext, pos));
    } else if (wire == 2) {
      const uint64_t len = TRY(read_proto_varint_from_buf(ext, pos));
      if (len > UINT64_MAX - pos) return make_error(bad("protobuf field length overflow"));
      if (pos + len > ext.size()) return make_error(bad("protobuf length-delimited field exceeds extension"));
      pos += len;
    } else {
      return make_error(bad(fmt::format("unsupported protobuf wire type in op extension: {}", wire)));
    }
  }
  return out;
}

Result<std::vector<uint8_t>> find_extension_payload(std::span<const uint8_t> block, uint32_t record_count) {
  std::vector<uint8_t> out;
  size_t pos = 0;
  for (uint32_t i = 0; i < record_count; i++) {
    if (block.size() - pos < 8) return make_error(bad("extension record header is truncated"));
    const uint16_t type = get_le<uint16_t>(block, pos), flags = get_le<uint16_t>(block, pos + 2);
    const uint32_t len = get_le<uint32_t>(block, pos + 4);
    pos += 8;
    if (flags != 0) return make_error(bad(fmt::format("unsupported extension flags for type {}: {:#x}", type, flags)));
    if (block.size() - pos < len) return make_error(bad("extension record payload is truncated"));
    if (type == 1) out.insert(out.end(), block.begin() + long(pos), block.begin() + long(pos + len));
    pos += len;
  }
  if (pos != block.size()) return make_error(bad("extension block has trailing bytes"));
  return out;
}

Result<std::optional<std::pair<ParsedOp, size_t>>> try_parse_one_op_from_buf(std::span<const uint8_t> buf, uint64_t commit_ts) {
  using R = std::optional<std::pair<ParsedOp, size_t>>;
  if (buf.size() < 6) return R{};
  const uint8_t tag = buf[0], flags = buf[1];
  const int32_t table_id = int32_t(get_le<uint32_t>(buf, 2));
  if (tag < 4) {
    if (flags > 3 || table_id >= 0) return make_error(bad("Invalid op flags or non-negative table_id"));
  } else if (tag == 4) {
    if (flags != 0 || table_id != 0) return make_error(bad("Invalid UPDATE_HEADER flags/table_id"));
  } else {
    return make_error(bad(fmt::format("Unknown op tag: {}", tag)));
  }
  auto plen = TRY(sqlite_varint_at(buf, 6));
  if (!plen) return R{};
  size_t pos = 6 + plen->second;
  if (plen->first > buf.size() - pos) return R{};
  auto payload = buf.subspan(pos, plen->first);
  pos += plen->first;
  std::span<const uint8_t> ext;
  if (flags & FLAG_EXTENSION) {
    auto elen = TRY(sqlite_varint_at(buf, pos));
    if (!elen) return R{};
    if (elen->first > UINT64_MAX - pos - elen->second) return make_error(bad("op extension length overflow"));
    pos += elen->second;
    if (elen->first > buf.size() - pos) return R{};
    ext = buf.subspan(pos, elen->first);
    pos += elen->first;
  }
  ParsedOp op;
  op.tag = OpTag(tag);
  op.table_id = table_id;
  op.commit_ts = commit_ts;
  op.btree_resident = flags & FLAG_BTREE_RESIDENT;
  switch (op.tag) {
    case OpTag::UpsertTableRow: {
      auto r = payload.empty() ? std::nullopt : varint_in(payload);
      if (!r) return make_error(bad("Bad rowid varint in UPSERT_TABLE"));
      if (r->second > payload.size()) return make_error(bad("rowid_len > payload"));
      op.rowid = int64_t(r->first);
      op.record = copy(payload.subspan(r->second));
      break;
    }
    case OpTag::DeleteTableRow: {
      auto r = payload.empty() ? std::nullopt : varint_in(payload);
      if (!r) return make_error(bad("Bad rowid varint in DELETE_TABLE"));
      if (r->second > payload.size()) return make_error(bad("DELETE_TABLE payload size mismatch"));
      op.rowid = int64_t(r->first);
      op.pk_record = copy(payload.subspan(r->second));
      if (!ext.empty()) {
        auto d = TRY(decode_delete_portable_extension(ext));
        if (op.pk_record.empty()) op.pk_record = std::move(d.pk_record);
        op.identity_record = std::move(d.identity_record);
      }
      break;
    }
    case OpTag::UpsertIndexRow:
    case OpTag::DeleteIndexRow: op.record = copy(payload); break;
    case OpTag::UpdateHeader:
      if (payload.size() != DB_HEADER_SIZE) return make_error(bad("UPDATE_HEADER wrong payload size"));
      if (!std::equal(std::begin(SQLITE_MAGIC), std::end(SQLITE_MAGIC), payload.begin()))
        return make_error(bad("UPDATE_HEADER bad SQLite magic"));
      std::copy(payload.begin(), payload.end(), op.header.begin());
      break;
  }
  return R{std::pair{std::move(op), pos}};
}

Result<std::vector<ParsedOp>> parse_ops_from_plaintext(std::span<const uint8_t> plaintext, uint64_t payload_size,
                                                       uint32_t op_count, uint64_t commit_ts) {
  if (plaintext.size() != payload_size)
    return make_error(bad(fmt::format("decrypted size ({}) != payload_size ({})", plaintext.size(), payload_size)));
  std::vector<ParsedOp> ops;
  ops.reserve(std::min<uint32_t>(op_count, 1024));
  size_t pos = 0;
  for (uint32_t i = 0; i < op_count; i++) {
    auto r = TRY(try_parse_one_op_from_buf(plaintext.subspan(pos), commit_ts));
    if (!r) return make_error(bad("incomplete op in decrypted payload"));
    ops.push_back(std::move(r->first));
    pos += r->second;
  }
  if (pos != plaintext.size())
    return make_error(bad(fmt::format("trailing bytes after ops: consumed {}, total {}", pos, plaintext.size())));
  return ops;
}

// ---- Encrypted sizes ----

Result<uint64_t> encrypted_chunk_blob_size(uint64_t plaintext, uint64_t tag, uint64_t nonce) {
  if (tag > UINT64_MAX - plaintext || nonce > UINT64_MAX - plaintext - tag)
    return make_error(bad(fmt::format("encrypted chunk size overflow: plaintext={}, tag={}, nonce={}", plaintext, tag, nonce)));
  return plaintext + tag + nonce;
}

Result<uint64_t> encrypted_payload_blob_size(uint64_t plaintext, uint64_t chunk_size, uint64_t tag, uint64_t nonce) {
  VANTU_ASSERT(chunk_size > 0, "encryption chunk size must be positive");
  if (plaintext == 0) return 0;
  const uint64_t full = plaintext / chunk_size, rest = plaintext % chunk_size;
  const uint64_t per_full = TRY(encrypted_chunk_blob_size(chunk_size, tag, nonce));
  uint64_t total = 0;
  if (full != 0 && per_full > UINT64_MAX / full) return make_error(bad("encrypted payload total size overflow"));
  total = per_full * full;
  if (rest != 0) {
    const uint64_t last = TRY(encrypted_chunk_blob_size(rest, tag, nonce));
    if (last > UINT64_MAX - total) return make_error(bad("encrypted payload total size overflow"));
    total += last;
  }
  return total;
}

// ---- Encrypted payloads ----

size_t LogCipher::nonce_len() const { return ctx ? storage::encryption::info(ctx->cipher_mode()).nonce_size : 0; }

Result<uint64_t> LogCipher::stored_len(uint64_t plaintext) const {
  if (!ctx) return plaintext;
  return encrypted_payload_blob_size(plaintext, ENCRYPTION_CHUNK_SIZE, ENCRYPTION_TAG_SIZE, nonce_len());
}

std::array<uint8_t, 32> chunk_associated_data(uint64_t salt, uint64_t total_if_last, uint32_t op_count,
                                              uint64_t commit_ts, uint32_t chunk) {
  std::array<uint8_t, 32> ad{};
  put_le_at<uint64_t>(ad, 0, salt);
  put_le_at<uint64_t>(ad, 8, total_if_last);
  put_le_at<uint32_t>(ad, 16, op_count);
  put_le_at<uint64_t>(ad, 20, commit_ts);
  put_le_at<uint32_t>(ad, 28, chunk);
  return ad;
}

Result<std::vector<uint8_t>> encrypt_payload(const LogCipher& c, std::span<const uint8_t> plaintext, uint32_t op_count,
                                             uint64_t commit_ts) {
  VANTU_ASSERT(c.ctx != nullptr, "encryption_ctx must be set for encrypted payload");
  std::vector<uint8_t> out;
  out.reserve(size_t(TRY(c.stored_len(plaintext.size()))));
  for (uint64_t at = 0, i = 0; at < plaintext.size(); at += ENCRYPTION_CHUNK_SIZE, i++) {
    if (i > UINT32_MAX) return make_error(NerthError::InternalError("encrypted payload chunk index exceeds u32"));
    const uint64_t len = std::min<uint64_t>(ENCRYPTION_CHUNK_SIZE, plaintext.size() - at);
    const bool last = at + len == plaintext.size();
    const auto ad = chunk_associated_data(c.salt, last ? plaintext.size() : 0, op_count, commit_ts, uint32_t(i));
    auto sealed = TRY(c.ctx->encrypt_raw_with_ad(plaintext.subspan(at, len), ad));
    out.insert(out.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
    out.insert(out.end(), sealed.nonce.begin(), sealed.nonce.end());
  }
  VANTU_ASSERT(out.size() == *c.stored_len(plaintext.size()), "encrypted on-disk payload size mismatch");
  return out;
}

Result<std::vector<uint8_t>> decrypt_payload(const LogCipher& c, std::span<const uint8_t> stored, uint64_t plaintext_len,
                                             uint32_t op_count, uint64_t commit_ts) {
  VANTU_ASSERT(c.ctx != nullptr, "encryption_ctx must be set for encrypted payload");
  if (TRY(c.stored_len(plaintext_len)) != stored.size())
    return make_error(bad(fmt::format("encrypted payload of {} bytes for {} plaintext bytes", stored.size(), plaintext_len)));
  const size_t nonce = c.nonce_len();
  std::vector<uint8_t> out;
  out.reserve(size_t(plaintext_len));
  std::vector<uint8_t> chunk;
  size_t pos = 0;
  for (uint64_t at = 0, i = 0; at < plaintext_len; at += ENCRYPTION_CHUNK_SIZE, i++) {
    const uint64_t len = std::min<uint64_t>(ENCRYPTION_CHUNK_SIZE, plaintext_len - at);
    const bool last = at + len == plaintext_len;
    const auto ad = chunk_associated_data(c.salt, last ? plaintext_len : 0, op_count, commit_ts, uint32_t(i));
    auto sealed = stored.subspan(pos, size_t(len + ENCRYPTION_TAG_SIZE));
    auto n = stored.subspan(pos + sealed.size(), nonce);
    pos += sealed.size() + nonce;
    chunk.clear();
    if (auto r = c.ctx->decrypt_raw_with_ad_into(sealed, n, ad, chunk); !r)
      return make_error(bad(fmt::format("decrypt_chunk failed for chunk {}: {}", i, r.error().to_string())));
    if (chunk.size() != len)
      return make_error(bad(fmt::format("decrypted chunk length mismatch: expected {}, got {}", len, chunk.size())));
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

Result<uint32_t> append_encrypted_frame(std::vector<uint8_t>& out, const LogCipher& c, uint32_t prev_crc,
                                        uint64_t commit_ts, uint32_t op_count, std::span<const uint8_t> ops,
                                        std::optional<std::span<const uint8_t>> extension, uint32_t ext_records) {
  std::vector<uint8_t> plain;
  if (extension) plain.insert(plain.end(), extension->begin(), extension->end());
  plain.insert(plain.end(), ops.begin(), ops.end());
  if (plain.size() < ops.size()) return make_error(NerthError::InternalError("portable logical plaintext size overflow"));
  const std::vector<uint8_t> stored = TRY(encrypt_payload(c, plain, op_count, commit_ts));
  return write_frame(out, prev_crc, commit_ts, op_count, ops.size(), extension, ext_records, {stored});
}

// ---- A whole log ----

namespace {

struct FrameCheck {
  // Undecryptable: the frame's bytes are whole and its CRC holds, but it does not decrypt.
  enum class Kind : uint8_t { Valid, Torn, Invalid, Undecryptable } kind = Kind::Torn;
  std::string reason;  // Undecryptable: why
  Frame frame;
  uint64_t end = 0;          // Valid, and Invalid with a known extent: offset past the end marker
  uint32_t crc = 0;          // Valid: the frame's CRC; Invalid: the CRC its trailer stores
  uint32_t computed_crc = 0;  // Invalid with a known extent: the CRC of the bytes as they are
  bool extent_known = false;  // Invalid only
};

// The frame at file offset `pos`, whose bytes (as far as they are known) `b` holds.
FrameCheck check_frame(std::span<const uint8_t> b, uint64_t pos, uint32_t seed, uint8_t version, const LogCipher& enc) {
  using K = FrameCheck::Kind;
  FrameCheck c;
  const uint64_t avail = b.size();
  if (avail < MIN_FRAME_SIZE) return c;
  const uint32_t magic = get_le<uint32_t>(b, 0);
  const uint64_t payload_len = get_le<uint64_t>(b, 4);
  const uint32_t op_count = get_le<uint32_t>(b, 12);
  const uint64_t ts = get_le<uint64_t>(b, 16);
  uint64_t hdr = FRAME_HEADER_SIZE, ext_len = 0;
  uint32_t ext_count = 0;
  if (magic == EXT_FRAME_MAGIC && version >= 3) {
    if (avail < EXT_FRAME_HEADER_SIZE + FRAME_TRAILER_SIZE) return c;
    hdr = EXT_FRAME_HEADER_SIZE;
    ext_len = get_le<uint64_t>(b, 24);
    ext_count = get_le<uint32_t>(b, 32);
    const uint32_t ext_flag = get_le<uint32_t>(b, 36);
    if (ext_flag > 1 || (ext_len != 0 && ext_flag != 1) || (ext_len == 0 && ext_count != 0)) {
      c.kind = K::Invalid;
      return c;
    }
  } else if (magic != FRAME_MAGIC) {
    c.kind = K::Invalid;
    return c;
  }
  // Lengths from the file are bounded by what the file holds before anything is read or allocated.
  const uint64_t room = avail - hdr - FRAME_TRAILER_SIZE;
  if (ext_len > room || payload_len > room - ext_len) return c;
  const auto stored = enc.stored_len(ext_len + payload_len);
  if (!stored || *stored > room) return c;
  const uint64_t body_end = hdr + *stored;
  c.end = pos + body_end + FRAME_TRAILER_SIZE;
  c.extent_known = true;
  c.crc = get_le<uint32_t>(b, body_end);
  c.kind = K::Invalid;
  const uint32_t crc = crc32c_extend(seed, b.first(body_end));
  c.computed_crc = crc;
  if (crc != c.crc || get_le<uint32_t>(b, body_end + 4) != FRAME_END_MARKER) return c;
  c.frame.start = pos;
  c.frame.commit_ts = ts;
  std::span<const uint8_t> plain = b.subspan(hdr, ext_len + payload_len);
  std::vector<uint8_t> decrypted;
  if (enc) {
    auto d = decrypt_payload(enc, b.subspan(hdr, *stored), ext_len + payload_len, op_count, ts);
    if (!d) {
      c.kind = K::Undecryptable;
      c.reason = d.error().to_string();
      return c;
    }
    decrypted = std::move(*d);
    plain = decrypted;
  }
  if (ext_len != 0) {
    auto p = find_extension_payload(plain.first(ext_len), ext_count);
    if (!p) return c;
    c.frame.portable_changes = std::move(*p);
  }
  auto ops = parse_ops_from_plaintext(plain.subspan(ext_len), payload_len, op_count, ts);
  if (!ops) return c;
  c.frame.ops = std::move(*ops);
  c.kind = K::Valid;
  c.crc = crc;
  return c;
}

// How many bytes from its start the frame in `b` needs to be judged: its header first, then its
// whole extent (saturating).
uint64_t frame_bytes_needed(std::span<const uint8_t> b, uint8_t version, const LogCipher& enc) {
  if (b.size() < FRAME_HEADER_SIZE) return EXT_FRAME_HEADER_SIZE;
  uint64_t hdr = FRAME_HEADER_SIZE, ext_len = 0;
  if (get_le<uint32_t>(b, 0) == EXT_FRAME_MAGIC && version >= 3) {
    if (b.size() < EXT_FRAME_HEADER_SIZE) return EXT_FRAME_HEADER_SIZE;
    hdr = EXT_FRAME_HEADER_SIZE;
    ext_len = get_le<uint64_t>(b, 24);
  }
  const uint64_t payload_len = get_le<uint64_t>(b, 4);
  if (ext_len > UINT64_MAX - payload_len) return UINT64_MAX;
  const auto stored = enc.stored_len(ext_len + payload_len);
  const uint64_t body = stored ? *stored : UINT64_MAX;
  const uint64_t total = hdr + FRAME_TRAILER_SIZE;
  return body > UINT64_MAX - total ? UINT64_MAX : total + body;
}

NerthError undecryptable(uint64_t pos, const std::string& why) {
  return bad(fmt::format("logical log frame at offset {} does not decrypt (wrong key or changed contents): {}", pos, why));
}

}  // namespace

Result<ScannedLog> scan_frames(std::span<const uint8_t> image, const storage::encryption::EncryptionContext* enc) {
  using K = FrameCheck::Kind;
  ScannedLog out;
  out.header = read_log_header(image.first(std::min(image.size(), LOG_HEADER_SIZE)), image.size());
  if (out.header.status == HeaderRead::Status::NoHeader) return out;
  out.committed_end = LOG_HEADER_SIZE;
  if (out.header.status == HeaderRead::Status::Invalid) return out;
  out.running_crc = derive_initial_crc(out.header.header.salt);
  const LogCipher cipher{enc, out.header.header.salt};
  uint64_t pos = LOG_HEADER_SIZE;
  for (;;) {
    FrameCheck c = check_frame(image.subspan(pos), pos, out.running_crc, out.header.header.version, cipher);
    if (c.kind == K::Torn) break;
    if (c.kind == K::Undecryptable) return make_error(undecryptable(pos, c.reason));
    if (c.kind == K::Invalid) {
      // A frame that chains on from the damaged one (from the CRC its trailer stores, or from the
      // CRC of its bytes when the trailer is what was damaged) shows that the log went on after it:
      // the damage is in the middle of the log, and cutting there would lose later commits.
      if (c.extent_known && c.end < image.size()) {
        for (uint32_t seed : {c.crc, c.computed_crc}) {
          FrameCheck after = check_frame(image.subspan(c.end), c.end, seed, out.header.header.version, cipher);
          if (after.kind == K::Valid || after.kind == K::Undecryptable)
            return make_error(bad(fmt::format("logical log frame at offset {} is damaged and later frames follow it", pos)));
        }
      }
      break;
    }
    out.frames.push_back(std::move(c.frame));
    out.running_crc = c.crc;
    pos = c.end;
    out.committed_end = pos;
  }
  return out;
}

// ---- Streaming reader ----

struct StreamingLogicalLogReader::Checked {
  FrameCheck c;
};

Result<StreamingLogicalLogReader> StreamingLogicalLogReader::create(
    std::shared_ptr<File> file, std::shared_ptr<const storage::encryption::EncryptionContext> enc) {
  const uint64_t size = TRY(file->size());
  StreamingLogicalLogReader r(std::move(file), size);
  r.enc_ = std::move(enc);
  return r;
}

LogCipher StreamingLogicalLogReader::cipher() const { return LogCipher{enc_.get(), header_ ? header_->salt : 0}; }

std::span<const uint8_t> StreamingLogicalLogReader::bytes_from(uint64_t from) const {
  if (from < buf_start_ || from > buf_start_ + buf_.size()) return {};
  return std::span<const uint8_t>(buf_).subspan(from - buf_start_);
}

Result<IOResult<void>> StreamingLogicalLogReader::fill(uint64_t from, uint64_t n) {
  VANTU_ASSERT(from + n <= file_size_, "file_size < offset | file_size={}, offset={}", file_size_, from + n);
  for (;;) {
    if (in_flight_) {
      if (!in_flight_->completion.finished()) return IOResult<void>::IO(in_flight_->completion);
      InFlight done = std::move(*in_flight_);
      in_flight_.reset();
      if (auto err = done.completion.get_error()) return make_error(NerthError::CompletionError(*err));
      if (*done.got <= 0) return make_error(bad(fmt::format("Expected to read more bytes but read 0 bytes at offset {}", done.pos)));
      if (done.pos == buf_start_ + buf_.size()) {
        auto got = done.buffer->as_slice().first(size_t(*done.got));
        buf_.insert(buf_.end(), got.begin(), got.end());
      }
    }
    // Bytes before `from` are not needed again.
    if (from < buf_start_ || from > buf_start_ + buf_.size()) {
      buf_.clear();
      buf_start_ = from;
    } else if (from > buf_start_) {
      buf_.erase(buf_.begin(), buf_.begin() + long(from - buf_start_));
      buf_start_ = from;
    }
    const uint64_t at = buf_start_ + buf_.size();
    if (at >= from + n) return IOResult<void>::Done();
    const uint64_t len = std::min<uint64_t>(file_size_ - at, std::max<uint64_t>(from + n - at, 4096));
    auto buffer = make_buffer(Buffer::new_temporary(size_t(len)));
    auto got = std::make_shared<int64_t>(0);
    Completion c = TRY(file_->pread(at, Completion::new_read(buffer, [got](ReadOutcome o) -> std::optional<CompletionError> {
      if (o.has_value()) *got = o->bytes_read;
      return std::nullopt;
    })));
    in_flight_ = InFlight{std::move(c), std::move(buffer), std::move(got), at};
  }
}

Result<IOResult<HeaderRead>> StreamingLogicalLogReader::try_read_header_nonblock() {
  using S = HeaderRead::Status;
  if (file_size_ < LOG_HEADER_SIZE) return IOResult<HeaderRead>::Done(HeaderRead{});
  TRY_IO(fill(0, LOG_HEADER_SIZE));
  HeaderRead r = read_log_header(bytes_from(0), file_size_);
  header_.reset();
  committed_end_ = r.status == S::NoHeader ? 0 : LOG_HEADER_SIZE;
  if (r.status == S::Valid) {
    header_ = r.header;
    running_crc_ = derive_initial_crc(r.header.salt);
  }
  return IOResult<HeaderRead>::Done(std::move(r));
}

Result<IOResult<StreamingLogicalLogReader::Checked>> StreamingLogicalLogReader::read_frame(uint64_t pos, uint32_t seed) {
  for (;;) {
    auto b = bytes_from(pos);
    const uint64_t need = std::min(frame_bytes_needed(b, header_->version, cipher()), file_size_ - pos);
    if (b.size() < need) {
      TRY_IO(fill(pos, need));
      continue;
    }
    return IOResult<Checked>::Done(Checked{check_frame(b, pos, seed, header_->version, cipher())});
  }
}

Result<IOResult<std::optional<Frame>>> StreamingLogicalLogReader::next_frame() {
  using K = FrameCheck::Kind;
  using R = IOResult<std::optional<Frame>>;
  VANTU_ASSERT(header_.has_value(), "log header must be read before parsing");
  for (;;) {
    if (damaged_) {
      const Damaged d = *damaged_;
      for (uint32_t seed : {d.stored_crc, d.computed_crc}) {
        Checked after = TRY_IO(read_frame(d.end, seed));
        if (after.c.kind == K::Valid || after.c.kind == K::Undecryptable) {
          damaged_.reset();
          return make_error(bad(fmt::format("logical log frame at offset {} is damaged and later frames follow it", d.pos)));
        }
      }
      damaged_.reset();
      return R::Done(std::nullopt);
    }
    const uint64_t pos = committed_end_;
    if (file_size_ - pos < MIN_FRAME_SIZE) return R::Done(std::nullopt);
    Checked r = TRY_IO(read_frame(pos, running_crc_));
    if (r.c.kind == K::Torn) return R::Done(std::nullopt);
    if (r.c.kind == K::Undecryptable) return make_error(undecryptable(pos, r.c.reason));
    if (r.c.kind == K::Invalid) {
      if (!r.c.extent_known || r.c.end >= file_size_) return R::Done(std::nullopt);
      damaged_ = Damaged{pos, r.c.end, r.c.crc, r.c.computed_crc};
      continue;
    }
    committed_end_ = r.c.end;
    running_crc_ = r.c.crc;
    if (!r.c.frame.ops.empty()) return R::Done(std::move(r.c.frame));
  }
}

}  // namespace vantu::core::mvcc::log
