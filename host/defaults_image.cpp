#include "host/defaults_image.h"

#include <cstring>
#include <stdexcept>

#include "common/guids.h"
#include "host/nvar_encoder.h"

namespace host {

std::vector<uint8_t> BuildRecordArea(const std::vector<DefaultVariable>& variables) {
  // Records back to back, then the GUID table: exactly the room they need. The first 256 GUIDs
  // get a table slot; a record with any later one carries it inline (15 bytes more).
  std::vector<EFI_GUID> table;
  size_t capacity = 0;
  for (const DefaultVariable& v : variables) {
    capacity += NvarAreaEncoder::IndexedRecordSize(v.name, v.attributes, v.data.size());
    bool known = false;
    for (const EFI_GUID& g : table) known = known || std::memcmp(&g, &v.guid, sizeof(g)) == 0;
    if (known) continue;
    if (table.size() < 256) {
      table.push_back(v.guid);
      capacity += 16;
    } else {
      capacity += 15;
    }
  }
  std::vector<uint8_t> area(capacity, 0xFF);
  NvarAreaEncoder encoder(area.data(), area.size(), 0);
  for (const DefaultVariable& v : variables) {
    if (!encoder.Add(v.name, v.guid, v.attributes, v.data)) {
      throw std::runtime_error("defaults image: the variables do not fit their own size");
    }
  }
  return area;
}

std::vector<uint8_t> BuildDefaultsImage(
    const std::vector<DefaultVariable>& standard,
    const std::optional<std::vector<DefaultVariable>>& manufacturing) {
  std::vector<DefaultVariable> outer;
  outer.push_back({u"StdDefaults", DefaultsGuid, kDefaultsVariableAttributes,
                   BuildRecordArea(standard)});
  if (manufacturing) {
    outer.push_back({u"MfgDefaults", DefaultsGuid, kDefaultsVariableAttributes,
                     BuildRecordArea(*manufacturing)});
  }
  return BuildRecordArea(outer);
}

}  // namespace host
