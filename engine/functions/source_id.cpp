// The build stamp of sqlite_source_id(), kept in its own file: only this file changes from one
// build to the next.
#include <array>
#include <string_view>

#include "engine/functions/scalar.hpp"

namespace vantu::core::functions {

namespace {

// "Mmm dd yyyy" and "hh:mm:ss" of the compiler, as "yyyy-mm-dd hh:mm:ss unknown".
constexpr std::array<char, 27> build_stamp(std::string_view date, std::string_view time) {
  constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int month = 1;
  for (size_t m = 0; m < 12; ++m)
    if (months.substr(m * 3, 3) == date.substr(0, 3)) month = int(m) + 1;
  std::array<char, 27> out{};
  size_t i = 0;
  for (char c : date.substr(7, 4)) out[i++] = c;
  out[i++] = '-';
  out[i++] = char('0' + month / 10);
  out[i++] = char('0' + month % 10);
  out[i++] = '-';
  out[i++] = date[4] == ' ' ? '0' : date[4];
  out[i++] = date[5];
  out[i++] = ' ';
  for (char c : time.substr(0, 8)) out[i++] = c;
  for (char c : std::string_view(" unknown")) out[i++] = c;
  return out;
}

constexpr std::array<char, 27> kStamp = build_stamp(__DATE__, __TIME__);

}  // namespace

std::string_view sqlite_source_id() { return std::string_view(kStamp.data(), kStamp.size()); }

}  // namespace vantu::core::functions
