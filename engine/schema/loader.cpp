// The resumable sqlite_schema scan (see loader.hpp for its phases).
#include "engine/schema/loader.hpp"

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/storage/pager/pager.hpp"

namespace vantu::core::schema {

namespace {

Result<IOResult<void>> step(Schema& schema, MakeFromBtreeState& st, const std::shared_ptr<storage::pager::Pager>& pager) {
  using P = MakeFromBtreePhase;
  while (true) {
    switch (st.phase) {
      case P::Init: {
        TRY_IO(pager->begin_read_tx());
        st.read_tx_active = true;
        st.accumulators.emplace();
        st.accumulators->vtab_modules = st.vtab_modules;
        st.accumulators->unparsed_indexes.reserve(10);
        st.phase = P::ReadingHeader;
        break;
      }
      case P::ReadingHeader:
        // Page 1 inside the read transaction: the cursor learns the usable page space from its
        // header, which is then cached and never waited for.
        TRY_IO(pager->read_header_page());
        st.cursor = std::make_unique<storage::btree::BTreeCursor>(pager, 1);
        st.phase = P::Rewinding;
        break;
      case P::Rewinding:
        VANTU_ASSERT(st.cursor, "cursor must be initialized in Init phase");
        TRY_IO(st.cursor->rewind());
        st.phase = P::FetchingRecord;
        break;
      case P::FetchingRecord: {
        VANTU_ASSERT(st.cursor, "cursor must be initialized in Init phase");
        if (!st.cursor->has_record()) {
          st.pending_sequences = schema.sequence_backing_tables();
          st.cursor.reset();
          st.phase = P::PopulatingSequencesRewind;
          break;
        }
        const ImmutableRecord* rec = TRY_IO(st.cursor->record());
        if (!rec) {
          st.pending_sequences = schema.sequence_backing_tables();
          st.cursor.reset();
          st.phase = P::PopulatingSequencesRewind;
          break;
        }
        std::string_view text[3];
        for (size_t i = 0; i < 3; ++i) {
          auto v = rec->get_value_opt(i);
          if (!v || !v->is_text()) return make_error(NerthError::ConversionError("Expected text value"));
          text[i] = v->as_text();
        }
        auto root = rec->get_value_opt(3);
        if (!root || !root->is_integer()) return make_error(NerthError::ConversionError("Expected integer value"));
        std::optional<std::string_view> sql;
        if (auto v = rec->get_value_opt(4); v && v->is_text()) sql = v->as_text();
        TRY(schema.handle_schema_row(text[0], text[1], text[2], root->as_integer(), sql, *st.accumulators,
                                     [](std::string_view) { return std::optional<size_t>{}; }));
        st.phase = P::Advancing;
        break;
      }
      case P::Advancing:
        VANTU_ASSERT(st.cursor, "cursor must be initialized in Init phase");
        TRY_IO(st.cursor->next());
        st.phase = P::FetchingRecord;
        break;
      case P::PopulatingSequencesRewind: {
        st.sequence_cursor.reset();
        if (st.pending_sequences.empty()) {
          st.read_tx_active = false;
          VANTU_ASSERT(st.accumulators, "accumulators must be initialized in Init phase");
          MakeFromBtreeAccumulators acc = std::move(*st.accumulators);
          st.accumulators.reset();
          TRY(schema.populate_indices(std::move(acc.unparsed_indexes), std::move(acc.automatic_indexes), false));
          TRY(schema.populate_views(std::move(acc.views)));
          st.phase = P::Done;
          break;
        }
        if (st.pending_sequences.back().root_page < 1) {
          st.pending_sequences.pop_back();
          break;
        }
        st.sequence_cursor = std::make_unique<storage::btree::BTreeCursor>(pager, st.pending_sequences.back().root_page);
        TRY_IO(st.sequence_cursor->rewind());
        st.phase = P::PopulatingSequencesFetch;
        break;
      }
      case P::PopulatingSequencesFetch: {
        VANTU_ASSERT(st.sequence_cursor, "cursor must be initialized in PopulatingSequencesRewind");
        const std::string seq = st.pending_sequences.back().sequence_name;
        const ImmutableRecord* rec = nullptr;
        if (st.sequence_cursor->has_record()) rec = TRY_IO(st.sequence_cursor->record());
        st.pending_sequences.pop_back();
        if (!rec)
          return make_error(NerthError::Corrupt(fmt::format(
              "internal sequence backing table for \"{}\" is empty; the descriptor metadata row must always be present", seq)));
        int64_t v[7] = {};
        for (size_t i = 1; i <= 6; ++i) {
          auto val = rec->get_value_opt(i);
          if (!val || !val->is_integer())
            return make_error(NerthError::Corrupt(fmt::format(
                "internal sequence backing table for \"{}\" descriptor row is malformed (expected integers for "
                "start/inc/min/max/cycle)",
                seq)));
          v[i] = val->as_integer();
        }
        auto s = Sequence::new_(seq, v[2], v[3], v[4], v[5], v[6] != 0);
        if (!s)
          return make_error(NerthError::Corrupt(fmt::format(
              "internal sequence backing table for \"{}\" has invalid persisted metadata (start={}, increment={}, "
              "min={}, max={}, cycle={}): {}",
              seq, v[2], v[3], v[4], v[5], v[6] != 0, s.error().text())));
        std::string key = seq;
        for (char& c : key) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
        schema.sequences[key] = std::make_shared<const Sequence>(std::move(*s));
        st.sequence_cursor.reset();
        st.phase = P::PopulatingSequencesRewind;
        break;
      }
      case P::Done:
        return IOResult<void>::Done();
    }
  }
}

}  // namespace

Result<IOResult<void>> TableRowScan::step(const std::function<Result<void>(const ImmutableRecord&)>& row) {
  if (waiting_) {
    const Completion c = std::move(*waiting_);
    waiting_.reset();
    if (c.finished() && !c.succeeded()) {
      phase_ = Phase::Done;
      cursor_.reset();
      if (auto e = c.get_error()) return make_error(NerthError::CompletionError(*e));
      return make_error(NerthError::InternalError("table scan read failed"));
    }
  }
  // Keeps the completion a pending step waits for, so that its failure is seen on the next call.
  auto pending = [&](IOCompletions io) -> Result<IOResult<void>> {
    waiting_ = io.completion;
    return IOResult<void>::IO(std::move(io));
  };
  auto failed = [&](NerthError e) -> Result<IOResult<void>> {
    phase_ = Phase::Done;
    cursor_.reset();
    return std::unexpected(std::move(e));
  };
  for (;;) {
    switch (phase_) {
      case Phase::Rewind: {
        if (!cursor_) cursor_ = std::make_unique<storage::btree::BTreeCursor>(pager_, root_page_);
        auto r = cursor_->rewind();
        if (!r) return failed(std::move(r).error());
        if (r->is_io()) return pending(std::move(*r).take_io());
        phase_ = Phase::Record;
        break;
      }
      case Phase::Record: {
        if (!cursor_->has_record()) {
          phase_ = Phase::Done;
          cursor_.reset();
          return IOResult<void>::Done();
        }
        auto r = cursor_->record();
        if (!r) return failed(std::move(r).error());
        if (r->is_io()) return pending(std::move(*r).take_io());
        if (const ImmutableRecord* rec = std::move(*r).take())
          if (auto applied = row(*rec); !applied) return failed(std::move(applied).error());
        phase_ = Phase::Next;
        break;
      }
      case Phase::Next: {
        auto r = cursor_->next();
        if (!r) return failed(std::move(r).error());
        if (r->is_io()) return pending(std::move(*r).take_io());
        phase_ = Phase::Record;
        break;
      }
      case Phase::Done:
        return IOResult<void>::Done();
    }
  }
}

Result<IOResult<void>> make_from_btree(Schema& schema, MakeFromBtreeState& state,
                                       const std::shared_ptr<storage::pager::Pager>& pager) {
  auto r = step(schema, state, pager);
  if (!r) {
    state.read_tx_active = false;
    state.cursor.reset();
    state.sequence_cursor.reset();
    state.accumulators.reset();
  }
  return r;
}

}  // namespace vantu::core::schema
