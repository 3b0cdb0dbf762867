// The extension interface's registration callbacks and the process-wide VFS list.
#include "engine/ext/registration.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "engine/ext/c_module.hpp"
#include "engine/ext/functions.hpp"
#include "engine/functions/builtin_extensions.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core::ext_registration {

namespace {

using ext::ResultCode;

using ext::types::valid_utf8;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(fold_ascii_byte(static_cast<uint8_t>(c)));
  return out;
}

Registrations* pending_of(void* ctx) {
  auto* block = static_cast<ApiBlock*>(ctx);
  if (!block || !block->is_open()) return nullptr;
  return &block->pending();
}

void add_function(Registrations& r, std::string name, std::shared_ptr<const functions::ExternalFunc> f) {
  std::erase(r.removed_functions, name);
  std::erase_if(r.functions, [&](const auto& p) { return p.first == name; });
  r.functions.emplace_back(std::move(name), std::move(f));
}

extern "C" ResultCode register_scalar_function_with_options(void* ctx, const char* name, int32_t argc,
                                                            uint8_t deterministic, void* context,
                                                            ext::ScalarFunction callback,
                                                            ext::ContextDestructor context_destructor,
                                                            ext::ValueDestructor value_destructor) {
  Registrations* r = pending_of(ctx);
  if (!r || !name || argc < -1 || !callback || !valid_utf8(name)) return ResultCode::InvalidArgument;
  auto e = std::make_shared<ext::ExtFunc>();
  e->context = context;
  e->argc = argc;
  e->deterministic = deterministic != 0;
  e->callback = callback;
  e->context_destructor = context_destructor;
  e->value_destructor = value_destructor;
  auto f = std::make_shared<functions::ExternalFunc>();
  f->name = lower(name);
  f->deterministic = e->deterministic;
  f->argc = argc;
  f->ext = std::move(e);
  std::string key = f->name;
  add_function(*r, std::move(key), std::move(f));
  return ResultCode::OK;
}

extern "C" ResultCode register_aggregate_function(void* ctx, const char* name, int32_t argc, void* context,
                                                  ext::AggInit init, ext::AggStep step, ext::AggFinalize finalize,
                                                  ext::ContextDestructor context_destructor,
                                                  ext::AggDestructor aggregate_destructor,
                                                  ext::ValueDestructor value_destructor) {
  Registrations* r = pending_of(ctx);
  if (!r || !name || argc < -1 || !step || !finalize || !valid_utf8(name)) return ResultCode::InvalidArgument;
  auto e = std::make_shared<ext::ExtFunc>();
  e->aggregate = true;
  e->context = context;
  e->argc = argc;
  e->init = init;
  e->step = step;
  e->finalize = finalize;
  e->context_destructor = context_destructor;
  e->aggregate_destructor = aggregate_destructor;
  e->value_destructor = value_destructor;
  auto f = std::make_shared<functions::ExternalFunc>();
  f->name = lower(name);
  f->is_aggregate = true;
  f->argc = argc;
  f->ext = std::move(e);
  std::string key = f->name;
  add_function(*r, std::move(key), std::move(f));
  return ResultCode::OK;
}

// Whether the symbol table the registrations go to holds a live function `key` before them.
bool registration_target_holds(const ApiBlock& block, const std::string& key) {
  const SymbolTable* target = block.target();
  const auto& marker = functions::removed_builtin_marker();
  if (target)
    if (auto it = target->functions.find(key); it != target->functions.end()) return it->second != marker;
  return functions::is_builtin_extension_function(key);
}

