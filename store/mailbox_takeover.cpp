// Taking over the non-SMM counterpart's variables through its NvramMailBox hand-off.
//
// Every address in the hand-off names counterpart memory that SMM later reads (its store images)
// or writes (the mirror control block and the mirror copies). An address is only ever trusted
// after the whole range behind it was found outside SMRAM: otherwise a caller outside SMM could
// make the import read SMRAM into a store it can list, or make the mirror overwrite SMRAM. The
// values are copied once out of counterpart memory and only the copies are checked and used.
#include "common/guids.h"
#include "common/memory.h"
#include "platform/platform_context.h"
#include "platform/smram_ranges.h"
#include "store/bring_up.h"
#include "store/service_edge.h"

namespace {

// What the hand-off names, read out of counterpart memory.
struct HandOff {
  UINT64 MirrorControl;
  UINT64 ReadyNotify;
  UINT64 MainBase;
  UINT64 MainSize;
  UINT32 MainHeaderSize;
  UINT64 VolatileBase;
  UINT64 VolatileSize;
};

UINT8* AsPointer(UINT64 address) { return reinterpret_cast<UINT8*>(static_cast<UINTN>(address)); }

// A counterpart range SMM may touch: not null and wholly outside SMRAM (which also refuses a
// range that wraps past the top of the address space).
[[nodiscard]] EFI_STATUS CheckOutsideRange(const PlatformContext* platform, UINT64 base,
                                           UINT64 size) {
  if (base == 0) return EFI_INVALID_PARAMETER;
  if (RangeOverlapsSmram(platform, base, size)) return EFI_SECURITY_VIOLATION;
  return EFI_SUCCESS;
}

UINT64 ReadUint64At(UINT64 address) {
  UINT64 value = 0;
  CopyMem(&value, AsPointer(address), sizeof(value));
  return value;
}

UINT32 ReadUint32At(UINT64 address) {
  UINT32 value = 0;
  CopyMem(&value, AsPointer(address), sizeof(value));
  return value;
}

[[nodiscard]] EFI_STATUS ReadDescriptor(const PlatformContext* platform, UINT64 descriptor,
                                        UINT64* base, UINT64* size, UINT32* headerSize) {
  EFI_STATUS status = CheckOutsideRange(platform, descriptor, sizeof(VariableStore));
  if (EFI_ERROR(status)) return status;
  *base = ReadUint64At(descriptor + offsetof(VariableStore, Base));
  *size = ReadUint64At(descriptor + offsetof(VariableStore, Size));
  if (headerSize != nullptr) {
    *headerSize = ReadUint32At(descriptor + offsetof(VariableStore, HeaderSize));
  }
  return EFI_SUCCESS;
}

// Follows the record to the counterpart's context and descriptors and checks every range SMM
// will read or write.
[[nodiscard]] EFI_STATUS ReadHandOff(const PlatformContext* platform, const MailboxRecord* record,
                                     HandOff* handOff) {
  ZeroMem(handOff, sizeof(*handOff));
  if (record->ReadyNotify == 0) return EFI_INVALID_PARAMETER;
  // Only the two descriptor addresses of the context are read.
  UINT64 fields = 0;
  if (record->Context == 0 ||
      AddOverflows(record->Context, offsetof(DxeNvramContext, MainStore), &fields)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = CheckOutsideRange(platform, fields, 2 * sizeof(UINT64));
  if (EFI_ERROR(status)) return status;
  UINT64 mainDescriptor = ReadUint64At(fields);
  UINT64 volatileDescriptor = ReadUint64At(fields + sizeof(UINT64));

  status = ReadDescriptor(platform, mainDescriptor, &handOff->MainBase, &handOff->MainSize,
                          &handOff->MainHeaderSize);
  if (EFI_ERROR(status)) return status;
  status = ReadDescriptor(platform, volatileDescriptor, &handOff->VolatileBase,
                          &handOff->VolatileSize, nullptr);
  if (EFI_ERROR(status)) return status;

  status = CheckOutsideRange(platform, record->MirrorControl, kMirrorControlSize);
  if (EFI_ERROR(status)) return status;
  status = CheckOutsideRange(platform, handOff->MainBase, handOff->MainSize);
  if (EFI_ERROR(status)) return status;
  status = CheckOutsideRange(platform, handOff->VolatileBase, handOff->VolatileSize);
  if (EFI_ERROR(status)) return status;
  // The notification runs as SMM code: it must not be able to jump into SMRAM.
  if (RangeOverlapsSmram(platform, record->ReadyNotify, 1)) return EFI_SECURITY_VIOLATION;
  handOff->MirrorControl = record->MirrorControl;
  handOff->ReadyNotify = record->ReadyNotify;
  return EFI_SUCCESS;
}

// Replaces store's image with size bytes of counterpart memory; sizes must agree.
[[nodiscard]] EFI_STATUS ImportImage(VariableStore* store, UINT64 base, UINT64 size) {
  if (store == nullptr || store->Size != size) return EFI_INVALID_PARAMETER;
  CopyMem(store->Base, AsPointer(base), static_cast<UINTN>(size));
  InitStore(store);
  ScanStoreEnd(store);
  return EFI_SUCCESS;
}

void Remember(StoreState* state, const HandOff& handOff) {
  CounterpartStores* counterpart = &state->Counterpart;
  counterpart->MirrorControl = AsPointer(handOff.MirrorControl);
  counterpart->MainBase = AsPointer(handOff.MainBase);
  counterpart->MainSize = handOff.MainSize;
  counterpart->MainHeaderSize = handOff.MainHeaderSize;
  counterpart->VolatileBase = AsPointer(handOff.VolatileBase);
  counterpart->VolatileSize = handOff.VolatileSize;
  state->ReadyNotify = reinterpret_cast<ReadyNotifyFunction>(static_cast<UINTN>(handOff.ReadyNotify));
}

}  // namespace

EFI_STATUS TakeOverMailbox(StoreState* state) {
  if (state == nullptr || state->Platform == nullptr) return EFI_INVALID_PARAMETER;
  EFI_RUNTIME_SERVICES* runtime = state->Platform->RuntimeServices;
  if (runtime == nullptr || runtime->GetVariable == nullptr) return EFI_NOT_FOUND;
  CHAR16* name = const_cast<CHAR16*>(kMailboxVariableName);
  EFI_GUID guid = VariableSmmGuid;

  MailboxRecord record;
  ZeroMem(&record, sizeof(record));
  UINTN size = sizeof(record);
  EFI_STATUS status = runtime->GetVariable(name, &guid, nullptr, &size, &record);
  if (EFI_ERROR(status)) return status;
  // The hand-off exists only until it is taken over, whatever its content.
  if (runtime->SetVariable != nullptr) runtime->SetVariable(name, &guid, 0, 0, nullptr);
  if (size != sizeof(record)) return EFI_INVALID_PARAMETER;

  HandOff handOff;
  status = ReadHandOff(state->Platform, &record, &handOff);
  if (EFI_ERROR(status)) return status;

  StoreSet* set = &state->Set;
  status = ImportImage(set->VolatileStore, handOff.VolatileBase, handOff.VolatileSize);
  if (EFI_ERROR(status)) return status;
  if ((set->SetFlags & SET_MEMORY_ONLY) != 0) {
    status = ImportImage(set->MainStore, handOff.MainBase, handOff.MainSize);
    if (EFI_ERROR(status)) return status;
    CallReopenDefaultsStores(set);
  }
  Remember(state, handOff);
  NoteStoreRewritten(&state->Changes, set->VolatileStore);
  NoteStoreRewritten(&state->Changes, set->MainStore);
  IndexRebuild(&state->Index);
  return EFI_SUCCESS;
}
