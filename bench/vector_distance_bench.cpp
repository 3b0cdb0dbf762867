// Distance throughput per kernel: each benchmark measures one distance between two vectors of the
// given dimension count, with the SimSIMD kernels the processor allows ("detected") and with the
// serial ones forced, plus the engine's own sparse, 1-bit and 8-bit loops. Reported as distances
// per second and element bytes read per second.
//
//   build/bench/vector_distance_bench [--benchmark_filter=...]
#include <random>

#include <benchmark/benchmark.h>

#include "engine/vector/operations/distance.hpp"
#include "engine/vector/vector_types.hpp"

using namespace vantu::core::vector;

namespace {

enum Metric { Cos, L2, Dot, Jaccard };

std::string random_text(size_t n, uint32_t seed, double zero_share) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> unit;
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += std::to_string(unit(rng) < zero_share ? 0.0f : normal(rng));
  }
  return s + "]";
}

void run(benchmark::State& state, VectorType type, Metric metric, bool serial) {
  const size_t n = size_t(state.range(0));
  const double zeros = type == VectorType::Float32Sparse ? 0.9 : 0.0;
  Vector a = *vector_from_text(type, random_text(n, 1, zeros));
  Vector b = *vector_from_text(type, random_text(n, 2, zeros));
  force_serial_distance_kernels(serial);
  for (auto _ : state) {
    vantu::core::Result<double> d;
    switch (metric) {
      case Cos: d = operations::distance_cos::vector_distance_cos(a, b); break;
      case L2: d = operations::distance_l2::vector_distance_l2(a, b); break;
      case Dot: d = operations::distance_dot::vector_distance_dot(a, b); break;
      case Jaccard: d = operations::jaccard::vector_distance_jaccard(a, b); break;
    }
    benchmark::DoNotOptimize(d);
  }
  const bool haswell = active_distance_kernels() == DistanceKernels::Haswell;
  force_serial_distance_kernels(false);
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.data().size() + b.data().size()));
  state.SetLabel(haswell ? "haswell" : "serial");
}

void register_all() {
  struct Type {
    const char* name;
    VectorType type;
  };
  const Type types[] = {{"f32", VectorType::Float32Dense}, {"f64", VectorType::Float64Dense},
                        {"sparse", VectorType::Float32Sparse}, {"1bit", VectorType::Float1Bit},
                        {"f8", VectorType::Float8}};
  const std::pair<const char*, Metric> metrics[] = {{"cos", Cos}, {"l2", L2}, {"dot", Dot}, {"jaccard", Jaccard}};
  for (const auto& t : types) {
    for (const auto& [mname, m] : metrics) {
      if (t.type == VectorType::Float1Bit && m == L2) continue;
      const bool simsimd = (t.type == VectorType::Float32Dense || t.type == VectorType::Float64Dense) && m != Jaccard;
      for (int k = 0; k < (simsimd ? 2 : 1); ++k) {
        const bool serial = k == 1;
        std::string name = std::string(mname) + "/" + t.name + (simsimd ? (serial ? "/serial" : "/detected") : "");
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { run(s, t.type, m, serial); })
            ->Arg(128)
            ->Arg(1536);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
