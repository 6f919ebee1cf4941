#include "host/defaults_image.h"

#include <stdexcept>

#include "common/guids.h"
#include "host/store_descriptor.h"
#include "store/record_writer.h"
#include "store/store_ops.h"
#include "store/variable_store.h"

namespace host {

namespace {

// Writes every variable into an area of capacity bytes; false when they do not fit.
bool WriteArea(const std::vector<DefaultVariable>& variables, std::vector<uint8_t>& area) {
  MemoryStoreOps ops{};
  InitMemoryStoreOps(&ops, nullptr, nullptr);
  VariableStore store = StoreOver(area.data(), area.size(), 0, kDefaultsStoreFlags, &ops.Ops);
  ScanStoreEnd(&store);
  for (const DefaultVariable& v : variables) {
    EFI_STATUS status =
        WriteNewRecord(reinterpret_cast<const CHAR16*>(v.name.c_str()), &v.guid, v.attributes,
                       v.data.size(), v.data.data(), &store, nullptr, nullptr, nullptr, 0);
    if (status == EFI_OUT_OF_RESOURCES) return false;
    if (EFI_ERROR(status)) throw std::runtime_error("defaults image: record writer failed");
  }
  return true;
}

}  // namespace

std::vector<uint8_t> BuildRecordArea(const std::vector<DefaultVariable>& variables) {
  // The writer keeps a spare GUID slot and a small tail free; start from a close estimate and
  // grow until everything fits.
  size_t capacity = 64;
  for (const DefaultVariable& v : variables) {
    capacity += 26 + 2 * (v.name.size() + 1) + v.data.size() + 16;
  }
  for (;; capacity += 16) {
    std::vector<uint8_t> area(capacity, 0xFF);
    if (WriteArea(variables, area)) return area;
    if (capacity > 0x1000000) throw std::runtime_error("defaults image: variables too large");
  }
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
