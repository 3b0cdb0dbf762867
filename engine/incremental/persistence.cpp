// The operator-state table: names, the index descriptor, and the WriteRow / ReadRecord machines
// (persistence.hpp draws their states).
#include "engine/incremental/persistence.hpp"

#include <fmt/format.h>

#include "engine/storage/btree/btree.hpp"
#include "engine/types/record.hpp"

namespace vantu::core::incremental {

using storage::btree::CursorTrait;
using storage::btree::BTreeKey;

std::string dbsp_state_table_name(std::string_view view_name) {
  return fmt::format("{}{}_{}", kDbspStateTablePrefix, kDbspStateVersion, view_name);
}

std::string dbsp_state_table_sql(std::string_view view_name) {
  std::string quoted;
  for (char c : dbsp_state_table_name(view_name)) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return fmt::format("CREATE TABLE \"{}\"{}", quoted, kDbspStateTableColumns);
}

schema::Index create_dbsp_state_index(int64_t root_page) {
  schema::Index index;
  index.name = std::string(kDbspStateIndexName);
  index.table_name = "dbsp_state";
  index.root_page = root_page;
  const char* names[] = {"operator_id", "zset_id", "element_id"};
  for (size_t i = 0; i < 3; ++i) {
    schema::IndexColumn col;
    col.name = names[i];
    col.order = SortOrder::Asc;
    col.pos_in_table = i;
    index.columns.push_back(std::move(col));
  }
  index.unique = true;
  index.ephemeral = false;
  index.has_rowid = true;
  return index;
}

Result<DbspStateCursors> open_dbsp_state_cursors(const ViewTrees& trees, int64_t table_root, int64_t index_root) {
  auto info = std::make_shared<const IndexInfo>(IndexInfo::new_from_index(create_dbsp_state_index(index_root)));
  auto table = TRY(trees.open_table(table_root));
  auto index = TRY(trees.open_index(index_root, std::move(info)));
  return DbspStateCursors(std::move(table), std::move(index));
}

Result<DbspStateCursors> open_dbsp_state_cursors(std::shared_ptr<storage::pager::Pager> pager, int64_t table_root,
                                                 int64_t index_root) {
  return open_dbsp_state_cursors(PagerTrees(std::move(pager)), table_root, index_root);
}

namespace {

// Whether the index entry under the cursor carries `key` as its first columns.
Result<IOResult<bool>> entry_matches(CursorTrait& cursor, std::span<const Value> key) {
  if (!cursor.has_record()) return IOResult<bool>::Done(false);
  const ImmutableRecord* rec = TRY_IO(cursor.record());
  if (!rec) return IOResult<bool>::Done(false);
  if (rec->column_count() < key.size()) return IOResult<bool>::Done(false);
  for (size_t i = 0; i < key.size(); ++i) {
    ValueRef v = TRY(rec->get_value(i));
    if (ValueRef::cmp(v, key[i].as_ref()) != 0) return IOResult<bool>::Done(false);
  }
  return IOResult<bool>::Done(true);
}

}  // namespace

const char* WriteRow::state_name() const {
  static constexpr const char* kNames[] = {"GetRecord",   "Delete",      "DeleteIndex",    "ComputeNewRowId",
                                           "InsertNew",   "InsertIndex", "UpdateExisting", "Done"};
  return kNames[state_.index()];
}

Result<IOResult<void>> WriteRow::write_row(DbspStateCursors& cursors, std::span<const Value> key,
                                           std::span<const Value> row, int64_t weight) {
  CursorTrait& table = *cursors.table_cursor;
  CursorTrait& index = *cursors.index_cursor;
  for (;;) {
    if (std::holds_alternative<GetRecord>(state_)) {
      if (!record_) record_ = TRY(ImmutableRecord::from_values(key));
      SeekResult r = TRY_IO(index.seek(SeekKey::IndexKey(*record_), SeekOp::GE(true)));
      // TryAdvance: the equal entry sits above the leaf the seek stopped at.
      if (r == SeekResult::TryAdvance) {
        TRY_IO(index.next());
        r = TRY_IO(entry_matches(index, key)) ? SeekResult::Found : SeekResult::NotFound;
      }
      record_.reset();
      if (r != SeekResult::Found) {
        // A key with no row gets one only for a positive change: a withdrawal of something never
        // stored, or a zero change, leaves nothing behind.
        if (weight < 1) {
          state_ = Done{};
        } else {
          state_ = ComputeNewRowId{weight};
        }
        continue;
      }
      const ImmutableRecord* entry = TRY_IO(index.record());
      if (!entry || entry->column_count() < 4) {
        return std::unexpected(NerthError::InternalError("Index cursor does not have a valid rowid"));
      }
      ValueRef rowid_value = TRY(entry->get_value(entry->column_count() - 1));
      if (!rowid_value.is_integer()) {
        return std::unexpected(NerthError::InternalError("Index cursor does not have a valid rowid"));
      }
      const int64_t rowid = rowid_value.as_integer();
      SeekResult tr = TRY_IO(table.seek(SeekKey::TableRowId(rowid), SeekOp::GE(true)));
      if (tr != SeekResult::Found) return std::unexpected(NerthError::InternalError("Index points to non-existent table row"));
      const ImmutableRecord* stored = TRY_IO(table.record());
      if (!stored) return std::unexpected(NerthError::InternalError("Found rowid in table but could not read record"));
      std::optional<ValueRef> w = stored->get_value_opt(4);
      if (!w || stored->column_count() < 5) return std::unexpected(NerthError::InternalError("No weight value found in storage"));
      if (!w->is_integer()) return std::unexpected(NerthError::InternalError("Invalid weight value in storage"));
      int64_t final_weight = 0;
      if (__builtin_add_overflow(w->as_integer(), weight, &final_weight)) {
        return std::unexpected(NerthError::IntegerOverflow());
      }
      if (add_value_ && row.size() >= 4) {
        std::optional<ValueRef> old = stored->get_value_opt(3);
        int64_t sum = 0;
        if (__builtin_add_overflow(old && old->is_integer() ? old->as_integer() : 0,
                                   row[3].is_integer() ? row[3].as_integer() : 0, &sum))
          return std::unexpected(NerthError::IntegerOverflow());
        summed_value_ = sum == 0 ? Value::null() : Value::integer(sum);
      }
      if (final_weight < 1) {
        state_ = Delete{rowid};
      } else {
        state_ = UpdateExisting{rowid, final_weight};
      }
      continue;
    }
    if (auto* d = std::get_if<Delete>(&state_)) {
      if (!positioned_) {
        SeekResult r = TRY_IO(table.seek(SeekKey::TableRowId(d->rowid), SeekOp::GE(true)));
        if (r != SeekResult::Found) return std::unexpected(NerthError::InternalError("Index points to non-existent table row"));
        positioned_ = true;
      }
      TRY_IO(table.delete_());
      positioned_ = false;
      state_ = DeleteIndex{};
      continue;
    }
    if (std::holds_alternative<DeleteIndex>(state_)) {
      TRY_IO(index.delete_());
      state_ = Done{};
      continue;
    }
    if (auto* c = std::get_if<ComputeNewRowId>(&state_)) {
      const int64_t final_weight = c->final_weight;
      TRY_IO(table.last());
      int64_t rowid = 1;
      if (table.has_record()) {
        std::optional<int64_t> last = TRY_IO(table.rowid());
        if (!last) return std::unexpected(NerthError::InternalError("Table cursor has rows but no valid rowid"));
        rowid = *last + 1;
      }
      state_ = InsertNew{rowid, final_weight};
      continue;
    }
    if (auto* n = std::get_if<InsertNew>(&state_)) {
      if (!record_) {
        std::vector<Value> values(row.begin(), row.end());
        if (add_value_ && values.size() >= 4 && values[3].is_integer() && values[3].as_integer() == 0)
          values[3] = Value::null();
        values.push_back(Value::integer(n->final_weight));
        record_ = TRY(ImmutableRecord::from_values(std::span<const Value>(values)));
      }
      // Position the cursor once; a repeated call after pending I/O resumes the insert itself.
      if (!positioned_) {
        (void)TRY_IO(table.seek(SeekKey::TableRowId(n->rowid), SeekOp::GE(false)));
        positioned_ = true;
      }
      TRY_IO(table.insert(BTreeKey::table_rowid(n->rowid, &*record_)));
      const int64_t rowid = n->rowid;
      record_.reset();
      positioned_ = false;
      state_ = InsertIndex{rowid};
      continue;
    }
    if (auto* ii = std::get_if<InsertIndex>(&state_)) {
      if (!record_) {
        std::vector<Value> values(key.begin(), key.end());
        values.push_back(Value::integer(ii->rowid));
        record_ = TRY(ImmutableRecord::from_values(std::span<const Value>(values)));
      }
      if (!positioned_) {
        (void)TRY_IO(index.seek(SeekKey::IndexKey(*record_), SeekOp::GE(true)));
        positioned_ = true;
      }
      TRY_IO(index.insert(BTreeKey::index_key(&*record_)));
      record_.reset();
      positioned_ = false;
      state_ = Done{};
      continue;
    }
    if (auto* u = std::get_if<UpdateExisting>(&state_)) {
      if (!record_) {
        std::vector<Value> values(row.begin(), row.end());
        if (summed_value_ && values.size() >= 4) values[3] = *summed_value_;
        values.push_back(Value::integer(u->final_weight));
        record_ = TRY(ImmutableRecord::from_values(std::span<const Value>(values)));
      }
      TRY_IO(table.insert(BTreeKey::table_rowid(u->rowid, &*record_)));
      record_.reset();
      state_ = Done{};
      continue;
    }
    return IOResult<void>::Done();
  }
}

Result<IOResult<std::optional<Value>>> ReadRecord::read_record(SeekKey key, CursorTrait& cursor) {
  if (!done_) {
    SeekResult r = TRY_IO(cursor.seek(key, SeekOp::GE(true)));
    if (r == SeekResult::Found) {
      const ImmutableRecord* rec = TRY_IO(cursor.record());
      if (!rec) {
        std::string shown = key.kind == SeekKey::Kind::TableRowId
                                ? fmt::format("TableRowId({})", key.rowid)
                                : fmt::format("IndexKey({})", key.record ? key.record->debug_string() : "");
        return std::unexpected(
            NerthError::InternalError(fmt::format("Found key {} in aggregate storage but could not read record", shown)));
      }
      std::optional<ValueRef> v = rec->get_value_opt(3);
      if (!v || v->is_null()) {
        value_ = Value::null();
      } else if (v->is_blob()) {
        value_ = v->to_owned();
      } else {
        return std::unexpected(NerthError::ParseError("Value in aggregator not blob or null"));
      }
    }
    done_ = true;
  }
  return IOResult<std::optional<Value>>::Done(value_);
}

}  // namespace vantu::core::incremental
