// The "backing_btree" method: the engine keeps such an index as a plain B-tree index (created,
// filled, written and dropped like one); the method only names it and has no cursor.
#include "engine/index_method/backing_btree.hpp"

#include "engine/fts/cursor.hpp"

#include <mutex>

namespace vantu::core::index_method {

namespace {

class BackingBTreeIndexMethodAttachment final : public IndexMethodAttachment {
 public:
  explicit BackingBTreeIndexMethodAttachment(std::string index_name) {
    definition_.method_name = "backing_btree";
    definition_.index_name = std::move(index_name);
    definition_.backing_btree = true;
  }
  const IndexMethodDefinition& definition() const override { return definition_; }
  Result<std::unique_ptr<IndexMethodCursor>> init() const override {
    return make_error(NerthError::InternalError("init is not supported for backing_btree index method"));
  }
  std::string debug_string() const override {
    return "BackingBTreeIndexMethodAttachment(\"" + definition_.index_name + "\")";
  }

 private:
  IndexMethodDefinition definition_;
};

}  // namespace

Result<std::shared_ptr<const IndexMethodAttachment>> BackingBtreeIndexMethod::attach(
    const IndexMethodConfiguration& config) const {
  return std::make_shared<BackingBTreeIndexMethodAttachment>(config.index_name);
}

void register_builtin_index_methods() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_index_method("toy_vector_sparse_ivf", std::make_shared<VectorSparseInvertedIndexMethod>());
    register_index_method("backing_btree", std::make_shared<BackingBtreeIndexMethod>());
    register_index_method("fts", std::make_shared<fts::FtsIndexMethod>());
  });
}

}  // namespace vantu::core::index_method
