// CREATE/DROP TYPE and DOMAIN.
#include "engine/translate/view/view.hpp"

namespace vantu::core::view {

void register_type_translators(StatementTranslators&) {}

}  // namespace vantu::core::view
