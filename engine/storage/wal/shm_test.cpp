// The coordination file within one process: its layout and growth, opening and validation, the
// presence lock, the frame index, reader slots, the backfill proof, the open rules, and the WAL
// open path (fresh file, opener alone). Another process is stood in for by a second open file
// description of the same file, whose byte locks conflict with the mapping's as another
// process's would.
#include "engine/storage/wal/shm_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/io/memory.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"
#include "engine/storage/wal/shm_coordination.hpp"
#include "engine/storage/wal/shm_open.hpp"
#include "engine/storage/wal/wal.hpp"

namespace vantu::core::storage::wal {
namespace {

namespace peer = testing_peer;
using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;
constexpr uint64_t kAllOnes = ~uint64_t{0};

uint64_t word64(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}
uint32_t word32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

struct Fixture {
  peer::TempDir dir;
  UnixIO io;
  std::string path = dir.path() + "/d.db-vshm";

  std::shared_ptr<MappedSharedWalCoordination> open() {
    auto m = MappedSharedWalCoordination::create_or_open(io, path);
    EXPECT_TRUE(m.has_value()) << m.error().to_string();
    return m.has_value() ? *m : nullptr;
  }
  // Another "process": a second open file description holding the presence lock shared.
  std::shared_ptr<File> other() {
    auto f = io.open_file(path, OpenFlags::Create | OpenFlags::NoFileLock, false).value();
    EXPECT_TRUE(f->shared_wal_try_lock_byte(0, false, false).value());
    return f;
  }
  std::vector<uint8_t> bytes() { return peer::read_file(path); }
};

TEST(CoordinationFile, FreshFileLayout) {
  Fixture f;
  auto m = f.open();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->open_mode(), SharedWalCoordinationOpenMode::Exclusive);
  EXPECT_EQ(m->base_len(), 4096u);
  EXPECT_EQ(shm_base_len(192), 8192u);  // 192 + 24 × 192 + 48 bytes, rounded up to 4096
  const auto b = f.bytes();
  ASSERT_EQ(b.size(), 86016u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 8), std::string("VSHMWAL\0", 8));
  const std::pair<size_t, uint32_t> words[] = {{8, 1},     {12, 64},    {16, 1},      {20, 4096}, {24, 8192},
                                               {28, 64},   {32, 1},     {36, 262144}, {40, 0},    {44, 0},
                                               {96, 0},    {116, 0},    {168, 0}};
  for (auto [at, want] : words) EXPECT_EQ(word32(b, at), want) << "offset " << at;
  EXPECT_EQ(word64(b, 48), 0u);
  EXPECT_EQ(word64(b, 176), 0u);
  EXPECT_EQ(word64(b, 184), 0u);
  EXPECT_EQ(word64(b, 192), kAllOnes);  // free bitmap
  for (size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(word64(b, 200 + 8 * i), kAllOnes) << "slot frame " << i;
    EXPECT_EQ(word64(b, 200 + 512 + 8 * i), 0u) << "slot owner " << i;
  }
  for (size_t at = 200 + 1024; at < 4096; ++at) ASSERT_EQ(b[at], 0) << at;
  EXPECT_TRUE(m->snapshot().is_fresh());
  EXPECT_EQ(m->snapshot().reader_slot_count, 64u);
}

