// Foreign keys: the code a writing statement emits so that the keys its rows hold stay valid.
//
// Violations are counted, not refused on the spot: a row that references a missing parent adds
// one to a counter, and a later row of the same statement (or transaction) that supplies the
// parent, or removes the orphan, takes one away. Immediate keys count on the statement's counter,
// judged when the statement ends; deferred keys count on the connection's counter, judged at
// COMMIT. Only RESTRICT refuses at once, and a single-row INSERT that nothing else can repair
// halts at once with the same error.
//
// Per row, in this order:
//   before the old row goes (DELETE, UPDATE, REPLACE victims)
//     release_old_child_keys   the old row's own references whose parent is missing: -1
//     check_old_parent_keys    children of the old key: +1 each (RESTRICT: halt)
//   after the new row is written (INSERT, UPDATE)
//     release_new_parent_keys  children of the new key: -1 each, while the counter is positive
//     check_new_child_keys     the new row's references whose parent is missing: +1
//   after the row is written or deleted
//     fire_actions             ON DELETE / ON UPDATE CASCADE, SET NULL, SET DEFAULT, compiled into
//                              sub-programs that run with the old (and new) key as parameters
// A row image is one register per column in column order, then the rowid register.
//
// Child probes compare with the parent column's affinity and collation, as the parent would.
// Schema content that breaks a key (no unique parent index, a missing column) is an error
// "foreign key mismatch". Compile time only, on the preparing thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "engine/schema/schema.hpp"
#include "engine/translate/translate.hpp"

namespace vantu::core::fkey {

using Image = std::vector<uint32_t>;

// Whether the connection enforces foreign keys now.
bool enabled(const CompilerConnection& connection);

// Whether writes to `table` (in database `db`) need foreign-key code: it declares a key or some
// table of its database references it.
bool table_in_play(const Resolver& resolver, size_t db, const schema::BTreeTable& table);
bool is_parent(const Resolver& resolver, size_t db, const schema::BTreeTable& table);

// What one statement's row emission needs.
struct Site {
  ProgramBuilder& program;
  Resolver& resolver;
  const CompilerConnection& connection;
  size_t db = 0;
  std::shared_ptr<const schema::BTreeTable> table;
};

// `updated` (UPDATE only): the assigned columns; null for INSERT and DELETE. `new_image` of an
// UPDATE is needed to skip parent keys the row keeps unchanged.
Result<void> release_old_child_keys(const Site& site, const Image& old_image, const schema::ColumnMask* updated);
Result<void> check_old_parent_keys(const Site& site, const Image& old_image, const Image* new_image,
                                   const schema::ColumnMask* updated);
Result<void> release_new_parent_keys(const Site& site, const Image& new_image, const Image* old_image,
                                     const schema::ColumnMask* updated);
// `halt_now`: an immediate violation halts at once (a single-row INSERT no later row can repair).
Result<void> check_new_child_keys(const Site& site, const Image& new_image, const schema::ColumnMask* updated,
                                  bool halt_now);
// Whether an UPDATE of `table` that assigns `updated` fires an ON UPDATE action (CASCADE, SET NULL,
// SET DEFAULT) of a key that references it. The action may change any table's rows, this one's
// included, before the statement reaches them.
Result<bool> update_fires_actions(const Resolver& resolver, size_t db, const schema::BTreeTable& table,
                                  const schema::ColumnMask& updated);
// DELETE when `new_image` is null, else UPDATE.
Result<void> fire_actions(const Site& site, const Image& old_image, const Image* new_image,
                          const schema::ColumnMask* updated);

// DROP TABLE of `table`: its rows are deleted first (without triggers), so that the keys that
// reference it take their actions and count their violations; an immediate violation stops the
// statement.
Result<void> emit_drop_table_delete(ProgramBuilder& program, Resolver& resolver, const CompilerConnection& connection,
                                    size_t db, const schema::BTreeTable& table);

// PRAGMA foreign_key_check: a row (table, rowid, parent, fkid) for every row of `table_name` (of
// every table when none) whose key has no parent row; fkid numbers the table's keys as
// PRAGMA foreign_key_list does.
Result<void> emit_foreign_key_check(ProgramBuilder& program, const Resolver& resolver, size_t db,
                                    const std::optional<std::string>& table_name);

}  // namespace vantu::core::fkey
