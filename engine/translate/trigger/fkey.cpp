// Foreign-key checks, counters and actions (see fkey.hpp).
#include "engine/translate/trigger/fkey.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "engine/translate/expr/columns.hpp"
#include "engine/translate/expr/custom_types.hpp"
#include "engine/translate/trigger/trigger.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core::fkey {

namespace ast = parser::ast;
using ast::RefAct;
using schema::BTreeTable;
using schema::ColumnMask;
using schema::Index;

namespace {

constexpr const char* kFkFailed = "FOREIGN KEY constraint failed";

// A foreign key resolved for emission. `parent` is null when the parent table does not exist.
struct Key {
  std::shared_ptr<const schema::ForeignKey> fk;
  std::shared_ptr<const BTreeTable> child;
  std::shared_ptr<const BTreeTable> parent;
  std::vector<size_t> child_pos;   // child columns, in key order
  std::vector<size_t> parent_pos;  // parent key columns, in key order
  bool parent_rowid = false;       // the parent key is the parent's rowid
  std::shared_ptr<const Index> parent_index;
  std::vector<size_t> index_key;  // per column of the parent index: its position in the key
  bool self = false;              // child and parent are the same table
  // An index of the child table whose entries find the child rows of a parent key by seeking
  // (null: the child table is scanned), and the affinity the probe takes first.
  std::shared_ptr<const Index> child_index;
  std::string child_probe_affinities;

