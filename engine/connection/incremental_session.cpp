#include "engine/connection/incremental_session.hpp"

#include <mutex>

#include "engine/connection/connection.hpp"
#include "engine/connection/database.hpp"
#include "engine/io/memory.hpp"
#include "engine/vdbe/statement.hpp"

namespace vantu::core {

namespace {

class ConnectionStatement final : public incremental::SqlStatement {
 public:
  explicit ConnectionStatement(Statement stmt) : stmt_(std::move(stmt)) {}
  Result<void> reset() override { return stmt_.reset(); }
  Result<void> bind(size_t index, const Value& value) override { return stmt_.bind_at(index, value); }
  Result<StepResult> step() override { return stmt_.step(); }
  IOCompletions pending_io() override { return stmt_.pending_io(); }
  Value column(size_t i) const override { return stmt_.row_value(i).to_owned(); }
  std::vector<Value> row_values() const override { return stmt_.row_values(); }

 private:
  Statement stmt_;
};

class ConnectionSession final : public incremental::SqlSession {
 public:
  explicit ConnectionSession(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  Result<std::unique_ptr<incremental::SqlStatement>> prepare(std::string_view sql) override {
    Statement stmt = TRY(conn_->prepare(sql));
    return std::unique_ptr<incremental::SqlStatement>(std::make_unique<ConnectionStatement>(std::move(stmt)));
  }
  void run_io() override { conn_->db()->io()->step(); }

 private:
  std::shared_ptr<Connection> conn_;
};

}  // namespace

std::shared_ptr<incremental::SqlSession> sql_session_for(std::shared_ptr<Connection> conn) {
  return std::make_shared<ConnectionSession>(std::move(conn));
}

Result<std::shared_ptr<Connection>> open_private_connection() {
  auto db = TRY(Database::open_file(std::make_shared<MemoryIO>(), ":memory:"));
  return db->connect();
}

void install_private_sql_sessions() {
  static std::once_flag once;
  std::call_once(once, [] {
    incremental::set_private_session_factory([]() -> Result<std::shared_ptr<incremental::SqlSession>> {
      auto conn = TRY(open_private_connection());
      return sql_session_for(std::move(conn));
    });
  });
}

}  // namespace vantu::core
