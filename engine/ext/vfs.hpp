// A VFS module supplied through the extension interface as an I/O back end: `VfsIO` opens files
// through the module's table, and each file is a `VfsFile`, the engine's file interface over the
// module's file functions.
//
// Completion hand-off: an accepted read, write, sync or truncate receives a heap record holding one
// reference to the operation's completion (and, for a write, its buffer); the module's completion
// callback finishes the completion with its result (a byte count, negative on failure) and frees
// the record, exactly once, from any thread. A refused call frees the record itself and fails with
// "pread failed", "pwrite failed", "sync failed" or "truncate failed".
// Extension files take no part in multi-process WAL coordination (the defaults refuse it).
// The module table belongs to the process-wide VFS list; the adapter only borrows it.
#pragma once

#include <memory>

#include "engine/ext/api.hpp"
#include "engine/io/io.hpp"

namespace vantu::core {

class VfsIO final : public IO {
 public:
  explicit VfsIO(const ext::VfsModuleImpl* table) : table_(table) {}
  Result<std::shared_ptr<File>> open_file(std::string_view path, OpenFlags flags, bool direct) override;
  Result<void> remove_file(std::string_view path) override;
  Result<void> step() override;
  int64_t generate_random_number() override;

 private:
  const ext::VfsModuleImpl* table_;
};

class VfsFile final : public File {
 public:
  VfsFile(const ext::VfsModuleImpl* table, void* file) : table_(table), file_(file) {}
  ~VfsFile() override;
  Result<void> lock_file(bool exclusive) override;
  Result<void> unlock_file() override;
  Result<Completion> pread(uint64_t pos, Completion c) override;
  Result<Completion> pwrite(uint64_t pos, std::shared_ptr<Buffer> buffer, Completion c) override;
  Result<Completion> sync(Completion c, SyncKind kind) override;
  Result<uint64_t> size() override;
  Result<Completion> truncate(uint64_t len, Completion c) override;

 private:
  const ext::VfsModuleImpl* table_;
  void* file_;
};

// The I/O back end of the extension VFS registered under `name` (exact); none when there is none.
std::shared_ptr<IO> io_for_extension_vfs(std::string_view name);

}  // namespace vantu::core
