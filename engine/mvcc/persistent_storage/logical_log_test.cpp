// The logical log's bytes: fixed layouts as byte vectors, the decoding errors as tables, round trips
// of random ops and logs, a log cut at every byte (a torn tail ends the log at the last whole
// frame) and every single bit flipped (damage in the middle of the log is Corrupt, damage in the
// last frame ends the log before it, and no altered frame is ever returned).
#include "engine/mvcc/persistent_storage/logical_log.hpp"

#include <gtest/gtest.h>

#include <random>

#include "engine/io/fault.hpp"
#include "engine/io/memory.hpp"
#include "engine/mvcc/database/index_key.hpp"
#include "engine/storage/wal/crc32c.hpp"

namespace vantu::core::mvcc::log {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes record(std::vector<Value> vals) {
  auto r = ImmutableRecord::from_values(std::span<const Value>(vals));
  EXPECT_TRUE(r.has_value());
  auto p = r->get_payload();
  return Bytes(p.begin(), p.end());
}

RowVersion table_version(MVTableId t, int64_t rowid, Bytes data, bool deleted, bool resident) {
  RowVersion rv;
  rv.row = Row::new_table_row(RowID{t, rowid}, std::move(data), 1);
  rv.begin = PackedTs::timestamp(1);
  if (deleted) rv.end = PackedTs::timestamp(2);
  rv.btree_resident = resident;
  return rv;
}

RowVersion index_version(MVTableId t, const Bytes& key, bool deleted, bool resident) {
  auto info = std::make_shared<IndexInfo>();
  ImmutableRecord rec;
  EXPECT_TRUE(rec.start_serialization(key).has_value());
  info->num_cols = rec.column_count();
  info->key_info.resize(info->num_cols);
  RowVersion rv;
  rv.row.id = RowID{t, 0};
  rv.row.index_key = std::make_shared<const SortableIndexKey>(SortableIndexKey{std::move(rec), info});
  rv.row.column_count = info->num_cols;
  rv.begin = PackedTs::timestamp(1);
  if (deleted) rv.end = PackedTs::timestamp(2);
  rv.btree_resident = resident;
  return rv;
}

std::array<uint8_t, DB_HEADER_SIZE> db_header(uint8_t fill) {
  std::array<uint8_t, DB_HEADER_SIZE> h;
  h.fill(fill);
  const char* magic = "SQLite format 3";
  std::copy(magic, magic + 16, h.begin());  // with its zero byte
  return h;
}

std::string hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02X} ", c);
  return s;
}