TEST(CoordinationFile, OpeningAndValidation) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
    bool with_company;
    std::string error;  // empty: opens (and re-initializes when alone)
  };
  auto put = [](const std::string& p, std::vector<uint8_t> b) { peer::write_file(p, b); };
  auto valid_with = [&](size_t at, uint32_t v) {
    return [=](const std::string& p) {
      std::vector<uint8_t> b = peer::read_file(p);
      std::memcpy(b.data() + at, &v, 4);
      peer::write_file(p, b);
    };
  };
  const Case cases[] = {
      {"short file with company", [&](const std::string& p) { put(p, std::vector<uint8_t>(100)); }, true,
       "shared WAL coordination file is smaller than the coordination header: got 100, minimum 4096"},
      {"short file alone", [&](const std::string& p) { put(p, std::vector<uint8_t>(100)); }, false, ""},
      {"bad magic with company", valid_with(0, 7), true, "shared WAL coordination map magic mismatch"},
      {"bad magic alone", valid_with(0, 7), false, ""},
      {"version", valid_with(8, 2), true, "unsupported shared WAL coordination map version: 2"},
      {"slot count", valid_with(12, 128), true, "shared WAL coordination map slot count mismatch: got 128, expected 64"},
      {"block count", valid_with(32, 65), true, "shared WAL coordination map frame index block count out of range: 65"},
      {"length", valid_with(40, 5000), true,
       "shared WAL coordination map frame index length exceeds active block capacity: len=5000, capacity=4096"},
      {"size", valid_with(32, 2), true, "shared WAL coordination file has unexpected size: got 86016, expected 167936"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.open().reset();  // a valid file
    c.prepare(f.path);
    std::shared_ptr<File> company = c.with_company ? f.other() : nullptr;
    auto m = MappedSharedWalCoordination::create_or_open(f.io, f.path);
    if (c.error.empty()) {
      ASSERT_TRUE(m.has_value()) << m.error().to_string();
      EXPECT_EQ((*m)->open_mode(), SharedWalCoordinationOpenMode::Exclusive);
      EXPECT_EQ(f.bytes().size(), 86016u);
      EXPECT_EQ(word32(f.bytes(), 0), uint32_t(kShmMagic));
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error(), NerthError::Corrupt(c.error));
      // The presence lock went with the failed open: the other holder is alone again.
      EXPECT_TRUE(company->shared_wal_try_lock_byte(0, true, false).value());
    }
  }
}

TEST(CoordinationFile, OneMappingPerProcessAndOpenExisting) {
  Fixture f;
  auto missing = MappedSharedWalCoordination::open_existing(f.io, f.path);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(std::filesystem::exists(f.path));
  auto m = f.open();
  auto dup = MappedSharedWalCoordination::create_or_open(f.io, f.path);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind(), NerthError::Kind::InternalError);
  EXPECT_NE(dup.error().to_string().find("duplicate same-process shared WAL coordination open"), std::string::npos);
  m.reset();
  auto again = MappedSharedWalCoordination::open_existing(f.io, f.path);
  ASSERT_TRUE(again.has_value() && again->has_value());
}

// The presence byte is never free while a mapping exists: an opener alone holds it exclusively
// until it has rebuilt the shared state, then converts to shared in one step; probing whether it
// is alone converts back and forth without letting go.
TEST(CoordinationFile, PresenceLockIsNeverDroppedAndRetaken) {
  Fixture f;
  auto m = f.open();
  ASSERT_TRUE(m->holds_presence_exclusively());
  auto probe = f.io.open_file(f.path, OpenFlags::NoFileLock, false).value();
  EXPECT_FALSE(probe->shared_wal_try_lock_byte(0, false, false).value()) << "exclusive until the rebuild is done";
  ASSERT_TRUE(m->finish_exclusive_open().has_value());
  EXPECT_FALSE(probe->shared_wal_try_lock_byte(0, true, false).value());
  EXPECT_TRUE(m->is_alone());
  EXPECT_FALSE(probe->shared_wal_try_lock_byte(0, true, false).value()) << "still held after probing";
  ASSERT_TRUE(probe->shared_wal_try_lock_byte(0, false, false).value());
  EXPECT_FALSE(m->is_alone());
  EXPECT_TRUE(MappedSharedWalCoordination::is_in_use_by_another_process(f.io, f.path).value());
  ASSERT_TRUE(probe->shared_wal_unlock_byte(0, false).has_value());
  EXPECT_TRUE(m->is_alone());
  // A second opener while the first is live is not alone.
  m.reset();
  auto company = f.other();
  auto second = f.open();
  EXPECT_EQ(second->open_mode(), SharedWalCoordinationOpenMode::MultiProcess);
  EXPECT_FALSE(second->holds_presence_exclusively());
}

