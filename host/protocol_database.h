// Handles and the protocol interfaces installed on them, with installation notifications. One
// instance serves the SMM core, another the boot services.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "common/efi_status.h"
#include "common/efi_types.h"

namespace host {

class ProtocolDatabase {
 public:
  struct Entry {
    EFI_HANDLE handle;
    EFI_GUID guid;
    void* interface;
  };
  using Notify = std::function<void(const EFI_GUID& guid, void* interface, EFI_HANDLE handle)>;

  // *handle NULL creates a handle; a known handle gets one more protocol. A protocol already on
  // the handle, an unknown handle or a NULL GUID is EFI_INVALID_PARAMETER. Notifications for the
  // GUID run after the installation, in registration order.
  EFI_STATUS Install(EFI_HANDLE* handle, const EFI_GUID* guid, void* interface);
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID* guid, void* interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID* guid, void** interface) const;
  // The interface installed first under guid.
  EFI_STATUS Locate(const EFI_GUID* guid, void** interface) const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& guid) const;
  bool IsHandle(EFI_HANDLE handle) const;
  const std::vector<Entry>& entries() const { return entries_; }

  // Returns the registration key; installations of guid from now on call fn.
  void* RegisterNotify(const EFI_GUID& guid, Notify fn);
  bool UnregisterNotify(void* registration);
  size_t notifications_fired() const { return notifications_fired_; }

 private:
  struct Registration {
    EFI_GUID guid;
    Notify fn;
    bool active;
  };
  std::deque<UINT64> handles_;  // each element's address is a handle
  std::vector<Entry> entries_;
  std::vector<std::shared_ptr<Registration>> registrations_;
  size_t notifications_fired_ = 0;
};

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b);

}  // namespace host
