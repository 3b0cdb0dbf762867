// Which window may call which application command, and on what.
//
// Every command of the back end has one entry in one table: the windows that may call it, and what
// it acts on that must belong to the calling window.
//   - A database session: the session the command's own decoded arguments name, whichever JSON form
//     they take (an object, the array form of a record, a "sessionId" beside a "request"), must be the
//     calling window's.
//   - A saved connection: the connection the decoded arguments name must be the one the calling
//     database window shows (its saved queries, the recovery of its session).
//
// Invariants:
//   1. The subject is read with the decoder the command itself runs, so the session or connection
//      checked is the one the command acts on.
//   2. Arguments that do not decode are refused here with the decoder's own text: the command never
//      runs on arguments its check could not read.
//   3. A command that has no entry is refused to every window; a subject that names another
//      window's session or connection is refused with one text per kind, whatever the command.
//   4. An id that names no open session passes to the command, whose own answer is "not found"
//      (or "Database session id is required." for a blank one).
// The table is constant; refuse_call reads the session manager under its own lock. Safe from any
// thread.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/sessions/session_manager.hpp"
#include "app/shell/ipc.hpp"

namespace veldorn {

enum class Callers {
  AnyWindow,
  ConnectionManager,
  DatabaseWindows,
  ConnectionManagerAndDatabaseWindows,
};

enum class Subject {
  None,
  Session,          // a database session, which must be the calling window's
  SavedConnection,  // a saved connection, which must be the one the calling window shows
};

struct CommandAccess {
  std::string_view command;
  Callers callers = Callers::AnyWindow;
  Subject subject = Subject::None;
  // The id of the subject, read with the command's own decoder, or the decoder's rejection; set
  // exactly when `subject` is not None.
  std::expected<std::string, shell::Json> (*read_subject)(std::string_view command, const shell::Json& args) = nullptr;
};

// Every command of the back end, in no particular order.
std::span<const CommandAccess> command_access();

// Whether `label` is a database window's label ("database-" and at least one byte more).
bool is_database_window(std::string_view label);

// Whether the window `label` may call `command` with `args`: nothing when it may, else the
// rejection (a JSON string naming the command and the window, and for a subject of another window,
// what it is).
std::optional<shell::Json> refuse_call(const sessions::DatabaseSessionManager& manager, std::string_view command,
                                       const std::string& label, const shell::Json& args);

}  // namespace veldorn
