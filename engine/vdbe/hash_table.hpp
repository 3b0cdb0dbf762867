// The hash table of a run: the build rows of a hash join (probed by key, with a matched flag per
// row for outer joins) or the set of keys of a DISTINCT (insert_distinct answers whether a key was
// new). Keys are lists of values compared column by column under each column's collation.
//
// Memory. Rows are counted at 16 bytes plus 1 per NULL, 8 per number and the length of every text
// or blob. While the rows fit the memory budget they live in one partition. The first row over the
// budget splits the table into P partitions (P a power of two from 16 to 128, chosen so that one
// partition holds about half the budget) by the top bits of the key hash. From then on whole
// partitions are written to a private temporary file, least recently used first, until the rest
// fits; a partition is read back when a probe, a DISTINCT check or the unmatched scan needs it.
// Build rows arriving for a partition on disk wait in memory and are appended to the file with it.
// The spill file is never waited on in place: a write is submitted and its memory released at once;
// an operation that submitted writes answers I/O pending before it takes its own row (the caller
// runs the I/O and calls again with the same row, which then fits); reading a partition back is one
// chunk read at a time, each answering I/O pending until it arrives, with the progress kept in the
// partition; a read waits first for every write in flight. Such an operation changes nothing the
// caller sees until it answers done, so calling it again after I/O pending is always safe.
// A DISTINCT starts packed: its keys are written one after another into one byte array (an
// integer in as few bytes as it needs) and found through an open-addressed index of 8-byte words
// (the low half of the hash beside the key's offset), about a quarter of the memory of stored rows.
// It keeps no payload and needs no partitions while it fits; the first key over the budget (or
// past 4 GiB of keys) turns it into the stored rows described above, and it goes on from there.
// A DISTINCT whose packed keys outgrow the budget goes on paged instead (while its keys keep one
// width): the keys move into pages of about kPageBytes, found through a directory indexed by the
// top bits of the hash (a page splits in two by the next bit when it fills; the directory doubles
// when a page already uses all its bits), and the pages live in the spill file behind a cache of
// budget / kPageBytes pages (least recently used written out first). A check reads at most one
// page, so its cost stays bounded whatever the input, and the memory held stays near the budget.
// Stored rows (below) serve a DISTINCT only when its keys change width while still packed, or when
// it has no spill file; a paged DISTINCT refuses a key of another width as an internal error.
// A paged DISTINCT keeps a filter of every key it holds in memory (Bloom filters of about a byte a
// key, a new one twice as large when the last fills, while they take at most three quarters of the
// budget; the last one takes the room left and three times its usual keys before the filters go):
// a key the filter has never seen is new without a page read, and when its page is not
// cached it waits in a batch in memory (found through an index of its own) until the batch fills
// (a quarter of the budget); the batch then goes into the pages in hash order, so that each page
// read and written takes several keys. While
// the pages fit the budget beside the filters and the batch the cache holds them all; past that the
// filters' bytes come out of the cache, down to a quarter of the budget.
// A counted DISTINCT (count_at_end: one key column, only the number of distinct non-NULL keys is
// wanted, at the end) does not page: once its packed keys outgrow the budget it answers "seen" for
// every later key and keeps them in a set of half the budget, each key beside its hash; a full set
// is written out into 64 buckets by the top hash bits (a bucket's entries gather in memory until
// they fill a block, a quarter of its share of the other half, which goes to the spill file as one
// chunk of whole entries; a block is at least 512 bytes where the share holds that, each block being
// a system call to write and one to read, and a budget too small for 64 such shares takes fewer
// buckets, down to two). At the end each bucket is
// read back into an empty set, which counts its keys, or, when they outgrow the budget again,
// splits them the same way by the next hash bits (one to six, or to the fewer a small budget takes: as few as should make each part fit). Equal keys share a hash, so they meet in one
// bucket; each key is written once a set flush, and a check never reads the file. So that the file
// grows with the distinct keys rather than with the rows, a bucket whose bytes in the file reach
// twice what it held after its last compaction (or after a compaction that found too many keys) is
// compacted after the flush: read back into the emptied set, then written again once a key, into
// the blocks its old chunks (and those of earlier compactions) freed before any appended. Blocks
// appended to the file are gathered in memory (up to an eighth of the budget, at most 32 KiB) and
// written together. The set
// holds the bucket's keys only while they fit it; else the bucket stays as it was.
// A DISTINCT never reads a partition back whole: a partition on disk is a hash file of its own,
// its rows grouped into slots by the hash bits after the partition's (a slot about kSlotBytes of
// rows), so a check reads one slot and new keys wait in memory, chained, until they are written
// to their slots. The slot directory doubles as the partition grows; a slot that still holds its
// siblings' rows, or has gathered many small chunks, is rewritten on its own when next read. Every
// check thus reads a bounded number of bytes, whatever the size of the input.
// A join's probe rows whose partition is on disk are set aside (in memory, appended to the file
// when they outgrow the budget) and joined in a grace pass after the probe loop: each such
// partition is read back once and its probe rows replayed against it. The file is removed with
// the table (clear, or dropping it).
//
// Invariants:
//   1. Keys that compare equal hash equal: texts hash through their collation's folding (ASCII
//      case for NOCASE, trailing spaces for RTRIM; locale collations hash every text alike),
//      numbers by value (an integral float hashes as the integer). The seed is drawn once per
//      process.
//   2. The table owns copies of its keys and payloads; the caller's values are only borrowed.
//   3. A partition's bucket array doubles whenever its rows outnumber twice the buckets, so a chain
//      stays short however large the build; rows keep their insertion order within a chain, also
//      when a partition is read back.
//   4. A join key holding NULL never matches; DISTINCT treats two NULLs as equal.
//   5. Matched flags stay in memory while their partition is on disk.
// Owned by one program state; one thread at a time.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/error.hpp"
#include "engine/types/io_result.hpp"
#include "engine/io/temp_file.hpp"
#include "engine/translate/collate.hpp"
#include "engine/types/value.hpp"

