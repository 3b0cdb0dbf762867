// Applying sqlite_schema rows to a snapshot, then building the indexes and views they name.
//
// Rules kept here:
//   1. One object that cannot be loaded (a view that fails validation, a trigger or table that
//      does not parse, a generated column this engine cannot compute, an index whose text is
//      refused) never fails the open: it is recorded in unusable_objects, and the table whose rows
//      it reads or guards is put in write_refused_tables.
//   2. A NULL sql where a table, view or trigger is described, and text that is not CREATE INDEX
//      where an index is expected, are Corrupt.
//   3. Automatic-index rows pair with the table's PRIMARY KEY and UNIQUE sets by the number SQLite
//      puts in their names (sqlite_autoindex_T_N is the N-th set). A WITHOUT ROWID table's primary
//      key is the table's own b-tree: it has no row and takes the table's root page.
//   4. Views get their columns once every row is in, whatever their order in sqlite_schema.
//   5. A view, table, index or trigger row whose statement creates another name, and a row of no
//      known type, are damage: the object is unusable with the reason "malformed database schema
//      (name)", which the integrity check reports (the table of a trigger or an index is also
//      refused writes, since the trigger cannot be trusted and the index is not maintained).
// The snapshot being loaded is owned by the loading thread.
#include <algorithm>

#include <fmt/format.h>

#include "engine/ext/vtab.hpp"
#include "engine/schema/schema.hpp"
#include "engine/util/ascii.hpp"
#include "engine/util/ident.hpp"
#include "parser/parser.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::schema {

namespace ast = parser::ast;
using util::normalize_ident;

