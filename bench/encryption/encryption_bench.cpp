// Encrypted versus plaintext databases: for each cipher, the time to bulk-insert rows through a
// B-tree cursor and write them out, to look rows up by rowid with a page cache too small to hold the
// table (so most lookups read and decrypt pages), and to scan the whole table; each reported as a
// ratio to the plaintext database. Then raw page encryption and decryption throughput per cipher, on
// the AES-NI back end (when the processor has it) and the portable one.
//
// Usage: vantu_encryption_bench [--rows N] [--lookups N] [--pages N] [--reps R] [--cipher NAME]...
// Everything runs in memory on one thread; each figure is the median of R runs (3 by default) in
// wall and in CPU time, each ratio the ratio of the medians with the lowest and highest ratio of one
// run's pair.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/io/memory.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/storage/database/database.hpp"
#include "engine/storage/encryption/aegis.hpp"
#include "engine/storage/encryption/encryption_context.hpp"
#include "engine/storage/encryption/encryption_settings.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/types/record.hpp"
#include "engine/types/value.hpp"

#include "../bench_common.hpp"

using namespace vantu::core;
using namespace vantu::core::storage;
using encryption::CipherMode;

namespace {

constexpr uint32_t kPage = 4096;

struct Options {
  int64_t rows = 50000;
  int64_t lookups = 50000;
  int pages = 20000;
  std::vector<CipherMode> ciphers;
};

// Wall and CPU seconds of each of `reps` calls.
struct Runs {
  std::vector<double> wall, cpu;
};
int g_reps = 3;

Runs seconds_of(const std::function<void()>& f) {
  Runs out;
  for (int i = 0; i < g_reps; ++i) {
    const bench::Timing t = bench::timed(f);
    out.wall.push_back(t.wall_ms / 1e3);
    out.cpu.push_back(t.cpu_ms / 1e3);
  }
  return out;
}

// Megabytes per second of wall time and of CPU time, from the times of moving `mb` megabytes.
std::string rate_text(double mb, const Runs& r) {
  std::vector<double> wall, cpu;
  for (double s : r.wall) wall.push_back(mb / std::max(s, 1e-9));
  for (double s : r.cpu) cpu.push_back(mb / std::max(s, 1e-9));
  return fmt::format("{:>7.0f} MB/s [{:.0f}-{:.0f}] wall, {:>7.0f} cpu", bench::median(wall),
                     *std::min_element(wall.begin(), wall.end()), *std::max_element(wall.begin(), wall.end()),
                     bench::median(cpu));
}

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "encryption bench: {}\n", what);
  std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r.has_value()) die(fmt::format("{}: {}", what, r.error().to_string()));
  return std::move(*r);
}
inline void must(Result<void> r, const char* what) {
  if (!r.has_value()) die(fmt::format("{}: {}", what, r.error().to_string()));
}

encryption::EncryptionKey key_for(CipherMode m) {
  std::vector<uint8_t> k(encryption::info(m).key_size);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 29 + 5);
  return encryption::EncryptionKey::from_bytes(k);
}

ImmutableRecord row(int64_t id) {
  std::vector<uint8_t> blob(60 + size_t(id % 200));
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = uint8_t(id * 7 + i);
  std::vector<Value> values{Value::integer(id * 3), Value::from_blob(blob)};
  return must(ImmutableRecord::from_values(std::span<const Value>(values)), "record");
}

// One database in memory: a pager with `cache_pages` pages of cache, encrypted under `mode` unless None.
struct Db {
  std::shared_ptr<MemoryIO> io;
  std::shared_ptr<pager::Pager> pager;

