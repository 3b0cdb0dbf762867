#include "app/health/diagnostics.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/health/test_support.hpp"
#include "app/sessions/test_support.hpp"

namespace veldorn::health {
namespace {

using namespace testing;
using sessions::testing::read_bytes;
using sessions::testing::write_bytes;
using sessions::testing::sqlite_exec;
using sessions::testing::TempDir;

TEST(Diagnostics, PathsLoseQueryFragmentAndUserInformation) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/home/ann/data/shop.db", "/home/ann/data/shop.db"},
      {"/home/ann/shop.db?hexkey=00ff&cipher=aegis256", "/home/ann/shop.db"},
      {"/home/ann/shop.db#frag", "/home/ann/shop.db"},
      {"file://ann:secret@host/home/ann/shop.db?key=k#x", "file://host/home/ann/shop.db"},
      {"file:///home/ann/shop.db?mode=ro", "file:///home/ann/shop.db"},
      {"/srv/a@b/shop.db", "/srv/a@b/shop.db"},
  };
  for (auto c : cases) EXPECT_EQ(redact_local_path(c.in), c.out) << c.in;
  struct Code {
    const char* in;
    const char* out;
  } codes[] = {{"cancelled", "cancelled"}, {"mode-changed", "mode-changed"}, {"sql-error", "sql-error"},
               {"no such table: secret_table", "other"}, {"", "other"}};
  for (auto c : codes) EXPECT_EQ(exported_error_code(c.in), c.out) << c.in;
}

TEST(Diagnostics, SummariesOfSamplesAndLatency) {
  DatabaseHealthHistoryDto h;
  for (std::optional<int64_t> v : {std::optional<int64_t>(5), std::optional<int64_t>(), std::optional<int64_t>(3),
                                   std::optional<int64_t>(9)}) {
    DatabaseHealthSampleDto s;
    s.captured_at_ms = static_cast<int64_t>(h.samples.size()) + 100;
    s.database_file_bytes = {v ? HealthValueState::Available : HealthValueState::Missing, v};
    h.samples.push_back(s);
  }
  auto bucket = [](LatencyOperationFamily f, LatencyOperationOutcome o, int64_t n, int64_t sum) {
    LatencyBucket b;
    b.operation_family = f;
    b.outcome = o;
    b.sample_count = n;
    b.elapsed_sum_ms = sum;
    b.elapsed_max_ms = n;
    return b;
  };
  h.latency_buckets = {bucket(LatencyOperationFamily::TableRead, LatencyOperationOutcome::Success, 2, 9007199254740990),
                       bucket(LatencyOperationFamily::Schema, LatencyOperationOutcome::Failure, 1, 1),
                       bucket(LatencyOperationFamily::TableRead, LatencyOperationOutcome::Success, 3, 5)};
  const OrderedJson j = diagnostic_observation_summary(h);
  EXPECT_EQ(j["sample_count"], 4);
  EXPECT_EQ(j["first_sample_at_ms"], 100);
  EXPECT_EQ(j["last_sample_at_ms"], 103);
  EXPECT_EQ(wire::to_text(j["database_file_bytes"]), R"({"available_count":3,"min":3,"max":9,"last":9})");
  EXPECT_EQ(wire::to_text(j["wal_file_bytes"]), R"({"available_count":0,"min":null,"max":null,"last":null})");
  EXPECT_EQ(wire::to_text(j["latency"]),
            R"([{"operation_family":"table-read","outcome":"success","sample_count":5,"elapsed_sum_ms":9007199254740991,)"
            R"("elapsed_max_ms":3,"dropped_count":0},{"operation_family":"schema","outcome":"failure","sample_count":1,)"
            R"("elapsed_sum_ms":1,"elapsed_max_ms":1,"dropped_count":0}])");
}

