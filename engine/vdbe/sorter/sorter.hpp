// The external merge sorter behind a sorter cursor: records are buffered in memory up to a byte
// budget; a full buffer is sorted and written as one sorted run to a temporary file; the sorted
// walk either reads the buffer back in order (no run was written; a large buffer as two sorted
// halves, taken in turn) or merges the runs through a tournament tree of their first records, one
// record per step (a run whose next record holds the key it gave last stays first without a match
// up the tree).
//
// States of `sort` (resume points; a call that returned I/O pending is repeated):
//
//   Start --no runs--> Next
//   Start --runs--> Flush (the buffer becomes the last run) --> InitHeap (first read of every run,
//   then the merge tree over their first records) --> Next (first record) --> Start
//
// Invariants:
//   1. The budget counts everything the buffer holds: the arena's blocks (record bytes, decoded
//      keys), the list of its records that a sort makes, and the larger of the merge sort's
//      scratch vector and the run's write buffer that a flush adds for a moment. A record larger than the whole
//      budget is still accepted (the flush empties the buffer before it).
//   2. The in-memory sort and the merge are our own (a stable merge sort and a tournament tree):
//      an inconsistent comparator can give an odd order, never undefined behaviour.
//   3. Equal keys come in insertion order, whether or not the buffer was written as runs: within
//      a run in insertion order, across runs the earlier run's record first.
//   4. A record read back whose key does not decode is Corrupt as soon as it is read; it never
//      enters the merge as a record that compares equal to everything.
//   5. The budget has a floor of kMinBudgetPages pages, so that a tiny cache size cannot turn
//      every record into a run of its own with a page-sized read buffer each (the merge fan-in is
//      at most the data size divided by the floor).
// Owned by one cursor slot; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/io/temp_file.hpp"
#include "engine/types/io_result.hpp"
#include "engine/types/record.hpp"
#include "engine/vdbe/sorter/sort_key.hpp"
#include "engine/vdbe/sorter/sort_memory.hpp"
#include "engine/vdbe/sorter/sort_prefix.hpp"
#include "engine/vdbe/sorter/sorted_chunk.hpp"

namespace vantu::core {

class Register;

// Bytes of record storage with stable addresses, released all at once. Its blocks come from
// `memory` (the heap without one) and go back to it.
class ByteArena {
 public:
  static constexpr size_t kMaxBlock = 64 * 1024;
  explicit ByteArena(size_t block = kMaxBlock, SortMemory* memory = nullptr) : block_(block), memory_(memory) {}
  ByteArena(const ByteArena&) = delete;
  ByteArena& operator=(const ByteArena&) = delete;
  ~ByteArena() { release(); }
  uint8_t* alloc(size_t n) {
    // Mostly the current block has room: that case is inline, once per buffered record.
    if (!blocks_.empty() && sizes_.back() - used_ >= n) [[likely]] {
      uint8_t* p = blocks_.back().bytes.get() + used_;
      used_ += n;
      return p;
    }
    return alloc_in_new_block(n);
  }
  // `n` bytes aligned for `align` (a power of two no larger than the platform's new alignment).
  uint8_t* alloc_aligned(size_t n, size_t align);
  // Takes back the last `n` bytes alloc handed out, unused.
  void give_back(size_t n) { used_ -= n; }
  // Releases every block but the most recent, which is reused.
  void reset();
  // Releases every block; later blocks are `block` bytes.
  void release(size_t block);
  void release() { release(block_); }
  // Bytes of the blocks held.
  uint64_t held() const { return held_; }
  // Calls `f(bytes, used)` for every block in order, `used` its bytes handed out (allocations lie
  // back to back from each block's start; one that did not fit the rest of a block opened the next).
  template <class F>
  void for_each_block(const F& f) const {
    for (size_t i = 0; i < blocks_.size(); ++i) f(blocks_[i].bytes.get(), i + 1 < blocks_.size() ? filled_[i] : used_);
  }
  // Bytes an allocation of `n` more would add to `held()`.
  uint64_t growth_for(size_t n) const {
    return !blocks_.empty() && sizes_.back() - used_ >= n + alignof(std::max_align_t) ? 0 : std::max(block_, n);
  }

 private:
  uint8_t* new_block(size_t n);
  uint8_t* alloc_in_new_block(size_t n);
  size_t block_;
  SortMemory* memory_;
  std::vector<SortMemory::Buffer> blocks_;
  std::vector<size_t> sizes_;  // bytes of each block in use: what it was taken for
  std::vector<size_t> filled_;  // bytes handed out of each block before the last
  size_t used_ = 0;
  uint64_t held_ = 0;
};

// Tests only: caps the memory budget of every sorter created from now on (0: no cap), below the
// floor of invariant 5, so that small sorts spill into many runs. Process-wide.
void set_sorter_budget_cap_for_testing(uint64_t bytes);

class Sorter {
 public:
  static constexpr uint64_t kMinBudgetPages = 16;

