// The coordination file and one process's mapping of it (see shm_file.hpp).
//
// Opening: open (creating when asked) → presence lock: exclusive when nobody else holds it, else
// shared after waiting out an opener that is still initializing; an exclusive holder keeps it
// until its caller has rebuilt the shared state (`finish_exclusive_open`) → size check → map the
// header region → initialize (new or invalid file, alone only) or validate → map the blocks →
// enter the mapping in the process-wide registry of open coordination files.
#include "engine/storage/wal/shm_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/storage/wal/crc32c.hpp"
#include "engine/storage/wal/rw_lock.hpp"

namespace vantu::core::storage::wal {

static_assert(std::endian::native == std::endian::little, "the coordination file is mapped as little-endian words");

namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr uint64_t kProofOffset = 116;
constexpr size_t kProofBytes = 52;

// Coordination files open in this process, by canonical path.
std::mutex& opens_mutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<std::string, uint32_t>& process_local_opens() {
  static std::unordered_map<std::string, uint32_t> m;
  return m;
}

std::atomic<uint32_t> next_instance{1};

bool is_not_found(const NerthError& e) {
  return e.kind() == NerthError::Kind::CompletionError && e.completion_error().is<CompletionError::IOError>() &&
         e.completion_error().as<CompletionError::IOError>().kind == IOErrorKind::NotFound;
}

std::string canonical(std::string_view path) {
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(std::filesystem::path(std::string(path)), ec);
  return ec ? std::string(path) : c.string();
}

// Waits for another publisher with a processor pause, yielding now and then.
void backoff(uint64_t attempt) {
  if ((attempt & 1023) == 1023)
    std::this_thread::yield();
  else
    cpu_pause();
}

}  // namespace

uint64_t shm_base_len(uint32_t slot_count) {
  const uint64_t raw = kShmHeaderSize + 24ull * slot_count + slot_count / 4;
  return (raw + 4095) / 4096 * 4096;
}

bool SharedWalCoordinationHeader::is_fresh() const {
  SharedWalCoordinationHeader z;
  z.reader_slot_count = reader_slot_count;
  return *this == z;
}

std::string SharedWalCoordinationHeader::debug_string() const {
  return fmt::format(
      "SharedWalCoordinationHeader {{ max_frame: {}, nbackfills: {}, transaction_count: {}, visibility_generation: {}, "
      "checkpoint_seq: {}, checkpoint_epoch: {}, page_size: {}, salt_1: {}, salt_2: {}, checksum_1: {}, checksum_2: {}, "
      "reader_slot_count: {} }}",
      max_frame, nbackfills, transaction_count, visibility_generation, checkpoint_seq, checkpoint_epoch, page_size,
      salt_1, salt_2, checksum_1, checksum_2, reader_slot_count);
}

SharedOwnerRecord SharedOwnerRecord::next_for_this_process() {
  uint32_t id = next_instance.fetch_add(1);
  if (id == 0) id = next_instance.fetch_add(1);  // 0 is never handed out
  return {uint64_t(uint32_t(::getpid())) << 32 | id};
}

// ---- Opening ----

Result<std::shared_ptr<MappedSharedWalCoordination>> MappedSharedWalCoordination::create_or_open(
    IO& io, std::string_view path, uint32_t slot_count) {
  return open_impl(io, path, slot_count, true);
}

Result<std::optional<std::shared_ptr<MappedSharedWalCoordination>>> MappedSharedWalCoordination::open_existing(
    IO& io, std::string_view path, uint32_t slot_count) {
  auto m = open_impl(io, path, slot_count, false);
  if (!m.has_value()) {
    if (is_not_found(m.error())) return std::optional<std::shared_ptr<MappedSharedWalCoordination>>{};
    return std::unexpected(std::move(m).error());
  }
  return std::optional<std::shared_ptr<MappedSharedWalCoordination>>(std::move(*m));
}

Result<bool> MappedSharedWalCoordination::is_in_use_by_another_process(IO& io, std::string_view path) {
  auto file = io.open_file(path, OpenFlags::NoFileLock, false);
  if (!file.has_value()) {
    if (is_not_found(file.error())) return false;
    return std::unexpected(std::move(file).error());
  }
  // A shared probe: it never makes a concurrent opener believe it has company for longer than
  // this call, and it is refused only by an exclusive holder (an opener still initializing).
  const bool shared_ok = TRY((*file)->shared_wal_try_lock_byte(0, false, false));
  if (!shared_ok) return true;
  // Holding it shared ourselves, an exclusive conversion succeeds only when nobody else holds it.
  auto alone = (*file)->shared_wal_try_lock_byte(0, true, false);
  (void)(*file)->shared_wal_unlock_byte(0, false);
  if (!alone.has_value()) return std::unexpected(std::move(alone).error());
  return !*alone;
}

