// Tests: the media service over a real session on a database file made by libsqlite3 with image,
// video and text cells: probes and their outcomes, inline reads, materialisation with leases and
// capacity, expiry on the injected clock, replacement tokens through an apply's resolution (racing
// applies, files changed, grown or swapped for a FIFO), previews and downloads through the session,
// and the session clean-up.
#include "app/media/service.hpp"
#include "app/media/test_blobs.hpp"
#include "app/media/blob_cells.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/editing/commands.hpp"
#include "app/editing/media_hooks.hpp"
#include "app/media/commands.hpp"
#include "app/media/editing_hooks.hpp"
#include "app/sessions/test_support.hpp"

namespace veldorn::media {
namespace {

namespace fs = std::filesystem;
namespace dt = database::table;
using sessions::testing::TempDir;
using Bytes = std::vector<uint8_t>;
using testing::put_blob;

Bytes png(uint32_t w, uint32_t h, size_t total) {
  std::string head("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  Bytes b(head.begin(), head.end());
  for (uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
  for (uint8_t x : {8, 6, 0, 0, 0, 0, 0, 0, 0}) b.push_back(x);
  for (size_t i = b.size(); i < total; ++i) b.push_back(static_cast<uint8_t>(i * 31));
  return b;
}

Bytes mp4(size_t total) {
  std::string head("\0\0\0\x18" "ftypisom\0\0\x02\0isomiso2", 24);
  Bytes b(head.begin(), head.end());
  for (size_t i = b.size(); i < total; ++i) b.push_back(static_cast<uint8_t>(i * 7 + (i >> 11)));
  return b;
}

std::string hex32(const Bytes& b) { return hex_encode(std::span<const uint8_t>(b).first(std::min<size_t>(32, b.size()))); }

Bytes file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class MediaService : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir.file("media.db");
    sessions::testing::sqlite_exec(db, "CREATE TABLE media(id INTEGER PRIMARY KEY, b BLOB, t TEXT);"
                                       "CREATE VIEW v AS SELECT * FROM media;"
                                       "INSERT INTO media(id, b) VALUES (3, 'text, not bytes');");
    // Names at and past the 255 characters app.db keeps of a BLOB media preference.
    sessions::testing::sqlite_exec(db, "CREATE TABLE \"" + t255 + "\"(id INTEGER PRIMARY KEY, \"" + c255 + "\" BLOB, \"" +
                                           c256 + "\" BLOB); CREATE TABLE \"" + t256 + "\"(id INTEGER PRIMARY KEY, b BLOB);");
    put_blob(db, 1, small);
    put_blob(db, 2, video);
    put_blob(db, 4, large);
    put_blob(db, 5, Bytes{'n', 'o', 'p', 'e'});
    sessions::SavedConnection c;
    c.id = "conn-1";
    c.display_name = "media";
    c.local_path = db;
    auto opened = sessions::block_on(manager.open_or_get_session(c, std::nullopt));
    ASSERT_TRUE(opened) << opened.error().display();
    session = opened->summary.session_id;
    service.emplace(manager, [] { return persistence::PResult<persistence::AppDbConnection>(std::unexpected(persistence::PersistenceError::database("no app.db"))); },
                    MediaClock{[this] { return wall.load(); }, [this] { return mono.load(); }});
    ASSERT_TRUE(service->initialize_cache(dir.path() / "cache"));
  }

  ProbeBlobMediaRequest probe_request(int64_t id, const Bytes& seen) const {
    return {session, TableRef{std::nullopt, "media"}, "b", RowIdentityValue{dt::RowIdentityIntegerPrimaryKey{"id", id}},
            BlobMediaExpectedRevisionDto{seen.size(), hex32(seen)}};
  }
  std::string token_of(int64_t id, const Bytes& seen) {
    auto r = service->probe(probe_request(id, seen));
    EXPECT_TRUE(r && r->revision_token) << (r ? "no token" : r.error().display());
    return r && r->revision_token ? *r->revision_token : "";
  }

  const std::string t255 = std::string(255, 't'), c255 = std::string(255, 'c'), c256 = std::string(256, 'c'),
                    t256 = std::string(256, 't');
  TempDir dir;
  std::string db;
  Bytes small = png(40, 30, 1000);
  Bytes video = mp4(300'000);
  Bytes large = png(100, 100, 3'000'000);
  sessions::DatabaseSessionManager manager;
  std::string session;
  std::atomic<uint64_t> wall{1'700'000'000'000}, mono{5'000'000};
  std::optional<BlobMediaService> service;
};

std::string wire(const MediaResult<BlobMediaProbeResult>& r) {
  if (!r) return std::string(r.error().code()) + ": " + r.error().display();
  auto j = to_json(*r);
  if (j.contains("revision_token")) j["revision_token"] = "T";
  j.erase("table");
  j.erase("row_identity");
  j.erase("column");
  return j.dump();
}

TEST_F(MediaService, ProbeOutcomes) {
  const Bytes text(std::string_view("text, not bytes").begin(), std::string_view("text, not bytes").end());
  auto req = [&](int64_t id, const Bytes& seen) { return probe_request(id, seen); };
  auto with_revision = [&](ProbeBlobMediaRequest r, BlobMediaExpectedRevisionDto e) {
    r.expected_revision = std::move(e);
    return r;
  };
  auto on_view = req(1, small);
  on_view.table.name = "v";
  auto wrong_identity = req(1, small);
  wrong_identity.row_identity = RowIdentityValue{dt::RowIdentityRowId{1}};
  struct Case {
    const char* name;
    ProbeBlobMediaRequest request;
    std::string expected;
  } cases[] = {
      {"inline png", req(1, small),
       R"({"status":"ready","media_kind":"image","format_id":"png","mime_type":"image/png","suggested_extension":"png","byte_length":1000,"renderable":true,"delivery":"ipc-bytes","revision_token":"T","width":40,"height":30})"},
      {"video streams", req(2, video),
       R"({"status":"ready","media_kind":"video","format_id":"mp4","mime_type":"video/mp4","suggested_extension":"mp4","byte_length":300000,"renderable":true,"delivery":"range-stream","revision_token":"T"})"},
      {"large png goes through the cache", req(4, large),
       R"({"status":"too-large","media_kind":"image","format_id":"png","mime_type":"image/png","suggested_extension":"png","byte_length":3000000,"renderable":false,"delivery":"asset-cache","revision_token":"T","error_code":"too-large","width":100,"height":100})"},
      {"unknown bytes", req(5, Bytes{'n', 'o', 'p', 'e'}),
       R"({"status":"unknown","media_kind":null,"byte_length":4,"renderable":false,"delivery":null,"error_code":"unknown-format"})"},
      {"text cell", with_revision(req(3, text), {0, ""}),
       R"({"status":"not-blob","media_kind":null,"byte_length":0,"renderable":false,"delivery":null,"error_code":"not-blob"})"},
      {"changed since the page", with_revision(req(1, small), {999, hex32(small)}),
       "content-changed: The BLOB content changed after the bounded page value was loaded."},
      {"odd preview", with_revision(req(1, small), {1000, hex32(small).substr(1)}),
       "invalid-input: The expected BLOB revision must contain the exact bounded preview hex."},
      {"a view", on_view, "invalid-input: BLOB media preferences and replacement are available only for real tables."},
      {"row id for a key table", wrong_identity,
       "invalid-input: The row identity does not match this table's stable identity strategy."},
  };
  for (const auto& c : cases) EXPECT_EQ(wire(service->probe(c.request)), c.expected) << c.name;
}

TEST_F(MediaService, InlineReadsAndTheirRefusals) {
  const std::string png_token = token_of(1, small);
  auto bytes = service->read_inline({session, png_token});
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(*bytes, small);

  auto refused = [&](const std::string& token) {
    auto r = service->read_inline({session, token});
    return r ? std::string("ok") : std::string(r.error().code()) + ": " + r.error().display();
  };
  EXPECT_EQ(refused(token_of(4, large)), "too-large: This media value is not eligible for inline binary delivery.");
  EXPECT_EQ(refused("no-such-token"), "resource-expired: The BLOB media resource is no longer available.");
  // The same length with other leading bytes after the probe.
  Bytes changed = small;
  changed[500] ^= 0xFF;
  changed[20] ^= 0xFF;
  put_blob(manager, session, 1, changed);
  EXPECT_EQ(refused(png_token), "content-changed: The media BLOB changed after it was probed.");
  // An idle probe expires on the monotonic clock, whatever the wall clock says.
  put_blob(manager, session, 1, small);
  const std::string fresh = token_of(1, small);
  mono += kProbeIdleMs - 1;
  wall -= 10'000'000;
  EXPECT_EQ(refused(fresh), "ok");
  mono += kProbeIdleMs;
  EXPECT_EQ(refused(fresh), "resource-expired: The BLOB media resource is no longer available.");
}

TEST_F(MediaService, MaterialisedFilesAreLeasedAndReleased) {
  const std::string token = token_of(4, large);
  auto first = service->materialize({session, token, BlobMediaMaterializePurpose::Detail});
  ASSERT_TRUE(first && first->status == BlobMediaMaterializeStatus::Ready) << (first ? to_json(*first).dump() : "error");
  const fs::path file = *first->asset_path;
  EXPECT_EQ(file_bytes(file), large);
  EXPECT_EQ(file.parent_path(), service->cache_root() / session);
  EXPECT_EQ(*first->expires_at_ms, wall.load() + kProbeIdleMs);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(service->cache_root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto again = service->materialize({session, token, BlobMediaMaterializePurpose::Thumbnail});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->resource_id, first->resource_id);
  auto release = [&](const std::string& id, const std::string& owner = "") {
    auto r = service->release_resource({owner.empty() ? session : owner, id});
    return r ? (r->released ? "released" : "unknown") : std::string(r.error().code());
  };
  EXPECT_EQ(release(*first->resource_id, "session-other"), "resource-expired");
  EXPECT_EQ(release(*first->resource_id), "released");
  EXPECT_TRUE(fs::exists(file)) << "one lease is still held";
  EXPECT_EQ(release(*first->resource_id), "released");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(release(*first->resource_id), "unknown");

  // A cell changed after its probe leaves no file behind.
  Bytes changed = large;
  changed[100] ^= 1;
  put_blob(manager, session, 4, changed);
  auto stale = service->materialize({session, token, BlobMediaMaterializePurpose::Detail});
  ASSERT_TRUE(stale);
  EXPECT_EQ(to_json(*stale).dump(), R"({"status":"content-changed","byte_length":3000000,"error_code":"content-changed"})");
  EXPECT_TRUE(fs::is_empty(service->cache_root() / session));
  auto unknown = service->materialize({session, "nope", BlobMediaMaterializePurpose::Detail});
  EXPECT_EQ(to_json(*unknown).dump(), R"({"status":"resource-expired","byte_length":0,"error_code":"resource-expired"})");
}

TEST_F(MediaService, CacheCapacityBoundsTheFilesKept) {
  // 44 copies of a 3,000,000-byte image fit in 128 MiB; the 45th does not.
  testing::session_exec(manager, session,
                        "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 144) "
                        "INSERT INTO media(id, b) SELECT i, (SELECT b FROM media WHERE id = 4) FROM n");
  std::vector<std::string> tokens;
  for (int i = 0; i < 45; ++i) tokens.push_back(token_of(100 + i, large));
  for (int i = 0; i < 44; ++i)
    ASSERT_EQ(service->materialize({session, tokens[i], BlobMediaMaterializePurpose::Detail})->status,
              BlobMediaMaterializeStatus::Ready);
  EXPECT_EQ(service->materialize({session, tokens[44], BlobMediaMaterializePurpose::Detail})->status,
            BlobMediaMaterializeStatus::CacheCapacityExceeded);
  uint64_t on_disk = 0;
  for (const auto& e : fs::recursive_directory_iterator(service->cache_root()))
    if (e.is_regular_file()) on_disk += e.file_size();
  EXPECT_LE(on_disk, kMediaCacheCapacityBytes);
}

class Replacements : public MediaService {
 protected:
  SelectBlobMediaReplacementRequest select_request(int64_t id, const Bytes& seen) const {
    auto p = probe_request(id, seen);
    return {p.session_id, p.table, p.column, p.row_identity, p.expected_revision};
  }
  BlobMediaReplacementSelectionDto select(const fs::path& file) {
    auto r = service->select_replacement_from_path(select_request(1, small), file);
    EXPECT_TRUE(r && r->selection) << (r ? "cancelled" : r.error().display());
    return r && r->selection ? *r->selection : BlobMediaReplacementSelectionDto{};
  }
  dt::ApplyCellUpdatesRequest apply_of(std::vector<BlobMediaReplacementSelectionDto> selections) const {
    dt::ApplyCellUpdatesRequest req{session, TableRef{std::nullopt, "media"}, {}};
    int n = 0;
    for (auto& s : selections)
      req.updates.push_back({"c" + std::to_string(n++), "b", RowIdentityValue{dt::RowIdentityIntegerPrimaryKey{"id", 1}},
                             dt::StagedCellValueSource{std::move(s)}, std::nullopt});
    return req;
  }
  std::string resolve(const dt::ApplyCellUpdatesRequest& req) {
    auto r = service->resolve_updates_for_apply(req);
    if (r) return "ok";
    service->unreserve_replacements(r.error().tokens);
    return std::string(r.error().error.code()) + ": " + r.error().error.display();
  }
  Bytes picture = png(20, 10, 5000);
};

TEST_F(Replacements, SelectionRecordAndResolution) {
  const fs::path file = dir.path() / "new picture.png";
  write_file(file, picture);
  auto sel = select(file);
  EXPECT_EQ(sel.display_name, "new picture.png");
  EXPECT_EQ(sel.byte_length, 5000u);
  EXPECT_EQ(sel.expires_at_ms, wall.load() + kReplacementLifetimeMs);
  EXPECT_TRUE(to_json(BlobMediaReplacementSelectionResult{BlobMediaReplacementSelectionStatus::Selected, sel})
                  .dump()
                  .starts_with(R"({"status":"selected","selection":{"token":")" + sel.token + R"(","display_name")"));
  auto resolved = service->resolve_updates_for_apply(apply_of({sel}));
  ASSERT_TRUE(resolved) << resolved.error().error.display();
  const auto& file_value = std::get<editing::ResolvedFile>(resolved->request.updates[0].new_value.value);
  EXPECT_EQ(file_value.bytes, picture);
  EXPECT_EQ(resolved->tokens, std::vector<std::string>{sel.token});
  ASSERT_TRUE(resolved->request.updates[0].blob_snapshot);
  EXPECT_EQ(resolved->request.updates[0].blob_snapshot->byte_length, small.size());
  // Reserved: a second apply racing with this one loses.
  EXPECT_EQ(resolve(apply_of({sel})),
            "replacement-target-mismatch: The selected replacement token is already being applied.");
  service->consume_replacements(resolved->tokens);
  EXPECT_EQ(resolve(apply_of({sel})),
            "replacement-token-expired: The selected replacement token is no longer available.");
  EXPECT_EQ(wire(service->probe(probe_request(1, small))).substr(0, 18), R"({"status":"ready",)");
}

TEST_F(Replacements, TwoAppliesRacingOneWins) {
  const fs::path file = dir.path() / "race.png";
  write_file(file, picture);
  auto sel = select(file);
  std::atomic<int> wins{0}, losses{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto r = service->resolve_updates_for_apply(apply_of({sel}));
      (r ? wins : losses)++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(losses.load(), 7);
}

TEST_F(Replacements, FilesChangedAfterSelectionAreRefused) {
  const std::string changed = "replacement-file-changed: The selected replacement file changed after it was staged.";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> after_selection;
    std::string expected;
  } cases[] = {
      {"untouched", [](const fs::path&) {}, "ok"},
      {"touched", [](const fs::path& f) { fs::last_write_time(f, fs::last_write_time(f) + std::chrono::seconds(5)); },
       changed},
      {"grown", [&](const fs::path& f) { write_file(f, png(20, 10, 6000)); }, changed},
      {"replaced by another file", [&](const fs::path& f) {
         write_file(f.string() + ".new", picture);
         fs::rename(f.string() + ".new", f);
       }, changed},
      {"replaced by a FIFO", [](const fs::path& f) {
         fs::remove(f);
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
       }, changed},
      {"deleted", [](const fs::path& f) { fs::remove(f); }, changed},
      {"cell changed", [&](const fs::path&) { put_blob(manager, session, 1, png(40, 30, 1000 + 1)); },
       "content-changed: The BLOB content changed after the bounded page value was loaded."},
  };
  int n = 0;
  for (const auto& c : cases) {
    put_blob(manager, session, 1, small);
    const fs::path file = dir.path() / ("pick-" + std::to_string(n++) + ".png");
    write_file(file, picture);
    auto sel = select(file);
    c.after_selection(file);
    EXPECT_EQ(resolve(apply_of({sel})), c.expected) << c.name;
  }
}

TEST_F(Replacements, TokenChecksAndTheRegistryBound) {
  const fs::path file = dir.path() / "p.png";
  write_file(file, picture);
  auto sel = select(file);
  auto edited = sel;
  edited.display_name = "other.png";
  EXPECT_EQ(resolve(apply_of({edited})),
            "replacement-target-mismatch: The replacement token metadata does not match its registered selection.");
  auto other_cell = apply_of({sel});
  other_cell.updates[0].row_identity = RowIdentityValue{dt::RowIdentityIntegerPrimaryKey{"id", 2}};
  EXPECT_EQ(resolve(other_cell), "replacement-target-mismatch: The replacement token does not belong to this database cell.");
  EXPECT_EQ(resolve(apply_of({sel, sel})),
            "replacement-target-mismatch: The selected replacement token is already being applied.");
  mono += kReplacementLifetimeMs;
  EXPECT_EQ(resolve(apply_of({sel})), "replacement-token-expired: The selected replacement token expired.");

  // A FIFO chosen in the dialog is refused without blocking on its open.
  const fs::path fifo = dir.path() / "fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = service->select_replacement_from_path(select_request(1, small), fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "The selected media source must be a regular file.");
  // 512 tokens hold no descriptor: a 513th selection evicts the oldest and the engine still opens files.
  std::vector<std::string> tokens;
  for (int i = 0; i < 513; ++i) {
    mono += 1;
    tokens.push_back(select(file).token);
  }
  EXPECT_EQ(service->replacement_count(), kMaxReplacementTokens);
  EXPECT_FALSE(service->cancel_replacement({session, tokens[0]})->cancelled);
  EXPECT_TRUE(service->cancel_replacement({session, tokens[512]})->cancelled);
  EXPECT_TRUE(service->probe(probe_request(1, small)));
}

TEST_F(Replacements, BatchAndProcessByteCaps) {
  // Eight 16 MiB images fill the 128 MiB of one apply exactly (sparse files: no disk is spent).
  std::vector<fs::path> files;
  std::vector<BlobMediaReplacementSelectionDto> sels;
  dt::ApplyCellUpdatesRequest nine{session, TableRef{std::nullopt, "media"}, {}};
  for (int i = 0; i < 9; ++i) {
    const int64_t id = 200 + i;
    put_blob(manager, session, id, small);
    files.push_back(dir.path() / ("big-" + std::to_string(i) + ".png"));
    write_file(files.back(), picture);
    fs::resize_file(files.back(), 16'777'216);
    auto r = service->select_replacement_from_path(select_request(id, small), files.back());
    ASSERT_TRUE(r && r->selection) << (r ? "cancelled" : r.error().display());
    nine.updates.push_back({"c" + std::to_string(i), "b", RowIdentityValue{dt::RowIdentityIntegerPrimaryKey{"id", id}},
                            dt::StagedCellValueSource{*r->selection}, std::nullopt});
  }
  auto eight = nine;
  eight.updates.pop_back();
  std::optional<ResolvedReplacements> held;
  {
    auto r = service->resolve_updates_for_apply(eight);
    ASSERT_TRUE(r) << r.error().error.display();
    held = std::move(*r);
  }
  EXPECT_EQ(held->tokens.size(), 8u);
  // While those bytes wait for their write, an apply of another window finds the process cap full.
  write_file(dir.path() / "small.png", picture);
  auto one = apply_of({select(dir.path() / "small.png")});
  const std::string batch = "too-large: The staged replacement batch exceeds the bounded in-memory byte limit.";
  EXPECT_EQ(resolve(one), batch);
  service->unreserve_replacements(held->tokens);
  held.reset();
  EXPECT_EQ(resolve(one), "ok");
  // A ninth image fails before its file is read (it is gone), reporting all nine tokens.
  fs::remove(files[8]);
  auto r = service->resolve_updates_for_apply(nine);
  ASSERT_FALSE(r);
  EXPECT_EQ(std::string(r.error().error.code()) + ": " + r.error().error.display(), batch);
  EXPECT_EQ(r.error().tokens.size(), 9u);
}

TEST_F(Replacements, AppliedThroughTheMediaAndEditingCommands) {
  shell::AccessControl acl;
  shell::Dispatcher d(acl);
  std::optional<fs::path> chosen;
  register_media_commands(
      d, *service, [&]() -> std::expected<fs::path, std::string> { return dir.path(); },
      [&]() -> std::expected<std::optional<fs::path>, std::string> { return chosen; });
  editing::register_editing_commands(d, manager, [] {
    return persistence::PResult<persistence::AppDbConnection>(
        std::unexpected(persistence::PersistenceError::database("no app.db")));
  });
  install_editing_hooks(*service);
  struct Unhook {
    ~Unhook() {
      editing::set_media_hooks({}, {});
      editing::set_media_preview_hook({});
    }
  } unhook;
  using shell::Json;
  auto call = [&](const char* name, Json request) {
    return d.invoke_json({"database-x"}, name, Json{{"request", std::move(request)}});
  };
  auto outcome = [](const shell::CommandResult& r) {
    return r ? std::string("ok") : r.error()["code"].get<std::string>() + ": " + r.error()["message"].get<std::string>();
  };
  const Json row{{"type", "integer-primary-key"}, {"column", "id"}, {"value", 1}};
  auto select_request_json = [&](const std::string& session_id, const Bytes& seen) {
    return Json{{"sessionId", session_id}, {"table", {{"name", "media"}}}, {"column", "b"}, {"rowIdentity", row},
                {"expectedRevision", {{"byteLength", seen.size()}, {"previewHex", hex32(seen)}}}};
  };
  auto select_file = [&](const fs::path& file, const Bytes& seen) {
    chosen = file;
    auto r = call("select_blob_media_replacement", select_request_json(session, seen));
    EXPECT_TRUE(r && (*r)["status"] == "selected") << outcome(r);
    return r ? (*r)["selection"] : Json();
  };
  auto staged = [&](const Json& selection) {
    return Json{{"sessionId", session},
                {"table", {{"name", "media"}}},
                {"updates",
                 {{{"clientChangeId", "c1"}, {"column", "b"}, {"rowIdentity", row},
                   {"newValue", {{"type", "file-token"}, {"value", selection}}}}}}};
  };
  auto apply = [&](const Json& selection) { return outcome(call("apply_cell_updates", staged(selection))); };
  // The cell as the session reads it now.
  auto cell_is = [&](const Bytes& want) {
    auto probe = service->probe(probe_request(1, want));
    if (!probe || !probe->revision_token) return false;
    auto bytes = service->read_inline({session, *probe->revision_token});
    return bytes && *bytes == want;
  };

  // A closed dialog answers before the request is looked at.
  chosen = std::nullopt;
  EXPECT_EQ(call("select_blob_media_replacement", select_request_json("closed", {}))->dump(), R"({"status":"cancelled"})");
  const fs::path file = dir.path() / "chosen.png";
  write_file(file, picture);
  const Json selection = select_file(file, small);
  const std::string probe = token_of(1, small);

  // The SQL preview and the validation see the chosen file's description; they read no file and
  // leave the token free for the apply.
  auto preview = call("preview_cell_updates_sql", staged(selection));
  ASSERT_TRUE(preview) << outcome(preview);
  EXPECT_EQ((*preview)["statements"][0]["params"][0].dump(),
            R"({"type":"blob-file-token","value":{"byte_length":5000,"display_name":"chosen.png","format_id":"png","media_kind":"image","mime_type":"image/png"}})");
  auto validated = call("validate_cell_updates", staged(selection));
  ASSERT_TRUE(validated) << outcome(validated);
  EXPECT_EQ((*validated)["updates"][0]["status"], "unsupported");
  Json edited = selection;
  edited["byte_length"] = 4999;
  EXPECT_EQ(outcome(call("validate_cell_updates", staged(edited))),
            "replacement-target-mismatch: The replacement token metadata does not match its registered selection.");

  // A write that fails releases the token: the same selection applies once the cause is gone.
  // (The trigger is made through the session's own engine.)
  auto session_exec = [&](std::string_view sql) {
    auto conn = manager.get_session(session)->adapter->blob_cells()->connect();
    ASSERT_TRUE(conn) << conn.error().display();
    auto st = (*conn)->prepare_single(sql);
    ASSERT_TRUE(st);
    for (;;) {
      auto step = st->step();
      ASSERT_TRUE(step);
      if (*step == vantu::coreapi::StepOutcome::Done) break;
      if (*step == vantu::coreapi::StepOutcome::Io) {
        ASSERT_TRUE(st->run_io());
      }
    }
  };
  session_exec("CREATE TRIGGER refuse BEFORE UPDATE ON media BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(apply(selection), "sql-error: The change to b in the row with id 1 was refused: Runtime error: refused");
  EXPECT_TRUE(cell_is(small));
  session_exec("DROP TRIGGER refuse");
  EXPECT_EQ(apply(selection), "ok");
  // Consumed with the write, and the written cell's earlier probe is forgotten.
  EXPECT_EQ(apply(selection), "replacement-token-expired: The selected replacement token is no longer available.");
  EXPECT_EQ(service->read_inline({session, probe}).error().code(), "resource-expired");
  EXPECT_TRUE(cell_is(picture));

  // A cancelled selection cannot be applied.
  write_file(file, small);
  const Json cancelled = select_file(file, picture);
  auto cancel = call("cancel_blob_media_replacement", {{"sessionId", session}, {"token", cancelled["token"]}});
  ASSERT_TRUE(cancel);
  EXPECT_EQ((*cancel)["cancelled"], true);
  EXPECT_EQ(apply(cancelled), "replacement-token-expired: The selected replacement token is no longer available.");
  EXPECT_EQ(service->replacement_count(), 0u);
  EXPECT_TRUE(cell_is(picture));

  // The file libsqlite3 reads once the session has closed it holds the new bytes.
  manager.close_session(session);
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "SELECT (SELECT b FROM media WHERE id = 1), (SELECT * FROM pragma_integrity_check)", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
  EXPECT_EQ(Bytes(p, p + sqlite3_column_bytes(st, 0)), picture);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), "ok");
  sqlite3_finalize(st);
  sqlite3_close(h);
}

TEST_F(MediaService, PreviewAndDownloadThroughTheSession) {
  dt::BlobPreviewRequest preview{session, TableRef{std::nullopt, "media"}, "b",
                                 RowIdentityValue{dt::RowIdentityIntegerPrimaryKey{"id", 1}}, 4};
  auto p = service->preview_blob(preview);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->preview_hex, "89504E47");
  EXPECT_TRUE(p->truncated);
  const fs::path folder = dir.path() / "Downloads";
  fs::create_directories(folder);
  write_file(folder / "media-b.bin", {1, 2, 3});
  dt::BlobDownloadRequest download{session, TableRef{std::nullopt, "media"}, "b",
                                   RowIdentityValue{dt::RowIdentityIntegerPrimaryKey{"id", 2}}, "/etc/elsewhere.bin"};
  auto d = service->download_blob(download, folder);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->saved_path, (folder / "media-b-2.bin").string());
  EXPECT_EQ(file_bytes(folder / "media-b-2.bin"), video);
  EXPECT_EQ(file_bytes(folder / "media-b.bin"), (Bytes{1, 2, 3}));
}

