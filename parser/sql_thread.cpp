// SqlThread: a POSIX thread created with an explicit stack size.
#include "parser/sql_thread.hpp"

#include <cstring>
#include <utility>

namespace vantu::parser {

namespace {

void* run(void* arg) {
  std::unique_ptr<std::move_only_function<void()>> fn(static_cast<std::move_only_function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

std::expected<SqlThread, std::string> SqlThread::start(std::move_only_function<void()> fn) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr)) return std::unexpected(std::string(std::strerror(rc)));
  int rc = pthread_attr_setstacksize(&attr, SQL_STACK_SIZE);
  auto arg = std::make_unique<std::move_only_function<void()>>(std::move(fn));
  SqlThread t;
  if (rc == 0) rc = pthread_create(&t.thread_, &attr, run, arg.get());
  pthread_attr_destroy(&attr);
  if (rc) return std::unexpected(std::string(std::strerror(rc)));
  arg.release();  // the thread owns it now
  t.joinable_ = true;
  return t;
}

SqlThread::SqlThread(SqlThread&& other) noexcept
    : thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}

SqlThread::~SqlThread() { join(); }

void SqlThread::join() {
  if (!joinable_) return;
  pthread_join(thread_, nullptr);
  joinable_ = false;
}

std::expected<void, std::string> run_on_sql_stack(std::move_only_function<void()> fn) {
  auto t = SqlThread::start(std::move(fn));
  if (!t) return std::unexpected(std::move(t).error());
  t->join();
  return {};
}

}  // namespace vantu::parser