namespace vantu::core {

// One stored row: its key hash, the build row's rowid (0 for DISTINCT), its keys and payload.
struct HashEntry {
  uint64_t hash = 0;
  int64_t rowid = 0;
  std::vector<Value> key_values;
  std::vector<Value> payload_values;
};

// Tests only: caps the memory budget of every table created from now on (0: no cap), so that small
// statements spill. Process-wide.
void set_hash_table_budget_cap_for_testing(size_t bytes);
size_t hash_table_budget_cap_for_testing();

// The bytes a row counts against the memory budget.
size_t entry_mem_size(const HashEntry& e);

struct HashTableConfig {
  size_t initial_buckets = 1024;
  std::vector<CollationSeq> collations;
  bool track_matched = false;
  // Bytes of rows held in memory; without an I/O back end the table never spills.
  size_t mem_budget = std::numeric_limits<size_t>::max();
  std::shared_ptr<IO> io;
  TempStore temp_store = TempStore::Default;
  // A fixed number of partitions (a power of two) instead of the computed one.
  std::optional<size_t> partition_count;
  // A DISTINCT of one key column whose caller needs only the number of distinct non-NULL keys, at
  // the end (count(DISTINCT x)): past the budget it counts them at the end (see counted_extra).
  bool count_at_end = false;
};

class HashTable {
 public:
  explicit HashTable(std::vector<CollationSeq> collations) : HashTable(make_config(std::move(collations))) {}
  explicit HashTable(HashTableConfig config);

  // ---- DISTINCT ----
  // Inserts the key when no equal key is present; true when it was new.
  Result<IOResult<bool>> insert_distinct(std::span<const ValueRef> key);

  // A table made with count_at_end, once its keys outgrow the budget, answers "seen" for every
  // later key without telling whether it was; the distinct non-NULL keys it has answered "seen"
  // for are then counted here, once, at the end of the keys (I/O pending while the spill file is
  // read; call again). 0 while the keys fit, and after the count was taken.
  Result<IOResult<int64_t>> counted_extra();

  // ---- join build ----
  // Stores a build row. A row whose key holds NULL can never match: it is dropped unless the
  // table tracks matches (an outer join still produces it as unmatched).
  // On I/O pending the row was not stored: call again with it.
  Result<IOResult<void>> insert(int64_t rowid, std::vector<Value> key_values, std::vector<Value> payload_values);
  // Ends the build once every spill write has landed; probing may begin. A write that failed is
  // the build's error.
  Result<IOResult<void>> finalize_build();
  bool probing() const { return probing_; }

