// The back end's one error type, BackendError, and its wire form BackendCommandError, the object a
// failed command answers to the front end.
//
// Invariants:
//   1. Every code is a kebab-case ASCII text: the fixed code of the variant, or the variant's own code
//      for Unsupported, Media and Health.
//   2. The wire form's message is the error's display text; "field" is present only for InvalidInput,
//      "sql_code" and "position" only for Sql, and an absent one is left out of the JSON object.
// Plain values; safe to move between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/persistence/error.hpp"

namespace veldorn::services {

struct BackendError {
  struct Persistence {
    persistence::PersistenceError error;
  };
  struct NotFound {
    const char* entity;
    std::string id;
  };
  struct InvalidInput {
    std::string message;
    const char* field = nullptr;  // snake_case request field at fault, or none
  };
  struct Unsupported {
    const char* code;
    std::string message;
  };
  struct Credential {
    std::string message;
  };
  struct Validation {
    std::string message;
  };
  struct Sql {
    std::string message;
    std::optional<std::string> sql_code;
    std::optional<uint32_t> position;
  };
  struct Io {
    std::string message;
  };
  struct Window {
    std::string message;
  };
  struct Media {
    const char* code;
    std::string message;
  };
  struct Health {
    const char* code;
    std::string message;
  };

  using Variant = std::variant<Persistence, NotFound, InvalidInput, Unsupported, Credential, Validation, Sql, Io,
                               Window, Media, Health>;
  Variant value;

  BackendError(persistence::PersistenceError e) : value(Persistence{std::move(e)}) {}  // NOLINT: implicit by design
  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  BackendError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT

  // The text the error displays.
  std::string display() const;
  // The wire code.
  std::string_view code() const;
};

// Shorthands for the common variants.
BackendError not_found(const char* entity, std::string id);
BackendError invalid_input(std::string message, const char* field = nullptr);

struct BackendCommandError {
  std::string code;
  std::string message;
  std::optional<std::string> field;
  std::optional<std::string> sql_code;
  std::optional<uint32_t> position;

  static BackendCommandError from(BackendError error);
  // The JSON object the front end receives: "code", "message", then "field", "sql_code", "position"
  // when present.
  nlohmann::ordered_json to_json() const;
  // The rejection value handed to the shell.
  nlohmann::json into() const;
};

}  // namespace veldorn::services
