// Portable logical changes: the payload's bytes (strings, object map, metadata, zigzag ids), the
// names and schema rows that belong in it, the decoding of a schema record; the frames that carry it
// (a version-3 header, the writer's refusal on a version-2 log with frames, the in-place header
// upgrade, the end offset each payload records, encrypted extended frames); and a commit of a
// capturing connection, replayed at reopen.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/io/memory.hpp"
#include "engine/mvcc/database/recovery.hpp"
#include "engine/mvcc/database/store.hpp"
#include "engine/mvcc/persistent_storage/log_writer.hpp"
#include "engine/mvcc/persistent_storage/logical_log.hpp"
#include "engine/mvcc/portable_logical.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/storage/encryption/encryption_context.hpp"

namespace vantu::core::mvcc {
namespace {

std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::vector<uint8_t> record(const std::vector<Value>& v) {
  auto r = ImmutableRecord::from_values(std::span<const Value>(v)).value();
  auto p = r.get_payload();
  return std::vector<uint8_t>(p.begin(), p.end());
}

std::vector<uint8_t> schema_record(std::string_view type, std::string_view name, int64_t root) {
  return record({Value::from_text(std::string(type)), Value::from_text(std::string(name)), Value::from_text(std::string(name)),
                 Value::integer(root), Value::from_text("CREATE ...")});
}

TEST(PortableLogical, PayloadBytes) {
  {
    PortableLogicalBuilder b;
    b.add_metadata("a", "b");
    EXPECT_TRUE(b.add_object_map("t", -2));
    EXPECT_EQ(std::move(b).finish(), hex("62 01 61 62 01 62 62 01 74 6A 04 08 03 10 02 72 04 08 00 10 01"));
  }
  EXPECT_TRUE(PortableLogicalBuilder().finish().empty());
  PortableLogicalBuilder b;
  EXPECT_EQ(b.intern_string("x"), 0u);
  EXPECT_EQ(b.intern_string("y"), 1u);
  EXPECT_EQ(b.intern_string("x"), 0u);
  // The same id twice: one entry, even under another name; names of the engine are not mapped.
  EXPECT_TRUE(b.add_object_map("x", 1));
  EXPECT_FALSE(b.add_object_map("z", 1));
  EXPECT_FALSE(b.add_object_map("sqlite_sequence", 5));
  EXPECT_TRUE(b.add_object_map("y", -200));
  EXPECT_TRUE(b.add_object_map("y", INT64_MIN));
  // Zigzag: 1 -> 02, -200 -> 399 (8F 03), INT64_MIN -> 2^64 - 1 (ten bytes).
  EXPECT_EQ(std::move(b).finish(), hex("62 01 78 62 01 79 6A 04 08 02 10 00 6A 05 08 8F 03 10 01 "
                                       "6A 0D 08 FF FF FF FF FF FF FF FF FF 01 10 01"));
}

TEST(PortableLogical, NamesAndSchemaRows) {
  struct {
    const char* name;
    bool portable;
  } names[] = {{"t", true},           {"__vantu_internal_mvcc_meta", false}, {"sqlite_sequence", false},
               {"sqlite_", false},    {"SQLITE_x", true},                    {"vantu_sync_state", false},
               {"vantu_cdc", false},  {"vantu_cdc_version", false},          {"vantu_cdc2", true},
               {"vantu_sync", true},  {"", true}};
  for (const auto& n : names) EXPECT_EQ(is_portable_logical_name(n.name), n.portable) << n.name;
  struct {
    PortableSchemaRow row;
    bool portable;
  } rows[] = {{{"TABLE", "t", 2}, true},  {{"table", "sqlite_sequence", 3}, false}, {{"index", "i", -3}, true},
              {{"View", "v", 0}, true},   {{"trigger", "tr", 0}, true},             {{"tables", "t", 2}, false}};
  for (const auto& r : rows) EXPECT_EQ(is_portable_schema_row(r.row), r.portable) << r.row.type << " " << r.row.name;

  auto ok = portable_schema_row_from_record(schema_record("table", "t", -7));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->type, "table");
  EXPECT_EQ(ok->name, "t");
  EXPECT_EQ(ok->rootpage, -7);
  struct {
    std::vector<uint8_t> rec;
    const char* error;
  } bad[] = {
      {record({Value::from_text("table"), Value::from_text("t"), Value::from_text("t"), Value::integer(2)}),
       "Corrupt database: sqlite_schema record must have at least 5 columns, got 4"},
      {record({Value::integer(1), Value::from_text("t"), Value::from_text("t"), Value::integer(2), Value::null()}),
       "Corrupt database: sqlite_schema.type must be text in sqlite_schema record, got Numeric(Integer(1))"},
      {record({Value::from_text("table"), Value::null(), Value::from_text("t"), Value::integer(2), Value::null()}),
       "Corrupt database: sqlite_schema.name must be text in sqlite_schema record, got Null"},
      {record({Value::from_text("table"), Value::from_text("t"), Value::from_text("t"), Value::from_text("2"), Value::null()}),
       "Corrupt database: sqlite_schema.rootpage must be integer in sqlite_schema record, got "},
  };
  for (const auto& c : bad) {
    auto r = portable_schema_row_from_record(c.rec);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
  }
}

constexpr MVTableId T = -2;

struct Log {
  std::shared_ptr<MemoryIO> io = std::make_shared<MemoryIO>();
  std::shared_ptr<File> file = io->open_file("db-log", OpenFlags::Create, false).value();
  LogicalLog log;
  explicit Log(std::shared_ptr<const storage::encryption::EncryptionContext> enc = nullptr) : log(file, io, std::move(enc)) {}