Result<std::shared_ptr<MappedSharedWalCoordination>> MappedSharedWalCoordination::open_impl(IO& io,
                                                                                             std::string_view path,
                                                                                             uint32_t slot_count,
                                                                                             bool create) {
  VANTU_ASSERT(slot_count >= 64 && slot_count % 64 == 0, "reader_slot_count must be a non-zero multiple of 64");
  const uint64_t base_len = shm_base_len(slot_count);
  // One mapping per file per process, checked before any lock is taken: a second opener in this
  // process would otherwise wait for the first one's presence lock.
  const std::string key = canonical(path);
  {
    std::lock_guard g(opens_mutex());
    auto& opens = process_local_opens();
    if (opens.contains(key))
      return make_error(NerthError::InternalError(
          fmt::format("duplicate same-process shared WAL coordination open for '{}' is unsupported; callers must "
                      "reuse the existing Database/authority",
                      key)));
    opens[key] = 1;
  }
  struct Reservation {
    std::string key;
    bool kept = false;
    ~Reservation() {
      if (kept) return;
      std::lock_guard g(opens_mutex());
      process_local_opens().erase(key);
    }
  } reservation{key};
  std::shared_ptr<File> file = create ? TRY(io.open_shared_wal_file(path)) : TRY(io.open_file(path, OpenFlags::NoFileLock, false));

  // Presence: exclusive when nobody else has the file; otherwise shared, once any opener that is
  // still initializing has finished (it holds the byte exclusively until then).
  SharedWalCoordinationOpenMode mode = SharedWalCoordinationOpenMode::MultiProcess;
  if (TRY(file->shared_wal_try_lock_byte(0, true, false))) {
    mode = SharedWalCoordinationOpenMode::Exclusive;
  } else {
    TRY(file->shared_wal_lock_byte(0, false, false));
    // Whoever held it may have been a momentary probe: try to convert to exclusive in place.
    if (TRY(file->shared_wal_try_lock_byte(0, true, false))) mode = SharedWalCoordinationOpenMode::Exclusive;
  }
  const bool alone = mode == SharedWalCoordinationOpenMode::Exclusive;

  uint64_t size = TRY(file->size());
  bool init = false;
  if (size < base_len) {
    if (!alone || !create)
      return make_error(NerthError::Corrupt(fmt::format(
          "shared WAL coordination file is smaller than the coordination header: got {}, minimum {}", size, base_len)));
    TRY(file->shared_wal_set_len(base_len + kShmBlockBytes));
    init = true;
  }

  std::shared_ptr<MappedSharedWalCoordination> m(new MappedSharedWalCoordination());
  m->file_ = file;
  m->base_len_ = base_len;
  m->slot_count_ = slot_count;
  m->owner_record_ = SharedOwnerRecord::next_for_this_process();
  m->open_mode_ = mode;
  m->presence_exclusive_ = alone;
  m->slot_uses_.assign(slot_count, 0);
  m->header_region_ = TRY(file->shared_wal_map(0, base_len));
  m->base_ = m->header_region_->ptr();

  if (!init) {
    auto valid = m->validate_existing(size);
    if (!valid.has_value()) {
      if (!alone || !create) return std::unexpected(std::move(valid).error());
      TRY(file->shared_wal_set_len(base_len + kShmBlockBytes));
      init = true;
    }
  }
  if (init) {
    // Old blocks may hold anything: start from a file of exactly one block.
    m->header_region_.reset();
    TRY(file->shared_wal_set_len(base_len));
    TRY(file->shared_wal_set_len(base_len + kShmBlockBytes));
    m->header_region_ = TRY(file->shared_wal_map(0, base_len));
    m->base_ = m->header_region_->ptr();
    std::memset(m->base_, 0, base_len);
    m->initialize();
  }
  if (alone) {
    m->sanitize_backfill_proof_for_exclusive_open();
    // A publisher that died half-way left the sequence odd; nobody else is here to finish it.
    const uint64_t seq = m->u64(kSeqOffset).load();
    if (seq & 1) m->u64(kSeqOffset).store(seq + 1);
  }
  TRY(m->ensure_mapped_blocks(m->u32(32).load()));
  m->registered_path_ = key;
  reservation.kept = true;
  return m;
}

Result<void> MappedSharedWalCoordination::validate_existing(uint64_t size) const {
  auto mismatch = [](std::string text) { return make_error(NerthError::Corrupt(std::move(text))); };
  if (u64(0).load() != kShmMagic) return mismatch("shared WAL coordination map magic mismatch");
  if (uint32_t v = u32(8).load(); v != kShmVersion)
    return mismatch(fmt::format("unsupported shared WAL coordination map version: {}", v));
  if (uint32_t v = u32(12).load(); v != slot_count_)
    return mismatch(fmt::format("shared WAL coordination map slot count mismatch: got {}, expected {}", v, slot_count_));
  if (uint32_t v = u32(20).load(); v != kShmBlockEntries)
    return mismatch(fmt::format(
        "shared WAL coordination map frame index block capacity mismatch: got {}, expected {}", v, kShmBlockEntries));
  if (uint32_t v = u32(24).load(); v != kShmHashSlots)
    return mismatch(fmt::format(
        "shared WAL coordination map frame index hash slot count mismatch: got {}, expected {}", v, kShmHashSlots));
  if (uint32_t v = u32(28).load(); v != kShmMaxBlocks)
    return mismatch(fmt::format("shared WAL coordination map frame index max blocks mismatch: got {}, expected {}", v,
                                kShmMaxBlocks));
  const uint32_t active = u32(32).load();
  if (active < 1 || active > kShmMaxBlocks)
    return mismatch(fmt::format("shared WAL coordination map frame index block count out of range: {}", active));
  if (uint32_t v = u32(36).load(); v != kShmIndexCapacity)
    return mismatch(fmt::format("shared WAL coordination map frame index capacity mismatch: got {}, expected {}", v,
                                kShmIndexCapacity));
  const uint32_t len = u32(40).load();
  if (len > kShmIndexCapacity)
    return mismatch(fmt::format("shared WAL coordination map frame index length exceeds capacity: len={}, capacity={}",
                                len, kShmIndexCapacity));
  if (uint64_t(len) > uint64_t(kShmBlockEntries) * active)
    return mismatch(fmt::format(
        "shared WAL coordination map frame index length exceeds active block capacity: len={}, capacity={}", len,
        uint64_t(kShmBlockEntries) * active));
  const uint64_t expected = base_len_ + active * kShmBlockBytes;
  if (size != expected)
    return mismatch(fmt::format("shared WAL coordination file has unexpected size: got {}, expected {}", size, expected));
  return {};
}