  enum class SortState : uint8_t { Start, Flush, InitHeap, Next };

  // `memory`, when given, is where the buffer's memory comes from and goes back to (the
  // thread's, kept between statements); else the heap.
  Sorter(std::vector<KeyInfo> key_infos, SortComparators comparators, uint64_t memory_budget, size_t chunk_buffer_min,
         std::shared_ptr<IO> io, TempStore temp_store, std::shared_ptr<SortMemory> memory = nullptr);
  Sorter(const Sorter&) = delete;
  Sorter& operator=(const Sorter&) = delete;

  // The budget of a cache-size setting: -c KiB when negative, else c pages; in 64 bits.
  static uint64_t budget_for_cache_size(int64_t cache_size, uint64_t page_size);

  Result<IOResult<void>> insert(std::span<const uint8_t> record);
  // insert() of the record ImmutableRecord's writer makes of `values`, written straight into the
  // buffer rather than built elsewhere and copied.
  Result<IOResult<void>> insert_values(std::span<const ValueRef> values);
  // insert_values() of the registers' values (each register a value or a record, read as a blob),
  // read straight from the registers.
  Result<IOResult<void>> insert_registers(std::span<const Register> regs);
  Result<IOResult<void>> sort();
  Result<IOResult<void>> next();
  // next() for a sorter that wrote no run and is not at its last record: the walk moves on to the
  // next buffered record; false, nothing done, for every other case (next() then does it).
  bool next_in_memory() {
    if (!chunks_.empty() || next_in_memory_ >= records_.size()) return false;
    take_next_in_memory();
    return true;
  }

  // The record the sorted walk stands on: its bytes, which lie where the sorter keeps them (the
  // buffer, or a run's read buffer) and stay valid until the next call of next(); none before
  // sort() and once the walk is over.
  const std::optional<std::span<const uint8_t>>& current() const { return current_; }
  // The same record as an owned copy (made on the first call for each record), for callers that
  // want its columns as values.
  const std::optional<ImmutableRecord>& current_record() const;
  bool has_rows() const { return buffered_count_ != 0 || !chunks_.empty(); }
  const std::vector<KeyInfo>& key_infos() const { return *key_infos_; }
  size_t key_count() const { return key_count_; }
  size_t chunk_count() const { return chunks_.size(); }
  uint64_t memory_budget() const { return memory_budget_; }
  // The temporary file's directory (empty before the first run or in memory).
  std::string temp_dir() const { return temp_file_ ? temp_file_->dir_path() : std::string(); }
  const std::vector<SortedChunk>& chunks() const { return chunks_; }
  const std::shared_ptr<File>* temp_file() const { return temp_file_ ? &temp_file_->file() : nullptr; }

 private:
  // A buffered record in the arena, unaligned: its length (4 bytes), one kind byte per key column,
  // one 8-byte word per key column (an integer, a real's bits, or a text's or blob's offset in
  // the record and its length), then the record's bytes. A key column so takes 9 bytes beside
  // the record rather than a whole decoded value.
  struct Buffered {
    const uint8_t* entry;
    uint64_t prefix;  // sort_key_prefix of its first key column, set when sorting (see set_prefixes;
                      // sort_ties may set a later column's within a run of ties)
  };
  enum PackedKind : uint8_t { kPackedNull, kPackedInteger, kPackedReal, kPackedText, kPackedJson, kPackedBlob };
  static constexpr size_t kFirstRecords = 64;  // see fits
  static constexpr size_t kLenBytes = 4;

  // A record's packed key columns (one kind byte per column, then one word per column) and the
  // record's bytes its words point into.
  struct PackedKey {
    const uint8_t* packed;
    const uint8_t* record;
  };

  size_t entry_size(size_t record_len) const { return kLenBytes + key_count() * 9 + record_len; }
  const uint8_t* record_of(const Buffered& b) const { return b.entry + kLenBytes + key_count() * 9; }
  PackedKey packed_of(const Buffered& b) const { return {b.entry + kLenBytes, record_of(b)}; }
  std::span<const uint8_t> bytes_of(const Buffered& b) const {
    uint32_t len;
    std::memcpy(&len, b.entry, sizeof len);
    return {record_of(b), len};
  }
  // Key column `i` of a packed key.
  ValueRef key_at(PackedKey k, size_t i) const;
  // The key order of two records read from their packed columns, their prefixes first: integers,
  // reals and texts under BINARY compare where they lie; other pairs take the general column order.
  std::strong_ordering compare_packed(uint64_t pa, PackedKey a, uint64_t pb, PackedKey b) const;

