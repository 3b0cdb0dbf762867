// Display texts, codes and the wire form of back-end errors.
#include "app/services/error.hpp"

namespace veldorn::services {

namespace {
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
}  // namespace

std::string BackendError::display() const {
  return std::visit(Overload{
                        [](const Persistence& e) { return e.error.display(); },
                        [](const NotFound& e) { return std::string(e.entity) + " not found: " + e.id; },
                        [](const auto& e) { return e.message; },
                    },
                    value);
}

std::string_view BackendError::code() const {
  return std::visit(Overload{
                        [](const Persistence&) -> std::string_view { return "persistence-error"; },
                        [](const NotFound&) -> std::string_view { return "not-found"; },
                        [](const InvalidInput&) -> std::string_view { return "invalid-input"; },
                        [](const Unsupported& e) -> std::string_view { return e.code; },
                        [](const Credential&) -> std::string_view { return "credential-error"; },
                        [](const Validation&) -> std::string_view { return "validation-error"; },
                        [](const Sql&) -> std::string_view { return "sql-error"; },
                        [](const Io&) -> std::string_view { return "io-error"; },
                        [](const Window&) -> std::string_view { return "window-error"; },
                        [](const Media& e) -> std::string_view { return e.code; },
                        [](const Health& e) -> std::string_view { return e.code; },
                    },
                    value);
}

BackendError not_found(const char* entity, std::string id) { return BackendError::NotFound{entity, std::move(id)}; }

BackendError invalid_input(std::string message, const char* field) {
  return BackendError::InvalidInput{std::move(message), field};
}

BackendCommandError BackendCommandError::from(BackendError error) {
  BackendCommandError out{std::string(error.code()), error.display(), std::nullopt, std::nullopt, std::nullopt};
  if (const auto* e = std::get_if<BackendError::InvalidInput>(&error.value); e && e->field) out.field = e->field;
  if (auto* e = std::get_if<BackendError::Sql>(&error.value)) {
    out.sql_code = std::move(e->sql_code);
    out.position = e->position;
  }
  return out;
}

nlohmann::ordered_json BackendCommandError::to_json() const {
  nlohmann::ordered_json j;
  j["code"] = code;
  j["message"] = message;
  if (field) j["field"] = *field;
  if (sql_code) j["sql_code"] = *sql_code;
  if (position) j["position"] = *position;
  return j;
}

nlohmann::json BackendCommandError::into() const {
  nlohmann::json j;
  j["code"] = code;
  j["message"] = message;
  if (field) j["field"] = *field;
  if (sql_code) j["sql_code"] = *sql_code;
  if (position) j["position"] = *position;
  return j;
}

}  // namespace veldorn::services
