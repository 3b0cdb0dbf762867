// ALTER TABLE: the translator of its five forms (RENAME TO, ADD COLUMN, DROP COLUMN, RENAME
// COLUMN, ALTER COLUMN). See alter.cpp for the program it builds.
#pragma once

#include "engine/translate/translate.hpp"

namespace vantu::core::alter {

// Installs the ALTER TABLE translator into `t`.
void register_translators(StatementTranslators& t);

}  // namespace vantu::core::alter