  // A run's record at the merge front: its bytes (the run's own storage, valid until the run's
  // next read) and its packed key, whose words point into those bytes.
  struct RunHead {
    std::span<const uint8_t> bytes;
    uint8_t* packed = nullptr;  // key_count() * 9 bytes of packed_heads_
    uint64_t prefix = 0;
    // The prefix holds the whole key: a lone key column, without a comparator of its own, holding
    // an integer the prefix keeps every bit of. Two such heads of equal prefixes hold equal keys.
    bool whole_key = false;
    // The record holds the same key as the run's record before it (which is how a run of a
    // GROUP BY key's rows reads back): the run, which gave that record as the merge's first,
    // is the first again, the other heads being unchanged.
    bool same_as_previous = false;
  };
  PackedKey packed_of(const RunHead& h) const { return {h.packed, h.bytes.data()}; }

  // Packs the key columns of `record` as a buffered record holds them (kinds, then words) into
  // `packed`, read straight from the record's header and body; false when the record is one the
  // general decoder must read (damaged, or a reserved serial type), `packed` then undefined.
  bool pack_key(std::span<const uint8_t> record, uint8_t* packed) const;
  // Packs `record`'s key, through the general decoder when the direct reading does not take it;
  // the decoder's error when the key does not decode.
  Result<void> pack_key_or_decode(std::span<const uint8_t> record, uint8_t* packed);
  // The general decoder's part of pack_key_or_decode.
  Result<void> pack_decoded_key(std::span<const uint8_t> record, uint8_t* packed);
  // The first-column prefix of a packed key (0 without key columns), read from its kind and word
  // as sort_key_prefix reads the value; a text's first `skip` bytes are left out (every text it is
  // compared with starts with the same `skip` bytes).
  uint64_t prefix_of(PackedKey k, size_t skip) const;
  // The prefix of key column `col` of a packed key, as sort_key_prefix reads the value of a column
  // without a comparator of its own; a text's first `skip` bytes are left out.
  uint64_t column_prefix(PackedKey k, size_t col, size_t skip) const;
  // Whether two packed keys hold the same values: the same kinds and the same integers, real bits
  // or bytes, which are equal under any collation. (Equal values may still differ here: 1 and 1.0,
  // 0.0 and -0.0, texts equal under NOCASE.)
  bool same_packed_key(PackedKey a, PackedKey b) const;
  // Whether key column `col` holds the same value in each of the `n` records: the same kind and
  // the same integer, real bits or bytes (which compare equal under any collation).
  bool same_column(const Buffered* recs, size_t n, size_t col) const;
  // The common part of insert and insert_values: a record of `len` bytes, which `write(dst)`
  // writes at `dst`, is buffered (after a flush of the buffer when it would not fit), its key
  // packed by `pack(record, packed)` (a Result<void>).
  template <class Write, class Pack>
  Result<IOResult<void>> insert_with(size_t len, const Write& write, const Pack& pack);
  // The body of insert_values and insert_registers: `n` values, `value(i)` giving value i.
  template <class ValueAt>
  Result<IOResult<void>> insert_values_by(size_t n, const ValueAt& value);
  // Whether buffering one more record of `len` bytes keeps what the buffer holds within the budget.
  bool fits(size_t len) const;
  // The key order of two keys under the columns' own comparators, their prefixes first.
  // `a(i)` and `b(i)` give key column i of each side; `n` columns are compared.
  template <class KeyA, class KeyB>
  std::strong_ordering compare_keys(uint64_t pa, const KeyA& a, uint64_t pb, const KeyB& b, size_t n) const;
  // Whether run a's head comes before run b's: an exhausted run comes after every other, equal
  // keys the earlier run first.
  bool run_less(size_t a, size_t b) const;
  // Builds the tree over every run's first record.
  void build_tree();
  // Plays run `run`'s new head up the tree to the root (after it was the winner).
  void replay(size_t run);
  // Sets every buffered record's prefix, just before the buffer is sorted (only the buffer's own
  // sort reads them). When every text of the first key column starts with the same bytes (as the
  // codes of an indexed column often do), their prefixes would all tie: they are taken from the
  // bytes after the shared ones, which orders those texts alike.
  void set_prefixes();
  // The leading bytes every text of the first key column in the buffer shares (0 without texts),
  // and the first such text (none without texts).
  size_t shared_text_bytes(std::optional<std::string_view>* first) const;
  // Lists the buffered records (their entries lie one after another in the arena's blocks) in
  // records_, in insertion order, for the sort: the list is made once, at its full length, rather
  // than grown record by record while the buffer fills.
  Result<void> list_records();
  // Sorts the buffer; `walk_halves` (the sorted walk reads it, no run is written) lets a buffer
  // of kHalvesMin records or more stay two sorted halves (see sort_buffer_by).
  Result<void> sort_buffer(bool walk_halves);
  // Orders the buffer as a stable sort under `compare` does, `compare` ordering by the prefixes
  // first: a stable radix sort on the prefixes' bytes, then a stable merge sort within each run of
  // equal prefixes.
  // From kHalvesMin records on, through scratch for half of them: each half is sorted apart, then
  // the two are merged. With `walk_halves`, through scratch for a quarter of them: each quarter is
  // sorted apart, the quarters of each half are merged, and the two halves are left apart
  // (split_), the sorted walk taking their records in turn (take_next_of_halves).
  static constexpr size_t kHalvesMin = 1024;
  template <class Compare>
  void sort_buffer_by(const Compare& compare, bool walk_halves);
  // sort_buffer_by's order for the `n` records at `recs`, through `tmp` (room for `n`).
  template <class Compare>
  void sort_range(Buffered* recs, size_t n, Buffered* tmp, const Compare& compare);
  // Merges the sorted records [0, left) and [left, n) of `recs` in place, stably, through `tmp`
  // (room for `left`).
  template <class Compare>
  void merge_halves(Buffered* recs, size_t n, size_t left, Buffered* tmp, const Compare& compare);
  // sort_range's way when the `n` records' prefixes take at most a few hundred values (a GROUP BY
  // key's): the distinct prefixes are put in order and one counting pass moves every record; false,
  // the records as they were, when they take more. `tmp` has room for `n` records.
  template <class Compare>
  bool sort_few_prefixes(Buffered* recs, size_t n, Buffered* tmp, const Compare& compare);
  // The counting pass of sort_few_prefixes over `n` records: when their prefixes take at most
  // kMaxRanked values, the records are put in the stable order of their prefixes (through `tmp`),
  // the length of each run of equal prefixes is written in order to `run_lens` and the number of
  // runs returned; else 0, the records as they were.
  static constexpr size_t kMaxRanked = 256;
  static size_t rank_few_prefixes(Buffered* recs, size_t n, Buffered* tmp, uint32_t* run_lens);
  // Orders `n` records whose key columns before `col` hold equal values and whose prefixes tie
  // (`col` 0: the prefixes of the first column): the columns that hold one value across them are
  // passed over, the next column's prefixes rank them when they take few values, and a merge
  // sort under `compare` orders what the prefixes leave tied. `tmp` has room for `n` records.
  template <class Compare>
  void sort_ties(Buffered* recs, Buffered* tmp, size_t n, size_t col, const Compare& compare);
  // Stable merge sort of `n` records under `compare`, through `scratch` (room for `n`).
  template <class Compare>
  static void merge_sort(Buffered* records, Buffered* scratch, size_t n, const Compare& compare);
  Result<std::optional<Completion>> flush();
  Result<IOResult<void>> init_chunk_heads();
  Result<IOResult<bool>> read_head(size_t chunk);
  Result<void> check_writes() const;
  // The sorted walk of the buffer moves to its next record. Sorted, the records lie in the arena
  // in no order: the one kPrefetchAhead places on is fetched into the cache meanwhile, so that its
  // bytes are there by the time the walk reads them, rather than each record being a cache miss.
  static constexpr size_t kPrefetchAhead = 4;
  static void prefetch_entry(const uint8_t* entry) {
    // Its first 64 bytes, which may span two cache lines: the length, the packed key and the start
    // of the record (mostly the whole of it).
    __builtin_prefetch(entry);
    __builtin_prefetch(entry + 63);
  }
  void take_next_in_memory() {
    if (split_ != 0) return take_next_of_halves();
    const size_t i = next_in_memory_++;
    if (i + kPrefetchAhead < records_.size()) prefetch_entry(records_[i + kPrefetchAhead].entry);
    set_current(bytes_of(records_[i]));
  }
  // take_next_in_memory for a buffer sorted as two halves.
  void take_next_of_halves();
  // The sorted order of a buffer sorted as two halves (split_ not 0): where the walk stands in each
  // half. A walk starts with start_halves, and takes the left half's record unless the right
  // half's comes strictly first (equal keys the earlier half's first, as a stable sort has them),
  // fetching the record kPrefetchAhead places on in that half meanwhile.
  void start_halves();
  // Whether record `r` comes strictly before record `l` in the key order (their whole keys when
  // split_whole_keys_). Mostly their prefixes tell, inline.
  [[gnu::always_inline]] bool sorted_before(const Buffered& r, const Buffered& l) const {
    if (halves_by_prefix_ && r.prefix != l.prefix) return r.prefix < l.prefix;
    return sorted_before_by_keys(r, l);
  }
  bool sorted_before_by_keys(const Buffered& r, const Buffered& l) const;
  void set_current(std::optional<std::span<const uint8_t>> bytes) {
    current_ = bytes;
    current_copy_.reset();
  }

