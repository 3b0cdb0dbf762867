// The coordination file through which several processes share one database's write-ahead log
// (the database path followed by "-vshm"), and one process's mapping of it
// (`MappedSharedWalCoordination`).
//
// Layout (little-endian; S reader slots, a multiple of 64; the database uses 64):
//   0..191      header: magic "VSHMWAL\0", version 1, sizes, frame-index length and overflow
//               flag, the sequence word, the published log state (56..115), the durable backfill
//               proof (116..171), the writer and checkpoint owner words (176, 184)
//   192..       free bitmap (S/64 words), slot frames (S words), slot owners (S words), reserved
//   base_len    = 192 + 24·S + S/4 rounded up to 4096; then 1..64 frame-index blocks of 81,920
//               bytes: 4096 entries (page u64, frame u64), then 8192 u16 hash slots
// Byte locks on the file: 0 presence (shared while mapped), 1 writer, 2 checkpoint, 3+i slot i,
// 3+S registration (shared while a reader claims and validates a slot, exclusive while the log
// restarts, so that no reader of the old log slips in between a restart's probe and its publishing).
//
// Invariants:
//   1. The published state (56..115) is written only under the sequence word (odd while being
//      written) and read only through it, so a reader never sees half a commit.
//   2. Frame-index entries are appended in rising frame order; only the holder of the writer
//      lock appends. The length is advanced only after the entry and its hash slot are written.
//   3. A reader slot is in use exactly while its byte lock is held by a live mapping; a slot whose
//      free bit is clear but whose byte can be locked belongs to a dead process and is reclaimed.
//   4. The presence lock is never dropped and re-taken: an opener alone converts its exclusive
//      hold to a shared one atomically, so a concurrent opener never also believes it is alone.
// Ownership: one mapping per coordination file per process (opening a second is refused); all
// connections of the process share it. Thread-safety: every operation from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/io/io.hpp"
#include "engine/storage/wal/wal_format.hpp"

namespace vantu::core::storage::wal {

inline constexpr uint64_t kShmMagic = 0x004C41574D485356ull;  // "VSHMWAL\0"
inline constexpr uint32_t kShmVersion = 1;
inline constexpr uint32_t kShmHeaderSize = 192;
inline constexpr uint32_t kShmBlockEntries = 4096;
inline constexpr uint32_t kShmHashSlots = 8192;
inline constexpr uint32_t kShmMaxBlocks = 64;
inline constexpr uint32_t kShmIndexCapacity = kShmBlockEntries * kShmMaxBlocks;  // 262,144
inline constexpr uint64_t kShmBlockBytes = uint64_t(kShmBlockEntries) * 16 + uint64_t(kShmHashSlots) * 2;  // 81,920
inline constexpr uint32_t kShmDefaultSlots = 64;

// The file's length before its frame-index blocks.
uint64_t shm_base_len(uint32_t slot_count);

// The published log state, read or written as one value.
struct SharedWalCoordinationHeader {
  uint64_t max_frame = 0;
  uint64_t nbackfills = 0;
  uint64_t transaction_count = 0;
  uint64_t visibility_generation = 0;
  uint32_t checkpoint_seq = 0;
  uint32_t checkpoint_epoch = 0;
  uint32_t page_size = 0;
  uint32_t salt_1 = 0;
  uint32_t salt_2 = 0;
  uint32_t checksum_1 = 0;
  uint32_t checksum_2 = 0;
  uint32_t reader_slot_count = 0;
  bool operator==(const SharedWalCoordinationHeader&) const = default;
  // Nothing was ever published (every field but the slot count is zero).
  bool is_fresh() const;
  std::string debug_string() const;
};

// Who holds a lock or slot: process id × 2^32 + a per-process instance number (never 0).
struct SharedOwnerRecord {
  uint64_t value = 0;
  static SharedOwnerRecord next_for_this_process();
  bool operator==(const SharedOwnerRecord&) const = default;
};

struct SharedReaderSlot {
  uint32_t slot_index = 0;
  uint64_t max_frame = 0;
  SharedOwnerRecord owner;
  bool operator==(const SharedReaderSlot&) const = default;
};

enum class SharedWalCoordinationOpenMode : uint8_t { Exclusive, MultiProcess };

// Something the mapping keeps alive with itself (the lock guard against foreign processes).
class SharedWalAttachment {
 public:
  virtual ~SharedWalAttachment() = default;
};

class MappedSharedWalCoordination {
 public:
  // Opens the file, creating and initializing it when needed. An opener that finds no other
  // process keeps the presence lock exclusively until `finish_exclusive_open`.
  static Result<std::shared_ptr<MappedSharedWalCoordination>> create_or_open(IO& io, std::string_view path,
                                                                             uint32_t slot_count = kShmDefaultSlots);
  // Opens an existing valid file without changing it; none when it does not exist.
  static Result<std::optional<std::shared_ptr<MappedSharedWalCoordination>>> open_existing(
      IO& io, std::string_view path, uint32_t slot_count = kShmDefaultSlots);
  // Whether another process has the file at `path` open (its presence lock is held); false when
  // the file does not exist. Takes no lock that outlives the call.
  static Result<bool> is_in_use_by_another_process(IO& io, std::string_view path);

