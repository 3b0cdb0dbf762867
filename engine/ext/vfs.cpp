// Extension VFS modules as I/O back ends.
#include "engine/ext/vfs.hpp"

#include <fmt/format.h>

#include <string>

#include "engine/connection/database.hpp"
#include "engine/ext/c_module.hpp"
#include "engine/io/io_uring.hpp"
#include "engine/io/memory.hpp"
#include "engine/io/unix.hpp"
#include "engine/ext/registration.hpp"

namespace vantu::core {

namespace {

using ext::ResultCode;

// What an accepted operation hands the module: its completion, and a write's buffer.
struct Pending {
  Completion c;
  std::shared_ptr<Buffer> keep_alive;
};

extern "C" void complete_pending(int32_t result, void* ctx) {
  auto* p = static_cast<Pending*>(ctx);
  if (result < 0) p->c.callback(std::unexpected(CompletionError::IOError{IOErrorKind::Other, "extension VFS"}));
  else p->c.callback(int64_t{result});
  delete p;
}

bool accepted(ResultCode rc) { return rc == ResultCode::OK || rc == ResultCode::Eof || rc == ResultCode::RowId; }

NerthError vfs_is_null() { return NerthError::ExtensionError("VFS is null"); }

}  // namespace

Result<std::shared_ptr<File>> VfsIO::open_file(std::string_view path, OpenFlags flags, bool direct) {
  if (!table_ || !table_->open) return make_error(vfs_is_null());
  if (path.find('\0') != std::string_view::npos)
    return make_error(NerthError::ExtensionError("Failed to convert path to CString"));
  const std::string p(path);
  void* file = table_->open(table_, p.c_str(), static_cast<int32_t>(flags), direct);
  if (!file) return make_error(NerthError::ExtensionError("File not found"));
  return std::shared_ptr<File>(std::make_shared<VfsFile>(table_, file));
}

Result<void> VfsIO::remove_file(std::string_view path) {
  if (!table_ || !table_->remove) return make_error(vfs_is_null());
  if (path.find('\0') != std::string_view::npos)
    return make_error(NerthError::ExtensionError("Failed to convert path to CString"));
  const std::string p(path);
  const ResultCode rc = table_->remove(table_, p.c_str());
  if (rc != ResultCode::OK) return make_error(vtab::extension_code_error(rc));
  return {};
}

Result<void> VfsIO::step() {
  if (!table_) return make_error(vfs_is_null());
  if (!table_->run_once) return {};
  const ResultCode rc = table_->run_once(table_->vfs);
  if (rc != ResultCode::OK) return make_error(vtab::extension_code_error(rc));
  return {};
}

int64_t VfsIO::generate_random_number() {
  if (!table_ || !table_->gen_random_number) return -1;
  return table_->gen_random_number();
}

VfsFile::~VfsFile() {
  if (table_ && file_ && table_->close) table_->close(file_);
}

Result<void> VfsFile::lock_file(bool exclusive) {
  if (!table_ || !table_->lock) return make_error(vfs_is_null());
  const ResultCode rc = table_->lock(file_, exclusive);
  if (rc != ResultCode::OK) return make_error(vtab::extension_code_error(rc));
  return {};
}

Result<void> VfsFile::unlock_file() {
  if (!table_ || !table_->unlock) return make_error(vfs_is_null());
  const ResultCode rc = table_->unlock(file_);
  if (rc != ResultCode::OK) return make_error(vtab::extension_code_error(rc));
  return {};
}

Result<Completion> VfsFile::pread(uint64_t pos, Completion c) {
  if (!table_ || !table_->read) {
    c.callback(std::unexpected(CompletionError::IOError{IOErrorKind::Other, "VFS is null"}));
    return make_error(vfs_is_null());
  }
  std::span<uint8_t> dest = c.read_buffer()->as_mut_slice();
  auto* p = new Pending{c, nullptr};
  const ResultCode rc = table_->read(file_, dest.data(), dest.size(), pos, complete_pending, p);
  if (!accepted(rc)) {
    delete p;
    return make_error(NerthError::ExtensionError("pread failed"));
  }
  return c;
}

Result<Completion> VfsFile::pwrite(uint64_t pos, std::shared_ptr<Buffer> buffer, Completion c) {
  if (!table_ || !table_->write) {
    c.callback(std::unexpected(CompletionError::IOError{IOErrorKind::Other, "VFS is null"}));
    return make_error(vfs_is_null());
  }
  const auto bytes = buffer->as_slice();
  auto* p = new Pending{c, buffer};
  const ResultCode rc = table_->write(file_, bytes.data(), bytes.size(), pos, complete_pending, p);
  if (!accepted(rc)) {
    delete p;
    return make_error(NerthError::ExtensionError("pwrite failed"));
  }
  return c;
}

Result<Completion> VfsFile::sync(Completion c, SyncKind) {
  if (!table_ || !table_->sync) {
    c.callback(std::unexpected(CompletionError::IOError{IOErrorKind::Other, "VFS is null"}));
    return make_error(vfs_is_null());
  }
  auto* p = new Pending{c, nullptr};
  if (!accepted(table_->sync(file_, complete_pending, p))) {
    delete p;
    return make_error(NerthError::ExtensionError("sync failed"));
  }
  return c;
}

Result<uint64_t> VfsFile::size() {
  if (!table_ || !table_->size) return make_error(vfs_is_null());
  const int64_t n = table_->size(file_);
  if (n < 0) return make_error(NerthError::ExtensionError("size failed"));
  return static_cast<uint64_t>(n);
}

Result<Completion> VfsFile::truncate(uint64_t len, Completion c) {
  if (!table_ || !table_->truncate) {
    c.callback(std::unexpected(CompletionError::IOError{IOErrorKind::Other, "VFS is null"}));
    return make_error(vfs_is_null());
  }
  auto* p = new Pending{c, nullptr};
  if (!accepted(table_->truncate(file_, len, complete_pending, p))) {
    delete p;
    return make_error(NerthError::ExtensionError("truncate failed"));
  }
  return c;
}

std::shared_ptr<IO> io_for_extension_vfs(std::string_view name) {
  const ext::VfsModuleImpl* table = ext_registration::find_vfs_module(name);
  if (!table) return nullptr;
  return std::make_shared<VfsIO>(table);
}

Result<std::shared_ptr<IO>> Database::io_for_vfs(std::string_view name) {
  if (name == "memory") return std::shared_ptr<IO>(std::make_shared<MemoryIO>());
  if (name == "syscall") return std::shared_ptr<IO>(std::make_shared<UnixIO>());
  if (name == "io_uring") {
    auto uring = TRY(UringIO::create());
    return std::shared_ptr<IO>(std::move(uring));
  }
  if (auto io = io_for_extension_vfs(name)) return io;
  return make_error(NerthError::InvalidArgument(fmt::format("no such VFS: {}", name)));
}

}  // namespace vantu::core
