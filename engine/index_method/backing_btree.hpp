// The index methods built into the engine: "backing_btree" (an ordinary B-tree index declared with
// index-method syntax, used as storage by the other methods) and "toy_vector_sparse_ivf" (an
// inverted-file index over 32-bit sparse vectors answering nearest-neighbour queries by Jaccard
// distance).
#pragma once

#include "engine/index_method/index_method.hpp"

namespace vantu::core::index_method {

class BackingBtreeIndexMethod final : public IndexMethod {
 public:
  Result<std::shared_ptr<const IndexMethodAttachment>> attach(const IndexMethodConfiguration& config) const override;
  std::string debug_string() const override { return "BackingBtreeIndexMethod"; }
};

class VectorSparseInvertedIndexMethod final : public IndexMethod {
 public:
  Result<std::shared_ptr<const IndexMethodAttachment>> attach(const IndexMethodConfiguration& config) const override;
  std::string debug_string() const override { return "VectorSparseInvertedIndexMethod"; }
};

}  // namespace vantu::core::index_method
