// Visibility of a version to a reader and the write-write conflict test, as tables over the
// version's stamps and the state of the transaction named in them; the packed words.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/mvcc/database/store.hpp"

namespace vantu::core::mvcc {
namespace {

constexpr uint64_t READER = 100;
constexpr uint64_t W = 7;
constexpr uint64_t B = 12;  // the reader's begin timestamp

enum class Where { Txs, Finalized, Nowhere };

struct Fixture {
  TxMap txs;
  FinalizedMap fin;
  SharedTx reader = std::make_shared<Transaction>(READER, B, 0);
  SharedTx writer = std::make_shared<Transaction>(W, 3, 0);
  Fixture(std::optional<TransactionState> ws, Where where) {
    EXPECT_TRUE(txs.insert(READER, reader).has_value());
    if (ws && where == Where::Txs) {
      writer->state.store(*ws);
      EXPECT_TRUE(txs.insert(W, writer).has_value());
    }
    if (ws && where == Where::Finalized) {
      EXPECT_TRUE(fin.insert(W, *ws).has_value());
    }
  }
  ~Fixture() {
    txs.clear();
    fin.clear();
  }
};

struct VisCase {
  std::string name;
  PackedTs begin, end;
  std::optional<TransactionState> w_state;
  Where where;
  bool visible;
  bool depends;  // the reader registered a dependency on W
};

TEST(Visibility, BeginAndEndMatrix) {
  using TS = TransactionState;
  auto T = [](uint64_t t) { return PackedTs::timestamp(t); };
  auto X = [](uint64_t id) { return PackedTs::tx_id(id); };
  PackedTs none;
  const std::vector<VisCase> cases = {
      // Begin stamp.
      {"begin none", none, none, {}, Where::Nowhere, false, false},
      {"begin committed before", T(10), none, {}, Where::Nowhere, true, false},
      {"begin committed after", T(14), none, {}, Where::Nowhere, false, false},
      {"own insert", X(READER), none, {}, Where::Nowhere, true, false},
      {"own insert deleted by self", X(READER), X(READER), {}, Where::Nowhere, false, false},
      {"other active insert", X(W), none, TS::active(), Where::Txs, false, false},
      {"preparing before snapshot", X(W), none, TS::preparing(10), Where::Txs, true, true},
      {"preparing after snapshot", X(W), none, TS::preparing(14), Where::Txs, false, false},
      {"creator committed before", X(W), none, TS::committed(10), Where::Txs, true, false},
      {"creator committed after", X(W), none, TS::committed(14), Where::Txs, false, false},
      {"creator aborted", X(W), none, TS::aborted(), Where::Txs, false, false},
      {"creator terminated", X(W), none, TS::terminated(), Where::Txs, false, false},
      {"finalized committed before", X(W), none, TS::committed(10), Where::Finalized, true, false},
      {"finalized committed after", X(W), none, TS::committed(14), Where::Finalized, false, false},
      {"finalized aborted", X(W), none, TS::aborted(), Where::Finalized, false, false},
      {"creator unknown", X(W), none, {}, Where::Nowhere, false, false},
      // End stamp, over a version committed at 5.
      {"end none", T(5), none, {}, Where::Nowhere, true, false},
      {"deleted after snapshot", T(5), T(14), {}, Where::Nowhere, true, false},
      {"deleted before snapshot", T(5), T(10), {}, Where::Nowhere, false, false},
      {"deleted by other active", T(5), X(W), TS::active(), Where::Txs, true, false},
      {"deleted by self", T(5), X(READER), {}, Where::Nowhere, false, false},
      {"deleter preparing after snapshot", T(5), X(W), TS::preparing(14), Where::Txs, true, false},
      {"deleter preparing before snapshot", T(5), X(W), TS::preparing(10), Where::Txs, false, true},
      {"deleter committed after", T(5), X(W), TS::committed(14), Where::Txs, true, false},
      {"deleter committed before", T(5), X(W), TS::committed(10), Where::Txs, false, false},
      {"deleter aborted", T(5), X(W), TS::aborted(), Where::Txs, true, false},
      {"deleter terminated", T(5), X(W), TS::terminated(), Where::Txs, true, false},
      {"finalized deleter before", T(5), X(W), TS::committed(10), Where::Finalized, false, false},
      {"finalized deleter after", T(5), X(W), TS::committed(14), Where::Finalized, true, false},
      {"deleter unknown", T(5), X(W), {}, Where::Nowhere, true, false},
  };
  for (const VisCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.w_state, c.where);
    EXPECT_EQ(is_visible_to(c.begin, c.end, *f.reader, f.txs, f.fin), c.visible);
    EXPECT_EQ(f.reader->commit_dep_counter.load(), c.depends ? 1u : 0u);
    EXPECT_EQ(f.writer->commit_dep_set.contains(READER), c.depends);
    // A second read of the same writer's versions does not count it again.
    (void)is_visible_to(c.begin, c.end, *f.reader, f.txs, f.fin);
    EXPECT_EQ(f.reader->commit_dep_counter.load(), c.depends ? 1u : 0u);
    EXPECT_FALSE(f.reader->abort_now.load());
  }
}

TEST(Visibility, DependencyOnAbortedWriterAbortsReader) {
  Fixture f(TransactionState::aborted(), Where::Txs);
  register_commit_dependency(f.txs, *f.reader, W);
  EXPECT_TRUE(f.reader->abort_now.load());
  EXPECT_EQ(f.reader->commit_dep_counter.load(), 0u);
}

struct ConflictCase {
  std::string name;
  PackedTs end;
  std::optional<TransactionState> w_state;
  Where where;
  bool conflict;
};

TEST(Visibility, WriteWriteConflictMatrix) {
  using TS = TransactionState;
  const std::vector<ConflictCase> cases = {
      {"current version", PackedTs(), {}, Where::Nowhere, false},
      {"ended by a commit", PackedTs::timestamp(9), {}, Where::Nowhere, true},
      {"ended by self", PackedTs::tx_id(READER), {}, Where::Nowhere, false},
      {"ended by active", PackedTs::tx_id(W), TS::active(), Where::Txs, true},
      {"ended by preparing", PackedTs::tx_id(W), TS::preparing(20), Where::Txs, true},
      {"ended by committed", PackedTs::tx_id(W), TS::committed(20), Where::Txs, true},
      {"ended by finalized", PackedTs::tx_id(W), TS::committed(20), Where::Finalized, true},
      {"ended by aborted", PackedTs::tx_id(W), TS::aborted(), Where::Txs, false},
      {"ended by terminated", PackedTs::tx_id(W), TS::terminated(), Where::Txs, false},
      {"ended by unknown", PackedTs::tx_id(W), {}, Where::Nowhere, true},
  };
  for (const ConflictCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.w_state, c.where);
    RowVersion rv{1, PackedTs::timestamp(2), c.end, Row{}, false};
    EXPECT_EQ(is_write_write_conflict(f.txs, f.fin, *f.reader, rv), c.conflict);
  }
}

