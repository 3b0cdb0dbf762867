// The data instructions end to end: hand-built programs create a table and an index in a database
// libsqlite3 made (WAL mode), insert rows and index entries, scan and seek them both ways, delete
// some, and commit through the log; libsqlite3 then reads the same rows and passes its integrity
// check. The same scenario with every I/O operation held pending must stop for I/O, resume each
// instruction and write the same files. Also: peers stay valid across writes, a failing statement
// inside an explicit transaction takes back only its own changes, corrupt content is Corrupt, and
// 16-bit operands refuse what they cannot hold.
#include <gtest/gtest.h>

#include <map>

#include "engine/io/fault.hpp"
#include "engine/io/memory.hpp"
#include "engine/storage/database/database.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/storage/testing/io_files.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"
#include "engine/storage/wal/wal.hpp"
#include "engine/vdbe/execute_data.hpp"
#include "engine/vdbe/vdbe_test_util.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;
using testing::show;
using Bytes = std::vector<uint8_t>;
using Rows = std::vector<std::vector<std::string>>;
constexpr uint32_t kPage = 1024;
constexpr uint64_t kNoCheck = Pager::kSchemaCookieUnknown;
constexpr int64_t kRows = 200;

// An empty database in WAL mode, its one commit (user_version) left in the log.
const std::pair<Bytes, Bytes>& origin() {
  static const std::pair<Bytes, Bytes> o = [] {
    peer::TempDir dir;
    const std::string path = dir.path() + "/o.db";
    {
      peer::Db lite(path, false);
      lite.exec(fmt::format("PRAGMA page_size={}; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0", kPage));
      sqlite3_db_config(lite.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      lite.exec("PRAGMA user_version=7");
    }
    return std::pair<Bytes, Bytes>(peer::read_file(path), peer::read_file(path + "-wal"));
  }();
  return o;
}

std::shared_ptr<const IndexInfo> index_info() {
  auto info = std::make_shared<IndexInfo>();
  info->key_info = {KeyInfo{}, KeyInfo{}};
  info->has_rowid = true;
  info->num_cols = 2;
  return info;
}

struct Outcome {
  Rows rows;
  std::string error;
  int io_stops = 0;
};

// One connection on "p.db" and its log, behind a fault back end.
struct Db {
  std::shared_ptr<FaultIO> io = std::make_shared<FaultIO>(std::make_shared<MemoryIO>());
  std::shared_ptr<storage::wal::WalFileShared> shared;
  std::shared_ptr<Pager> pager;
  std::shared_ptr<ConnectionCounters> conn = std::make_shared<ConnectionCounters>();

  // A second connection on the same files and log.
  explicit Db(Db& other) : io(other.io), shared(other.shared) { open(100000); }

  explicit Db(size_t cache_pages = 100000, const std::pair<Bytes, Bytes>& files = origin()) {
    peer::put_file(*io, "p.db", files.first);
    peer::put_file(*io, "p.db-wal", files.second);
    shared = storage::wal::WalFileShared::open_shared_if_exists(io, "p.db-wal", OpenFlags::Create).value();
    open(cache_pages);
  }
  void open(size_t cache_pages) {
    auto pool = storage::pager::BufferPool::begin_init(io, 1 << 20);
    EXPECT_TRUE(pool->finalize_with_page_size(kPage).has_value());
    auto file = io->open_file("p.db", OpenFlags::None, false).value();
    pager = std::make_shared<Pager>(std::make_shared<storage::DatabaseFile>(file), io, storage::pager::PageCache(cache_pages),
                                    pool, std::make_shared<storage::pager::InitLock>(),
                                    std::make_shared<storage::pager::InitPage1>());
    pager->set_page_size(kPage);
    pager->set_wal(std::make_shared<storage::wal::WalFile>(io, shared, pool));
  }

  Outcome run(Program p) {
    Statement stmt(std::move(p), pager, QueryMode::Normal);
    return drive(stmt);
  }
  Outcome drive(Statement& stmt) {
    Outcome out;
    for (int guard = 0; guard < 1000000; ++guard) {
      auto r = stmt.step();
      if (!r) {
        out.error = r.error().to_string();
        return out;
      }
      if (*r == StepResult::Done) return out;
      if (*r == StepResult::IO) {
        ++out.io_stops;
        if (auto s = io->step(); !s) {
          out.error = "io: " + s.error().to_string();
          return out;
        }
        continue;
      }
      if (*r != StepResult::Row) {
        out.error = "unexpected step result";
        return out;
      }
      std::vector<std::string> row;
      for (size_t i = 0; i < stmt.row_size(); ++i) row.push_back(show(stmt.row_value(i)));
      out.rows.push_back(std::move(row));
    }
    out.error = "program did not end";
    return out;
  }
  std::pair<Bytes, Bytes> files() { return {peer::get_file(*io, "p.db"), peer::get_file(*io, "p.db-wal")}; }
};

// What libsqlite3 reads from a database and log pair.
struct SqliteView {
  std::string integrity;
  std::vector<std::tuple<int64_t, int64_t, int64_t>> rows;  // rowid, a, b
  int64_t count_by_index = -1;
  std::string schema;
};

SqliteView sqlite_view(const std::pair<Bytes, Bytes>& f) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/ours.db";
  peer::write_file(path, f.first);
  peer::write_file(path + "-wal", f.second);
  peer::Db lite(path, false);
  SqliteView v;
  for (auto& r : lite.rows("PRAGMA integrity_check")) v.integrity += (v.integrity.empty() ? "" : "\n") + r[0].bytes;
  for (auto& r : lite.rows("SELECT type, name, tbl_name FROM sqlite_schema ORDER BY name"))
    v.schema += r[0].bytes + " " + r[1].bytes + " " + r[2].bytes + ";";
  if (v.schema.find("table t t") == std::string::npos) return v;
  for (auto& r : lite.rows("SELECT rowid, a, b FROM t ORDER BY rowid")) v.rows.emplace_back(r[0].i, r[1].i, r[2].i);
  if (v.schema.find("index t_b t") != std::string::npos)
    v.count_by_index = std::stoll(lite.scalar_text("SELECT count(*) FROM t INDEXED BY t_b WHERE b >= 0"));
  return v;
}

// The rows the scenario leaves: a = rowid = i, b = i * 37 % 101; `deleted` drops every third.
std::vector<std::tuple<int64_t, int64_t, int64_t>> model(bool deleted) {
  std::vector<std::tuple<int64_t, int64_t, int64_t>> out;
  for (int64_t i = 1; i <= kRows; ++i)
    if (!deleted || i % 3 != 0) out.emplace_back(i, i, i * 37 % 101);
  return out;
}

// A program with the usual frame: Init, the body, Halt, the Transaction (write when asked).
template <class Body>
Program build(Db& db, bool write, Body&& body, CursorID* table = nullptr, CursorID* index = nullptr) {
  ProgramBuilder b;
  b.prologue();
  if (write) b.begin_write_on_database(0, kNoCheck);
  else b.begin_read_on_database(0, kNoCheck);
  CursorID t = b.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  CursorID i = b.alloc_cursor_id(CursorType::BTreeIndexInfo(index_info()));
  if (table) *table = t;
  if (index) *index = i;
  body(b, t, i);
  b.epilogue();
  return b.build_program(db.conn, true, "");
}

BranchOffset here(ProgramBuilder& b) {
  BranchOffset l = b.allocate_label();
  b.preassign_label_to_next_insn(l);
  return l;
}

// CREATE TABLE t(a INTEGER, b INTEGER); CREATE INDEX t_b ON t(b): the two trees and their schema rows.
Program create_program(Db& db) {
  return build(db, true, [](ProgramBuilder& b, CursorID, CursorID) {
    CursorID schema = b.alloc_cursor_id(CursorType::BTreeTable(nullptr));
    uint32_t root_t = b.alloc_register(), root_i = b.alloc_register(), rowid = b.alloc_register();
    uint32_t row = b.alloc_registers(5), rec = b.alloc_register();
    b.emit_insn(insn::CreateBtree{.db = 0, .root = root_t, .flags = 1});
    b.emit_insn(insn::CreateBtree{.db = 0, .root = root_i, .flags = 2});
    b.emit_insn(insn::OpenWrite{.cursor_id = schema, .root_page = RegisterOrLiteral::Literal(1), .db = 0});
    auto schema_row = [&](const char* type, const char* name, uint32_t root, const char* sql) {
      b.emit_insn(insn::NewRowid{.cursor = schema, .rowid_reg = rowid, .prev_largest_reg = 0});
      b.emit_insn(insn::String8{.value = type, .dest = row});
      b.emit_insn(insn::String8{.value = name, .dest = row + 1});
      b.emit_insn(insn::String8{.value = "t", .dest = row + 2});
      b.emit_insn(insn::Copy{.src_reg = root, .dst_reg = row + 3, .extra_amount = 0});
      b.emit_insn(insn::String8{.value = sql, .dest = row + 4});
      EXPECT_TRUE(b.emit_make_record(row, 5, rec).has_value());
      b.emit_insn(insn::Insert{.cursor = schema, .key_reg = rowid, .record_reg = rec, .flag = InsertFlags(0), .table_name = ""});
    };
    schema_row("table", "t", root_t, "CREATE TABLE t(a INTEGER, b INTEGER)");
    schema_row("index", "t_b", root_i, "CREATE INDEX t_b ON t(b)");
    b.emit_insn(insn::SetCookie{.db = 0, .cookie = Cookie::SchemaVersion, .value = 1, .p5 = 0});
    b.emit_insn(insn::SetCookie{.db = 0, .cookie = Cookie::DatabaseFormat, .value = 4, .p5 = 0});
    b.emit_insn(insn::ResultRow{.start_reg = root_t, .count = 2});
  });
}

