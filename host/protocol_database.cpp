/*
 * Keeps handles and the interfaces installed on them as one list in installation order, so lookups
 * scan from the front and return the earliest match. Install records the entry before it runs the
 * matching notifications, so a callback can already look up the new interface. A handle is the
 * address of a deque element, which appending never moves, so handles stay valid as more are
 * created.
 */
#include "host/protocol_database.h"

#include <algorithm>
#include <cstring>

namespace host {

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

bool ProtocolDatabase::IsHandle(EFI_HANDLE handle) const {
  return std::any_of(handles_.begin(), handles_.end(),
                     [&](const UINT64& h) { return &h == handle; });
}

EFI_STATUS ProtocolDatabase::Install(EFI_HANDLE* handle, const EFI_GUID* guid, void* interface) {
  if (handle == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  if (*handle != nullptr) {
    if (!IsHandle(*handle)) return EFI_INVALID_PARAMETER;
    void* existing = nullptr;
    // The lookup doubles as the duplicate test: success means the GUID is already on this handle.
    if (!EFI_ERROR(HandleProtocol(*handle, guid, &existing))) return EFI_INVALID_PARAMETER;
  } else {
    handles_.push_back(0);
    *handle = &handles_.back();
  }
  // Copied because the callbacks below may change what guid and handle point to.
  const EFI_GUID installed = *guid;
  const EFI_HANDLE target = *handle;
  entries_.push_back({target, installed, interface});
  // A callback may install or register more; work on a copy of the list.
  auto registrations = registrations_;
  for (const auto& r : registrations) {
    // The list copy shares the registration objects, so one cancelled by an earlier callback is
    // skipped here, while one added by a callback is not told of this installation.
    if (r->active && SameGuid(r->guid, installed)) {
      ++notifications_fired_;
      r->fn(installed, interface, target);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Uninstall(EFI_HANDLE handle, const EFI_GUID* guid, void* interface) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  // All three values must match. The handle itself stays known after its last protocol is gone.
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.handle == handle && SameGuid(e.guid, *guid) && e.interface == interface;
  });
  if (it == entries_.end()) return EFI_NOT_FOUND;
  entries_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::HandleProtocol(EFI_HANDLE handle, const EFI_GUID* guid,
                                            void** interface) const {
  if (guid == nullptr || interface == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  for (const Entry& e : entries_) {
    if (e.handle == handle && SameGuid(e.guid, *guid)) {
      *interface = e.interface;
      return EFI_SUCCESS;
    }
  }
  *interface = nullptr;
  return EFI_UNSUPPORTED;
}

EFI_STATUS ProtocolDatabase::Locate(const EFI_GUID* guid, void** interface) const {
  if (guid == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  for (const Entry& e : entries_) {
    if (SameGuid(e.guid, *guid)) {
      *interface = e.interface;
      return EFI_SUCCESS;
    }
  }
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

std::vector<EFI_HANDLE> ProtocolDatabase::HandlesWith(const EFI_GUID& guid) const {
  std::vector<EFI_HANDLE> found;
  for (const Entry& e : entries_) {
    if (SameGuid(e.guid, guid)) found.push_back(e.handle);
  }
  return found;
}

void* ProtocolDatabase::RegisterNotify(const EFI_GUID& guid, Notify fn) {
  // The key is the address of the shared object, so it survives growth of the vector.
  registrations_.push_back(std::make_shared<Registration>(Registration{guid, std::move(fn), true}));
  return registrations_.back().get();
}

bool ProtocolDatabase::UnregisterNotify(void* registration) {
  for (auto& r : registrations_) {
    if (r.get() == registration && r->active) {
      // Kept in the list but inactive, so its address cannot come back as the key of a later
      // registration; a second call with the same key returns false.
      r->active = false;
      return true;
    }
  }
  return false;
}

}  // namespace host