TEST(Visibility, RollbackOfOneVersion) {
  RowVersion created{1, PackedTs::tx_id(4), PackedTs::tx_id(4), Row{}, false};
  rollback_row_version(4, created);
  EXPECT_TRUE(created.begin.is_none() && created.end.is_none());
  RowVersion ended{2, PackedTs::timestamp(3), PackedTs::tx_id(4), Row{}, false};
  rollback_row_version(4, ended);
  EXPECT_EQ(ended.begin, PackedTs::timestamp(3));
  EXPECT_TRUE(ended.end.is_none());
  RowVersion other{3, PackedTs::timestamp(3), PackedTs::tx_id(5), Row{}, false};
  rollback_row_version(4, other);
  EXPECT_EQ(other.end, PackedTs::tx_id(5));
}

TEST(PackedWords, StampsAndStates) {
  EXPECT_EQ(PackedTs::timestamp(0).word(), 0x4000000000000000ull);
  EXPECT_EQ(PackedTs::timestamp(0).get()->debug_string(), "Timestamp(0)");
  EXPECT_EQ(PackedTs::tx_id(9).get()->debug_string(), "TxID(9)");
  EXPECT_EQ(PackedTs().debug_string(), "None");
  EXPECT_EQ(PackedTs::tx_id(9).debug_string(), "Some(TxID(9))");
  struct {
    uint64_t word;
    std::string state;
  } const states[] = {{0, "Active"},
                      {1, "Aborted"},
                      {2, "Terminated"},
                      {(1ull << 62) | 17, "Preparing(17)"},
                      {(1ull << 63) | 17, "Committed(17)"},
                      {(3ull << 62) | 5, "Committed(5)"}};
  for (const auto& c : states) {
    EXPECT_EQ(AtomicTransactionState::decode(c.word).to_string(), c.state);
    if (c.word >> 62 != 3) {
      EXPECT_EQ(AtomicTransactionState::encode(AtomicTransactionState::decode(c.word)), c.word);
    }
  }
  EXPECT_DEATH(AtomicTransactionState::decode(3), "Invalid transaction state");
  EXPECT_DEATH(PackedTs::timestamp(1ull << 62), "timestamp exceeds 62-bit range");
  EXPECT_DEATH(PackedTs::tx_id(1ull << 62), "tx id exceeds 62-bit range");
}

}  // namespace
}  // namespace vantu::core::mvcc
