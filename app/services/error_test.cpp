// Tests: display texts, codes and the wire form of back-end errors.
#include "app/services/error.hpp"

#include <gtest/gtest.h>

namespace veldorn::services {
namespace {

using persistence::PersistenceError;

TEST(BackendError, EveryVariantMapsToItsCodeMessageAndOptionalKeys) {
  struct Case {
    BackendError error;
    const char* json;
  } cases[] = {
      {PersistenceError{PersistenceError::Kind::Migration,
                        "migration 3 (saved_queries) checksum mismatch: expected 00aa, got 00bb"},
       R"({"code":"persistence-error","message":"migration 3 (saved_queries) checksum mismatch: expected 00aa, got 00bb"})"},
      {not_found("saved connection", "abc"), R"({"code":"not-found","message":"saved connection not found: abc"})"},
      {not_found("database session", ""), R"({"code":"not-found","message":"database session not found: "})"},
      {invalid_input("Unsupported settings target."),
       R"({"code":"invalid-input","message":"Unsupported settings target."})"},
      {invalid_input("Database session id is required.", "session_id"),
       R"({"code":"invalid-input","message":"Database session id is required.","field":"session_id"})"},
      {BackendError::Unsupported{"remote-connections-unsupported",
                                 "Remote connections are not supported in this version of Vel Dorn."},
       R"({"code":"remote-connections-unsupported","message":"Remote connections are not supported in this version of Vel Dorn."})"},
      {BackendError::Credential{"The saved local database encryption key is missing."},
       R"({"code":"credential-error","message":"The saved local database encryption key is missing."})"},
      {BackendError::Validation{"no such table: t"}, R"({"code":"validation-error","message":"no such table: t"})"},
      {BackendError::Sql{"near \"x\": syntax error", std::nullopt, std::nullopt},
       R"({"code":"sql-error","message":"near \"x\": syntax error"})"},
      {BackendError::Sql{"database is busy", "retryable-write-conflict", std::nullopt},
       R"({"code":"sql-error","message":"database is busy","sql_code":"retryable-write-conflict"})"},
      {BackendError::Sql{"bad", "c", 4294967295u}, R"({"code":"sql-error","message":"bad","sql_code":"c","position":4294967295})"},
      {BackendError::Io{"No such file or directory"}, R"({"code":"io-error","message":"No such file or directory"})"},
      {BackendError::Window{"window not found"}, R"({"code":"window-error","message":"window not found"})"},
      {BackendError::Media{"content-changed", "The BLOB changed."},
       R"({"code":"content-changed","message":"The BLOB changed."})"},
      {BackendError::Health{"health-job-active", "A health job is running."},
       R"({"code":"health-job-active","message":"A health job is running."})"},
  };
  for (Case& c : cases) {
    std::string display = c.error.display();
    BackendCommandError wire = BackendCommandError::from(std::move(c.error));
    EXPECT_EQ(wire.to_json().dump(), c.json);
    EXPECT_EQ(wire.message, display);
    // The shell's rejection value holds the same keys and values.
    EXPECT_EQ(wire.into(), nlohmann::json::parse(c.json));
  }
}

}  // namespace
}  // namespace veldorn::services