  Db(std::shared_ptr<MemoryIO> mem, CipherMode mode, bool fresh, size_t cache_pages) : io(std::move(mem)) {
    auto pool = pager::BufferPool::begin_init(io, 1 << 24);
    if (!fresh) must(pool->finalize_with_page_size(kPage), "buffer pool");
    auto file = must(io->open_file("bench.db", OpenFlags::Create, false), "open");
    auto slot = std::make_shared<pager::InitPage1>(fresh ? pager::Pager::default_page1(0) : nullptr);
    pager = std::make_shared<pager::Pager>(std::make_shared<DatabaseFile>(file), io, pager::PageCache(cache_pages), pool,
                                           std::make_shared<pager::InitLock>(), slot);
    pager->set_page_size(kPage);
    pager->set_enable_encryption(true);
    if (mode != CipherMode::None) must(encryption::apply_encryption_to_pager(*pager, mode, key_for(mode)), "encryption");
  }
  template <class F>
  auto block(F&& f) {
    return IOExt::block(*io, std::forward<F>(f));
  }
};

struct Timings {
  Runs insert, lookup, scan;
};

Timings run_database(CipherMode mode, const Options& o) {
  Timings t;
  int64_t root = 0;
  std::shared_ptr<MemoryIO> mem;
  t.insert = seconds_of([&] {
    mem = std::make_shared<MemoryIO>();
    Db db(mem, mode, true, 100000);
    must(db.block([&] { return db.pager->maybe_allocate_page1(); }), "page 1");
    root = int64_t(must(db.block([&] { return db.pager->btree_create({pager::CreateBTreeFlags::kTable}); }), "create"));
    btree::BTreeCursor c(db.pager, root);
    for (int64_t id = 1; id <= o.rows; ++id) {
      const ImmutableRecord r = row(id);
      must(db.block([&] { return c.seek(SeekKey::TableRowId(id), SeekOp::GE(true)); }), "seek");
      const btree::BTreeKey key = btree::BTreeKey::table_rowid(id, &r);
      must(db.block([&] { return c.insert(key); }), "insert");
    }
    must(db.pager->flush_dirty_pages_blocking(), "flush");
  });
  // Lookups with a cache of 64 pages: most lookups read (and decrypt) their leaf.
  t.lookup = seconds_of([&] {
    Db db(mem, mode, false, 64);
    btree::BTreeCursor c(db.pager, root);
    std::mt19937_64 rng(1);
    for (int64_t i = 0; i < o.lookups; ++i) {
      const int64_t id = int64_t(rng() % uint64_t(o.rows)) + 1;
      if (must(db.block([&] { return c.seek(SeekKey::TableRowId(id), SeekOp::GE(true)); }), "lookup") !=
          SeekResult::Found)
        die("row not found");
    }
  });
  t.scan = seconds_of([&] {
    Db db(mem, mode, false, 64);
    btree::BTreeCursor c(db.pager, root);
    int64_t n = 0;
    must(db.block([&] { return c.rewind(); }), "rewind");
    while (c.has_record()) {
      ++n;
      must(db.block([&] { return c.next(); }), "next");
    }
    if (n != o.rows) die(fmt::format("scan saw {} rows of {}", n, o.rows));
  });
  return t;
}

void run_raw(CipherMode mode, const Options& o) {
  auto ctx = must(encryption::EncryptionContext::create(mode, key_for(mode), kPage), "context");
  std::vector<uint8_t> page(kPage, 0x37);
  std::fill(page.end() - long(ctx->reserved_bytes()), page.end(), 0);  // the cipher's reserved tail
  std::vector<std::vector<uint8_t>> stored(size_t(o.pages));
  const Runs enc = seconds_of([&] {
    for (int i = 0; i < o.pages; ++i) stored[size_t(i)] = must(ctx->encrypt_page(page, size_t(i) + 2), "encrypt");
  });
  const Runs dec = seconds_of([&] {
    for (int i = 0; i < o.pages; ++i) must(ctx->decrypt_page(stored[size_t(i)], size_t(i) + 2), "decrypt");
  });
  const double mb = double(o.pages) * kPage / 1e6;
  fmt::print("  {:<11} encrypt {}   decrypt {}\n", encryption::info(mode).display, rate_text(mb, enc),
             rate_text(mb, dec));
}

