// Distances between two vectors of the same type and dimension count: cosine, Euclidean, negated
// dot product and weighted Jaccard. Dense 32- and 64-bit vectors go to SimSIMD kernels, the other
// types to the loops in distance.cpp. The result may be NaN where the distance is undefined.
// Pure functions; any thread.
#pragma once

#include "engine/vector/vector_types.hpp"

namespace vantu::core::vector {

namespace operations::distance_cos {
Result<double> vector_distance_cos(const Vector& a, const Vector& b);
}
namespace operations::distance_l2 {
Result<double> vector_distance_l2(const Vector& a, const Vector& b);
}
namespace operations::distance_dot {
Result<double> vector_distance_dot(const Vector& a, const Vector& b);
}
namespace operations::jaccard {
Result<double> vector_distance_jaccard(const Vector& a, const Vector& b);
}

// Which SimSIMD kernels the dense distances use: the portable serial ones, or the AVX2/FMA ones
// chosen at run time when the processor has them (never by compile flags).
enum class DistanceKernels : uint8_t { Serial, Haswell };
// The kernels in use now.
DistanceKernels active_distance_kernels();
// For tests and benchmarks: true forces the serial kernels, false restores the detected choice.
void force_serial_distance_kernels(bool serial);

}  // namespace vantu::core::vector
