// Tests: BLOB previews, inspections, whole and ranged reads, downloads and materialisation against a
// real database file, with chunk sizes around 65,536 bytes and with a writer changing the cell while
// copies run.
#include "app/media/blob_cells.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "sdk/coreapi/database.hpp"

namespace veldorn::media {
namespace {

namespace fs = std::filesystem;
using database::table::RowIdentityStrategy;
using vantu::coreapi::StepOutcome;
using vantu::coreapi::VantuDatabase;
using vantu::coreapi::VantuDatabaseConfig;
using Value = vantu::core::Value;
using Bytes = std::vector<uint8_t>;

std::string wire_of(const BackendError& e) { return wire::to_text(services::BackendCommandError::from(e).to_json()); }

template <typename T>
std::string outcome(const MediaResult<T>& r) {
  return r ? "ok" : wire_of(r.error());
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return b;
}

Bytes bytes_of_text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TableColumnDto column(std::string name, std::string type) {
  TableColumnDto c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  return c;
}

// A database file with the table media(id INTEGER PRIMARY KEY, b BLOB, oid TEXT, rowid TEXT), lent to
// the operations as the local-file adapter would.
class Cells : public testing::Test, public BlobCellDatabase {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veldorn-blob-cells-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    VantuDatabaseConfig cfg;
    cfg.path = (dir_ / "media.db").string();
    db_ = VantuDatabase::create(cfg);
    for (;;) {
      auto r = db_->open();
      ASSERT_TRUE(r) << r.error().debug_string();
      if (r->is_done()) break;
      ASSERT_TRUE((*db_->io())->wait_for_completion(std::move(*r).take_io().completion));
    }
    auto c = db_->connect();
    ASSERT_TRUE(c);
    conn_ = *c;
    run("CREATE TABLE media(id INTEGER PRIMARY KEY, b BLOB, n TEXT)");
    run("CREATE TABLE plain(b BLOB, rowid TEXT)");
    metadata_.table = TableRef{std::nullopt, "media"};
    metadata_.columns = {column("id", "INTEGER"), column("b", "BLOB"), column("n", "TEXT")};
    metadata_.row_identity = RowIdentityStrategy{RowIdentityStrategy::IntegerPrimaryKey{"id"}};
  }
  void TearDown() override {
    conn_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }

  MediaResult<TableMetadataDto> load_table_metadata(const TableRef& table) override {
    ++metadata_loads_;
    if (table.name == "plain") {
      TableMetadataDto m;
      m.table = table;
      m.columns = {column("b", "BLOB"), column("rowid", "TEXT")};
      m.row_identity = RowIdentityStrategy{RowIdentityStrategy::RowId{}};
      return m;
    }
    return metadata_;
  }
  MediaResult<std::shared_ptr<VantuConnection>> connect() override {
    auto c = db_->connect();
    if (!c) return std::unexpected(media_error("connect-failed", c.error().message()));
    return *c;
  }

  // Runs one statement on `conn` to its end; false on an error (the error text in `error`).
  static bool run_on(VantuConnection& conn, std::string_view sql, std::vector<Value> params = {},
                     std::string* error = nullptr) {
    auto st = conn.prepare_single(sql);
    if (!st) {
      if (error) *error = st.error().message();
      return false;
    }
    for (size_t i = 0; i < params.size(); ++i) EXPECT_TRUE(st->bind_positional(i + 1, std::move(params[i])));
    for (;;) {
      auto r = st->step();
      if (!r) {
        if (error) *error = r.error().message();
        return false;
      }
      if (*r == StepOutcome::Done) return true;
      if (*r == StepOutcome::Io) {
        EXPECT_TRUE(st->run_io());
      }
    }
  }
  void run(std::string_view sql, std::vector<Value> params = {}) {
    std::string error;
    ASSERT_TRUE(run_on(*conn_, sql, std::move(params), &error)) << sql << ": " << error;
  }
  void put(int64_t id, const Bytes& b) {
    run("INSERT OR REPLACE INTO media(id, b) VALUES (?, ?)", {Value::integer(id), Value::from_blob(b)});
  }

