#include "engine/connection/incremental_session.hpp"

#include <mutex>

#include "engine/connection/connection.hpp"
#include "engine/connection/database.hpp"
#include "engine/incremental/view.hpp"
#include "engine/io/memory.hpp"
#include "engine/mvcc/cursor.hpp"
#include "engine/mvcc/index_cursor.hpp"
#include "engine/schema/schema.hpp"
#include "engine/schema/table.hpp"
#include "engine/translate/dml/row.hpp"
#include "engine/translate/expr/columns.hpp"
#include "engine/translate/view/materialized.hpp"
#include "engine/util/ident.hpp"
#include "engine/vdbe/program.hpp"
#include "engine/vdbe/statement.hpp"

namespace vantu::core {

namespace {

class ConnectionStatement final : public incremental::SqlStatement {
 public:
  explicit ConnectionStatement(Statement stmt) : stmt_(std::move(stmt)) {}
  Result<void> reset() override { return stmt_.reset(); }
  Result<void> bind(size_t index, const Value& value) override { return stmt_.bind_at(index, value); }
  Result<StepResult> step() override { return stmt_.step(); }
  IOCompletions pending_io() override { return stmt_.pending_io(); }
  Value column(size_t i) const override { return stmt_.row_value(i).to_owned(); }
  std::vector<Value> row_values() const override { return stmt_.row_values(); }

 private:
  Statement stmt_;
};

class ConnectionSession final : public incremental::SqlSession {
 public:
  explicit ConnectionSession(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  Result<std::unique_ptr<incremental::SqlStatement>> prepare(std::string_view sql) override {
    Statement stmt = TRY(conn_->prepare(sql));
    return std::unique_ptr<incremental::SqlStatement>(std::make_unique<ConnectionStatement>(std::move(stmt)));
  }
  void run_io() override { conn_->db()->io()->step(); }

 private:
  std::shared_ptr<Connection> conn_;
};

// Where a view's trees are, as the schema records them.
struct ViewRoots {
  std::string name;
  std::string sql;
  int64_t data = 0;
  int64_t state = 0;
  int64_t index = 0;
  bool operator==(const ViewRoots&) const = default;
};

std::optional<ViewRoots> view_roots(const schema::Schema& s, std::string_view key) {
  auto v = s.get_materialized_view(key);
  if (!v) return std::nullopt;
  auto data = s.get_btree_table(key);
  auto state = s.get_btree_table(view::incremental_state_table_name(v->name));
  if (!data || !state) return std::nullopt;
  ViewRoots r{v->name, v->sql, data->root_page, state->root_page, 0};
  for (const auto& ix : s.get_indices(state->name)) r.index = ix->root_page;
  if (r.index == 0) return std::nullopt;
  return r;
}

}  // namespace

struct Database::IncrementalViews {
  struct Entry {
    ViewRoots roots;
    std::shared_ptr<incremental::IncrementalView> view;
  };
  std::mutex mu;
  std::map<std::string, Entry> by_name;  // lower-cased view name

  // The view `key` of `s` (none when it is not kept from recorded changes); `fresh` builds a new
  // object (population starts from an empty view) and makes it the shared one.
  Result<std::shared_ptr<incremental::IncrementalView>> get(const schema::Schema& s, const std::string& key, bool fresh) {
    auto roots = view_roots(s, key);
    if (!roots) return std::shared_ptr<incremental::IncrementalView>();
    std::lock_guard lock(mu);
    auto it = by_name.find(key);
    if (!fresh && it != by_name.end() && it->second.roots == *roots) return it->second.view;
    std::unique_ptr<incremental::IncrementalView> built =
        TRY(incremental::IncrementalView::from_sql(roots->sql, s, roots->data, roots->state, roots->index));
    std::shared_ptr<incremental::IncrementalView> view = std::move(built);
    by_name[key] = Entry{*roots, view};
    return view;
  }