// Rows 1..kRows: a = i, b = i * 37 % 101, with the index entry (b, rowid) of each.
Program insert_program(Db& db, int64_t root_t, int64_t root_i, int64_t first = 1, int64_t last = kRows) {
  return build(db, true, [&](ProgramBuilder& b, CursorID t, CursorID ix) {
    uint32_t i = b.alloc_register(), n = b.alloc_register(), k37 = b.alloc_register(), k101 = b.alloc_register();
    uint32_t rowid = b.alloc_register(), ab = b.alloc_registers(2), rec = b.alloc_register(), key = b.alloc_registers(2);
    uint32_t irec = b.alloc_register();
    b.emit_insn(insn::OpenWrite{.cursor_id = t, .root_page = RegisterOrLiteral::Literal(root_t), .db = 0});
    b.emit_insn(insn::OpenWrite{.cursor_id = ix, .root_page = RegisterOrLiteral::Literal(root_i), .db = 0});
    b.emit_insn(insn::Integer{.value = first, .dest = i});
    b.emit_insn(insn::Integer{.value = last, .dest = n});
    b.emit_insn(insn::Integer{.value = 37, .dest = k37});
    b.emit_insn(insn::Integer{.value = 101, .dest = k101});
    BranchOffset loop = here(b);
    b.emit_insn(insn::NewRowid{.cursor = t, .rowid_reg = rowid, .prev_largest_reg = 0});
    b.emit_insn(insn::Copy{.src_reg = i, .dst_reg = ab, .extra_amount = 0});
    b.emit_insn(insn::Multiply{.lhs = i, .rhs = k37, .dest = ab + 1});
    b.emit_insn(insn::Remainder{.lhs = ab + 1, .rhs = k101, .dest = ab + 1});
    EXPECT_TRUE(b.emit_make_record(ab, 2, rec).has_value());
    b.emit_insn(insn::Insert{.cursor = t, .key_reg = rowid, .record_reg = rec, .flag = InsertFlags(0), .table_name = "t"});
    b.emit_insn(insn::Copy{.src_reg = ab + 1, .dst_reg = key, .extra_amount = 0});
    b.emit_insn(insn::Copy{.src_reg = rowid, .dst_reg = key + 1, .extra_amount = 0});
    EXPECT_TRUE(b.emit_make_record(key, 2, irec).has_value());
    b.emit_insn(insn::IdxInsert{.cursor_id = ix, .record_reg = irec, .unpacked_start = key, .unpacked_count = 2, .flags = 0});
    b.emit_insn(insn::AddImm{.reg = i, .value = 1});
    b.emit_insn(insn::Le{.lhs = i, .rhs = n, .target_pc = loop});
  });
}

// Every row (rowid, a, b) through the table, forwards or backwards.
Program scan_program(Db& db, int64_t root_t, bool backwards) {
  return build(db, false, [&](ProgramBuilder& b, CursorID t, CursorID) {
    uint32_t out = b.alloc_registers(3);
    BranchOffset end = b.allocate_label();
    b.emit_insn(insn::OpenRead{.cursor_id = t, .root_page = RegisterOrLiteral::Literal(root_t), .db = 0});
    if (backwards) b.emit_insn(insn::Last{.cursor_id = t, .pc_if_empty = end});
    else b.emit_insn(insn::Rewind{.cursor_id = t, .pc_if_empty = end});
    BranchOffset loop = here(b);
    b.emit_insn(insn::RowId{.cursor_id = t, .dest = out});
    b.emit_insn(insn::Column{.cursor_id = t, .column = 0, .dest = out + 1});
    b.emit_insn(insn::Column{.cursor_id = t, .column = 1, .dest = out + 2});
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = 3});
    if (backwards) b.emit_insn(insn::Prev{.cursor_id = t, .pc_if_prev = loop});
    else b.emit_insn(insn::Next{.cursor_id = t, .pc_if_next = loop});
    b.preassign_label_to_next_insn(end);
  });
}

// Rows with lo <= b <= hi through the index (b, rowid, a): forwards with SeekGE/IdxGT and
// SeekRowid, backwards with SeekLE/IdxLT and DeferredSeek.
Program range_program(Db& db, int64_t root_t, int64_t root_i, int64_t lo, int64_t hi, bool backwards) {
  return build(db, false, [&](ProgramBuilder& b, CursorID t, CursorID ix) {
    uint32_t klo = b.alloc_register(), khi = b.alloc_register(), out = b.alloc_registers(3);
    BranchOffset end = b.allocate_label(), skip = b.allocate_label();
    b.emit_insn(insn::OpenRead{.cursor_id = t, .root_page = RegisterOrLiteral::Literal(root_t), .db = 0});
    b.emit_insn(insn::OpenRead{.cursor_id = ix, .root_page = RegisterOrLiteral::Literal(root_i), .db = 0});
    b.emit_insn(insn::Integer{.value = lo, .dest = klo});
    b.emit_insn(insn::Integer{.value = hi, .dest = khi});
    if (backwards)
      b.emit_insn(insn::SeekLE{.is_index = true, .cursor_id = ix, .start_reg = khi, .num_regs = 1, .target_pc = end, .eq_only = false});
    else
      b.emit_insn(insn::SeekGE{.is_index = true, .cursor_id = ix, .start_reg = klo, .num_regs = 1, .target_pc = end, .eq_only = false});
    BranchOffset loop = here(b);
    if (backwards) b.emit_insn(insn::IdxLT{.cursor_id = ix, .start_reg = klo, .num_regs = 1, .target_pc = end});
    else b.emit_insn(insn::IdxGT{.cursor_id = ix, .start_reg = khi, .num_regs = 1, .target_pc = end});
    b.emit_insn(insn::Column{.cursor_id = ix, .column = 0, .dest = out});
    b.emit_insn(insn::IdxRowId{.cursor_id = ix, .dest = out + 1});
    if (backwards) {
      b.emit_insn(insn::DeferredSeek{.index_cursor_id = ix, .table_cursor_id = t});
    } else {
      b.emit_insn(insn::SeekRowid{.cursor_id = t, .src_reg = out + 1, .target_pc = skip});
    }
    b.emit_insn(insn::Column{.cursor_id = t, .column = 0, .dest = out + 2});
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = 3});
    b.preassign_label_to_next_insn(skip);
    if (backwards) b.emit_insn(insn::Prev{.cursor_id = ix, .pc_if_prev = loop});
    else b.emit_insn(insn::Next{.cursor_id = ix, .pc_if_next = loop});
    b.preassign_label_to_next_insn(end);
  });
}

// Deletes every row whose a is a multiple of 3, with its index entry.
Program delete_program(Db& db, int64_t root_t, int64_t root_i) {
  return build(db, true, [&](ProgramBuilder& b, CursorID t, CursorID ix) {
    uint32_t a = b.alloc_register(), three = b.alloc_register(), m = b.alloc_register(), key = b.alloc_registers(2);
    BranchOffset end = b.allocate_label(), keep = b.allocate_label();
    b.emit_insn(insn::OpenWrite{.cursor_id = t, .root_page = RegisterOrLiteral::Literal(root_t), .db = 0});
    b.emit_insn(insn::OpenWrite{.cursor_id = ix, .root_page = RegisterOrLiteral::Literal(root_i), .db = 0});
    b.emit_insn(insn::Integer{.value = 3, .dest = three});
    b.emit_insn(insn::Rewind{.cursor_id = t, .pc_if_empty = end});
    BranchOffset loop = here(b);
    b.emit_insn(insn::Column{.cursor_id = t, .column = 0, .dest = a});
    b.emit_insn(insn::Remainder{.lhs = a, .rhs = three, .dest = m});
    b.emit_insn(insn::If{.reg = m, .target_pc = keep, .jump_if_null = false});
    b.emit_insn(insn::Column{.cursor_id = t, .column = 1, .dest = key});
    b.emit_insn(insn::RowId{.cursor_id = t, .dest = key + 1});
    b.emit_insn(insn::IdxDelete{.start_reg = key, .num_regs = 2, .cursor_id = ix, .raise_error_if_no_matching_entry = true});
    b.emit_insn(insn::Delete{.cursor_id = t, .table_name = "t", .is_part_of_update = false});
    b.preassign_label_to_next_insn(keep);
    b.emit_insn(insn::Next{.cursor_id = t, .pc_if_next = loop});
    b.preassign_label_to_next_insn(end);
  });
}

Program count_program(Db& db, int64_t root_t) {
  return build(db, false, [&](ProgramBuilder& b, CursorID t, CursorID) {
    uint32_t n = b.alloc_register();
    b.emit_insn(insn::OpenRead{.cursor_id = t, .root_page = RegisterOrLiteral::Literal(root_t), .db = 0});
    b.emit_insn(insn::Count{.cursor_id = t, .target_reg = n, .exact = true});
    b.emit_insn(insn::ResultRow{.start_reg = n, .count = 1});
  });
}