  // ---- join probe ----
  // The first stored row whose keys equal `key` (none when a key is NULL); the next ones through
  // next_match. Returned entries stay valid until the table changes.
  Result<IOResult<const HashEntry*>> probe(std::span<const ValueRef> key);
  const HashEntry* next_match();
  // Marks the entry last returned by probe or next_match as matched.
  void mark_current_matched();
  // A probe pass begins: matched flags cleared, probe rows set aside by an earlier pass (one left
  // early) dropped.
  void begin_probe_pass();
  // Walks the entries never marked matched, partition by partition in insertion order:
  // begin_unmatched, then next_unmatched until none. Outside the grace pass the partitions that
  // hold set-aside probe rows are skipped (their turn comes in the grace pass); during it only
  // the current grace partition is walked.
  void begin_unmatched();
  Result<IOResult<const HashEntry*>> next_unmatched();

  // ---- grace pass ----
  // During a probe pass, a probe row whose partition is on disk is not probed: its rowid and keys
  // are set aside (true) and joined later with the partition loaded once. False: probe it now.
  Result<IOResult<bool>> defer_if_spilled(std::span<const ValueRef> key, int64_t probe_rowid);
  // After the probe loop: whether probe rows were set aside; starts the pass over their
  // partitions, in partition order.
  bool grace_begin();
  // Loads the current grace partition's build rows and its set-aside probe rows; false when no
  // partition is left.
  Result<IOResult<bool>> grace_load_current_partition();
  // The next set-aside probe row of the current partition (its rowid and keys), or none.
  const HashEntry* grace_next_probe();
  // Drops the current partition's probe rows and moves on; false (the pass is over) when none is
  // left.
  bool grace_advance_partition();
  bool in_grace_pass() const { return grace_pos_ < grace_parts_.size(); }

  // Empties the table (keeping its configuration, dropping its spill file) for a new build or
  // DISTINCT pass.
  void clear();
  size_t size() const;
  size_t partition_count() const { return parts_.size(); }
  size_t mem_used() const { return mem_used_ + packed_bytes() + paged_cache_bytes() + count_bytes(); }
  // Whether rows have been written to the spill file, and the directory holding it (empty when
  // none or in memory).
  bool spilled() const { return spill_end_ + count_stage_.size() > 0; }
  std::string spill_dir() const { return spill_ ? spill_->dir_path() : std::string(); }
  // Bytes read back from the spill file since the table was made or cleared.
  uint64_t spill_bytes_read() const { return spill_bytes_read_; }
  // The length of the spill file (0 before it is made).
  uint64_t spill_file_bytes() const { return spill_end_; }

  // The longest bucket chain over the partitions in memory: what a probe may have to walk.
  size_t longest_chain() const;

  uint64_t hash_key(std::span<const ValueRef> key) const;
  bool keys_equal(std::span<const Value> stored, std::span<const ValueRef> key) const;

 private:
  static HashTableConfig make_config(std::vector<CollationSeq> collations) {
    HashTableConfig c;
    c.collations = std::move(collations);
    return c;
  }
  static constexpr uint32_t kNone = UINT32_MAX;
  // A write of the spill file in flight: its completion and whether it failed.
  struct Write {
    Completion completion;
    std::shared_ptr<bool> failed;
  };
  // Chunks of the spill file read back one at a time: the next chunk, and the read in flight with
  // its buffer and the length it delivered (-1: failed).
  struct ChunkRead {
    size_t next = 0;
    std::optional<Completion> in_flight;
    std::shared_ptr<Buffer> buffer;
    std::shared_ptr<int64_t> got;
  };
  // Rows of chunks read back: the rows so far and their bytes.
  struct ChunkReader : ChunkRead {
    std::vector<HashEntry> rows;
    size_t bytes = 0;
  };
  // A DISTINCT check reading a slot's chunks (`slot`: whose): each chunk is searched as it lands;
  // whether the key was found, and the slot's own rows when it is to be written again.
  struct SlotReader : ChunkRead {
    size_t slot = SIZE_MAX;
    bool found = false;
    std::vector<uint8_t> own;
  };
  // A DISTINCT partition's slot on disk: its chunks, whether they still hold rows of sibling
  // slots (written before the directory doubled), and the room of the file it owns for its next
  // rewrite (its offset and size; none while shared).
  struct Slot {
    std::vector<std::pair<uint64_t, uint64_t>> chunks;
    bool shared = false;
    uint64_t room_at = 0;
    uint64_t room = 0;
  };
  static constexpr uint64_t kSlotBytes = 4096;
  static constexpr size_t kMaxSlotChunks = 4;
  struct Partition {
    std::vector<HashEntry> entries;  // resident: every row; on disk: the rows not yet written
    std::vector<uint32_t> buckets, tails, next_in_chain;  // chains over entries, while resident
    std::vector<bool> matched;
    size_t count = 0;       // rows, wherever they are
    size_t persisted = 0;   // leading rows already in the spill file
    std::vector<std::pair<uint64_t, uint64_t>> chunks;  // (offset, length) in the spill file
    size_t mem_bytes = 0;   // bytes of the rows in `entries`
    bool resident = true;
    ChunkReader load;  // reading the partition back
    uint64_t last_use = 0;
    // Probe rows set aside for the grace pass: those in memory, and (offset, length) of those
    // written to the spill file.
    std::vector<HashEntry> deferred;
    std::vector<std::pair<uint64_t, uint64_t>> deferred_chunks;
    size_t deferred_count = 0;
    size_t deferred_bytes = 0;
    // DISTINCT on disk: the slot directory (2^slot_bits slots), the bytes of its rows, and the
    // slot being read.
    std::vector<Slot> slots;
    unsigned slot_bits = 0;
    uint64_t disk_bytes = 0;
    SlotReader slot_read;
  };

