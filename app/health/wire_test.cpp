#include "app/health/wire.hpp"

#include <gtest/gtest.h>

namespace veldorn::health {
namespace {

TEST(HealthWire, SnapshotGoldenJson) {
  DatabaseHealthSnapshot s;
  s.session_id = "s1";
  s.captured_at_ms = 1700000000123;
  s.database_file_bytes = HealthNumericValue::available(8192);
  s.wal_file_bytes = HealthNumericValue::missing(HealthValueState::Absent);
  s.page_count = HealthNumericValue::available(2);
  s.page_size = HealthNumericValue::available(4096);
  s.logical_bytes = HealthNumericValue::available(8192);
  s.freelist_pages = HealthNumericValue::missing(HealthValueState::Overflow);
  s.reusable_bytes = HealthNumericValue::missing(HealthValueState::Overflow);
  s.journal_mode = {HealthValueState::Available, "wal"};
  s.mvcc_enabled = false;
  s.multiprocess_wal_enabled = true;
  s.partial_errors = {{"freelist_pages", "numeric-overflow"}};
  EXPECT_EQ(wire::to_text(to_json(s)),
            R"({"session_id":"s1","captured_at_ms":1700000000123,)"
            R"("database_file_bytes":{"state":"available","value":8192},"wal_file_bytes":{"state":"absent","value":null},)"
            R"("page_count":{"state":"available","value":2},"page_size":{"state":"available","value":4096},)"
            R"("logical_bytes":{"state":"available","value":8192},"freelist_pages":{"state":"overflow","value":null},)"
            R"("reusable_bytes":{"state":"overflow","value":null},"journal_mode":{"state":"available","value":"wal"},)"
            R"("mvcc_enabled":false,"multiprocess_wal_enabled":true,)"
            R"("partial_errors":[{"field":"freelist_pages","code":"numeric-overflow"}]})");
  s.partial_errors.clear();
  EXPECT_NE(wire::to_text(to_json(s)).find(R"("partial_errors":[])"), std::string::npos);
}

TEST(HealthWire, ResultsWriteEveryKeyInOrder) {
  DatabaseIntegrityResult r;
  r.check_kind = IntegrityCheckKind::Full;
  r.started_at_ms = 1, r.completed_at_ms = 3, r.elapsed_ms = 2;
  r.status = IntegrityCheckStatus::ProblemsFound;
  r.messages = {"row 1 missing from index i"};
  EXPECT_EQ(wire::to_text(to_json(r)),
            R"({"check_kind":"full","started_at_ms":1,"completed_at_ms":3,"elapsed_ms":2,"status":"problems-found",)"
            R"("messages":["row 1 missing from index i"],"truncated":false,"error_code":null,"history_warning_code":null})");
  CheckpointPreflight p{"s", "mvcc", CheckpointMode::Truncate, true, "tok", 60000, "careful"};
  EXPECT_EQ(wire::to_text(to_json(p)),
            R"({"session_id":"s","active_journal_mode":"mvcc","requested_mode":"truncate","confirmation_required":true,)"
            R"("confirmation_token":"tok","expires_at_ms":60000,"warning":"careful"})");
}

TEST(HealthWire, RequestReaders) {
  struct Case {
    const char* json;
    bool integrity_ok;
    bool checkpoint_ok;
  } cases[] = {
      {R"({"sessionId":"s","checkKind":"full"})", true, false},
      {R"({"sessionId":"s","checkKind":{"quick":null}})", true, false},
      {R"({"sessionId":"s","checkKind":"Quick"})", false, false},
      {R"({"sessionId":"s","checkKind":"full","extra":1})", false, false},
      {R"({"checkKind":"full"})", false, false},
      {R"(["s","full"])", true, true},
      {R"(["s"])", false, true},
      {R"({"sessionId":"s"})", false, true},
      {R"({"sessionId":"s","confirmationToken":null})", false, true},
      {R"({"sessionId":"s","confirmationToken":5})", false, false},
      {R"(["s","t","u"])", false, false},
      {R"("s")", false, false},
  };
  for (const auto& c : cases) {
    const Json j = Json::parse(c.json);
    EXPECT_EQ(read_integrity_check_request(j).has_value(), c.integrity_ok) << c.json;
    EXPECT_EQ(read_checkpoint_request(j).has_value(), c.checkpoint_ok) << c.json;
  }
  auto a = read_checkpoint_request(Json::parse(R"({"sessionId":"s","confirmationToken":null})"));
  auto b = read_checkpoint_request(Json::parse(R"({"sessionId":"s"})"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->confirmation_token, b->confirmation_token);
  EXPECT_EQ(read_integrity_check_request(Json::parse(R"(["s","full"])"))->check_kind, IntegrityCheckKind::Full);
}

}  // namespace
}  // namespace veldorn::health
