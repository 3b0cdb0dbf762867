// Full-text index throughput on a generated corpus: indexing (rows and text bytes per second into an
// in-memory segment) and queries (one- and two-word queries per second over 10,000 and 100,000 rows,
// top 10 and unlimited); the same through the index library's files (a commit every 1,000 rows, then
// queries over the committed segments and over their merge).
//
//   build/bench/fts_bench [--benchmark_filter=...]
#include <cmath>
#include <random>

#include <benchmark/benchmark.h>

#include "engine/fts/index.hpp"
#include "engine/fts/segment.hpp"

using namespace vantu::core::fts;

namespace {

// Rows of 5 to 60 words drawn from a 20,000-word vocabulary with a Zipf-like skew.
std::vector<std::string> corpus(size_t rows) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> len(5, 60);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::string> out;
  for (size_t r = 0; r < rows; ++r) {
    std::string row;
    for (int w = len(rng); w > 0; --w) {
      if (!row.empty()) row += ' ';
      row += "w" + std::to_string(static_cast<int>(std::pow(20000.0, unit(rng))));
    }
    out.push_back(std::move(row));
  }
  return out;
}

Segment build(const std::vector<std::string>& rows) {
  Segment s(Analyzer::Default, 1);
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string_view text[] = {rows[i]};
    s.add_document(static_cast<int64_t>(i + 1), text);
  }
  return s;
}

void Indexing(benchmark::State& state) {
  const auto rows = corpus(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (const auto& r : rows) bytes += r.size();
  for (auto _ : state) benchmark::DoNotOptimize(build(rows));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(Indexing)->Arg(10000)->Unit(benchmark::kMillisecond);

void Query(benchmark::State& state) {
  static const Segment small = build(corpus(10000));
  static const Segment large = build(corpus(100000));
  const Segment& s = state.range(0) == 10000 ? small : large;
  const std::vector<std::string> terms =
      state.range(1) == 1 ? std::vector<std::string>{"w3"} : std::vector<std::string>{"w3", "w150"};
  const size_t limit = state.range(2) ? static_cast<size_t>(state.range(2)) : 1000000;
  for (auto _ : state) benchmark::DoNotOptimize(s.search(terms, {}, limit));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(Query)->ArgsProduct({{10000, 100000}, {1, 2}, {10, 0}})->Unit(benchmark::kMicrosecond);

// Rows committed 1,000 at a time into an in-memory directory; merged into one segment when asked.
std::pair<HybridBTreeDirectory, IndexMeta> committed(const std::vector<std::string>& rows, bool merge) {
  HybridBTreeDirectory dir(nullptr, 0);
  IndexWriter w(dir, IndexSchema{Analyzer::Default, {"body"}}, IndexMeta{});
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string_view text[] = {rows[i]};
    w.add_document(static_cast<int64_t>(i + 1), text);
    if (i % 1000 == 999) (void)w.commit();
  }
  (void)w.commit();
  if (merge) (void)w.merge_all();
  return {dir, w.meta()};
}

void CommittedIndexing(benchmark::State& state) {
  const auto rows = corpus(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (const auto& r : rows) bytes += r.size();
  for (auto _ : state) benchmark::DoNotOptimize(committed(rows, state.range(1) != 0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(CommittedIndexing)->ArgsProduct({{10000}, {0, 1}})->Unit(benchmark::kMillisecond);

void CommittedQuery(benchmark::State& state) {
  static const auto segments = committed(corpus(100000), false);
  static const auto merged = committed(corpus(100000), true);
  const auto& [dir, meta] = state.range(0) ? merged : segments;
  const IndexSchema schema{Analyzer::Default, {"body"}};
  const auto query = *parse_query(state.range(1) == 1 ? "w3" : "w3 w150", schema);
  auto searcher = open_searcher(dir, meta, 1);
  for (auto _ : state) benchmark::DoNotOptimize(searcher->search(query, {}, 10));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(CommittedQuery)->ArgsProduct({{0, 1}, {1, 2}})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
