// Several processes sharing one database's write-ahead log through the coordination file: readers
// keep consistent snapshots while another process commits and checkpoints (read mark 0 readers
// included), a killed reader's slot is reclaimed, a writer killed in the middle of a commit loses
// only that transaction, and the sqlite3 shell is kept out while we are there. After every test
// the sqlite3 shell must find the database intact.
//
// Every process is forked before it opens anything (locks on the coordination file belong to the
// open file description, which a fork would share). Children report through exit codes and pipes;
// every wait is bounded by alarm(), so a broken protocol fails the test instead of hanging it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "engine/io/unix.hpp"
#include "engine/storage/database/database.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"
#include "engine/storage/wal/history_test_util.hpp"
#include "engine/storage/wal/shm_coordination.hpp"
#include "engine/storage/wal/shm_open.hpp"
#include "engine/storage/wal/wal.hpp"

namespace vantu::core::storage::wal {
namespace {

namespace peer = testing_peer;
using namespace testing_history;
using K = CheckpointMode::Kind;

// The index of the image `got` is (page 1's change counters aside), or -1.
int which_image(const Bytes& got) {
  const auto& im = images().images;
  for (size_t k = 0; k < im.size(); ++k) {
    if (im[k].size() != got.size()) continue;
    bool same = true;
    for (size_t i = 0; same && i < got.size(); ++i) {
      if ((i >= 24 && i < 28) || (i >= 92 && i < 96)) continue;
      same = got[i] == im[k][i];
    }
    if (same) return int(k);
  }
  return -1;
}

// Equal but for page 1's change counters, which a checkpoint advances in the database file.
bool same_content(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && !((i >= 24 && i < 28) || (i >= 92 && i < 96))) return false;
  return true;
}

// ---- One process's view of the database, opened as the database open path does ----

struct Proc {
  std::string db_path, wal_path;
  std::shared_ptr<IO> io = std::make_shared<UnixIO>();
  std::shared_ptr<File> db_file;
  std::shared_ptr<DatabaseFile> db;
  std::shared_ptr<MappedSharedWalCoordination> map;
  std::shared_ptr<WalFileShared> shared;
  std::shared_ptr<WalFile> wal;
  std::shared_ptr<pager::Pager> pager;  // for checkpoints
  size_t at = 0;                        // the image this process last committed

  explicit Proc(const std::string& dir) : db_path(dir + "/m.db"), wal_path(dir + "/m.db-wal") {}

  Result<void> open() {
    const OpenFlags flags = TRY(effective_open_flags_for_path(*io, db_path, OpenFlags::None, true));
    db_file = TRY(io->open_file(db_path, flags, false));
    db = std::make_shared<DatabaseFile>(db_file);
    auto m = open_shared_wal_coordination(*io, db_path, wal_path, flags, true);
    if (!m.has_value()) return std::unexpected(std::move(m).error());
    if (!m->has_value()) return make_error(NerthError::InternalError("no coordination file"));
    map = std::move(m)->value();
    shared = TRY(ShmWalCoordination::open_shared_from_authority_if_exists(io, wal_path, flags | OpenFlags::Create, *map,
                                                                         db.get()));
    wal = ShmWalCoordination::new_with_shared_coordination(io, shared, map);
    auto pool = pager::BufferPool::begin_init(io, 1 << 20);
    TRY(pool->finalize_with_page_size(kPage));
    pager = std::make_shared<pager::Pager>(db, io, pool);
    pager->set_page_size(kPage);
    pager->set_wal(ShmWalCoordination::new_with_shared_coordination(io, shared, map, pool));
    return {};
  }

  // Commits image `to` over the image this process last committed (or `from` when given).
  Result<void> commit(size_t to, std::optional<size_t> from = std::nullopt) {
    const auto& im = images().images;
    TRY(wal->begin_read_tx());
    auto w = wal->begin_write_tx(0);
    if (!w.has_value()) {
      wal->end_read_tx();
      return w;
    }
    auto r = wal->commit_frames(diff_pages(im[from.value_or(at)], im[to]), uint32_t(im[to].size() / kPage),
                                SyncMode::Full);
    wal->end_write_tx();
    wal->end_read_tx();
    if (r.has_value()) at = to;
    return r;
  }