  // ---- packed DISTINCT ----
  // Whether the packed key at `base + offset` equals `key`; packed_values_equal compares the values
  // of `key` from `i` on with the packed values from `base + at` on.
  bool packed_key_equals(const uint8_t* base, size_t offset, std::span<const ValueRef> key) const;
  bool packed_values_equal(const uint8_t* base, size_t at, size_t i, std::span<const ValueRef> key) const;
  // Appends `key` packed to `out`.
  static void pack_key(std::vector<uint8_t>& out, std::span<const ValueRef> key);
  // Reads the packed key at `base + at` into `out` (views into the packed bytes); the offset after it.
  static size_t unpack_key(const uint8_t* base, size_t at, std::vector<ValueRef>& out);
  // Doubles the packed index.
  void grow_packed_index();
  size_t packed_bytes() const {
    return packed_keys_.capacity() + packed_index_.size() * sizeof(uint64_t) + packed_slots_.capacity() * sizeof(uint32_t);
  }
  // Moves every packed key into stored rows of the one partition; packing ends.
  void unpack_all();
  // Whether the table has held only packed keys since it was made or last cleared, its index
  // still at its first size: clearing it then only empties the slots in use.
  bool only_packed_since_clear() const;

  // ---- paged DISTINCT ----
  // A page: where the file keeps it (offset, room, bytes written; on_disk once written), its
  // entries, the hash bits its keys share (depth) and its cache slot (kNone: not cached).
  // An entry is the low byte of its hash, its packed key's length and the packed key.
  static constexpr size_t kPageBytes = 1024;
  static constexpr unsigned kMaxPagedDepth = 30;
  // The buffer of a cache slot: a full page and room for one more short entry, the one that makes
  // it split (a longer entry grows the buffer for the moment; paged_fit gives the room back).
  static constexpr size_t kSlotCapacity = kPageBytes + 64;
  struct PagedPage {
    uint64_t at = 0;
    uint32_t room = 0;
    uint32_t disk_len = 0;
    uint32_t count = 0;
    uint32_t cached = kNone;
    uint8_t depth = 0;
    bool on_disk = false;
  };
  // A cache slot: the page it holds (kNone: free), its bytes, whether they differ from the file's,
  // and whether it was used since the clock hand last passed.
  struct PagedSlot {
    uint32_t page = kNone;
    std::vector<uint8_t> bytes;
    bool dirty = false;
    bool used = false;
  };
  // Moves every packed key into pages; packing ends and paging begins.
  Result<void> page_all();
  // Checks (and inserts when new) `key`, whose hash_key is `key_hash`, in its page.
  Result<IOResult<bool>> paged_insert(uint64_t key_hash, std::span<const ValueRef> key);
  // The cache slot holding `page`, read from the file when not cached.
  Result<IOResult<uint32_t>> paged_load(uint32_t page);
  // A free cache slot, writing out the least recently used page when every slot is taken.
  Result<uint32_t> paged_free_slot(uint32_t keep);
  Result<void> paged_write_out(uint32_t slot);
  // Whether a cached page is to split.
  bool paged_needs_split(uint32_t page) const;
  // Gives a slot's buffer back its usual capacity when it has grown past it.
  static void paged_fit(PagedSlot& slot);
  // Writes a page's bytes over its room in the file, or appended with room to grow.
  Result<void> paged_write_page(uint32_t page, const std::vector<uint8_t>& bytes);
  // Splits `page` by its next hash bit (doubling the directory when needed); false when it cannot.
  Result<bool> paged_split(uint32_t page, uint64_t h);
  size_t paged_dir_index(uint64_t h) const { return paged_depth_ == 0 ? 0 : size_t(h >> (64 - paged_depth_)); }
  size_t paged_cache_bytes() const;
  // Appends the entry of packed key `key` (`len` bytes, page hash `h`) to its page, splitting it
  // when full; I/O pending while the page is read. `key` may be paged_scratch_ (a split closes the
  // page up in place and leaves it alone).
  Result<IOResult<void>> paged_append(uint64_t h, const uint8_t* key, size_t len);
  // The filter: whether a key of page hash `h` may be held; adding one.
  bool paged_filter_may_hold(uint64_t h) const;
  void paged_filter_add(uint64_t h);
  // Gives the cache the slots paged_cache_slots names, writing out the pages of slots it drops.
  Result<void> paged_fit_cache();
  // The batch of new keys: whether it holds `key`; adding one; writing it into the pages.
  bool paged_batch_holds(uint64_t h, std::span<const ValueRef> key) const;
  void paged_batch_add(uint64_t h, std::span<const ValueRef> key);
  void paged_batch_start_flush();
  Result<IOResult<void>> paged_batch_flush();
  // The cache slots for `pages` pages: all of them while they fit the budget, else what the
  // budget leaves beside the filters and the batch.
  size_t paged_cache_slots(size_t pages) const;
  size_t paged_batch_bytes() const {
    return paged_batch_keys_.capacity() + paged_batch_.capacity() * sizeof(paged_batch_[0]) +
           paged_batch_index_.size() * sizeof(uint32_t);
  }

