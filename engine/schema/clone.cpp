// Copy-on-write of schema snapshots and the fallible deep copies it is built on.
//
// A copy that runs out of memory releases what it copied and reports nothing; the source and
// the caller's reference stay as they were. Uniqueness is read with acquire ordering, so a change
// made in place follows every release of the other holders' references.
#include <atomic>
#include <new>

#include "engine/assert.hpp"
#include "engine/schema/schema.hpp"

namespace vantu::core::schema {

std::optional<BTreeTable> BTreeTable::try_clone() const {
  try {
    return std::optional<BTreeTable>(*this);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<Schema> Schema::try_clone() const {
  try {
    Schema s;
    s.tables.reserve(tables.size());
    for (const auto& [k, t] : tables) {
      if (const BTreeTable* b = t->as_btree()) {
        auto copy = b->try_clone();
        if (!copy) return std::nullopt;
        s.tables.emplace(k, std::make_shared<const Table>(
                                Table::btree(std::make_shared<const BTreeTable>(std::move(*copy)))));
      } else {
        s.tables.emplace(k, t);
      }
    }
    s.root_page_to_table_name = root_page_to_table_name;
    for (const auto& [k, v] : views) s.views.emplace(k, std::make_shared<const View>(*v));
    s.materialized_views = materialized_views;
    for (const auto& [k, list] : triggers) {
      TriggerList& out = s.triggers[k];
      for (const auto& tr : list) out.push_back(std::make_shared<const Trigger>(*tr));
    }
    for (const auto& [k, list] : indexes) {
      IndexList& out = s.indexes[k];
      for (const auto& i : list) {
        auto copy = i->try_clone();
        if (!copy) return std::nullopt;
        out.push_back(std::make_shared<const Index>(std::move(*copy)));
      }
    }
    s.index_names = index_names;
    s.unparseable_views = unparseable_views;
    s.dropped_root_pages = dropped_root_pages;
    s.types = types;
    s.sequences = sequences;
    s.unusable_objects = unusable_objects;
    s.write_refused_tables = write_refused_tables;
    s.schema_version = schema_version;
    s.generated_columns_enabled = generated_columns_enabled;
    s.descending_keys = descending_keys;
    s.analyze_stats = analyze_stats;
    return s;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

Schema* Schema::try_make_mut(std::shared_ptr<Schema>& holder) {
  VANTU_ASSERT(holder != nullptr, "try_make_mut on an empty holder");
  if (holder.use_count() == 1) {
    // Pairs with the release of the last other holder's reference.
    std::atomic_thread_fence(std::memory_order_acquire);
    return holder.get();
  }
  std::optional<Schema> copy = holder->try_clone();
  if (!copy) return nullptr;
  try {
    holder = std::make_shared<Schema>(std::move(*copy));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  VANTU_ASSERT(holder.use_count() == 1, "schema was made unique above");
  return holder.get();
}

}  // namespace vantu::core::schema