// Existence tests on the table and the index, header reads, the integrity check and ParseSchema.
Program probe_program(Db& db, int64_t root_t, int64_t root_i) {
  return build(db, false, [&](ProgramBuilder& b, CursorID t, CursorID ix) {
    uint32_t k = b.alloc_register(), out = b.alloc_registers(3);
    b.emit_insn(insn::OpenRead{.cursor_id = t, .root_page = RegisterOrLiteral::Literal(root_t), .db = 0});
    b.emit_insn(insn::OpenRead{.cursor_id = ix, .root_page = RegisterOrLiteral::Literal(root_i), .db = 0});
    for (int64_t id : {10, 9}) {
      BranchOffset miss = b.allocate_label(), done = b.allocate_label();
      b.emit_insn(insn::Integer{.value = id, .dest = k});
      b.emit_insn(insn::NotExists{.cursor = t, .rowid_reg = k, .target_pc = miss});
      b.emit_insn(insn::Column{.cursor_id = t, .column = 1, .dest = out, .default_ = std::nullopt});
      b.emit_insn(insn::Goto{.target_pc = done});
      b.preassign_label_to_next_insn(miss);
      b.emit_insn(insn::Null{.dest = out, .dest_end = std::nullopt});
      b.preassign_label_to_next_insn(done);
      b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
    }
    for (int64_t key : {36, 200}) {
      BranchOffset found = b.allocate_label(), done = b.allocate_label();
      b.emit_insn(insn::Integer{.value = key, .dest = k});
      b.emit_insn(insn::Found{.cursor_id = ix, .target_pc = found, .record_reg = k, .num_regs = 1});
      b.emit_insn(insn::Null{.dest = out, .dest_end = std::nullopt});
      b.emit_insn(insn::Goto{.target_pc = done});
      b.preassign_label_to_next_insn(found);
      b.emit_insn(insn::IdxRowId{.cursor_id = ix, .dest = out});
      b.preassign_label_to_next_insn(done);
      b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
    }
    b.emit_insn(insn::ReadCookie{.db = 0, .dest = out, .cookie = Cookie::SchemaVersion});
    b.emit_insn(insn::PageCount{.db = 0, .dest = out + 1});
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = 2});
    b.emit_insn(insn::IntegrityCk{.db = 0, .max_errors = 10, .roots = {1, root_t, root_i}, .dropped_roots = {}, .message_register = out});
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
    b.emit_insn(insn::ParseSchema{.db = 0, .where_clause = std::nullopt});
  });
}

// Deletes the schema rows whose name column (1) is `object_name`, through `schema` opened for writing
// on page 1; closes the cursor.
void emit_delete_schema_rows(ProgramBuilder& b, CursorID schema, const char* object_name) {
  uint32_t name = b.alloc_register(), want = b.alloc_register();
  BranchOffset keep = b.allocate_label(), done = b.allocate_label();
  b.emit_insn(insn::OpenWrite{.cursor_id = schema, .root_page = RegisterOrLiteral::Literal(1), .db = 0});
  b.emit_insn(insn::String8{.value = object_name, .dest = want});
  b.emit_insn(insn::Rewind{.cursor_id = schema, .pc_if_empty = done});
  BranchOffset loop = here(b);
  b.emit_insn(insn::Column{.cursor_id = schema, .column = 1, .dest = name, .default_ = std::nullopt});
  b.emit_insn(insn::Ne{.lhs = name, .rhs = want, .target_pc = keep, .flags = CmpInsFlags(), .collation = std::nullopt});
  b.emit_insn(insn::Delete{.cursor_id = schema, .table_name = "", .is_part_of_update = false});
  b.preassign_label_to_next_insn(keep);
  b.emit_insn(insn::Next{.cursor_id = schema, .pc_if_next = loop});
  b.preassign_label_to_next_insn(done);
  b.emit_insn(insn::Close{.cursor_id = schema});
}

// Empties the table, and destroys the index with its schema row.
Program removal_program(Db& db, int64_t root_t, int64_t root_i) {
  return build(db, true, [&](ProgramBuilder& b, CursorID schema, CursorID) {
    uint32_t moved = b.alloc_register();
    emit_delete_schema_rows(b, schema, "t_b");
    b.emit_insn(insn::SetCookie{.db = 0, .cookie = Cookie::SchemaVersion, .value = 2, .p5 = 0});
    b.emit_insn(insn::ClearBtree{.db = 0, .root = root_t});
    b.emit_insn(insn::Destroy{.db = 0, .root = root_i, .former_root_reg = moved, .is_temp = false});
    b.emit_insn(insn::ResultRow{.start_reg = moved, .count = 1});
  });
}

Rows shown(const std::vector<std::tuple<int64_t, int64_t, int64_t>>& m) {
  Rows out;
  for (auto [id, a, b] : m) out.push_back({fmt::format("int {}", id), fmt::format("int {}", a), fmt::format("int {}", b)});
  return out;
}

// Index rows (b, rowid, a) with lo <= b <= hi, in index order.
Rows index_range(const std::vector<std::tuple<int64_t, int64_t, int64_t>>& m, int64_t lo, int64_t hi, bool backwards) {
  std::map<std::pair<int64_t, int64_t>, int64_t> sorted;
  for (auto [id, a, b] : m)
    if (b >= lo && b <= hi) sorted[{b, id}] = a;
  Rows out;
  for (auto& [k, a] : sorted) out.push_back({fmt::format("int {}", k.first), fmt::format("int {}", k.second), fmt::format("int {}", a)});
  if (backwards) std::reverse(out.begin(), out.end());
  return out;
}

struct Scenario {
  std::vector<Outcome> outcomes;
  std::pair<Bytes, Bytes> files;
  int io_stops = 0;
};

// create, insert, scans, range seeks, delete, scan, count; each program its own auto-commit
// statement.
Scenario run_scenario(bool hold_io, size_t cache_pages, bool with_removal = false) {
  Scenario s;
  std::pair<Bytes, Bytes> files = origin();
  // Each program runs on a new connection over the files the last one left, so that it reads its
  // pages from the file and the log.
  auto step = [&](auto make) -> const Outcome& {
    Db db(cache_pages, files);
    db.io->set_pending(hold_io);
    s.outcomes.push_back(db.run(make(db)));
    s.io_stops += s.outcomes.back().io_stops;
    EXPECT_EQ(s.outcomes.back().error, "") << "program " << s.outcomes.size();
    EXPECT_EQ(db.conn->tx_state, TxState::None);
    EXPECT_EQ(db.conn->n_active_statements, 0);
    EXPECT_EQ(db.conn->n_running_statements, 0);
    db.io->set_pending(false);
    files = db.files();
    return s.outcomes.back();
  };
  const Outcome& created = step([](Db& db) { return create_program(db); });
  if (created.rows.size() != 1) return s;
  const int64_t root_t = std::stoll(created.rows[0][0].substr(4)), root_i = std::stoll(created.rows[0][1].substr(4));
  step([&](Db& db) { return insert_program(db, root_t, root_i); });
  step([&](Db& db) { return scan_program(db, root_t, false); });
  step([&](Db& db) { return scan_program(db, root_t, true); });
  step([&](Db& db) { return range_program(db, root_t, root_i, 10, 14, false); });
  step([&](Db& db) { return range_program(db, root_t, root_i, 10, 14, true); });
  step([&](Db& db) { return delete_program(db, root_t, root_i); });
  step([&](Db& db) { return scan_program(db, root_t, false); });
  step([&](Db& db) { return range_program(db, root_t, root_i, 0, 100, false); });
  step([&](Db& db) { return count_program(db, root_t); });
  if (with_removal) {
    step([&](Db& db) { return probe_program(db, root_t, root_i); });
    step([&](Db& db) { return removal_program(db, root_t, root_i); });
    step([&](Db& db) { return count_program(db, root_t); });
  }
  s.files = files;
  return s;
}

TEST(DataInstructions, HandBuiltProgramsWriteWhatSqliteReads) {
  Scenario s = run_scenario(false, 100000);
  ASSERT_EQ(s.outcomes.size(), 10u);
  const auto all = model(false), kept = model(true);
  Rows forward = shown(all), backward = forward;
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(s.outcomes[2].rows, forward);
  EXPECT_EQ(s.outcomes[3].rows, backward);
  EXPECT_EQ(s.outcomes[4].rows, index_range(all, 10, 14, false));
  EXPECT_EQ(s.outcomes[5].rows, index_range(all, 10, 14, true));
  EXPECT_FALSE(s.outcomes[4].rows.empty());
  EXPECT_EQ(s.outcomes[7].rows, shown(kept));
  EXPECT_EQ(s.outcomes[8].rows, index_range(kept, 0, 100, false));
  EXPECT_EQ(s.outcomes[9].rows, (Rows{{fmt::format("int {}", kept.size())}}));

  SqliteView v = sqlite_view(s.files);
  EXPECT_EQ(v.integrity, "ok");
  EXPECT_EQ(v.schema, "table t t;index t_b t;");
  EXPECT_EQ(v.rows, kept);
  EXPECT_EQ(v.count_by_index, int64_t(kept.size()));
  EXPECT_EQ(s.files.first, origin().first) << "every commit goes to the log";
}

