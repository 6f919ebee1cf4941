/*
 * Keeps variables in a vector, keyed by name and GUID together, and serves them with UEFI-style
 * get, enumerate and set calls. Get and enumeration find entries through one lookup, while Set
 * validates its input and then erases the entry or passes a copy of the data to Put. Vector order
 * is enumeration order, so updating an entry must not move it.
 */
#include "host/firmware/variable_store.h"

#include <algorithm>
#include <cstring>

#include "host/protocol_database.h"

namespace host {

std::vector<HostVariable>::const_iterator HostVariableStore::Lookup(const std::u16string& name,
                                                                    const EFI_GUID& guid) const {
  return std::find_if(variables_.begin(), variables_.end(), [&](const HostVariable& v) {
    return v.name == name && SameGuid(v.guid, guid);
  });
}

const HostVariable* HostVariableStore::Find(const std::u16string& name,
                                            const EFI_GUID& guid) const {
  auto it = Lookup(name, guid);
  // The pointer goes into the vector, so a later Set or Put may invalidate it.
  return it == variables_.end() ? nullptr : &*it;
}

EFI_STATUS HostVariableStore::Get(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                                  UINTN* size, VOID* data) const {
  if (name == nullptr || guid == nullptr || size == nullptr || name[0] == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const HostVariable* v = Find(name, *guid);
  if (v == nullptr) return EFI_NOT_FOUND;
  if (attributes != nullptr) *attributes = v->attributes;
  // The size test comes before the data test so that a caller can ask for the size with NULL data:
  // with *size 0 and a 4-byte variable it gets 4 and EFI_BUFFER_TOO_SMALL.
  if (*size < v->data.size()) {
    *size = v->data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  if (!v->data.empty()) std::memcpy(data, v->data.data(), v->data.size());
  *size = v->data.size();
  return EFI_SUCCESS;
}

EFI_STATUS HostVariableStore::GetNextName(UINTN* size, CHAR16* name, EFI_GUID* guid) const {
  if (size == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string current(name, std::char_traits<char16_t>::length(name));
  auto it = variables_.begin();
  // An empty name starts the walk. Otherwise the pair passed in must still exist, so deleting the
  // current variable ends the walk with EFI_INVALID_PARAMETER.
  if (!current.empty()) {
    it = Lookup(current, *guid);
    if (it == variables_.end()) return EFI_INVALID_PARAMETER;
    ++it;
  }
  if (it == variables_.end()) return EFI_NOT_FOUND;
  // The size is in bytes and includes the terminator: a 4-character name needs (4 + 1) * 2 = 10.
  UINTN needed = (it->name.size() + 1) * sizeof(CHAR16);
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, it->name.c_str(), needed);
  *guid = it->guid;
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS HostVariableStore::Set(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                                  UINTN size, const VOID* data) {
  if (name == nullptr || guid == nullptr || name[0] == 0) return EFI_INVALID_PARAMETER;
  if (size != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string key(name);
  auto it = Lookup(key, *guid);
  if (attributes == 0 || size == 0) {
    if (it == variables_.end()) return EFI_NOT_FOUND;
    variables_.erase(it);
    return EFI_SUCCESS;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  Put(key, *guid, attributes, std::vector<uint8_t>(bytes, bytes + size));
  return EFI_SUCCESS;
}

void HostVariableStore::Put(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                            std::vector<uint8_t> data) {
  auto it = std::find_if(variables_.begin(), variables_.end(), [&](const HostVariable& v) {
    return v.name == name && SameGuid(v.guid, guid);
  });
  // Replacing in place keeps the variable's position in the enumeration. Empty data is stored
  // here, not taken as a deletion as in Set.
  if (it != variables_.end()) {
    it->attributes = attributes;
    it->data = std::move(data);
  } else {
    variables_.push_back({name, guid, attributes, std::move(data)});
  }
}

}  // namespace host
