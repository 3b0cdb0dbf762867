// Resumable reads of the operator-state table (see state_lookup.hpp).
#include "engine/incremental/state_lookup.hpp"

#include "engine/storage/btree/btree.hpp"

namespace vantu::core::incremental {

using storage::btree::CursorTrait;

Value hash_blob(const Hash128& h) { return Value::from_blob(h.bytes()); }

Result<IOResult<std::optional<StateIndexEntry>>> IndexProbe::step(CursorTrait& index, std::span<const Value> key,
                                                                  SeekOp op) {
  using R = IOResult<std::optional<StateIndexEntry>>;
  for (;;) {
    switch (stage_) {
      case Stage::Seek: {
        if (!key_record_) key_record_ = TRY(ImmutableRecord::from_values(key));
        const SeekResult r = TRY_IO(index.seek(SeekKey::IndexKey(*key_record_), op));
        key_record_.reset();
        if (r == SeekResult::NotFound) {
          stage_ = Stage::Done;
        } else {
          stage_ = r == SeekResult::TryAdvance ? Stage::Step : Stage::Read;
        }
        break;
      }
      case Stage::Step: {
        const bool backwards = op.kind == SeekOp::Kind::LE || op.kind == SeekOp::Kind::LT;
        if (backwards) {
          TRY_IO(index.prev());
        } else {
          TRY_IO(index.next());
        }
        stage_ = Stage::Read;
        break;
      }
      case Stage::Read: {
        if (!index.has_record()) {
          stage_ = Stage::Done;
          break;
        }
        const ImmutableRecord* rec = TRY_IO(index.record());
        if (!rec) return make_error(corrupt("state index entry could not be read"));
        const size_t n = rec->column_count();
        if (n < 4) return make_error(corrupt("state index entry has fewer than four columns"));
        const std::vector<ValueRef> values = TRY(rec->get_values());
        if (!values[n - 1].is_integer()) return make_error(corrupt("state index entry has no integer row id"));
        StateIndexEntry e;
        for (size_t i = 0; i < 3; ++i) e.key.push_back(values[i].to_owned());
        e.rowid = values[n - 1].as_integer();
        // An eq-only seek stops on the first entry not below the key: it must carry the key.
        if (op.eq_only) {
          for (size_t i = 0; i < key.size() && i < 3; ++i)
            if (Value::cmp(e.key[i], key[i]) != 0) {
              stage_ = Stage::Done;
              return R::Done(result_);
            }
        }
        result_ = std::move(e);
        stage_ = Stage::Done;
        break;
      }
      case Stage::Done: return R::Done(result_);
    }
  }
}

Result<IOResult<std::optional<StateRow>>> KeyLookup::step(DbspStateCursors& cursors, std::span<const Value> key) {
  using R = IOResult<std::optional<StateRow>>;
  CursorTrait& table = *cursors.table_cursor;
  for (;;) {
    switch (stage_) {
      case Stage::Probe: {
        const std::optional<StateIndexEntry> e = TRY_IO(probe_.step(*cursors.index_cursor, key, SeekOp::GE(true)));
        if (!e) {
          stage_ = Stage::Done;
          break;
        }
        rowid_ = e->rowid;
        stage_ = Stage::SeekTable;
        break;
      }
      case Stage::SeekTable: {
        const SeekResult r = TRY_IO(table.seek(SeekKey::TableRowId(rowid_), SeekOp::GE(true)));
        if (r != SeekResult::Found) return make_error(NerthError::InternalError("Index points to non-existent table row"));
        stage_ = Stage::ReadTable;
        break;
      }
      case Stage::ReadTable: {
        const ImmutableRecord* rec = TRY_IO(table.record());
        if (!rec) return make_error(NerthError::InternalError("Found rowid in table but could not read record"));
        StateRow row;
        row.rowid = rowid_;
        if (auto v = rec->get_value_opt(3)) row.value = v->to_owned();
        if (auto w = rec->get_value_opt(4); w && w->is_integer()) row.weight = w->as_integer();
        result_ = std::move(row);
        stage_ = Stage::Done;
        break;
      }
      case Stage::Done: return R::Done(result_);
    }
  }
}

}  // namespace vantu::core::incremental