  static BlobCellLocator at(int64_t id, std::string column = "b") {
    return {TableRef{std::nullopt, "media"}, std::move(column),
            RowIdentityValue{RowIdentityValue::IntegerPrimaryKey{"id", id}}};
  }
  BlobCellSnapshot snapshot(int64_t id) {
    auto s = inspect_blob_cell(*this, at(id), kInspectionPreviewBytes);
    EXPECT_TRUE(s);
    return s ? *s : BlobCellSnapshot{};
  }
  // Files in the test folder other than the database's own.
  std::vector<std::string> stray_files(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.path().filename().string().find(".part") != std::string::npos ||
          e.path().filename().string().find("veldorn-part") != std::string::npos)
        out.push_back(e.path().filename().string());
    return out;
  }

  fs::path dir_;
  std::shared_ptr<VantuDatabase> db_;
  std::shared_ptr<VantuConnection> conn_;
  TableMetadataDto metadata_;
  int metadata_loads_ = 0;
};

BlobPreviewRequest preview_request(int64_t id, std::optional<uint32_t> max_bytes, std::string column = "b") {
  return {"s", TableRef{std::nullopt, "media"}, std::move(column),
          RowIdentityValue{RowIdentityValue::IntegerPrimaryKey{"id", id}}, max_bytes};
}