void MappedSharedWalCoordination::initialize() {
  u64(0).store(kShmMagic);
  u32(8).store(kShmVersion);
  u32(12).store(slot_count_);
  u32(16).store(slot_count_ / 64);
  u32(20).store(kShmBlockEntries);
  u32(24).store(kShmHashSlots);
  u32(28).store(kShmMaxBlocks);
  u32(32).store(1);
  u32(36).store(kShmIndexCapacity);
  u32(40).store(0);
  u32(44).store(0);
  u64(kSeqOffset).store(0);
  for (uint32_t i = 0; i < slot_count_ / 64; ++i) u64(kShmHeaderSize + i * 8ull).store(kAllOnes);
  for (uint32_t i = 0; i < slot_count_; ++i) {
    u64(frame_off(i)).store(kAllOnes);
    u64(owner_off(i)).store(0);
  }
}

Result<void> MappedSharedWalCoordination::ensure_mapped_blocks(uint32_t count) const {
  {
    std::shared_lock g(blocks_lock_);
    if (blocks_.size() >= count) return {};
  }
  std::unique_lock g(blocks_lock_);
  while (blocks_.size() < count) {
    const uint64_t off = base_len_ + blocks_.size() * kShmBlockBytes;
    blocks_.push_back(TRY(file_->shared_wal_map(off, kShmBlockBytes)));
  }
  return {};
}

MappedSharedWalCoordination::~MappedSharedWalCoordination() {
  attachments_.clear();
  if (file_ && base_) {
    std::lock_guard g(local_lock_);
    if (writer_held_) {
      u64(kWriterOwnerOffset).store(0);
      (void)file_->shared_wal_unlock_byte(1, false);
    }
    if (checkpoint_held_) {
      u64(kCheckpointOwnerOffset).store(0);
      (void)file_->shared_wal_unlock_byte(2, false);
    }
    for (uint32_t i = 0; i < slot_count_; ++i) {
      if (slot_uses_[i] == 0) continue;
      free_slot_words(i);
      (void)file_->shared_wal_unlock_byte(3 + i, false);
      u64(bitmap_off(i)).fetch_or(uint64_t{1} << (i % 64));
    }
  }
  if (!registered_path_.empty()) {
    std::lock_guard g(opens_mutex());
    auto& opens = process_local_opens();
    auto it = opens.find(registered_path_);
    VANTU_ASSERT(it != opens.end(), "shared WAL coordination registry entry missing");
    VANTU_ASSERT(it->second > 0, "shared WAL coordination registry count underflow");
    if (--it->second == 0) opens.erase(it);
  }
  {
    std::unique_lock g(blocks_lock_);
    blocks_.clear();
  }
  header_region_.reset();
  if (file_) (void)file_->shared_wal_unlock_byte(0, false);
}

bool MappedSharedWalCoordination::holds_presence_exclusively() const {
  std::lock_guard g(presence_lock_);
  return presence_exclusive_;
}

Result<void> MappedSharedWalCoordination::finish_exclusive_open() {
  std::lock_guard g(presence_lock_);
  if (!presence_exclusive_) return {};
  // Converting a held lock to shared is one step: the byte is never free in between.
  const bool ok = TRY(file_->shared_wal_try_lock_byte(0, false, false));
  VANTU_ASSERT(ok, "converting the exclusive presence lock to shared cannot be refused");
  presence_exclusive_ = false;
  return {};
}

bool MappedSharedWalCoordination::is_alone() const {
  std::lock_guard g(presence_lock_);
  if (presence_exclusive_) return true;
  auto excl = file_->shared_wal_try_lock_byte(0, true, false);
  if (!excl.has_value() || !*excl) return false;
  auto back = file_->shared_wal_try_lock_byte(0, false, false);
  VANTU_ASSERT(back.has_value() && *back, "converting the presence lock back to shared cannot be refused");
  return true;
}

std::string MappedSharedWalCoordination::debug_string() const {
  std::shared_lock g(blocks_lock_);
  return fmt::format(
      "MappedSharedWalCoordination {{ base_len: {}, owner_record: SharedOwnerRecord({}), ownership_mode: LinuxOfd, "
      "mapped_blocks: {}, open_mode: {}, snapshot: {} }}",
      base_len_, owner_record_.value, blocks_.size(),
      open_mode_ == SharedWalCoordinationOpenMode::Exclusive ? "Exclusive" : "MultiProcess", snapshot().debug_string());
}

// ---- Words and the sequence lock ----

std::atomic_ref<uint64_t> MappedSharedWalCoordination::u64(uint64_t off) const {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base_ + off));
}
std::atomic_ref<uint32_t> MappedSharedWalCoordination::u32(uint64_t off) const {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base_ + off));
}

uint64_t MappedSharedWalCoordination::begin_write() {
  auto seq = u64(kSeqOffset);
  for (uint64_t attempt = 0;; ++attempt) {
    uint64_t s = seq.load(std::memory_order_acquire);
    if ((s & 1) == 0) {
      if (seq.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel)) {
        std::atomic_thread_fence(std::memory_order_release);
        return s + 1;
      }
      continue;
    }
    // Every publisher holds the writer or the checkpoint lock (or is alone): when neither is held
    // by anyone the odd sequence was left by a process that died while publishing.
    if (attempt > 0 && attempt % (1u << 22) == 0 && !writer_or_checkpoint_lock_active())
      seq.compare_exchange_strong(s, s + 1, std::memory_order_acq_rel);
    backoff(attempt);
  }
}

