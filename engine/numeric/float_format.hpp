// The text forms of reals.
//
//   format_float:              the SQL text of a real: at most 15 significant digits, always a point,
//                              exponent form ("1.0e+15", "1.0e-05") outside decimal exponents -4..14.
//   format_float_scientific:   the exponent form with a chosen digit count; exponent 0 is "e-00".
//   format_float_for_quote:    format_float when the engine's own reader recovers the double from it,
//                              else 19 digits in exponent form.
//   format_float_shortest:     the borrowed display: shortest round-trip digits, at least one digit after
//                              the point, exponent form from 1e16 and below 1e-4 ("1e16", "1.5e-5").
//   format_float_exact:        shortest round-trip digits written out in full, no exponent, no point for
//                              integral values ("1", "0.0000001", "-0").
//
// The 15/19-digit forms come from a double-double decomposition with the reader's power-of-ten steps,
// so they are bit-exact. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vantu::core {

struct DecomposedFloat {
  // Set for NaN (""), infinities ("Inf", "-Inf") and zero ("0.0"); then the other fields are unused.
  const char* finished = nullptr;
  char digits[20] = {};  // NUL-terminated significant digits, no trailing '0' unless the only digit
  int n_digits = 0;
  int32_t exponent = 0;  // decimal exponent of the first digit
  bool negative = false;
};

DecomposedFloat decompose_float(double x, int n_digits);
std::string format_float(double x);
std::string format_float_scientific(double x, int n_digits);
std::string format_float_for_quote(double x);
std::string format_float_shortest(double x);
std::string format_float_exact(double x);

// Appends format_float(x) to out (the allocation-light form for concatenation).
void append_format_float(std::string& out, double x);

}  // namespace vantu::core
