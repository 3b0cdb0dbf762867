// CREATE SEQUENCE, DROP SEQUENCE, nextval and setval (see sequence.hpp).
#include "engine/translate/ddl/sequence.hpp"

#include <fmt/format.h>

#include "engine/functions/catalogue.hpp"
#include "engine/schema/schema.hpp"
#include "engine/translate/ddl/ddl.hpp"
#include "engine/translate/expr/columns.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/util/ident.hpp"

namespace vantu::core::ddl {

namespace ast = parser::ast;

namespace {

NerthError sequence_refusal(std::string text) { return NerthError::ParseError(std::move(text)); }

// Writes to the backing table move neither the change counters nor last_insert_rowid.
constexpr InsertFlags kQuietInsert{InsertFlags::kUpdateRowidChange | InsertFlags::kSkipChangeCount};

uint32_t sequence_schema_version_of(const Resolver& resolver, size_t db) {
  return resolver.with_schema(db, [](const schema::Schema& s) { return s.schema_version; });
}

std::shared_ptr<const schema::BTreeTable> backing_table(const Resolver& resolver, size_t db, std::string_view name) {
  const std::string b = sequence_backing_table_name(name);
  return resolver.with_schema(db, [&](const schema::Schema& s) { return s.get_btree_table(b); });
}

// Loads start, increment, min_value, max_value and cycle into base .. base+4.
void emit_sequence_descriptor_literals(ProgramBuilder& program, const schema::Sequence& seq, uint32_t base) {
  program.emit_insn(insn::Integer{.value = seq.start, .dest = base});
  program.emit_insn(insn::Integer{.value = seq.increment, .dest = base + 1});
  program.emit_insn(insn::Integer{.value = seq.min_value, .dest = base + 2});
  program.emit_insn(insn::Integer{.value = seq.max_value, .dest = base + 3});
  program.emit_insn(insn::Integer{.value = seq.cycle ? 1 : 0, .dest = base + 4});
}

// Deletes every row of the backing table open on `cursor` except the one whose value is in `keep`.
void emit_backing_table_compaction(ProgramBuilder& program, CursorID cursor, const std::string& name, uint32_t keep) {
  const BranchOffset end = program.allocate_label(), loop = program.allocate_label(), skip = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = cursor, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  const uint32_t w = program.alloc_register();
  program.emit_insn(insn::RowId{.cursor_id = cursor, .dest = w});
  program.emit_insn(insn::Eq{.lhs = w, .rhs = keep, .target_pc = skip, .flags = CmpInsFlags(), .collation = std::nullopt});
  program.emit_insn(insn::Delete{.cursor_id = cursor, .table_name = name, .is_part_of_update = true});
  program.preassign_label_to_next_insn(skip);
  program.emit_insn(insn::Next{.cursor_id = cursor, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
}

}  // namespace

// The backing table with its first row (start, not yet called, the definition).
Result<void> emit_sequence_backing_table(ProgramBuilder& program, uint32_t db, CursorID schema_cursor,
                                         const schema::Sequence& seq) {
  const std::string b = sequence_backing_table_name(seq.name);
  // Quoted with inner double quotes doubled, so that any name reads back as the same table.
  std::string quoted;
  for (char c : b) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  const std::string sql = fmt::format(
      "CREATE TABLE \"{}\"(value INTEGER PRIMARY KEY,is_called INTEGER,start INTEGER,inc INTEGER,min INTEGER,max "
      "INTEGER,cycle INTEGER)",
      quoted);
  const uint32_t root = program.alloc_register();
  program.emit_insn(insn::CreateBtree{.db = db, .root = root, .flags = 1});
  TRY(emit_schema_entry(program, schema_cursor, SchemaRowKind::Table, b, b, root, sql));
  const CursorID cursor = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  program.emit_insn(insn::OpenWrite{.cursor_id = cursor, .root_page = RegisterOrLiteral::Register(root), .db = db});
  const uint32_t i = program.alloc_registers(7);
  program.emit_insn(insn::Integer{.value = seq.start, .dest = i});
  program.emit_insn(insn::Integer{.value = 0, .dest = i + 1});
  emit_sequence_descriptor_literals(program, seq, i + 2);
  const uint32_t record = program.alloc_register();
  program.emit_insn(insn::MakeRecord{.start_reg = uint16_t(i), .count = 7, .dest_reg = uint16_t(record),
                                     .index_name = std::nullopt, .affinity_str = std::nullopt});
  program.emit_insn(insn::Insert{.cursor = cursor, .key_reg = i, .record_reg = record, .flag = kQuietInsert,
                                 .table_name = seq.name});
  program.emit_insn(insn::Close{.cursor_id = cursor});
  program.emit_insn(insn::ParseSchema{.db = db, .where_clause = fmt::format("name = '{}'", util::escape_single_quotes(b))});
  return {};
}

namespace {

// A database without tables yet gets schema format 4 and UTF-8 text with its first table.
void emit_first_table_format(ProgramBuilder& program, uint32_t db) {
  const uint32_t format = program.alloc_register();
  const BranchOffset formatted = program.allocate_label();
  program.emit_insn(insn::ReadCookie{.db = db, .dest = format, .cookie = Cookie::DatabaseFormat});
  program.emit_insn(insn::If{.reg = format, .target_pc = formatted, .jump_if_null = false});
  program.emit_insn(insn::SetCookie{.db = db, .cookie = Cookie::DatabaseFormat, .value = 4, .p5 = 0});
  program.emit_insn(insn::SetCookie{.db = db, .cookie = Cookie::DatabaseTextEncoding, .value = 1, .p5 = 0});
  program.preassign_label_to_next_insn(formatted);
}

Result<TranslateOutcome> translate_create_sequence(ast::Stmt::CreateSequence&& stmt, Resolver& resolver,
                                                   ProgramBuilder& program) {
  const size_t db = TRY(resolver.resolve_database_id(stmt.seq_name));
  const uint32_t version = sequence_schema_version_of(resolver, db);
  program.begin_write_on_database(uint32_t(db), version);
  // The sequence (and so its backing table) keeps its name as typed; lookups fold ASCII case.
  const std::string name = stmt.seq_name.name.value;
  const std::string lower = normalized_name(name);  // the name messages give
  if (lower.size() > 30 && lower.starts_with(schema::AUTOINCREMENT_SEQUENCE_PREFIX))
    return make_error(sequence_refusal(fmt::format("sequence name \"{}\" is reserved for internal AUTOINCREMENT use", lower)));
  if (resolver.with_schema(db, [&](const schema::Schema& s) { return bool(s.get_sequence(name)); })) {
    if (stmt.if_not_exists) return TranslateOutcome{};
    return make_error(sequence_refusal(fmt::format("sequence \"{}\" already exists", lower)));
  }
  const schema::Sequence seq =
      TRY(schema::Sequence::new_(name, stmt.start, stmt.increment, stmt.min_value, stmt.max_value, stmt.cycle));
  // A leftover table under the backing name (written by another tool) is not taken over.
  if (backing_table(resolver, db, name))
    return make_error(sequence_refusal(fmt::format("table {} already exists", sequence_backing_table_name(lower))));

  emit_first_table_format(program, uint32_t(db));
  const CursorID sc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  program.emit_insn(insn::OpenWrite{.cursor_id = sc, .root_page = RegisterOrLiteral::Literal(1), .db = uint32_t(db)});
  TRY(emit_sequence_backing_table(program, uint32_t(db), sc, seq));
  program.emit_insn(insn::AddSequence{.db = uint32_t(db), .name = seq.name, .start = seq.start, .increment = seq.increment,
                                      .min_value = seq.min_value, .max_value = seq.max_value, .cycle = seq.cycle});
  program.emit_insn(insn::SetCookie{.db = uint32_t(db), .cookie = Cookie::SchemaVersion,
                                    .value = int64_t(uint32_t(version + 1)), .p5 = 0});
  return TranslateOutcome{};
}

}  // namespace

bool emit_drop_sequence_cleanup(ProgramBuilder& program, Resolver& resolver, uint32_t db, const std::string& name) {
  const bool exists = resolver.with_schema(db, [&](const schema::Schema& s) { return bool(s.get_sequence(name)); });
  const auto backing = exists ? backing_table(resolver, db, name) : nullptr;
  if (!backing) return false;
  const std::string b = sequence_backing_table_name(name);
  const CursorID sc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  program.emit_insn(insn::OpenWrite{.cursor_id = sc, .root_page = RegisterOrLiteral::Literal(1), .db = db});
  const uint32_t n = program.alloc_registers(2);
  program.emit_insn(insn::String8{.value = b, .dest = n});
  program.emit_insn(insn::String8{.value = "table", .dest = n + 1});
  const BranchOffset end = program.allocate_label(), loop = program.allocate_label(), skip = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = sc, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  const uint32_t t = program.alloc_registers(2);
  program.emit_insn(insn::Column{.cursor_id = sc, .column = 0, .dest = t, .default_ = std::nullopt});
  program.emit_insn(insn::Column{.cursor_id = sc, .column = 1, .dest = t + 1, .default_ = std::nullopt});
  program.emit_insn(insn::Ne{.lhs = t, .rhs = n + 1, .target_pc = skip, .flags = CmpInsFlags().jump_if_null(),
                             .collation = std::nullopt});
  // Names in stored rows fold ASCII case: another tool may have written the row with capitals.
  program.emit_insn(insn::Ne{.lhs = t + 1, .rhs = n, .target_pc = skip, .flags = CmpInsFlags().jump_if_null(),
                             .collation = CollationSeq::NoCase()});
  program.emit_insn(insn::Delete{.cursor_id = sc, .table_name = "sqlite_schema", .is_part_of_update = false});
  program.preassign_label_to_next_insn(skip);
  program.emit_insn(insn::Next{.cursor_id = sc, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
  const uint32_t former = program.alloc_register();
  program.emit_insn(insn::Destroy{.db = db, .root = backing->root_page, .former_root_reg = former, .is_temp = false});
  program.emit_insn(insn::DropSequence{.db = db, .seq_name = name});
  return true;
}

namespace {

Result<TranslateOutcome> translate_drop_sequence(ast::Stmt::DropSequence&& stmt, Resolver& resolver,
                                                 ProgramBuilder& program) {
  const size_t db = TRY(resolver.resolve_database_id(stmt.seq_name));
  const uint32_t version = sequence_schema_version_of(resolver, db);
  program.begin_write_on_database(uint32_t(db), version);
  const std::string name = normalized_name(stmt.seq_name.name.value);
  if (emit_drop_sequence_cleanup(program, resolver, uint32_t(db), name)) {
    program.emit_insn(insn::SetCookie{.db = uint32_t(db), .cookie = Cookie::SchemaVersion,
                                      .value = int64_t(uint32_t(version + 1)), .p5 = 0});
    return TranslateOutcome{};
  }
  if (stmt.if_exists) return TranslateOutcome{};
  return make_error(sequence_refusal(fmt::format("sequence \"{}\" does not exist", name)));
}

// The value of a string literal: its text between the quotes, doubled quotes undone.
std::optional<std::string> string_literal_value(const ast::Expr& e) {
  const auto* lit = e.get_if<ast::Expr::Literal>();
  if (!lit || lit->kind != ast::Literal::Kind::String) return std::nullopt;
  std::string_view t = lit->text;
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') t = t.substr(1, t.size() - 2);
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    out += t[i];
    if (t[i] == '\'' && i + 1 < t.size() && t[i + 1] == '\'') ++i;
  }
  return out;
}

}  // namespace

std::string sequence_backing_table_name(std::string_view sequence_name) {
  return std::string(schema::SEQUENCE_TABLE_PREFIX) + std::string(sequence_name);
}

std::shared_ptr<const schema::Sequence> autoincrement_sequence(const Resolver& resolver, size_t db, std::string_view table) {
  const std::string name = util::normalize_ident(schema::autoincrement_sequence_name(table));
  auto seq = resolver.with_schema(db, [&](const schema::Schema& s) { return s.get_sequence(name); });
  return seq && backing_table(resolver, db, seq->name) ? seq : nullptr;
}

Result<void> emit_autoincrement_sqlite_sequence_sync(ProgramBuilder& program, Resolver& resolver, uint32_t db,
                                                     std::string_view seq_name, uint32_t value_reg) {
  const std::string_view prefix = schema::AUTOINCREMENT_SEQUENCE_PREFIX;
  if (seq_name.size() <= prefix.size() - 1 || !util::normalize_ident(seq_name).starts_with(prefix)) return {};
  const auto table = resolver.with_schema(db, [](const schema::Schema& s) { return s.get_btree_table("sqlite_sequence"); });
  if (!table) return {};
  const std::string owner(seq_name.substr(prefix.size()));
  const CursorID cursor = program.alloc_cursor_id(CursorType::BTreeTable(table));
  program.emit_insn(insn::OpenWrite{.cursor_id = cursor, .root_page = RegisterOrLiteral::Literal(table->root_page), .db = db});
  const uint32_t nm = program.alloc_register();
  program.emit_insn(insn::String8{.value = owner, .dest = nm});
  // Every row of the table goes; one row (table, value) takes their place.
  const BranchOffset end = program.allocate_label(), loop = program.allocate_label(), skip = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = cursor, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  const uint32_t n = program.alloc_register();
  program.emit_insn(insn::Column{.cursor_id = cursor, .column = 0, .dest = n, .default_ = std::nullopt});
  program.emit_insn(insn::Ne{.lhs = n, .rhs = nm, .target_pc = skip, .flags = CmpInsFlags(), .collation = std::nullopt});
  program.emit_insn(insn::Delete{.cursor_id = cursor, .table_name = "sqlite_sequence", .is_part_of_update = false});
  program.preassign_label_to_next_insn(skip);
  program.emit_insn(insn::Next{.cursor_id = cursor, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
  const uint32_t w = program.alloc_registers(2);
  program.emit_insn(insn::Copy{.src_reg = nm, .dst_reg = w, .extra_amount = 0});
  program.emit_insn(insn::Copy{.src_reg = value_reg, .dst_reg = w + 1, .extra_amount = 0});
  const uint32_t record = program.alloc_register();
  program.emit_insn(insn::MakeRecord{.start_reg = uint16_t(w), .count = 2, .dest_reg = uint16_t(record),
                                     .index_name = std::nullopt, .affinity_str = std::nullopt});
  const uint32_t k = program.alloc_register();
  program.emit_insn(insn::NewRowid{.cursor = cursor, .rowid_reg = k, .prev_largest_reg = 0});
  program.emit_insn(insn::Insert{.cursor = cursor, .key_reg = k, .record_reg = record, .flag = kQuietInsert,
                                 .table_name = "sqlite_sequence"});
  program.emit_insn(insn::Close{.cursor_id = cursor});
  return {};
}

Result<void> emit_disk_advance_past(ProgramBuilder& program, Resolver& resolver, uint32_t db, const schema::Sequence& seq,
                                    uint32_t value_reg) {
  const auto table = backing_table(resolver, db, seq.name);
  if (!table)
    return make_error(NerthError::InternalError(fmt::format("missing backing table for sequence \"{}\"", seq.name)));
  const CursorID cursor = program.alloc_cursor_id(CursorType::BTreeTable(table));
  const uint32_t p = program.alloc_registers(3);
  const BranchOffset retry = program.allocate_label();
  program.preassign_label_to_next_insn(retry);
  program.emit_insn(insn::SequenceBeginInnerTx{.db = db, .path_kind_reg = p, .saved_outer_reg = p + 1});
  program.emit_insn(insn::OpenWrite{.cursor_id = cursor, .root_page = RegisterOrLiteral::Literal(table->root_page), .db = db});
  const BranchOffset end = program.allocate_label(), write = program.allocate_label();
  const uint32_t c = program.alloc_register();
  // A value that does not pass the current state leaves the sequence as it is.
  if (seq.increment >= 0) {
    program.emit_insn(insn::Last{.cursor_id = cursor, .pc_if_empty = write});
    program.emit_insn(insn::RowId{.cursor_id = cursor, .dest = c});
    program.emit_insn(insn::Le{.lhs = value_reg, .rhs = c, .target_pc = end, .flags = CmpInsFlags(), .collation = std::nullopt});
  } else {
    program.emit_insn(insn::Rewind{.cursor_id = cursor, .pc_if_empty = write});
    program.emit_insn(insn::RowId{.cursor_id = cursor, .dest = c});
    program.emit_insn(insn::Ge{.lhs = value_reg, .rhs = c, .target_pc = end, .flags = CmpInsFlags(), .collation = std::nullopt});
  }
  program.preassign_label_to_next_insn(write);
  const uint32_t v = program.alloc_registers(7);
  program.emit_insn(insn::Copy{.src_reg = value_reg, .dst_reg = v, .extra_amount = 0});
  program.emit_insn(insn::Integer{.value = 1, .dest = v + 1});
  emit_sequence_descriptor_literals(program, seq, v + 2);
  const uint32_t record = program.alloc_register();
  program.emit_insn(insn::MakeRecord{.start_reg = uint16_t(v), .count = 7, .dest_reg = uint16_t(record),
                                     .index_name = std::nullopt, .affinity_str = std::nullopt});
  program.emit_insn(insn::Insert{.cursor = cursor, .key_reg = value_reg, .record_reg = record, .flag = kQuietInsert,
                                 .table_name = seq.name});
  const uint32_t n = program.alloc_register();
  program.emit_insn(insn::String8{.value = seq.name, .dest = n});
  program.emit_insn(insn::SetSequenceCurrval{.seq_name_reg = n, .value_reg = value_reg});
  if (seq.cycle) {
    emit_backing_table_compaction(program, cursor, seq.name, value_reg);
  } else {
    const BranchOffset no_compact = program.allocate_label();
    program.emit_insn(insn::If{.reg = p, .target_pc = no_compact, .jump_if_null = false});
    emit_backing_table_compaction(program, cursor, seq.name, value_reg);
    program.preassign_label_to_next_insn(no_compact);
  }
  TRY(emit_autoincrement_sqlite_sequence_sync(program, resolver, db, seq.name, value_reg));
  program.preassign_label_to_next_insn(end);
  program.emit_insn(insn::Close{.cursor_id = cursor});
  program.emit_insn(insn::SequenceCommitInnerTx{.db = db, .path_kind_reg = p, .saved_outer_reg = p + 1, .status_reg = p + 2});
  const BranchOffset done = program.allocate_label();
  program.emit_insn(insn::IfNot{.reg = p + 2, .target_pc = done, .jump_if_null = false});
  program.emit_insn(insn::Goto{.target_pc = retry});
  program.preassign_label_to_next_insn(done);
  return {};
}

Result<void> emit_disk_read_nextval(ProgramBuilder& program, Resolver& resolver, uint32_t db, const schema::Sequence& seq,
                                    uint32_t dest, std::optional<uint32_t> name_reg) {
  const auto table = backing_table(resolver, db, seq.name);
  if (!table)
    return make_error(NerthError::InternalError(fmt::format("missing backing table for sequence \"{}\"", seq.name)));
  const CursorID cursor = program.alloc_cursor_id(CursorType::BTreeTable(table));
  uint32_t m = 0;
  if (name_reg) {
    m = *name_reg;
  } else {
    m = program.alloc_register();
    program.emit_insn(insn::String8{.value = seq.name, .dest = m});
  }
  const uint32_t p = program.alloc_registers(3);
  const BranchOffset retry = program.allocate_label();
  program.preassign_label_to_next_insn(retry);
  program.emit_insn(insn::SequenceBeginInnerTx{.db = db, .path_kind_reg = p, .saved_outer_reg = p + 1});
  program.emit_insn(insn::OpenWrite{.cursor_id = cursor, .root_page = RegisterOrLiteral::Literal(table->root_page), .db = db});
  const uint32_t v = program.alloc_registers(8);
  const BranchOffset compute = program.allocate_label(), empty = program.allocate_label();
  program.emit_insn(insn::Integer{.value = 0, .dest = v + 7});
  // The current row: the greatest value, or the least for a descending sequence.
  if (seq.increment >= 0)
    program.emit_insn(insn::Last{.cursor_id = cursor, .pc_if_empty = empty});
  else
    program.emit_insn(insn::Rewind{.cursor_id = cursor, .pc_if_empty = empty});
  program.emit_insn(insn::RowId{.cursor_id = cursor, .dest = v});
  program.emit_insn(insn::Column{.cursor_id = cursor, .column = 1, .dest = v + 1, .default_ = std::nullopt});
  program.emit_insn(insn::Goto{.target_pc = compute});
  program.preassign_label_to_next_insn(empty);
  program.emit_insn(insn::Integer{.value = 1, .dest = v + 7});
  program.preassign_label_to_next_insn(compute);
  program.emit_insn(insn::SequenceComputeNext{.db = db, .seq_name_reg = m, .in_value_reg = v, .in_is_called_reg = v + 1,
                                              .was_empty_reg = v + 7, .out_value_reg = dest});
  program.emit_insn(insn::Copy{.src_reg = dest, .dst_reg = v, .extra_amount = 0});
  program.emit_insn(insn::Integer{.value = 1, .dest = v + 1});
  emit_sequence_descriptor_literals(program, seq, v + 2);
  const uint32_t record = program.alloc_register();
  program.emit_insn(insn::MakeRecord{.start_reg = uint16_t(v), .count = 7, .dest_reg = uint16_t(record),
                                     .index_name = std::nullopt, .affinity_str = std::nullopt});
  program.emit_insn(insn::Insert{.cursor = cursor, .key_reg = dest, .record_reg = record, .flag = kQuietInsert,
                                 .table_name = seq.name});
  if (seq.cycle) {
    emit_backing_table_compaction(program, cursor, seq.name, dest);
  } else {
    // Only on the direct path; an inner transaction leaves the rows to be compacted later.
    const BranchOffset no_compact = program.allocate_label();
    program.emit_insn(insn::If{.reg = p, .target_pc = no_compact, .jump_if_null = false});
    emit_backing_table_compaction(program, cursor, seq.name, dest);
    program.preassign_label_to_next_insn(no_compact);
  }
  program.emit_insn(insn::Close{.cursor_id = cursor});
  TRY(emit_autoincrement_sqlite_sequence_sync(program, resolver, db, seq.name, dest));
  program.emit_insn(insn::SequenceRegisterAllocation{.db = db, .seq_name_reg = m, .value_reg = dest, .saved_outer_reg = p + 1});
  program.emit_insn(insn::SequenceCommitInnerTx{.db = db, .path_kind_reg = p, .saved_outer_reg = p + 1, .status_reg = p + 2});
  const BranchOffset done = program.allocate_label();
  program.emit_insn(insn::IfNot{.reg = p + 2, .target_pc = done, .jump_if_null = false});
  program.emit_insn(insn::Goto{.target_pc = retry});
  program.preassign_label_to_next_insn(done);
  program.emit_insn(insn::SequenceTrackAllocation{.db = db, .seq_name_reg = m, .value_reg = dest});
  program.emit_insn(insn::SetSequenceCurrval{.seq_name_reg = m, .value_reg = dest});
  return {};
}

Result<uint32_t> translate_sequence_function(ProgramBuilder& program, const plan::TableReferences* tables,
                                             const std::vector<ast::Expr>& args, const functions::Func& func,
                                             bool is_setval, uint32_t target, Resolver& resolver) {
  if (args.empty() || (is_setval && args.size() < 2))
    return make_error(sequence_refusal(fmt::format("wrong number of arguments to function {}()", is_setval ? "setval" : "nextval")));
  const std::optional<std::string> written = string_literal_value(args[0]);
  if (!written) return make_error(sequence_refusal("expected a string literal argument"));
  size_t db = MAIN_DB_ID;
  std::string name = util::normalize_ident(*written);
  if (const size_t dot = written->find('.'); dot != std::string::npos) {
    const std::string db_name = util::normalize_ident(written->substr(0, dot));
    name = util::normalize_ident(written->substr(dot + 1));
    if (db_name == "temp") {
      db = TEMP_DB_ID;
    } else if (db_name != "main") {
      auto attached = resolver.get_attached_database(db_name);
      if (!attached) return make_error(NerthError::InvalidArgument(fmt::format("no such database: {}", db_name)));
      db = attached->id;
    }
  }
  const auto seq = resolver.with_schema(db, [&](const schema::Schema& s) { return s.get_sequence(name); });
  if (!seq || !backing_table(resolver, db, name))
    return make_error(sequence_refusal(fmt::format("sequence \"{}\" does not exist", *written)));

  const uint32_t s = program.alloc_registers(uint32_t(args.size()));
  for (size_t i = 0; i < args.size(); ++i) TRY(translate_expr(program, tables, args[i], s + uint32_t(i), resolver));
  program.begin_write_on_database(uint32_t(db), sequence_schema_version_of(resolver, db));
  if (!is_setval) {
    TRY(emit_disk_read_nextval(program, resolver, uint32_t(db), *seq, target, s));
    return target;
  }

  // setval: the Function instruction checks the arguments and gives the value; the backing table
  // is then rewritten to the one row (value, is_called, definition).
  const auto table = backing_table(resolver, db, name);
  const CursorID cursor = program.alloc_cursor_id(CursorType::BTreeTable(table));
  program.emit_insn(insn::OpenWrite{.cursor_id = cursor, .root_page = RegisterOrLiteral::Literal(table->root_page),
                                    .db = uint32_t(db)});
  TRY(emit_function_insn(program, func, s, uint32_t(args.size()), target));
  const BranchOffset end = program.allocate_label(), loop = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = cursor, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  program.emit_insn(insn::Delete{.cursor_id = cursor, .table_name = seq->name, .is_part_of_update = true});
  program.emit_insn(insn::Next{.cursor_id = cursor, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
  const uint32_t v = program.alloc_registers(7);
  program.emit_insn(insn::Copy{.src_reg = s + 1, .dst_reg = v, .extra_amount = 0});
  if (args.size() > 2)
    program.emit_insn(insn::Copy{.src_reg = s + 2, .dst_reg = v + 1, .extra_amount = 0});
  else
    program.emit_insn(insn::Integer{.value = 1, .dest = v + 1});
  emit_sequence_descriptor_literals(program, *seq, v + 2);
  const uint32_t record = program.alloc_register();
  program.emit_insn(insn::MakeRecord{.start_reg = uint16_t(v), .count = 7, .dest_reg = uint16_t(record),
                                     .index_name = std::nullopt, .affinity_str = std::nullopt});
  program.emit_insn(insn::Insert{.cursor = cursor, .key_reg = s + 1, .record_reg = record, .flag = kQuietInsert,
                                 .table_name = seq->name});
  program.emit_insn(insn::SetSequenceCurrval{.seq_name_reg = s, .value_reg = s + 1});
  program.emit_insn(insn::Close{.cursor_id = cursor});
  TRY(emit_autoincrement_sqlite_sequence_sync(program, resolver, uint32_t(db), seq->name, s + 1));
  return target;
}

void register_sequence_translators(StatementTranslators& t) {
  using S = ast::Stmt;
  t.set<S::CreateSequence>([](ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program, const CompilerConnection&,
                              std::string_view) {
    return translate_create_sequence(std::move(*stmt.get_if<S::CreateSequence>()), resolver, program);
  });
  t.set<S::DropSequence>([](ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program, const CompilerConnection&,
                            std::string_view) {
    return translate_drop_sequence(std::move(*stmt.get_if<S::DropSequence>()), resolver, program);
  });
}

}  // namespace vantu::core::ddl