namespace {

constexpr const char* kBuiltinTypes[] = {
    "CREATE TYPE uuid(value text) BASE blob ENCODE uuid_blob(value) DECODE uuid_str(value) DEFAULT uuid4_str() OPERATOR '<'",
    "CREATE TYPE boolean(value any) BASE integer ENCODE boolean_to_int(value) DECODE CASE WHEN value THEN 1 ELSE 0 END OPERATOR '<'",
    "CREATE TYPE json(value text) BASE text ENCODE json(value) DECODE value",
    "CREATE TYPE jsonb(value text) BASE blob ENCODE jsonb(value) DECODE json(value)",
    "CREATE TYPE varchar(value text, maxlen integer) BASE text ENCODE CASE WHEN length(value) <= maxlen THEN value ELSE RAISE(ABORT, 'value too long for varchar') END DECODE value OPERATOR '<'",
    "CREATE TYPE date(value text) BASE text ENCODE CASE WHEN value IS NULL THEN NULL WHEN date(value) IS NULL THEN RAISE(ABORT, 'invalid date value') ELSE date(value) END DECODE value OPERATOR '<'",
    "CREATE TYPE time(value text) BASE text ENCODE CASE WHEN value IS NULL THEN NULL WHEN time(value) IS NULL THEN RAISE(ABORT, 'invalid time value') ELSE rtrim(rtrim(strftime('%H:%M:%f', value), '0'), '.') END DECODE value OPERATOR '<'",
    "CREATE TYPE timestamp(value text) BASE text ENCODE CASE WHEN value IS NULL THEN NULL WHEN datetime(value) IS NULL THEN RAISE(ABORT, 'invalid timestamp value') ELSE rtrim(rtrim(strftime('%Y-%m-%d %H:%M:%f', value), '0'), '.') END DECODE value OPERATOR '<'",
    "CREATE TYPE smallint(value integer) BASE integer ENCODE CASE WHEN value BETWEEN -32768 AND 32767 THEN value ELSE RAISE(ABORT, 'integer out of range for smallint') END DECODE value OPERATOR '<'",
    "CREATE TYPE bigint(value integer) BASE integer",
    "CREATE TYPE inet(value text) BASE text ENCODE validate_ipaddr(value) DECODE value",
    "CREATE TYPE bytea(value blob) BASE blob OPERATOR '<'",
    "CREATE TYPE numeric(value any, precision integer, scale integer) BASE blob ENCODE numeric_encode(value, precision, scale) DECODE numeric_decode(value) OPERATOR '+' numeric_add OPERATOR '-' numeric_sub OPERATOR '*' numeric_mul OPERATOR '/' numeric_div OPERATOR '<' numeric_lt OPERATOR '=' numeric_eq",
};
constexpr std::pair<const char*, const char*> kTypeAliases[] = {{"bool", "boolean"}, {"int2", "smallint"}, {"int8", "bigint"}};

// The first command of a text, read in place and never moved: its statement is reached through
// it (a schema row's statement is a large tree, read once per row at every open).
struct FirstStmt {
  ast::Cmd cmd;
  const ast::Stmt& stmt() const { return cmd.get_if<ast::Cmd::Stmt>()->stmt; }
  template <class T>
  const T* get_if() const {
    return stmt().template get_if<T>();
  }
  template <class T>
  bool is() const {
    return stmt().template is<T>();
  }
};

// The statement of the first command of `sql`, or the reason there is none.
std::expected<FirstStmt, std::string> first_stmt(std::string_view sql) {
  std::expected<FirstStmt, std::string> out(std::in_place);
  parser::Parser p(sql);
  auto read = p.next_cmd_into(out->cmd);
  if (!read) out = std::unexpected(NerthError::LexerError(read.error()).to_string());
  else if (!*read) out = std::unexpected(std::string("no statement"));
  else if (!out->cmd.is<ast::Cmd::Stmt>()) out = std::unexpected(std::string("an EXPLAIN command"));
  return out;
}

const char* stmt_kind(const ast::Stmt& s) {
  static constexpr const char* kNames[] = {
      "AlterTable", "Analyze", "Attach", "Begin", "Commit", "CreateIndex", "CreateTable", "CreateTrigger",
      "CreateView", "CreateMaterializedView", "CreateVirtualTable", "CreateType", "CreateDomain", "Delete",
      "Detach", "DropIndex", "DropTable", "DropTrigger", "DropView", "DropType", "DropDomain", "Insert", "Pragma",
      "Reindex", "Release", "Rollback", "Savepoint", "Select", "Update", "Vacuum", "Optimize", "CreateSequence",
      "DropSequence"};
  return kNames[s.node.index()];
}

// The N of an automatic index named sqlite_autoindex_<table>_<N>.
std::optional<size_t> autoindex_number(std::string_view index_name, std::string_view table) {
  constexpr std::string_view prefix = "sqlite_autoindex_";
  if (index_name.size() <= prefix.size() + table.size() + 1) return std::nullopt;
  if (!eq_ignore_ascii_case(index_name.substr(0, prefix.size()), prefix)) return std::nullopt;
  if (!eq_ignore_ascii_case(index_name.substr(prefix.size(), table.size()), table)) return std::nullopt;
  std::string_view rest = index_name.substr(prefix.size() + table.size());
  if (rest[0] != '_') return std::nullopt;
  size_t n = 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9' || n > 100000) return std::nullopt;
    n = n * 10 + size_t(c - '0');
  }
  return n;
}

}  // namespace

Result<BTreeTable> sqlite_schema_table() {
  BTreeTable t;
  t.name = "sqlite_schema";
  t.root_page = 1;
  const char* names[] = {"type", "name", "tbl_name", "rootpage", "sql"};
  for (const char* n : names) {
    const bool is_int = std::string_view(n) == "rootpage";
    Column c(std::string(n), is_int ? "INT" : "TEXT");
    c.set_type_class(is_int ? SchemaType::Integer : SchemaType::Text);
    t.columns.push_back(std::move(c));
  }
  t.columns_changed();
  return t;
}