extern "C" ResultCode unregister_function(void* ctx, const char* name) {
  Registrations* r = pending_of(ctx);
  if (!r || !name || !valid_utf8(name)) return ResultCode::InvalidArgument;
  std::string key = lower(name);
  const size_t before = r->functions.size();
  std::erase_if(r->functions, [&](const auto& p) { return p.first == key; });
  const bool removed_pending = r->functions.size() != before;
  const bool already_removed = std::find(r->removed_functions.begin(), r->removed_functions.end(), key) !=
                               r->removed_functions.end();
  if (!removed_pending && (already_removed || !registration_target_holds(*static_cast<ApiBlock*>(ctx), key)))
    return ResultCode::NotFound;
  if (!already_removed) r->removed_functions.push_back(std::move(key));
  return ResultCode::OK;
}

extern "C" ResultCode register_vtab_module(void* ctx, char* name, const ext::VTabModuleImpl* module, int32_t kind) {
  struct Freer {
    char* p;
    ~Freer() { std::free(p); }
  } freer{name};
  Registrations* r = pending_of(ctx);
  if (!r || !name || !module || !valid_utf8(name)) return ResultCode::Error;
  if (!module->create || !module->open || !module->filter || !module->column || !module->next ||
      !module->rowid || !module->best_idx)
    return ResultCode::Error;
  const auto k = kind == 0 ? vtab::ModuleKind::VirtualTable : vtab::ModuleKind::TableValuedFunction;
  std::string key(name);
  std::erase_if(r->modules, [&](const auto& p) { return p.first == key; });
  r->modules.emplace_back(std::move(key), vtab::make_c_module(*module, k));
  return ResultCode::OK;
}

extern "C" ResultCode register_vfs(char* name, ext::VfsModuleImpl* table);

struct VfsList {
  std::mutex mu;
  std::vector<std::pair<std::string, ext::VfsModuleImpl*>> modules;
};
VfsList& vfs_list() {
  static VfsList* list = new VfsList();  // lives for the process
  return *list;
}

// The VFS registrations of the entry point running now (register_vfs carries no context).
thread_local Registrations* t_current = nullptr;

extern "C" ResultCode register_vfs(char* name, ext::VfsModuleImpl* table) {
  if (!name || !table) {
    std::free(name);
    return ResultCode::Error;
  }
  std::string n(name);
  std::free(name);
  if (!valid_utf8(n)) return ResultCode::Error;
  if (t_current) t_current->vfs.emplace_back(std::move(n), table);
  else add_vfs_module(std::move(n), table);
  return ResultCode::OK;
}

}  // namespace

ApiBlock::ApiBlock() {
  api_.ctx = this;
  api_.register_scalar_function = register_scalar_function_with_options;
  api_.register_aggregate_function = register_aggregate_function;
  api_.unregister_function = unregister_function;
  api_.register_vtab_module = register_vtab_module;
  api_.register_vfs = register_vfs;
  api_.builtin_vfs = nullptr;
  api_.builtin_vfs_count = 0;
}

void set_current_vfs_target(Registrations* r) { t_current = r; }

Registrations::~Registrations() {
  for (auto& [name, table] : vfs) std::free(table);
}

void Registrations::apply(SymbolTable& syms) {
  for (const auto& name : removed_functions) {
    if (functions::is_builtin_extension_function(name)) syms.functions[name] = functions::removed_builtin_marker();
    else syms.functions.erase(name);
  }
  for (auto& [name, f] : functions) syms.functions[name] = f;
  for (auto& [name, m] : modules) syms.vtab_modules->register_module(name, m);
  for (auto& [name, table] : vfs) add_vfs_module(name, table);
  vfs.clear();
}

void add_vfs_module(std::string name, ext::VfsModuleImpl* table) {
  auto& list = vfs_list();
  std::lock_guard lock(list.mu);
  for (const auto& [n, t] : list.modules)
    if (n == name) {
      std::free(table);
      return;
    }
  list.modules.emplace_back(std::move(name), table);
}

const ext::VfsModuleImpl* find_vfs_module(std::string_view name) {
  auto& list = vfs_list();
  std::lock_guard lock(list.mu);
  for (const auto& [n, t] : list.modules)
    if (n == name) return t;
  return nullptr;
}

}  // namespace vantu::core::ext_registration
