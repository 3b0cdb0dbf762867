// Temporary files (behind the external sorter, hash-join spills and ephemeral tables) and write
// batches (runs of buffers, each written with one vectored write).
//
// Invariants:
//   1. An on-disk TempFile lives in a fresh directory of its own under TMPDIR (else /tmp); the
//      directory and everything in it are removed when the TempFile is dropped, after its file
//      handle has been released.
//   2. Every in-memory TempFile has its own back end, so no two of them share data.
//   3. A write batch issues exactly one vectored write per run; a run whose write reports fewer
//      bytes than the run holds finishes its completion with CompletionError::ShortWrite.
// Ownership: TempFile owns its directory and a File handle. WriteBatch holds buffer handles.
// Thread-safety: both are used by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/io/io.hpp"

namespace vantu::core {

// A connection's temp-store setting; Memory (2) keeps temporary files in memory.
enum class TempStore : uint8_t { Default = 0, File = 1, Memory = 2 };

// A fresh directory removed with its contents on drop.
class TempDir {
 public:
  static Result<TempDir> create();
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, std::string())) {}
  TempDir& operator=(TempDir&& o) noexcept {
    if (this != &o) {
      remove();
      path_ = std::exchange(o.path_, std::string());
    }
    return *this;
  }
  TempDir(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  void remove();
  std::string path_;
};

class TempFile {
 public:
  static constexpr const char* kFileName = "vantudb_temp_file";

  // A temporary file on disk, opened through io with Create only.
  static Result<TempFile> create(const std::shared_ptr<IO>& io);
  // In memory for TempStore::Memory, else on disk through io.
  static Result<TempFile> with_temp_store(const std::shared_ptr<IO>& io, TempStore temp_store);

  TempFile(TempFile&&) noexcept = default;
  TempFile& operator=(TempFile&&) noexcept = default;

  const std::shared_ptr<File>& file() const { return file_; }
  // The directory holding the file; empty for in-memory files.
  std::string dir_path() const { return dir_ ? dir_->path() : std::string(); }

 private:
  TempFile(std::optional<TempDir> dir, std::shared_ptr<File> file) : dir_(std::move(dir)), file_(std::move(file)) {}
  // Declared first so that it is destroyed last: the file closes before its directory goes.
  std::optional<TempDir> dir_;
  std::shared_ptr<File> file_;
};

class WriteBatch {
 public:
  struct Run {
    BufferList buffers;
    uint64_t offset = 0;
  };

  explicit WriteBatch(std::shared_ptr<File> file) : file_(std::move(file)) {}
  // Appends a run: buffers written back to back from offset.
  void add_run(uint64_t offset, BufferList buffers) { runs_.push_back(Run{std::move(buffers), offset}); }
  size_t run_count() const { return runs_.size(); }
  // Room for `runs` runs, so that adding them does not grow the list step by step.
  void reserve(size_t runs) { runs_.reserve(runs); }

  // Consumes the batch: one completion per run, in run order, or the first error of issuing.
  Result<std::vector<Completion>> submit() &&;
  // Issues one run on `file` and appends its completion to `out` (a short count completes it as a
  // failure), without a batch: a caller that writes one run at a time keeps its own list of
  // completions and its room from one write to the next.
  static Result<void> submit_run(File& file, uint64_t offset, BufferList buffers, std::vector<Completion>& out);

 private:
  std::shared_ptr<File> file_;
  std::vector<Run> runs_;
};

}  // namespace vantu::core