  std::vector<uint8_t> bytes() {
    const uint64_t n = *file->size();
    auto buf = std::make_shared<Buffer>(std::vector<uint8_t>(n));
    if (n) (void)file->pread(0, Completion::new_read(buf, [](ReadOutcome) { return std::optional<CompletionError>(); }));
    auto s = buf->as_slice();
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  Result<void> append(const LogRecord& r) {
    LogWrite w = TRY(log.frame_and_pwrite_tx(r));
    TRY(io->wait_for_completion(w.completion));
    TRY(w.check());
    log.advance_after_success(w.len);
    return {};
  }
};

LogRecord row_record(uint64_t ts, size_t payload = 1) {
  LogRecord r(ts);
  std::vector<uint8_t> rec{uint8_t(payload + 1)};
  rec.resize(payload + 1, 0);  // a record of `payload` NULL columns
  r.add_row_version(RowVersion{0, PackedTs::timestamp(ts), PackedTs(), Row::new_table_row(RowID{T, int64_t(ts)}, rec, payload)});
  return r;
}

// The portable change message of a frame: (field 1, field 2, the builder's bytes).
struct Message {
  uint64_t end = 0, ts = 0;
  std::vector<uint8_t> rest;
};
Message message(std::span<const uint8_t> payload) {
  size_t pos = 0;
  Message m;
  const uint64_t len = *log::read_proto_varint_from_buf(payload, pos);
  EXPECT_EQ(pos + len, payload.size());
  EXPECT_EQ(payload[pos++], 0x08);
  m.end = *log::read_proto_varint_from_buf(payload, pos);
  EXPECT_EQ(payload[pos++], 0x10);
  m.ts = *log::read_proto_varint_from_buf(payload, pos);
  m.rest.assign(payload.begin() + long(pos), payload.end());
  return m;
}

TEST(PortableLogical, FramesHeaderVersionAndUpgrade) {
  const std::vector<uint8_t> payload = hex("62 01 74 6A 04 08 03 10 00");
  {
    // Captured but nothing to carry: the header is version 3, the frame a plain one.
    Log l;
    LogRecord r = row_record(1);
    r.portable_changes_enabled = true;
    ASSERT_TRUE(l.append(r).has_value());
    const auto img = l.bytes();
    EXPECT_EQ(img[4], 3);
    EXPECT_EQ(std::vector<uint8_t>(img.begin() + 56, img.begin() + 60), hex("4D 56 54 58"));
  }
  Log l;
  ASSERT_TRUE(l.append(row_record(1)).has_value());
  const auto v2 = l.bytes();
  ASSERT_EQ(v2[4], 2);
  LogRecord r = row_record(2);
  r.portable_changes = payload;
  r.portable_changes_enabled = true;
  // No upgrade first: refused, and nothing is written.
  auto refused = l.log.frame_and_pwrite_tx(r);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "Internal error: portable logical changes require logical log header upgrade before append");
  EXPECT_EQ(l.bytes(), v2);
  // The upgrade rewrites the header in place (same salt); the frames still chain on.
  auto up = l.log.upgrade_header_for_log_tx(r);
  ASSERT_TRUE(up.has_value() && up->has_value());
  ASSERT_TRUE(l.io->wait_for_completion(**up).has_value());
  EXPECT_FALSE(*l.log.upgrade_header_for_log_tx(r)) << "once is enough";
  EXPECT_FALSE(*l.log.upgrade_header_for_log_tx(row_record(3))) << "a record without portable changes needs none";
  auto upgraded = l.bytes();
  EXPECT_EQ(upgraded[4], 3);
  EXPECT_EQ(std::vector<uint8_t>(upgraded.begin() + 8, upgraded.begin() + 16), std::vector<uint8_t>(v2.begin() + 8, v2.begin() + 16));
  ASSERT_TRUE(l.append(r).has_value());
  auto scanned = log::scan_frames(l.bytes());
  ASSERT_TRUE(scanned.has_value());
  ASSERT_EQ(scanned->frames.size(), 2u);
  EXPECT_TRUE(scanned->frames[0].portable_changes.empty());
  const Message m = message(scanned->frames[1].portable_changes);
  EXPECT_EQ(m.end, l.bytes().size()) << "the offset just past the frame";
  EXPECT_EQ(m.ts, 2u);
  EXPECT_EQ(m.rest, payload);
  const auto img = l.bytes();
  EXPECT_EQ(std::vector<uint8_t>(img.begin() + long(scanned->frames[1].start), img.begin() + long(scanned->frames[1].start) + 4),
            hex("4D 56 45 58"));
  // A required frame with an empty payload is extended too.
  LogRecord req = row_record(3);
  req.portable_changes_enabled = req.portable_changes_required = true;
  ASSERT_TRUE(l.append(req).has_value());
  scanned = log::scan_frames(l.bytes());
  ASSERT_EQ(scanned->frames.size(), 3u);
  EXPECT_EQ(message(scanned->frames[2].portable_changes).end, l.bytes().size());
}

TEST(PortableLogical, EndOffsetIsStableAcrossVarintBoundaries) {
  // Frames whose end falls on either side of 16384 (two- and three-byte varints), first frames of
  // a generation (header included) and later ones, plain and encrypted.
  std::vector<uint8_t> key(32, 7);
  const std::shared_ptr<const storage::encryption::EncryptionContext> enc = storage::encryption::EncryptionContext::create(storage::encryption::CipherMode::Aes256Gcm,
                                                                  storage::encryption::EncryptionKey::from_bytes(key), 4096)
                       .value();
  for (auto ctx : {std::shared_ptr<const storage::encryption::EncryptionContext>(), enc}) {
    for (size_t cols = 16200; cols < 16400; cols += 7) {
      Log l(ctx);
      LogRecord r = row_record(1, cols);
      r.portable_changes = hex("62 01 74");
      ASSERT_TRUE(l.append(r).has_value());
      LogRecord r2 = row_record(2, cols - 16000);
      r2.portable_changes = hex("62 01 74");
      ASSERT_TRUE(l.append(r2).has_value());
      auto scanned = log::scan_frames(l.bytes(), ctx.get());
      ASSERT_TRUE(scanned.has_value()) << scanned.error().to_string();
      ASSERT_EQ(scanned->frames.size(), 2u);
      EXPECT_EQ(message(scanned->frames[0].portable_changes).end, scanned->frames[1].start) << cols;
      EXPECT_EQ(message(scanned->frames[1].portable_changes).end, l.bytes().size()) << cols;
    }
  }
}

TEST(PortableLogical, CapturingCommitCarriesThePayloadAndReplays) {
  auto io = std::make_shared<MemoryIO>();
  auto open = [&] {
    auto s = std::make_unique<MvStore>();
    s->durable = Storage::open(io, "db").value();
    EXPECT_TRUE(recover_logical_log(*s).has_value());
    return s;
  };
  auto commit = [&](MvStore& s, uint64_t tx, std::optional<PortableCapture> cap) {
    auto m = s.commit_tx(tx);
    if (cap) m.capture_portable_changes(std::move(*cap));
    for (;;) {
      auto r = m.poll();
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      if (r->is_io()) {
        ASSERT_TRUE(io->wait_for_completion(std::move(*r).take_io().completion).has_value());
        continue;
      }
      if (r->value()) break;
    }
  };
  auto store = open();
  // A commit without capture: a version-2 log of plain frames.
  uint64_t tx = *store->begin_tx();
  ASSERT_TRUE(store->insert(tx, Row::new_table_row(RowID{-3, 1}, {2, 1, 5}, 1)).has_value());
  commit(*store, tx, std::nullopt);
  // A capturing commit: a table made in it (its schema row) and rows of it and of the older table.
  tx = *store->begin_tx();
  ASSERT_TRUE(store->insert(tx, Row::new_table_row(RowID{-1, 1}, schema_record("table", "t", T), 5)).has_value());
  ASSERT_TRUE(store->insert(tx, Row::new_table_row(RowID{T, 1}, {2, 1, 7}, 1)).has_value());
  ASSERT_TRUE(store->insert(tx, Row::new_table_row(RowID{-3, 2}, {2, 1, 8}, 1)).has_value());
  ASSERT_TRUE(store->insert(tx, Row::new_table_row(RowID{-4, 1}, {2, 1, 9}, 1)).has_value());
  PortableCapture cap;
  cap.metadata = {{"b", "2"}, {"a", "1"}};
  cap.name_of = [](MVTableId id) -> std::optional<std::string> {
    if (id == -3) return "old";
    if (id == -4) return "sqlite_sequence";
    return std::nullopt;  // the new table is named by its schema row in the store
  };
  commit(*store, tx, cap);
  auto f = io->open_file("db-log", OpenFlags::Create, false).value();
  auto buf = std::make_shared<Buffer>(std::vector<uint8_t>(*f->size()));
  (void)f->pread(0, Completion::new_read(buf, [](ReadOutcome) { return std::optional<CompletionError>(); }));
  auto img = buf->as_slice();
  EXPECT_EQ(img[4], 3) << "upgraded before the capturing frame";
  auto scanned = log::scan_frames(std::vector<uint8_t>(img.begin(), img.end()));
  ASSERT_TRUE(scanned.has_value());
  ASSERT_EQ(scanned->frames.size(), 2u);
  const Message m = message(scanned->frames[1].portable_changes);
  EXPECT_EQ(m.end, img.size());
  // Metadata sorted by key; objects in the order the frame names them (new table, then the old);
  // the engine's own table is left out.
  EXPECT_EQ(m.rest, hex("62 01 61 62 01 31 62 01 62 62 01 32 62 01 74 62 03 6F 6C 64 "
                        "6A 04 08 03 10 04 6A 04 08 05 10 05 "
                        "72 04 08 00 10 01 72 04 08 02 10 03"));
  // Replayed at reopen, extended frame included.
  store.reset();
  store = open();
  const uint64_t r = *store->begin_tx();
  for (RowID id : {RowID{-3, 1}, RowID{-3, 2}, RowID{T, 1}, RowID{-4, 1}, RowID{-1, 1}})
    EXPECT_TRUE(store->read(r, id).value().has_value()) << id.debug_string();
  store->rollback_tx(r);

  // A capturing commit that cannot name a table fails; the log is unchanged.
  const uint64_t size = *f->size();
  tx = *store->begin_tx();
  ASSERT_TRUE(store->insert(tx, Row::new_table_row(RowID{-9, 1}, {2, 1, 1}, 1)).has_value());
  auto m2 = store->commit_tx(tx);
  m2.capture_portable_changes(PortableCapture{.metadata = {},
                                               .name_of = [](MVTableId) { return std::nullopt; },
                                               .key_of = nullptr,
                                               .key_from_sql = nullptr,
                                               .keys = {}});
  Result<IOResult<bool>> res = m2.poll();
  while (res && (res->is_io() || !res->value())) {
    if (res->is_io()) (void)io->wait_for_completion(std::move(*res).take_io().completion);
    res = m2.poll();
  }
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().to_string(), "Corrupt database: portable changes cannot resolve user data table id -9");
  store->rollback_tx(tx);
  EXPECT_EQ(*f->size(), size);
}

