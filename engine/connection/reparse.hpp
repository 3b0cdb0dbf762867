// The schema reparse: rebuilds a connection's main schema snapshot from the database, in resumable
// phases kept in an explicit state:
//
//   (absent) --start--> ParsingSchemaRows --> LoadingSequences --> [LoadingTypes] --> RefreshingStats
//            --> (absent: the rebuilt schema replaced the connection's snapshot)
//
// - Start: the schema cookie the rebuilt schema carries is read (0 for a file without page 1);
//   the connection's "reparse in progress" flag is taken (a reparse never nests on a connection).
// - ParsingSchemaRows: every sqlite_schema row goes into a fresh schema; indexes and views are
//   built after the last row. Table-valued functions the old snapshot listed come back unless a
//   stored table now has their name.
// - LoadingSequences: each sequence's definition from the first row of its backing table, unless
//   the caller handed over the sequences to keep (then no backing table is read).
// - LoadingTypes: only with custom types on and the types table present. A failure here is not the
//   reparse's: the types before the failing one stay, it and the later ones are missing, and type
//   affinities are resolved only when every type loaded.
// - RefreshingStats: sqlite_stat1 into the rebuilt schema; should reading it fail, the schema has
//   no statistics.
//
// Every step that waits for a read returns pending I/O with the state unchanged; the next call
// repeats it, unless that read failed: the failure is then the reparse's error (in the types and
// statistics phases it only leaves those out). The connection's snapshot is replaced only at the very end, so an error or a state
// dropped half-way leaves the old snapshot in place (the statements prepared meanwhile never see a
// half-built schema). The state holds the connection's flag: dropping it, however the reparse
// ended, clears the flag.
//
// Reads: through B-tree cursors inside the caller's read transaction on the main pager (the
// blocking entry points begin one when none is open); in MVCC mode through statements over the
// store, each in its own transaction.
// A state belongs to the thread using its connection and must not outlive the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace vantu::core {

namespace schema {
struct Sequence;
}

enum class ReparsePhase : uint8_t { ParsingSchemaRows, LoadingSequences, LoadingTypes, RefreshingStats };

// Sequences by lower-cased name, as a schema keeps them.
using SequenceMap = std::unordered_map<std::string, std::shared_ptr<const schema::Sequence>>;

struct ReparseSchemaInner;

class ReparseSchemaState {
 public:
  ReparseSchemaState();
  ~ReparseSchemaState();
  ReparseSchemaState(ReparseSchemaState&&) noexcept;
  ReparseSchemaState& operator=(ReparseSchemaState&&) noexcept;

  // A reparse is being built (started and not finished).
  bool building() const { return inner_ != nullptr; }
  // The phase of the reparse being built; none when absent.
  std::optional<ReparsePhase> phase() const;
  // Abandons the reparse being built: the connection keeps its old snapshot.
  void reset();

 private:
  friend class Connection;
  std::unique_ptr<ReparseSchemaInner> inner_;
};

}  // namespace vantu::core
