// Registration through the extension interface: the `ExtensionApi` record an extension's entry
// point receives, the context behind it, and the process-wide lists of loaded libraries and VFS
// modules.
//
// A registration first lands in a pending set (`Registrations`) owned by the context; the caller
// applies it to a symbol table only once the entry point has answered OK, so a library whose entry
// point fails leaves nothing registered. A function registered under the name of a built-in
// extension function replaces it for the connection; a removed one is left as a marker
// (engine/functions/builtin_extensions.hpp).
// Invariants:
//   1. Function names are stored ASCII lower-cased; module and VFS names as given.
//   2. Names handed over by the extension (module and VFS names, VFS tables) are freed by the engine
//      on every path.
// A context is used by the one thread running the entry point; the VFS list is mutex-protected.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/ext/api.hpp"
#include "engine/ext/vtab.hpp"
#include "engine/translate/symbol_table.hpp"

namespace vantu::core::ext_registration {

struct Registrations {
  std::vector<std::pair<std::string, std::shared_ptr<const functions::ExternalFunc>>> functions;
  std::vector<std::string> removed_functions;
  std::vector<std::pair<std::string, std::shared_ptr<const vtab::Module>>> modules;
  std::vector<std::pair<std::string, ext::VfsModuleImpl*>> vfs;

  // Adds everything to `syms` (and the VFS modules to the process-wide list).
  void apply(SymbolTable& syms);
  Registrations() = default;
  Registrations(const Registrations&) = delete;
  Registrations& operator=(const Registrations&) = delete;
  ~Registrations();
};

// The record handed to an entry point, with its context. Lives as long as the library (forever for
// a loaded one); after `close`, further registrations are refused with Error.
class ApiBlock {
 public:
  ApiBlock();
  ext::ExtensionApiRef api() const { return &api_; }
  Registrations& pending() { return pending_; }
  void close() { open_ = false; }
  bool is_open() const { return open_; }
  // The symbol table the registrations will be applied to: `unregister_function` removes what it
  // already holds (functions of earlier loads and the built-in extension functions) too.
  void set_target(const SymbolTable* target) { target_ = target; }
  const SymbolTable* target() const { return target_; }

 private:
  ext::ExtensionApi api_{};
  Registrations pending_;
  const SymbolTable* target_ = nullptr;
  bool open_ = true;
};

// While an entry point runs on this thread, its VFS registrations (which carry no context) go to
// `r`; null sends them straight to the process-wide list.
void set_current_vfs_target(Registrations* r);

// Process-wide VFS modules by name; the first registration of a name wins (a later table is
// freed). Never removed.
void add_vfs_module(std::string name, ext::VfsModuleImpl* table);
const ext::VfsModuleImpl* find_vfs_module(std::string_view name);

}  // namespace vantu::core::ext_registration