  std::shared_ptr<const std::vector<KeyInfo>> key_infos_;
  size_t key_count_;  // key_infos_->size(), read for every record
  std::shared_ptr<const SortComparators> comparators_;
  bool has_comparators_ = false;  // some key column orders by a comparator of its own
  bool first_prefix_empty_ = false;  // the first key column orders by a comparator of its own
  std::shared_ptr<IO> io_;
  TempStore temp_store_;
  uint64_t memory_budget_;
  size_t chunk_buffer_min_;

  // Declared before everything that takes memory from it, so that it goes last.
  std::shared_ptr<SortMemory> memory_;
  ByteArena arena_;
  size_t buffered_count_ = 0;  // records in the arena
  size_t listed_capacity_ = 0;  // what a vector doubling from kFirstRecords would hold them in (see fits)
  using RecordList = std::vector<Buffered, SortMemoryAllocator<Buffered>>;
  RecordList records_;  // the buffered records, listed when the buffer is sorted
  std::vector<ValueRef> key_scratch_;  // a record's key when the general decoder reads it
  std::vector<uint64_t> types_scratch_;  // the serial types of a record of many values
  uint64_t buffered_bytes_ = 0;  // record bytes, plus their length prefixes in a run
  uint64_t largest_record_ = 0;

  std::optional<TempFile> temp_file_;
  uint64_t bytes_written_ = 0;
  std::vector<SortedChunk> chunks_;
  std::vector<RunHead> heads_;  // one per run
  // The packed keys of the heads: one slot per run and one more, the spare, into which read_head
  // moves a run's previous head (the slots change hands, the bytes stay).
  std::vector<uint8_t> packed_heads_;
  uint8_t* spare_packed_ = nullptr;
  // The tournament tree over the runs: tree_[0] the run whose head comes first, tree_[1..k-1] the
  // runs that lost at each inner node (leaf i, run i, sits at k + i; node p's parent is p / 2).
  std::vector<size_t> tree_;
  std::vector<uint8_t> exhausted_;  // per run: every record taken
  // Per run: the leading bytes (at most kMaxSharedBytes) that every text of its first key column
  // starts with; none when the run holds no such text.
  static constexpr size_t kMaxSharedBytes = 64;
  std::vector<std::optional<std::string>> run_shared_;
  std::optional<std::string> buffer_shared_;  // the same for the buffer, set by set_prefixes
  // The leading bytes every text of the first key column in every run shares: the merge's
  // prefixes leave them out, so that texts which all start alike still differ in their prefixes.
  size_t merge_skip_ = 0;