  ~MappedSharedWalCoordination();
  MappedSharedWalCoordination(const MappedSharedWalCoordination&) = delete;
  MappedSharedWalCoordination& operator=(const MappedSharedWalCoordination&) = delete;

  SharedWalCoordinationOpenMode open_mode() const { return open_mode_; }
  // The opener was alone and still holds the presence lock exclusively.
  bool holds_presence_exclusively() const;
  // Turns the exclusive presence hold into a shared one, atomically.
  Result<void> finish_exclusive_open();
  uint64_t base_len() const { return base_len_; }
  uint32_t slot_count() const { return slot_count_; }
  SharedOwnerRecord owner_record() const { return owner_record_; }
  std::string debug_string() const;
  void attach(std::unique_ptr<SharedWalAttachment> a) { attachments_.push_back(std::move(a)); }

  // ---- Published state ----
  SharedWalCoordinationHeader snapshot() const;
  // Replaces the published state (all but the slot count) under the sequence word.
  void publish(const SharedWalCoordinationHeader& h);
  // Reads the state and writes back what `edit` makes of it, as one step under the sequence word.
  template <class F>
  void update(F&& edit) {
    const uint64_t seq = begin_write();
    SharedWalCoordinationHeader h = read_fields();
    edit(h);
    write_fields(h);
    end_write(seq);
  }
  uint32_t published_checkpoint_epoch() const;

  // ---- Cross-process writer and checkpoint locks ----
  bool try_acquire_writer(SharedOwnerRecord owner) { return try_acquire_byte(1, kWriterOwnerOffset, writer_held_, owner); }
  void release_writer(SharedOwnerRecord owner) { release_byte(1, kWriterOwnerOffset, writer_held_, owner); }
  bool try_acquire_checkpoint(SharedOwnerRecord owner) {
    return try_acquire_byte(2, kCheckpointOwnerOffset, checkpoint_held_, owner);
  }
  void release_checkpoint(SharedOwnerRecord owner) { release_byte(2, kCheckpointOwnerOffset, checkpoint_held_, owner); }
  bool byte_lock_is_held(uint64_t byte, bool held_by_this_mapping) const;
  bool writer_or_checkpoint_lock_active() const;

  // ---- Reader slots ----
  // Registration against restarts: readers hold it shared while claiming and validating a slot;
  // a restart holds it exclusively. Counted within the process (the byte lock is one per mapping).
  bool enter_registration();
  void leave_registration();
  bool try_exclude_registrations();
  void end_exclude_registrations();
  // Registers a snapshot at `max_frame`: shares this process's slot for the same frame, or claims
  // a free one (reclaiming slots of dead processes when none is free). None when every slot is in
  // use by live processes.
  std::optional<SharedReaderSlot> register_snapshot(uint64_t max_frame);
  // Drops one reference to the registration; its slot is freed at zero.
  void unregister_reader_for_snapshot(const SharedReaderSlot& slot);
  // Moves this process's sole registration `slot` to `new_frame` (after its own log restart).
  SharedReaderSlot repin_sole_registration(const SharedReaderSlot& slot, uint64_t new_frame);
  // References to the registration of `slot` held in this process (0 when none).
  uint32_t registration_refs(const SharedReaderSlot& slot) const;
  // The smallest frame pinned by an active slot, reclaiming dead ones on the way; `ignore` is a
  // slot of this process left out of the answer. With `frames_only`, slots pinning 0 (readers of
  // the database file alone) are left out too.
  std::optional<uint64_t> min_active_reader_frame(std::optional<uint32_t> ignore = std::nullopt,
                                                  bool frames_only = false);
  // Frees every slot not held by a live mapping and clears both owner words (an opener alone).
  void reset_unheld_slots();
  uint64_t slot_frame(uint32_t i) const;
  bool slot_is_free(uint32_t i) const;

  // ---- Frame index ----
  void record_frame(uint64_t page, uint64_t frame);
  // The newest indexed frame of `page` that is at most `upper`, when it is at least `lower`.
  std::optional<uint64_t> find_frame(uint64_t page, uint64_t lower, uint64_t upper) const;
  std::vector<std::pair<uint64_t, uint64_t>> iter_latest_frames(uint64_t min_frame, uint64_t max_frame) const;
  // Every indexed (page, frame) whose frame is at most `max_frame`, in frame order.
  std::vector<std::pair<uint64_t, uint64_t>> entries_up_to_frame(uint64_t max_frame) const;
  // The index holds as many entries as it can: one more overflows it.
  bool index_full() const;
  // Tests: the index of this mapping overflows after `entries` entries (at most its capacity).
  void limit_index_for_testing(uint32_t entries);
  void rollback_frames(uint64_t max_frame);
  void discard_frame_index();
  bool index_overflowed() const;
  uint32_t index_len() const;
  uint32_t active_blocks() const;

