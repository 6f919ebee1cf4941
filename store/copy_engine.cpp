#include "store/copy_engine.h"

#include "common/guid.h"
#include "common/guids.h"
#include "common/memory.h"
#include "common/ucs2.h"
#include "store/record_format.h"
#include "store/record_writer.h"
#include "store/service_edge.h"
#include "store/store_set.h"
#include "store/variable_store.h"

namespace {

constexpr CHAR16 kAnyName[] = u"*";
constexpr CHAR16 kBootOrderName[] = u"BootOrder";

// Room for 50 boot options: a longer boot order is not carried over at all.
constexpr UINTN kBootOrderBufferSize = 100;

// The star is special only as the whole name; in "Con*" it would be an ordinary character.
bool IsAnyName(const CHAR16* name) { return name[0] == u'*' && name[1] == 0; }

// "Boot%04X": four upper-case hexadecimal digits.
void FormatBootOptionName(UINT16 number, CHAR16 out[9]) {
  constexpr char kHex[] = "0123456789ABCDEF";
  const CHAR16 prefix[] = u"Boot";
  for (UINTN i = 0; i < 4; ++i) {
    out[i] = prefix[i];
    // The shift runs 12, 8, 4, 0, so the highest digit comes first: 0x001A gives 0, 0, 1, A and
    // the name "Boot001A".
    out[4 + i] = static_cast<CHAR16>(kHex[(number >> (12 - 4 * i)) & 0xF]);
  }
  out[8] = 0;
}

// Asks with size 0 and no buffer, so a variable that has a value answers EFI_BUFFER_TOO_SMALL,
// which counts as present. Other errors count as absent.
bool ProbeHolds(VariableStore* target, const CHAR16* name, const EFI_GUID* guid) {
  UINTN size = 0;
  EFI_STATUS probe = ReadFromStore(name, guid, nullptr, &size, nullptr, target, nullptr);
  return probe == EFI_BUFFER_TOO_SMALL || probe == EFI_SUCCESS;
}

// A variable that is not found, or that the target already holds, is passed over and the walk goes
// on.
bool EndsCopy(EFI_STATUS status) {
  return status != EFI_SUCCESS && status != EFI_NOT_FOUND && status != EFI_ALREADY_STARTED;
}

}  // namespace

// BootOrder and the Boot#### options are not listed; BootOrderCopyHook carries them over instead.
const NameGuidEntry ProtectedList[] = {
    {u"KEK", &EFI_GLOBAL_VARIABLE},
    {u"PK", &EFI_GLOBAL_VARIABLE},
    {kAnyName, &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"SecureBootSetup", &SecureBootSetupGuid},
    {kAnyName, &PreserveAnyNameGuid},
    {u"ConIn", &EFI_GLOBAL_VARIABLE},
    {u"ConOut", &EFI_GLOBAL_VARIABLE},
    {u"TlsCaCertificate", &EFI_TLS_CA_CERTIFICATE_GUID},
    {u"NetworkStackVar", &NetworkStackVarGuid},
    {u"DeploymentModeNv", &DeploymentModeNvGuid},
    {u"VendorKeysNv", &VendorKeysNvGuid},
    {kAnyName, &DmiArrayGuid},
    {nullptr, nullptr},
};

const NameGuidEntry GlobalList[] = {
    {kAnyName, &EFI_GLOBAL_VARIABLE},
    {kAnyName, &PlatformGlobalVariableGuid},
    {nullptr, nullptr},
};

// An entry matches when its GUID is equal and its name is either "*" or the same name. A null
// argument matches nothing.
bool NameGuidListMatches(const NameGuidEntry* list, const CHAR16* name, const EFI_GUID* guid) {
  if (list == nullptr || name == nullptr || guid == nullptr) return false;
  for (const NameGuidEntry* e = list; e->Name != nullptr; ++e) {
    if (!GuidEquals(e->VendorGuid, guid)) continue;
    if (IsAnyName(e->Name) || StrCmp16(e->Name, name) == 0) return true;
  }
  return false;
}

