// VantuError and the concurrent-use guard (see error.hpp).
#include "sdk/coreapi/error.hpp"

#include <fmt/format.h>

#include "engine/assert.hpp"

namespace vantu::coreapi {

namespace {

// The engine message without its fixed prefix (the text the error carries).
std::string detail(const core::NerthError& e, std::string_view prefix) {
  std::string text = e.to_string();
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

constexpr const char* kCodeNames[] = {"Busy", "BusySnapshot", "Interrupt", "Error", "Misuse", "Constraint",
                                      "Readonly", "DatabaseFull", "NotAdb", "Corrupt", "IoError"};

}  // namespace

VantuError VantuError::from(core::NerthError e) {
  using K = core::NerthError::Kind;
  switch (e.kind()) {
    case K::Busy: return {Code::Busy, "database is locked"};
    case K::StatementsInProgress: return {Code::Busy, e.to_string()};
    case K::BusySnapshot: return {Code::BusySnapshot, "database snapshot is stale, rollback and retry the transaction"};
    case K::Constraint:
    case K::ForeignKeyConstraint: return {Code::Constraint, detail(e, "Runtime error: ")};
    case K::ReadOnly: return {Code::Readonly, "database is readonly"};
    case K::NotADB: return {Code::NotAdb, "file is not a database"};
    case K::Corrupt: return {Code::Corrupt, detail(e, "Corrupt database: ")};
    case K::DatabaseFull: return {Code::DatabaseFull, detail(e, "Database is full: ")};
    case K::CompletionError:
      if (e.completion_error().is<core::CompletionError::IOError>()) {
        const auto& io = e.completion_error().as<core::CompletionError::IOError>();
        return io_error(io.kind, io.op);
      }
      break;
    default: break;
  }
  return {Code::Error, e.to_string()};
}

std::string VantuError::debug_string() const {
  if (code_ == Code::IoError) return fmt::format("IoError({}, {})", core::io_error_kind_description(kind_), message_);
  return fmt::format("{}({})", kCodeNames[size_t(code_)], message_);
}

std::unexpected<VantuError> ConcurrentGuard::refused() {
  return std::unexpected(VantuError(VantuError::Code::Misuse, "concurrent use forbidden"));
}

void ConcurrentGuard::check_released(uint32_t was) {
  VANTU_ASSERT(was == 1, "invalid db state: guard wasn't in use while token is active");
}

}  // namespace vantu::coreapi
