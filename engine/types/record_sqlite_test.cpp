// Records we build are byte-identical to the ones SQLite stores: rows are written with libsqlite3,
// the table B-trees are walked straight from the file, and every cell payload is compared with the
// record built from the same values.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <unistd.h>

#include "engine/storage/sqlite3_ondisk/varint.hpp"
#include "engine/types/record.hpp"
#include "engine/types/record_read.hpp"

namespace vantu::core {
namespace {

using Bytes = std::vector<uint8_t>;

struct Cell {
  int64_t rowid;
  Bytes rowid_varint;
  Bytes payload;
};

class SqliteFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vantu_record_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "t.db").string();
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
    exec("PRAGMA page_size=4096; PRAGMA journal_mode=DELETE;");
  }
  void TearDown() override {
    if (db_) sqlite3_close(db_);
    std::filesystem::remove_all(dir_);
  }
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }
  void insert(const std::string& table, int64_t rowid, const std::vector<Value>& values) {
    std::string sql = "INSERT INTO " + table + " VALUES(";
    for (size_t i = 0; i < values.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
    if (values.empty()) sql = "INSERT INTO " + table + " DEFAULT VALUES";
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    for (size_t i = 0; i < values.size(); ++i) {
      int col = static_cast<int>(i + 1);
      const Value& v = values[i];
      if (v.is_null()) sqlite3_bind_null(st, col);
      else if (v.is_integer()) sqlite3_bind_int64(st, col, v.as_integer());
      else if (v.is_float()) sqlite3_bind_double(st, col, v.as_float_raw());
      else if (v.is_text()) sqlite3_bind_text(st, col, v.as_text().empty() ? "" : v.as_text().data(), static_cast<int>(v.as_text().size()), SQLITE_TRANSIENT);
      else if (v.as_blob().empty()) sqlite3_bind_zeroblob(st, col, 0);
      else sqlite3_bind_blob(st, col, v.as_blob().data(), static_cast<int>(v.as_blob().size()), SQLITE_TRANSIENT);
    }
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    // Fix the row id afterwards so that any value, -1 included, can be used.
    exec("UPDATE " + table + " SET rowid=" + std::to_string(rowid) + " WHERE rowid=last_insert_rowid()");
  }
  uint32_t root_page(const std::string& table) {
    sqlite3_stmt* st = nullptr;
    std::string sql = "SELECT rootpage FROM sqlite_schema WHERE name='" + table + "'";
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    auto root = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    return root;
  }
  // The cells of a table B-tree, in key order, read from the file (no overflow pages expected).
  std::vector<Cell> cells(const std::string& table) {
    uint32_t root = root_page(table);
    sqlite3_close(db_);
    db_ = nullptr;
    std::ifstream in(path_, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr size_t kPage = 4096;
    std::vector<Cell> out;
    std::function<void(uint32_t)> walk = [&](uint32_t pgno) {
      size_t base = (pgno - 1) * kPage;
      size_t hdr = base + (pgno == 1 ? 100 : 0);
      uint8_t kind = file.at(hdr);
      size_t ncells = (file.at(hdr + 3) << 8) | file.at(hdr + 4);
      size_t ptrs = hdr + (kind == 0x05 ? 12 : 8);
      for (size_t i = 0; i < ncells; ++i) {
        size_t cell = base + ((file.at(ptrs + 2 * i) << 8) | file.at(ptrs + 2 * i + 1));
        if (kind == 0x05) {
          uint32_t child = (file[cell] << 24) | (file[cell + 1] << 16) | (file[cell + 2] << 8) | file[cell + 3];
          walk(child);
          continue;
        }
        ASSERT_EQ(kind, 0x0D);
        uint64_t size = 0, rowid = 0;
        size_t n1 = read_varint_raw(&file[cell], 9, &size);
        size_t n2 = read_varint_raw(&file[cell + n1], 9, &rowid);
        ASSERT_LT(size, kPage - 35) << "payload would overflow";
        Cell c;
        c.rowid = static_cast<int64_t>(rowid);
        c.rowid_varint.assign(&file[cell + n1], &file[cell + n1 + n2]);
        c.payload.assign(&file[cell + n1 + n2], &file[cell + n1 + n2 + size]);
        out.push_back(std::move(c));
      }
      if (kind == 0x05) {
        size_t right = hdr + 8;
        walk((file[right] << 24) | (file[right + 1] << 16) | (file[right + 2] << 8) | file[right + 3]);
      }
    };
    walk(root);
    return out;
  }

  std::filesystem::path dir_;
  std::string path_;
  sqlite3* db_ = nullptr;
};

Value text(std::string_view s) { return Value::from_text(s); }

TEST_F(SqliteFile, RecordsMatchStoredCells) {
  exec("CREATE TABLE t(a, b, c, d, e)");
  std::vector<std::vector<Value>> rows;
  int64_t edge_ints[] = {0, 1, -1, 2, 127, 128, -128, -129, 32767, 32768, -32768, (1 << 23) - 1, 1 << 23,
                         (int64_t{1} << 31) - 1, int64_t{1} << 31, -(int64_t{1} << 31) - 1, (int64_t{1} << 47) - 1,
                         int64_t{1} << 47, -(int64_t{1} << 47), -(int64_t{1} << 47) - 1,
                         std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
  for (int64_t i : edge_ints) rows.push_back({Value::integer(i), Value::null(), text("x"), Value::from_f64(0.5), Value::integer(i / -3)});
  rows.push_back({Value::from_f64(3.0), Value::from_f64(-2.25), Value::from_f64(1e300), Value::from_f64(-1e-300), Value::from_f64(0.1)});
  rows.push_back({text(""), Value::from_blob(Bytes{}), text("h\xC3\xA9llo"), Value::from_blob(Bytes{0, 1, 0xFF}), text(std::string(300, 'z'))});
  rows.push_back({Value::null(), Value::null(), Value::null(), Value::null(), Value::null()});
  int64_t rowids[] = {-1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 0, 300};
  for (size_t i = 0; i < rows.size(); ++i) insert("t", i < 5 ? rowids[i] : static_cast<int64_t>(1000 + i), rows[i]);
  std::vector<Cell> got = cells("t");
  ASSERT_EQ(got.size(), rows.size());
  std::map<int64_t, size_t> by_rowid;
  for (size_t i = 0; i < rows.size(); ++i) by_rowid[i < 5 ? rowids[i] : static_cast<int64_t>(1000 + i)] = i;
  for (const Cell& c : got) {
    SCOPED_TRACE(c.rowid);
    ASSERT_TRUE(by_rowid.contains(c.rowid));
    auto rec = ImmutableRecord::from_values(std::span<const Value>(rows[by_rowid[c.rowid]])).value();
    EXPECT_EQ(Bytes(rec.get_payload().begin(), rec.get_payload().end()), c.payload);
    Bytes rowid_bytes;
    write_varint_to_vec(static_cast<uint64_t>(c.rowid), rowid_bytes);
    EXPECT_EQ(rowid_bytes, c.rowid_varint);
    if (c.rowid == -1) {
      EXPECT_EQ(c.rowid_varint, Bytes(9, 0xFF));
    }
    // And the stored record reads back as the values.
    auto back = record::values_owned(c.payload).value();
    EXPECT_EQ(back, rows[by_rowid[c.rowid]]);
  }
}

TEST_F(SqliteFile, HeaderSizeFixPoint) {
  // 126 and 127 one-byte serial types around the two-byte header-size boundary, and a wider row
  // whose serial types take 127 bytes with a two-byte one in them.
  for (int ncols : {125, 126, 127, 128}) {
    std::string name = "w" + std::to_string(ncols);
    std::string sql = "CREATE TABLE " + name + "(";
    for (int i = 0; i < ncols; ++i) sql += (i ? ",c" : "c") + std::to_string(i);
    exec(sql + ")");
    std::vector<Value> row;
    for (int i = 0; i < ncols; ++i) row.push_back(i % 3 == 0 ? Value::null() : Value::integer(i));
    insert(name, 1, row);
    std::vector<Value> row2 = row;
    row2[5] = text(std::string(70, 'a'));  // serial type 153: two varint bytes
    insert(name, 2, row2);
  }
  for (int ncols : {125, 126, 127, 128}) {
    std::string name = "w" + std::to_string(ncols);
    if (db_) sqlite3_close(db_);
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
    std::vector<Cell> got = cells(name);
    ASSERT_EQ(got.size(), 2u);
    for (const Cell& c : got) {
      std::vector<Value> row;
      for (int i = 0; i < ncols; ++i) row.push_back(i % 3 == 0 ? Value::null() : Value::integer(i));
      if (c.rowid == 2) row[5] = text(std::string(70, 'a'));
      auto rec = ImmutableRecord::from_values(std::span<const Value>(row)).value();
      SCOPED_TRACE(name + " row " + std::to_string(c.rowid));
      EXPECT_EQ(Bytes(rec.get_payload().begin(), rec.get_payload().end()), c.payload);
    }
  }
}

}  // namespace
}  // namespace vantu::core
