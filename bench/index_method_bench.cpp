// Nearest-neighbour queries over a sparse vector column: through the sparse vector index, and the
// same query written so that it scans the table (ORDER BY the distance plus zero), on tables of
// generated rows (256 dimensions, up to 8 non-zero non-negative components per row).
//
//   build/bench/index_method_bench [--benchmark_filter=...]
#include <fmt/format.h>

#include <random>

#include <benchmark/benchmark.h>

#include "engine/connection/connection.hpp"
#include "engine/connection/database.hpp"
#include "engine/io/unix.hpp"

using namespace vantu::core;

namespace {

std::string random_vector(std::mt19937& rng) {
  std::vector<int> v(256, 0);
  std::uniform_int_distribution<int> pos(0, 255), val(1, 9), count(1, 8);
  for (int k = count(rng); k > 0; --k) v[size_t(pos(rng))] = val(rng);
  std::string text = "[";
  for (size_t i = 0; i < v.size(); ++i) text += (i ? "," : "") + std::to_string(v[i]);
  return text + "]";
}

struct Fixture {
  std::string path;
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;
  std::vector<std::string> queries;

  explicit Fixture(int64_t rows) {
    path = fmt::format("/tmp/index_method_bench_{}_{}.db", ::getpid(), rows);
    std::remove(path.c_str());
    DatabaseOpts opts;
    opts.index_method = true;
    db = *Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
    conn = *db->connect();
    std::mt19937 rng(7);
    (void)conn->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, e BLOB)");
    (void)conn->execute("BEGIN");
    for (int64_t i = 0; i < rows; ++i)
      (void)conn->execute(fmt::format("INSERT INTO t(e) VALUES (vector32_sparse('{}'))", random_vector(rng)));
    (void)conn->execute("COMMIT");
    (void)conn->execute("CREATE INDEX v ON t USING toy_vector_sparse_ivf (e)");
    for (int i = 0; i < 16; ++i) queries.push_back(random_vector(rng));
  }
  ~Fixture() {
    conn.reset();
    db.reset();
    std::remove(path.c_str());
  }
  size_t run(const std::string& sql) {
    auto st = conn->prepare(sql);
    if (!st) return 0;
    size_t n = 0;
    for (;;) {
      auto r = st->step();
      if (!r) return n;
      if (*r == StepResult::IO) {
        (void)db->io()->step();
        continue;
      }
      if (*r == StepResult::Done) return n;
      ++n;
    }
  }
};

void query(benchmark::State& state, bool through_index) {
  Fixture f(state.range(0));
  const char* shape = through_index ? "SELECT id FROM t ORDER BY vector_distance_jaccard(e, vector32_sparse('{}')) LIMIT 10"
                                    : "SELECT id FROM t ORDER BY vector_distance_jaccard(e, vector32_sparse('{}')) + 0 LIMIT 10";
  size_t i = 0, rows = 0;
  for (auto _ : state) rows += f.run(fmt::format(fmt::runtime(shape), f.queries[i++ % f.queries.size()]));
  state.counters["rows"] = double(rows) / double(state.iterations());
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_IndexQuery(benchmark::State& state) { query(state, true); }
void BM_BruteForceScan(benchmark::State& state) { query(state, false); }

BENCHMARK(BM_IndexQuery)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BruteForceScan)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