TEST(LogicalLog, CrcContinuesAndSeedZeroStartsAfresh) {
  const std::string s = "123456789";
  std::span<const uint8_t> all(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  EXPECT_EQ(storage::wal::crc32c_extend(0, all), 0xE3069283u);  // the standard check value of CRC-32C
  EXPECT_EQ(storage::wal::crc32c_extend(storage::wal::crc32c_extend(0, all.first(4)), all.subspan(4)), 0xE3069283u);
  std::array<uint8_t, 8> salt{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(derive_initial_crc(0x0102030405060708ull), storage::wal::crc32c_extend(0, salt));
}

TEST(LogicalLog, ByteLayouts) {
  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  auto op = [](const RowVersion& rv, Bytes ext = {}) {
    Bytes out;
    serialize_op_entry(out, rv, ext);
    return out;
  };
  Bytes hdr_entry;
  serialize_header_entry(hdr_entry, db_header(0xAA));
  Bytes hdr_want{0x04, 0, 0, 0, 0, 0, 0x64};
  auto h = db_header(0xAA);
  hdr_want.insert(hdr_want.end(), h.begin(), h.end());
  Bytes key = record({Value::integer(7), Value::integer(1)});  // 03 01 09 07: 1 is stored in its type
  Bytes pk = encode_delete_portable_extension(Bytes{0xAB}, Bytes{}, -1);
  Case cases[] = {
      {"delete of rowid 1 in table -2", op(table_version(-2, 1, {}, true, false)), {0x01, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x01}},
      {"upsert of rowid 300, B-tree resident", op(table_version(-2, 300, {0x02, 0x09}, false, true)),
       {0x00, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0x04, 0x82, 0x2C, 0x02, 0x09}},
      {"index entry in table -3", op(index_version(-3, key, false, false)),
       {0x02, 0x00, 0xFD, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x01, 0x09, 0x07}},
      {"ended index entry", op(index_version(-3, key, true, true)), {0x03, 0x01, 0xFD, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x01, 0x09, 0x07}},
      {"delete with an op extension", op(table_version(-70000, 2, {}, true, false), pk),
       {0x01, 0x02, 0x90, 0xEE, 0xFE, 0xFF, 0x01, 0x02, 0x05, 0x0A, 0x01, 0xAB, 0x18, 0x01}},
      {"header entry, 107 bytes", hdr_entry, hdr_want},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(c.got), hex(c.want)) << c.name;

  // The file header and an empty frame.
  LogHeader lh{3, 0, 0x1122334455667788ull};
  auto hb = lh.encode();
  EXPECT_EQ(hex(std::span(hb).first(16)), hex(Bytes{0x32, 0x58, 0x56, 0x51, 3, 0, 56, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
  Bytes zero36(36, 0);
  EXPECT_EQ(hex(std::span(hb).subspan(16, 36)), hex(zero36));
  std::array<uint8_t, LOG_HEADER_SIZE> z = hb;
  std::fill(z.begin() + 52, z.end(), 0);
  const uint32_t hcrc = storage::wal::crc32c_extend(0, z);
  EXPECT_EQ(hex(std::span(hb).subspan(52)), hex(Bytes{uint8_t(hcrc), uint8_t(hcrc >> 8), uint8_t(hcrc >> 16), uint8_t(hcrc >> 24)}));

  Bytes frame;
  const uint32_t seed = derive_initial_crc(lh.salt);
  const uint32_t crc = append_frame(frame, seed, 5, 0, {});
  Bytes want{'M', 'V', 'T', 'X', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(crc, storage::wal::crc32c_extend(seed, want));
  want.insert(want.end(), {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24), 'M', 'V', 'T', 'E'});
  EXPECT_EQ(hex(frame), hex(want));
  EXPECT_EQ(frame.size(), MIN_FRAME_SIZE);
  Bytes ext_frame;
  Bytes block;
  append_extension_record(block, 1, 0, Bytes{0x42});
  append_frame(ext_frame, seed, 5, 0, {}, block);
  EXPECT_EQ(hex(std::span(ext_frame).first(4)), hex(Bytes{'M', 'V', 'E', 'X'}));
  EXPECT_EQ(hex(std::span(ext_frame).subspan(24, 16)),
            hex(Bytes{9, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));  // length 9, one record, flag 1
}

TEST(LogicalLog, HeaderChecks) {
  using S = HeaderRead::Status;
  auto good = LogHeader{2, 0, 99}.encode();
  auto with = [&](auto change) {
    auto b = good;
    change(b);
    return b;
  };
  auto recrc = [](std::array<uint8_t, LOG_HEADER_SIZE>& b) {
    std::array<uint8_t, LOG_HEADER_SIZE> z = b;
    std::fill(z.begin() + 52, z.end(), 0);
    uint32_t c = storage::wal::crc32c_extend(0, z);
    for (int i = 0; i < 4; i++) b[52 + i] = uint8_t(c >> (8 * i));
  };
  struct Case {
    const char* name;
    std::array<uint8_t, LOG_HEADER_SIZE> bytes;
    uint64_t file_size;
    S status;
    const char* reason;
  } cases[] = {
      {"valid", good, 56, S::Valid, ""},
      {"version 3 with flag 1", with([&](auto& b) { b[4] = 3, b[5] = 1, recrc(b); }), 100, S::Valid, ""},
      {"all zero", {}, 56, S::NoHeader, ""},
      {"file of 10 bytes", good, 10, S::NoHeader, ""},
      {"header length 55", with([](auto& b) { b[6] = 55; }), 56, S::Invalid, ""},
      {"magic", with([&](auto& b) { b[0] ^= 1, recrc(b); }), 56, S::Invalid, "Invalid logical log magic"},
      {"version 4", with([&](auto& b) { b[4] = 4, recrc(b); }), 56, S::Invalid, "Unsupported logical log version 4"},
      {"flags 2", with([&](auto& b) { b[5] = 2, recrc(b); }), 56, S::Invalid, "Invalid logical log header flags"},
      {"checksum before reserved bytes", with([](auto& b) { b[20] = 1; }), 56, S::Invalid, "Logical log header checksum mismatch"},
      {"reserved bytes", with([&](auto& b) { b[20] = 1, recrc(b); }), 56, S::Invalid, "Logical log header reserved bytes must be zero"},
  };
  for (const Case& c : cases) {
    auto r = read_log_header(c.bytes, c.file_size);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
  }
  auto valid = read_log_header(good, 56);
  EXPECT_EQ(valid.header.salt, 99u);
  EXPECT_EQ(valid.header.version, 2);
  auto short_read = read_log_header(std::span(good).first(40), 56);
  EXPECT_EQ(short_read.reason, "Logical log short read: expected 56, got 40");
}

TEST(LogicalLog, OpDecodingErrors) {
  Bytes hdr_entry;
  serialize_header_entry(hdr_entry, db_header(1));
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;  // "" = parses; "incomplete" = needs more bytes
  } cases[] = {
      {"nine-byte varint of a small length", {0x02, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00}, "Invalid varint"},
      {"the same length in one byte", {0x02, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x00}, ""},
      {"unknown tag", {0x05, 0, 0, 0, 0, 0, 0x00}, "Unknown op tag: 5"},
      {"flags beyond bit 1", {0x00, 0x04, 0xFE, 0xFF, 0xFF, 0xFF, 0x00}, "Invalid op flags or non-negative table_id"},
      {"table id 0", {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01}, "Invalid op flags or non-negative table_id"},
      {"header entry with flags", {0x04, 0x01, 0, 0, 0, 0, 0x00}, "Invalid UPDATE_HEADER flags/table_id"},
      {"header entry of 99 bytes", [] { Bytes b{0x04, 0, 0, 0, 0, 0, 0x63}; b.resize(7 + 99, 0); return b; }(), "UPDATE_HEADER wrong payload size"},
      {"header entry without the magic", [&] { Bytes b = hdr_entry; b[7] = 'X'; return b; }(), "UPDATE_HEADER bad SQLite magic"},
      {"upsert without payload", {0x00, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0x00}, "Bad rowid varint in UPSERT_TABLE"},
      {"upsert rowid cut by its payload", {0x00, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x81}, "Bad rowid varint in UPSERT_TABLE"},
      {"delete without payload", {0x01, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0x00}, "Bad rowid varint in DELETE_TABLE"},
      {"payload past the buffer", {0x02, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0x05, 0x00}, "incomplete"},
      {"length varint cut by the buffer", {0x02, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0x81, 0x80}, "incomplete"},
      {"op header cut", {0x02, 0, 0xFE, 0xFF, 0xFF}, "incomplete"},
      {"extension past the buffer", {0x02, 0x02, 0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x03, 0x00}, "incomplete"},
      {"delete extension with a bad wire type", {0x01, 0x02, 0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0x01, 0x0B},
       "unsupported protobuf wire type in op extension: 3"},
      {"delete extension record past its end", {0x01, 0x02, 0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0x02, 0x0A, 0x05},
       "delete PK record exceeds op extension"},
      {"delete extension with a cut varint", {0x01, 0x02, 0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0x01, 0x18}, "truncated protobuf varint"},
      {"delete identity record past its end", {0x01, 0x02, 0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0x02, 0x12, 0x05},
       "delete identity record exceeds op extension"},
      {"unknown delete field past its end", {0x01, 0x02, 0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0x02, 0x2A, 0x05},
       "protobuf length-delimited field exceeds extension"},
      {"delete PK record length of 2^64 - 1",
       {0x01, 0x02, 0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0x0B, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "delete PK record length overflow"},
      {"delete identity record length of 2^64 - 1",
       {0x01, 0x02, 0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0x0B, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "delete identity record length overflow"},
      {"unknown delete field length of 2^64 - 1",
       {0x01, 0x02, 0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0x0B, 0x2A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "protobuf field length overflow"},
      {"delete extension with every field", {0x01, 0x02, 0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0x08, 0x0A, 0x01, 0x11, 0x12, 0x01, 0x22, 0x18, 0x03}, ""},
  };
  for (const Case& c : cases) {
    auto r = try_parse_one_op_from_buf(c.bytes, 9);
    const std::string want = c.error;
    if (want.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
      ASSERT_TRUE(r->has_value()) << c.name;
      EXPECT_EQ((*r)->second, c.bytes.size()) << c.name;
    } else if (want == "incomplete") {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_FALSE(r->has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind(), NerthError::Kind::Corrupt) << c.name;
      EXPECT_NE(r.error().to_string().find(want), std::string::npos) << c.name << ": " << r.error().to_string();
    }
  }
  // Protobuf varints: ten bytes at most, only the lowest bit of the tenth.
  Bytes max{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  size_t pos = 0;
  EXPECT_EQ(*read_proto_varint_from_buf(max, pos), UINT64_MAX);
  EXPECT_EQ(pos, 10u);
  max[9] = 0x81;
  pos = 0;
  auto over = read_proto_varint_from_buf(max, pos);
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().to_string().find("protobuf varint overflows u64"), std::string::npos);
  // Whole payloads: every op, and nothing after the last.
  Bytes two;
  serialize_op_entry(two, table_version(-2, 1, {}, true, false));
  serialize_op_entry(two, table_version(-2, 2, {}, true, false));
  EXPECT_EQ(parse_ops_from_plaintext(two, two.size(), 2, 1)->size(), 2u);
  auto trailing = parse_ops_from_plaintext(two, two.size(), 1, 1);
  ASSERT_FALSE(trailing.has_value());
  EXPECT_NE(trailing.error().to_string().find("trailing bytes after ops: consumed 8, total 16"), std::string::npos);
  auto missing = parse_ops_from_plaintext(two, two.size(), 3, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("incomplete op in decrypted payload"), std::string::npos);
}

TEST(LogicalLog, ExtensionsAndDeleteMessages) {
  Bytes block;
  append_extension_record(block, 1, 0, Bytes{1, 2});
  append_extension_record(block, 7, 0, Bytes{9, 9, 9});
  append_extension_record(block, 1, 0, Bytes{3});
  EXPECT_EQ(*find_extension_payload(block, 3), (Bytes{1, 2, 3}));
  struct Case {
    const char* name;
    Bytes block;
    uint32_t count;
    const char* error;
  } cases[] = {
      {"flags 1", [] { Bytes b; append_extension_record(b, 1, 1, Bytes{1}); return b; }(), 1, "unsupported extension flags for type 1: 0x1"},
      {"header cut", Bytes{1, 0, 0}, 1, "extension record header is truncated"},
      {"payload cut", Bytes{1, 0, 0, 0, 5, 0, 0, 0, 1}, 1, "extension record payload is truncated"},
      {"bytes after the records", block, 2, "extension block has trailing bytes"},
  };
  for (const Case& c : cases) {
    auto r = find_extension_payload(c.block, c.count);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.name << ": " << r.error().to_string();
  }
  // The delete message: both records and the value, unknown fields skipped, the payload's own
  // primary-key bytes taking precedence over field 1.
  Bytes msg = encode_delete_portable_extension(Bytes{0x11}, Bytes{0x22, 0x23}, 5);
  msg.insert(msg.end(), {0x20, 0x07, 0x2A, 0x01, 0x00});  // field 4 varint, field 5 bytes
  auto d = decode_delete_portable_extension(msg);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->pk_record, Bytes{0x11});
  EXPECT_EQ(d->identity_record, (Bytes{0x22, 0x23}));
  Bytes op{0x01, 0x02, 0xFE, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0x77};
  Bytes ext = encode_delete_portable_extension(Bytes{0x11}, Bytes{}, std::nullopt);
  op.push_back(uint8_t(ext.size()));
  op.insert(op.end(), ext.begin(), ext.end());
  auto p = try_parse_one_op_from_buf(op, 3);
  ASSERT_TRUE(p.has_value() && p->has_value());
  EXPECT_EQ((*p)->first.pk_record, Bytes{0x77});
  EXPECT_EQ((*p)->first.rowid, 1);
}

TEST(LogicalLog, EncryptedPayloadSizes) {
  struct Case {
    uint64_t plaintext, want;
  } cases[] = {{0, 0}, {1, 1 + 16 + 12}, {32768, 32768 + 28}, {32769, 32768 + 28 + 1 + 28}, {65536, 2 * (32768 + 28)}};
  for (const Case& c : cases) EXPECT_EQ(*encrypted_payload_blob_size(c.plaintext, 32768, 16, 12), c.want) << c.plaintext;
  auto over = encrypted_chunk_blob_size(UINT64_MAX - 10, 16, 12);
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().to_string().find("encrypted chunk size overflow"), std::string::npos);
  EXPECT_FALSE(encrypted_payload_blob_size(UINT64_MAX, 2, 16, 12).has_value());
}

// ---- Whole logs ----

struct Built {
  Bytes image;
  std::vector<std::vector<ParsedOp>> frames;  // what each frame holds
  std::vector<uint64_t> ends;                 // offset past each frame
};

ParsedOp expected(const RowVersion& rv, uint64_t ts) {
  ParsedOp o;
  o.commit_ts = ts;
  o.btree_resident = rv.btree_resident;
  o.table_id = rv.row.id.table_id;
  const bool ended = !rv.end.is_none();
  if (rv.row.index_key) {
    o.tag = ended ? OpTag::DeleteIndexRow : OpTag::UpsertIndexRow;
    auto p = rv.row.index_key->key.get_payload();
    o.record.assign(p.begin(), p.end());
  } else {
    o.tag = ended ? OpTag::DeleteTableRow : OpTag::UpsertTableRow;
    o.rowid = rv.row.id.row_id;
    if (!ended) o.record = *rv.row.data;
  }
  return o;
}

Built build_log(std::mt19937_64& rng, int frames, uint8_t version) {
  Built b;
  LogHeader h{version, 0, rng()};
  auto hb = h.encode();
  b.image.assign(hb.begin(), hb.end());
  uint32_t crc = derive_initial_crc(h.salt);
  for (int f = 0; f < frames; f++) {
    const uint64_t ts = 10 + uint64_t(f);
    Bytes ops;
    std::vector<ParsedOp> want;
    const int n = f == 1 ? 0 : 1 + int(rng() % 5);  // the second frame holds no op
    for (int i = 0; i < n; i++) {
      switch (rng() % 4) {
        case 0:
        case 1: {
          Bytes data = record({Value::integer(int64_t(rng() % 1000)), Value::from_blob(Bytes(rng() % 40, 0x5A))});
          RowVersion rv = table_version(-2 - int64_t(rng() % 3), int64_t(rng()) >> (rng() % 60), data, rng() % 3 == 0, rng() % 2);
          serialize_op_entry(ops, rv);
          want.push_back(expected(rv, ts));
          break;
        }
        case 2: {
          RowVersion rv = index_version(-5, record({Value::from_text("k"), Value::integer(int64_t(rng() % 99))}), rng() % 2, rng() % 2);
          serialize_op_entry(ops, rv);
          want.push_back(expected(rv, ts));
          break;
        }
        case 3: {
          auto hdr = db_header(uint8_t(rng()));
          serialize_header_entry(ops, hdr);
          ParsedOp o;
          o.tag = OpTag::UpdateHeader;
          o.commit_ts = ts;
          o.header = hdr;
          want.push_back(o);
          break;
        }
      }
    }
    if (version == 3 && rng() % 2) {
      Bytes block;
      append_extension_record(block, 1, 0, Bytes{uint8_t(f)});
      crc = append_frame(b.image, crc, ts, uint32_t(n), ops, block);
    } else {
      crc = append_frame(b.image, crc, ts, uint32_t(n), ops);
    }
    b.frames.push_back(std::move(want));
    b.ends.push_back(b.image.size());
  }
  return b;
}

void expect_prefix(const ScannedLog& got, const Built& b, size_t n, const std::string& what) {
  ASSERT_EQ(got.frames.size(), n) << what;
  for (size_t i = 0; i < n; i++) EXPECT_EQ(got.frames[i].ops, b.frames[i]) << what << " frame " << i;
  EXPECT_EQ(got.committed_end, n ? b.ends[n - 1] : LOG_HEADER_SIZE) << what;
}

TEST(LogicalLog, WholeLogsRoundTrip) {
  for (uint64_t seed = 1; seed <= 20; seed++) {
    std::mt19937_64 rng(seed);
    Built b = build_log(rng, 1 + int(rng() % 6), seed % 2 ? 2 : 3);
    auto got = scan_frames(b.image);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    expect_prefix(*got, b, b.frames.size(), fmt::format("seed {}", seed));
  }
  // A header alone; then an extended frame in a version-2 log, which ends the log however sound.
  std::mt19937_64 rng(5);
  Built one = build_log(rng, 0, 2);
  auto empty = scan_frames(one.image);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->frames.size(), 0u);
  EXPECT_EQ(empty->committed_end, LOG_HEADER_SIZE);
  EXPECT_EQ(empty->running_crc, derive_initial_crc(empty->header.header.salt));
  Bytes block;
  append_extension_record(block, 1, 0, Bytes{1});
  append_frame(one.image, empty->running_crc, 3, 0, {}, block);
  auto v2 = scan_frames(one.image);
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(v2->frames.size(), 0u);
  EXPECT_EQ(v2->committed_end, LOG_HEADER_SIZE);
}

TEST(LogicalLog, TornTailAtEveryByte) {
  for (uint64_t seed = 1; seed <= 4; seed++) {
    std::mt19937_64 rng(seed);
    Built b = build_log(rng, 4, 3);
    for (size_t cut = 0; cut <= b.image.size(); cut++) {
      auto got = scan_frames(std::span(b.image).first(cut));
      ASSERT_TRUE(got.has_value()) << "cut " << cut << ": " << got.error().to_string();
      if (cut < LOG_HEADER_SIZE) {
        EXPECT_EQ(got->header.status, HeaderRead::Status::NoHeader);
        EXPECT_EQ(got->committed_end, 0u);
        continue;
      }
      size_t whole = 0;
      while (whole < b.ends.size() && b.ends[whole] <= cut) whole++;
      expect_prefix(*got, b, whole, fmt::format("seed {} cut {}", seed, cut));
    }
  }
}

TEST(LogicalLog, EveryBitFlip) {
  std::mt19937_64 rng(11);
  Built b = build_log(rng, 4, 3);
  const size_t last_start = b.ends[b.ends.size() - 2];
  for (size_t at = 0; at < b.image.size(); at++) {
    for (int bit = 0; bit < 8; bit++) {
      Bytes img = b.image;
      img[at] ^= uint8_t(1 << bit);
      auto got = scan_frames(img);
      const std::string what = fmt::format("byte {} bit {}", at, bit);
      if (at < LOG_HEADER_SIZE) {
        // A damaged header makes the whole log invalid; it never yields frames.
        ASSERT_TRUE(got.has_value()) << what;
        EXPECT_NE(got->header.status, HeaderRead::Status::Valid) << what;
        EXPECT_TRUE(got->frames.empty()) << what;
        continue;
      }
      size_t frame = 0;
      while (b.ends[frame] <= at) frame++;
      if (at >= last_start) {
        // The last frame: a tail, cut quietly before it.
        ASSERT_TRUE(got.has_value()) << what << ": " << got.error().to_string();
        expect_prefix(*got, b, frame, what);
        continue;
      }
      // Earlier frames: the frames before the damaged one are kept or the log is refused; where the
      // frame's length fields are intact (the frame after still chains on), it is always refused.
      const size_t start = frame ? b.ends[frame - 1] : LOG_HEADER_SIZE;
      const bool lengths = at - start < 16 || (at - start >= 24 && at - start < 40 && b.image[start + 2] == 'E');
      if (got.has_value()) {
        EXPECT_TRUE(lengths) << what << ": damage in the middle of the log was taken for a torn tail";
        expect_prefix(*got, b, frame, what);
      } else {
        EXPECT_EQ(got.error().kind(), NerthError::Kind::Corrupt) << what;
      }
    }
  }
}

// ---- The streaming reader ----

// A log file in memory whose reads may all be held pending until the back end is stepped.
struct LogFile {
  std::shared_ptr<IO> io;
  std::shared_ptr<File> file;
  int pendings = 0;
  LogFile(std::span<const uint8_t> image, bool hold_io, std::shared_ptr<FaultIO>* fault_out = nullptr) {
    auto mem = std::make_shared<MemoryIO>();
    io = mem;
    file = *mem->open_file("log", OpenFlags::Create, false);
    if (!image.empty()) {
      auto w = file->pwrite(0, make_buffer(Buffer(Bytes(image.begin(), image.end()))), Completion::new_write(nullptr));
      EXPECT_TRUE(w && mem->wait_for_completion(*w));
    }
    auto fault = std::make_shared<FaultIO>(mem);
    file = *fault->open_file("log", OpenFlags::None, false);
    fault->set_pending(hold_io);
    io = fault;
    if (fault_out) *fault_out = fault;
  }
  template <class F>
  auto run(F&& f) -> Result<typename std::invoke_result_t<F&>::value_type::value_type> {
    for (;;) {
      auto r = f();
      if (!r) return std::unexpected(std::move(r).error());
      if (r->is_done()) return std::move(*r).take();
      pendings++;
      auto w = io->wait_for_completion(std::move(*r).take_io().completion);
      if (!w) return std::unexpected(std::move(w).error());
    }
  }
};

// Reads the whole log through the streaming reader, in the shape scan_frames() answers.
Result<ScannedLog> stream(LogFile& lf) {
  auto reader = TRY(StreamingLogicalLogReader::create(lf.file));
  ScannedLog out;
  out.header = TRY(lf.run([&] { return reader.try_read_header_nonblock(); }));
  if (out.header.status == HeaderRead::Status::Valid) {
    for (;;) {
      auto f = TRY(lf.run([&] { return reader.next_frame(); }));
      if (!f) break;
      out.frames.push_back(std::move(*f));
    }
  }
  out.committed_end = reader.committed_end();
  out.running_crc = reader.running_crc();
  return out;
}

// The streaming reader answers what the whole-log scan answers (frames without ops left out), with
// every read held pending, for logs that are whole, cut at every byte, or have a bit flipped.
TEST(LogicalLog, StreamingReaderAgreesWithTheScan) {
  std::mt19937_64 rng(21);
  std::vector<Bytes> images;
  for (int i = 0; i < 6; i++) images.push_back(build_log(rng, 1 + int(rng() % 5), i % 2 ? 2 : 3).image);
  // A frame larger than one read, and a log of frames without ops.
  {
    Built big = build_log(rng, 0, 2);
    Bytes ops;
    for (int i = 0; i < 300; i++) serialize_op_entry(ops, table_version(-2, i, Bytes(40, uint8_t(i)), false, false));
    uint32_t crc = append_frame(big.image, derive_initial_crc(read_log_header(big.image, big.image.size()).header.salt), 4, 300, ops);
    Bytes one;
    serialize_op_entry(one, table_version(-2, 1, {}, true, false));
    append_frame(big.image, crc, 5, 1, one);
    images.push_back(big.image);
    Built none = build_log(rng, 0, 2);
    crc = derive_initial_crc(read_log_header(none.image, none.image.size()).header.salt);
    for (int i = 0; i < 3; i++) crc = append_frame(none.image, crc, 6 + i, 0, {});
    images.push_back(none.image);
  }
  std::vector<std::pair<Bytes, std::string>> cases;
  for (size_t n = 0; n < images.size(); n++) {
    const Bytes& img = images[n];
    cases.push_back({img, fmt::format("log {} whole", n)});
    for (int k = 0; k < 12; k++) {
      size_t cut = rng() % (img.size() + 1);
      cases.push_back({Bytes(img.begin(), img.begin() + long(cut)), fmt::format("log {} cut at {}", n, cut)});
      Bytes flipped = img;
      size_t at = rng() % img.size();
      flipped[at] ^= uint8_t(1 << (rng() % 8));
      cases.push_back({flipped, fmt::format("log {} bit flipped in byte {}", n, at)});
    }
  }
  cases.push_back({Bytes(10, 0), "10 bytes"});
  cases.push_back({Bytes(56, 0), "56 zero bytes"});
  for (bool hold : {false, true}) {
    for (auto& [img, what] : cases) {
      SCOPED_TRACE(fmt::format("{}{}", what, hold ? ", reads held" : ""));
      auto want = scan_frames(img);
      LogFile lf(img, hold);
      auto got = stream(lf);
      ASSERT_EQ(got.has_value(), want.has_value()) << (want ? got.error().to_string() : want.error().to_string());
      if (!want) {
        EXPECT_EQ(got.error().to_string(), want.error().to_string());
        continue;
      }
      EXPECT_EQ(got->header.status, want->header.status);
      std::vector<std::vector<ParsedOp>> g, w;
      for (auto& f : got->frames) g.push_back(f.ops);
      for (auto& f : want->frames)
        if (!f.ops.empty()) w.push_back(f.ops);
      EXPECT_EQ(g, w);
      EXPECT_EQ(got->committed_end, want->committed_end);
      EXPECT_EQ(got->running_crc, want->running_crc);
      if (hold && img.size() >= LOG_HEADER_SIZE) {
        EXPECT_GT(lf.pendings, 0);
      }
    }
  }
}

TEST(LogicalLog, StreamingReaderReturnsReadFailures) {
  std::mt19937_64 rng(3);
  Built b = build_log(rng, 3, 2);
  std::shared_ptr<FaultIO> fault;
  LogFile lf(b.image, false, &fault);
  fault->fail_nth(FaultIO::Op::Read, 1, CompletionError::from_errno(EIO, "pread"));
  auto got = stream(lf);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), NerthError::Kind::CompletionError);
}

}  // namespace
}  // namespace vantu::core::mvcc::log