// app.db keeps names of up to 255 characters: a longer table or column name is refused with the
// limit before app.db is asked; one of 255 gets there (which this fixture's app.db refuses).
TEST_F(MediaService, PreferenceNamesPastTheKeptLengthAreRefusedWithTheLimit) {
  struct Case {
    std::string table, column, outcome;
  } cases[] = {
      {t255, c256, "invalid-input: BLOB media preferences are kept for names of at most 255 characters; the column name has 256."},
      {t256, "b", "invalid-input: BLOB media preferences are kept for names of at most 255 characters; the table name has 256."},
      {t255, c255, "persistence-error: no app.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column.size());
    auto r = service->set_preference({session, TableRef{std::nullopt, c.table}, c.column, BlobMediaMode::Auto});
    ASSERT_FALSE(r);
    EXPECT_EQ(std::string(r.error().code()) + ": " + r.error().display(), c.outcome);
  }
}

TEST_F(MediaService, SessionCleanupForgetsEverything) {
  const std::string token = token_of(4, large);
  ASSERT_EQ(service->materialize({session, token, BlobMediaMaterializePurpose::Detail})->status,
            BlobMediaMaterializeStatus::Ready);
  const std::string other = token_of(1, small);
  // Invalidating another table keeps the probes; the table's own invalidation drops them.
  service->invalidate_table(session, TableRef{std::nullopt, "elsewhere"});
  EXPECT_EQ(service->probe_count(), 2u);
  service->invalidate_locators(session, {BlobCellLocator{TableRef{std::nullopt, "media"}, "b",
                                                         RowIdentityValue{dt::RowIdentityIntegerPrimaryKey{"id", 1}}}});
  EXPECT_EQ(service->probe_count(), 1u);
  EXPECT_TRUE(service->read_inline({session, other}).error().code() == "resource-expired");
  service->cleanup_session(session);
  EXPECT_EQ(service->probe_count(), 0u);
  EXPECT_EQ(service->resource_count(), 0u);
  EXPECT_FALSE(fs::exists(service->cache_root() / session));
  auto after = service->probe(probe_request(1, small));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code(), "resource-expired");
}

TEST_F(MediaService, ExitCleanupRemovesTheRootAndRefusesWork) {
  ASSERT_EQ(service->materialize({session, token_of(4, large), BlobMediaMaterializePurpose::Detail})->status,
            BlobMediaMaterializeStatus::Ready);
  const fs::path root = service->cache_root();
  EXPECT_TRUE(service->cleanup_all(std::chrono::milliseconds(5000)));
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(service->probe(probe_request(1, small)));
}

}  // namespace
}  // namespace veldorn::media
