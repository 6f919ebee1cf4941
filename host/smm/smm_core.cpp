/*
 * Implements the SMM services behind a system table that itself lives in the arena's pool. Drivers
 * call through function pointers in that table, which lead back to the methods here; these check
 * arguments, count refusals and pass the work to the arena or the protocol database. SMIs enter
 * through TriggerSmi, which may switch stacks, and reach the handlers through SmiManage. Handlers
 * stay in a deque because their addresses are the dispatch handles.
 */
#include "host/smm/smm_core.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

namespace host {

// Static, since it runs in the initializer list to bind the smst_ reference. A failure has to
// throw: a constructor returns no status and a reference cannot be null. The value initialization
// leaves services that are not filled in later as null.
EFI_SMM_SYSTEM_TABLE2& SmmCore::TableIn(SmramArena& arena) {
  void* block = nullptr;
  if (EFI_ERROR(arena.AllocatePool(sizeof(EFI_SMM_SYSTEM_TABLE2), &block))) {
    throw std::runtime_error("host: no SMRAM for the SMST");
  }
  return *new (block) EFI_SMM_SYSTEM_TABLE2{};
}

// The table is a pool block, so the arena must outlive the core.
SmmCore::~SmmCore() { arena_.FreePool(&smst_); }

SmmCore::SmmCore(SmramArena& arena) : arena_(arena), lease_(this), smst_(TableIn(arena)) {
  // SMST services receive no object pointer, so the leased slot selects thunks bound to this core.
  size_t slot = lease_.slot();
  smst_.Hdr.Signature = SMM_SMST_SIGNATURE;
  // Major version in the upper 16 bits, minor in the lower: 65536 + 80 = 0x00010050.
  smst_.Hdr.Revision = (1u << 16) | 80;
  smst_.Hdr.HeaderSize = sizeof(smst_);
  smst_.SmmInstallConfigurationTable =
      ThunkFor<SmmCore, &SmmCore::InstallConfigurationTable>(slot);
  smst_.SmmAllocatePool = ThunkFor<SmmCore, &SmmCore::AllocatePool>(slot);
  smst_.SmmFreePool = ThunkFor<SmmCore, &SmmCore::FreePool>(slot);
  smst_.SmmAllocatePages = ThunkFor<SmmCore, &SmmCore::AllocatePages>(slot);
  smst_.SmmFreePages = ThunkFor<SmmCore, &SmmCore::FreePages>(slot);
  smst_.CurrentlyExecutingCpu = 0;
  smst_.NumberOfCpus = 1;
  // Points at a single member, which is enough for the one CPU reported above.
  smst_.CpuSaveStateSize = &save_state_size_;
  smst_.SmmInstallProtocolInterface = ThunkFor<SmmCore, &SmmCore::InstallProtocol>(slot);
  smst_.SmmUninstallProtocolInterface = ThunkFor<SmmCore, &SmmCore::UninstallProtocol>(slot);
  smst_.SmmHandleProtocol = ThunkFor<SmmCore, &SmmCore::HandleProtocol>(slot);
  smst_.SmmRegisterProtocolNotify = ThunkFor<SmmCore, &SmmCore::RegisterProtocolNotify>(slot);
  smst_.SmmLocateHandle = ThunkFor<SmmCore, &SmmCore::LocateHandle>(slot);
  smst_.SmmLocateProtocol = ThunkFor<SmmCore, &SmmCore::LocateProtocol>(slot);
  smst_.SmiManage = ThunkFor<SmmCore, &SmmCore::SmiManage>(slot);
  smst_.SmiHandlerRegister = ThunkFor<SmmCore, &SmmCore::SmiHandlerRegister>(slot);
  smst_.SmiHandlerUnRegister = ThunkFor<SmmCore, &SmmCore::SmiHandlerUnRegister>(slot);
  // These protocols pass themselves as the first argument, so static functions with a core pointer
  // stored behind the protocol do the job without a slot.
  base2_.protocol.InSmm = &SmmCore::InSmm;
  base2_.protocol.GetSmstLocation = &SmmCore::GetSmstLocation;
  base2_.core = this;
  access2_.protocol.GetCapabilities = &SmmCore::GetCapabilities;
  access2_.core = this;
  PublishConfigurationTable();
}

EFI_STATUS EFIAPI SmmCore::InSmm(const EFI_SMM_BASE2_PROTOCOL* self, BOOLEAN* inSmram) {
  if (self == nullptr || inSmram == nullptr) return EFI_INVALID_PARAMETER;
  *inSmram = TRUE;  // the drivers run as SMM images
  return EFI_SUCCESS;
}

// Works only for the pointer base2() hands out: protocol is the first member of Base2Instance, so
// its address is also the instance's, and core can be reached from it. GetCapabilities relies on
// the same layout.
EFI_STATUS EFIAPI SmmCore::GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL* self,
                                           EFI_SMM_SYSTEM_TABLE2** smst) {
  if (self == nullptr || smst == nullptr) return EFI_INVALID_PARAMETER;
  *smst = reinterpret_cast<const Base2Instance*>(self)->core->smst();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmCore::GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL* self, UINTN* size,
                                           EFI_SMRAM_DESCRIPTOR* map) {
  if (self == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  auto ranges = reinterpret_cast<const Access2Instance*>(self)->core->arena().Descriptors();
  UINTN needed = ranges.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  // Callers may ask for the size first: with two ranges of 32 bytes each, a call with *size 0 gets
  // 64 back and copies nothing. A null map gets the same answer even when the size is large
  // enough.
  if (*size < needed || map == nullptr) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(map, ranges.data(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

// Must follow every change to config_: the table holds a raw pointer into the vector, which growth
// can move, and a count that would otherwise be stale.
void SmmCore::PublishConfigurationTable() {
  smst_.NumberOfTableEntries = config_.size();
  smst_.SmmConfigurationTable = config_.empty() ? nullptr : config_.data();
}

EFI_STATUS SmmCore::SetConfigurationTable(const EFI_GUID& guid, void* table) {
  auto it = std::find_if(config_.begin(), config_.end(),
                         [&](const EFI_CONFIGURATION_TABLE& e) { return SameGuid(e.VendorGuid, guid); });
  if (table == nullptr) {
    if (it == config_.end()) return EFI_NOT_FOUND;
    config_.erase(it);
  } else if (it != config_.end()) {
    // Replacing keeps the entry's position, so a GUID appears at most once in the table.
    it->VendorTable = table;
  } else {
    config_.push_back({guid, table});
  }
  PublishConfigurationTable();
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::InstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2* table,
                                              const EFI_GUID* guid, VOID* data, UINTN) {
  if (table != &smst_ || guid == nullptr) return Refuse(EFI_INVALID_PARAMETER);
  return SetConfigurationTable(*guid, data);
}

// SMRAM pool serves only runtime-services memory: anything else means the caller expects
// memory the SMM core does not provide.
EFI_STATUS SmmCore::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  if (buffer == nullptr) return Refuse(EFI_INVALID_PARAMETER);
  *buffer = nullptr;
  // The output is already null here, so a refused caller is not left with an old pointer.
  if (type != EfiRuntimeServicesData && type != EfiRuntimeServicesCode) {
    return Refuse(EFI_INVALID_PARAMETER);
  }
  return arena_.AllocatePool(size, buffer);
}

EFI_STATUS SmmCore::FreePool(VOID* buffer) { return arena_.FreePool(buffer); }

EFI_STATUS SmmCore::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType,
                                  UINTN pages, EFI_PHYSICAL_ADDRESS* memory) {
  if (memory == nullptr) return Refuse(EFI_INVALID_PARAMETER);
  // Requests for a fixed address or an upper limit are refused, as the arena call below takes only
  // a page count.
  if (type != AllocateAnyPages) return Refuse(EFI_UNSUPPORTED);
  if (memoryType != EfiRuntimeServicesData && memoryType != EfiRuntimeServicesCode) {
    return Refuse(EFI_INVALID_PARAMETER);
  }
  return arena_.AllocatePages(pages, memory);
}

EFI_STATUS SmmCore::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  return arena_.FreePages(memory, pages);
}

EFI_STATUS SmmCore::InstallProtocol(EFI_HANDLE* handle, const EFI_GUID* guid,
                                    EFI_INTERFACE_TYPE type, VOID* interface) {
  if (type != EFI_NATIVE_INTERFACE) return Refuse(EFI_INVALID_PARAMETER);
  return protocols_.Install(handle, guid, interface);
}

EFI_STATUS SmmCore::UninstallProtocol(EFI_HANDLE handle, const EFI_GUID* guid, VOID* interface) {
  return protocols_.Uninstall(handle, guid, interface);
}

EFI_STATUS SmmCore::HandleProtocol(EFI_HANDLE handle, const EFI_GUID* guid, VOID** interface) {
  return protocols_.HandleProtocol(handle, guid, interface);
}

EFI_STATUS SmmCore::RegisterProtocolNotify(const EFI_GUID* guid, EFI_SMM_NOTIFY_FN function,
                                           VOID** registration) {
  if (guid == nullptr || registration == nullptr) return Refuse(EFI_INVALID_PARAMETER);
  // A null function reverses the call: *registration is then the key to cancel, not an output, and
  // guid is not compared with the registration's own.
  if (function == nullptr) {
    return protocols_.UnregisterNotify(*registration) ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  *registration = protocols_.RegisterNotify(
      *guid, [function](const EFI_GUID& g, void* interface, EFI_HANDLE handle) {
        function(&g, interface, handle);
      });
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::LocateHandle(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* guid, VOID*,
                                 UINTN* bufferSize, EFI_HANDLE* buffer) {
  if (bufferSize == nullptr || searchType != ByProtocol || guid == nullptr) {
    return Refuse(EFI_INVALID_PARAMETER);
  }
  auto handles = protocols_.HandlesWith(*guid);
  if (handles.empty()) return EFI_NOT_FOUND;
  UINTN needed = handles.size() * sizeof(EFI_HANDLE);
  // With three handles of 8 bytes, needed is 24; a caller offering 16 gets 24 back and no handles.
  // When nothing carries the GUID, the return above leaves *bufferSize unchanged.
  if (*bufferSize < needed || buffer == nullptr) {
    *bufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, handles.data(), needed);
  *bufferSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::LocateProtocol(const EFI_GUID* guid, VOID*, VOID** interface) {
  if (interface == nullptr) return Refuse(EFI_INVALID_PARAMETER);
  return protocols_.Locate(guid, interface);
}

EFI_STATUS SmmCore::TriggerSmi(const EFI_GUID& type, void* commBuffer, UINTN* commBufferSize) {
  // Captures by reference are enough, because the stack's Run finishes the call before it returns.
  auto dispatch = [&] { return SmiManage(&type, nullptr, commBuffer, commBufferSize); };
  if (stack_ == nullptr) return dispatch();
  // Marks are kept per function code, the first field of a variable service request.
  UINT64 function = 0;
  // A missing buffer or one under 8 bytes leaves function at 0, so its stack use is recorded under
  // the zero label. The copy avoids assuming that the buffer is aligned.
  if (commBuffer != nullptr && commBufferSize != nullptr && *commBufferSize >= sizeof(function)) {
    std::memcpy(&function, commBuffer, sizeof(function));
  }
  // The text needs 15 characters, 16 hex digits and the terminator, 32 bytes in all, so it is not
  // cut. Function 5 gives "SMI function 0x0000000000000005".
  char label[48];
  std::snprintf(label, sizeof(label), "SMI function 0x%016llX",
                static_cast<unsigned long long>(function));
  return stack_->Run(label, dispatch);
}

// A null type runs the root handlers, a GUID only the handlers registered for it. Success means
// that at least one handler ran, whatever it returned; the individual results are in
// last_statuses_.
EFI_STATUS SmmCore::SmiManage(const EFI_GUID* type, const VOID* context, VOID* commBuffer,
                              UINTN* commBufferSize) {
  last_statuses_.clear();
  bool any = false;
  // By index: a handler may register another one.
  for (size_t i = 0; i < handlers_.size(); ++i) {
    // The reference stays valid if the handler registers another one, since appending to a deque
    // moves no element. As size() is read again on each pass, a new handler that matches runs in
    // this same dispatch.
    Handler& h = handlers_[i];
    if (!h.active) continue;
    bool matches = type == nullptr ? h.root : (!h.root && SameGuid(h.type, *type));
    if (!matches) continue;
    any = true;
    last_statuses_.push_back(h.entry(&h, context, commBuffer, commBufferSize));
  }
  return any ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS SmmCore::SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 handler, const EFI_GUID* type,
                                       EFI_HANDLE* dispatchHandle) {
  if (handler == nullptr || dispatchHandle == nullptr) return Refuse(EFI_INVALID_PARAMETER);
  // A null type marks a root handler; its zeroed GUID is only a filler, as the root flag is tested
  // before the GUID is compared.
  handlers_.push_back({handler, type != nullptr ? *type : EFI_GUID{}, type == nullptr, true});
  *dispatchHandle = &handlers_.back();
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::SmiHandlerUnRegister(EFI_HANDLE dispatchHandle) {
  for (Handler& h : handlers_) {
    if (&h == dispatchHandle && h.active) {
      // Marked instead of erased: erasing could move other handlers, whose addresses are their
      // dispatch handles, and shift the indexes of a dispatch in progress. A second unregistration
      // of the same handle is an invalid parameter.
      h.active = false;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

// Root handlers are left out even if type is the all-zero GUID they store.
size_t SmmCore::HandlerCount(const EFI_GUID& type) const {
  return std::count_if(handlers_.begin(), handlers_.end(), [&](const Handler& h) {
    return h.active && !h.root && SameGuid(h.type, type);
  });
}

}  // namespace host