  std::optional<std::span<const uint8_t>> current_;
  mutable std::optional<ImmutableRecord> current_copy_;
  // The run whose head is the current record: it moves to its next record at the next call of
  // next(), once the current record's bytes (in that run's buffer) are no longer needed.
  std::optional<size_t> owed_run_;
  bool flush_done_ = false;
  SortState sort_state_ = SortState::Start;
  bool reads_issued_ = false;
  std::optional<Completion> pending_io_;
  std::vector<size_t> pending_heads_;  // runs whose first record is still to be read
  size_t next_in_memory_ = 0;  // records the in-memory walk has taken
  // Where the buffer's second sorted half starts in records_ (0: the buffer is one sorted range),
  // whether the halves' prefixes may hold a later key column's (see sort_ties: the halves then
  // meet on their whole keys), and where the walk stands in each half.
  size_t split_ = 0;
  bool split_whole_keys_ = false;
  bool halves_by_prefix_ = false;  // unequal prefixes order two records (no own comparators, no later prefixes)
  const Buffered* walk_left_ = nullptr;
  const Buffered* walk_left_end_ = nullptr;
  const Buffered* walk_right_ = nullptr;
  const Buffered* walk_right_end_ = nullptr;
  // Set by sort_ties when it leaves a later key column's prefix in records it ranked.
  bool later_prefixes_ = false;
};

}  // namespace vantu::core
