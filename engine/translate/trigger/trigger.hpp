// Triggers: CREATE and DROP TRIGGER, and the firing of triggers from the statements that write
// table rows.
//
// A trigger is compiled into the program of the statement that fires it; nothing is looked up
// while the program runs. Per row, the writing statement asks which triggers fire for its event
// and time and calls fire_trigger for each, handing over the registers of the OLD and NEW row
// images (one register per table column in column order, then the rowid register). fire_trigger
// emits the WHEN test over those registers, compiles the trigger's commands into a sub-program
// whose bind parameters stand for the NEW.x and OLD.x references, and emits the Program
// instruction that runs it with the row's values.
//
// Invariants:
//   1. A trigger met again while its own body is being compiled compiles to nothing: no chain of
//      nested firings holds the same trigger twice, so compilation always ends.
//   2. The schema's triggers are never changed; every command is copied before it is rewritten.
//   3. The firing program opens every database the sub-program reads or writes.
// Compile time only, on the thread that prepares the statement.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/error.hpp"
#include "engine/schema/objects.hpp"
#include "engine/schema/table.hpp"
#include "engine/translate/translate.hpp"

namespace vantu::core::trigger {

// Installs the CREATE TRIGGER and DROP TRIGGER translators into `t`.
void register_translators(StatementTranslators& t);

// The text stored for a trigger in sqlite_schema: the statement in canonical form, without the
// trigger's own database qualifier.
std::string create_trigger_to_sql(const parser::ast::Stmt::CreateTrigger& stmt);

// The event a writing statement asks about.
enum class Event : uint8_t { Delete, Insert, Update };

// The row images handed to one firing.
struct TriggerContext {
  std::optional<std::vector<uint32_t>> new_registers;  // INSERT, UPDATE
  std::optional<std::vector<uint32_t>> old_registers;  // UPDATE, DELETE
  std::shared_ptr<const schema::BTreeTable> table;
  // Replaces the OR clause of the INSERT and UPDATE commands of the body.
  std::optional<parser::ast::ResolveType> conflict_override;
};

using TriggerList = std::vector<std::shared_ptr<const schema::Trigger>>;

// The triggers of `table` (in database `db`) that fire for the event at `time`, in firing order:
// the table's own schema newest first, then the temp schema's triggers aimed at it. `updated`: the
// columns an UPDATE sets (required for Update).
TriggerList get_triggers_including_temp(const Resolver& resolver, size_t db, Event event,
                                        parser::ast::TriggerTime time, const schema::ColumnMask* updated,
                                        const schema::BTreeTable& table);
// The names of the temp schema's triggers aimed at table `table_name` of database `db` (none when
// `db` is the temp database itself: its triggers live beside the table).
std::vector<std::string> temp_trigger_names_on(const Resolver& resolver, size_t db, const std::string& table_name);
// Whether any trigger may fire for the event, whatever its time.
bool has_triggers_including_temp(const Resolver& resolver, size_t db, Event event, const schema::ColumnMask* updated,
                                 const schema::BTreeTable& table);

// Emits everything `trigger` does for the current row: the WHEN test and the call of its body.
// RAISE(IGNORE) in the body continues at `ignore_target`.
Result<void> fire_trigger(ProgramBuilder& program, Resolver& resolver, const std::shared_ptr<const schema::Trigger>& trigger,
                          const TriggerContext& ctx, const CompilerConnection& connection, size_t db,
                          BranchOffset ignore_target);

// How many trigger bodies are being compiled on this thread, one inside another. A trigger does not
// fire inside its own body, so code compiled at one depth may not stand in for code compiled deeper.
size_t trigger_body_depth();

// Fires every trigger of the list in order.
Result<void> fire_triggers(ProgramBuilder& program, Resolver& resolver, const TriggerList& triggers,
                           const TriggerContext& ctx, const CompilerConnection& connection, size_t db,
                           BranchOffset ignore_target);

// The conflict resolution the body commands of triggers fired by a statement take: the program's
// inherited override when set, else the statement's OR clause unless it is ABORT.
std::optional<parser::ast::ResolveType> body_conflict_override(const ProgramBuilder& program,
                                                               std::optional<parser::ast::ResolveType> or_clause);

// Adds the databases a sub-program uses to the program that calls it, so that its prologue opens
// them.
void merge_databases(ProgramBuilder& program, const ProgramBuilder& sub, const Resolver& resolver);

// While alive, no trigger of table `table_name` in database `db` is selected (the rows DROP TABLE
// deletes first fire none). Nests; compile time only, on this thread.
class SuppressTriggers {
 public:
  SuppressTriggers(size_t db, std::string table_name);
  ~SuppressTriggers();
  SuppressTriggers(const SuppressTriggers&) = delete;
  SuppressTriggers& operator=(const SuppressTriggers&) = delete;
};

// The image of a row held in registers: `row.col(i)` for each of its `row.n` columns, then
// `row.key`, the rowid.
template <class Row>
std::vector<uint32_t> row_image(const Row& row) {
  std::vector<uint32_t> image;
  for (size_t i = 0; i < row.n; ++i) image.push_back(row.col(i));
  image.push_back(row.key);
  return image;
}

// A copy of a row's image in fresh registers, which later writes to the row's registers leave alone.
template <class Row>
std::vector<uint32_t> copy_row_image(ProgramBuilder& program, const Row& row) {
  std::vector<uint32_t> image = row_image(row);
  const uint32_t first = program.alloc_registers(static_cast<uint32_t>(image.size()));
  for (size_t i = 0; i < image.size(); ++i) {
    program.emit_insn(insn::Copy{.src_reg = image[i], .dst_reg = first + static_cast<uint32_t>(i), .extra_amount = 0});
    image[i] = first + static_cast<uint32_t>(i);
  }
  return image;
}

}  // namespace vantu::core::trigger