void MappedSharedWalCoordination::end_write(uint64_t seq) { u64(kSeqOffset).store(seq + 1, std::memory_order_release); }

SharedWalCoordinationHeader MappedSharedWalCoordination::read_fields() const {
  SharedWalCoordinationHeader h;
  h.max_frame = u64(56).load(std::memory_order_relaxed);
  h.nbackfills = u64(64).load(std::memory_order_relaxed);
  h.transaction_count = u64(72).load(std::memory_order_relaxed);
  h.visibility_generation = u64(80).load(std::memory_order_relaxed);
  h.checkpoint_seq = u32(88).load(std::memory_order_relaxed);
  h.checkpoint_epoch = u32(92).load(std::memory_order_relaxed);
  h.page_size = u32(96).load(std::memory_order_relaxed);
  h.salt_1 = u32(100).load(std::memory_order_relaxed);
  h.salt_2 = u32(104).load(std::memory_order_relaxed);
  h.checksum_1 = u32(108).load(std::memory_order_relaxed);
  h.checksum_2 = u32(112).load(std::memory_order_relaxed);
  h.reader_slot_count = u32(12).load(std::memory_order_relaxed);
  return h;
}

void MappedSharedWalCoordination::write_fields(const SharedWalCoordinationHeader& h) {
  u64(56).store(h.max_frame, std::memory_order_relaxed);
  u64(64).store(h.nbackfills, std::memory_order_relaxed);
  u64(72).store(h.transaction_count, std::memory_order_relaxed);
  u64(80).store(h.visibility_generation, std::memory_order_relaxed);
  u32(88).store(h.checkpoint_seq, std::memory_order_relaxed);
  u32(92).store(h.checkpoint_epoch, std::memory_order_relaxed);
  u32(96).store(h.page_size, std::memory_order_relaxed);
  u32(100).store(h.salt_1, std::memory_order_relaxed);
  u32(104).store(h.salt_2, std::memory_order_relaxed);
  u32(108).store(h.checksum_1, std::memory_order_relaxed);
  u32(112).store(h.checksum_2, std::memory_order_relaxed);
}

SharedWalCoordinationHeader MappedSharedWalCoordination::snapshot() const {
  auto seq = u64(kSeqOffset);
  for (uint64_t attempt = 0;; ++attempt) {
    const uint64_t s1 = seq.load(std::memory_order_acquire);
    if ((s1 & 1) == 0) {
      SharedWalCoordinationHeader h = read_fields();
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq.load(std::memory_order_relaxed) == s1) return h;
      continue;
    }
    if (attempt > 0 && attempt % (1u << 22) == 0 && !writer_or_checkpoint_lock_active()) {
      uint64_t s = s1;
      seq.compare_exchange_strong(s, s + 1, std::memory_order_acq_rel);
    }
    backoff(attempt);
  }
}

void MappedSharedWalCoordination::publish(const SharedWalCoordinationHeader& h) {
  update([&](SharedWalCoordinationHeader& cur) {
    const uint32_t slots = cur.reader_slot_count;
    cur = h;
    cur.reader_slot_count = slots;
  });
}

uint32_t MappedSharedWalCoordination::published_checkpoint_epoch() const { return u32(92).load(); }

// ---- Cross-process locks ----

bool MappedSharedWalCoordination::try_acquire_byte(uint64_t byte, uint64_t owner_off, bool& held,
                                                   SharedOwnerRecord owner) {
  VANTU_ASSERT(owner.value != 0, "shared owner record must be non-zero");
  std::lock_guard g(local_lock_);
  if (held) return false;
  auto r = file_->shared_wal_try_lock_byte(byte, true, false);
  if (!r.has_value() || !*r) return false;
  held = true;
  u64(owner_off).store(owner.value, std::memory_order_release);
  return true;
}

void MappedSharedWalCoordination::release_byte(uint64_t byte, uint64_t owner_off, bool& held, SharedOwnerRecord) {
  std::lock_guard g(local_lock_);
  if (byte == 1)
    VANTU_ASSERT(held, "writer registry count underflow");
  else
    VANTU_ASSERT(held, "checkpoint registry count underflow");
  u64(owner_off).store(0, std::memory_order_release);
  auto r = file_->shared_wal_unlock_byte(byte, false);
  if (byte == 1)
    VANTU_ASSERT(r.has_value(), "failed to release shared WAL writer lock");
  else
    VANTU_ASSERT(r.has_value(), "failed to release shared WAL checkpoint lock");
  held = false;
}

bool MappedSharedWalCoordination::byte_lock_is_held(uint64_t byte, bool held_by_this_mapping) const {
  if (held_by_this_mapping) return true;
  auto r = file_->shared_wal_try_lock_byte(byte, true, false);
  if (!r.has_value()) return true;
  if (!*r) return true;
  auto u = file_->shared_wal_unlock_byte(byte, false);
  VANTU_ASSERT(u.has_value(), "failed to release probed shared WAL byte lock");
  return false;
}

bool MappedSharedWalCoordination::writer_or_checkpoint_lock_active() const {
  bool w, c;
  {
    std::lock_guard g(local_lock_);
    w = writer_held_;
    c = checkpoint_held_;
  }
  return byte_lock_is_held(1, w) || byte_lock_is_held(2, c);
}

// ---- Reader slots ----

uint64_t MappedSharedWalCoordination::slot_frame(uint32_t i) const { return u64(frame_off(i)).load(); }

bool MappedSharedWalCoordination::slot_is_free(uint32_t i) const {
  return (u64(bitmap_off(i)).load() >> (i % 64)) & 1;
}

