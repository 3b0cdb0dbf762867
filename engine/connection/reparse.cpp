// The schema reparse as resumable phases (see reparse.hpp).
#include "engine/connection/reparse.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <vector>

#include "engine/assert.hpp"
#include "engine/connection/connection.hpp"
#include "engine/connection/schema_rows.hpp"
#include "engine/ext/vtab.hpp"
#include "engine/schema/analyze_stats.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/storage/pager/rollback.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core {

using storage::pager::DatabaseHeader;

namespace {

constexpr std::string_view kReparseTypesTable = "__vantu_internal_types";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(fold_ascii_byte(uint8_t(c)));
  return out;
}

// The rows of one table, read without blocking: through a B-tree cursor (inside the caller's read
// transaction), through a statement over the MVCC store, or none at all (a file without page 1).
// A step that waits for I/O returns pending and is repeated on the next call; each row is handed
// to the callback exactly once.
class TableRows {
 public:
  // The values of the current row by column; NULL past the row's end.
  using Column = std::function<ValueRef(size_t)>;
  using OnRow = std::function<Result<void>(const Column&)>;

  TableRows() = default;
  static TableRows btree(std::shared_ptr<Pager> pager, int64_t root) {
    TableRows r;
    r.cursor_ = std::make_unique<storage::btree::BTreeCursor>(std::move(pager), root);
    return r;
  }
  static TableRows statement(Statement stmt) {
    TableRows r;
    r.statement_.emplace(std::move(stmt));
    return r;
  }

  Result<IOResult<void>> step(const OnRow& on_row) {
    if (statement_) {
      TRY_IO(run_with_row_callback_nonblock(*statement_, [&](Statement& st) -> Result<void> {
        const size_t n = st.row_size();
        return on_row([&](size_t i) { return i < n ? st.row_value(i) : ValueRef::null(); });
      }));
      statement_.reset();
      return IOResult<void>::Done();
    }
    while (cursor_) {
      switch (at_) {
        case At::Rewind:
          TRY_IO(cursor_->rewind());
          at_ = At::Fetch;
          break;
        case At::Fetch: {
          const ImmutableRecord* rec = nullptr;
          if (cursor_->has_record()) rec = TRY_IO(cursor_->record());
          if (!rec) {
            cursor_.reset();
            break;
          }
          at_ = At::Advance;
          TRY(on_row([&](size_t i) { return rec->get_value_opt(i).value_or(ValueRef::null()); }));
          break;
        }
        case At::Advance:
          TRY_IO(cursor_->next());
          at_ = At::Fetch;
          break;
      }
    }
    return IOResult<void>::Done();
  }

 private:
  enum class At : uint8_t { Rewind, Fetch, Advance };
  std::unique_ptr<storage::btree::BTreeCursor> cursor_;
  std::optional<Statement> statement_;
  At at_ = At::Rewind;
};

}  // namespace

// The reparse being built. Members are destroyed in reverse order: the readers (cursors and
// statements) before the guard, which clears the connection's flag last.
struct ReparseSchemaInner {
  struct Guard {
    std::atomic<bool>* flag = nullptr;
    std::shared_ptr<Connection> keep_alive;
    Guard() = default;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (flag) flag->store(false, std::memory_order_release);
    }
  } guard;
  Schema building;
  // Table-valued functions the old snapshot listed (registered, not stored).
  std::vector<std::shared_ptr<const schema::Table>> preserved_table_functions;
  std::optional<SequenceMap> preserved_sequences;
  ReparsePhase phase = ReparsePhase::ParsingSchemaRows;
  // No page 1 yet: nothing to read.
  bool empty_file = false;
  // In MVCC mode the tables are read through the store.
  std::shared_ptr<mvcc::MvStore> store;
  // The read the last step returned waiting for: its failure is the reparse's (a cursor resumed
  // after a failed read would only issue it again).
  std::optional<Completion> waiting;

  // ParsingSchemaRows.
  TableRows rows;
  bool rows_started = false;
  uint32_t schema_format = 4;  // the header's, read before the rows
  schema::MakeFromBtreeAccumulators accumulators;
  // LoadingSequences.
  std::optional<std::vector<schema::SequenceBackingTableSource>> pending_sequences;
  size_t sequence_index = 0;
  std::optional<TableRows> sequence_rows;
  std::optional<std::array<int64_t, 5>> descriptor;
  std::optional<std::string> descriptor_problem;
  // LoadingTypes.
  std::vector<std::string> type_sql;
  size_t type_sql_column = 1;
  // RefreshingStats.
  schema::AnalyzeStats stats;
  bool stats_failed = false;
  // The reader of the current phase (types or statistics).
  std::optional<TableRows> table_rows;
};

