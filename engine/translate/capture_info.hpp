// The connection's change-capture setting as the compiler reads it: the mode (which row images the
// capture rows carry), the capture table and the capture format version, when known; the grammar
// of the PRAGMA capture_data_changes_conn value ("mode" or "mode,table"; "off" for none) and the
// capture format versions. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.hpp"

namespace vantu::core {

struct CaptureDataChangesInfo {
  std::string mode;
  std::string table;
  std::optional<uint32_t> version;
  bool operator==(const CaptureDataChangesInfo&) const = default;
};

// The capture format: V1 (1) or V2 (2), written "v1" and "v2".
class CdcVersion {
 public:
  enum Kind : uint8_t { V1 = 1, V2 = 2 };
  constexpr CdcVersion(Kind k) : kind_(k) {}
  constexpr Kind kind() const { return kind_; }
  constexpr uint32_t number() const { return kind_; }
  bool operator==(const CdcVersion&) const = default;

 private:
  Kind kind_;
};
std::string_view cdc_version_text(CdcVersion v);
std::string_view cdc_version_debug(CdcVersion v);

// The capture table used when the setting names none.
inline constexpr std::string_view kDefaultCaptureTable = "vantu_cdc";

// The setting a PRAGMA value asks for: none for "off". The value splits at its first comma into
// the mode (matched exactly, lower case) and the table name (the rest, unchanged).
Result<std::optional<CaptureDataChangesInfo>> parse_capture_data_changes(std::string_view value,
                                                                         std::optional<CdcVersion> version);

}  // namespace vantu::core
