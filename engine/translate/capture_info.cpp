#include "engine/translate/capture_info.hpp"

#include <array>

namespace vantu::core {

std::string_view cdc_version_text(CdcVersion v) { return v.kind() == CdcVersion::V1 ? "v1" : "v2"; }

std::string_view cdc_version_debug(CdcVersion v) { return v.kind() == CdcVersion::V1 ? "V1" : "V2"; }

Result<std::optional<CaptureDataChangesInfo>> parse_capture_data_changes(std::string_view value,
                                                                         std::optional<CdcVersion> version) {
  const size_t comma = value.find(',');
  const std::string_view mode = value.substr(0, comma);
  const std::string_view table = comma == std::string_view::npos ? kDefaultCaptureTable : value.substr(comma + 1);
  if (mode == "off") return std::optional<CaptureDataChangesInfo>();
  static constexpr std::array<std::string_view, 4> kModes = {"id", "before", "after", "full"};
  for (std::string_view m : kModes)
    if (mode == m) {
      CaptureDataChangesInfo info{std::string(mode), std::string(table), std::nullopt};
      if (version) info.version = version->number();
      return std::optional<CaptureDataChangesInfo>(std::move(info));
    }
  return make_error(NerthError::InvalidArgument(
      "unexpected pragma value: expected '<mode>' or '<mode>,<cdc-table-name>' parameter where mode is one of "
      "off|id|before|after|full"));
}

}  // namespace vantu::core