  // ---- counted DISTINCT ----
  // The keys of a counted set go, past the budget, into buckets of the spill file by their hash
  // (kCountBits bits, then up to kCountBits more a level); each bucket is deduplicated on its own
  // at the end, and split again the same way when its keys outgrow the budget.
  static constexpr unsigned kCountBits = 6;
  // The smallest block a bucket writes while its share of the budget allows it (each block is a
  // system call to write and one to read back): a small budget takes fewer buckets a level, down to
  // two, so that each share keeps a block of this size.
  static constexpr size_t kCountMinBlock = 512;
  // The bits a level splits by at most: kCountBits, fewer for a small budget.
  unsigned count_max_bits() const;
  struct CountBucket {
    std::vector<std::pair<uint64_t, uint64_t>> chunks;
    std::vector<uint8_t> pending;  // entries not yet written
    unsigned depth = 0;            // leading hash bits its keys share
    uint64_t disk = 0;             // bytes of its chunks
    uint64_t limit = 0;            // disk bytes from which it is compacted (0: the first flush sets it)
  };
  // Counting begins: the packed keys go to the top buckets, the set starts again holding entries.
  Result<void> count_begin();
  // Adds a key (its hash, its values, its packed bytes) to the set unless held. A full set is
  // flushed first when `may_flush`; else the key is not taken and the answer is false.
  Result<bool> count_take(uint64_t h, std::span<const ValueRef> key, const uint8_t* packed, size_t len,
                          bool may_flush = true);
  // Compacts the buckets queued by the last flush of the set (which must be empty), one read at a
  // time; I/O pending while a read is in flight.
  Result<IOResult<void>> count_compact();
  // Writes a bucket's entries in blocks, each into a free block of the file if any, else appended:
  // all of them, or only those that fill blocks. The bytes written (whole entries).
  Result<size_t> count_store(CountBucket& b, const std::vector<uint8_t>& bytes, bool all);
  uint64_t count_block_bytes() const;
  // Writes every key of the set into the buckets of count_level_, and empties the set.
  Result<void> count_flush_set();
  // Writes a bucket's pending entries: all of them, or only the blocks they fill.
  Result<void> count_write(CountBucket& b, bool all = true);
  // Submits the staged appended blocks as one write (nothing when none is staged).
  Result<void> count_write_stage();
  void count_reset_set();
  // The bytes the counted DISTINCT's buckets hold in memory: their pending entries and chunk lists.
  size_t count_bytes() const;
  // Makes the 2^count_bits_ buckets of count_level_.
  void count_open_level();