  Result<CheckpointResult> checkpoint(K kind) { return pager->blocking_checkpoint({kind, std::nullopt}, SyncMode::Full); }

  // The database as this connection's open snapshot shows it.
  Result<Bytes> image() {
    auto page = [&](uint32_t n) -> Result<Bytes> {
      if (auto f = TRY(wal->find_frame(n, std::nullopt))) return TRY(wal->read_frame_bytes(*f));
      auto b = TRY(read_exact_bytes_from_file(*io, *db_file, uint64_t(n - 1) * kPage, kPage));
      if (!b) return make_error(NerthError::Corrupt(fmt::format("page {} is missing from the database file", n)));
      return *b;
    };
    Bytes out = TRY(page(1));
    const uint32_t n = be32(out, 28);
    for (uint32_t p = 2; p <= n; ++p) {
      Bytes b = TRY(page(p));
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  }
  bool reads_through_mark0() const { return wal->get_min_frame() == wal->get_max_frame() + 1; }
};

// ---- Processes, pipes and the sqlite3 shell ----

struct Child {
  pid_t pid = -1;
  int to = -1;    // parent → child
  int from = -1;  // child → parent
};

// Runs body(in, out) in a forked process whose exit code is its result; bounded by alarm().
Child spawn(const std::function<int(int, int)>& body) {
  int down[2], up[2];
  EXPECT_EQ(::pipe(down), 0);
  EXPECT_EQ(::pipe(up), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    ::alarm(60);
    const int rc = body(down[0], up[1]);
    std::fflush(nullptr);
    ::_exit(rc);
  }
  ::close(down[0]);
  ::close(up[1]);
  return {pid, down[1], up[0]};
}

void send(int fd, char c = '.') { ASSERT_EQ(::write(fd, &c, 1), 1); }
char receive(int fd) {
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : char(0);
}
bool child_send(int fd, char c = '.') { return ::write(fd, &c, 1) == 1; }
bool child_wait(int fd) {
  char c;
  return ::read(fd, &c, 1) == 1;
}
// True when the parent asked to stop (or went away).
bool stop_requested(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// The exit code, or 128 + the signal that ended it.
int finish(Child& c) {
  if (c.to >= 0) ::close(c.to);
  if (c.from >= 0) ::close(c.from);
  int status = 0;
  EXPECT_EQ(::waitpid(c.pid, &status, 0), c.pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int kill_and_reap(Child& c) {
  ::kill(c.pid, SIGKILL);
  return finish(c);
}

// Output and exit status of one run of the sqlite3 shell.
std::pair<int, std::string> sqlite_shell(const std::string& db, const std::string& sql) {
  std::string cmd = fmt::format("sqlite3 '{}' '{}' 2>&1", db, sql);
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  const int status = p ? ::pclose(p) : -1;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

void expect_sqlite_intact(const std::string& db, std::optional<int64_t> rows = std::nullopt) {
  auto [rc, out] = sqlite_shell(db, "PRAGMA integrity_check; SELECT count(*) FROM t;");
  EXPECT_EQ(rc, 0) << out;
  const auto nl = out.find('\n');
  EXPECT_EQ(out.substr(0, nl), "ok") << out;
  if (rows && nl != std::string::npos) {
    EXPECT_EQ(out.substr(nl + 1), std::to_string(*rows));
  }
}

struct Fixture {
  peer::TempDir dir;
  Fixture() {
    (void)images();  // made once, before any fork
    peer::write_file(dir.path() + "/m.db", images().images[0]);
    ::signal(SIGPIPE, SIG_IGN);  // a child that failed early closes its pipe
    ::alarm(120);                // the parent never hangs either
  }
  ~Fixture() { ::alarm(0); }
  std::string db() const { return dir.path() + "/m.db"; }
};

#define CHILD_TRY(expr)                                                             \
  do {                                                                              \
    auto _r = (expr);                                                               \
    if (!_r.has_value()) {                                                          \
      std::fprintf(stderr, "%s: %s\n", #expr, _r.error().to_string().c_str());     \
      return 10;                                                                    \
    }                                                                               \
  } while (0)

// Readers in two processes keep exactly one committed image for the whole of each read
// transaction while a third process commits, checkpoints, restarts and truncates the log.
TEST(MultiProcessWal, ReadersKeepConsistentSnapshotsWhileAnotherProcessCommitsAndCheckpoints) {
  Fixture f;
  const size_t n_images = images().images.size();
  auto reader = [&](int in, int out) -> int {
    Proc p(f.dir.path());
    CHILD_TRY(p.open());
    child_send(out);
    uint64_t reads = 0, mark0 = 0;
    while (!stop_requested(in)) {
      auto b = p.wal->begin_read_tx();
      if (!b.has_value()) continue;  // busy: try again
      mark0 += p.reads_through_mark0();
      auto first = p.image();
      for (int i = 0; i < 20; ++i) sched_yield();
      auto second = p.image();
      p.wal->end_read_tx();
      if (!first.has_value() || !second.has_value() || which_image(*first) < 0 || !same_content(*first, *second)) {
        std::fprintf(stderr, "inconsistent snapshot after %llu reads: %s %s, images %d %d, mark0 %d, frames %llu..%llu\n",
                     (unsigned long long)reads, first.has_value() ? "ok" : first.error().to_string().c_str(),
                     second.has_value() ? "ok" : second.error().to_string().c_str(),
                     first.has_value() ? which_image(*first) : -2, second.has_value() ? which_image(*second) : -2,
                     int(p.reads_through_mark0()), (unsigned long long)p.wal->get_min_frame(),
                     (unsigned long long)p.wal->get_max_frame());
        return 2;
      }
      ++reads;
    }
    std::string report = fmt::format("{} {}\n", reads, mark0);
    return ::write(out, report.data(), report.size()) == ssize_t(report.size()) && reads > 0 ? 0 : 3;
  };
  auto writer = [&](int in, int out) -> int {
    Proc p(f.dir.path());
    CHILD_TRY(p.open());
    if (!child_wait(in)) return 4;  // the readers are open
    for (int i = 0; i < 120; ++i) {
      const size_t next = (p.at + 1) % n_images;
      auto c = p.commit(next);
      if (!c.has_value()) {
        if (c.error() == NerthError::Busy()) continue;
        std::fprintf(stderr, "commit: %s\n", c.error().to_string().c_str());
        return 10;
      }
      const K kind = i % 11 == 10 ? K::Truncate : i % 5 == 4 ? K::Restart : i % 2 ? K::Full : K::Passive;
      auto r = p.checkpoint(kind);
      if (!r.has_value() && r.error() != NerthError::Busy()) {
        std::fprintf(stderr, "checkpoint: %s\n", r.error().to_string().c_str());
        return 11;
      }
    }
    child_send(out);
    return 0;
  };
  Child r1 = spawn(reader), r2 = spawn(reader);
  ASSERT_EQ(receive(r1.from), '.');
  ASSERT_EQ(receive(r2.from), '.');
  Child w = spawn(writer);
  send(w.to);
  EXPECT_EQ(receive(w.from), '.');
  EXPECT_EQ(finish(w), 0);
  uint64_t total_mark0 = 0;
  for (Child* r : {&r1, &r2}) {
    send(r->to);
    char buf[64] = {};
    ssize_t got = 0, k;
    while ((k = ::read(r->from, buf + got, sizeof buf - 1 - got)) > 0) got += k;
    unsigned long long reads = 0, mark0 = 0;
    EXPECT_EQ(std::sscanf(buf, "%llu %llu", &reads, &mark0), 2) << buf;
    total_mark0 += mark0;
    EXPECT_EQ(finish(*r), 0);
  }
  RecordProperty("mark0_reads", int(total_mark0));
  expect_sqlite_intact(f.db());
}

// A passive checkpoint leaves a proof that the database file holds the copied frames: a process
// opening the log afterwards adopts the published state (the header and last frame read, not the
// whole log) and reads the last commit.
TEST(MultiProcessWal, AnOpenAfterACheckpointTrustsItsProofWithoutScanningTheLog) {
  Fixture f;
  uint64_t frames = 0;
  auto writer = [&](int in, int out) -> int {
    Proc p(f.dir.path());
    CHILD_TRY(p.open());
    for (size_t i = 1; i <= 3; ++i) CHILD_TRY(p.commit(i));
    auto r = p.checkpoint(K::Passive);
    if (!r.has_value()) {
      std::fprintf(stderr, "checkpoint: %s\n", r.error().to_string().c_str());
      return 10;
    }
    if (r->wal_checkpoint_backfilled == 0 || !r->everything_backfilled()) return 5;
    const std::string report = fmt::format("{}\n", r->wal_max_frame);
    if (::write(out, report.data(), report.size()) != ssize_t(report.size())) return 6;
    return child_wait(in) ? 0 : 7;  // open until the parent has looked
  };
  Child w = spawn(writer);
  char buf[32] = {};
  for (ssize_t got = 0; got < ssize_t(sizeof buf) - 1 && (got == 0 || buf[got - 1] != '\n');) {
    const ssize_t k = ::read(w.from, buf + got, 1);
    if (k <= 0) break;
    got += k;
  }
  frames = std::strtoull(buf, nullptr, 10);
  ASSERT_GT(frames, 0u) << "the writer reported no checkpoint";
  {
    Proc q(f.dir.path());
    ASSERT_TRUE(q.open().has_value());
    EXPECT_FALSE(q.shared->built_from_scan()) << "the published backfill was not trusted";
    const WalSnapshot s = q.shared->load_snapshot();
    EXPECT_EQ(s.max_frame, frames);
    EXPECT_EQ(s.nbackfills, frames);
    ASSERT_TRUE(q.wal->begin_read_tx().has_value());
    auto got = q.image();
    q.wal->end_read_tx();
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_TRUE(same_content(*got, images().images[3]));
  }
  send(w.to);
  EXPECT_EQ(finish(w), 0);
  expect_sqlite_intact(f.db());
}

// A reader whose snapshot is fully copied into the database file (read mark 0) reads that file
// alone; another process's checkpoint must not write into it until the reader is done.
TEST(MultiProcessWal, MarkZeroReaderPinsTheDatabaseFileAgainstOtherProcessesCheckpoints) {
  Fixture f;
  Child r = spawn([&](int in, int out) -> int {
    Proc p(f.dir.path());
    CHILD_TRY(p.open());
    child_send(out);
    if (!child_wait(in)) return 4;  // everything committed so far is backfilled
    CHILD_TRY(p.wal->begin_read_tx());
    if (!p.reads_through_mark0()) return 5;
    auto before = p.image();
    child_send(out);
    if (!child_wait(in)) return 4;  // the writer committed and checkpointed meanwhile
    auto after = p.image();
    p.wal->end_read_tx();
    if (!before.has_value() || !after.has_value() || !same_content(*before, *after) || which_image(*before) != 2) return 2;
    child_send(out);
    return 0;
  });
  ASSERT_EQ(receive(r.from), '.');
  auto wp = std::make_unique<Proc>(f.dir.path());
  Proc& w = *wp;
  ASSERT_TRUE(w.open().has_value());
  ASSERT_TRUE(w.commit(1).has_value());
  ASSERT_TRUE(w.commit(2).has_value());
  auto full = w.checkpoint(K::Full);
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  ASSERT_TRUE(full->everything_backfilled());
  full = {};
  send(r.to);
  ASSERT_EQ(receive(r.from), '.');  // the reader holds its snapshot through read mark 0
  ASSERT_TRUE(w.commit(3).has_value());
  ASSERT_TRUE(w.commit(4).has_value());
  auto passive = w.checkpoint(K::Passive);
  ASSERT_TRUE(passive.has_value()) << passive.error().to_string();
  EXPECT_FALSE(passive->everything_backfilled()) << "copied past the pinned reader";
  passive = {};
  auto busy = w.checkpoint(K::Restart);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), NerthError::Busy());
  send(r.to);
  EXPECT_EQ(receive(r.from), '.');
  EXPECT_EQ(finish(r), 0);
  auto done = w.checkpoint(K::Truncate);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_TRUE(done->everything_backfilled());
  done = {};
  wp.reset();
  expect_sqlite_intact(f.db(), int64_t(images().rows[4].size()));
}

// A writer restarts a fully copied log before writing only when no reader anywhere still reads
// its frames: its own read slot does not count, another process's reader of frames does, and
// another process's reader of the database file alone does not (and still keeps the new log's
// frames out of the file).
TEST(MultiProcessWal, WriterRestartsTheLogOnlyWhenNoOtherProcessReadsItsFrames) {
  Fixture f;
  Child r = spawn([&](int in, int out) -> int {
    Proc p(f.dir.path());
    CHILD_TRY(p.open());
    child_send(out);
    for (int read = 0; read < 2; ++read) {
      if (!child_wait(in)) return 4;
      CHILD_TRY(p.wal->begin_read_tx());
      child_send(out);
      if (!child_wait(in)) return 4;
      p.wal->end_read_tx();
      child_send(out);
    }
    child_wait(in);
    return 0;
  });
  ASSERT_EQ(receive(r.from), '.');
  auto wp = std::make_unique<Proc>(f.dir.path());
  Proc& w = *wp;
  ASSERT_TRUE(w.open().has_value());
  ASSERT_TRUE(w.commit(1).has_value());
  auto coordination = std::static_pointer_cast<ShmWalCoordination>(w.wal->coordination());
  auto write_with_restart = [&](size_t to) {
    ASSERT_TRUE(w.wal->begin_read_tx().has_value());
    ASSERT_TRUE(w.wal->begin_write_tx(kWalAutoRestart).has_value());
    const uint32_t seq = w.wal->get_checkpoint_seq();
    ASSERT_TRUE(w.wal->commit_frames(diff_pages(images().images[w.at], images().images[to]),
                                     uint32_t(images().images[to].size() / kPage), SyncMode::Full)
                    .has_value());
    EXPECT_EQ(w.wal->get_checkpoint_seq(), seq);
    w.wal->end_write_tx();
    w.wal->end_read_tx();
    w.at = to;
  };
  send(r.to);
  ASSERT_EQ(receive(r.from), '.');  // the other process reads the log's frames
  ASSERT_TRUE(w.checkpoint(K::Full).has_value()) << "the reader is at the log's end";
  const uint32_t seq0 = w.wal->get_checkpoint_seq();
  const uint64_t frames0 = w.wal->get_max_frame_in_wal();
  write_with_restart(2);
  EXPECT_EQ(w.wal->get_checkpoint_seq(), seq0) << "restarted under another process's reader of frames";
  EXPECT_GT(w.wal->get_max_frame_in_wal(), frames0);
  send(r.to);
  ASSERT_EQ(receive(r.from), '.');  // it has finished
  ASSERT_TRUE(w.checkpoint(K::Full).has_value());
  send(r.to);
  ASSERT_EQ(receive(r.from), '.');  // it reads again: the database file alone, the log being copied
  write_with_restart(3);
  EXPECT_EQ(w.wal->get_checkpoint_seq(), seq0 + 1);
  EXPECT_EQ(w.wal->get_max_frame_in_wal(), diff_pages(images().images[2], images().images[3]).size());
  EXPECT_EQ(coordination->active_reader(), std::nullopt);
  EXPECT_EQ(w.map->min_active_reader_frame(), std::optional<uint64_t>(0)) << "the other reader pins frame 0";
  auto busy = w.checkpoint(K::Full);
  ASSERT_FALSE(busy.has_value()) << "copied into the file under its reader";
  EXPECT_EQ(busy.error(), NerthError::Busy());
  send(r.to);
  ASSERT_EQ(receive(r.from), '.');  // it has finished
  EXPECT_EQ(w.map->min_active_reader_frame(), std::nullopt) << "every slot was freed";
  ASSERT_TRUE(w.checkpoint(K::Full).has_value());
  send(r.to);
  EXPECT_EQ(finish(r), 0);
  coordination.reset();
  wp.reset();
  expect_sqlite_intact(f.db(), int64_t(images().rows[3].size()));
}

// A reader killed by SIGKILL leaves its slot behind; the next checkpoint finds its lock gone,
// reclaims it and copies everything.
TEST(MultiProcessWal, KilledReadersSlotIsReclaimed) {
  Fixture f;
  Child r = spawn([&](int in, int out) -> int {
    Proc p(f.dir.path());
    CHILD_TRY(p.open());
    child_send(out);
    if (!child_wait(in)) return 4;
    CHILD_TRY(p.wal->begin_read_tx());
    auto slot = std::static_pointer_cast<ShmWalCoordination>(p.wal->coordination())->active_reader();
    if (!slot) return 5;
    child_send(out, char('A' + slot->slot_index));
    for (;;) ::pause();
  });
  ASSERT_EQ(receive(r.from), '.');
  auto wp = std::make_unique<Proc>(f.dir.path());
  Proc& w = *wp;
  ASSERT_TRUE(w.open().has_value());
  ASSERT_TRUE(w.commit(1).has_value());
  ASSERT_TRUE(w.checkpoint(K::Full).has_value());
  // The reader pins the fully copied log (read mark 0) from its own process.
  send(r.to);
  const char slot_char = receive(r.from);
  ASSERT_GE(slot_char, 'A');
  const uint32_t slot = uint32_t(slot_char - 'A');
  EXPECT_FALSE(w.map->slot_is_free(slot));
  EXPECT_EQ(w.map->slot_frame(slot), 0u) << "a reader of the database file alone pins frame 0";
  ASSERT_TRUE(w.commit(2).has_value());
  auto busy = w.checkpoint(K::Full);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), NerthError::Busy());

  EXPECT_EQ(kill_and_reap(r), 128 + SIGKILL);
  auto full = w.checkpoint(K::Truncate);
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_TRUE(full->everything_backfilled());
  full = {};
  EXPECT_TRUE(w.map->slot_is_free(slot));
  EXPECT_EQ(w.map->slot_frame(slot), ~uint64_t{0});
  wp.reset();
  expect_sqlite_intact(f.db(), int64_t(images().rows[2].size()));
}

// A writer killed after writing part of a transaction (its frames in the log, nothing published)
// loses exactly that transaction: a live process carries on without it and overwrites its frames,
// and a process that reopens alone recovers the last commit.
TEST(MultiProcessWal, WriterKilledMidCommitLosesOnlyItsUnfinishedTransaction) {
  Fixture f;
  Child w = spawn([&](int, int out) -> int {
    Proc p(f.dir.path());
    CHILD_TRY(p.open());
    CHILD_TRY(p.commit(1));
    CHILD_TRY(p.commit(2));
    // Half of the next transaction: frames without a commit frame, under the write lock.
    CHILD_TRY(p.wal->begin_read_tx());
    CHILD_TRY(p.wal->begin_write_tx(0));
    auto pages = diff_pages(images().images[2], images().images[3]);
    uint64_t frame = p.wal->get_max_frame();
    for (size_t i = 0; i + 1 < pages.size(); ++i)
      CHILD_TRY(p.wal->write_frame_raw(++frame, pages[i].page_number, 0, pages[i].image));
    child_send(out);
    for (;;) ::pause();
  });
  // The second process opens once the writer holds its half transaction (opening while the writer
  // still commits could find it busy).
  ASSERT_EQ(receive(w.from), '.');
  Child live = spawn([&](int in, int out) -> int {
    Proc p(f.dir.path());
    CHILD_TRY(p.open());
    child_send(out);
    if (!child_wait(in)) return 4;
    CHILD_TRY(p.wal->begin_read_tx());
    auto seen = p.image();
    p.wal->end_read_tx();
    if (!seen.has_value() || which_image(*seen) != 2) return 2;
    // The dead writer's lock went with it; this process commits over its frames.
    CHILD_TRY(p.commit(5, 2));
    CHILD_TRY(p.wal->begin_read_tx());
    seen = p.image();
    p.wal->end_read_tx();
    if (!seen.has_value() || which_image(*seen) != 5) return 3;
    return 0;
  });
  ASSERT_EQ(receive(live.from), '.');
  EXPECT_EQ(kill_and_reap(w), 128 + SIGKILL);
  send(live.to);
  EXPECT_EQ(finish(live), 0);
  expect_sqlite_intact(f.db(), int64_t(images().rows[5].size()));

  // Again, with nobody left: the next opener is alone and recovers from the log itself.
  Child w2 = spawn([&](int, int out) -> int {
    Proc p(f.dir.path());
    CHILD_TRY(p.open());
    p.at = 5;
    CHILD_TRY(p.commit(6));
    CHILD_TRY(p.wal->begin_read_tx());
    CHILD_TRY(p.wal->begin_write_tx(0));
    auto pages = diff_pages(images().images[6], images().images[7]);
    uint64_t frame = p.wal->get_max_frame();
    for (size_t i = 0; i + 1 < pages.size(); ++i)
      CHILD_TRY(p.wal->write_frame_raw(++frame, pages[i].page_number, 0, pages[i].image));
    child_send(out);
    for (;;) ::pause();
  });
  ASSERT_EQ(receive(w2.from), '.');
  EXPECT_EQ(kill_and_reap(w2), 128 + SIGKILL);
  {
    Proc p(f.dir.path());
    ASSERT_TRUE(p.open().has_value());
    EXPECT_EQ(p.map->open_mode(), SharedWalCoordinationOpenMode::Exclusive);
    ASSERT_TRUE(p.wal->begin_read_tx().has_value());
    auto seen = p.image();
    p.wal->end_read_tx();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(which_image(*seen), 6);
  }
  expect_sqlite_intact(f.db(), int64_t(images().rows[6].size()));
}

// Writers killed at arbitrary points of a stream of commits and checkpoints: the database keeps
// the last commit its writer reported or the one in flight, never anything else.
TEST(MultiProcessWal, WritersKilledAtRandomPointsLeaveALastCommit) {
  Fixture f;
  size_t acked = 0;
  for (int round = 0; round < 6; ++round) {
    Child w = spawn([&, round](int, int out) -> int {
      Proc p(f.dir.path());
      CHILD_TRY(p.open());
      p.at = acked;
      for (int i = 0;; ++i) {
        const size_t next = p.at + 1 == images().images.size() ? 1 : p.at + 1;
        CHILD_TRY(p.commit(next));
        if (!child_send(out, char('0' + next))) return 6;
        if ((i + round) % 3 == 0) {
          auto r = p.checkpoint((i + round) % 2 ? K::Passive : K::Restart);
          if (!r.has_value() && r.error() != NerthError::Busy()) return 11;
        }
      }
    });
    char last = 0;
    for (int k = 0; k < 3 + round; ++k) last = receive(w.from);
    ASSERT_GE(last, '1');
    ::kill(w.pid, SIGKILL);
    for (char c; (c = receive(w.from)) != 0;) last = c;  // every commit it reported before dying
    EXPECT_EQ(finish(w), 128 + SIGKILL);
    Proc p(f.dir.path());
    ASSERT_TRUE(p.open().has_value());
    ASSERT_TRUE(p.wal->begin_read_tx().has_value());
    auto seen = p.image();
    p.wal->end_read_tx();
    ASSERT_TRUE(seen.has_value());
    const int got = which_image(*seen);
    const size_t reported = size_t(last - '0');
    const size_t in_flight = reported + 1 == images().images.size() ? 1 : reported + 1;
    EXPECT_TRUE(got == int(reported) || got == int(in_flight)) << "round " << round << " got image " << got;
    acked = size_t(std::max(got, 0));
  }
  expect_sqlite_intact(f.db(), int64_t(images().rows[acked].size()));
}

// The sqlite3 shell coordinates through "-shm", not "-vshm": while we are open it is refused with
// a locking error (and cannot checkpoint or delete our log); when it is already connected our open
// is refused. Either way nothing is written beside us.
TEST(MultiProcessWal, SqliteShellIsKeptOutAndRefusesUs) {
  Fixture f;
  Child ours = spawn([&](int in, int out) -> int {
    Proc p(f.dir.path());
    CHILD_TRY(p.open());
    CHILD_TRY(p.commit(1));
    child_send(out);
    if (!child_wait(in)) return 4;
    CHILD_TRY(p.commit(2));
    return 0;
  });
  ASSERT_EQ(receive(ours.from), '.');
  {
    // It gives up only after its own retries (some seconds): one statement shows it.
    auto [rc, out] = sqlite_shell(f.db(), "INSERT INTO t(b) VALUES(1);");
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(out.find("locking protocol"), std::string::npos) << out;
  }
  send(ours.to);
  EXPECT_EQ(finish(ours), 0);
  expect_sqlite_intact(f.db(), int64_t(images().rows[2].size()));

  // Now the shell is connected first (it keeps "-shm" open while it waits for input).
  int to_shell[2], from_shell[2];
  ASSERT_EQ(::pipe(to_shell), 0);
  ASSERT_EQ(::pipe(from_shell), 0);
  const pid_t shell = ::fork();
  if (shell == 0) {
    ::dup2(to_shell[0], 0);
    ::dup2(from_shell[1], 1);
    ::close(to_shell[1]);
    ::close(from_shell[0]);
    ::alarm(60);
    // Unbuffered, so that its answer arrives while it stays connected.
    ::execlp("stdbuf", "stdbuf", "-o0", "sqlite3", f.db().c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_shell[0]);
  ::close(from_shell[1]);
  const std::string q = "SELECT count(*) FROM t;\n";
  ASSERT_EQ(::write(to_shell[1], q.data(), q.size()), ssize_t(q.size()));
  char buf[32] = {};
  ASSERT_GT(::read(from_shell[0], buf, sizeof buf - 1), 0);  // it has read the database
  Child refused = spawn([&](int, int) -> int {
    Proc p(f.dir.path());
    auto r = p.open();
    if (r.has_value()) return 1;
    if (r.error().kind() != NerthError::Kind::LockingError) return 2;
    if (r.error().to_string().find("does not use experimental multiprocess WAL") == std::string::npos) return 3;
    return 0;
  });
  EXPECT_EQ(finish(refused), 0);
  ::close(to_shell[1]);
  int status = 0;
  EXPECT_EQ(::waitpid(shell, &status, 0), shell);
  ::close(from_shell[0]);
  expect_sqlite_intact(f.db(), int64_t(images().rows[2].size()));
}

// An open without the option is refused while a process with it is live, and allowed once the
// coordination file is only a leftover.
TEST(MultiProcessWal, LegacyOpenIsRefusedWhileAMultiProcessOpenIsLive) {
  Fixture f;
  Child ours = spawn([&](int in, int out) -> int {
    Proc p(f.dir.path());
    CHILD_TRY(p.open());
    child_send(out);
    child_wait(in);
    return 0;
  });
  ASSERT_EQ(receive(ours.from), '.');
  UnixIO io;
  auto refused = reject_live_multiprocess_wal_for_legacy_open(io, f.db(), false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), NerthError::Kind::LockingError);
  EXPECT_EQ(refused.error().to_string(),
            NerthError::LockingError(fmt::format("Failed opening database '{}'. Database is already open with "
                                                 "experimental multiprocess WAL in another process",
                                                 f.db()))
                .to_string());
  // The whole-file lock of such an open fails on our guard as well.
  EXPECT_FALSE(io.open_file(f.db(), OpenFlags::None, false).has_value());
  send(ours.to);
  EXPECT_EQ(finish(ours), 0);
  EXPECT_TRUE(reject_live_multiprocess_wal_for_legacy_open(io, f.db(), false).has_value());
  EXPECT_TRUE(reject_live_multiprocess_wal_for_legacy_open(io, f.db(), true).has_value());
}

}  // namespace
}  // namespace vantu::core::storage::wal