Result<Schema> Schema::with_options(bool custom_types_enabled) {
  Schema s;
  auto table = std::make_shared<const BTreeTable>(TRY(sqlite_schema_table()));
  s.root_page_to_table_name[1] = "sqlite_schema";
  s.tables["sqlite_schema"] = std::make_shared<const Table>(Table::btree(std::move(table)));
  if (custom_types_enabled) {
    for (const char* text : kBuiltinTypes) {
      auto st = first_stmt(text);
      const auto* ct = st ? st->get_if<ast::Stmt::CreateType>() : nullptr;
      if (!ct) return make_error(NerthError::InternalError(std::string("failed to parse built-in type SQL: ") + text));
      TypeDef def = TRY(TypeDef::from_create_type(ct->type_name, ct->body, true, text));
      const std::string key = normalize_ident(def.name);
      s.types[key] = std::make_shared<const TypeDef>(std::move(def));
    }
    for (const auto& [alias, target] : kTypeAliases)
      if (auto it = s.types.find(target); it != s.types.end()) s.types[alias] = it->second;
    // The catalogue of types, readable with SELECT.
    auto catalog = TRY(VirtualTable::type_catalog());
    const std::string key = normalize_ident(catalog->name);
    s.tables[key] = std::make_shared<const Table>(Table{std::move(catalog)});
  }
  return s;
}

Result<void> Schema::handle_schema_row(std::string_view type, std::string_view name, std::string_view tbl_name,
                                       int64_t root_page, std::optional<std::string_view> sql,
                                       MakeFromBtreeAccumulators& acc,
                                       const std::function<std::optional<size_t>(std::string_view)>& resolve_db) {
  const bool is_table = type == "table", is_index = type == "index", is_view = type == "view",
             is_trigger = type == "trigger";
  if (!is_table && !is_index && !is_view && !is_trigger) {
    // A row of no known type describes nothing that can be trusted.
    mark_unusable(name, fmt::format("malformed database schema ({})", name));
    return {};
  }
  if (!sql && !is_index)
    return make_error(NerthError::Corrupt(fmt::format("sqlite_schema row for {} {} has no SQL", type, name)));

  if (is_index) {
    if (!sql) {
      acc.automatic_indexes[normalize_ident(tbl_name)].emplace_back(std::string(name), root_page);
    } else {
      acc.unparsed_indexes.push_back({std::string(tbl_name), std::string(*sql), root_page, std::string(name)});
    }
    return {};
  }

  if (is_view) {
    auto st = first_stmt(*sql);
    if (!st) {
      unparseable_views.insert(normalize_ident(name));
      mark_unusable(name, st.error());
      return {};
    }
    if (const auto* cv = st->get_if<ast::Stmt::CreateView>()) {
      // The row's name and the name its statement creates must agree, or the row is damage.
      if (!eq_ignore_ascii_case(cv->view_name.name.value, name)) {
        unparseable_views.insert(normalize_ident(name));
        mark_unusable(name, fmt::format("malformed database schema ({})", name));
        return {};
      }
      acc.views.push_back({std::string(name), std::string(*sql)});
    } else if (st->is<ast::Stmt::CreateMaterializedView>()) {
      if (root_page <= 0) {
        unparseable_views.insert(normalize_ident(name));
        mark_unusable(name, "materialized view without a data tree");
      } else {
        acc.views.push_back({std::string(name), std::string(*sql), root_page});
      }
    }
    return {};
  }

  if (is_trigger) {
    auto st = first_stmt(*sql);
    const auto* ct = st ? st->get_if<ast::Stmt::CreateTrigger>() : nullptr;
    if (!ct || !eq_ignore_ascii_case(ct->trigger_name.name.value, name)) {
      // The trigger's actions cannot run, so writes to its table would skip them.
      const std::string reason =
          ct ? fmt::format("malformed database schema ({})", name) : "invalid trigger sql: " + std::string(*sql);
      mark_unusable(name, reason);
      refuse_writes(tbl_name, reason);
      return {};
    }
    Trigger tr;
    tr.name = std::string(name);
    tr.sql = std::string(*sql);
    tr.table_name = ct->tbl_name.name.value;
    tr.time = ct->time.value_or(ast::TriggerTime::Before);
    tr.event = ct->event;
    tr.for_each_row = ct->for_each_row;
    tr.when_clause = ct->when_clause;
    tr.commands = ct->commands;
    tr.temporary = ct->temporary;
    if (ct->tbl_name.db_name) {
      const std::string& db = ct->tbl_name.db_name->value;
      if (eq_ignore_ascii_case(db, "main")) tr.target_database_id = 0;
      else if (eq_ignore_ascii_case(db, "temp")) tr.target_database_id = 1;
      else tr.target_database_id = resolve_db(db).value_or(static_cast<size_t>(-1));
    }
    const std::string table = tr.table_name;
    add_trigger(std::move(tr), table);
    return {};
  }

  // A table row.
  auto st = first_stmt(*sql);
  if (!st) {
    mark_unusable(name, st.error());
    return {};
  }
  if (const auto* vt = st->get_if<ast::Stmt::CreateVirtualTable>()) {
    if (root_page != 0)
      return make_error(NerthError::Corrupt(
          fmt::format("sqlite_schema root_page must be 0 for virtual table {}, got {}", name, root_page)));
    if (acc.vtab_modules) {
      std::vector<Value> args;
      args.reserve(vt->args.size());
      for (const auto& a : vt->args) args.push_back(Value::from_text(a));
      auto built = VirtualTable::table_of(name, vt->module_name.value, args, *acc.vtab_modules);
      if (built) {
        tables[normalize_table_lookup_name(name)] = std::make_shared<const Table>(Table{std::move(*built)});
        return {};
      }
      if (acc.vtab_modules->find(vt->module_name.value)) {
        mark_unusable(name, built.error().to_string());
        return {};
      }
    }
    mark_unusable(name, "no such module: " + vt->module_name.value);
    return {};
  }
  const auto* ct = st->get_if<ast::Stmt::CreateTable>();
  if (!ct)
    return make_error(NerthError::Corrupt(
        fmt::format("sqlite_schema table row {} has unexpected SQL {}: parsed as {}", name, *sql, stmt_kind(st->stmt()))));
  if (!eq_ignore_ascii_case(ct->tbl_name.name.value, name)) {
    mark_unusable(name, fmt::format("malformed database schema ({})", name));
    return {};
  }
  std::optional<std::string> refusal;
  auto built = create_table(name, ct->body, root_page);
  if (!built) {
    auto lenient = create_table(name, ct->body, root_page, BTreeTableBuildOptions{.lenient_generated = true});
    if (!lenient) {
      mark_unusable(name, built.error().to_string());
      return {};
    }
    refusal = built.error().to_string();
    built = std::move(lenient);
  }
  BTreeTable table = std::move(*built);
  if (table.has_virtual_columns && !generated_columns_enabled && !refusal)
    refusal = NerthError::ParseError(fmt::format(
                  "table '{}' uses generated columns but the generated_columns feature is not enabled", table.name))
                  .to_string();
  if (!table.name.starts_with(SEQUENCE_TABLE_PREFIX)) {
    resolve_custom_type_affinities(table);
    propagate_domain_constraints(table);
  }
  const bool autoinc = table.has_autoincrement && !table.name.starts_with(SEQUENCE_TABLE_PREFIX);
  const std::string table_name = table.name;
  TRY(add_btree_table(std::make_shared<const BTreeTable>(std::move(table))));
  if (refusal) {
    mark_unusable(table_name, *refusal);
    refuse_writes(table_name, *refusal);
  }
  if (autoinc) {
    const std::string seq = normalize_ident(autoincrement_sequence_name(table_name));
    if (!sequences.contains(seq))
      sequences[seq] = std::make_shared<const Sequence>(TRY(Sequence::new_(seq, 1, 1, std::nullopt, std::nullopt, false)));
  }
  return {};
}