TEST_F(Cells, Preview) {
  put(1, Bytes{0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46});
  put(2, Bytes{});
  put(3, pattern(1'100'000, 3));
  run("INSERT INTO media(id, b) VALUES (4, NULL)");
  run("INSERT INTO media(id, b) VALUES (5, 'text')");
  auto r = preview_blob(*this, preview_request(1, 4));
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(r->byte_length, 10u);
  EXPECT_EQ(r->preview_hex, "FFD8FFE0");
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->mime_type, "image/jpeg");
  EXPECT_GT(r->loaded_at_ms, 1'600'000'000'000u);
  r = preview_blob(*this, preview_request(1, 0));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->preview_hex, "FF");
  EXPECT_EQ(r->mime_type, std::nullopt);  // three bytes are needed to know a JPEG
  r = preview_blob(*this, preview_request(1, std::nullopt));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->preview_hex, "FFD8FFE000104A464946");
  EXPECT_FALSE(r->truncated);
  r = preview_blob(*this, preview_request(2, 10));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->byte_length, 0u);
  EXPECT_EQ(r->preview_hex, "");
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->mime_type, std::nullopt);
  for (std::optional<uint32_t> max : {std::optional<uint32_t>(5'000'000), std::optional<uint32_t>()}) {
    r = preview_blob(*this, preview_request(3, max));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->byte_length, 1'100'000u);
    EXPECT_EQ(r->preview_hex.size(), 2u * 1'048'576);
    EXPECT_TRUE(r->truncated);
  }

  const char* not_blob =
      R"({"code":"invalid-input","message":"The selected cell is NULL or is not a BLOB value.","field":"column"})";
  struct Case {
    BlobPreviewRequest request;
    std::string expected;
  } cases[] = {
      {preview_request(4, 1), not_blob},
      {preview_request(5, 1), not_blob},
      {preview_request(9, 1),
       R"({"code":"invalid-input","message":"The BLOB row no longer exists.","field":"row_identity"})"},
      {preview_request(1, 1, "zz"),
       R"({"code":"invalid-input","message":"Referenced column does not exist: zz","field":"column"})"},
      {{" \t", TableRef{std::nullopt, "media"}, "b", RowIdentityValue{RowIdentityValue::IntegerPrimaryKey{"id", 1}}, 1},
       R"({"code":"invalid-input","message":"Database session id is required.","field":"session_id"})"},
      {{"s", TableRef{std::nullopt, "media"}, "b", RowIdentityValue{RowIdentityValue::RowId{1}}, 1},
       R"({"code":"invalid-input","message":"Row identity does not match the selected table metadata.","field":"row_identity"})"},
      {{"s", TableRef{std::nullopt, "media"}, "b", RowIdentityValue{RowIdentityValue::IntegerPrimaryKey{"ID", 1}}, 1},
       R"({"code":"invalid-input","message":"Row identity does not match the selected table metadata.","field":"row_identity"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(preview_blob(*this, c.request)), c.expected);
}

TEST_F(Cells, RowIdAliasesAvoidColumnNames) {
  // The table has a column named rowid; the row is found through _rowid_.
  run("INSERT INTO plain(rowid, b) VALUES ('x', x'89504e470d0a1a0a')");
  BlobPreviewRequest req{"s", TableRef{"main", "plain"}, "b", RowIdentityValue{RowIdentityValue::RowId{1}}, 16};
  auto r = preview_blob(*this, req);
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(r->mime_type, "image/png");
}

TEST_F(Cells, Inspection) {
  const Bytes content = pattern(100'000, 1);
  put(1, content);
  run("INSERT INTO media(id, b) VALUES (2, NULL)");
  run("INSERT INTO media(id, b) VALUES (3, 12)");
  auto s = inspect_blob_cell(*this, at(1), 1'000'000);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->storage_class, "blob");
  EXPECT_EQ(s->byte_length, 100'000u);
  EXPECT_EQ(s->preview, Bytes(content.begin(), content.begin() + 65'536));
  s = inspect_blob_cell(*this, at(1), 3);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->preview.size(), 3u);
  s = inspect_blob_cell(*this, at(2), 100);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->storage_class, "null");
  EXPECT_EQ(s->byte_length, 0u);
  EXPECT_TRUE(s->preview.empty());
  s = inspect_blob_cell(*this, at(3), 100);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->storage_class, "integer");
  EXPECT_EQ(outcome(inspect_blob_cell(*this, at(7), 100)),
            R"({"code":"row-not-found","message":"The media BLOB row no longer exists."})");
}

TEST_F(Cells, WholeReads) {
  const Bytes content = pattern(70'000, 9);
  put(1, content);
  run("INSERT INTO media(id, b) VALUES (2, NULL)");
  BlobCellSnapshot s1 = snapshot(1);
  auto r = read_blob_cell(*this, {at(1), s1, 70'000});
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(*r, content);
  const char* changed = R"({"code":"content-changed","message":"The media BLOB changed after it was probed."})";
  EXPECT_EQ(outcome(read_blob_cell(*this, {at(1), s1, 69'999})),
            R"({"code":"too-large","message":"The media BLOB exceeds the requested byte limit."})");
  // Only BLOB snapshots match, even when both describe the same NULL.
  EXPECT_EQ(outcome(read_blob_cell(*this, {at(2), snapshot(2), 100})), changed);
  EXPECT_EQ(outcome(read_blob_cell(*this, {at(5), s1, 100})),
            R"({"code":"row-not-found","message":"The media BLOB row no longer exists."})");
  // The same length with other leading bytes.
  Bytes rewritten = content;
  rewritten[100] ^= 1;
  put(1, rewritten);
  EXPECT_EQ(outcome(read_blob_cell(*this, {at(1), s1, 70'000})), changed);
  // A change past the first 65,536 bytes keeps the snapshot: the read gives the new content whole.
  BlobCellSnapshot s2 = snapshot(1);
  rewritten[69'000] ^= 1;
  put(1, rewritten);
  r = read_blob_cell(*this, {at(1), s2, 70'000});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, rewritten);
}

TEST_F(Cells, RangeReads) {
  const Bytes content = pattern(100, 4);
  put(1, content);
  BlobCellSnapshot s = snapshot(1);
  auto r = read_blob_cell_range(*this, {at(1), s, 90, 50, 1000});
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(*r, Bytes(content.begin() + 90, content.end()));
  r = read_blob_cell_range(*this, {at(1), s, 0, 2'097'152, 1000});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, content);
  const char* bounded =
      R"({"code":"invalid-input","message":"The media stream range exceeds the bounded response size.","field":"range"})";
  struct Case {
    BlobCellRangeReadRequest request;
    const char* expected;
  } cases[] = {
      {{at(1), s, 100, 1, 1000},
       R"({"code":"invalid-input","message":"The requested media stream range is outside the BLOB.","field":"range"})"},
      {{at(1), s, UINT64_MAX, 1, 1000},
       R"({"code":"invalid-input","message":"The requested media stream range is outside the BLOB.","field":"range"})"},
      {{at(1), s, 0, 0, 1000}, bounded},
      {{at(1), s, 0, 2'097'153, 1000}, bounded},
      {{at(1), s, 0, 10, 99}, R"({"code":"too-large","message":"The media BLOB exceeds the streaming byte limit."})"},
      {{at(1), snapshot(1), 0, 10, 99}, R"({"code":"too-large","message":"The media BLOB exceeds the streaming byte limit."})"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(read_blob_cell_range(*this, c.request)), c.expected);
  put(1, Bytes{});
  EXPECT_EQ(outcome(read_blob_cell_range(*this, {at(1), snapshot(1), 0, 1, 1000})),
            R"({"code":"invalid-input","message":"The requested media stream range is outside the BLOB.","field":"range"})");
}

BlobDownloadRequest download_request(int64_t id, std::optional<std::string> destination) {
  return {"s", TableRef{std::nullopt, "media"}, "b", RowIdentityValue{RowIdentityValue::IntegerPrimaryKey{"id", id}},
          std::move(destination)};
}

TEST_F(Cells, DownloadsAroundTheChunkSize) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{65'535}, size_t{65'536}, size_t{65'537}, size_t{131'072},
                   size_t{200'003}}) {
    const Bytes content = pattern(n, static_cast<uint8_t>(n));
    put(1, content);
    fs::path target = dir_ / "out" / fmt::format("deep{}", n) / "x.bin";
    auto r = download_blob(*this, download_request(1, target.string()));
    ASSERT_TRUE(r) << n << " " << outcome(r);
    EXPECT_EQ(r->byte_length, n);
    EXPECT_EQ(r->saved_path, target.string());
    EXPECT_EQ(file_bytes(target), content) << n;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_TRUE(stray_files(dir_).empty());
}

TEST_F(Cells, DownloadNeverOverwrites) {
  put(1, pattern(150'000, 2));
  fs::path target = dir_ / "taken.png";
  std::ofstream(target) << "keep me";
  EXPECT_EQ(outcome(download_blob(*this, download_request(1, target.string()))),
            R"({"code":"invalid-input","message":"The BLOB download destination already exists.","field":"destination_path"})");
  EXPECT_EQ(file_bytes(target), bytes_of_text("keep me"));
  // A symbolic link at the destination is not followed, even when it points nowhere.
  fs::path link = dir_ / "link.bin";
  ASSERT_EQ(::symlink((dir_ / "elsewhere.bin").c_str(), link.c_str()), 0);
  EXPECT_EQ(outcome(download_blob(*this, download_request(1, link.string()))),
            R"({"code":"invalid-input","message":"The BLOB download destination already exists.","field":"destination_path"})");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.bin"));
  EXPECT_TRUE(stray_files(dir_).empty());
}

TEST_F(Cells, DownloadRefusals) {
  run("INSERT INTO media(id, b) VALUES (2, NULL)");
  const std::string target = (dir_ / "t.bin").string();
  struct Case {
    BlobDownloadRequest request;
    const char* expected;
  } cases[] = {
      {download_request(1, std::nullopt),
       R"({"code":"invalid-input","message":"A destination path is required for BLOB download.","field":"destination_path"})"},
      {download_request(1, "  "),
       R"({"code":"invalid-input","message":"A destination path is required for BLOB download.","field":"destination_path"})"},
      {download_request(2, target),
       R"({"code":"invalid-input","message":"The selected cell is NULL or is not a BLOB value.","field":"column"})"},
      {download_request(3, target),
       R"({"code":"invalid-input","message":"The BLOB row no longer exists.","field":"row_identity"})"},
      {{"", TableRef{std::nullopt, "media"}, "b", RowIdentityValue{RowIdentityValue::IntegerPrimaryKey{"id", 2}}, target},
       R"({"code":"invalid-input","message":"Database session id is required.","field":"session_id"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(download_blob(*this, c.request)), c.expected);
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(Cells, Materialization) {
  for (size_t n : {size_t{0}, size_t{65'536}, size_t{65'537}, size_t{300'000}}) {
    const Bytes content = pattern(n, 5);
    put(1, content);
    fs::path target = dir_ / "cache" / "session" / fmt::format("r{}.png", n);
    auto r = materialize_blob_cell(*this, {at(1), snapshot(1), target, n});
    ASSERT_TRUE(r) << n << " " << outcome(r);
    EXPECT_EQ(*r, n);
    EXPECT_EQ(file_bytes(target), content);
  }
  put(1, pattern(1000, 6));
  BlobCellSnapshot s = snapshot(1);
  fs::path folder = dir_ / "cache";
  EXPECT_EQ(outcome(materialize_blob_cell(*this, {at(1), s, folder / "small.png", 999})),
            R"({"code":"too-large","message":"The media BLOB exceeds the detail byte limit."})");
  EXPECT_FALSE(fs::exists(folder / "small.png"));
  // An existing target stays as it was.
  std::ofstream(folder / "taken.png") << "old";
  EXPECT_EQ(outcome(materialize_blob_cell(*this, {at(1), s, folder / "taken.png", 1000})),
            R"({"code":"io-error","message":"File exists"})");
  EXPECT_EQ(file_bytes(folder / "taken.png"), bytes_of_text("old"));
  // A stale partial file of an earlier run stops the materialisation before any chunk is read.
  std::ofstream(folder / "stale.png.part") << "stale";
  EXPECT_EQ(outcome(materialize_blob_cell(*this, {at(1), s, folder / "stale.png", 1000})),
            R"({"code":"io-error","message":"File exists"})");
  EXPECT_EQ(file_bytes(folder / "stale.png.part"), bytes_of_text("stale"));
  fs::remove(folder / "stale.png.part");
  // The cell changed since the probe.
  put(1, pattern(1000, 7));
  EXPECT_EQ(outcome(materialize_blob_cell(*this, {at(1), s, folder / "changed.png", 1000})),
            R"({"code":"content-changed","message":"The media BLOB changed after it was probed."})");
  EXPECT_FALSE(fs::exists(folder / "changed.png"));
  EXPECT_TRUE(stray_files(dir_).empty());
  EXPECT_EQ(partial_media_path("/a/b/x.png"), fs::path("/a/b/x.png.part"));
  EXPECT_EQ(partial_media_path("/a/b/"), fs::path("/a/b/veldorn-media.part"));
}

// A writer keeps replacing the cell while downloads, materialisations and whole reads copy it. Two of
// its versions have the same length and the same first 65,536 bytes, a change no snapshot sees. Every
// copy that succeeds holds exactly one version, never a mix; every copy that fails leaves no file.
TEST_F(Cells, CopiesNeverMixVersionsWhileTheCellChanges) {
  const Bytes a = pattern(300'000, 1);
  Bytes b = a;
  for (size_t i = 70'000; i < b.size(); i += 1000) b[i] ^= 0xff;
  const Bytes c = pattern(310'000, 2);
  put(1, a);
  auto is_version = [&](const Bytes& got) { return got == a || got == b || got == c; };

  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    auto conn = db_->connect();
    if (!conn) return;
    for (int i = 0; !stop; ++i) {
      const Bytes& v = i % 3 == 0 ? c : i % 3 == 1 ? b : a;
      if (run_on(**conn, "UPDATE media SET b = ? WHERE id = 1", {Value::from_blob(v)})) ++writes;
      std::this_thread::yield();
    }
  });
  int copied = 0;
  for (int k = 0; k < 30; ++k) {
    fs::path target = dir_ / fmt::format("copy{}.bin", k);
    auto d = download_blob(*this, download_request(1, target.string()));
    if (d) {
      ++copied;
      Bytes got = file_bytes(target);
      EXPECT_TRUE(is_version(got)) << k;
      EXPECT_EQ(d->byte_length, got.size());
    } else {
      EXPECT_FALSE(fs::exists(target)) << outcome(d);
    }
    auto s = inspect_blob_cell(*this, at(1), kInspectionPreviewBytes);
    if (!s) continue;
    fs::path cached = dir_ / "cache" / fmt::format("r{}.bin", k);
    auto m = materialize_blob_cell(*this, {at(1), *s, cached, 1 << 20});
    if (m) {
      ++copied;
      EXPECT_TRUE(is_version(file_bytes(cached))) << k;
    } else {
      EXPECT_FALSE(fs::exists(cached)) << outcome(m);
    }
    auto whole = read_blob_cell(*this, {at(1), *s, 1 << 20});
    if (whole) {
      ++copied;
      EXPECT_TRUE(is_version(*whole)) << k;
    }
  }
  stop = true;
  writer.join();
  EXPECT_GT(copied, 0);
  EXPECT_GT(writes.load(), 0);
  EXPECT_TRUE(stray_files(dir_).empty());
}

TEST(HexDecode, StrictPairs) {
  const char* odd =
      R"({"code":"invalid-input","message":"Blob cell values must be even-length hexadecimal strings.","field":"new_value"})";
  const char* not_hex =
      R"({"code":"invalid-input","message":"Blob cell values must be hexadecimal strings.","field":"new_value"})";
  struct Case {
    std::string text;
    std::string expected;  // hexadecimal text of the bytes, or the error
  } cases[] = {
      {"  0aFF \n", "0aff"}, {"abc", odd},      {"0g", not_hex}, {"+a", not_hex},       {"", ""},
      {"   ", ""},          {"\xc2\xa0" "01\xe3\x80\x80", "01"}, {"\xc3\xa9", not_hex}, {"0 1 ", odd},
  };
  for (const Case& c : cases) {
    auto r = hex_decode(c.text);
    EXPECT_EQ(r ? hex_encode(*r) : wire_of(r.error()), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace veldorn::media
