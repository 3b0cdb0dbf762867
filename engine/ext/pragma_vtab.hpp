// The listing PRAGMAs read as table-valued functions (pragma_table_info('t') and the like).
// Built once; read-only afterwards and safe to share.
#pragma once

namespace vantu::core::vtab {

class ModuleRegistry;

// A registry of their own, looked up by the lower-cased name in FROM after the modules the
// connection has, so that they are not listed among those modules.
const ModuleRegistry& pragma_module_registry();

}  // namespace vantu::core::vtab