TEST(CoordinationFile, FrameIndex) {
  Fixture f;
  auto m = f.open();
  m->publish({.max_frame = 0, .page_size = 4096});
  m->record_frame(7, 1);
  m->record_frame(3, 2);
  m->record_frame(7, 5);
  EXPECT_EQ(m->iter_latest_frames(1, 4), (Pairs{{3, 2}, {7, 1}}));
  EXPECT_EQ(m->iter_latest_frames(2, 10), (Pairs{{3, 2}, {7, 5}}));
  EXPECT_EQ(m->find_frame(7, 1, 4), 1u);
  EXPECT_EQ(m->find_frame(7, 2, 4), std::nullopt);
  EXPECT_EQ(m->find_frame(7, 0, 10), 5u);
  EXPECT_EQ(m->find_frame(9, 0, 10), std::nullopt);
  // Entries above a new frame were never published: a writer that died or rolled back.
  m->update([](SharedWalCoordinationHeader& h) { h.max_frame = 2; });
  m->record_frame(8, 3);
  EXPECT_EQ(m->index_len(), 3u);
  EXPECT_EQ(m->find_frame(7, 0, 10), 1u);
  EXPECT_EQ(m->find_frame(8, 0, 10), 3u);
  m->rollback_frames(2);
  EXPECT_EQ(m->find_frame(8, 0, 10), std::nullopt) << "its only entry was rolled back";
  EXPECT_EQ(m->find_frame(7, 0, 10), 1u);
  // Frame 1 while nothing is published starts a new generation from an empty index.
  m->update([](SharedWalCoordinationHeader& h) { h.max_frame = 0; });
  m->record_frame(4, 1);
  EXPECT_EQ(m->index_len(), 1u);
  EXPECT_EQ(m->iter_latest_frames(0, 10), (Pairs{{4, 1}}));

  // The 4097th entry grows the file by a block; rolling back into a block keeps its other pages.
  for (uint64_t fr = 2; fr <= 4097; ++fr) m->record_frame(100 + fr % 5000, fr);
  EXPECT_EQ(m->active_blocks(), 2u);
  EXPECT_EQ(f.bytes().size(), 4096u + 2 * 81920u);
  EXPECT_EQ(m->find_frame(100 + 4097, 0, 5000), 4097u);
  EXPECT_EQ(m->find_frame(102, 0, 5000), 2u);
  m->rollback_frames(4000);
  EXPECT_EQ(m->find_frame(100 + 4001, 0, 5000), std::nullopt);
  EXPECT_EQ(m->find_frame(100 + 4000, 0, 5000), 4000u);
  EXPECT_FALSE(m->index_overflowed());
}

TEST(CoordinationFile, FrameIndexOverflowsAtCapacity) {
  Fixture f;
  auto m = f.open();
  m->publish({.max_frame = 1, .page_size = 4096});
  for (uint64_t fr = 1; fr <= kShmIndexCapacity; ++fr) m->record_frame(fr % 1000 + 1, fr);
  EXPECT_FALSE(m->index_overflowed());
  EXPECT_EQ(m->active_blocks(), 64u);
  m->record_frame(5, kShmIndexCapacity + 1);
  EXPECT_TRUE(m->index_overflowed());
  EXPECT_EQ(m->index_len(), kShmIndexCapacity);
  EXPECT_EQ(m->find_frame(5, kShmIndexCapacity + 1, kShmIndexCapacity + 1), std::nullopt);
  m->discard_frame_index();
  EXPECT_FALSE(m->index_overflowed());
  EXPECT_EQ(m->index_len(), 0u);
}