void MappedSharedWalCoordination::free_slot_words(uint32_t i) {
  u64(frame_off(i)).store(kAllOnes);
  u64(owner_off(i)).store(0);
}

std::optional<uint32_t> MappedSharedWalCoordination::claim_free_slot(uint64_t max_frame) {
  std::lock_guard g(local_lock_);
  for (uint32_t i = 0; i < slot_count_; ++i) {
    if (slot_uses_[i] > 0) continue;
    auto word = u64(bitmap_off(i));
    const uint64_t bit = uint64_t{1} << (i % 64);
    uint64_t w = word.load();
    bool cleared = false;
    while (w & bit) {
      if (word.compare_exchange_weak(w, w & ~bit)) {
        cleared = true;
        break;
      }
    }
    if (!cleared) continue;
    auto r = file_->shared_wal_try_lock_byte(3 + i, true, false);
    if (!r.has_value() || !*r) {
      word.fetch_or(bit);
      continue;
    }
    slot_uses_[i] = 1;
    u64(owner_off(i)).store(owner_record_.value);
    // Sequentially consistent: a checkpointer that reads the published state after this store
    // sees the pinned frame, or the reader sees its commit and retries.
    u64(frame_off(i)).store(max_frame, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return i;
  }
  return std::nullopt;
}

void MappedSharedWalCoordination::reclaim_dead_slots() {
  std::lock_guard g(local_lock_);
  for (uint32_t i = 0; i < slot_count_; ++i) {
    if (slot_uses_[i] > 0 || slot_is_free(i)) continue;
    auto r = file_->shared_wal_try_lock_byte(3 + i, true, false);
    if (!r.has_value() || !*r) continue;
    free_slot_words(i);
    u64(bitmap_off(i)).fetch_or(uint64_t{1} << (i % 64));
    auto u = file_->shared_wal_unlock_byte(3 + i, false);
    VANTU_ASSERT(u.has_value(), "failed to release reclaimed reader slot lock");
  }
}

bool MappedSharedWalCoordination::enter_registration() {
  std::lock_guard g(registration_lock_);
  if (registrations_excluded_) return false;
  if (registration_holders_ == 0) {
    auto r = file_->shared_wal_try_lock_byte(3 + slot_count_, false, false);
    if (!r.has_value() || !*r) return false;
  }
  ++registration_holders_;
  return true;
}

void MappedSharedWalCoordination::leave_registration() {
  std::lock_guard g(registration_lock_);
  VANTU_ASSERT(registration_holders_ > 0, "registration lock released without holders");
  if (--registration_holders_ == 0) {
    auto u = file_->shared_wal_unlock_byte(3 + slot_count_, false);
    VANTU_ASSERT(u.has_value(), "failed to release shared WAL registration lock");
  }
}

bool MappedSharedWalCoordination::try_exclude_registrations() {
  std::lock_guard g(registration_lock_);
  if (registrations_excluded_ || registration_holders_ > 0) return false;
  auto r = file_->shared_wal_try_lock_byte(3 + slot_count_, true, false);
  if (!r.has_value() || !*r) return false;
  registrations_excluded_ = true;
  return true;
}

void MappedSharedWalCoordination::end_exclude_registrations() {
  std::lock_guard g(registration_lock_);
  VANTU_ASSERT(registrations_excluded_, "registration exclusion released while not held");
  auto u = file_->shared_wal_unlock_byte(3 + slot_count_, false);
  VANTU_ASSERT(u.has_value(), "failed to release shared WAL registration lock");
  registrations_excluded_ = false;
}

std::optional<SharedReaderSlot> MappedSharedWalCoordination::register_snapshot(uint64_t max_frame) {
  std::lock_guard g(registry_mutex_);
  if (auto it = registry_.find(max_frame); it != registry_.end()) {
    ++it->second.refs;
    return it->second.slot;
  }
  std::optional<uint32_t> i = claim_free_slot(max_frame);
  if (!i) {
    reclaim_dead_slots();
    i = claim_free_slot(max_frame);
  }
  if (!i) return std::nullopt;
  SharedReaderSlot slot{*i, max_frame, owner_record_};
  registry_[max_frame] = Registration{slot, 1};
  return slot;
}

void MappedSharedWalCoordination::unregister_reader(const SharedReaderSlot& slot) {
  std::lock_guard g(local_lock_);
  const uint32_t i = slot.slot_index;
  VANTU_ASSERT(slot_uses_[i] > 0, "reader registry count underflow");
  const uint64_t current = u64(owner_off(i)).load();
  VANTU_ASSERT(current == slot.owner.value,
               "reader slot released by non-owner | slot_index={}, expected_owner={}, current_owner={}, "
               "local_reader_count={}",
               i, slot.owner.value, current, slot_uses_[i]);
  free_slot_words(i);
  auto u = file_->shared_wal_unlock_byte(3 + i, false);
  VANTU_ASSERT(u.has_value(), "failed to release shared WAL reader slot lock");
  --slot_uses_[i];
  u64(bitmap_off(i)).fetch_or(uint64_t{1} << (i % 64));
}

void MappedSharedWalCoordination::unregister_reader_for_snapshot(const SharedReaderSlot& slot) {
  {
    std::lock_guard g(registry_mutex_);
    auto it = registry_.find(slot.max_frame);
    VANTU_ASSERT(it != registry_.end(), "shared snapshot registration missing for release");
    VANTU_ASSERT(it->second.slot == slot,
                 "shared snapshot released with mismatched reader slot | published_slot_index={}, "
                 "released_slot_index={}, max_frame={}",
                 it->second.slot.slot_index, slot.slot_index, slot.max_frame);
    VANTU_ASSERT(it->second.refs > 0, "shared snapshot refcount underflow");
    if (--it->second.refs > 0) return;
    registry_.erase(it);
  }
  unregister_reader(slot);
}

uint32_t MappedSharedWalCoordination::registration_refs(const SharedReaderSlot& slot) const {
  std::lock_guard g(registry_mutex_);
  auto it = registry_.find(slot.max_frame);
  return it == registry_.end() || !(it->second.slot == slot) ? 0 : it->second.refs;
}

SharedReaderSlot MappedSharedWalCoordination::repin_sole_registration(const SharedReaderSlot& slot, uint64_t new_frame) {
  std::lock_guard g(registry_mutex_);
  auto it = registry_.find(slot.max_frame);
  VANTU_ASSERT(it != registry_.end() && it->second.slot == slot && it->second.refs == 1,
               "only a sole registration can move");
  if (new_frame == slot.max_frame) return slot;
  registry_.erase(it);
  if (auto there = registry_.find(new_frame); there != registry_.end()) {
    // Another reader of this process already pins that frame: share its slot, free ours.
    ++there->second.refs;
    unregister_reader(slot);
    return there->second.slot;
  }
  SharedReaderSlot moved{slot.slot_index, new_frame, slot.owner};
  u64(frame_off(slot.slot_index)).store(new_frame, std::memory_order_seq_cst);
  registry_[new_frame] = Registration{moved, 1};
  return moved;
}

std::optional<uint64_t> MappedSharedWalCoordination::min_active_reader_frame(std::optional<uint32_t> ignore,
                                                                            bool frames_only) {
  std::optional<uint64_t> lowest;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::lock_guard g(local_lock_);
  for (uint32_t i = 0; i < slot_count_; ++i) {
    const uint64_t frame = u64(frame_off(i)).load(std::memory_order_seq_cst);
    if (frame == kAllOnes) continue;
    bool active;
    if (slot_uses_[i] > 0) {
      active = !(ignore && *ignore == i);
    } else {
      auto r = file_->shared_wal_try_lock_byte(3 + i, true, false);
      if (!r.has_value() || !*r) {
        active = true;  // a live holder (an error counts as one: never copy past a reader)
      } else {
        free_slot_words(i);
        u64(bitmap_off(i)).fetch_or(uint64_t{1} << (i % 64));
        auto u = file_->shared_wal_unlock_byte(3 + i, false);
        VANTU_ASSERT(u.has_value(), "failed to release reclaimed reader slot lock");
        active = false;
      }
    }
    if (active) {
      // Re-read: a slot claimed while we probed shows its frame now.
      const uint64_t f = u64(frame_off(i)).load(std::memory_order_seq_cst);
      if (f != kAllOnes && !(frames_only && f == 0) && (!lowest || f < *lowest)) lowest = f;
    }
  }
  return lowest;
}

void MappedSharedWalCoordination::reset_unheld_slots() {
  u64(kWriterOwnerOffset).store(0);
  u64(kCheckpointOwnerOffset).store(0);
  std::lock_guard g(local_lock_);
  for (uint32_t i = 0; i < slot_count_; ++i) {
    if (slot_uses_[i] > 0) continue;
    auto r = file_->shared_wal_try_lock_byte(3 + i, true, false);
    if (!r.has_value() || !*r) continue;
    free_slot_words(i);
    u64(bitmap_off(i)).fetch_or(uint64_t{1} << (i % 64));
    auto u = file_->shared_wal_unlock_byte(3 + i, false);
    VANTU_ASSERT(u.has_value(), "failed to release reader slot lock during reset");
  }
}

// ---- Frame index ----

uint8_t* MappedSharedWalCoordination::block(uint32_t b) const {
  std::shared_lock g(blocks_lock_);
  VANTU_ASSERT(b < blocks_.size(), "shared WAL frame index block missing");
  return blocks_[b]->ptr();
}

namespace {
inline std::atomic_ref<uint64_t> entry_word(uint8_t* blk, uint32_t pos, int which) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(blk + uint64_t(pos) * 16 + which * 8));
}
inline std::atomic_ref<uint16_t> hash_word(uint8_t* blk, uint32_t slot) {
  return std::atomic_ref<uint16_t>(
      *reinterpret_cast<uint16_t*>(blk + uint64_t(kShmBlockEntries) * 16 + uint64_t(slot) * 2));
}
inline uint32_t hash_of(uint64_t page) { return uint32_t((page * 383) % kShmHashSlots); }
}  // namespace

