// Full-text index writes inside one transaction: N single-row INSERTs (prepared once) into a table
// with an "fts" index, for N = 250 ... 8,000 (or the sizes given as arguments), each in a fresh
// database file; prints the time of the whole transaction (COMMIT included), the WAL size at commit,
// the per-row time and the growth exponent fitted over all sizes (time ~ N^k; 1 is linear). A query
// after the commit checks that every row is found.
//
// With --autocommit every INSERT is a transaction of its own (no BEGIN ... COMMIT around them).
//
//   build/bench/fts_write_bench [--autocommit] [N ...]
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/connection/connection.hpp"
#include "engine/connection/database.hpp"
#include "engine/io/unix.hpp"

using namespace vantu::core;

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::string body(std::mt19937& rng) {
  static const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                                "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa"};
  std::uniform_int_distribution<int> word(0, 15), length(3, 12);
  std::string out;
  for (int w = length(rng); w > 0; --w) out += std::string(out.empty() ? "" : " ") + words[word(rng)];
  return out;
}

int64_t count_rows(Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  if (!st) return -1;
  int64_t n = 0;
  for (;;) {
    auto r = st->step();
    if (!r) return -1;
    if (*r == StepResult::IO) {
      (void)conn.db()->io()->step();
      continue;
    }
    if (*r == StepResult::Done) return n;
    n = st->row_value(0).as_integer();
  }
}

struct Run {
  double wall = 0, cpu = 0;
  uint64_t wal_bytes = 0;
  bool ok = false;
};

Run run(const std::filesystem::path& dir, int rows, bool autocommit) {
  const std::string path = (dir / fmt::format("w{}.db", rows)).string();
  DatabaseOpts opts;
  opts.index_method = true;
  auto db = *Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
  auto conn = *db->connect();
  (void)conn->execute("CREATE TABLE docs(id INTEGER PRIMARY KEY, body TEXT)");
  (void)conn->execute("CREATE INDEX docs_fts ON docs USING fts (body)");
  std::mt19937 rng(11);
  std::vector<std::string> bodies;
  for (int i = 0; i < rows; ++i) bodies.push_back(body(rng));
  Run out;
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_seconds();
  if (!autocommit) (void)conn->execute("BEGIN");
  auto st = conn->prepare("INSERT INTO docs(body) VALUES (?)");
  if (!st) return out;
  for (int i = 0; i < rows; ++i) {
    (void)st->reset();
    (void)st->bind_at(1, Value::from_text(bodies[i]));
    for (;;) {
      auto r = st->step();
      if (!r) return out;
      if (*r == StepResult::IO) {
        (void)db->io()->step();
        continue;
      }
      if (*r == StepResult::Done) break;
    }
  }
  if (!autocommit && !conn->execute("COMMIT")) return out;
  out.cpu = cpu_seconds() - c0;
  out.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::error_code ec;
  out.wal_bytes = std::filesystem::file_size(path + "-wal", ec);
  // Every row carries "alpha" or not; the index must agree with a scan.
  const int64_t indexed = count_rows(*conn, "SELECT count(*) FROM docs WHERE fts_match(body, 'alpha')");
  const int64_t scanned = count_rows(*conn, "SELECT count(*) FROM docs WHERE ' ' || body || ' ' LIKE '% alpha %'");
  out.ok = indexed == scanned && indexed > 0;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  bool autocommit = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--autocommit") autocommit = true;
    else sizes.push_back(std::atoi(argv[i]));
  }
  if (sizes.empty()) sizes = {250, 500, 1000, 2000, 4000, 8000};
  std::string tmpl = (std::filesystem::temp_directory_path() / "fts_write_bench_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 2;
  const std::filesystem::path dir(tmpl);
  std::printf("%s\n", autocommit ? "one transaction per INSERT" : "all INSERTs in one transaction");
  std::printf("%8s %10s %10s %12s %12s %s\n", "rows", "wall s", "cpu s", "us/row(cpu)", "wal bytes", "check");
  std::vector<double> xs, ys;
  for (int n : sizes) {
    const Run r = run(dir, n, autocommit);
    std::printf("%8d %10.3f %10.3f %12.1f %12llu %s\n", n, r.wall, r.cpu, r.cpu * 1e6 / n,
                static_cast<unsigned long long>(r.wal_bytes), r.ok ? "ok" : "MISMATCH");
    std::fflush(stdout);
    xs.push_back(std::log(double(n)));
    ys.push_back(std::log(std::max(r.cpu, 1e-6)));
  }
  if (xs.size() >= 2) {
    double mx = 0, my = 0;
    for (size_t i = 0; i < xs.size(); ++i) mx += xs[i], my += ys[i];
    mx /= double(xs.size());
    my /= double(xs.size());
    double sxy = 0, sxx = 0;
    for (size_t i = 0; i < xs.size(); ++i) sxy += (xs[i] - mx) * (ys[i] - my), sxx += (xs[i] - mx) * (xs[i] - mx);
    std::printf("growth exponent (cpu time ~ rows^k): k = %.2f\n", sxy / sxx);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