  size_t width() const { return child_pos.size(); }
  bool deferred() const { return fk->deferred; }
};

NerthError mismatch(std::string_view child, std::string_view parent) {
  return NerthError::ParseError(fmt::format("foreign key mismatch - \"{}\" referencing \"{}\"", child, parent));
}

// The collation the parent key column compares with.
CollationSeq fkey_column_collation(const BTreeTable& t, size_t pos) { return t.columns[pos].collation(); }

bool numeric(Affinity a) { return a == Affinity::Integer || a == Affinity::Real || a == Affinity::Numeric; }

// The affinity a comparison of a parent value with a child value takes.
Affinity comparison_affinity(Affinity parent, Affinity child) {
  if (numeric(parent) || numeric(child)) return Affinity::Numeric;
  if (parent == Affinity::Text || child == Affinity::Text) return Affinity::Text;
  return Affinity::Blob;
}

// The first index of the child table over exactly the child columns, in key order, that holds every
// row (not partial) and orders its entries as the parent key compares: the same collation per
// column, and stored values that the comparison's affinity leaves as they are (a numeric
// comparison over a numeric child column, a text one over a text column, or none). Any other
// index could miss a child row that compares equal, so the table is scanned instead.
void find_child_index(const schema::Schema& s, Key& k) {
  const BTreeTable& child = *k.child;
  const BTreeTable& parent = *k.parent;
  std::string affinities;
  for (size_t i = 0; i < k.width(); ++i) {
    const Affinity ca = child.columns[k.child_pos[i]].affinity_with_strict(child.is_strict);
    const Affinity a = comparison_affinity(parent.columns[k.parent_pos[i]].affinity_with_strict(parent.is_strict), ca);
    const bool kept = a == Affinity::Blob || (a == Affinity::Numeric && numeric(ca)) || (a == Affinity::Text && ca == Affinity::Text);
    if (!kept) return;
    affinities += affinity_char(a);
  }
  for (const auto& ix : s.get_indices(child.name)) {
    if (ix->where_clause || ix->columns.size() != k.width()) continue;
    bool fits = true;
    for (size_t i = 0; i < k.width() && fits; ++i) {
      const auto& ic = ix->columns[i];
      const CollationSeq coll = ic.collation ? *ic.collation : fkey_column_collation(child, ic.pos_in_table);
      fits = !ic.expr && ic.pos_in_table == k.child_pos[i] && coll == fkey_column_collation(parent, k.parent_pos[i]);
    }
    if (!fits) continue;
    k.child_index = ix;
    k.child_probe_affinities = std::move(affinities);
    return;
  }
}

// Resolves one key of `child` against its parent (null: the parent table does not exist).
Result<Key> resolve(const schema::Schema& s, const std::shared_ptr<const BTreeTable>& child,
                    const std::shared_ptr<const schema::ForeignKey>& fk, std::shared_ptr<const BTreeTable> parent) {
  Key k;
  k.fk = fk;
  k.child = child;
  k.parent = parent;
  const std::string parent_name = parent ? parent->name : schema::Schema::normalize_table_lookup_name(fk->parent_table);
  if (fk->child_columns.empty()) return make_error(mismatch(child->name, parent_name));
  for (const auto& c : fk->child_columns) {
    auto found = child->get_column(c);
    if (!found) return make_error(mismatch(child->name, parent_name));
    k.child_pos.push_back(found->first);
  }
  if (!parent) return k;
  if (!child->has_rowid || !parent->has_rowid)
    return make_error(NerthError::ParseError("foreign keys on WITHOUT ROWID tables are not supported"));
  k.self = eq_ignore_ascii_case(child->name, parent->name);
  std::vector<std::string> names = fk->parent_columns;
  if (names.empty())
    for (const auto& [n, order] : parent->primary_key_columns) names.push_back(n);
  if (names.empty() || names.size() != k.child_pos.size()) return make_error(mismatch(child->name, parent->name));
  for (const auto& n : names) {
    auto found = parent->get_column(n);
    if (!found) return make_error(mismatch(child->name, parent->name));
    k.parent_pos.push_back(found->first);
  }
  find_child_index(s, k);
  if (k.parent_pos.size() == 1 && parent->columns[k.parent_pos[0]].is_rowid_alias()) {
    k.parent_rowid = true;
    return k;
  }
  // The parent key must be the columns of a UNIQUE index, in any order, compared with the
  // columns' own collations.
  for (const auto& ix : s.get_indices(parent->name)) {
    if (!ix->unique || ix->where_clause || ix->columns.size() != k.parent_pos.size()) continue;
    std::vector<size_t> order;
    for (const auto& ic : ix->columns) {
      if (ic.expr) break;
      auto at = std::find(k.parent_pos.begin(), k.parent_pos.end(), ic.pos_in_table);
      if (at == k.parent_pos.end()) break;
      if (ic.collation && !(*ic.collation == fkey_column_collation(*parent, ic.pos_in_table))) break;
      order.push_back(static_cast<size_t>(at - k.parent_pos.begin()));
    }
    if (order.size() != ix->columns.size()) continue;
    k.parent_index = ix;
    k.index_key = std::move(order);
    return k;
  }
  return make_error(mismatch(child->name, parent->name));
}

// While above zero, keys that cannot be resolved are left out instead of failing the statement:
// the rows DROP TABLE deletes first ignore such keys.
thread_local int tolerate_mismatch = 0;

// The keys `table` declares (it is their child).
Result<std::vector<Key>> keys_of_child(const Resolver& resolver, size_t db, const BTreeTable& table) {
  return resolver.with_schema(db, [&](const schema::Schema& s) -> Result<std::vector<Key>> {
    std::vector<Key> out;
    auto self = s.get_btree_table(table.name);
    if (!self) return out;
    for (const auto& fk : self->foreign_keys) {
      auto k = resolve(s, self, fk, s.get_btree_table(schema::Schema::normalize_table_lookup_name(fk->parent_table)));
      if (k) out.push_back(std::move(*k));
      else if (tolerate_mismatch == 0) return make_error(std::move(k).error());
    }
    return out;
  });
}

// The keys that reference `table` (it is their parent), ordered by child table and declaration.
// `skip_mismatched`: a key that cannot be resolved is left out instead of failing (no child row
// can have been counted against it).
Result<std::vector<Key>> keys_of_parent(const Resolver& resolver, size_t db, const BTreeTable& table,
                                        bool skip_mismatched = false) {
  return resolver.with_schema(db, [&](const schema::Schema& s) -> Result<std::vector<Key>> {
    std::vector<Key> out;
    auto parent = s.get_btree_table(table.name);
    if (!parent) return out;
    std::vector<std::shared_ptr<const BTreeTable>> children;
    for (const auto& [name, t] : s.tables)
      if (const auto* b = std::get_if<0>(&t->node))
        for (const auto& fk : (*b)->foreign_keys)
          if (eq_ignore_ascii_case(schema::Schema::normalize_table_lookup_name(fk->parent_table), parent->name)) {
            children.push_back(*b);
            break;
          }
    std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
    for (const auto& c : children)
      for (const auto& fk : c->foreign_keys)
        if (eq_ignore_ascii_case(schema::Schema::normalize_table_lookup_name(fk->parent_table), parent->name)) {
          auto k = resolve(s, c, fk, parent);
          if (k) out.push_back(std::move(*k));
          else if (!skip_mismatched && tolerate_mismatch == 0) return make_error(std::move(k).error());
        }
    return out;
  });
}

bool child_key_assigned(const Key& k, const ColumnMask* updated) {
  if (!updated) return true;
  return std::any_of(k.child_pos.begin(), k.child_pos.end(), [&](size_t p) { return updated->get(p); });
}

bool parent_key_assigned(const Key& k, const ColumnMask* updated) {
  if (!updated) return true;
  return std::any_of(k.parent_pos.begin(), k.parent_pos.end(), [&](size_t p) { return updated->get(p); });
}

std::vector<uint32_t> pick(const Image& image, const std::vector<size_t>& positions) {
  std::vector<uint32_t> out;
  for (size_t p : positions) out.push_back(image[p]);
  return out;
}

void emit_fk_halt(ProgramBuilder& program) {
  program.emit_insn(insn::Halt{.err_code = 787, .description = kFkFailed, .on_error = std::nullopt,
                               .description_reg = std::nullopt});
}

// Jumps to `done` when any register is NULL.
void skip_if_any_null(ProgramBuilder& program, const std::vector<uint32_t>& regs, BranchOffset done) {
  for (uint32_t r : regs) program.emit_insn(insn::IsNull{.reg = r, .target_pc = done});
}

// Jumps to `unchanged` when every parent key column of the new image IS the old one under the
// column's collation; falls through when the key changes.
void emit_key_change_test(ProgramBuilder& program, const Key& k, const Image& old_image, const Image& new_image,
                          BranchOffset unchanged) {
  BranchOffset changed = program.allocate_label();
  for (size_t i = 0; i < k.width(); ++i) {
    const size_t p = k.parent_pos[i];
    program.emit_insn(insn::Ne{.lhs = old_image[p], .rhs = new_image[p], .target_pc = changed,
                               .flags = CmpInsFlags().null_eq(), .collation = fkey_column_collation(*k.parent, p)});
  }
  program.emit_insn(insn::Goto{.target_pc = unchanged});
  program.preassign_label_to_next_insn(changed);
}

// Falls through to `found` or `missing` depending on whether a parent row holds the key in `vals`
// (key order, no NULL). The key takes the parent columns' affinities first.
void probe_parent(ProgramBuilder& program, const Key& k, size_t db, const std::vector<uint32_t>& vals,
                  BranchOffset found, BranchOffset missing) {
  if (k.parent_rowid) {
    BranchOffset miss = program.allocate_label();
    const CursorID c = program.alloc_cursor_id(CursorType::BTreeTable(k.parent));
    program.emit_insn(insn::OpenRead{.cursor_id = c, .root_page = RegisterOrLiteral::Literal(k.parent->root_page),
                                     .db = static_cast<uint32_t>(db)});
    const uint32_t t = program.alloc_register();
    program.emit_insn(insn::Copy{.src_reg = vals[0], .dst_reg = t, .extra_amount = 0});
    program.emit_insn(insn::MustBeInt{.reg = t, .target_pc = miss});
    program.emit_insn(insn::NotExists{.cursor = c, .rowid_reg = t, .target_pc = miss});
    program.emit_insn(insn::Close{.cursor_id = c});
    program.emit_insn(insn::Goto{.target_pc = found});
    program.preassign_label_to_next_insn(miss);
    program.emit_insn(insn::Close{.cursor_id = c});
    program.emit_insn(insn::Goto{.target_pc = missing});
    return;
  }
  const Index& ix = *k.parent_index;
  const uint32_t n = static_cast<uint32_t>(ix.columns.size());
  const uint32_t probe = program.alloc_registers(n);
  std::string aff;
  for (uint32_t j = 0; j < n; ++j) {
    program.emit_insn(insn::Copy{.src_reg = vals[k.index_key[j]], .dst_reg = probe + j, .extra_amount = 0});
    aff += affinity_char(k.parent->columns[ix.columns[j].pos_in_table].affinity_with_strict(k.parent->is_strict));
  }
  if (aff.find_first_not_of('A') != std::string::npos)
    program.emit_insn(insn::Affinity{.start_reg = probe, .count = n, .affinities = aff});
  const CursorID c = program.alloc_cursor_id(CursorType::BTreeIndex(k.parent_index));
  program.emit_insn(insn::OpenRead{.cursor_id = c, .root_page = RegisterOrLiteral::Literal(ix.root_page),
                                   .db = static_cast<uint32_t>(db)});
  BranchOffset hit = program.allocate_label();
  program.emit_insn(insn::Found{.cursor_id = c, .target_pc = hit, .record_reg = probe, .num_regs = n});
  program.emit_insn(insn::Close{.cursor_id = c});
  program.emit_insn(insn::Goto{.target_pc = missing});
  program.preassign_label_to_next_insn(hit);
  program.emit_insn(insn::Close{.cursor_id = c});
  program.emit_insn(insn::Goto{.target_pc = found});
}

// Emits `on_match` (given the label of the next row) for every child row whose key equals `vals`
// (key order, no NULL), compared as the parent compares; the row whose rowid is in `skip_rowid`
// is passed over.
void scan_children(ProgramBuilder& program, const Key& k, size_t db, const std::vector<uint32_t>& vals,
                   std::optional<uint32_t> skip_rowid, const std::function<void(BranchOffset)>& on_match) {
  const BTreeTable& child = *k.child;
  if (k.child_index) {
    // One seek, then the entries equal to the key.
    const uint32_t n = static_cast<uint32_t>(k.width());
    const uint32_t probe = program.alloc_registers(n);
    for (uint32_t i = 0; i < n; ++i)
      program.emit_insn(insn::Copy{.src_reg = vals[i], .dst_reg = probe + i, .extra_amount = 0});
    if (k.child_probe_affinities.find_first_not_of(affinity_char(Affinity::Blob)) != std::string::npos)
      program.emit_insn(insn::Affinity{.start_reg = probe, .count = n, .affinities = k.child_probe_affinities});
    const CursorID c = program.alloc_cursor_id(CursorType::BTreeIndex(k.child_index));
    program.emit_insn(insn::OpenRead{.cursor_id = c, .root_page = RegisterOrLiteral::Literal(k.child_index->root_page),
                                     .db = static_cast<uint32_t>(db)});
    BranchOffset top = program.allocate_label(), next = program.allocate_label(), end = program.allocate_label();
    program.emit_insn(insn::SeekGE{.is_index = true, .cursor_id = c, .start_reg = probe, .num_regs = n, .target_pc = end,
                                   .eq_only = true});
    program.preassign_label_to_next_insn(top);
    program.emit_insn(insn::IdxGT{.cursor_id = c, .start_reg = probe, .num_regs = n, .target_pc = end});
    if (skip_rowid) {
      const uint32_t r = program.alloc_register();
      program.emit_insn(insn::IdxRowId{.cursor_id = c, .dest = r});
      program.emit_insn(insn::Eq{.lhs = r, .rhs = *skip_rowid, .target_pc = next, .flags = CmpInsFlags(),
                                 .collation = std::nullopt});
    }
    on_match(next);
    program.preassign_label_to_next_insn(next);
    program.emit_insn(insn::Next{.cursor_id = c, .pc_if_next = top});
    program.preassign_label_to_next_insn(end);
    program.emit_insn(insn::Close{.cursor_id = c});
    return;
  }
  const CursorID c = program.alloc_cursor_id(CursorType::BTreeTable(k.child));
  program.emit_insn(insn::OpenRead{.cursor_id = c, .root_page = RegisterOrLiteral::Literal(child.root_page),
                                   .db = static_cast<uint32_t>(db)});
  BranchOffset top = program.allocate_label(), next = program.allocate_label(), end = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = c, .pc_if_empty = end});
  program.preassign_label_to_next_insn(top);
  for (size_t i = 0; i < k.width(); ++i) {
    const size_t cp = k.child_pos[i], pp = k.parent_pos[i];
    const uint32_t t = program.alloc_register();
    if (child.columns[cp].is_rowid_alias())
      program.emit_insn(insn::RowId{.cursor_id = c, .dest = t});
    else
      program.emit_column(c, static_cast<uint32_t>(cp), t, default_value_of(child.columns[cp], child.is_strict));
    const Affinity a = comparison_affinity(k.parent->columns[pp].affinity_with_strict(k.parent->is_strict),
                                           child.columns[cp].affinity_with_strict(child.is_strict));
    program.emit_insn(insn::Ne{.lhs = t, .rhs = vals[i], .target_pc = next,
                               .flags = CmpInsFlags().jump_if_null().with_affinity(a),
                               .collation = fkey_column_collation(*k.parent, pp)});
  }
  if (skip_rowid) {
    const uint32_t r = program.alloc_register();
    program.emit_insn(insn::RowId{.cursor_id = c, .dest = r});
    program.emit_insn(insn::Eq{.lhs = r, .rhs = *skip_rowid, .target_pc = next, .flags = CmpInsFlags(),
                               .collation = std::nullopt});
  }
  on_match(next);
  program.preassign_label_to_next_insn(next);
  program.emit_insn(insn::Next{.cursor_id = c, .pc_if_next = top});
  program.preassign_label_to_next_insn(end);
  program.emit_insn(insn::Close{.cursor_id = c});
}