ReparseSchemaState::ReparseSchemaState() = default;
ReparseSchemaState::~ReparseSchemaState() = default;
ReparseSchemaState::ReparseSchemaState(ReparseSchemaState&&) noexcept = default;
ReparseSchemaState& ReparseSchemaState::operator=(ReparseSchemaState&&) noexcept = default;

std::optional<ReparsePhase> ReparseSchemaState::phase() const {
  return inner_ ? std::optional<ReparsePhase>(inner_->phase) : std::nullopt;
}

void ReparseSchemaState::reset() { inner_.reset(); }

Result<std::unique_ptr<ReparseSchemaInner>> Connection::init_reparse_building(uint32_t cookie,
                                                                              std::optional<SequenceMap> sequences) {
  const bool nested = reparse_in_progress_.exchange(true, std::memory_order_acq_rel);
  VANTU_ASSERT(!nested, "schema reparse must not recurse on the same connection");
  auto inner = std::make_unique<ReparseSchemaInner>();
  inner->guard.flag = &reparse_in_progress_;
  inner->guard.keep_alive = weak_from_this().lock();
  inner->building = TRY(Schema::with_options(db_->opts().custom_types));
  inner->building.schema_version = cookie;
  inner->building.generated_columns_enabled = db_->opts().generated_columns;
  for (const auto& [key, table] : schema_->tables) {
    const auto* vt = table ? std::get_if<1>(&table->node) : nullptr;
    if (vt && *vt && (*vt)->is_table_valued()) inner->preserved_table_functions.push_back(table);
  }
  inner->preserved_sequences = std::move(sequences);
  inner->empty_file = db_->has_pending_page1();
  if (!inner->empty_file) inner->store = mv_store_for_db(kMainDb);
  inner->accumulators.vtab_modules = syms_.vtab_modules.get();
  inner->accumulators.unparsed_indexes.reserve(10);
  return inner;
}

Result<IOResult<void>> Connection::reparse_schema_nonblock(ReparseSchemaState& state) {
  if (!state.inner_) {
    uint32_t cookie = 0;
    if (!db_->has_pending_page1()) {
      if (auto store = mv_store_for_db(kMainDb)) {
        cookie = TRY(mvcc_cookie(*store));
      } else {
        auto read = pager_->with_header([](const DatabaseHeader& h) { return h.schema_cookie.get(); });
        if (!read && !read.error().is(NerthError::Kind::Page1NotAlloc)) return std::unexpected(std::move(read).error());
        if (read) cookie = TRY_IO(std::move(read));
      }
    }
    state.inner_ = TRY(init_reparse_building(cookie, std::nullopt));
  }
  return drive_reparse_building(state);
}

Result<IOResult<void>> Connection::drive_reparse_building(ReparseSchemaState& state) {
  VANTU_ASSERT(state.inner_ != nullptr, "drive_reparse_building called without a reparse in progress");
  ReparseSchemaInner& in = *state.inner_;
  if (in.waiting) {
    if (!in.waiting->finished()) return IOResult<void>::IO(*in.waiting);
    const auto e = in.waiting->get_error();
    in.waiting.reset();
    if (e) {
      // Types and statistics that cannot be read are left out; any other read is the reparse's.
      if (in.phase == ReparsePhase::LoadingTypes) {
        in.table_rows.reset();
        in.type_sql.clear();
        in.phase = ReparsePhase::RefreshingStats;
      } else if (in.phase == ReparsePhase::RefreshingStats) {
        in.table_rows.reset();
        in.stats_failed = true;
      } else {
        return make_error(NerthError::CompletionError(*e));
      }
    }
  }
  auto r = drive_reparse_phases(state);
  if (r && r->is_io() && state.inner_) state.inner_->waiting = r->io().completion;
  return r;
}

