// Text services of the engine that a host shows or compares with: ASCII case folding as the engine
// compares names, the engine's text forms of a real, and random UUID text.
// Pure functions (uuid_v4_text draws random bytes); any thread.
#pragma once

#include <string>
#include <string_view>

namespace vantu {

// ASCII upper case folded to lower case; every other byte unchanged.
char fold_ascii(char c);
// Equal after folding ASCII case; other bytes compare exactly.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

// The SQL text of a real: at most 15 significant digits, always a point, exponent form outside
// decimal exponents -4..14 ("1.0e+15").
std::string format_float(double x);
// Shortest round-trip digits written out in full: no exponent, no point for integral values
// ("1", "0.0000001", "-0").
std::string format_float_exact(double x);

// A random (version 4) UUID in its 36-character text form.
std::string uuid_v4_text();

}  // namespace vantu