// Lowers the counter by one unless it is already zero.
void emit_lower(ProgramBuilder& program, bool deferred) {
  BranchOffset zero = program.allocate_label();
  program.emit_insn(insn::FkIfZero{.deferred = deferred, .target_pc = zero});
  program.emit_insn(insn::FkCounter{.increment_value = -1, .deferred = deferred});
  program.preassign_label_to_next_insn(zero);
}

// ---- action sub-programs ----

// The actions whose sub-programs are being compiled on this thread, outermost first. A chain of
// actions that comes back to one of them calls the sub-program under construction.
struct Compiling {
  const schema::ForeignKey* fk;
  bool is_update;
  // The trigger bodies being compiled when the action's compilation began (see below).
  size_t trigger_depth;
  std::shared_ptr<Subprogram::PendingSlot> slot;
};
thread_local std::vector<Compiling> compiling_actions;

struct FkeyCompilingGuard {
  explicit FkeyCompilingGuard(Compiling c) { compiling_actions.push_back(std::move(c)); }
  ~FkeyCompilingGuard() { compiling_actions.pop_back(); }
  FkeyCompilingGuard(const FkeyCompilingGuard&) = delete;
  FkeyCompilingGuard& operator=(const FkeyCompilingGuard&) = delete;
};

// The table a sub-program writes, always qualified with its database so that no temp table of the
// same name can take its place.
ast::QualifiedName qualified(const Resolver& resolver, size_t db, const std::string& table) {
  ast::QualifiedName q;
  q.db_name = ast::Name::bare(resolver.get_database_name_by_index(db).value_or("main"));
  q.name = ast::Name::bare(table);
  return q;
}

