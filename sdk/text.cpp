// Text services of the engine for hosts (see text.hpp).
#include "sdk/text.hpp"

#include "engine/functions/uuid.hpp"
#include "engine/numeric/float_format.hpp"
#include "engine/util/ascii.hpp"

namespace vantu {

char fold_ascii(char c) { return static_cast<char>(core::fold_ascii_byte(static_cast<uint8_t>(c))); }

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) { return core::eq_ignore_ascii_case(a, b); }

std::string format_float(double x) { return core::format_float(x); }

std::string format_float_exact(double x) { return core::format_float_exact(x); }

std::string uuid_v4_text() { return core::uuid::to_text(core::uuid::make_v4()); }

}  // namespace vantu
