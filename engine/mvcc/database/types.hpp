// The data model of the MVCC store: timestamps and transaction ids, the packed stamps of row
// versions, transaction states and their one-word atomic form, row identities, rows, versions and
// version chains.
//
//   PackedTs               0 = none; bit 63 + id = TxID; bit 62 + t = Timestamp.
//   AtomicTransactionState 0 Active, 1 Aborted, 2 Terminated, bit 62 + t Preparing, bit 63 + t
//                          Committed.
//   VersionChain           the versions of one row, ascending by resolved begin time, behind its own
//                          reader/writer lock; `detached` is set under that lock just before an
//                          empty chain is unlinked from its map, and writers that find it set retry
//                          with a fresh chain.
// Timestamps and ids fit in 62 bits; anything wider is a programming error.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/assert.hpp"

namespace vantu::core::mvcc {

inline constexpr uint64_t TIMESTAMP_MASK = 0x3FFFFFFFFFFFFFFFull;
inline constexpr uint64_t NO_TIMESTAMP = UINT64_MAX;

struct TxTimestampOrID {
  enum class Kind : uint8_t { Timestamp, TxID };
  Kind kind;
  uint64_t value;

  static TxTimestampOrID timestamp(uint64_t t) { return {Kind::Timestamp, t}; }
  static TxTimestampOrID tx_id(uint64_t id) { return {Kind::TxID, id}; }
  bool is_timestamp() const { return kind == Kind::Timestamp; }
  bool is_tx_id() const { return kind == Kind::TxID; }
  bool operator==(const TxTimestampOrID&) const = default;
  std::string debug_string() const { return fmt::format("{}({})", is_timestamp() ? "Timestamp" : "TxID", value); }
};

class PackedTs {
 public:
  PackedTs() = default;
  PackedTs(std::nullopt_t) {}
  PackedTs(TxTimestampOrID v) {
    if (v.is_tx_id()) {
      VANTU_ASSERT((v.value & ~TIMESTAMP_MASK) == 0, "tx id exceeds 62-bit range");
      word_ = (1ull << 63) | v.value;
    } else {
      VANTU_ASSERT((v.value & ~TIMESTAMP_MASK) == 0, "timestamp exceeds 62-bit range");
      word_ = (1ull << 62) | v.value;
    }
  }
  static PackedTs timestamp(uint64_t t) { return PackedTs(TxTimestampOrID::timestamp(t)); }
  static PackedTs tx_id(uint64_t id) { return PackedTs(TxTimestampOrID::tx_id(id)); }
  static PackedTs from_word(uint64_t w) {
    PackedTs p;
    p.word_ = w;
    return p;
  }

  std::optional<TxTimestampOrID> get() const {
    if (word_ == 0) return std::nullopt;
    if (word_ >> 63) return TxTimestampOrID::tx_id(word_ & TIMESTAMP_MASK);
    return TxTimestampOrID::timestamp(word_ & TIMESTAMP_MASK);
  }
  bool is_none() const { return word_ == 0; }
  bool is_tx(uint64_t id) const { return word_ >> 63 && (word_ & TIMESTAMP_MASK) == id; }
  bool is_timestamp() const { return word_ != 0 && !(word_ >> 63); }
  uint64_t word() const { return word_; }
  bool operator==(const PackedTs&) const = default;
  std::string debug_string() const {
    auto v = get();
    return v ? fmt::format("Some({})", v->debug_string()) : "None";
  }

 private:
  uint64_t word_ = 0;
};

struct TransactionState {
  enum class Kind : uint8_t { Active, Preparing, Aborted, Terminated, Committed };
  Kind kind = Kind::Active;
  uint64_t ts = 0;  // Preparing and Committed only

  static TransactionState active() { return {Kind::Active, 0}; }
  static TransactionState preparing(uint64_t t) { return {Kind::Preparing, t}; }
  static TransactionState aborted() { return {Kind::Aborted, 0}; }
  static TransactionState terminated() { return {Kind::Terminated, 0}; }
  static TransactionState committed(uint64_t t) { return {Kind::Committed, t}; }
  bool operator==(const TransactionState&) const = default;
  std::string to_string() const;
};

class AtomicTransactionState {
 public:
  AtomicTransactionState() = default;
  TransactionState load() const { return decode(state.load(std::memory_order_acquire)); }
  void store(TransactionState s) { state.store(encode(s), std::memory_order_release); }
  static uint64_t encode(TransactionState s);
  static TransactionState decode(uint64_t w);

  std::atomic<uint64_t> state{0};
};

using MVTableId = int64_t;

struct RowID {
  MVTableId table_id = 0;
  int64_t row_id = 0;
  auto operator<=>(const RowID&) const = default;
  bool operator==(const RowID&) const = default;
  std::string debug_string() const {
    return fmt::format("RowID {{ table_id: MVTableId({}), row_id: Int({}) }}", table_id, row_id);
  }
};

using RowData = std::shared_ptr<const std::vector<uint8_t>>;
struct SortableIndexKey;
using SharedIndexKey = std::shared_ptr<const SortableIndexKey>;

// A table row carries its record in `data`; an index entry carries none, its record is its key
// (`index_key`), and its id names the index.
struct Row {
  RowID id;
  RowData data;
  uint64_t column_count = 0;
  SharedIndexKey index_key{};

  static Row new_table_row(RowID id, std::vector<uint8_t> bytes, uint64_t column_count) {
    return Row{id, std::make_shared<const std::vector<uint8_t>>(std::move(bytes)), column_count};
  }
  // The record bytes: the key's record for an index entry, the data for a table row.
  std::span<const uint8_t> payload() const;
};

// A position in the write-ahead log: its checkpoint sequence, then a frame within that generation.
// {0, 0} is before everything; unset() marks a position not recorded or not yet published.
struct WalPos {
  uint32_t checkpoint_seq = 0;
  uint64_t frame = 0;
  static constexpr WalPos unset() { return {UINT32_MAX, UINT64_MAX}; }
  bool is_unset() const { return checkpoint_seq == UINT32_MAX && frame == UINT64_MAX; }
  auto operator<=>(const WalPos&) const = default;
  std::string debug_string() const {
    return fmt::format("WalPos {{ checkpoint_seq: {}, frame: {} }}", checkpoint_seq, frame);
  }
};

struct RowVersion {
  uint64_t id = 0;
  PackedTs begin;
  PackedTs end;
  Row row;
  bool btree_resident = false;
  // Where a checkpoint wrote this version into the file; {0, 0} while none did.
  WalPos materialized_at{};
};

struct VersionChain {
  mutable std::shared_mutex lock;
  std::vector<RowVersion> versions;  // guarded by lock
  bool detached = false;             // guarded by lock
};
using SharedChain = std::shared_ptr<VersionChain>;

}  // namespace vantu::core::mvcc