// ?1 = c1 AND ?2 = c2 ...: the parameter carries the parent column's type and collation.
ast::Expr match_condition(const Key& k) {
  std::optional<ast::Expr> where;
  for (size_t i = 0; i < k.width(); ++i) {
    const schema::Column& pc = k.parent->columns[k.parent_pos[i]];
    ast::Expr param{ast::Variable::indexed_typed(static_cast<uint32_t>(i + 1), pc.ty_str)};
    if (auto coll = pc.declared_collation())
      param = ast::Expr{ast::Expr::Collate{std::move(param), ast::Name::bare(coll->name())}};
    ast::Expr term = ast::Expr::binary(std::move(param), ast::Operator::Equals,
                                       ast::Expr{ast::Expr::Id{ast::Name::bare(*k.child->columns[k.child_pos[i]].name)}});
    where = where ? ast::Expr::binary(std::move(*where), ast::Operator::And, std::move(term)) : std::move(term);
  }
  return std::move(*where);
}

Result<ast::Stmt> action_statement(const Resolver& resolver, size_t db, const Key& k, RefAct act, bool is_update) {
  if (act == RefAct::Cascade && !is_update) {
    ast::Stmt::Delete del;
    del.tbl_name = qualified(resolver, db, k.child->name);
    del.where_clause = match_condition(k);
    return ast::Stmt{std::move(del)};
  }
  ast::Update upd;
  upd.tbl_name = qualified(resolver, db, k.child->name);
  for (size_t i = 0; i < k.width(); ++i) {
    const schema::Column& cc = k.child->columns[k.child_pos[i]];
    ast::Expr value = act == RefAct::Cascade
                          ? ast::Expr{ast::Variable::indexed_typed(static_cast<uint32_t>(k.width() + i + 1), "")}
                      : act == RefAct::SetDefault && cc.default_ ? *cc.default_
                                                                 : ast::Expr::literal(ast::Literal{ast::Literal::Kind::Null, ""});
    upd.sets.push_back(ast::Set{{ast::Name::bare(*cc.name)}, std::move(value)});
  }
  upd.where_clause = match_condition(k);
  return ast::Stmt{ast::Stmt::Update{std::move(upd)}};
}

