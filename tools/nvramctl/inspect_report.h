// inspect's three renderings of an ImageInfo: a text report, JSON for scripts and an SVG map.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tools/nvramctl/store_analysis.h"

namespace nvramctl {

std::string InspectText(const ImageInfo& info);
nlohmann::ordered_json InspectJson(const ImageInfo& info);
std::string InspectSvg(const ImageInfo& info);

// A variable as JSON (name, guid, attributes, data): the record of export and import too.
nlohmann::ordered_json VariableJson(const std::u16string& name, const EFI_GUID& guid,
                                    uint32_t attributes, const std::vector<uint8_t>& data);

}  // namespace nvramctl
