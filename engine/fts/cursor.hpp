// The "fts" index method: CREATE INDEX name ON table USING fts (col, ...) [WITH (tokenizer = ...,
// weights = ...)]. The index's files live in the B-tree of the backing index
// "__vantu_internal_fts_dir_<name>_key" (see directory.hpp); a cursor opens them for reading by
// scanning that B-tree (or by reusing the directory the previous cursor left, when its "meta.json"
// is still the stored one), batches writes in the index library's writer, and at each commit step
// (1,000 pending operations or the writer's memory budget, the statement's end, OPTIMIZE INDEX) writes the new files into the
// B-tree chunk by chunk, then removes the entries of the files the library deleted.
//
// Every step that touches the B-tree keeps its progress in the cursor and answers pending I/O; the
// same operation called again resumes where it stopped, and no chunk is written twice.
// A cursor belongs to one statement and runs on its thread.
#pragma once

#include "engine/index_method/index_method.hpp"

namespace vantu::core::fts {

class FtsIndexMethod final : public index_method::IndexMethod {
 public:
  Result<std::shared_ptr<const index_method::IndexMethodAttachment>> attach(
      const index_method::IndexMethodConfiguration& config) const override;
  std::string debug_string() const override { return "FtsIndexMethod"; }
};

// The memory the writer of a cursor may give the documents and deletions it batches; reaching it
// runs a commit step (the batch becomes a segment in the B-tree), as 1,000 pending operations do.
inline constexpr size_t kWriterMemoryBudget = 64u << 20;
// Replaces the budget for the cursors opened afterwards, process-wide (tests use a small one).
void set_writer_memory_budget(size_t bytes);

// The name of the table holding the storage of full-text index `index_name`.
std::string storage_table_name(std::string_view index_name);

}  // namespace vantu::core::fts