TEST(CoordinationFile, ReaderSlotsAreSharedPerFrameAndFreedAtZero) {
  Fixture f;
  auto m = f.open();
  auto a = m->register_snapshot(10);
  auto b = m->register_snapshot(10);
  auto c = m->register_snapshot(12);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(a->slot_index, c->slot_index);
  EXPECT_EQ(m->registration_refs(*a), 2u);
  EXPECT_EQ(m->min_active_reader_frame(), 10u);
  EXPECT_EQ(m->min_active_reader_frame(a->slot_index), 12u);
  m->unregister_reader_for_snapshot(*a);
  EXPECT_FALSE(m->slot_is_free(a->slot_index));
  m->unregister_reader_for_snapshot(*b);
  EXPECT_TRUE(m->slot_is_free(a->slot_index));
  EXPECT_EQ(m->slot_frame(a->slot_index), kAllOnes);
  EXPECT_EQ(m->min_active_reader_frame(), 12u);
  // Every slot in use by live readers: no registration.
  std::vector<SharedReaderSlot> held;
  for (uint64_t fr = 100; held.size() < 63; ++fr) held.push_back(*m->register_snapshot(fr));
  EXPECT_EQ(m->register_snapshot(5000), std::nullopt);
  for (const auto& s : held) m->unregister_reader_for_snapshot(s);
  m->unregister_reader_for_snapshot(*c);
  EXPECT_EQ(m->min_active_reader_frame(), std::nullopt);

  // Registering and restarting exclude each other across processes through byte 3 + 64.
  auto other = f.io.open_file(f.path, OpenFlags::NoFileLock, false).value();
  ASSERT_TRUE(m->enter_registration());
  EXPECT_FALSE(m->try_exclude_registrations()) << "this process is registering";
  EXPECT_FALSE(other->shared_wal_try_lock_byte(67, true, false).value()) << "nor may another process restart";
  m->leave_registration();
  ASSERT_TRUE(other->shared_wal_try_lock_byte(67, true, false).value());
  EXPECT_FALSE(m->enter_registration()) << "another process is restarting";
  EXPECT_FALSE(m->try_exclude_registrations());
  ASSERT_TRUE(other->shared_wal_unlock_byte(67, false).has_value());
  ASSERT_TRUE(m->try_exclude_registrations());
  EXPECT_FALSE(m->enter_registration());
  EXPECT_FALSE(other->shared_wal_try_lock_byte(67, false, false).value());
  m->end_exclude_registrations();
  EXPECT_TRUE(other->shared_wal_try_lock_byte(67, false, false).value());
}

TEST(CoordinationFile, BackfillProof) {
  Fixture f;
  auto m = f.open();
  const SharedWalCoordinationHeader at{.max_frame = 9, .nbackfills = 9, .checkpoint_seq = 2, .page_size = 4096,
                                       .salt_1 = 5, .salt_2 = 6, .checksum_1 = 7, .checksum_2 = 8};
  const DatabaseIdentity id{12, 0xABCD};
  m->write_backfill_proof(9, at, id);
  EXPECT_TRUE(m->validate_backfill_proof(at, id));
  EXPECT_FALSE(m->validate_backfill_proof(at, {13, 0xABCD}));
  auto moved = at;
  moved.max_frame = 10;
  EXPECT_FALSE(m->validate_backfill_proof(moved, id));
  EXPECT_FALSE(m->sanitize_backfill_proof_for_exclusive_open());
  // A torn proof (its checksum no longer matches) is ignored and removed by the next opener alone.
  {
    auto b = f.bytes();
    b[160] ^= 1;
    auto file = f.io.open_file(f.path, OpenFlags::NoFileLock, false).value();
    auto buf = make_buffer(Buffer(std::vector<uint8_t>(b.begin() + 160, b.begin() + 161)));
    ASSERT_TRUE(f.io.wait_for_completion(file->pwrite(160, buf, Completion::new_write([](CompletionOutcome) {})).value())
                    .has_value());
  }
  EXPECT_FALSE(m->validate_backfill_proof(at, {12 ^ 1, 0xABCD}));
  EXPECT_TRUE(m->sanitize_backfill_proof_for_exclusive_open());
  EXPECT_EQ(word32(f.bytes(), 116), 0u);
}

