/*
 * Fills UEFI tables with function pointers that lead back to this object, so driver code calling
 * through a plain C table reaches the members below. The slot leased at construction ties the
 * thunks to the instance. Boot services, apart from the two memory helpers, first ask Exited(),
 * while runtime services and the memory space lookup keep working after exit. Blocks handed out
 * are recorded in boot_pool_ and boot_pages_; frees are checked against these maps, and the
 * destructor releases what is left in them.
 */
#include "host/firmware/firmware_core.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace host {
namespace {

template <typename Table>
void InitHeader(Table* table, uint64_t signature) {
  table->Hdr.Signature = signature;
  // The major revision sits in the upper 16 bits and the minor in the lower: (2 << 16) | 90 gives
  // 0x0002005A.
  table->Hdr.Revision = (2u << 16) | 90;
  table->Hdr.HeaderSize = sizeof(Table);
}

}  // namespace

FirmwareCore::FirmwareCore() : lease_(this) {
  // The thunks below are made for this slot number, which is how a call without an object pointer
  // finds its FirmwareCore.
  size_t slot = lease_.slot();
  InitHeader(&boot_services_, EFI_BOOT_SERVICES_SIGNATURE);
  boot_services_.AllocatePages = ThunkFor<FirmwareCore, &FirmwareCore::AllocatePages>(slot);
  boot_services_.FreePages = ThunkFor<FirmwareCore, &FirmwareCore::FreePages>(slot);
  boot_services_.AllocatePool = ThunkFor<FirmwareCore, &FirmwareCore::AllocatePool>(slot);
  boot_services_.FreePool = ThunkFor<FirmwareCore, &FirmwareCore::FreePool>(slot);
  boot_services_.InstallProtocolInterface =
      ThunkFor<FirmwareCore, &FirmwareCore::InstallProtocol>(slot);
  boot_services_.UninstallProtocolInterface =
      ThunkFor<FirmwareCore, &FirmwareCore::UninstallProtocol>(slot);
  boot_services_.HandleProtocol = ThunkFor<FirmwareCore, &FirmwareCore::HandleProtocol>(slot);
  boot_services_.InstallConfigurationTable =
      ThunkFor<FirmwareCore, &FirmwareCore::InstallConfigurationTable>(slot);
  boot_services_.ExitBootServices =
      ThunkFor<FirmwareCore, &FirmwareCore::ExitBootServicesCall>(slot);
  boot_services_.LocateHandleBuffer =
      ThunkFor<FirmwareCore, &FirmwareCore::LocateHandleBuffer>(slot);
  boot_services_.LocateProtocol = ThunkFor<FirmwareCore, &FirmwareCore::LocateProtocol>(slot);
  // These two are static and touch no instance state, so they go into the table directly, without
  // a thunk.
  boot_services_.CopyMem = &FirmwareCore::CopyMemService;
  boot_services_.SetMem = &FirmwareCore::SetMemService;

  InitHeader(&runtime_services_, EFI_RUNTIME_SERVICES_SIGNATURE);
  runtime_services_.GetTime = ThunkFor<FirmwareCore, &FirmwareCore::GetTime>(slot);
  runtime_services_.ConvertPointer = ThunkFor<FirmwareCore, &FirmwareCore::ConvertPointer>(slot);
  runtime_services_.GetVariable = ThunkFor<FirmwareCore, &FirmwareCore::GetVariable>(slot);
  runtime_services_.GetNextVariableName =
      ThunkFor<FirmwareCore, &FirmwareCore::GetNextVariableName>(slot);
  runtime_services_.SetVariable = ThunkFor<FirmwareCore, &FirmwareCore::SetVariable>(slot);
  runtime_services_.QueryVariableInfo =
      ThunkFor<FirmwareCore, &FirmwareCore::QueryVariableInfo>(slot);

  // The copy has to follow the assignments above, or the SMM table would lack GetTime and
  // ConvertPointer. It is a snapshot: a later change to one table does not show in the other.
  smm_runtime_services_ = runtime_services_;
  smm_runtime_services_.GetVariable = &SmmGetVariableNotReady;
  smm_runtime_services_.GetNextVariableName = &SmmGetNextVariableNameNotReady;
  smm_runtime_services_.SetVariable = &SmmSetVariableNotReady;
  smm_runtime_services_.QueryVariableInfo = &SmmQueryVariableInfoNotReady;

  InitHeader(&dxe_services_, DXE_SERVICES_SIGNATURE);
  dxe_services_.GetMemorySpaceDescriptor =
      ThunkFor<FirmwareCore, &FirmwareCore::GetMemorySpaceDescriptor>(slot);

  InitHeader(&system_table_, EFI_SYSTEM_TABLE_SIGNATURE);
  // The table keeps a bare pointer into vendor_, which holds because the string is not changed
  // afterwards and the object cannot be copied.
  system_table_.FirmwareVendor = vendor_.data();
  system_table_.FirmwareRevision = 0x00010000;
  system_table_.BootServices = &boot_services_;
  system_table_.RuntimeServices = &runtime_services_;
  // With no entries yet, this sets a count of 0 and a null table pointer.
  PublishConfigurationTable();
}

