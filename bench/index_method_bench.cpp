// Nearest-neighbour queries over a sparse vector column: through the sparse vector index, and the
// same query written so that it scans the table (ORDER BY the distance plus zero), on tables of
// generated rows (256 dimensions, up to 8 non-zero non-negative components per row). And a join
// whose inner table is read through its full-text index, one search per outer row, against the
// same join testing fts_match row by row ("= 1", which no pattern matches).
//
// Each table is built once per size, in a private temporary folder that is removed, with every file
// the engine made in it, when the run ends.
//
//   build/bench/index_method_bench [--benchmark_filter=...]
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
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

// The private folder of this run; every fixture's files go into it.
const std::filesystem::path& run_dir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "index_method_bench_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::fprintf(stderr, "cannot create a temporary folder\n");
      std::exit(2);
    }
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

struct Fixture {
  std::string path;
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;
  std::vector<std::string> queries;

  // `name` tells the fixtures apart: each has a database file of its own.
  Fixture(const std::string& name, int64_t rows) {
    path = (run_dir() / (name + ".db")).string();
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
  // A table of short texts with a full-text index, and a table of 8 search terms.
  void add_documents(int64_t rows) {
    static const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                                  "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa"};
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> word(0, 15), length(3, 12);
    (void)conn->execute("CREATE TABLE docs(id INTEGER PRIMARY KEY, body TEXT)");
    (void)conn->execute("BEGIN");
    for (int64_t i = 0; i < rows; ++i) {
      std::string body;
      for (int w = length(rng); w > 0; --w) body += std::string(body.empty() ? "" : " ") + words[word(rng)];
      (void)conn->execute(fmt::format("INSERT INTO docs(body) VALUES ('{}')", body));
    }
    (void)conn->execute("COMMIT");
    (void)conn->execute("CREATE INDEX docs_fts ON docs USING fts (body)");
    (void)conn->execute("CREATE TABLE q(term TEXT)");
    (void)conn->execute("INSERT INTO q VALUES ('alpha'), ('echo'), ('kilo'), ('papa'), ('mike'), ('golf'), ('lima'), "
                        "('oscar')");
  }
  ~Fixture() {
    conn.reset();
    db.reset();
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

// Fixtures are built once per shape and size (a benchmark function runs several times while its
// iteration count is chosen) and dropped at the end of the run.
std::map<std::string, std::unique_ptr<Fixture>>& fixtures() {
  static std::map<std::string, std::unique_ptr<Fixture>> all;
  return all;
}

Fixture& vectors(int64_t rows) {
  auto& f = fixtures()[fmt::format("vectors_{}", rows)];
  if (!f) f = std::make_unique<Fixture>(fmt::format("vectors_{}", rows), rows);
  return *f;
}

Fixture& documents(int64_t rows) {
  auto& f = fixtures()[fmt::format("documents_{}", rows)];
  if (!f) {
    f = std::make_unique<Fixture>(fmt::format("documents_{}", rows), 0);
    f->add_documents(rows);
  }
  return *f;
}

void query(benchmark::State& state, bool through_index) {
  Fixture& f = vectors(state.range(0));
  const char* shape = through_index ? "SELECT id FROM t ORDER BY vector_distance_jaccard(e, vector32_sparse('{}')) LIMIT 10"
                                    : "SELECT id FROM t ORDER BY vector_distance_jaccard(e, vector32_sparse('{}')) + 0 LIMIT 10";
  size_t i = 0, rows = 0;
  for (auto _ : state) rows += f.run(fmt::format(fmt::runtime(shape), f.queries[i++ % f.queries.size()]));
  state.counters["rows"] = double(rows) / double(state.iterations());
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_IndexQuery(benchmark::State& state) { query(state, true); }
void BM_BruteForceScan(benchmark::State& state) { query(state, false); }

void join(benchmark::State& state, bool through_index) {
  Fixture& f = documents(state.range(0));
  const std::string sql = fmt::format("SELECT q.term, docs.id FROM q, docs WHERE fts_match(docs.body, q.term){}",
                                      through_index ? "" : " = 1");
  size_t rows = 0;
  for (auto _ : state) rows += f.run(sql);
  state.counters["rows"] = double(rows) / double(state.iterations());
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_JoinThroughIndex(benchmark::State& state) { join(state, true); }
void BM_JoinScan(benchmark::State& state) { join(state, false); }

BENCHMARK(BM_IndexQuery)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BruteForceScan)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JoinThroughIndex)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JoinScan)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fixtures().clear();
  std::error_code ec;
  std::filesystem::remove_all(run_dir(), ec);
  return 0;
}