  CollationSeq collation_at(size_t i) const { return i < collations_.size() ? collations_[i] : CollationSeq::Binary(); }
  size_t part_of(uint64_t hash) const { return parts_.size() == 1 ? 0 : static_cast<size_t>(hash >> shift_); }
  Result<IOResult<void>> add_entry(HashEntry& e);
  static void link(Partition& p, uint32_t idx);
  static void rebuild_chains(Partition& p, size_t min_buckets);
  const HashEntry* scan_chain(uint32_t from);
  void split(size_t incoming);
  Result<IOResult<void>> make_resident(size_t p);
  Result<void> write_out(size_t p);
  // DISTINCT: writes a partition's rows in memory to their slots.
  Result<void> write_out_slots(size_t p);
  size_t slot_of(const Partition& p, uint64_t hash) const;
  // DISTINCT: whether the slot of `hash` on disk holds a key equal to `key`.
  Result<IOResult<bool>> find_on_disk(size_t p, uint64_t hash, std::span<const ValueRef> key);
  // Reads `chunks` from r.next on, one read in flight at a time; each landed chunk's bytes go to
  // `take`, which answers whether to go on (or fails). I/O pending while a read or a write it must
  // follow is in flight.
  template <class Take>
  Result<IOResult<void>> read_chunk_by_chunk(const std::vector<std::pair<uint64_t, uint64_t>>& chunks, ChunkRead& r,
                                             Take&& take);
  // Submits one write of `bytes` at the end of the spill file; its (offset, length).
  // at: over bytes already in the file; else appended, followed by zeros up to `reserve` bytes.
  Result<std::pair<uint64_t, uint64_t>> submit_spill_write(const std::vector<uint8_t>& bytes,
                                                           std::optional<uint64_t> at = std::nullopt,
                                                           uint64_t reserve = 0);
  Result<std::pair<uint64_t, uint64_t>> append_to_spill(const std::vector<HashEntry>& rows, size_t from);
  // The first write still in flight (none when every one has landed); a failed write is an error.
  Result<std::optional<Completion>> unfinished_write();
  // Pending I/O for the writes this operation submitted, or none when they have all landed.
  Result<std::optional<Completion>> wait_for_writes(uint64_t writes_before);
  Result<IOResult<void>> read_chunks(const std::vector<std::pair<uint64_t, uint64_t>>& chunks, ChunkReader& r);
  Result<void> flush_deferred();
  void drop_deferred();
  // Writes partitions out until `incoming` more bytes fit: the largest first while building (so
  // that few partitions go to disk), the least recently used when reading back.
  Result<void> evict_to_fit(size_t keep, size_t incoming, bool largest_first);

  std::vector<CollationSeq> collations_;
  bool track_matched_ = false;
  size_t initial_buckets_ = 1024;
  size_t mem_budget_;
  std::shared_ptr<IO> io_;
  TempStore temp_store_;
  std::optional<size_t> fixed_partitions_;