bool ProtectedListFilter(StoreSet*, const CHAR16* name, const EFI_GUID* guid) {
  return NameGuidListMatches(ProtectedList, name, guid);
}

bool GlobalGuidFilter(StoreSet*, const CHAR16* name, const EFI_GUID* guid) {
  return NameGuidListMatches(GlobalList, name, guid);
}

const KeepFilter PreserveFilters[] = {ProtectedListFilter, nullptr};
// One yes is enough to keep a variable. GlobalGuidFilter already keeps every name under
// EFI_GLOBAL_VARIABLE, BootOrder included, so the boot order hook may find its variables in the
// target.
const KeepFilter EmergencyKeepFilters[] = {ProtectedListFilter, GlobalGuidFilter,
                                           CallHasDefault, nullptr};

bool AnyKeepFilter(const void* context, const CHAR16* name, const EFI_GUID* guid) {
  const auto* c = static_cast<const KeepFilterListContext*>(context);
  if (c == nullptr || c->List == nullptr) return false;
  for (const KeepFilter* f = c->List; *f != nullptr; ++f) {
    if ((*f)(c->Set, name, guid)) return true;
  }
  return false;
}

const CopyHook PreserveHooks[] = {BootOrderCopyHook, nullptr};
const CopyHook EmergencyHooks[] = {BootOrderCopyHook, nullptr};

EFI_STATUS SourceGet(CopyContext* context, const CHAR16* name, const EFI_GUID* guid,
                     UINT32* attributes, UINTN* size, void* data) {
  if (context == nullptr || context->Source == nullptr) return EFI_UNSUPPORTED;
  if (name == nullptr) return EFI_INVALID_PARAMETER;
  return ReadFromStore(name, guid, attributes, size, data, context->Source, nullptr);
}