// Every read held pending (and a cache small enough that pages are read again in the middle of
// writes): each instruction stops for I/O, resumes, and the files come out the same.
TEST(DataInstructions, EveryInstructionResumesAfterPendingIO) {
  Scenario plain = run_scenario(false, 100000, true);
  Scenario held = run_scenario(true, 8, true);
  ASSERT_EQ(plain.outcomes.size(), 13u);
  const Rows& probed = plain.outcomes[10].rows;
  ASSERT_EQ(probed.size(), 6u);
  EXPECT_EQ(Rows(probed.begin(), probed.begin() + 4), (Rows{{"int 67"}, {"NULL"}, {"int 31"}, {"NULL"}}));
  EXPECT_EQ(probed[4][0], "int 1") << "schema version";
  EXPECT_EQ(probed[5], (std::vector<std::string>{"NULL"})) << "integrity check findings";
  EXPECT_EQ(plain.outcomes[11].rows, (Rows{{"int 0"}}));
  EXPECT_EQ(plain.outcomes[12].rows, (Rows{{"int 0"}}));
  ASSERT_EQ(held.outcomes.size(), plain.outcomes.size());
  for (size_t i = 0; i < plain.outcomes.size(); ++i) {
    EXPECT_EQ(held.outcomes[i].rows, plain.outcomes[i].rows) << "program " << i;
    EXPECT_GT(held.outcomes[i].io_stops, 0) << "program " << i;
  }
  EXPECT_TRUE(held.files == plain.files);
  SqliteView v = sqlite_view(held.files);
  EXPECT_EQ(v.integrity, "ok");
  EXPECT_EQ(v.schema, "table t t;");
}


// The database after the create and insert programs, with its two roots.
struct Loaded {
  std::pair<Bytes, Bytes> files;
  int64_t root_t = 0, root_i = 0;
};
const Loaded& loaded() {
  static const Loaded l = [] {
    Loaded l;
    Db db;
    Outcome c = db.run(create_program(db));
    EXPECT_EQ(c.error, "");
    l.root_t = std::stoll(c.rows.at(0).at(0).substr(4));
    l.root_i = std::stoll(c.rows.at(0).at(1).substr(4));
    EXPECT_EQ(db.run(insert_program(db, l.root_t, l.root_i)).error, "");
    l.files = db.files();
    return l;
  }();
  return l;
}

Program auto_commit_program(Db& db, bool auto_commit, bool rollback) {
  ProgramBuilder b;
  b.prologue();
  b.emit_insn(insn::AutoCommit{.auto_commit = auto_commit, .rollback = rollback});
  b.epilogue();
  return b.build_program(db.conn, false, "");
}

// A cursor standing on a row keeps its place while another cursor on the same tree inserts enough
// rows to split pages and deletes the rows on both sides of it.
TEST(DataInstructions, PeerCursorsStayValidAcrossWrites) {
  const Loaded& l = loaded();
  Db db(100000, l.files);
  Program p = build(db, true, [&](ProgramBuilder& b, CursorID t, CursorID) {
    CursorID peer = b.alloc_cursor_id(CursorType::BTreeTable(nullptr));
    uint32_t k = b.alloc_register(), n = b.alloc_register(), rowid = b.alloc_register(), big = b.alloc_register();
    uint32_t rec = b.alloc_register(), out = b.alloc_registers(2);
    BranchOffset miss = b.allocate_label();
    b.emit_insn(insn::OpenWrite{.cursor_id = t, .root_page = RegisterOrLiteral::Literal(l.root_t), .db = 0});
    b.emit_insn(insn::OpenRead{.cursor_id = peer, .root_page = RegisterOrLiteral::Literal(l.root_t), .db = 0});
    b.emit_insn(insn::Integer{.value = 50, .dest = k});
    b.emit_insn(insn::SeekRowid{.cursor_id = peer, .src_reg = k, .target_pc = miss});
    b.emit_insn(insn::Blob{.value = Bytes(300, 0xAB), .dest = big});
    EXPECT_TRUE(b.emit_make_record(big, 1, rec).has_value());
    b.emit_insn(insn::Integer{.value = 60, .dest = n});
    BranchOffset loop = here(b), after = b.allocate_label();
    b.emit_insn(insn::NewRowid{.cursor = t, .rowid_reg = rowid, .prev_largest_reg = 0});
    b.emit_insn(insn::Insert{.cursor = t, .key_reg = rowid, .record_reg = rec, .flag = InsertFlags(0), .table_name = "t"});
    b.emit_insn(insn::DecrJumpZero{.reg = n, .target_pc = after});
    b.emit_insn(insn::Goto{.target_pc = loop});
    b.preassign_label_to_next_insn(after);
    for (int64_t gone : {49, 51}) {
      b.emit_insn(insn::Integer{.value = gone, .dest = k});
      b.emit_insn(insn::NotExists{.cursor = t, .rowid_reg = k, .target_pc = miss});
      b.emit_insn(insn::Delete{.cursor_id = t, .table_name = "t", .is_part_of_update = false});
    }
    b.emit_insn(insn::RowId{.cursor_id = peer, .dest = out});
    b.emit_insn(insn::Column{.cursor_id = peer, .column = 0, .dest = out + 1});
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = 2});
    // Next and Prev continue at the following instruction either way.
    BranchOffset moved = b.allocate_label();
    b.emit_insn(insn::Next{.cursor_id = peer, .pc_if_next = moved});
    b.preassign_label_to_next_insn(moved);
    b.emit_insn(insn::RowId{.cursor_id = peer, .dest = out});
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
    BranchOffset back = b.allocate_label();
    b.emit_insn(insn::Prev{.cursor_id = peer, .pc_if_prev = back});
    b.preassign_label_to_next_insn(back);
    b.emit_insn(insn::RowId{.cursor_id = peer, .dest = out});
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
    b.preassign_label_to_next_insn(miss);
  });
  Outcome o = db.run(std::move(p));
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.rows, (Rows{{"int 50", "int 50"}, {"int 52"}, {"int 50"}}));
}

// Writes row `written` of the loaded table as (a, written * 37 % 101) through Insert, and its index
// entry when the row is new (past the loaded rows).
void emit_row_write(ProgramBuilder& b, CursorID t, CursorID ix, int64_t written, int64_t a) {
  const uint32_t k = b.alloc_register(), ab = b.alloc_registers(2), rec = b.alloc_register();
  const uint32_t key = b.alloc_registers(2), irec = b.alloc_register();
  b.emit_insn(insn::Integer{.value = a, .dest = ab});
  b.emit_insn(insn::Integer{.value = written * 37 % 101, .dest = ab + 1});
  EXPECT_TRUE(b.emit_make_record(ab, 2, rec).has_value());
  b.emit_insn(insn::Integer{.value = written, .dest = k});
  b.emit_insn(insn::Insert{.cursor = t, .key_reg = k, .record_reg = rec, .flag = InsertFlags(0), .table_name = "t"});
  if (written > kRows) {
    b.emit_insn(insn::Copy{.src_reg = ab + 1, .dst_reg = key, .extra_amount = 0});
    b.emit_insn(insn::Copy{.src_reg = k, .dst_reg = key + 1, .extra_amount = 0});
    EXPECT_TRUE(b.emit_make_record(key, 2, irec).has_value());
    b.emit_insn(insn::IdxInsert{.cursor_id = ix, .record_reg = irec, .unpacked_start = key, .unpacked_count = 2, .flags = 0});
  }
}

// The loaded table with each case's row `written` set to `a` (emit_row_write's rows), as libsqlite3
// reads it: sound, and every row also found through the index.
template <class Case, size_t N>
void expect_rows_written(Db& db, const Case (&cases)[N]) {
  auto want = model(false);
  for (const Case& c : cases) {
    if (c.written > kRows) want.emplace_back(c.written, c.a, c.written * 37 % 101);
    else std::get<1>(want[size_t(c.written - 1)]) = c.a;
  }
  SqliteView v = sqlite_view(db.files());
  EXPECT_EQ(v.integrity, "ok");
  EXPECT_EQ(v.rows, want);
  EXPECT_EQ(v.count_by_index, int64_t(want.size()));
}

// An Insert through a table cursor standing on a row whose payload a Column read located writes
// over that row only when its key is that row's rowid: another key, of a row elsewhere or of no row
// yet, is sought as usual and the row read stays as it was.
TEST(DataInstructions, InsertAfterReadingARowOverwritesOnlyThatRow) {
  const Loaded& l = loaded();
  Db db(100000, l.files);
  struct Case { int64_t read, written, a; } cases[] = {{5, 5, 1000}, {6, 150, 2000}, {7, 500, 3000}, {199, 200, 4000}};
  Program p = build(db, true, [&](ProgramBuilder& b, CursorID t, CursorID ix) {
    uint32_t k = b.alloc_register(), col = b.alloc_register();
    BranchOffset miss = b.allocate_label();
    b.emit_insn(insn::OpenWrite{.cursor_id = t, .root_page = RegisterOrLiteral::Literal(l.root_t), .db = 0});
    b.emit_insn(insn::OpenWrite{.cursor_id = ix, .root_page = RegisterOrLiteral::Literal(l.root_i), .db = 0});
    for (const Case& c : cases) {
      b.emit_insn(insn::Integer{.value = c.read, .dest = k});
      b.emit_insn(insn::SeekRowid{.cursor_id = t, .src_reg = k, .target_pc = miss});
      b.emit_insn(insn::Column{.cursor_id = t, .column = 1, .dest = col});
      emit_row_write(b, t, ix, c.written, c.a);
    }
    b.preassign_label_to_next_insn(miss);
  });
  ASSERT_EQ(db.run(std::move(p)).error, "");
  expect_rows_written(db, cases);
}