Result<void> Schema::populate_indices(std::vector<UnparsedFromSqlIndex> unparsed,
                                      std::map<std::string, std::vector<std::pair<std::string, int64_t>>> automatic,
                                      bool mvcc) {
  for (auto& u : unparsed) {
    auto table = get_btree_table(u.table_name);
    if (!table) {
      if (unusable_objects.contains(normalize_ident(u.table_name))) continue;
      return make_error(NerthError::Corrupt(fmt::format("sqlite_schema contains index for missing table '{}': rootpage={} sql={}",
                                                        u.table_name, u.root_page, u.sql)));
    }
    auto idx = Index::from_sql(u.sql, u.root_page, *table);
    if (!idx) {
      if (idx.error().kind() == NerthError::Kind::Corrupt) return make_error(idx.error());
      // The index is not maintained, so the table's rows must not change.
      const std::string reason = idx.error().to_string();
      refuse_writes(table->name, reason);
      continue;
    }
    if (!u.name.empty() && !eq_ignore_ascii_case(idx->name, u.name)) {
      // The row's statement creates another index: damage, and an index no write maintains.
      const std::string reason = fmt::format("malformed database schema ({})", u.name);
      mark_unusable(u.name, reason);
      refuse_writes(table->name, reason);
      continue;
    }
    TRY(add_index(std::make_shared<const Index>(std::move(*idx))));
  }

  for (const auto& [key, rows] : automatic) {
    if (get_btree_table(key) || unusable_objects.contains(key)) continue;
    std::string list;
    for (const auto& [n, r] : rows) list += fmt::format("{}({}) ", n, r);
    return make_error(NerthError::Corrupt(
        fmt::format("sqlite_schema contains automatic index for missing table '{}': indexes={}", key, list)));
  }
  // Every table with a key that needs an index, whether or not rows name one (a WITHOUT ROWID
  // table's primary key has none).
  std::vector<std::shared_ptr<const BTreeTable>> keyed;
  for (const auto& [key, t] : tables)
    if (const auto* p = std::get_if<0>(&t->node); p && !(*p)->unique_sets.empty()) keyed.push_back(*p);
  for (const auto& table : keyed) {
    std::vector<std::pair<std::string, int64_t>> rows;
    if (auto it = automatic.find(normalize_ident(table->name)); it != automatic.end()) rows = std::move(it->second);
    // A table loaded by an earlier pass (a statement re-reading only its own rows) keeps the
    // automatic indexes it already has. Its own CREATE INDEX indexes do not count: a WITHOUT
    // ROWID table with only those still needs the index of its key.
    const auto existing = get_indices(table->name);
    if (rows.empty() && std::any_of(existing.begin(), existing.end(),
                                    [](const auto& i) { return i->name.starts_with("sqlite_autoindex_"); }))
      continue;
    // Rows by their number; rows whose names carry none pair in row order afterwards.
    std::map<size_t, std::pair<std::string, int64_t>> numbered;
    std::vector<std::pair<std::string, int64_t>> unnumbered;
    for (auto& r : rows) {
      auto n = autoindex_number(r.first, table->name);
      if (n && !numbered.contains(*n)) numbered.emplace(*n, std::move(r));
      else unnumbered.push_back(std::move(r));
    }
    size_t next_unnumbered = 0;
    size_t number = 0;
    for (const UniqueSet& set : table->unique_sets) {
      std::optional<std::pair<std::string, int64_t>> row;
      if (set.is_primary_key && set.columns.size() == 1) {
        auto col = table->get_column(set.columns[0].first);
        if (!col)
          return make_error(NerthError::ParseError(
              fmt::format("Column {} not found in table {}", set.columns[0].first, table->name)));
        if (col->second->is_rowid_alias()) continue;
      }
      ++number;
      if (auto it = numbered.find(number); it != numbered.end()) {
        row = std::move(it->second);
        numbered.erase(it);
      } else if (set.is_primary_key && !table->has_rowid) {
        row = std::pair{fmt::format("sqlite_autoindex_{}_{}", table->name, number), table->root_page};
      } else if (next_unnumbered < unnumbered.size()) {
        row = std::move(unnumbered[next_unnumbered++]);
      }
      if (!row) {
        if (mvcc) continue;
        return make_error(NerthError::InternalError(
            fmt::format("Missing automatic index entry for {} on table {}",
                        set.is_primary_key ? "primary key" : "UNIQUE constraint", table->name)));
      }
      Index idx;
      if (set.is_primary_key) {
        idx = TRY(Index::automatic_from_primary_key(*table, row->first, row->second, table->primary_key_columns.size(),
                                                   set.conflict_clause, set.collations));
      } else {
        std::vector<std::pair<size_t, SortOrder>> cols;
        for (const auto& [n, order] : set.columns) {
          auto col = table->get_column(n);
          if (!col) return make_error(NerthError::ParseError(fmt::format("Column {} not found in table {}", n, table->name)));
          cols.emplace_back(col->first, order);
        }
        idx = TRY(Index::automatic_from_unique(*table, row->first, row->second, cols, set.conflict_clause, set.collations));
      }
      TRY(add_index(std::make_shared<const Index>(std::move(idx))));
    }
    if (!mvcc && (!numbered.empty() || next_unnumbered < unnumbered.size()))
      refuse_writes(table->name, fmt::format("automatic index rows of table {} match none of its constraints", table->name));
  }
  return {};
}