  // Drops `view` from the cache: a commit or population that failed or was abandoned part-way
  // leaves its operators in the middle of their work, so the next use builds the view afresh.
  void forget(const std::shared_ptr<incremental::IncrementalView>& view) {
    std::lock_guard lock(mu);
    std::erase_if(by_name, [&](const auto& kv) { return kv.second.view == view; });
  }
};

Database::IncrementalViews& Database::incremental_views() {
  std::call_once(incremental_views_once_, [this] { incremental_views_ = std::make_shared<IncrementalViews>(); });
  return *incremental_views_;
}

namespace {

// One table row as the views read it (as SELECT reads it): the record's values, the row id in the
// alias column, and for columns the record is too short to hold (added by ALTER TABLE after the
// row was written) their default.
Result<std::vector<Value>> row_values(const schema::BTreeTable& table, int64_t rowid, const ImmutableRecord& record) {
  std::vector<ValueRef> refs = TRY(record.get_values());
  std::vector<Value> values;
  values.reserve(table.columns.size());
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const schema::Column& c = table.columns[i];
    values.push_back(i < refs.size() ? refs[i].to_owned() : default_value_of(c, table.is_strict).value_or(Value::null()));
    // A REAL column keeps whole-number reals as integers in the row: read back, they are reals.
    if (values.back().is_integer() && dml::stores_whole_reals_as_integers(c, table.is_strict))
      values.back() = Value::from_f64(static_cast<double>(values.back().as_integer()));
  }
  if (auto k = table.rowid_alias_position(); k && *k < values.size()) values[*k] = Value::integer(rowid);
  return values;
}

// The view's trees as transaction `tx_id` of `store` sees them: the store's cursors over the file's
// B-trees (read through `pager`), so that the view's writes are versions of the transaction.
class MvccTrees final : public incremental::ViewTrees {
 public:
  MvccTrees(std::shared_ptr<mvcc::MvStore> store, uint64_t tx_id, std::shared_ptr<Pager> pager)
      : store_(std::move(store)), tx_id_(tx_id), pager_(std::move(pager)) {}

  Result<std::unique_ptr<storage::btree::CursorTrait>> open_table(int64_t root) const override {
    const Resolved tree = TRY(resolve(root));
    return std::unique_ptr<storage::btree::CursorTrait>(mvcc::MvccLazyCursor::open_table_id(
        store_, tx_id_, tree.id, std::make_unique<storage::btree::BTreeCursor>(pager_, tree.file_root)));
  }
  Result<std::unique_ptr<storage::btree::CursorTrait>> open_index(int64_t root,
                                                                  std::shared_ptr<const IndexInfo> info) const override {
    const Resolved tree = TRY(resolve(root));
    return std::unique_ptr<storage::btree::CursorTrait>(mvcc::MvccIndexCursor::open_index_id(
        store_, tx_id_, tree.id, std::make_unique<storage::btree::BTreeCursor>(pager_, tree.file_root, std::move(info))));
  }

 private:
  // A root page the schema names: the B-tree in the file behind it (a negative one is a table id,
  // whose B-tree a checkpoint may have made; none yet: page 1, which the store's side hides) and the
  // store's id of the tree for the transaction's snapshot. Found once per tree for the call the
  // object serves (a view's merge opens a cursor per row it writes).
  struct Resolved {
    int64_t root, file_root;
    mvcc::MVTableId id;
  };
  Result<Resolved> resolve(int64_t root) const {
    for (const Resolved& r : resolved_)
      if (r.root == root) return r;
    Resolved r{root, root, root};
    if (root < 0) {
      r.file_root = TRY(store_->btree_root_for(root, tx_id_));
    } else {
      // A root page of the file itself must name a tree for the transaction's snapshot.
      const mvcc::SharedTx tx = store_->get_tx(tx_id_);
      auto found = store_->try_get_table_id_from_root_page_at(root, tx ? tx->begin_ts : UINT64_MAX);
      if (!found) return make_error(NerthError::SchemaUpdated());
      r.id = *found;
    }
    resolved_.push_back(r);
    return resolved_.back();
  }