Result<IOResult<void>> Connection::drive_reparse_phases(ReparseSchemaState& state) {
  ReparseSchemaInner& in = *state.inner_;
  // A reader over the table at `root` of the database being reparsed.
  auto reader = [&](int64_t root, uint32_t columns, std::string text) -> TableRows {
    if (in.empty_file) return TableRows();
    if (in.store) return TableRows::statement(statement_for(table_rows_program(counters_, root, columns, std::move(text))));
    return TableRows::btree(pager_, root);
  };
  for (;;) {
    switch (in.phase) {
      case ReparsePhase::ParsingSchemaRows: {
        if (!in.rows_started) {
          if (!in.empty_file && !in.store) {
            auto read = pager_->with_header([](const DatabaseHeader& h) { return h.schema_format.get(); });
            if (!read && !read.error().is(NerthError::Kind::Page1NotAlloc)) return std::unexpected(std::move(read).error());
            if (read) in.schema_format = TRY_IO(std::move(read));
          }
          in.rows = reader(1, 5, "SELECT * FROM sqlite_schema");
          in.rows_started = true;
        }
        TRY_IO(in.rows.step([&](const TableRows::Column& at) {
          return apply_schema_row(in.building, in.accumulators, at, [](std::string_view) { return std::optional<size_t>{}; });
        }));
        schema::MakeFromBtreeAccumulators acc = std::move(in.accumulators);
        in.accumulators = {};
        TRY(in.building.populate_indices(std::move(acc.unparsed_indexes), std::move(acc.automatic_indexes), false));
        TRY(in.building.populate_views(std::move(acc.views)));
        in.building.apply_schema_format(in.schema_format);
        // Registered functions come back; a stored table or a built-in of the same name wins.
        for (auto& table : in.preserved_table_functions) {
          const auto* vt = std::get_if<1>(&table->node);
          in.building.tables.try_emplace(ascii_lower((*vt)->name), std::move(table));
        }
        in.preserved_table_functions.clear();
        in.phase = ReparsePhase::LoadingSequences;
        break;
      }
      case ReparsePhase::LoadingSequences: {
        if (!in.pending_sequences) {
          if (in.preserved_sequences) {
            in.building.sequences = std::move(*in.preserved_sequences);
            in.preserved_sequences.reset();
            in.pending_sequences.emplace();
          } else {
            in.pending_sequences = in.building.sequence_backing_tables();
          }
          in.sequence_index = 0;
        }
        while (in.sequence_index < in.pending_sequences->size()) {
          const schema::SequenceBackingTableSource& src = (*in.pending_sequences)[in.sequence_index];
          const std::string key = ascii_lower(src.sequence_name);
          const std::string backing = std::string(schema::SEQUENCE_TABLE_PREFIX) + src.sequence_name;
          if (in.building.sequences.contains(key) && !in.sequence_rows) {
            ++in.sequence_index;
            continue;
          }
          if (!in.sequence_rows) {
            in.sequence_rows = reader(src.root_page, uint32_t(std::max<size_t>(src.column_count, 7)),
                                      fmt::format("SELECT * FROM \"{}\"", backing));
            in.descriptor.reset();
            in.descriptor_problem.reset();
          }
          // The definition is in every row; the first one gives it.
          TRY_IO(in.sequence_rows->step([&](const TableRows::Column& at) -> Result<void> {
            if (in.descriptor || in.descriptor_problem) return {};
            std::array<int64_t, 5> v{};
            for (size_t i = 0; i < 5; ++i) {
              const ValueRef x = at(2 + i);
              if (!x.is_integer()) {
                in.descriptor_problem = "expected integers for start, inc, min, max and cycle";
                return {};
              }
              v[i] = x.as_integer();
            }
            in.descriptor = v;
            return {};
          }));
          in.sequence_rows.reset();
          const auto corrupt = [&](std::string_view what) {
            return make_error(NerthError::Corrupt(
                fmt::format("internal sequence backing table \"{}\" for sequence \"{}\"{}", backing, src.sequence_name, what)));
          };
          if (in.descriptor_problem) return corrupt(": descriptor row read failed: " + *in.descriptor_problem);
          if (!in.descriptor) return corrupt(" is empty; the descriptor metadata row must always be present");
          const auto& d = *in.descriptor;
          auto seq = schema::Sequence::new_(src.sequence_name, d[0], d[1], d[2], d[3], d[4] != 0);
          if (!seq) return corrupt(" descriptor is invalid: " + seq.error().text());
          in.building.sequences[key] = std::make_shared<const schema::Sequence>(std::move(*seq));
          ++in.sequence_index;
        }
        in.pending_sequences.reset();
        in.phase = ReparsePhase::RefreshingStats;
        if (db_->opts().custom_types)
          if (auto types = in.building.get_btree_table(kReparseTypesTable)) {
            in.type_sql.clear();
            in.type_sql_column = 1;
            for (size_t i = 0; i < types->columns.size(); ++i)
              if (types->columns[i].name && eq_ignore_ascii_case(*types->columns[i].name, "sql")) in.type_sql_column = i;
            in.table_rows = reader(types->root_page, uint32_t(types->columns.size()),
                                   fmt::format("SELECT name, sql FROM {}", kReparseTypesTable));
            in.phase = ReparsePhase::LoadingTypes;
          }
        break;
      }
      case ReparsePhase::LoadingTypes: {
        auto read = in.table_rows->step([&](const TableRows::Column& at) -> Result<void> {
          const ValueRef v = at(in.type_sql_column);
          if (!v.is_text()) return make_error(NerthError::ConversionError("Expected text value"));
          in.type_sql.emplace_back(v.as_text());
          return {};
        });
        if (read && read->is_io()) return std::move(*read).take_io();
        in.table_rows.reset();
        // The types that load stay; the first that fails ends the loading, not the reparse.
        if (read) {
          bool all = true;
          for (const std::string& sql : in.type_sql)
            if (!in.building.add_type_from_sql(sql)) {
              all = false;
              break;
            }
          if (all) in.building.resolve_all_custom_type_affinities();
        }
        in.type_sql.clear();
        in.phase = ReparsePhase::RefreshingStats;
        break;
      }
      case ReparsePhase::RefreshingStats: {
        bool read_all = !in.stats_failed;
        if (read_all) {
          if (!in.table_rows) {
            auto stat1 = in.building.get_btree_table("sqlite_stat1");
            if (stat1 && stat1->root_page != 0)
              in.table_rows = reader(stat1->root_page, 3, "SELECT tbl, idx, stat FROM sqlite_stat1");
            else
              in.table_rows = TableRows();
          }
          auto read = in.table_rows->step([&](const TableRows::Column& at) -> Result<void> {
            return schema::load_sqlite_stat1_row(at(0), at(1), at(2), in.building, in.stats);
          });
          if (read && read->is_io()) return std::move(*read).take_io();
          read_all = read.has_value();
        }
        in.table_rows.reset();
        // Statistics that cannot be read are not the schema's problem: it plans without them.
        if (read_all) in.building.analyze_stats = std::move(in.stats);
        schema_ = std::make_shared<Schema>(std::move(in.building));
        config_generation_.fetch_add(1, std::memory_order_release);
        state.inner_.reset();
        return IOResult<void>::Done();
      }
    }
  }
}