namespace {

constexpr std::string_view kLoadViewStatePrefix = "__vantu_internal_dbsp_state_v";
constexpr int kLoadViewStateVersion = 1;

// A materialized view kept from recorded changes has its operator state in the table
// "__vantu_internal_dbsp_state_v<version>_<view>". One whose state table carries a version other
// than this build's cannot be read or kept up: it is recorded as unusable with the reason below,
// and the statements that would read it or write the tables it reads refuse.
void load_check_view_state_version(Schema& schema, std::string_view view) {
  const std::string lower = util::normalize_ident(view);
  if (schema.tables.contains(fmt::format("{}{}_{}", kLoadViewStatePrefix, kLoadViewStateVersion, lower))) return;
  for (const auto& [key, table] : schema.tables) {
    if (!key.starts_with(kLoadViewStatePrefix)) continue;
    const std::string_view rest = std::string_view(key).substr(kLoadViewStatePrefix.size());
    const size_t sep = rest.find('_');
    if (sep == 0 || sep == std::string_view::npos || rest.substr(sep + 1) != lower) continue;
    if (!std::all_of(rest.begin(), rest.begin() + sep, [](char c) { return c >= '0' && c <= '9'; })) continue;
    schema.unusable_objects[lower] =
        fmt::format("Materialized view '{}' has incompatible version or missing DBSP state table", view);
    return;
  }
}

}  // namespace