class DiagnosticsExport : public ::testing::Test {
 protected:
  DiagnosticsExport() {
    HealthServiceOptions options;
    options.start_latency_worker = false;
    service.emplace(db.connector(), manager, options);
    const std::string path = dir.file("shop.db");
    sqlite_exec(path, "CREATE TABLE t(x)");
    sessions::SavedConnection c;
    c.id = kConnectionId;
    c.display_name = "db";
    c.local_path = path;
    id = sessions::block_on(manager.open_or_get_session(c, std::nullopt))->summary.session_id;
  }
  TempDir dir;
  HealthDb db;
  sessions::DatabaseSessionManager manager;
  std::optional<DatabaseHealthService> service;
  std::string id;
};

TEST_F(DiagnosticsExport, ReportLeavesOutThePathUnlessAskedAndWritesANewPrivateFile) {
  for (bool include : {false, true}) {
    auto bytes = build_diagnostic_json(*service, {id, DatabaseHealthHistoryRange::OneHour, include});
    ASSERT_TRUE(bytes) << bytes.error().display();
    const OrderedJson report = OrderedJson::parse(*bytes);
    EXPECT_EQ(report["redaction"]["full_local_path"], include ? "included-by-explicit-request" : "excluded");
    EXPECT_EQ(report["database"]["filename"], include ? "shop.db" : "database");
    EXPECT_EQ(report["database"].contains("full_local_path"), include);
    if (include) {
      EXPECT_EQ(report["database"]["full_local_path"], dir.file("shop.db"));
    }
    EXPECT_EQ(bytes->find(dir.path().string()) != std::string::npos, include);
    EXPECT_EQ(bytes->front(), '{');
    EXPECT_EQ(bytes->back(), '}');
    EXPECT_EQ(bytes->substr(0, 24), "{\n  \"report_version\": 1,");
    EXPECT_TRUE(report["current_snapshot"].is_object());
  }

  const std::string out = dir.file("report.json");
  int calls = 0;
  DiagnosticsSaveDialog dialog = [&](const std::string& proposed) -> std::expected<std::optional<std::string>, std::string> {
    ++calls;
    EXPECT_EQ(proposed, "vel-dorn-diagnostics.json");
    return std::optional<std::string>(out);
  };
  auto exported = export_database_diagnostics(*service, {id, DatabaseHealthHistoryRange::SevenDays, false}, dialog);
  ASSERT_TRUE(exported) << exported.error().display();
  EXPECT_EQ((*exported)["status"], "exported");
  EXPECT_EQ((*exported)["display_name"], "report.json");
  EXPECT_EQ((*exported)["byte_length"], read_bytes(out).size());
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The dialog asked before an existing file was chosen: a regular file is replaced whole (a new
  // file, 0600, renamed over it); a symbolic link is refused and neither it nor its target changes.
  write_bytes(out, "old report");
  ASSERT_EQ(::chmod(out.c_str(), 0644), 0);
  auto replaced = export_database_diagnostics(*service, {id, DatabaseHealthHistoryRange::OneHour, true}, dialog);
  ASSERT_TRUE(replaced) << replaced.error().display();
  EXPECT_EQ((*replaced)["byte_length"], read_bytes(out).size());
  EXPECT_EQ(read_bytes(out).substr(0, 24), "{\n  \"report_version\": 1,");
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string target = dir.file("target.json");
  write_bytes(target, "keep");
  std::filesystem::rename(out, dir.file("kept.json"));
  std::filesystem::create_symlink(target, out);
  auto through_link = export_database_diagnostics(*service, {id, DatabaseHealthHistoryRange::OneHour, true}, dialog);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().code(), "diagnostic-destination-exists");
  EXPECT_EQ(read_bytes(target), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(out));
  // shop.db, its -wal, kept.json, target.json and the link: no temporary file is left behind
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 5);

  DiagnosticsSaveDialog cancel = [](const std::string&) -> std::expected<std::optional<std::string>, std::string> {
    return std::optional<std::string>();
  };
  EXPECT_EQ(wire::to_text(*export_database_diagnostics(*service, {id, DatabaseHealthHistoryRange::OneHour, false}, cancel)),
            R"({"status":"cancelled"})");
  auto missing = build_diagnostic_json(*service, {"nope", DatabaseHealthHistoryRange::OneHour, false});
  EXPECT_EQ(missing.error().code(), "not-found");
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace veldorn::health