// Compiles `stmt` into a sub-program (or reuses the one under construction for the same action)
// and emits its call with `params`.
Result<void> emit_action_program(const Site& site, const Key& k, bool is_update, ast::Stmt stmt,
                                 std::vector<uint32_t> params, const char* label) {
  ProgramBuilder& program = site.program;
  Resolver& resolver = site.resolver;
  Subprogram operand;
  // An action met again while its own program is compiled calls that program, unless a trigger body
  // began compiling in between: that trigger, firing somewhere in the outer program, must not fire
  // in the inner one, so the inner call gets a program of its own, compiled inside the trigger.
  // Compilation nests strictly, so the same depth means the same triggers; each deeper program adds
  // a trigger, so this ends.
  const size_t depth = trigger::trigger_body_depth();
  auto it = std::find_if(compiling_actions.begin(), compiling_actions.end(), [&](const Compiling& c) {
    return c.fk == k.fk.get() && c.is_update == is_update && c.trigger_depth == depth;
  });
  if (it != compiling_actions.end()) {
    operand = Subprogram::Pending(it->slot);
  } else {
    auto slot = std::make_shared<Subprogram::PendingSlot>();
    FkeyCompilingGuard guard(Compiling{k.fk.get(), is_update, depth, slot});
    ProgramBuilder::Options options;
    options.cursor_capacity = 2;
    options.insn_capacity = 32;
    options.label_capacity = 4;
    options.is_subprogram = true;
    ProgramBuilder sub(options);
    sub.mvcc = program.mvcc;
    auto saved_scope = std::move(resolver.trigger_scope);
    auto saved_cache = std::move(resolver.expr_to_reg_cache);
    const bool saved_cache_enabled = resolver.expr_to_reg_cache_enabled;
    auto saved_affinities = std::move(resolver.register_affinities);
    auto saved_collations = std::move(resolver.register_collations);
    resolver.trigger_scope.reset();
    resolver.expr_to_reg_cache.clear();
    resolver.expr_to_reg_cache_enabled = false;
    resolver.register_affinities.clear();
    resolver.register_collations.clear();
    sub.prologue();
    auto r = translate_inner(std::move(stmt), resolver, sub, site.connection, label);
    resolver.trigger_scope = std::move(saved_scope);
    resolver.expr_to_reg_cache = std::move(saved_cache);
    resolver.expr_to_reg_cache_enabled = saved_cache_enabled;
    resolver.register_affinities = std::move(saved_affinities);
    resolver.register_collations = std::move(saved_collations);
    if (!r) return make_error(std::move(r).error());
    // The rows the action changes count in total_changes(), as a trigger's statements do.
    sub.emit_insn(insn::ResetCount{});
    sub.epilogue();
    trigger::merge_databases(program, sub, resolver);
    auto prepared = std::make_shared<PreparedProgram>(sub.build(true, label));
    slot->program = prepared;
    slot->set = true;
    operand = Subprogram::Prepared(std::move(prepared));
  }
  BranchOffset after = program.allocate_label();
  program.emit_insn(insn::Program{.param_registers = std::move(params), .program = std::move(operand),
                                  .ignore_jump_target = after});
  program.preassign_label_to_next_insn(after);
  return {};
}

}  // namespace