// The deletion of a row of a user table, committed by a capturing connection, carries the values
// of the table's key taken from the deleted row, and the rowid; the op entry's bytes, what the log
// reader gives back, the replay, and the two failures (which leave the log as it was).
TEST(PortableLogical, DeletedRowsCarryTheirKey) {
  using Key = PortableCapture::TableKey;
  using Col = PortableCapture::KeyColumn;
  const std::vector<uint8_t> row = record({Value::integer(7), Value::from_text("k")});  // 03 01 0F 07 6B
  struct Case {
    const char* name;
    int64_t rowid;
    bool capture;
    std::optional<Key> key;     // what the connection's schema says of table T
    const char* store_sql;      // non-null: T is known only by this schema row, dropped with the row
    std::string op;             // the op entry the frame must hold (hex)
    std::string pk;             // the primary-key record the reader gives back (hex)
    const char* error;          // non-null: the commit fails with this text
  } cases[] = {
      {"rowid table without a declared key", 5, true, Key{"t", {Col{"rowid", std::nullopt, true}}}, nullptr,
       "01 02 FE FF FF FF 01 05 07 0A 03 02 01 05 18 0A", "02 01 05", nullptr},
      {"composite key in key order", 5, true, Key{"t", {Col{"b", 1}, Col{"a", 0}}}, nullptr,
       "01 02 FE FF FF FF 01 05 09 0A 05 03 0F 01 6B 07 18 0A", "03 0F 01 6B 07", nullptr},
      {"negative rowid", -3, true, Key{"t", {Col{"a", 0}}}, nullptr,
       "01 02 FE FF FF FF 09 FF FF FF FF FF FF FF FF FD 07 0A 03 02 01 07 18 05", "02 01 07", nullptr},
      {"a table of the engine", 5, true, Key{"sqlite_sequence", {Col{"rowid", std::nullopt, true}}}, nullptr,
       "01 00 FE FF FF FF 01 05", "", nullptr},
      {"without capture", 5, false, Key{"t", {Col{"a", 0}}}, nullptr, "01 00 FE FF FF FF 01 05", "", nullptr},
      {"table dropped by the same transaction", 5, true, std::nullopt, "CREATE TABLE t(a, b PRIMARY KEY)",
       "01 02 FE FF FF FF 01 05 07 0A 03 02 0F 6B 18 0A", "02 0F 6B", nullptr},
      {"key column the table lacks", 5, true, Key{"t", {Col{"a", 0}, Col{"x", std::nullopt}}}, nullptr, "", "",
       "Internal error: primary key column x not found for table t"},
      {"key column the record lacks", 5, true, Key{"t", {Col{"c", 2}}}, nullptr, "", "",
       "Corrupt database: DELETE_TABLE record for t missing primary key column c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto io = std::make_shared<MemoryIO>();
    auto open = [&] {
      auto s = std::make_unique<MvStore>();
      s->durable = Storage::open(io, "db").value();
      EXPECT_TRUE(recover_logical_log(*s).has_value());
      return s;
    };
    auto log_image = [&] {
      auto f = io->open_file("db-log", OpenFlags::Create, false).value();
      auto buf = std::make_shared<Buffer>(std::vector<uint8_t>(*f->size()));
      (void)f->pread(0, Completion::new_read(buf, [](ReadOutcome) { return std::optional<CompletionError>(); }));
      auto s = buf->as_slice();
      return std::vector<uint8_t>(s.begin(), s.end());
    };
    auto commit = [&](MvStore& s, uint64_t tx, std::optional<PortableCapture> cap) -> Result<void> {
      auto m = s.commit_tx(tx);
      if (cap) m.capture_portable_changes(std::move(*cap));
      for (;;) {
        auto r = TRY(m.poll());
        if (r.is_io()) {
          TRY(io->wait_for_completion(std::move(r).take_io().completion));
          continue;
        }
        if (r.value()) return {};
      }
    };
    auto store = open();
    uint64_t tx = *store->begin_tx();
    if (c.store_sql) {
      ASSERT_TRUE(store->insert(tx, Row::new_table_row(RowID{-1, 1}, record({Value::from_text("table"), Value::from_text("t"),
                                                                              Value::from_text("t"), Value::integer(T),
                                                                              Value::from_text(c.store_sql)}), 5)).has_value());
    }
    ASSERT_TRUE(store->insert(tx, Row::new_table_row(RowID{T, c.rowid}, row, 2)).has_value());
    ASSERT_TRUE(commit(*store, tx, std::nullopt).has_value());
    const std::vector<uint8_t> before = log_image();

    tx = *store->begin_tx();
    ASSERT_TRUE(*store->delete_row(tx, RowID{T, c.rowid}));
    if (c.store_sql) { ASSERT_TRUE(*store->delete_row(tx, RowID{-1, 1})); }
    PortableCapture cap;
    cap.name_of = [&](MVTableId id) -> std::optional<std::string> {
      if (id == T && c.key) return c.key->table;
      return std::nullopt;
    };
    cap.key_of = [&](MVTableId id) -> std::optional<Key> { return id == T ? c.key : std::nullopt; };
    cap.key_from_sql = [&](std::string_view sql) -> std::optional<Key> {
      if (c.store_sql && sql == c.store_sql) return Key{"t", {Col{"b", 1}}};
      return std::nullopt;
    };
    auto done = commit(*store, tx, c.capture ? std::optional(cap) : std::nullopt);
    if (c.error) {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().to_string(), c.error);
      store->rollback_tx(tx);
      EXPECT_EQ(log_image(), before) << "nothing reaches the log";
      continue;
    }
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    const std::vector<uint8_t> img = log_image();
    const std::vector<uint8_t> op = hex(c.op);
    EXPECT_NE(std::search(img.begin() + long(before.size()), img.end(), op.begin(), op.end()), img.end())
        << "the frame holds the op entry " << c.op;
    // What the reader gives back: the key record (the rowid value is skipped).
    auto scanned = log::scan_frames(img);
    ASSERT_TRUE(scanned.has_value()) << scanned.error().to_string();
    ASSERT_EQ(scanned->frames.size(), 2u);
    const log::ParsedOp* del = nullptr;
    for (const log::ParsedOp& p : scanned->frames[1].ops)
      if (p.tag == log::OpTag::DeleteTableRow && p.table_id == T) del = &p;
    ASSERT_NE(del, nullptr);
    EXPECT_EQ(del->rowid, c.rowid);
    EXPECT_EQ(del->pk_record, hex(c.pk));
    EXPECT_TRUE(del->identity_record.empty());
    // Replayed at reopen: the row stays deleted.
    store.reset();
    store = open();
    const uint64_t r = *store->begin_tx();
    EXPECT_FALSE(store->read(r, RowID{T, c.rowid}).value().has_value());
    store->rollback_tx(r);
  }
}

}  // namespace
}  // namespace vantu::core::mvcc