// The AEGIS back ends side by side on one 4 KiB message; the portable one also as a multiple of the
// accelerated one's time per message.
void run_backends(const Options& o) {
  std::vector<const encryption::AegisBackend*> backends{&encryption::aegis_portable_backend()};
  if (auto* ni = encryption::aegis_ni_backend()) backends.insert(backends.begin(), ni);
  const char* names[] = {"aegis128l", "aegis128x2", "aegis128x4", "aegis256", "aegis256x2", "aegis256x4"};
  uint8_t key[32] = {1}, nonce[32] = {2}, tag[16];
  std::vector<uint8_t> buf(kPage, 0x11);
  // Seconds per message of the first back end, per variant.
  std::vector<Runs> first(encryption::kAegisVariantCount);
  for (const auto* b : backends) {
    const int reps = b == &encryption::aegis_portable_backend() ? std::max(1, o.pages / 50) : o.pages;
    for (int v = 0; v < encryption::kAegisVariantCount; ++v) {
      const Runs s = seconds_of([&] {
        for (int i = 0; i < reps; ++i)
          b->encrypt[v](key, nonce, nullptr, 0, buf.data(), buf.size(), buf.data(), tag);
      });
      const double mb = double(reps) * kPage / 1e6;
      Runs per_message = s;
      for (auto* side : {&per_message.wall, &per_message.cpu})
        for (double& x : *side) x /= double(reps);
      std::string vs;
      if (b == backends.front()) first[size_t(v)] = per_message;
      else
        vs = fmt::format("   {} wall, {} cpu x {}", bench::ratio_text(per_message.wall, first[size_t(v)].wall),
                         bench::ratio_text(per_message.cpu, first[size_t(v)].cpu), backends.front()->name);
      fmt::print("  {:<8} {:<11} {}{}\n", b->name, names[v], rate_text(mb, s), vs);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--rows") o.rows = std::stoll(next());
    else if (a == "--lookups") o.lookups = std::stoll(next());
    else if (a == "--pages") o.pages = std::stoi(next());
    else if (a == "--reps") g_reps = std::max(1, std::stoi(next()));
    else if (a == "--cipher") o.ciphers.push_back(must(encryption::cipher_mode_try_from(next()), "cipher"));
    else die("unknown argument " + a);
  }
  if (o.ciphers.empty())
    o.ciphers = {CipherMode::Aes128Gcm,  CipherMode::Aes256Gcm,  CipherMode::Aegis128L, CipherMode::Aegis128X2,
                 CipherMode::Aegis128X4, CipherMode::Aegis256,   CipherMode::Aegis256X2, CipherMode::Aegis256X4};

  fmt::print("encrypted / plaintext, {} rows, {} lookups, {}-byte pages (AEGIS back end: {}); median of {} runs, "
             "ratios of the medians with the lowest and highest ratio of one run's pair\n",
             o.rows, o.lookups, kPage, encryption::aegis_backend().name, g_reps);
  const Timings plain = run_database(CipherMode::None, o);
  fmt::print("  {:<11} {:>17} {:>17} {:>17} {:>17} {:>17} {:>17}\n", "", "insert wall", "insert cpu", "lookup wall",
             "lookup cpu", "scan wall", "scan cpu");
  fmt::print("  {:<11} {:>15.3f} s {:>15.3f} s {:>15.3f} s {:>15.3f} s {:>15.3f} s {:>15.3f} s\n", "plaintext",
             bench::median(plain.insert.wall), bench::median(plain.insert.cpu), bench::median(plain.lookup.wall),
             bench::median(plain.lookup.cpu), bench::median(plain.scan.wall), bench::median(plain.scan.cpu));
  for (CipherMode m : o.ciphers) {
    const Timings t = run_database(m, o);
    fmt::print("  {:<11}", encryption::info(m).display);
    for (auto op : {&Timings::insert, &Timings::lookup, &Timings::scan})
      fmt::print(" {:>17} {:>17}", bench::ratio_text((t.*op).wall, (plain.*op).wall),
                 bench::ratio_text((t.*op).cpu, (plain.*op).cpu));
    fmt::print("\n");
  }
  fmt::print("page encryption throughput, {} pages:\n", o.pages);
  for (CipherMode m : o.ciphers) run_raw(m, o);
  fmt::print("AEGIS back ends, 4 KiB messages:\n");
  run_backends(o);
  return 0;
}