bool MappedSharedWalCoordination::index_overflowed() const { return u32(44).load() != 0; }
uint32_t MappedSharedWalCoordination::index_len() const { return std::min(u32(40).load(), kShmIndexCapacity); }
uint32_t MappedSharedWalCoordination::active_blocks() const { return u32(32).load(); }

// The number of entries among the first `n` whose frame is at most `max_frame`.
uint32_t MappedSharedWalCoordination::entries_up_to(uint32_t n, uint64_t max_frame) const {
  uint32_t lo = 0, hi = n;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const uint64_t f = entry_word(block(mid / kShmBlockEntries), mid % kShmBlockEntries, 1).load(std::memory_order_acquire);
    if (f <= max_frame)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

void MappedSharedWalCoordination::append_entry_locked(uint64_t page, uint64_t frame) {
  for (;;) {
    const uint32_t len = u32(40).load(std::memory_order_acquire);
    if (len >= index_capacity_.load(std::memory_order_relaxed)) {
      u32(44).store(1);
      return;
    }
    const uint32_t active = u32(32).load();
    VANTU_ASSERT(uint64_t(active) * kShmBlockEntries <= 0xFFFFFFFFull, "shared WAL frame index capacity overflow");
    if (len < active * kShmBlockEntries) {
      const uint32_t b = len / kShmBlockEntries, pos = len % kShmBlockEntries;
      if (!ensure_mapped_blocks(b + 1).has_value()) VANTU_PANIC("shared WAL frame index block missing");
      uint8_t* blk = block(b);
      if (len > 0) {
        const uint32_t p = len - 1;
        const uint64_t prev = entry_word(block(p / kShmBlockEntries), p % kShmBlockEntries, 1).load();
        VANTU_ASSERT(prev < frame,
                     "shared WAL frame ids must increase monotonically: new_frame_id={}, previous_frame_id={}, slot={}, "
                     "shared_max_frame={}",
                     frame, prev, len, snapshot().max_frame);
      }
      if (pos == 0)
        for (uint32_t s = 0; s < kShmHashSlots; ++s) hash_word(blk, s).store(0, std::memory_order_relaxed);
      entry_word(blk, pos, 0).store(page, std::memory_order_relaxed);
      entry_word(blk, pos, 1).store(frame, std::memory_order_relaxed);
      uint32_t s = hash_of(page);
      uint32_t probes = 0;
      while (hash_word(blk, s).load(std::memory_order_relaxed) != 0) {
        VANTU_ASSERT(++probes < kShmHashSlots, "shared WAL frame index block hash table is full");
        s = (s + 1) % kShmHashSlots;
      }
      hash_word(blk, s).store(uint16_t(pos + 1), std::memory_order_relaxed);
      uint32_t expected = len;
      const bool advanced = u32(40).compare_exchange_strong(expected, len + 1, std::memory_order_release);
      VANTU_ASSERT(advanced, "shared WAL frame index length changed while publishing an entry");
      return;
    }
    if (active >= kShmMaxBlocks) {
      u32(44).store(1);
      return;
    }
    if (!file_->shared_wal_set_len(base_len_ + uint64_t(active + 1) * kShmBlockBytes).has_value() ||
        !ensure_mapped_blocks(active + 1).has_value()) {
      u32(44).store(1);
      return;
    }
    u32(32).store(active + 1);
  }
}

void MappedSharedWalCoordination::record_frame(uint64_t page, uint64_t frame) {
  std::lock_guard g(index_mutex_);
  if (frame == 1 && snapshot().max_frame == 0) {
    u32(40).store(0);
    u32(44).store(0);
  }
  // Entries at or above a new frame were never published (a writer that rolled back or died
  // before its commit): the log is being rewritten from here.
  const uint32_t n = index_len();
  if (n > 0) {
    const uint32_t p = n - 1;
    if (entry_word(block(p / kShmBlockEntries), p % kShmBlockEntries, 1).load() >= frame)
      rollback_frames_locked(frame - 1);
  }
  if (index_overflowed()) return;  // nothing more is indexed until the index is emptied
  append_entry_locked(page, frame);
}

std::optional<uint64_t> MappedSharedWalCoordination::find_frame(uint64_t page, uint64_t lower, uint64_t upper) const {
  const uint32_t n = index_len();
  if (n == 0) return std::nullopt;
  if (!ensure_mapped_blocks((n - 1) / kShmBlockEntries + 1).has_value()) VANTU_PANIC("shared WAL frame index block missing");
  const uint32_t m = entries_up_to(n, upper);
  if (m == 0) return std::nullopt;
  for (int64_t b = (m - 1) / kShmBlockEntries; b >= 0; --b) {
    uint8_t* blk = block(uint32_t(b));
    const uint32_t limit = uint32_t(b) == (m - 1) / kShmBlockEntries ? (m - 1) % kShmBlockEntries + 1 : kShmBlockEntries;
    std::optional<uint32_t> found;
    uint32_t s = hash_of(page);
    for (uint32_t probes = 0; probes < kShmHashSlots; ++probes, s = (s + 1) % kShmHashSlots) {
      const uint16_t v = hash_word(blk, s).load(std::memory_order_relaxed);
      if (v == 0) break;
      const uint32_t pos = v - 1u;
      if (pos < limit && entry_word(blk, pos, 0).load(std::memory_order_relaxed) == page && (!found || pos > *found))
        found = pos;
    }
    if (found) {
      const uint64_t f = entry_word(blk, *found, 1).load(std::memory_order_relaxed);
      if (f >= lower) return f;
      return std::nullopt;  // older blocks hold older frames still
    }
  }
  return std::nullopt;
}

std::vector<std::pair<uint64_t, uint64_t>> MappedSharedWalCoordination::iter_latest_frames(uint64_t min_frame,
                                                                                          uint64_t max_frame) const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  const uint32_t n = index_len();
  if (n == 0) return out;
  if (!ensure_mapped_blocks((n - 1) / kShmBlockEntries + 1).has_value()) VANTU_PANIC("shared WAL frame index block missing");
  const uint32_t m = entries_up_to(n, max_frame);
  std::unordered_set<uint64_t> taken;
  for (int64_t e = int64_t(m) - 1; e >= 0; --e) {
    uint8_t* blk = block(uint32_t(e) / kShmBlockEntries);
    const uint32_t pos = uint32_t(e) % kShmBlockEntries;
    const uint64_t page = entry_word(blk, pos, 0).load(std::memory_order_relaxed);
    if (!taken.insert(page).second) continue;
    const uint64_t frame = entry_word(blk, pos, 1).load(std::memory_order_relaxed);
    if (frame >= min_frame) out.emplace_back(page, frame);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<uint64_t, uint64_t>> MappedSharedWalCoordination::entries_up_to_frame(uint64_t max_frame) const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  const uint32_t n = index_len();
  if (n == 0) return out;
  if (!ensure_mapped_blocks((n - 1) / kShmBlockEntries + 1).has_value()) VANTU_PANIC("shared WAL frame index block missing");
  const uint32_t m = entries_up_to(n, max_frame);
  out.reserve(m);
  for (uint32_t e = 0; e < m; ++e) {
    uint8_t* blk = block(e / kShmBlockEntries);
    const uint32_t pos = e % kShmBlockEntries;
    out.emplace_back(entry_word(blk, pos, 0).load(std::memory_order_relaxed),
                     entry_word(blk, pos, 1).load(std::memory_order_relaxed));
  }
  return out;
}

bool MappedSharedWalCoordination::index_full() const {
  return !index_overflowed() && u32(40).load(std::memory_order_acquire) >= index_capacity_.load(std::memory_order_relaxed);
}

void MappedSharedWalCoordination::limit_index_for_testing(uint32_t entries) {
  index_capacity_.store(std::min(entries, kShmIndexCapacity), std::memory_order_relaxed);
}

void MappedSharedWalCoordination::rollback_frames(uint64_t max_frame) {
  std::lock_guard g(index_mutex_);
  rollback_frames_locked(max_frame);
}

void MappedSharedWalCoordination::rollback_frames_locked(uint64_t max_frame) {
  const uint32_t n = index_len();
  if (n == 0) return;
  if (!ensure_mapped_blocks((n - 1) / kShmBlockEntries + 1).has_value()) VANTU_PANIC("shared WAL frame index block missing");
  const uint32_t k = entries_up_to(n, max_frame);
  if (k == n) return;
  u32(40).store(k, std::memory_order_release);
  if (k % kShmBlockEntries == 0) return;  // the block is cleared when its first entry is written
  // Clear only the hash slots of removed entries. Every slot on the probe path of a kept entry
  // was filled before it, hence by a kept entry, so lookups of kept entries never miss, not
  // even while this runs.
  uint8_t* blk = block(k / kShmBlockEntries);
  const uint32_t keep = k % kShmBlockEntries;
  for (uint32_t s = 0; s < kShmHashSlots; ++s) {
    const uint16_t v = hash_word(blk, s).load(std::memory_order_relaxed);
    if (v != 0 && uint32_t(v - 1) >= keep) hash_word(blk, s).store(0, std::memory_order_relaxed);
  }
}

void MappedSharedWalCoordination::discard_frame_index() {
  std::lock_guard g(index_mutex_);
  u32(40).store(0);
  u32(44).store(0);
}

// ---- Backfill proof ----

void MappedSharedWalCoordination::clear_backfill_proof() {
  u32(kProofOffset).store(0, std::memory_order_release);
  for (uint64_t off = 120; off < 168; off += 8) u64(off).store(0);
  u32(168).store(0);
}

void MappedSharedWalCoordination::write_backfill_proof(uint64_t nbackfills, const SharedWalCoordinationHeader& at,
                                                       DatabaseIdentity identity) {
  u32(kProofOffset).store(0, std::memory_order_release);
  u64(120).store(nbackfills);
  u64(128).store(at.max_frame);
  u32(136).store(at.checkpoint_seq);
  u32(140).store(at.page_size);
  u32(144).store(at.salt_1);
  u32(148).store(at.salt_2);
  u32(152).store(at.checksum_1);
  u32(156).store(at.checksum_2);
  u32(160).store(identity.db_size_pages);
  u32(164).store(identity.header_crc32c);
  uint8_t bytes[kProofBytes];
  std::memcpy(bytes, base_ + kProofOffset, kProofBytes);
  const uint32_t one = 1;
  std::memcpy(bytes, &one, 4);
  u32(168).store(crc32c(bytes));
  u32(kProofOffset).store(1, std::memory_order_release);
}

bool MappedSharedWalCoordination::validate_backfill_proof(const SharedWalCoordinationHeader& s,
                                                          DatabaseIdentity identity) const {
  if (u32(kProofOffset).load(std::memory_order_acquire) != 1) return false;
  uint8_t bytes[kProofBytes];
  std::memcpy(bytes, base_ + kProofOffset, kProofBytes);
  const uint64_t nb = u64(120).load(), mf = u64(128).load();
  if (nb < 1 || nb > mf || u32(140).load() == 0 || crc32c(bytes) != u32(168).load()) return false;
  return mf == s.max_frame && nb == s.nbackfills && u32(136).load() == s.checkpoint_seq &&
         u32(140).load() == s.page_size && u32(144).load() == s.salt_1 && u32(148).load() == s.salt_2 &&
         u32(152).load() == s.checksum_1 && u32(156).load() == s.checksum_2 &&
         u32(160).load() == identity.db_size_pages && u32(164).load() == identity.header_crc32c;
}

bool MappedSharedWalCoordination::sanitize_backfill_proof_for_exclusive_open() {
  const uint32_t valid = u32(kProofOffset).load();
  if (valid == 0) return false;
  if (valid == 1) {
    uint8_t bytes[kProofBytes];
    std::memcpy(bytes, base_ + kProofOffset, kProofBytes);
    const uint64_t nb = u64(120).load(), mf = u64(128).load();
    if (nb >= 1 && nb <= mf && u32(140).load() != 0 && crc32c(bytes) == u32(168).load()) return false;
  }
  clear_backfill_proof();
  return true;
}

Result<Completion> MappedSharedWalCoordination::sync(SyncKind kind) {
  return file_->sync(Completion::new_sync([](CompletionOutcome) {}), kind);
}

}  // namespace vantu::core::storage::wal
