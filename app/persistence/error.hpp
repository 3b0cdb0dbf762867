// The error of every operation on the metadata database "app.db": which part of the persistence
// layer failed, and the text of the failure it carries (the engine's, the operating system's, the
// migration run's, the desktop shell's, the JSON reader's or the secret service's).
//
// Invariant: the display text is the carried text, with nothing before or after it.
// A plain value; safe to move between threads.
#pragma once

#include <string>

namespace veldorn::persistence {

struct PersistenceError {
  enum class Kind { Database, Io, Migration, AppDataDir, Json, SecretService };
  Kind kind;
  std::string text;

  const std::string& display() const { return text; }
};

}  // namespace veldorn::persistence