Result<void> Schema::populate_views(std::vector<PendingView> pending) {
  // A view may read views stored after it: retry the ones that failed while any pass makes progress.
  std::vector<std::string> errors(pending.size());
  std::vector<bool> done(pending.size(), false);
  bool progress = true;
  // Once no view gets its columns any more, the rest read sources the schema does not hold (yet):
  // they load too, those sources contributing no columns, as SQLite lets a view precede its tables.
  bool last_pass = false;
  while (progress || !last_pass) {
    if (!progress) last_pass = true;
    progress = false;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (done[i]) continue;
      auto st = first_stmt(pending[i].sql);
      if (const auto* mv = st ? st->get_if<ast::Stmt::CreateMaterializedView>() : nullptr) {
        if (materialized_views.contains(normalize_ident(pending[i].name))) {
          done[i] = true;
          continue;
        }
        auto cols = extract_view_columns(*this, mv->select, 0, false);
        if (!cols) {
          errors[i] = cols.error().to_string();
          continue;
        }
        for (size_t k = 0; k < mv->columns.size() && k < cols->size(); ++k) (*cols)[k].name = mv->columns[k].col_name.value;
        TRY(add_materialized_view(View{pending[i].name, pending[i].sql, mv->select, std::move(*cols)}, pending[i].root_page));
        done[i] = progress = true;
        continue;
      }
      const auto* cv = st ? st->get_if<ast::Stmt::CreateView>() : nullptr;
      if (!cv) {
        errors[i] = st ? std::string("not a CREATE VIEW statement") : st.error();
        continue;
      }
      auto cols = extract_view_columns(*this, cv->select, 0, last_pass);
      if (!cols) {
        errors[i] = cols.error().to_string();
        continue;
      }
      for (size_t k = 0; k < cv->columns.size() && k < cols->size(); ++k) (*cols)[k].name = cv->columns[k].col_name.value;
      View v{pending[i].name, pending[i].sql, cv->select, std::move(*cols)};
      if (auto r = add_view(std::move(v)); !r) return make_error(r.error());
      done[i] = progress = true;
    }
  }
  for (size_t i = 0; i < pending.size(); ++i)
    if (!done[i]) {
      unparseable_views.insert(normalize_ident(pending[i].name));
      mark_unusable(pending[i].name, errors[i]);
    }
  for (const PendingView& p : pending)
    if (materialized_views.contains(normalize_ident(p.name))) load_check_view_state_version(*this, p.name);
  return {};
}

}  // namespace vantu::core::schema