  // ---- Durable backfill proof ----
  void clear_backfill_proof();
  void write_backfill_proof(uint64_t nbackfills, const SharedWalCoordinationHeader& at, DatabaseIdentity identity);
  bool validate_backfill_proof(const SharedWalCoordinationHeader& state, DatabaseIdentity identity) const;
  // Removes a proof that is not internally consistent; true when it removed one.
  bool sanitize_backfill_proof_for_exclusive_open();
  Result<Completion> sync(SyncKind kind);

  // ---- Presence ----
  // True when no other process has the file open (probed without giving up this mapping's hold).
  bool is_alone() const;

 private:
  static constexpr uint64_t kSeqOffset = 48;
  static constexpr uint64_t kWriterOwnerOffset = 176;
  static constexpr uint64_t kCheckpointOwnerOffset = 184;

  MappedSharedWalCoordination() = default;
  static Result<std::shared_ptr<MappedSharedWalCoordination>> open_impl(IO& io, std::string_view path,
                                                                        uint32_t slot_count, bool create);
  Result<void> validate_existing(uint64_t size) const;
  void initialize();
  Result<void> ensure_mapped_blocks(uint32_t count) const;

  std::atomic_ref<uint64_t> u64(uint64_t off) const;
  std::atomic_ref<uint32_t> u32(uint64_t off) const;
  uint64_t begin_write();
  void end_write(uint64_t seq);
  SharedWalCoordinationHeader read_fields() const;
  void write_fields(const SharedWalCoordinationHeader& h);

  bool try_acquire_byte(uint64_t byte, uint64_t owner_off, bool& held, SharedOwnerRecord owner);
  void release_byte(uint64_t byte, uint64_t owner_off, bool& held, SharedOwnerRecord owner);
  std::optional<uint32_t> claim_free_slot(uint64_t max_frame);
  void reclaim_dead_slots();
  void unregister_reader(const SharedReaderSlot& slot);
  void free_slot_words(uint32_t i);
  uint64_t bitmap_off(uint32_t i) const { return kShmHeaderSize + uint64_t(i / 64) * 8; }
  uint64_t frame_off(uint32_t i) const { return kShmHeaderSize + uint64_t(slot_count_ / 64) * 8 + uint64_t(i) * 8; }
  uint64_t owner_off(uint32_t i) const {
    return kShmHeaderSize + uint64_t(slot_count_ / 64) * 8 + uint64_t(slot_count_) * 8 + uint64_t(i) * 8;
  }
  // Entry and hash-slot access of a mapped block.
  uint8_t* block(uint32_t b) const;
  void append_entry_locked(uint64_t page, uint64_t frame);
  void rollback_frames_locked(uint64_t max_frame);
  uint32_t entries_up_to(uint32_t n, uint64_t max_frame) const;

  std::shared_ptr<File> file_;
  std::unique_ptr<SharedWalMappedRegion> header_region_;
  uint8_t* base_ = nullptr;
  uint64_t base_len_ = 0;
  uint32_t slot_count_ = 0;
  SharedOwnerRecord owner_record_;
  SharedWalCoordinationOpenMode open_mode_ = SharedWalCoordinationOpenMode::MultiProcess;
  std::string registered_path_;

  mutable std::mutex presence_lock_;
  bool presence_exclusive_ = false;
  std::mutex index_mutex_;
  std::atomic<uint32_t> index_capacity_{kShmIndexCapacity};
  mutable std::shared_mutex blocks_lock_;
  mutable std::vector<std::unique_ptr<SharedWalMappedRegion>> blocks_;
  // Local lock state: per-slot registration counts and the held cross-process locks.
  mutable std::mutex local_lock_;
  std::vector<uint32_t> slot_uses_;
  bool writer_held_ = false;
  bool checkpoint_held_ = false;
  std::mutex registration_lock_;
  uint32_t registration_holders_ = 0;
  bool registrations_excluded_ = false;
  // Registrations of this process's snapshots: max_frame → (slot, references).
  mutable std::mutex registry_mutex_;
  struct Registration {
    SharedReaderSlot slot;
    uint32_t refs = 0;
  };
  std::map<uint64_t, Registration> registry_;
  std::vector<std::unique_ptr<SharedWalAttachment>> attachments_;
};

}  // namespace vantu::core::storage::wal
