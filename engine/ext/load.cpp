// Loading extension libraries into a connection: locating the file, opening it with the dynamic
// loader, calling its "register_extension" entry point, and keeping the library for the life of the
// process.
//
// A load is all or nothing: the entry point registers into a pending set that is applied to the
// connection's symbol table only when it answers OK. A library that cannot be opened, that has no
// entry point, or whose entry point refuses is closed again and leaves nothing registered.
// The list of loaded libraries is process-wide and mutex-protected; entries are never removed.
#include "engine/ext/load.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <mutex>

#include "engine/connection/connection.hpp"
#include "engine/ext/registration.hpp"

namespace vantu::core {

namespace {

struct LoadedLibrary {
  void* handle;
  std::unique_ptr<ext_registration::ApiBlock> block;
};

struct Libraries {
  std::mutex mu;
  std::vector<LoadedLibrary> list;
};
Libraries& libraries() {
  static Libraries* libs = new Libraries();  // lives for the process
  return *libs;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string loader_error(const char* fallback) {
  const char* e = ::dlerror();
  return e ? std::string(e) : std::string(fallback);
}

}  // namespace

Result<std::string> resolve_ext_path(std::string_view path) {
  const std::string p(path);
  if (p.find('\0') == std::string::npos && exists(p)) return p;
  const size_t slash = p.rfind('/');
  const size_t dot = p.rfind('.');
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  const std::string ext = has_ext ? p.substr(dot + 1) : std::string();
  if (ext == "so" || ext == "dll" || ext == "dylib")
    return make_error(NerthError::ExtensionError(fmt::format("Extension file not found: {}", p)));
  std::string with_so = (has_ext ? p.substr(0, dot) : p) + ".so";
  if (with_so.find('\0') == std::string::npos && exists(with_so)) return with_so;
  return make_error(NerthError::ExtensionError(fmt::format("Extension file not found: {}", p)));
}

size_t loaded_extension_count() {
  auto& libs = libraries();
  std::lock_guard lock(libs.mu);
  return libs.list.size();
}

Result<void> Connection::load_extension(std::string_view path) {
  if (closed_) return make_error(NerthError::InternalError("Connection closed"));
  if (path.find('\0') != std::string_view::npos)
    return make_error(NerthError::ExtensionError("path contains a NUL byte"));
  const std::string p(path);
  ::dlerror();
  void* handle = ::dlopen(p.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) return make_error(NerthError::ExtensionError(loader_error("cannot open library")));
  ::dlerror();
  void* sym = ::dlsym(handle, "register_extension");
  if (!sym) {
    std::string err = loader_error("register_extension not found");
    ::dlclose(handle);
    return make_error(NerthError::ExtensionError(std::move(err)));
  }
  auto entry = reinterpret_cast<ext::ExtensionEntryPoint>(sym);
  auto block = std::make_unique<ext_registration::ApiBlock>();
  block->set_target(&syms_);
  ext_registration::set_current_vfs_target(&block->pending());
  const ext::ResultCode rc = entry(block->api());
  ext_registration::set_current_vfs_target(nullptr);
  block->close();
  if (rc != ext::ResultCode::OK) {
    // The pending registrations die with the block; the library goes away with nothing of it kept.
    block.reset();
    ::dlclose(handle);
    return make_error(NerthError::ExtensionError("Extension registration failed"));
  }
  block->pending().apply(syms_);
  {
    auto& libs = libraries();
    std::lock_guard lock(libs.mu);
    libs.list.push_back(LoadedLibrary{handle, std::move(block)});
  }
  bump_config_generation();
  if (!is_db_initialized()) return {};
  return reparse_schema();
}

}  // namespace vantu::core