// ---- Open rules ----

TEST(MultiProcessOpenRules, EffectiveFlagsAndRefusals) {
  peer::TempDir dir;
  UnixIO io;
  const std::string db = dir.path() + "/x.db";
  struct Case {
    std::string path;
    OpenFlags flags;
    bool option;
    std::optional<OpenFlags> want;
    std::string error;
  };
  const Case cases[] = {
      {db, OpenFlags::Create, false, OpenFlags::Create, ""},
      {db, OpenFlags::Create, true, OpenFlags::Create | OpenFlags::NoFileLock, ""},
      {db, OpenFlags::ReadOnly, true, OpenFlags::ReadOnly, ""},
      {":memory:", OpenFlags::None, true, std::nullopt,
       "experimental multiprocess WAL is not supported for in-memory database path ':memory:'"},
      {"file::memory:?cache=shared", OpenFlags::None, true, std::nullopt,
       "experimental multiprocess WAL is not supported for in-memory database path 'file::memory:?cache=shared'"},
      {"", OpenFlags::None, true, std::nullopt, "experimental multiprocess WAL is not supported for in-memory database path ''"},
      {":memory:", OpenFlags::None, false, OpenFlags::None, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = effective_open_flags_for_path(io, c.path, c.flags, c.option);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), NerthError::InvalidArgument(c.error));
    }
  }
  MemoryIO mem;
  auto unsupported = effective_open_flags_for_path(mem, db, OpenFlags::None, true);
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error(), NerthError::InvalidArgument(fmt::format(
                                     "experimental multiprocess WAL is not supported by the active IO backend for '{}'", db)));
  // A file that does not exist yet is judged by its directory.
  EXPECT_TRUE(path_allows_shared_wal_coordination(db).value());
  EXPECT_TRUE(path_allows_shared_wal_coordination("relative-missing.db").value());
}

TEST(MultiProcessOpenRules, ReadOnlyOpenCreatesNoCoordinationFile) {
  peer::TempDir dir;
  UnixIO io;
  const std::string db = dir.path() + "/r.db";
  peer::write_file(db, std::vector<uint8_t>(4096, 0));
  auto none = open_shared_wal_coordination(io, db, db + "-wal", OpenFlags::ReadOnly, true);
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(std::filesystem::exists(db + "-vshm"));
  EXPECT_FALSE(std::filesystem::exists(db + "-shm"));
  auto off = open_shared_wal_coordination(io, db, db + "-wal", OpenFlags::None, false);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->has_value());
  // A writable open creates it; a read-only open then maps the existing file.
  auto rw = open_shared_wal_coordination(io, db, db + "-wal", OpenFlags::None, true);
  ASSERT_TRUE(rw.has_value() && rw->has_value()) << (rw.has_value() ? "" : rw.error().to_string());
  EXPECT_EQ(std::filesystem::file_size(db + "-vshm"), 86016u);
}

// ---- The WAL open path within one process ----

struct WalEnv {
  peer::TempDir dir;
  std::shared_ptr<IO> io = std::make_shared<UnixIO>();
  std::string db = dir.path() + "/w.db", wal = dir.path() + "/w.db-wal";
  WalEnv() { peer::write_file(db, std::vector<uint8_t>(1024, 0)); }