Result<void> Connection::run_reparse_blocking(ReparseSchemaState& state,
                                              const std::function<Result<IOResult<void>>()>& step) {
  const auto& wal = pager_->wal();
  const bool own_tx = !db_->has_pending_page1() && !mv_store_for_db(kMainDb) && counters_->tx_state == TxState::None &&
                      !(wal && wal->holds_read_lock());
  if (own_tx) TRY(IOExt::block(*pager_->io(), [&] { return pager_->begin_read_tx(); }));
  auto r = IOExt::block(*pager_->io(), step);
  state.reset();
  if (own_tx && wal && wal->holds_read_lock()) storage::pager::end_read_tx(*pager_);
  return r;
}

Result<void> Connection::reparse_schema() {
  ReparseSchemaState state;
  return run_reparse_blocking(state, [&] { return reparse_schema_nonblock(state); });
}

Result<void> Connection::reparse_schema_with_cookie_keeping_sequences(uint32_t cookie, SequenceMap sequences) {
  ReparseSchemaState state;
  std::optional<SequenceMap> handed(std::move(sequences));
  return run_reparse_blocking(state, [&]() -> Result<IOResult<void>> {
    if (!state.inner_) state.inner_ = TRY(init_reparse_building(cookie, std::move(handed)));
    return drive_reparse_building(state);
  });
}

}  // namespace vantu::core