// Goes straight to CopyVariable without asking the filter, which lets a hook carry over variables
// the filter turned down.
EFI_STATUS CopyFromSource(CopyContext* context, const CHAR16* name, const EFI_GUID* guid) {
  if (context == nullptr || context->Source == nullptr || context->Target == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return CopyVariable(context->Set, name, guid, context->Source, context->Target);
}

// The first hook that fails ends the run, and its error becomes the result of the whole copy.
EFI_STATUS RunCopyHooks(CopyContext* context, const CopyHook* list, SourceGetFunction get,
                        CopyFromSourceFunction copy) {
  if (list == nullptr) return EFI_SUCCESS;
  for (const CopyHook* hook = list; *hook != nullptr; ++hook) {
    EFI_STATUS status = (*hook)(context, get, copy);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS BootOrderCopyHook(CopyContext* context, SourceGetFunction get,
                             CopyFromSourceFunction copy) {
  UINT8 order[kBootOrderBufferSize];
  UINTN size = sizeof(order);
  if (EFI_ERROR(get(context, kBootOrderName, &EFI_GLOBAL_VARIABLE, nullptr, &size, order))) {
    return EFI_SUCCESS;
  }
  EFI_STATUS status = copy(context, kBootOrderName, &EFI_GLOBAL_VARIABLE);
  // The filter may have let BootOrder through already; its options must still be copied, so this
  // is no reason to stop.
  if (EFI_ERROR(status) && status != EFI_ALREADY_STARTED) return status;
  // Entries are 16-bit little-endian numbers: bytes 1A 00 name Boot001A. The bound leaves out an
  // odd last byte.
  for (UINTN i = 0; i + 2 <= size; i += 2) {
    CHAR16 name[9];
    FormatBootOptionName(static_cast<UINT16>(order[i] | (order[i + 1] << 8)), name);
    status = copy(context, name, &EFI_GLOBAL_VARIABLE);
    // An entry whose option does not exist is skipped, and a number listed twice is copied once.
    if (EFI_ERROR(status) && status != EFI_NOT_FOUND && status != EFI_ALREADY_STARTED) {
      return status;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS MakeMemoryStore(StoreSet* set, VariableStore* store, UINTN size, UINT32 headerSize,
                           UINT8 flags) {
  if (store == nullptr || headerSize > size) return EFI_INVALID_PARAMETER;
  if (set == nullptr || set->MemoryOps == nullptr) return EFI_OUT_OF_RESOURCES;
  // Acquired before the store is touched, so a failure up to here leaves the caller's struct as it
  // was.
  UINT8* base = ScratchAcquire(&set->Scratch, size);
  if (base == nullptr) return EFI_OUT_OF_RESOURCES;
  // 0xFF is the erased state. The header bytes are filled too; nothing is copied into them here.
  SetMem(base, size, 0xFF);
  ZeroMem(store, sizeof(*store));
  store->Base = base;
  store->Size = size;
  store->HeaderSize = headerSize;
  store->Flags = flags;
  store->Ops = set->MemoryOps;
  InitStore(store);
  return EFI_SUCCESS;
}

namespace {

constexpr UINTN kTargetBits = kTargetBitsBytes * 8;

// The two filter bits of a variable: FNV-1a over its name's code units and GUID.
void TargetBitsOf(const CHAR16* name, const EFI_GUID* guid, UINTN bits[2]) {
  UINT64 h = 0xCBF29CE484222325ull;
  for (UINTN i = 0; name[i] != 0; ++i) h = (h ^ static_cast<UINT16>(name[i])) * 0x100000001B3ull;
  const UINT8* g = reinterpret_cast<const UINT8*>(guid);
  for (UINTN i = 0; i < sizeof(EFI_GUID); ++i) h = (h ^ g[i]) * 0x100000001B3ull;
  bits[0] = static_cast<UINTN>(h % kTargetBits);
  bits[1] = static_cast<UINTN>((h >> 32) % kTargetBits);
}

// Whether the target of a copy into an empty store may hold the variable; marks it as held from now on.
bool MayHoldThenMark(UINT64* written, const CHAR16* name, const EFI_GUID* guid) {
  UINTN bits[2];
  TargetBitsOf(name, guid, bits);
  bool may = true;
  for (UINTN b : bits) {
    UINT64 mask = 1ull << (b % 64);
    if ((written[b / 64] & mask) == 0) may = false;
    written[b / 64] |= mask;
  }
  return may;
}

// CopyVariable with the source's header record already known (null: looked up by name); probe
// false when the target is known not to hold the variable.
[[nodiscard]] EFI_STATUS CopyFoundVariable(StoreSet* set, const CHAR16* name,
                                           const EFI_GUID* guid, VariableStore* source,
                                           NvarRecord* known, VariableStore* target, bool probe) {
  if (name == nullptr) return EFI_INVALID_PARAMETER;
  if (source == nullptr || target == nullptr) return EFI_INVALID_PARAMETER;
  if (probe && ProbeHolds(target, name, guid)) return EFI_ALREADY_STARTED;
  if (set == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT8* value = ScratchAcquire(&set->Scratch, source->Size);
  if (value == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT32 attributes = 0;
  UINTN size = source->Size;
  NvarRecord* record = known;
  UINTN nameSize = 0;
  EFI_STATUS status = EFI_NOT_FOUND;
  if (record != nullptr && RecordMatches(record, name, guid, source, &nameSize)) {
    status = ReadRecordValue(record, nameSize, &attributes, &size, value, source);
  } else {
    status = ReadFromStore(name, guid, &attributes, &size, value, source, &record);
  }
  if (!EFI_ERROR(status)) {
    VariableAuthInfo auth;
    ZeroMem(&auth, sizeof(auth));
    GetAuthInfo(record, source, &auth);
    bool authenticated = (RecordFlags(record) & NVAR_F_AUTH_WRITE) != 0;
    const NewRecordRequest copy = {.Name = name,
                                   .Guid = guid,
                                   .Attributes = attributes,
                                   .Data = value,
                                   .DataSize = size,
                                   .Template = record,
                                   .AuthInfo = authenticated ? &auth : nullptr};
    status = WriteNewRecord(target, copy);
  }
  ScratchRelease(&set->Scratch, value);
  return status;
}

}  // namespace

EFI_STATUS CopyVariable(StoreSet* set, const CHAR16* name, const EFI_GUID* guid,
                        VariableStore* source, VariableStore* target) {
  return CopyFoundVariable(set, name, guid, source, nullptr, target, true);
}

EFI_STATUS CopyVariables(StoreSet* set, VariableStore* source, VariableStore* target,
                         CopyFilter filter, const void* filterContext, const CopyHook* hooks) {
  if (source == nullptr || target == nullptr) return EFI_INVALID_PARAMETER;
  if (set == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT8* slot = ScratchAcquire(&set->Scratch, source->Size);
  if (slot == nullptr) return EFI_OUT_OF_RESOURCES;
  auto* name = reinterpret_cast<CHAR16*>(slot);
  name[0] = 0;
  EFI_GUID guid;
  ZeroMem(&guid, sizeof(guid));
  EFI_STATUS status = EFI_SUCCESS;
  // Into an empty target, only what this copy wrote can be there: the bits say when it cannot
  // be, and the look into the target is spared.
  UINT64* written = nullptr;
  if (set->TargetBits != nullptr && !set->TargetBitsInUse && FirstVariable(target) == nullptr) {
    written = set->TargetBits;
    set->TargetBitsInUse = true;
    ZeroMem(written, kTargetBitsBytes);
  }
  for (;;) {
    UINTN nameSize = source->Size;
    EFI_STATUS next = NextNameInStore(&nameSize, name, &guid, source, false);
    if (EFI_ERROR(next)) {
      if (next != EFI_NOT_FOUND && next != EFI_ALREADY_STARTED) status = next;
      break;
    }
    if (filter != nullptr && !filter(filterContext, name, &guid)) continue;
    // The enumeration stands on the variable's first live record, the one a lookup by name
    // would find: reading it from there spares a walk over the source per variable.
    const bool probe = written == nullptr || MayHoldThenMark(written, name, &guid);
    EFI_STATUS copied =
        CopyFoundVariable(set, name, &guid, source, source->EnumCursor, target, probe);
    if (EndsCopy(copied)) {
      status = copied;
      break;
    }
  }
  if (written != nullptr) set->TargetBitsInUse = false;
  if (!EFI_ERROR(status) && hooks != nullptr) {
    CopyContext context = {set, source, target};
    status = RunCopyHooks(&context, hooks, SourceGet, CopyFromSource);
  }
  ScratchRelease(&set->Scratch, slot);
  return status;
}

EFI_STATUS CompactStoreCopy(StoreSet* set, VariableStore* store, CopyFilter filter,
                            const void* filterContext, const CopyHook* hooks,
                            VariableStore* copy) {
  if (store == nullptr || copy == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = MakeMemoryStore(set, copy, store->Size, store->HeaderSize, store->Flags);
  if (EFI_ERROR(status)) return status;
  status = CopyVariables(set, store, copy, filter, filterContext, hooks);
  // On failure the slot is given back here, so the caller must neither use nor release copy->Base;
  // after success the caller owns it.
  if (EFI_ERROR(status)) ScratchRelease(&set->Scratch, copy->Base);
  return status;
}

// Succeeds as well when the store holds no such record.
EFI_STATUS DropVariable(VariableStore* store, const CHAR16* name, const EFI_GUID* guid) {
  if (store == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // Every pass deletes one live record, so the walk ends.
  for (NvarRecord* r = FindInStore(name, guid, store, nullptr); r != nullptr;
       r = FindInStore(name, guid, store, nullptr)) {
    EFI_STATUS status = MarkRecordDeleted(store, r);
    // Going on after a failed delete could find the same record again without end.
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}
