// Test support for the catalog tests: loading a database image through the loader, and a text
// description of a table definition for comparing tables field by field.
// Used only by test binaries; single-threaded.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/schema/loader.hpp"
#include "engine/storage/btree/memory_db.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::schema::testing {

// The snapshot loaded from a database image (driving pending I/O when `hold_io`).
inline Result<Schema> load_image(const std::vector<uint8_t>& image, bool hold_io = false) {
  storage::btree::testing::MemoryDb db(image, 64, hold_io);
  if (!db.pager) return make_error(NerthError::InternalError("image not loadable"));
  Schema s = TRY(Schema::with_options(true));
  s.generated_columns_enabled = true;
  MakeFromBtreeState st;
  TRY(db.block([&] { return make_from_btree(s, st, db.pager); }));
  return s;
}

inline std::string describe(const parser::ast::Expr& e) { return parser::render::to_sql(e); }

// Every field that defines a table, in one text.
inline std::string describe(const BTreeTable& t) {
  std::string out = fmt::format("{} rowid={} strict={} autoinc={} alias_conflict={}\n", t.name, t.has_rowid,
                                t.is_strict, t.has_autoincrement,
                                t.rowid_alias_conflict_clause ? int(*t.rowid_alias_conflict_clause) : -1);
  for (const auto& c : t.columns) {
    out += fmt::format("  col {} '{}' raw={:#x} explicit_nn={} nn_conflict={}", c.name.value_or("?"), c.ty_str, c.raw,
                       c.explicit_notnull, c.notnull_conflict_clause ? int(*c.notnull_conflict_clause) : -1);
    for (const auto& p : c.ty_params) out += " param " + describe(p);
    if (c.default_) out += " default " + describe(*c.default_);
    if (c.is_generated()) out += " gen " + c.generated_type.virtual_->original_sql;
    out += "\n";
  }
  out += "  pk";
  for (const auto& [n, o] : t.primary_key_columns) out += fmt::format(" {}{}", n, o == SortOrder::Desc ? " desc" : "");
  out += "\n";
  for (const auto& s : t.unique_sets) {
    out += fmt::format("  set pk={} conflict={}", s.is_primary_key, s.conflict_clause ? int(*s.conflict_clause) : -1);
    for (size_t i = 0; i < s.columns.size(); ++i)
      out += fmt::format(" {}{}{}", s.columns[i].first, s.columns[i].second == SortOrder::Desc ? " desc" : "",
                         i < s.collations.size() && s.collations[i] ? " " + s.collations[i]->debug_string() : "");
    out += "\n";
  }
  std::vector<std::string> fks;
  for (const auto& f : t.foreign_keys) {
    std::string d = fmt::format("  fk #{} -> {} del={} upd={} deferred={} (", f->decl_order, f->parent_table,
                                int(f->on_delete), int(f->on_update), f->deferred);
    for (const auto& c : f->child_columns) d += c + " ";
    d += ") (";
    for (const auto& c : f->parent_columns) d += c + " ";
    fks.push_back(d + ")\n");
  }
  std::sort(fks.begin(), fks.end());
  for (const auto& f : fks) out += f;
  for (const auto& c : t.check_constraints)
    out += fmt::format("  check {} on {} {}\n", c.name.value_or("-"), c.column.value_or("-"), describe(c.expr));
  return out;
}

}  // namespace vantu::core::schema::testing