// An Insert with the cursor on the table's last row, as NewRowid leaves it (the row's payload not
// read): a key before that row lands in its own place, the last row's key writes over the last row
// alone, and keys past it are appended.
TEST(DataInstructions, InsertAfterNewRowidPlacesEachKeyWhereItBelongs) {
  const Loaded& l = loaded();
  Db db(100000, l.files);
  struct Case { int64_t written, a; } cases[] = {{150, 1000}, {kRows, 2000}, {kRows + 1, 3000}, {kRows + 50, 4000}};
  Program p = build(db, true, [&](ProgramBuilder& b, CursorID t, CursorID ix) {
    uint32_t fresh = b.alloc_register();
    b.emit_insn(insn::OpenWrite{.cursor_id = t, .root_page = RegisterOrLiteral::Literal(l.root_t), .db = 0});
    b.emit_insn(insn::OpenWrite{.cursor_id = ix, .root_page = RegisterOrLiteral::Literal(l.root_i), .db = 0});
    for (const Case& c : cases) {
      b.emit_insn(insn::NewRowid{.cursor = t, .rowid_reg = fresh, .prev_largest_reg = 0});
      emit_row_write(b, t, ix, c.written, c.a);
    }
  });
  ASSERT_EQ(db.run(std::move(p)).error, "");
  expect_rows_written(db, cases);
}

// Inside BEGIN ... COMMIT a statement that fails after inserting, deleting and changing the header
// takes back exactly its own changes; the statement before it and the commit stand.
TEST(DataInstructions, FailingStatementInExplicitTransactionUndoesOnlyItsOwnChanges) {
  const Loaded& l = loaded();
  Db db(100000, l.files);
  ASSERT_EQ(db.run(auto_commit_program(db, false, false)).error, "");
  EXPECT_FALSE(db.conn->autocommit);
  ASSERT_EQ(db.run(insert_program(db, l.root_t, l.root_i, 201, 210)).error, "");
  // Rows 211..260, row 5 and its index entry deleted, user_version changed, then a constraint halt.
  {
    ProgramBuilder b;
    b.prologue();
    b.begin_write_on_database(0, kNoCheck);
    CursorID t = b.alloc_cursor_id(CursorType::BTreeTable(nullptr));
    CursorID ix = b.alloc_cursor_id(CursorType::BTreeIndexInfo(index_info()));
    uint32_t k = b.alloc_register(), key = b.alloc_registers(2), i = b.alloc_register(), rowid = b.alloc_register();
    uint32_t rec = b.alloc_register(), irec = b.alloc_register(), ab = b.alloc_registers(2);
    BranchOffset gone = b.allocate_label();
    b.emit_insn(insn::OpenWrite{.cursor_id = t, .root_page = RegisterOrLiteral::Literal(l.root_t), .db = 0});
    b.emit_insn(insn::OpenWrite{.cursor_id = ix, .root_page = RegisterOrLiteral::Literal(l.root_i), .db = 0});
    b.emit_insn(insn::Integer{.value = 211, .dest = i});
    BranchOffset loop = here(b);
    b.emit_insn(insn::NewRowid{.cursor = t, .rowid_reg = rowid, .prev_largest_reg = 0});
    b.emit_insn(insn::Copy{.src_reg = i, .dst_reg = ab, .extra_amount = 1});
    EXPECT_TRUE(b.emit_make_record(ab, 2, rec).has_value());
    b.emit_insn(insn::Insert{.cursor = t, .key_reg = rowid, .record_reg = rec, .flag = InsertFlags(0), .table_name = "t"});
    b.emit_insn(insn::Copy{.src_reg = i, .dst_reg = key, .extra_amount = 0});
    b.emit_insn(insn::Copy{.src_reg = rowid, .dst_reg = key + 1, .extra_amount = 0});
    EXPECT_TRUE(b.emit_make_record(key, 2, irec).has_value());
    b.emit_insn(insn::IdxInsert{.cursor_id = ix, .record_reg = irec, .unpacked_start = key, .unpacked_count = 2, .flags = 0});
    b.emit_insn(insn::AddImm{.reg = i, .value = 1});
    b.emit_insn(insn::Integer{.value = 260, .dest = k});
    b.emit_insn(insn::Le{.lhs = i, .rhs = k, .target_pc = loop});
    b.emit_insn(insn::Integer{.value = 5, .dest = k});
    b.emit_insn(insn::NotExists{.cursor = t, .rowid_reg = k, .target_pc = gone});
    b.emit_insn(insn::Column{.cursor_id = t, .column = 1, .dest = key});
    b.emit_insn(insn::Copy{.src_reg = k, .dst_reg = key + 1, .extra_amount = 0});
    b.emit_insn(insn::IdxDelete{.start_reg = key, .num_regs = 2, .cursor_id = ix, .raise_error_if_no_matching_entry = true});
    b.emit_insn(insn::Delete{.cursor_id = t, .table_name = "t", .is_part_of_update = false});
    b.preassign_label_to_next_insn(gone);
    b.emit_insn(insn::SetCookie{.db = 0, .cookie = Cookie::UserVersion, .value = 99, .p5 = 0});
    b.emit_insn(insn::Halt{.err_code = 1555, .description = "t.a", .on_error = std::nullopt, .description_reg = std::nullopt});
    b.epilogue();
    Outcome o = db.run(b.build_program(db.conn, true, ""));
    EXPECT_EQ(o.error, "Runtime error: UNIQUE constraint failed: t.a (19)");
  }
  EXPECT_FALSE(db.conn->autocommit);
  EXPECT_FALSE(db.conn->rollback_only);
  EXPECT_EQ(db.conn->tx_state, TxState::Write);
  ASSERT_EQ(db.run(auto_commit_program(db, true, false)).error, "");
  EXPECT_TRUE(db.conn->autocommit);
  EXPECT_EQ(db.conn->tx_state, TxState::None);

  auto want = model(false);
  for (int64_t i = 201; i <= 210; ++i) want.emplace_back(i, i, i * 37 % 101);
  SqliteView v = sqlite_view(db.files());
  EXPECT_EQ(v.integrity, "ok");
  EXPECT_EQ(v.rows, want);
  EXPECT_EQ(v.count_by_index, int64_t(want.size()));
  peer::TempDir dir;
  peer::write_file(dir.path() + "/u.db", db.files().first);
  peer::write_file(dir.path() + "/u.db-wal", db.files().second);
  EXPECT_EQ(peer::Db(dir.path() + "/u.db", false).scalar_text("PRAGMA user_version"), "7");
}


// Cursors that need no database: temporary trees, pseudo cursors, NullRow on an empty slot, and
// Close of cursors never opened.
TEST(DataInstructions, TemporaryTreesPseudoCursorsAndClose) {
  ProgramBuilder b;
  b.prologue();
  CursorID ix = b.alloc_cursor_id(CursorType::BTreeIndexInfo(index_info()));
  CursorID dup = b.alloc_cursor_id(CursorType::BTreeIndexInfo(index_info()));
  CursorID tab = b.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  CursorID pseudo = b.alloc_cursor_id(CursorType::Pseudo(2));
  CursorID never = b.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  CursorID unused = b.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  uint32_t key = b.alloc_registers(2), rec = b.alloc_register(), probe = b.alloc_register(), out = b.alloc_registers(2);
  auto say = [&](const char* text) {
    b.emit_insn(insn::String8{.value = text, .dest = out});
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
  };
  b.emit_insn(insn::Close{.cursor_id = unused});
  b.emit_insn(insn::OpenEphemeral{.cursor_id = ix, .is_table = false});
  for (auto [k, r] : {std::pair{3, 30}, {2, 21}, {1, 10}, {2, 20}}) {
    b.emit_insn(insn::Integer{.value = k, .dest = key});
    b.emit_insn(insn::Integer{.value = r, .dest = key + 1});
    EXPECT_TRUE(b.emit_make_record(key, 2, rec).has_value());
    b.emit_insn(insn::IdxInsert{.cursor_id = ix, .record_reg = rec, .unpacked_start = std::nullopt, .unpacked_count = std::nullopt, .flags = 0});
  }
  struct Probe {
    enum { Found, NotFound, NoConflict } op;
    std::optional<int64_t> key;
  };
  for (Probe pr : {Probe{Probe::Found, 2}, Probe{Probe::Found, 4}, Probe{Probe::NotFound, 3}, Probe{Probe::NotFound, 0},
                   Probe{Probe::NoConflict, std::nullopt}, Probe{Probe::NoConflict, 1}, Probe{Probe::NoConflict, 9}}) {
    if (pr.key) b.emit_insn(insn::Integer{.value = *pr.key, .dest = probe});
    else b.emit_insn(insn::Null{.dest = probe, .dest_end = std::nullopt});
    BranchOffset jumped = b.allocate_label(), done = b.allocate_label();
    if (pr.op == Probe::Found) b.emit_insn(insn::Found{.cursor_id = ix, .target_pc = jumped, .record_reg = probe, .num_regs = 1});
    if (pr.op == Probe::NotFound) b.emit_insn(insn::NotFound{.cursor_id = ix, .target_pc = jumped, .record_reg = probe, .num_regs = 1});
    if (pr.op == Probe::NoConflict)
      b.emit_insn(insn::NoConflict{.cursor_id = ix, .target_pc = jumped, .record_reg = probe, .num_regs = 1});
    // Fell through: show the entry the cursor is left on (its rowid field).
    b.emit_insn(insn::IdxRowId{.cursor_id = ix, .dest = out});
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
    b.emit_insn(insn::Goto{.target_pc = done});
    b.preassign_label_to_next_insn(jumped);
    say("jumped");
    // Found leaves the cursor on the first matching entry.
    if (pr.op == Probe::Found) {
      b.emit_insn(insn::IdxRowId{.cursor_id = ix, .dest = out});
      b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
    }
    b.preassign_label_to_next_insn(done);
  }
  b.emit_insn(insn::OpenDup{.new_cursor_id = dup, .original_cursor_id = ix});
  b.emit_insn(insn::Count{.cursor_id = dup, .target_reg = out, .exact = true});
  b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
  b.emit_insn(insn::OpenEphemeral{.cursor_id = tab, .is_table = true});
  b.emit_insn(insn::Sequence{.cursor_id = tab, .target_reg = out});
  b.emit_insn(insn::Sequence{.cursor_id = tab, .target_reg = out + 1});
  b.emit_insn(insn::ResultRow{.start_reg = out, .count = 2});
  b.emit_insn(insn::String8{.value = "x", .dest = key});
  b.emit_insn(insn::Integer{.value = 7, .dest = key + 1});
  EXPECT_TRUE(b.emit_make_record(key, 2, rec).has_value());
  b.emit_insn(insn::OpenPseudo{.cursor_id = pseudo, .content_reg = rec, .num_fields = 2});
  b.emit_insn(insn::Column{.cursor_id = pseudo, .column = 1, .dest = out, .default_ = std::nullopt});
  b.emit_insn(insn::Column{.cursor_id = pseudo, .column = 5, .dest = out + 1, .default_ = Value::integer(-1)});
  b.emit_insn(insn::ResultRow{.start_reg = out, .count = 2});
  b.emit_insn(insn::NullRow{.cursor_id = never});
  b.emit_insn(insn::Column{.cursor_id = never, .column = 0, .dest = out, .default_ = std::nullopt});
  b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
  b.emit_insn(insn::Close{.cursor_id = tab});
  b.emit_insn(insn::Close{.cursor_id = tab});
  b.epilogue();
  testing::RunResult r = testing::run_program(b.build_program(testing::new_connection(), false, ""));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.rows, (Rows{{"text 'jumped'"},
                          {"int 20"},
                          {"NULL"},
                          {"int 30"},
                          {"text 'jumped'"},
                          {"text 'jumped'"},
                          {"int 10"},
                          {"text 'jumped'"},
                          {"int 4"},
                          {"int 0", "int 1"},
                          {"int 7", "int -1"},
                          {"NULL"}}));
}