  std::vector<Partition> parts_;
  unsigned shift_ = 0;
  size_t mem_used_ = 0;
  uint64_t clock_ = 0;
  std::optional<TempFile> spill_;
  uint64_t spill_end_ = 0;
  std::vector<Write> writes_;
  uint64_t writes_submitted_ = 0;
  bool probing_ = false;
  bool distinct_ = false;  // the table serves a DISTINCT (its spilled partitions are slotted)
  // The packed DISTINCT: keys, index words (0: empty; else the low 32 bits of the hash above the
  // key's offset plus one), keys held, and whether packing is still on (until the first key that
  // does not fit; every table starts packed, a join's table stops at its first row).
  std::vector<uint8_t> packed_keys_;
  std::vector<uint64_t> packed_index_;
  // The index slots in use while packing, so that emptying the table (a DISTINCT aggregate's set,
  // once per group) costs what the group put in rather than the whole index.
  std::vector<uint32_t> packed_slots_;
  size_t packed_count_ = 0;
  size_t packed_width_ = 0;
  bool packing_ = true;
  uint64_t spill_bytes_read_ = 0;
  // The paged DISTINCT: on once the packed keys outgrow the budget; its directory (2^depth page
  // numbers), pages, cache slots with their clock hand, keys held, and the page read in flight.
  bool paged_ = false;
  std::vector<uint32_t> paged_dir_;
  unsigned paged_depth_ = 0;
  std::vector<PagedPage> paged_pages_;
  std::vector<PagedSlot> paged_slots_;
  size_t paged_hand_ = 0;
  size_t paged_count_ = 0;
  std::vector<uint8_t> paged_scratch_;
  std::vector<std::pair<uint64_t, uint64_t>> paged_read_chunks_;
  ChunkRead paged_read_;
  uint32_t paged_read_page_ = kNone;
  // The filters (64-bit words, each key setting four bits of one word; `keys` added to the last),
  // off for good once they would outgrow the budget. The batch: each key's page hash and the
  // offset of its packed key in paged_batch_keys_, an open-addressed index of batch positions
  // plus one (valid while not flushing), and the flush's progress through the batch sorted by hash.
  std::vector<std::vector<uint64_t>> paged_filters_;
  size_t paged_filter_keys_ = 0;
  bool paged_filter_off_ = false;
  // The last filter is in use: it takes keys past the usual density, then the filters go.
  bool paged_filter_last_ = false;
  struct BatchKey {
    uint64_t hash;
    uint32_t at;
    uint32_t len;
  };
  std::vector<BatchKey> paged_batch_;
  std::vector<uint8_t> paged_batch_keys_;
  std::vector<uint32_t> paged_batch_index_;
  bool paged_flushing_ = false;
  size_t paged_flush_pos_ = 0;
  // The counted DISTINCT: whether it was asked for, whether the keys went past the budget (the
  // set then keeps each key's hash before it), the non-NULL keys answered new, the buckets keys go
  // to now (at count_parent_depth_ + count_bits_ bits), whether the set being read split, the
  // buckets left to count with the one being read, the distinct keys counted, and the end reached.
  bool count_at_end_ = false;
  bool counting_ = false;
  int64_t counted_new_ = 0;
  std::vector<CountBucket> count_level_;
  unsigned count_parent_depth_ = 0;
  unsigned count_bits_ = kCountBits;
  bool count_split_ = false;
  bool count_finishing_ = false;
  bool count_reading_ = false;
  bool count_done_ = false;
  std::vector<CountBucket> count_stack_;
  CountBucket count_bucket_;
  ChunkRead count_read_;
  int64_t count_total_ = 0;
  // The compaction of buckets while keys arrive: the buckets of count_level_ to compact (the last
  // one first), whether one is being read, whether its keys outgrew the set, its read, and the
  // blocks of the file freed by compactions (offsets).
  std::vector<size_t> count_compact_queue_;
  bool count_compacting_ = false;
  bool count_compact_full_ = false;
  size_t count_compact_seen_ = 0;  // entries of the bucket taken into the set so far
  ChunkRead count_compact_read_;
  std::vector<uint64_t> count_free_;
  // Blocks appended to the file wait here, at the offsets already given them after spill_end_, and
  // go out as one write when they fill it (or before the file is read), instead of a write each.
  std::vector<uint8_t> count_stage_;
  std::vector<uint8_t> count_scratch_;  // a key being packed for the set
  std::vector<ValueRef> count_refs_;
  // The probe in progress: its keys (owned copies, which keep their buffers for the next probe),
  // views of them, its hash, and the entry last returned (kNone: none).
  std::vector<Value> probe_keys_;
  std::vector<ValueRef> probe_views_;
  uint64_t probe_hash_ = 0;
  size_t current_part_ = 0;
  uint32_t current_ = kNone;
  size_t unmatched_part_ = 0, unmatched_pos_ = 0;
  // Probe rows set aside in memory (bytes), the grace pass's partitions and position in them, the
  // current partition's set-aside rows and the next one to replay.
  size_t deferred_mem_ = 0;
  std::vector<size_t> grace_parts_;
  size_t grace_pos_ = 0;
  std::vector<HashEntry> grace_rows_;
  size_t grace_row_pos_ = 0;
  ChunkReader grace_reader_;
};

}  // namespace vantu::core