// Gives back whatever the drivers did not free, so pointers from AllocatePool, AllocatePages and
// LocateHandleBuffer must not outlive this object. Memory from aligned_alloc is released with
// plain free too.
FirmwareCore::~FirmwareCore() {
  for (auto& [block, size] : boot_pool_) std::free(const_cast<void*>(block));
  for (auto& [address, pages] : boot_pages_) std::free(reinterpret_cast<void*>(address));
}

// The four stubs fill the variable slots so that an early call gets a status instead of jumping
// through a null pointer.
EFI_STATUS EFIAPI FirmwareCore::SmmGetVariableNotReady(CHAR16*, EFI_GUID*, UINT32*, UINTN*,
                                                       VOID*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FirmwareCore::SmmGetNextVariableNameNotReady(UINTN*, CHAR16*, EFI_GUID*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FirmwareCore::SmmSetVariableNotReady(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FirmwareCore::SmmQueryVariableInfoNotReady(UINT32, UINT64*, UINT64*, UINT64*) {
  return EFI_UNSUPPORTED;
}

// Uses memmove because CopyMem permits overlapping buffers. Length 0 is skipped, since the C
// library functions do not accept null pointers even for zero bytes.
VOID EFIAPI FirmwareCore::CopyMemService(VOID* destination, const VOID* source, UINTN length) {
  if (length != 0) std::memmove(destination, source, length);
}

VOID EFIAPI FirmwareCore::SetMemService(VOID* buffer, UINTN size, UINT8 value) {
  if (size != 0) std::memset(buffer, value, size);
}

// Asking has a side effect: after exit, each call adds one to calls_after_exit_. A service should
// therefore ask exactly once per call, or the count no longer equals the number of refused calls.
bool FirmwareCore::Exited() {
  if (exited_) ++calls_after_exit_;
  return exited_;
}

// Has to run after every change to config_: growing the vector can move its entries, and the
// system table would keep the old address and count.
void FirmwareCore::PublishConfigurationTable() {
  system_table_.NumberOfTableEntries = config_.size();
  system_table_.ConfigurationTable = config_.empty() ? nullptr : config_.data();
}

// One GUID has at most one entry. A null table removes it, a known GUID gets its pointer replaced
// in place, and a new GUID is appended.
void FirmwareCore::SetConfigurationTable(const EFI_GUID& guid, void* table) {
  auto it = std::find_if(config_.begin(), config_.end(), [&](const EFI_CONFIGURATION_TABLE& e) {
    return SameGuid(e.VendorGuid, guid);
  });
  if (table == nullptr) {
    // Removing a GUID that is not present changes nothing and is not reported.
    if (it != config_.end()) config_.erase(it);
  } else if (it != config_.end()) {
    it->VendorTable = table;
  } else {
    config_.push_back({guid, table});
  }
  PublishConfigurationTable();
}

// Ranges are not checked for overlap; GetMemorySpaceDescriptor answers with the first match in the
// order they were added.
void FirmwareCore::AddMemorySpace(uint64_t base, uint64_t length, EFI_GCD_MEMORY_TYPE type) {
  memory_spaces_.push_back({base, length, 0, 0, type, nullptr, nullptr});
}

// Also serves LocateHandleBuffer and FirmwareVolume, whose callers then release the block through
// FreePool. It does not ask Exited(), so the host can still allocate after boot services have
// ended.
void* FirmwareCore::AllocateBootPool(size_t size) {
  // malloc(0) may return null, which would look like a lack of memory; asking for one byte gives a
  // real block, still recorded with size 0.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) boot_pool_[block] = size;
  return block;
}

EFI_STATUS FirmwareCore::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE, UINTN pages,
                                       EFI_PHYSICAL_ADDRESS* memory) {
  if (Exited()) return EFI_UNSUPPORTED;
  if (memory == nullptr || pages == 0) return EFI_INVALID_PARAMETER;
  // The host allocator cannot place a block at or below a requested address, so just the
  // any-address type is served.
  if (type != AllocateAnyPages) return EFI_UNSUPPORTED;
  // The size is a whole multiple of the alignment, as aligned_alloc expects: 3 pages of 4096 bytes
  // ask for 12288.
  void* block = std::aligned_alloc(EFI_PAGE_SIZE, pages * EFI_PAGE_SIZE);
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  *memory = reinterpret_cast<uintptr_t>(block);
  boot_pages_[*memory] = pages;
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareCore::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if (Exited()) return EFI_UNSUPPORTED;
  auto it = boot_pages_.find(memory);
  // A block goes back whole, by its start address and full page count. Freeing 2 pages of a 4-page
  // block is refused, counted in bad_frees_, and leaves the block allocated.
  if (it == boot_pages_.end() || it->second != pages) {
    ++bad_frees_;
    return EFI_NOT_FOUND;
  }
  std::free(reinterpret_cast<void*>(memory));
  boot_pages_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareCore::AllocatePool(EFI_MEMORY_TYPE, UINTN size, VOID** buffer) {
  if (Exited()) return EFI_UNSUPPORTED;
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  *buffer = AllocateBootPool(size);
  return *buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS FirmwareCore::FreePool(VOID* buffer) {
  if (Exited()) return EFI_UNSUPPORTED;
  auto it = boot_pool_.find(buffer);
  // Null, a foreign pointer or a block already freed is not in the map, so it is counted here and
  // does not reach free().
  if (it == boot_pool_.end()) {
    ++bad_frees_;
    return EFI_INVALID_PARAMETER;
  }
  std::free(buffer);
  boot_pool_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareCore::InstallProtocol(EFI_HANDLE* handle, const EFI_GUID* guid,
                                         EFI_INTERFACE_TYPE type, VOID* interface) {
  if (Exited()) return EFI_UNSUPPORTED;
  if (type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return protocols_.Install(handle, guid, interface);
}

EFI_STATUS FirmwareCore::UninstallProtocol(EFI_HANDLE handle, const EFI_GUID* guid,
                                           VOID* interface) {
  if (Exited()) return EFI_UNSUPPORTED;
  return protocols_.Uninstall(handle, guid, interface);
}

EFI_STATUS FirmwareCore::HandleProtocol(EFI_HANDLE handle, const EFI_GUID* guid,
                                        VOID** interface) {
  if (Exited()) return EFI_UNSUPPORTED;
  return protocols_.HandleProtocol(handle, guid, interface);
}

EFI_STATUS FirmwareCore::InstallConfigurationTable(const EFI_GUID* guid, VOID* table) {
  if (Exited()) return EFI_UNSUPPORTED;
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  SetConfigurationTable(*guid, table);
  return EFI_SUCCESS;
}

// The map key is not looked at. The first call succeeds; a second one finds exited_ set, is
// counted and gets EFI_UNSUPPORTED.
EFI_STATUS FirmwareCore::ExitBootServicesCall(EFI_HANDLE, UINTN) {
  if (Exited()) return EFI_UNSUPPORTED;
  ExitBootServices();
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareCore::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType,
                                            const EFI_GUID* guid, VOID*, UINTN* count,
                                            EFI_HANDLE** buffer) {
  if (Exited()) return EFI_UNSUPPORTED;
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  // The outputs are cleared before this point, so a caller that ignores a failure from here on
  // sees 0 handles and a null list.
  if (searchType != ByProtocol) return EFI_UNSUPPORTED;
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  auto handles = protocols_.HandlesWith(*guid);
  if (handles.empty()) return EFI_NOT_FOUND;
  // The list lives in the boot pool and belongs to the caller, who frees it with FreePool. The
  // outputs are set after the copy, so running out of memory leaves them cleared.
  auto* list = static_cast<EFI_HANDLE*>(AllocateBootPool(handles.size() * sizeof(EFI_HANDLE)));
  if (list == nullptr) return EFI_OUT_OF_RESOURCES;
  std::copy(handles.begin(), handles.end(), list);
  *count = handles.size();
  *buffer = list;
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareCore::LocateProtocol(const EFI_GUID* guid, VOID*, VOID** interface) {
  if (Exited()) return EFI_UNSUPPORTED;
  return protocols_.Locate(guid, interface);
}

// The clock stands still: it returns the same time until set_time changes it.
EFI_STATUS FirmwareCore::GetTime(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities) {
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  *time = time_;
  // Resolution is 1 tick per second. UEFI gives accuracy in millionths of a part per million, so
  // 50000000 means 50 ppm.
  if (capabilities != nullptr) *capabilities = {1, 50000000, FALSE};
  return EFI_SUCCESS;
}

// Physical and virtual addresses are the same on the host.
EFI_STATUS FirmwareCore::ConvertPointer(UINTN, VOID** address) {
  // Counted before the null check, so refused calls are included in convert_pointer_calls().
  ++convert_pointer_calls_;
  if (address == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareCore::GetVariable(CHAR16* name, EFI_GUID* guid, UINT32* attributes,
                                     UINTN* size, VOID* data) {
  return variables_.Get(name, guid, attributes, size, data);
}

EFI_STATUS FirmwareCore::GetNextVariableName(UINTN* size, CHAR16* name, EFI_GUID* guid) {
  return variables_.GetNextName(size, name, guid);
}

EFI_STATUS FirmwareCore::SetVariable(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN size,
                                     VOID* data) {
  return variables_.Set(name, guid, attributes, size, data);
}

// Answers with constants whatever variables_ holds: 64 KiB in total, 64 KiB remaining and 32 KiB
// for one variable.
EFI_STATUS FirmwareCore::QueryVariableInfo(UINT32, UINT64* maximumStorage,
                                           UINT64* remainingStorage, UINT64* maximumSize) {
  if (maximumStorage == nullptr || remainingStorage == nullptr || maximumSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *maximumStorage = 0x10000;
  *remainingStorage = 0x10000;
  *maximumSize = 0x8000;
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareCore::GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS address,
                                                  EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor) {
  if (descriptor == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto& space : memory_spaces_) {
    // Comparing the distance from the base avoids computing base + length, which could wrap at the
    // top of the address space. With base 0x1000 and length 0x1000, 0x1FFF matches and 0x2000 does
    // not.
    if (address >= space.BaseAddress && address - space.BaseAddress < space.Length) {
      *descriptor = space;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace host