  std::shared_ptr<mvcc::MvStore> store_;
  uint64_t tx_id_;
  std::shared_ptr<Pager> pager_;
  mutable std::vector<Resolved> resolved_;
};

struct MergeProgress {
  bool started = false;
  std::vector<std::pair<std::shared_ptr<incremental::IncrementalView>, std::map<std::string, incremental::Delta>>> jobs;
  size_t next = 0;
  // Where the views came from (a view cut short is dropped from there).
  Database::IncrementalViews* views = nullptr;
};

struct PopulateProgress {
  std::string name;
  std::shared_ptr<incremental::IncrementalView> view;
  std::shared_ptr<incremental::SqlSession> session;
};

// The recorded changes as one delta per base table of each view that reads them.
Result<void> plan_merge(Connection& conn, Database::IncrementalViews& views, MergeProgress& progress) {
  const std::shared_ptr<Schema> schema = conn.schema();
  ConnectionCounters& counters = *conn.counters();
  // Recorded changes per table (lower-cased name).
  struct TableChanges {
    std::shared_ptr<const schema::BTreeTable> table;
    incremental::Delta delta;
  };
  std::map<std::string, TableChanges> by_table;
  std::map<int64_t, std::string> root_names;
  for (const auto& change : counters.recorded_changes) {
    auto named = root_names.find(change.root);
    if (named == root_names.end()) {
      auto it = schema->root_page_to_table_name.find(change.root);
      named = root_names.emplace(change.root, it == schema->root_page_to_table_name.end()
                                                  ? std::string()
                                                  : Schema::normalize_table_lookup_name(it->second)).first;
    }
    if (named->second.empty()) continue;
    auto& entry = by_table[named->second];
    if (!entry.table) entry.table = schema->get_btree_table(named->second);
    if (!entry.table) continue;
    std::vector<Value> values = TRY(row_values(*entry.table, change.rowid, change.record));
    entry.delta.push(incremental::HashableRow(change.rowid, std::move(values)), change.weight);
  }
  std::vector<std::string> names;
  for (const auto& [key, v] : schema->materialized_views) names.push_back(key);
  std::sort(names.begin(), names.end());
  for (const auto& key : names) {
    std::shared_ptr<incremental::IncrementalView> view = TRY(views.get(*schema, key, false));
    if (!view) continue;
    std::map<std::string, incremental::Delta> changes;
    for (const auto& t : view->referenced_tables()) {
      auto it = by_table.find(Schema::normalize_table_lookup_name(t->name));
      if (it != by_table.end() && !it->second.delta.is_empty()) changes[t->name].extend(it->second.delta);
    }
    if (!changes.empty()) progress.jobs.emplace_back(std::move(view), std::move(changes));
  }
  return {};
}

}  // namespace

bool incremental_view_compiles(std::string_view name, const parser::ast::Select& select, const schema::Schema& schema) {
  parser::ast::Name n;
  n.value = std::string(name);
  return incremental::IncrementalView::from_stmt(parser::ast::QualifiedName::single(std::move(n)), select, schema, 0, 0, 0)
      .has_value();
}

void install_incremental_view_hooks(Connection& conn) {
  std::weak_ptr<Connection> weak = conn.weak_from_this();
  auto merge = std::make_shared<MergeProgress>();
  auto populate = std::make_shared<PopulateProgress>();
  // In MVCC journal mode the connection merges into view objects of its own: a merge waiting for
  // I/O keeps its progress, with cursors of its transaction, in the view object, which another
  // connection's transaction (writing at the same time) must not continue.
  auto own_views = std::make_shared<Database::IncrementalViews>();
  ConnectionCounters& counters = *conn.counters();
  counters.merge_recorded_changes = [weak, merge, own_views]() -> Result<IOResult<void>> {
    auto self = weak.lock();
    if (!self) return make_error(NerthError::InternalError("Connection closed"));
    const ConnectionCounters& c = *self->counters();
    const std::shared_ptr<mvcc::MvStore> store = mvcc_store_for(c, 0);
    const auto tx = store ? mvcc_tx_for(c, 0) : std::nullopt;
    if (!merge->started) {
      if (c.recorded_changes.empty()) return IOResult<void>::Done();
      merge->views = tx ? own_views.get() : &self->db()->incremental_views();
      if (auto planned = plan_merge(*self, *merge->views, *merge); !planned) {
        *merge = MergeProgress{};
        return std::unexpected(std::move(planned).error());
      }
      merge->started = true;
    }
    const std::shared_ptr<Pager> pager = self->get_pager();
    std::optional<MvccTrees> mvcc_trees;
    std::optional<incremental::PagerTrees> pager_trees;
    const incremental::ViewTrees* trees = nullptr;
    if (tx) trees = &mvcc_trees.emplace(store, tx->first, pager);
    else trees = &pager_trees.emplace(pager);
    while (merge->next < merge->jobs.size()) {
      auto& [view, changes] = merge->jobs[merge->next];
      Result<IOResult<void>> r = [&] {
        std::lock_guard lock(view->mutex());
        return view->merge_delta(changes, *trees);
      }();
      if (!r) {
        merge->views->forget(view);
        *merge = MergeProgress{};
        return r;
      }
      if (!r->is_done()) return r;
      ++merge->next;
    }
    *merge = MergeProgress{};
    return IOResult<void>::Done();
  };
  counters.discard_recorded_changes = [weak, merge, populate]() {
    // A merge or population cut short (its statement failed or was reset while it waited for I/O)
    // leaves its view mid-commit.
    if (auto self = weak.lock()) {
      if (merge->started && merge->next < merge->jobs.size())
        merge->views->forget(merge->jobs[merge->next].first);
      if (populate->view) self->db()->incremental_views().forget(populate->view);
    }
    *merge = MergeProgress{};
    *populate = PopulateProgress{};
  };
  counters.populate_view = [weak, populate](std::string_view name) -> Result<IOResult<void>> {
    auto self = weak.lock();
    if (!self) return make_error(NerthError::InternalError("Connection closed"));
    const std::string key = util::normalize_ident(name);
    if (!populate->view || populate->name != key) {
      auto view = self->db()->incremental_views().get(*self->schema(), key, true);
      if (!view) return std::unexpected(std::move(view).error());
      if (!*view) return make_error(NerthError::InternalError(fmt::format("no materialized view {} to populate", name)));
      *populate = PopulateProgress{key, std::move(*view), sql_session_for(self)};
    }
    Result<IOResult<void>> r = [&] {
      std::lock_guard lock(populate->view->mutex());
      return populate->view->populate_from_table(*populate->session, self->get_pager());
    }();
    if (!r) self->db()->incremental_views().forget(populate->view);
    if (!r || r->is_done()) *populate = PopulateProgress{};
    return r;
  };
}

std::shared_ptr<incremental::SqlSession> sql_session_for(std::shared_ptr<Connection> conn) {
  return std::make_shared<ConnectionSession>(std::move(conn));
}

Result<std::shared_ptr<Connection>> open_private_connection() {
  auto db = TRY(Database::open_file(std::make_shared<MemoryIO>(), ":memory:"));
  return db->connect();
}

void install_private_sql_sessions() {
  static std::once_flag once;
  std::call_once(once, [] {
    incremental::set_private_session_factory([]() -> Result<std::shared_ptr<incremental::SqlSession>> {
      auto conn = TRY(open_private_connection());
      return sql_session_for(std::move(conn));
    });
  });
}

}  // namespace vantu::core