// Content that breaks an instruction's expectations is Corrupt: a row whose header claims more
// bytes than it has, a reserved serial type, an index entry that does not end with a rowid.
TEST(DataInstructions, CorruptContentIsCorrupt) {
  struct Case {
    Bytes payload;
    bool index;
    const char* what;
  } cases[] = {
      {{0x05, 0x01}, false, "header longer than the record"},
      {{0x02, 0x0A}, false, "reserved serial type"},
      {{0x03, 0x13, 0x13, 'a', 'b', 'c', 'd', 'e', 'f'}, true, "index entry ending in text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramBuilder b;
    b.prologue();
    CursorID cur = b.alloc_cursor_id(c.index ? CursorType::BTreeIndexInfo(index_info()) : CursorType::BTreeTable(nullptr));
    uint32_t rec = b.alloc_register(), key = b.alloc_register(), out = b.alloc_register();
    BranchOffset empty = b.allocate_label();
    b.emit_insn(insn::OpenEphemeral{.cursor_id = cur, .is_table = !c.index});
    b.emit_insn(insn::Blob{.value = c.payload, .dest = rec});
    if (c.index) {
      b.emit_insn(insn::IdxInsert{.cursor_id = cur, .record_reg = rec, .unpacked_start = std::nullopt, .unpacked_count = std::nullopt, .flags = 0});
    } else {
      b.emit_insn(insn::Integer{.value = 1, .dest = key});
      b.emit_insn(insn::Insert{.cursor = cur, .key_reg = key, .record_reg = rec, .flag = InsertFlags(0), .table_name = ""});
    }
    b.emit_insn(insn::Rewind{.cursor_id = cur, .pc_if_empty = empty});
    if (c.index) b.emit_insn(insn::IdxRowId{.cursor_id = cur, .dest = out});
    else b.emit_insn(insn::Column{.cursor_id = cur, .column = 0, .dest = out, .default_ = std::nullopt});
    b.preassign_label_to_next_insn(empty);
    b.epilogue();
    testing::RunResult r = testing::run_program(b.build_program(testing::new_connection(), false, ""));
    ASSERT_TRUE(r.err.has_value());
    EXPECT_TRUE(r.err->is(NerthError::Kind::Corrupt)) << r.error;
  }
}

// A statement that needs more registers than a 16-bit operand holds fails to compile with an error.
TEST(DataInstructions, SixteenBitOperandsRefuseWhatTheyCannotHold) {
  ProgramBuilder b;
  EXPECT_TRUE(b.emit_make_record(65534, 2, 1).has_value());
  for (auto [start, count, dest] : {std::tuple{65535u, 2u, 1u}, {70000u, 1u, 1u}, {1u, 70000u, 2u}, {1u, 1u, 65536u}}) {
    auto r = b.emit_make_record(start, count, dest);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("statement too complex"), std::string::npos) << r.error().to_string();
  }
}

// The schema table's rows go to the connection's hook; a row of the wrong shape is Corrupt.
TEST(DataInstructions, ParseSchemaHandsRowsToTheConnection) {
  const Loaded& l = loaded();
  Db db(100000, l.files);
  std::vector<std::string> seen;
  std::optional<std::string> where;
  db.conn->parse_schema = [&](uint32_t, const std::optional<std::string>& w, std::vector<SchemaRow> rows) -> Result<void> {
    where = w;
    for (auto& r : rows) seen.push_back(fmt::format("{} {} {} {}", r.type, r.name, r.root_page, r.sql.value_or("-")));
    return {};
  };
  auto parse = [&] {
    return build(db, false, [](ProgramBuilder& b, CursorID, CursorID) {
      b.emit_insn(insn::ParseSchema{.db = 0, .where_clause = "type='table'"});
    });
  };
  EXPECT_EQ(db.run(parse()).error, "");
  EXPECT_EQ(where, std::optional<std::string>("type='table'"));
  EXPECT_EQ(seen, (std::vector<std::string>{fmt::format("table t {} CREATE TABLE t(a INTEGER, b INTEGER)", l.root_t),
                                            fmt::format("index t_b {} CREATE INDEX t_b ON t(b)", l.root_i)}));
  // A schema row whose root page is text.
  Program bad = build(db, true, [](ProgramBuilder& b, CursorID t, CursorID) {
    uint32_t rowid = b.alloc_register(), row = b.alloc_registers(5), rec = b.alloc_register();
    b.emit_insn(insn::OpenWrite{.cursor_id = t, .root_page = RegisterOrLiteral::Literal(1), .db = 0});
    b.emit_insn(insn::NewRowid{.cursor = t, .rowid_reg = rowid, .prev_largest_reg = 0});
    for (uint32_t i = 0; i < 5; ++i) b.emit_insn(insn::String8{.value = i == 1 ? "bad" : "x", .dest = row + i});
    EXPECT_TRUE(b.emit_make_record(row, 5, rec).has_value());
    b.emit_insn(insn::Insert{.cursor = t, .key_reg = rowid, .record_reg = rec, .flag = InsertFlags(0), .table_name = ""});
  });
  ASSERT_EQ(db.run(std::move(bad)).error, "");
  seen.clear();
  Outcome o = db.run(parse());
  EXPECT_NE(o.error.find("malformed database schema (bad)"), std::string::npos) << o.error;
  EXPECT_TRUE(seen.empty());
}

// Transaction rules: a changed schema cookie, BEGIN inside a transaction, COMMIT and ROLLBACK
// without one, ROLLBACK dropping the transaction's rows, and a write lock held by another
// connection (Busy; the statement can be stepped again once the lock is free).
TEST(DataInstructions, TransactionRules) {
  const Loaded& l = loaded();
  Db db(100000, l.files);
  {
    ProgramBuilder b;
    b.prologue();
    b.begin_read_on_database(0, 0);  // the schema cookie is 1 now
    b.epilogue();
    EXPECT_EQ(db.run(b.build_program(db.conn, false, "")).error, "Database schema changed");
    EXPECT_EQ(db.conn->tx_state, TxState::None);
  }
  EXPECT_EQ(db.run(auto_commit_program(db, true, false)).error, "Transaction error: cannot commit - no transaction is active");
  EXPECT_EQ(db.run(auto_commit_program(db, true, true)).error, "Transaction error: cannot rollback - no transaction is active");
  ASSERT_EQ(db.run(auto_commit_program(db, false, false)).error, "");
  EXPECT_EQ(db.run(auto_commit_program(db, false, false)).error,
            "Transaction error: cannot start a transaction within a transaction");
  ASSERT_EQ(db.run(insert_program(db, l.root_t, l.root_i, 201, 205)).error, "");
  EXPECT_EQ(db.run(count_program(db, l.root_t)).rows, (Rows{{"int 205"}}));

  // Another connection cannot write while this one holds the write lock.
  Db other(db);
  Statement blocked(insert_program(other, l.root_t, l.root_i, 300, 300), other.pager, QueryMode::Normal);
  auto step = [&]() -> Result<StepResult> {
    for (;;) {
      StepResult r = TRY(blocked.step());
      if (r != StepResult::IO) return r;
      TRY(other.io->step());
    }
  };
  EXPECT_EQ(step(), StepResult::Busy);
  EXPECT_EQ(other.conn->tx_state, TxState::None);
  EXPECT_EQ(other.conn->n_running_statements + other.conn->n_active_statements, 0);

  ASSERT_EQ(db.run(auto_commit_program(db, true, true)).error, "");
  EXPECT_TRUE(db.conn->autocommit);
  EXPECT_EQ(db.run(count_program(db, l.root_t)).rows, (Rows{{"int 200"}}));
  // The lock is free now: the same statement runs.
  EXPECT_EQ(step(), StepResult::Done);
  EXPECT_EQ(db.run(count_program(db, l.root_t)).rows, (Rows{{"int 201"}}));
}

