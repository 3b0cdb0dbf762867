// Distance throughput per kernel: each benchmark measures one distance between two vectors of the
// given dimension count, with the SimSIMD kernels the processor allows ("detected") and with the
// serial ones forced, plus the engine's own sparse, 1-bit and 8-bit loops. Each benchmark runs
// `--reps` times (3 by default); printed are the median wall and CPU nanoseconds per distance with
// the lowest and highest run, and for the SimSIMD kernels the detected kernel's time as a multiple
// of the serial one's (the ratio of the medians, with the lowest and highest ratio of one run's
// pair).
//
//   build/bench/vector_distance_bench [--reps R] [--benchmark_filter=...]
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_common.hpp"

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

// Collects every run's time per distance and prints the table at the end (nothing per run).
class Collector : public benchmark::BenchmarkReporter {
 public:
  struct Times {
    std::string label;
    std::vector<double> wall, cpu;  // nanoseconds per distance
  };

  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      if (r.error_occurred) {
        failed_ = true;
        continue;
      }
      const std::string name = r.run_name.function_name + "/" + r.run_name.args;
      if (!times_.count(name)) order_.push_back(name);
      Times& t = times_[name];
      t.label = r.report_label;
      t.wall.push_back(r.GetAdjustedRealTime());
      t.cpu.push_back(r.GetAdjustedCPUTime());
    }
  }
  void Finalize() override {
    fmt::print("{:<28} {:<8} {:>24} {:>24} {:>20} {:>20}\n", "kernel/type/dims", "kernel", "wall ns", "cpu ns",
               "wall / serial", "cpu / serial");
    for (const std::string& name : order_) {
      const Times& t = times_[name];
      std::string vs_wall = "-", vs_cpu = "-";
      if (const size_t at = name.find("/detected/"); at != std::string::npos) {
        auto serial = times_.find(name.substr(0, at) + "/serial/" + name.substr(at + 10));
        if (serial != times_.end()) {
          vs_wall = bench::ratio_text(t.wall, serial->second.wall);
          vs_cpu = bench::ratio_text(t.cpu, serial->second.cpu);
        }
      }
      fmt::print("{:<28} {:<8} {:>24} {:>24} {:>20} {:>20}\n", name, t.label, bench::spread(t.wall, 1),
                 bench::spread(t.cpu, 1), vs_wall, vs_cpu);
    }
  }
  bool failed() const { return failed_; }

 private:
  std::vector<std::string> order_;
  std::map<std::string, Times> times_;
  bool failed_ = false;
};

void register_all(int reps) {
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
            ->Arg(1536)
            ->Repetitions(reps)
            ->MinTime(0.1);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 3;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) reps = std::max(1, std::atoi(argv[++i]));
    else args.push_back(argv[i]);
  }
  int n = int(args.size());
  register_all(reps);
  benchmark::Initialize(&n, args.data());
  fmt::print("median [lowest-highest] of {} runs per benchmark\n", reps);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  return collector.failed() ? 1 : 0;
}
