// The connection's change-capture setting as the compiler reads it: the mode (which row images the
// capture rows carry), the capture table and the capture format version, when known.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantu::core {

struct CaptureDataChangesInfo {
  std::string mode;
  std::string table;
  std::optional<uint32_t> version;
  bool operator==(const CaptureDataChangesInfo&) const = default;
};

}  // namespace vantu::core