// Header cookies, page counts, the journal mode, and the integrity check before and after a tree
// is cleared and another destroyed.
TEST(DataInstructions, HeaderMaintenanceAndTreeRemoval) {
  const Loaded& l = loaded();
  Db db(100000, l.files);
  auto header = build(db, false, [](ProgramBuilder& b, CursorID, CursorID) {
    uint32_t out = b.alloc_registers(5);
    b.emit_insn(insn::ReadCookie{.db = 0, .dest = out, .cookie = Cookie::UserVersion});
    b.emit_insn(insn::ReadCookie{.db = 0, .dest = out + 1, .cookie = Cookie::SchemaVersion});
    b.emit_insn(insn::ReadCookie{.db = 0, .dest = out + 2, .cookie = Cookie::DefaultPageCacheSize});
    b.emit_insn(insn::MaxPgcnt{.db = 0, .dest = out + 3, .new_max = 0});
    b.emit_insn(insn::JournalMode{.db = 0, .dest = out + 4, .new_mode = std::nullopt});
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = 5});
  });
  EXPECT_EQ(db.run(std::move(header)).rows, (Rows{{"int 7", "int 1", "int -2000", "int 4294967294", "text 'wal'"}}));
  auto check = [&](std::vector<int64_t> roots, std::vector<int64_t> dropped) {
    return db.run(build(db, false, [&](ProgramBuilder& b, CursorID, CursorID) {
      uint32_t out = b.alloc_registers(3);
      b.emit_insn(insn::IntegrityCk{.db = 0, .max_errors = 10, .roots = roots, .dropped_roots = dropped, .message_register = out});
      b.emit_insn(insn::PageCount{.db = 0, .dest = out + 1});
      b.emit_insn(insn::ResultRow{.start_reg = out, .count = 2});
    }));
  };
  Outcome before = check({1, l.root_t, l.root_i}, {});
  ASSERT_EQ(before.rows.size(), 1u);
  EXPECT_EQ(before.rows[0][0], "NULL");
  // Without the index root its pages are never used.
  EXPECT_NE(check({1, l.root_t}, {}).rows.at(0).at(0), "NULL");
  EXPECT_EQ(check({1, l.root_t}, {l.root_i}).rows.at(0).at(0), "NULL");

  Outcome removed = db.run(build(db, true, [&](ProgramBuilder& b, CursorID, CursorID) {
    uint32_t moved = b.alloc_register();
    b.emit_insn(insn::ClearBtree{.db = 0, .root = l.root_t});
    b.emit_insn(insn::Destroy{.db = 0, .root = l.root_i, .former_root_reg = moved, .is_temp = false});
    b.emit_insn(insn::ResultRow{.start_reg = moved, .count = 1});
  }));
  EXPECT_EQ(removed.error, "");
  EXPECT_EQ(removed.rows, (Rows{{"int 0"}}));
  EXPECT_EQ(db.run(count_program(db, l.root_t)).rows, (Rows{{"int 0"}}));
  Outcome after = check({1, l.root_t}, {});
  EXPECT_EQ(after.rows.at(0).at(0), "NULL");
  EXPECT_EQ(after.rows.at(0).at(1), before.rows.at(0).at(1)) << "freed pages stay in the file, on the free list";
}


// A request to interrupt reaches a running integrity check between pages: the instruction gives way
// (pending I/O that is already finished) before each page while the request stands, and the program
// stops with Interrupt before it runs the instruction again; unrequested, the check ends clean.
TEST(DataInstructions, IntegrityCheckGivesWayToAnInterruptRequest) {
  const Loaded& l = loaded();
  Db db(100000, l.files);
  for (const bool requested : {false, true}) {
    SCOPED_TRACE(requested);
    uint32_t out = 0;
    Program p = build(db, false, [&](ProgramBuilder& b, CursorID, CursorID) {
      out = b.alloc_registers(3);
      b.emit_insn(insn::IntegrityCk{.db = 0, .max_errors = 10, .roots = {1, l.root_t, l.root_i}, .dropped_roots = {},
                                    .message_register = out});
      b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
    });
    ProgramState state(p.prepared().max_registers, p.prepared().cursor_count);
    db.conn->interrupt_requested.store(requested);
    size_t pauses = 0;
    bool interrupted = false;
    std::vector<std::string> rows;
    for (int guard = 0; guard < 1000; ++guard) {
      IOCompletions pending;
      auto r = p.step(state, db.pager, &pending);
      if (!r && r.error().is(NerthError::Kind::Interrupt)) {
        interrupted = true;
        break;
      }
      ASSERT_TRUE(r) << r.error().to_string();
      if (*r == StepResult::Done) break;
      if (*r == StepResult::Row) {
        rows.push_back(show(state.reg(out).get_value()));
        continue;
      }
      ASSERT_EQ(*r, StepResult::IO);
      ASSERT_TRUE(db.io->step());
      ++pauses;
    }
    EXPECT_EQ(interrupted, requested);
    EXPECT_EQ(rows, requested ? std::vector<std::string>{} : std::vector<std::string>{"NULL"});
    // Unrequested, the check pauses only where a read waits (at most the first).
    if (!requested) {
      EXPECT_LT(pauses, 3u);
    }
  }
}

// Full auto-vacuum: destroying a table moves the last root page into the freed one; the moved
// tree's schema row names its new root, the connection is told, and libsqlite3 finds the file
// intact with the other table and its index readable.
TEST(DataInstructions, DestroyInFullAutoVacuumMovesTheLastRoot) {
  std::pair<Bytes, Bytes> files;
  {
    peer::TempDir dir;
    const std::string path = dir.path() + "/av.db";
    {
      peer::Db lite(path, false);
      lite.exec(fmt::format("PRAGMA page_size={}; PRAGMA auto_vacuum=FULL; PRAGMA journal_mode=WAL; "
                            "PRAGMA wal_autocheckpoint=0",
                            kPage));
      sqlite3_db_config(lite.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      lite.exec("CREATE TABLE a(x); CREATE TABLE b(y); CREATE INDEX b_y ON b(y);"
                "INSERT INTO a VALUES (1), (2); INSERT INTO b VALUES ('one'), ('two'), ('three')");
      EXPECT_EQ(lite.scalar_text("SELECT group_concat(name || ':' || rootpage) FROM sqlite_schema"), "a:3,b:4,b_y:5");
    }
    files = {peer::read_file(path), peer::read_file(path + "-wal")};
  }
  Db db(100000, files);
  std::vector<std::string> moves;
  db.conn->root_moved = [&](uint32_t, uint32_t from, uint32_t to) -> Result<void> {
    moves.push_back(fmt::format("{}->{}", from, to));
    return {};
  };
  ProgramBuilder b;
  b.prologue();
  b.begin_write_on_database(0, kNoCheck);
  CursorID schema = b.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  uint32_t moved = b.alloc_register();
  emit_delete_schema_rows(b, schema, "a");
  b.emit_insn(insn::Destroy{.db = 0, .root = 3, .former_root_reg = moved, .is_temp = false});
  b.emit_insn(insn::SetCookie{.db = 0, .cookie = Cookie::SchemaVersion, .value = 10, .p5 = 0});
  b.emit_insn(insn::ResultRow{.start_reg = moved, .count = 1});
  b.epilogue();
  Outcome o = db.run(b.build_program(db.conn, false, ""));
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.rows, (Rows{{"int 5"}}));
  EXPECT_EQ(moves, (std::vector<std::string>{"5->3"}));

  peer::TempDir dir;
  const std::string path = dir.path() + "/after.db";
  peer::write_file(path, db.files().first);
  peer::write_file(path + "-wal", db.files().second);
  peer::Db lite(path, false);
  EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(lite.scalar_text("SELECT group_concat(name || ':' || rootpage) FROM sqlite_schema"), "b:4,b_y:3");
  EXPECT_EQ(lite.scalar_text("SELECT group_concat(y) FROM b INDEXED BY b_y WHERE y > ''"), "one,three,two");
}


