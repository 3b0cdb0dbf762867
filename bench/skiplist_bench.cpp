// Skip map throughput: inserts, lookups and range scans under 1, 4 and 8 threads, next to the same
// workload on a std::map behind a reader/writer lock, reported in operations per second and as
// ratios to that baseline per wall second and per CPU second.
//
// Usage: skiplist_bench [--reps N] [keys_per_thread] [thread counts...]   (defaults: 3, 200000, then 1 4 8)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/skiplist/map.hpp"

namespace {

using vantu::core::skiplist::SkipMap;
using vantu::core::skiplist::excluded;
using vantu::core::skiplist::included;

constexpr int SCAN_LEN = 100;

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

// The baseline: an ordered map under one reader/writer lock.
struct LockedMap {
  std::shared_mutex mu;
  std::map<uint64_t, uint64_t> m;
  void insert(uint64_t k, uint64_t v) {
    std::unique_lock l(mu);
    m[k] = v;
  }
  bool get(uint64_t k) {
    std::shared_lock l(mu);
    return m.find(k) != m.end();
  }
  int scan(uint64_t from) {
    std::shared_lock l(mu);
    int n = 0;
    for (auto it = m.lower_bound(from); it != m.end() && n < SCAN_LEN; ++it) n++;
    return n;
  }
};

struct SkipAdapter {
  SkipMap<uint64_t, uint64_t> m;
  void insert(uint64_t k, uint64_t v) { (void)m.insert(k, v); }
  bool get(uint64_t k) { return m.get(k).has_value(); }
  int scan(uint64_t from) {
    auto r = m.range(included(from), excluded(UINT64_MAX));
    int n = 0;
    while (n < SCAN_LEN && r.next()) n++;
    return n;
  }
};

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Wall time of the whole phase, and CPU time summed over its threads (on a loaded machine the wall
// time mostly says how often the threads were scheduled).
struct Times {
  double wall, cpu;
};

template <class F>
Times run_threads(int threads, F&& body) {
  std::vector<std::thread> ts;
  std::vector<double> cpu(threads);
  auto t0 = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; t++)
    ts.emplace_back([&, t] {
      double c0 = thread_cpu_seconds();
      body(t);
      cpu[t] = thread_cpu_seconds() - c0;
    });
  for (auto& t : ts) t.join();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double total = 0;
  for (double c : cpu) total += c;
  return {wall, total};
}

// Operations per wall second and per CPU second.
struct Rate {
  double wall, cpu;
};
Rate rate_of(double ops, Times t) { return {ops / t.wall, ops / t.cpu}; }

struct Rates {
  Rate insert, lookup, scan;
};

template <class M>
Rates measure(int threads, uint64_t per_thread) {
  M map;
  uint64_t total = per_thread * threads;
  Times ti = run_threads(threads, [&](int t) {
    for (uint64_t i = 0; i < per_thread; i++) map.insert(mix(i * threads + t), i);
  });
  std::atomic<uint64_t> found{0};
  Times tl = run_threads(threads, [&](int t) {
    uint64_t hits = 0;
    for (uint64_t i = 0; i < per_thread; i++) hits += map.get(mix(mix(i + t * 7919) % total));
    found += hits;
  });
  uint64_t scans = per_thread / 20;
  std::atomic<uint64_t> seen{0};
  Times ts = run_threads(threads, [&](int t) {
    uint64_t n = 0;
    for (uint64_t i = 0; i < scans; i++) n += map.scan(mix(i * threads + t + 1));
    seen += n;
  });
  if (found.load() != total) std::fprintf(stderr, "lookups found %llu of %llu\n", (unsigned long long)found.load(), (unsigned long long)total);
  return {rate_of(double(total), ti), rate_of(double(total), tl), rate_of(double(seen.load()), ts)};
}

// Median and range of a list of ratios.
struct Spread {
  double median, lo, hi;
};
Spread spread_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t per_thread = 200000;
  int reps = 3;
  std::vector<int> counts;
  bool have_keys = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (!have_keys) {
      per_thread = std::strtoull(argv[i], nullptr, 10);
      have_keys = true;
    } else {
      counts.push_back(std::atoi(argv[i]));
    }
  }
  if (counts.empty()) counts = {1, 4, 8};
  std::printf("keys per thread: %llu, %d repetitions (the two maps alternate which goes first); skip map / locked "
              "std::map as median [range] of the ratios of operations per wall second and per CPU second (summed "
              "over the threads); rates are medians in millions per wall second\n",
              (unsigned long long)per_thread, reps);
  std::printf("%-8s %-16s %-18s %-18s %-22s %-22s\n", "threads", "operation", "skip map M/s", "locked map M/s",
              "wall ratio", "cpu ratio");
  for (int threads : counts) {
    std::vector<Rates> skip, locked;
    for (int r = 0; r < reps; r++) {
      if (r % 2 == 0) {
        skip.push_back(measure<SkipAdapter>(threads, per_thread));
        locked.push_back(measure<LockedMap>(threads, per_thread));
      } else {
        locked.push_back(measure<LockedMap>(threads, per_thread));
        skip.push_back(measure<SkipAdapter>(threads, per_thread));
      }
    }
    auto row = [&](const char* name, Rate Rates::*op) {
      std::vector<double> sw, lw, wr, cr;
      for (int r = 0; r < reps; r++) {
        Rate a = skip[r].*op, b = locked[r].*op;
        sw.push_back(a.wall / 1e6);
        lw.push_back(b.wall / 1e6);
        wr.push_back(a.wall / b.wall);
        cr.push_back(a.cpu / b.cpu);
      }
      Spread w = spread_of(wr), c = spread_of(cr);
      char wbuf[48], cbuf[48];
      std::snprintf(wbuf, sizeof wbuf, "%.2fx [%.2f-%.2f]", w.median, w.lo, w.hi);
      std::snprintf(cbuf, sizeof cbuf, "%.2fx [%.2f-%.2f]", c.median, c.lo, c.hi);
      std::printf("%-8d %-16s %-18.2f %-18.2f %-22s %-22s\n", threads, name, spread_of(sw).median,
                  spread_of(lw).median, wbuf, cbuf);
    };
    row("insert", &Rates::insert);
    row("lookup", &Rates::lookup);
    row("scanned entries", &Rates::scan);
  }
}