  struct Opened {
    std::shared_ptr<MappedSharedWalCoordination> map;
    std::shared_ptr<WalFileShared> shared;
    std::shared_ptr<WalFile> wal;
  };
  Opened open() {
    Opened o;
    o.map = MappedSharedWalCoordination::create_or_open(*io, db + "-vshm").value();
    auto s = ShmWalCoordination::open_shared_from_authority_if_exists(io, wal, OpenFlags::Create | OpenFlags::NoFileLock,
                                                                     *o.map, nullptr);
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    o.shared = *s;
    o.wal = ShmWalCoordination::new_with_shared_coordination(io, o.shared, o.map);
    return o;
  }
  static void commit(WalFile& w, std::initializer_list<uint32_t> pages, uint8_t fill) {
    std::vector<uint8_t> image(1024, fill);
    std::vector<CommitPage> list;
    for (uint32_t p : pages) list.push_back({p, image});
    ASSERT_TRUE(w.begin_read_tx().has_value());
    ASSERT_TRUE(w.begin_write_tx(0).has_value());
    ASSERT_TRUE(w.commit_frames(list, 4, SyncMode::Full).has_value());
    w.end_write_tx();
    w.end_read_tx();
  }
};

// An opener alone publishes its scan of the log, whatever a stale file claims; a handle created
// while nothing is published publishes the local state and frame index.
TEST(SharedWalOpen, OpenerAloneRebuildsFromTheLogAndPublishesIt) {
  WalEnv e;
  {
    auto o = e.open();
    EXPECT_EQ(o.map->snapshot().page_size, 0u) << "an empty log publishes nothing yet";
    WalEnv::commit(*o.wal, {1, 2}, 0x11);
    WalEnv::commit(*o.wal, {2, 3}, 0x22);
    const auto a = o.map->snapshot();
    EXPECT_EQ(a.max_frame, 4u);
    EXPECT_EQ(a.page_size, 1024u);
    EXPECT_EQ(o.map->iter_latest_frames(0, 4), (Pairs{{1, 1}, {2, 3}, {3, 4}}));
  }
  // A stale published state (as a crash might leave it) and a stale index entry.
  {
    auto m = MappedSharedWalCoordination::create_or_open(*e.io, e.db + "-vshm").value();
    m->update([](SharedWalCoordinationHeader& h) { h.max_frame = 2; h.nbackfills = 1; });
    m->rollback_frames(0);
    m->record_frame(9, 1);
    ASSERT_TRUE(m->finish_exclusive_open().has_value());
  }
  auto o = e.open();
  EXPECT_EQ(o.map->open_mode(), SharedWalCoordinationOpenMode::Exclusive);
  EXPECT_FALSE(o.map->holds_presence_exclusively());
  const auto a = o.map->snapshot();
  EXPECT_EQ(a.max_frame, 4u);
  EXPECT_EQ(a.nbackfills, 0u);
  EXPECT_EQ(o.map->iter_latest_frames(0, 4), (Pairs{{1, 1}, {2, 3}, {3, 4}}));
  ASSERT_TRUE(o.wal->begin_read_tx().has_value());
  EXPECT_EQ(o.wal->find_frame(2, std::nullopt).value(), 3u);
  EXPECT_EQ(o.wal->read_frame_bytes(3).value(), std::vector<uint8_t>(1024, 0x22));
  o.wal->end_read_tx();
}