// Changed rows are counted per run; an interrupt request stops a running statement, rolls its
// transaction back and leaves the connection's counters at zero.
TEST(DataInstructions, ChangeCountsAndInterrupt) {
  const Loaded& l = loaded();
  Db db(100000, l.files);
  {
    Statement stmt(insert_program(db, l.root_t, l.root_i, 201, 230), db.pager, QueryMode::Normal);
    EXPECT_EQ(db.drive(stmt).error, "");
    EXPECT_EQ(stmt.n_change(), 30);
    EXPECT_EQ(db.conn->last_insert_rowid, 230);
  }
  Statement scan(scan_program(db, l.root_t, false), db.pager, QueryMode::Normal);
  auto first_row = [&]() -> Result<StepResult> {
    for (;;) {
      StepResult r = TRY(scan.step());
      if (r != StepResult::IO) return r;
      TRY(db.io->step());
    }
  };
  ASSERT_EQ(first_row(), StepResult::Row);
  EXPECT_EQ(db.conn->n_running_statements, 1);
  EXPECT_EQ(db.conn->n_active_statements, 1);
  EXPECT_EQ(db.conn->tx_state, TxState::Read);
  db.conn->interrupt_requested = true;
  EXPECT_EQ(scan.step(), StepResult::Interrupt);
  EXPECT_EQ(db.conn->tx_state, TxState::None);
  EXPECT_EQ(db.conn->n_running_statements, 0);
  EXPECT_EQ(db.conn->n_active_statements, 0);
  EXPECT_FALSE(db.conn->interrupt_requested);
  EXPECT_EQ(db.run(count_program(db, l.root_t)).rows, (Rows{{"int 230"}}));
}


// Statements interleaved on one connection share its auto-commit transaction: it ends with the
// last of them, and a statement failing meanwhile takes back only its own changes.
TEST(DataInstructions, InterleavedStatementsShareTheTransaction) {
  const Loaded& l = loaded();
  Db db(100000, l.files);
  Db other(db);
  auto committed_rows = [&] { return other.run(count_program(other, l.root_t)).rows; };

  Statement reader(scan_program(db, l.root_t, false), db.pager, QueryMode::Normal);
  auto first_row = [&]() -> Result<StepResult> {
    for (;;) {
      StepResult r = TRY(reader.step());
      if (r != StepResult::IO) return r;
      TRY(db.io->step());
    }
  };
  ASSERT_EQ(first_row(), StepResult::Row);
  EXPECT_EQ(db.run(insert_program(db, l.root_t, l.root_i, 201, 205)).error, "");
  EXPECT_EQ(db.conn->tx_state, TxState::Write) << "the reader still uses the transaction";
  EXPECT_EQ(committed_rows(), (Rows{{"int 200"}}));

  // A statement failing while the reader runs: its rows go, the earlier statement's stay.
  ProgramBuilder b;
  b.prologue();
  b.begin_write_on_database(0, kNoCheck);
  CursorID t = b.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  uint32_t rowid = b.alloc_register(), rec = b.alloc_register();
  b.emit_insn(insn::OpenWrite{.cursor_id = t, .root_page = RegisterOrLiteral::Literal(l.root_t), .db = 0});
  b.emit_insn(insn::Integer{.value = 999, .dest = rowid});
  EXPECT_TRUE(b.emit_make_record(rowid, 1, rec).has_value());
  b.emit_insn(insn::Insert{.cursor = t, .key_reg = rowid, .record_reg = rec, .flag = InsertFlags(0), .table_name = "t"});
  b.emit_insn(insn::Halt{.err_code = 275, .description = "c", .on_error = std::nullopt, .description_reg = std::nullopt});
  b.epilogue();
  EXPECT_EQ(db.run(b.build_program(db.conn, true, "")).error, "Runtime error: CHECK constraint failed: c (19)");
  EXPECT_EQ(db.conn->tx_state, TxState::Write);

  Outcome rest = db.drive(reader);
  EXPECT_EQ(rest.error, "");
  EXPECT_EQ(rest.rows.size(), 204u) << "rows after the first, the new ones included";
  EXPECT_EQ(db.conn->tx_state, TxState::None) << "the last statement ended the transaction";
  EXPECT_EQ(committed_rows(), (Rows{{"int 205"}}));
  EXPECT_EQ(sqlite_view(db.files()).integrity, "ok");
}


// SAVEPOINT begins the transaction; ROLLBACK TO takes back the rows and the header change made
// since its savepoint and keeps it; RELEASE of the outermost commits.
TEST(DataInstructions, SavepointsRollBackToTheirMark) {
  const Loaded& l = loaded();
  Db db(100000, l.files);
  Db other(db);
  auto savepoint = [&](SavepointOp op, const char* name) {
    ProgramBuilder b;
    b.prologue();
    b.emit_insn(insn::Savepoint{.op = op, .name = name});
    b.epilogue();
    return db.run(b.build_program(db.conn, false, "")).error;
  };
  auto user_version = [&] {
    return db.run(build(db, false, [](ProgramBuilder& b, CursorID, CursorID) {
                    uint32_t r = b.alloc_register();
                    b.emit_insn(insn::ReadCookie{.db = 0, .dest = r, .cookie = Cookie::UserVersion});
                    b.emit_insn(insn::ResultRow{.start_reg = r, .count = 1});
                  }))
        .rows;
  };
  ASSERT_EQ(savepoint(SavepointOp::Begin, "s1"), "");
  EXPECT_FALSE(db.conn->autocommit);
  ASSERT_EQ(db.run(insert_program(db, l.root_t, l.root_i, 201, 205)).error, "");
  ASSERT_EQ(savepoint(SavepointOp::Begin, "S2"), "");
  ASSERT_EQ(db.run(insert_program(db, l.root_t, l.root_i, 206, 230)).error, "");
  ASSERT_EQ(db.run(build(db, true, [](ProgramBuilder& b, CursorID, CursorID) {
                     b.emit_insn(insn::SetCookie{.db = 0, .cookie = Cookie::UserVersion, .value = 42, .p5 = 0});
                   })).error,
            "");
  EXPECT_EQ(user_version(), (Rows{{"int 42"}}));
  EXPECT_EQ(savepoint(SavepointOp::RollbackTo, "nope"), "Transaction error: no such savepoint: nope");
  ASSERT_EQ(savepoint(SavepointOp::RollbackTo, "s2"), "");
  EXPECT_EQ(db.run(count_program(db, l.root_t)).rows, (Rows{{"int 205"}}));
  EXPECT_EQ(user_version(), (Rows{{"int 7"}}));
  // The savepoint is still there: roll back to it again after more rows.
  ASSERT_EQ(db.run(insert_program(db, l.root_t, l.root_i, 231, 240)).error, "");
  ASSERT_EQ(savepoint(SavepointOp::RollbackTo, "s2"), "");
  ASSERT_EQ(db.run(insert_program(db, l.root_t, l.root_i, 241, 242)).error, "");
  EXPECT_EQ(other.run(count_program(other, l.root_t)).rows, (Rows{{"int 200"}}));
  ASSERT_EQ(savepoint(SavepointOp::Release, "s1"), "");
  EXPECT_TRUE(db.conn->autocommit);
  EXPECT_EQ(db.conn->tx_state, TxState::None);
  EXPECT_EQ(other.run(count_program(other, l.root_t)).rows, (Rows{{"int 207"}}));
  SqliteView v = sqlite_view(db.files());
  EXPECT_EQ(v.integrity, "ok");
  EXPECT_EQ(v.count_by_index, 207);
  ASSERT_EQ(v.rows.size(), 207u);
  EXPECT_EQ(v.rows.back(), std::make_tuple(int64_t{207}, int64_t{242}, int64_t{242 * 37 % 101}));
}

// The rowid ending an index entry, read from its header for every integer width, after key
// columns of every kind; an entry that does not end with an integer is corrupt.
TEST(DataInstructions, IndexEntryRowidOfEveryWidth) {
  const int64_t rowids[] = {0, 1, -1, 127, -128, 300, -32768, 70000, -8388608, 8388607, 1LL << 31, -(1LL << 31) - 1,
                            1LL << 40, -(1LL << 47), (1LL << 47) - 1, INT64_MAX, INT64_MIN};
  const std::vector<Value> keys[] = {
      {},
      {Value::integer(5)},
      {Value::from_text("abc"), Value::from_f64(2.5)},
      {Value(), Value::from_blob(std::vector<uint8_t>(40, 7)), Value::integer(-(1LL << 40))},
  };
  for (const auto& key : keys)
    for (int64_t rowid : rowids) {
      std::vector<Value> values = key;
      values.push_back(Value::integer(rowid));
      const ImmutableRecord rec = ImmutableRecord::from_values(std::span<const Value>(values)).value();
      const Result<int64_t> got = vdbe_detail::index_entry_rowid(rec.get_payload());
      ASSERT_TRUE(got.has_value()) << key.size() << " key columns, rowid " << rowid;
      EXPECT_EQ(*got, rowid) << key.size() << " key columns";
    }
  const std::vector<Value> bad[] = {{Value::integer(1), Value::from_text("x")}, {Value::from_f64(1.0)}, {Value()}};
  for (const auto& values : bad) {
    const ImmutableRecord rec = ImmutableRecord::from_values(std::span<const Value>(values)).value();
    EXPECT_FALSE(vdbe_detail::index_entry_rowid(rec.get_payload()).has_value()) << values.size() << " columns";
  }
  // A body cut short before the rowid's last byte.
  const std::vector<Value> whole = {Value::integer(9), Value::integer(70000)};
  const ImmutableRecord rec = ImmutableRecord::from_values(std::span<const Value>(whole)).value();
  EXPECT_FALSE(vdbe_detail::index_entry_rowid(rec.get_payload().first(rec.get_payload().size() - 1)).has_value());
}

}  // namespace
}  // namespace vantu::core