bool enabled(const CompilerConnection& connection) {
  return connection.counters && connection.counters->foreign_keys_enabled;
}

bool is_parent(const Resolver& resolver, size_t db, const BTreeTable& table) {
  return resolver.with_schema(db, [&](const schema::Schema& s) {
    for (const auto& [name, t] : s.tables)
      if (const auto* b = std::get_if<0>(&t->node))
        for (const auto& fk : (*b)->foreign_keys)
          if (eq_ignore_ascii_case(schema::Schema::normalize_table_lookup_name(fk->parent_table), table.name)) return true;
    return false;
  });
}

bool table_in_play(const Resolver& resolver, size_t db, const BTreeTable& table) {
  return !table.foreign_keys.empty() || is_parent(resolver, db, table);
}

Result<void> release_old_child_keys(const Site& site, const Image& old_image, const ColumnMask* updated) {
  ProgramBuilder& program = site.program;
  for (const Key& k : TRY(keys_of_child(site.resolver, site.db, *site.table))) {
    if (!child_key_assigned(k, updated)) continue;
    BranchOffset done = program.allocate_label();
    const auto vals = pick(old_image, k.child_pos);
    skip_if_any_null(program, vals, done);
    program.emit_insn(insn::FkIfZero{.deferred = k.deferred(), .target_pc = done});
    if (k.parent) {
      BranchOffset missing = program.allocate_label();
      probe_parent(program, k, site.db, vals, done, missing);
      program.preassign_label_to_next_insn(missing);
    }
    program.emit_insn(insn::FkCounter{.increment_value = -1, .deferred = k.deferred()});
    program.preassign_label_to_next_insn(done);
  }
  return {};
}

Result<void> check_old_parent_keys(const Site& site, const Image& old_image, const Image* new_image,
                                   const ColumnMask* updated) {
  ProgramBuilder& program = site.program;
  for (const Key& k : TRY(keys_of_parent(site.resolver, site.db, *site.table))) {
    if (!parent_key_assigned(k, updated)) continue;
    BranchOffset done = program.allocate_label();
    if (new_image) emit_key_change_test(program, k, old_image, *new_image, done);
    const auto vals = pick(old_image, k.parent_pos);
    skip_if_any_null(program, vals, done);
    // The row's own reference to itself goes with the row, or is judged again as a child.
    std::optional<uint32_t> skip;
    if (k.self && (!new_image || child_key_assigned(k, updated))) skip = old_image.back();
    const RefAct act = new_image ? k.fk->on_update : k.fk->on_delete;
    scan_children(program, k, site.db, vals, skip, [&](BranchOffset) {
      if (act == RefAct::Restrict)
        emit_fk_halt(program);
      else
        program.emit_insn(insn::FkCounter{.increment_value = 1, .deferred = k.deferred()});
    });
    program.preassign_label_to_next_insn(done);
  }
  return {};
}

Result<void> release_new_parent_keys(const Site& site, const Image& new_image, const Image* old_image,
                                     const ColumnMask* updated) {
  ProgramBuilder& program = site.program;
  for (const Key& k : TRY(keys_of_parent(site.resolver, site.db, *site.table, old_image == nullptr))) {
    if (!parent_key_assigned(k, updated)) continue;
    BranchOffset done = program.allocate_label();
    if (old_image) emit_key_change_test(program, k, *old_image, new_image, done);
    const auto vals = pick(new_image, k.parent_pos);
    skip_if_any_null(program, vals, done);
    program.emit_insn(insn::FkIfZero{.deferred = k.deferred(), .target_pc = done});
    std::optional<uint32_t> skip;
    if (k.self) skip = new_image.back();
    scan_children(program, k, site.db, vals, skip, [&](BranchOffset) { emit_lower(program, k.deferred()); });
    program.preassign_label_to_next_insn(done);
  }
  return {};
}

