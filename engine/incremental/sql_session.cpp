#include "engine/incremental/sql_session.hpp"

#include <mutex>

namespace vantu::core::incremental {

namespace {
std::mutex& factory_mutex() {
  static std::mutex mu;
  return mu;
}
PrivateSessionFactory& factory() {
  static PrivateSessionFactory f;
  return f;
}
}  // namespace

void set_private_session_factory(PrivateSessionFactory f) {
  std::lock_guard lock(factory_mutex());
  factory() = std::move(f);
}

Result<std::shared_ptr<SqlSession>> open_private_session() {
  PrivateSessionFactory f;
  {
    std::lock_guard lock(factory_mutex());
    f = factory();
  }
  if (!f) return std::unexpected(NerthError::InternalError("no SQL engine available for view expressions"));
  return f();
}

}  // namespace vantu::core::incremental