// With another process live, an opener adopts the published state only when the log provably is
// the one it describes and the file's own index and proof can be trusted; otherwise it scans.
TEST(SharedWalOpen, AuthorityIsAdoptedOnlyWhenTheLogProvablyMatches) {
  constexpr uint64_t kFrame = 1024 + 24;
  struct Case {
    const char* name;
    std::function<void(WalEnv&, MappedSharedWalCoordination&)> tamper;
    bool adopted;
    uint64_t max_frame;
  };
  auto be32 = [](const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
  };
  const Case cases[] = {
      {"untouched", [](WalEnv&, MappedSharedWalCoordination&) {}, true, 4},
      {"log one byte longer",
       [](WalEnv& e, MappedSharedWalCoordination&) {
         auto b = peer::read_file(e.wal);
         b.push_back(0);
         peer::write_file(e.wal, b);
       },
       false, 4},
      {"last frame not a commit",
       [&](WalEnv& e, MappedSharedWalCoordination& m) {
         auto b = peer::read_file(e.wal);
         b.resize(32 + 3 * kFrame);
         peer::write_file(e.wal, b);
         const size_t f3 = 32 + 2 * kFrame;
         m.update([&](SharedWalCoordinationHeader& h) {
           h.max_frame = 3;
           h.checksum_1 = be32(b, f3 + 16);
           h.checksum_2 = be32(b, f3 + 20);
         });
       },
       false, 2},
      {"index overflowed",
       [](WalEnv&, MappedSharedWalCoordination& m) {
         for (uint64_t f = 1; f <= kShmIndexCapacity + 1; ++f) m.record_frame(1, f);
       },
       false, 4},
      {"backfill without proof",
       [](WalEnv&, MappedSharedWalCoordination& m) { m.update([](SharedWalCoordinationHeader& h) { h.nbackfills = 2; }); },
       false, 4},
      {"backfill with a proof of this database",
       [](WalEnv& e, MappedSharedWalCoordination& m) {
         m.update([](SharedWalCoordinationHeader& h) { h.nbackfills = 2; });
         auto id = database_identity_from_header_bytes(peer::read_file(e.db)).value();
         m.write_backfill_proof(2, m.snapshot(), id);
       },
       true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalEnv e;
    {
      std::vector<uint8_t> header(1024, 0);
      std::memcpy(header.data(), "SQLite format 3", 16);
      peer::write_file(e.db, header);
    }
    {
      auto o = e.open();
      WalEnv::commit(*o.wal, {1, 2}, 0x11);
      WalEnv::commit(*o.wal, {2, 3}, 0x22);
    }
    {
      auto m = MappedSharedWalCoordination::create_or_open(*e.io, e.db + "-vshm").value();
      c.tamper(e, *m);
      ASSERT_TRUE(m->finish_exclusive_open().has_value());
    }
    // Another process is live.
    auto company = e.io->open_file(e.db + "-vshm", OpenFlags::NoFileLock, false).value();
    ASSERT_TRUE(company->shared_wal_try_lock_byte(0, false, false).value());
    auto m = MappedSharedWalCoordination::create_or_open(*e.io, e.db + "-vshm").value();
    ASSERT_EQ(m->open_mode(), SharedWalCoordinationOpenMode::MultiProcess);
    auto db_file = e.io->open_file(e.db, OpenFlags::NoFileLock, false).value();
    DatabaseFile db(db_file);
    auto s = ShmWalCoordination::open_shared_from_authority_if_exists(e.io, e.wal, OpenFlags::Create | OpenFlags::NoFileLock,
                                                                     *m, &db);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_EQ((*s)->built_from_scan(), !c.adopted);
    EXPECT_EQ((*s)->load_snapshot().max_frame, c.max_frame);
  }
}

// The counts in the coordination file are other processes' writes, never trusted: a backfill count
// past the log's end is Corrupt at the next read transaction.
TEST(SharedWalOpen, BackfillCountPastTheLogIsCorrupt) {
  WalEnv e;
  auto o = e.open();
  WalEnv::commit(*o.wal, {1, 2}, 0x11);
  o.map->update([](SharedWalCoordinationHeader& h) { h.nbackfills = h.max_frame + 5; });
  auto began = o.wal->begin_read_tx();
  ASSERT_FALSE(began.has_value());
  EXPECT_EQ(began.error().to_string(), "Corrupt database: log state counts 7 frames copied back of 2");
  o.map->update([](SharedWalCoordinationHeader& h) { h.nbackfills = 0, h.max_frame = uint64_t{1} << 33; });
  began = o.wal->begin_read_tx();
  ASSERT_FALSE(began.has_value());
  EXPECT_EQ(began.error().to_string(), "Corrupt database: log state counts 0 frames copied back of 8589934592");
}

}  // namespace
}  // namespace vantu::core::storage::wal