Result<void> check_new_child_keys(const Site& site, const Image& new_image, const ColumnMask* updated, bool halt_now) {
  ProgramBuilder& program = site.program;
  for (const Key& k : TRY(keys_of_child(site.resolver, site.db, *site.table))) {
    if (!child_key_assigned(k, updated)) continue;
    if (!k.parent)
      return make_error(NerthError::ParseError(
          fmt::format("no such table: {}.{}", site.resolver.get_database_name_by_index(site.db).value_or("main"),
                      schema::Schema::normalize_table_lookup_name(k.fk->parent_table))));
    BranchOffset done = program.allocate_label(), missing = program.allocate_label();
    const auto vals = pick(new_image, k.child_pos);
    skip_if_any_null(program, vals, done);
    probe_parent(program, k, site.db, vals, done, missing);
    program.preassign_label_to_next_insn(missing);
    if (halt_now && !k.deferred())
      emit_fk_halt(program);
    else
      program.emit_insn(insn::FkCounter{.increment_value = 1, .deferred = k.deferred()});
    program.preassign_label_to_next_insn(done);
  }
  return {};
}

Result<bool> update_fires_actions(const Resolver& resolver, size_t db, const BTreeTable& table, const ColumnMask& updated) {
  for (const Key& k : TRY(keys_of_parent(resolver, db, table, true))) {
    const RefAct act = k.fk->on_update;
    if ((act == RefAct::Cascade || act == RefAct::SetNull || act == RefAct::SetDefault) && parent_key_assigned(k, &updated))
      return true;
  }
  return false;
}

Result<void> fire_actions(const Site& site, const Image& old_image, const Image* new_image, const ColumnMask* updated) {
  ProgramBuilder& program = site.program;
  const bool is_update = new_image != nullptr;
  for (const Key& k : TRY(keys_of_parent(site.resolver, site.db, *site.table))) {
    const RefAct act = is_update ? k.fk->on_update : k.fk->on_delete;
    if (act != RefAct::Cascade && act != RefAct::SetNull && act != RefAct::SetDefault) continue;
    if (!parent_key_assigned(k, updated)) continue;
    BranchOffset done = program.allocate_label();
    if (new_image) emit_key_change_test(program, k, old_image, *new_image, done);
    std::vector<uint32_t> params = pick(old_image, k.parent_pos);
    skip_if_any_null(program, params, done);
    if (new_image)
      for (uint32_t r : pick(*new_image, k.parent_pos)) params.push_back(r);
    // The action's statement compares and assigns the key as queries show it: custom-typed key
    // columns are decoded.
    for (size_t i = 0; i < params.size(); ++i) {
      const schema::Column& pc = k.parent->columns[k.parent_pos[i % k.width()]];
      if (!column_has_decode(pc, k.parent->is_strict, site.resolver)) continue;
      const uint32_t reg = program.alloc_register();
      TRY(emit_user_facing_column_value(program, params[i], reg, pc, k.parent->is_strict, site.resolver));
      params[i] = reg;
    }
    const char* label = act == RefAct::Cascade ? (is_update ? "fk cascade update" : "fk cascade delete")
                        : act == RefAct::SetNull ? "fk set null"
                                                 : "fk set default";
    TRY(emit_action_program(site, k, is_update, TRY(action_statement(site.resolver, site.db, k, act, is_update)),
                            std::move(params), label));
    program.preassign_label_to_next_insn(done);
  }
  return {};
}

Result<void> emit_drop_table_delete(ProgramBuilder& program, Resolver& resolver, const CompilerConnection& connection,
                                    size_t db, const BTreeTable& table) {
  if (!enabled(connection) || !table.has_rowid) return {};
  const bool parent = is_parent(resolver, db, table);
  const bool deferred_child = std::any_of(table.foreign_keys.begin(), table.foreign_keys.end(),
                                          [](const auto& fk) { return fk->deferred; });
  if (!parent && !deferred_child) return {};
  // Only the release of deferred violations matters for a table nothing references.
  BranchOffset skip = program.allocate_label();
  if (!parent) program.emit_insn(insn::FkIfZero{.deferred = true, .target_pc = skip});
  ast::Stmt::Delete del;
  del.tbl_name = qualified(resolver, db, table.name);
  auto r = [&]() -> Result<void> {
    trigger::SuppressTriggers quiet(db, table.name);
    ++tolerate_mismatch;
    struct Restore {
      ~Restore() { --tolerate_mismatch; }
    } restore;
    ProgramBuilder::Options options;
    options.is_subprogram = true;
    ProgramBuilder sub(options);
    sub.mvcc = program.mvcc;
    sub.prologue();
    TRY(translate_inner(ast::Stmt{std::move(del)}, resolver, sub, connection, "fk drop table"));
    sub.epilogue();
    trigger::merge_databases(program, sub, resolver);
    auto prepared = std::make_shared<PreparedProgram>(sub.build(true, "fk drop table"));
    BranchOffset after = program.allocate_label();
    program.emit_insn(insn::Program{.param_registers = {}, .program = Subprogram::Prepared(std::move(prepared)),
                                    .ignore_jump_target = after});
    program.preassign_label_to_next_insn(after);
    return {};
  }();
  if (!r) return r;
  if (parent) {
    BranchOffset ok = program.allocate_label();
    program.emit_insn(insn::FkIfZero{.deferred = false, .target_pc = ok});
    emit_fk_halt(program);
    program.preassign_label_to_next_insn(ok);
  }
  program.preassign_label_to_next_insn(skip);
  return {};
}

Result<void> emit_foreign_key_check(ProgramBuilder& program, const Resolver& resolver, size_t db,
                                    const std::optional<std::string>& table_name) {
  struct Check {
    Key key;
    int64_t id = 0;
  };
  std::vector<Check> checks;
  TRY(resolver.with_schema(db, [&](const schema::Schema& s) -> Result<void> {
    std::vector<std::shared_ptr<const BTreeTable>> tables;
    if (table_name) {
      auto t = s.get_btree_table(schema::Schema::normalize_table_lookup_name(*table_name));
      if (!t) return make_error(NerthError::ParseError(fmt::format("no such table: {}", *table_name)));
      tables.push_back(t);
    } else {
      for (const auto& [name, t] : s.tables)
        if (const auto* b = std::get_if<0>(&t->node); b && !(*b)->foreign_keys.empty()) tables.push_back(*b);
      std::sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
    }
    for (const auto& t : tables) {
      // The key declared last is number 0.
      auto keys = t->foreign_keys;
      std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a->decl_order > b->decl_order; });
      for (size_t i = 0; i < keys.size(); ++i)
        checks.push_back({TRY(resolve(s, t, keys[i], s.get_btree_table(schema::Schema::normalize_table_lookup_name(keys[i]->parent_table)))),
                          static_cast<int64_t>(i)});
    }
    return {};
  }));
  const uint32_t out = program.alloc_registers(4);
  for (const Check& check : checks) {
    const Key& k = check.key;
    const CursorID c = program.alloc_cursor_id(CursorType::BTreeTable(k.child));
    program.emit_insn(insn::OpenRead{.cursor_id = c, .root_page = RegisterOrLiteral::Literal(k.child->root_page),
                                     .db = static_cast<uint32_t>(db)});
    BranchOffset top = program.allocate_label(), next = program.allocate_label(), end = program.allocate_label();
    program.emit_insn(insn::Rewind{.cursor_id = c, .pc_if_empty = end});
    program.preassign_label_to_next_insn(top);
    const uint32_t vals = program.alloc_registers(static_cast<uint32_t>(k.width()));
    std::vector<uint32_t> regs;
    for (size_t i = 0; i < k.width(); ++i) {
      const uint32_t r = vals + static_cast<uint32_t>(i);
      if (k.child->columns[k.child_pos[i]].is_rowid_alias())
        program.emit_insn(insn::RowId{.cursor_id = c, .dest = r});
      else
        program.emit_column(c, static_cast<uint32_t>(k.child_pos[i]), r, default_value_of(k.child->columns[k.child_pos[i]], k.child->is_strict));
      regs.push_back(r);
    }
    skip_if_any_null(program, regs, next);
    if (k.parent) {
      BranchOffset missing = program.allocate_label();
      probe_parent(program, k, db, regs, next, missing);
      program.preassign_label_to_next_insn(missing);
    }
    program.emit_insn(insn::String8{.value = k.child->name, .dest = out});
    program.emit_insn(insn::RowId{.cursor_id = c, .dest = out + 1});
    program.emit_insn(insn::String8{.value = k.fk->parent_table, .dest = out + 2});
    program.emit_insn(insn::Integer{.value = check.id, .dest = out + 3});
    program.emit_insn(insn::ResultRow{.start_reg = out, .count = 4});
    program.preassign_label_to_next_insn(next);
    program.emit_insn(insn::Next{.cursor_id = c, .pc_if_next = top});
    program.preassign_label_to_next_insn(end);
    program.emit_insn(insn::Close{.cursor_id = c});
  }
  return {};
}

}  // namespace vantu::core::fkey
