// The SetVariable entries, the hook walk and the argument rules.
#include "services/set_variable.h"

#include "common/guid.h"
#include "common/guids.h"
#include "common/ucs2.h"
#include "services/global_variable_rules.h"
#include "services/mirror_stores.h"
#include "services/variable_lock.h"
#include "store/variable_store.h"

namespace {

// Bits 0 to 6. An attribute word with any higher bit set, such as 0x80, is refused before the
// other attribute rules see it.
constexpr UINT32 kKnownAttributeBits = 0x7F;
// Compared for equality once the append bit is masked off, so a missing bit refuses the write just
// as an extra one does.
constexpr UINT32 kSignatureDatabaseAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
    EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr CHAR16 kHwErrRecPrefix[] = u"HwErrRec";
constexpr UINTN kHwErrRecPrefixLength = 8;
// The 8 units of the prefix plus 4 digits, which makes index 12 the place where the terminator
// must stand.
constexpr UINTN kHwErrRecNameLength = 12;

const CHAR16* const kSignatureDatabaseNames[] = {u"db", u"dbx", u"dbt", u"dbr"};

// The null test on the name comes before the read of its first unit, and an empty name is refused
// like a null one. Attributes of 0 pass, because that is a delete. Runtime access without
// boot-service access does not pass, even though IsDeleteRequest would read it as a delete.
bool BasicArgumentsValid(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                         UINTN dataSize, const VOID* data) {
  if (name == nullptr || NameCodeUnit(name, 0) == 0 || guid == nullptr) return false;
  if ((attributes & ~kKnownAttributeBits) != 0) return false;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 &&
      (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return false;
  }
  // This holds for deletes too: attributes 0 with a size of 4 and null data is refused.
  return dataSize == 0 || data != nullptr;
}

// After exit-boot-services only non-volatile writes remain, and with the runtime-only view in
// force only of runtime variables.
bool RuntimeRulesKept(const ServiceFlags* flags, UINT32 attributes) {
  // Attributes of 0 carry no non-volatile bit, so without this exemption such a delete would fail
  // the next test at runtime. A delete made by size 0 with other attributes must still pass both
  // tests.
  if (!AtRuntime(flags) || attributes == 0) return true;
  if ((attributes & EFI_VARIABLE_NON_VOLATILE) == 0) return false;
  return !flags->RuntimeVisibility || (attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
}

bool IsSignatureDatabaseName(const CHAR16* name) {
  for (const CHAR16* database : kSignatureDatabaseNames) {
    if (NamesEqual(name, database)) return true;
  }
  return false;
}

bool IsHexDigit(UINT16 unit) {
  return (unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'F') ||
         (unit >= u'a' && unit <= u'f');
}

// "HwErrRec" and four hexadecimal digits, nothing more.
bool IsHardwareErrorRecordName(const CHAR16* name) {
  // Both loops stop at the first unit that does not fit. The terminator is neither a prefix letter
  // nor a hex digit, so a short name is never read past its end: "HwErrRec001" fails at index 11,
  // "HwErrRec00010" at index 12.
  for (UINTN i = 0; i < kHwErrRecPrefixLength; ++i) {
    if (NameCodeUnit(name, i) != static_cast<UINT16>(kHwErrRecPrefix[i])) return false;
  }
  for (UINTN i = kHwErrRecPrefixLength; i < kHwErrRecNameLength; ++i) {
    if (!IsHexDigit(NameCodeUnit(name, i))) return false;
  }
  return NameCodeUnit(name, kHwErrRecNameLength) == 0;
}

bool VendorRulesKept(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes) {
  // The append bit describes the request and not the variable, so it is removed first. An append
  // to "db" is thus held to the same attributes as a plain write.
  const UINT32 stored = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  if (GuidEquals(guid, &EFI_GLOBAL_VARIABLE)) return CheckGlobalVariable(name, stored);
  if (GuidEquals(guid, &EFI_IMAGE_SECURITY_DATABASE_GUID)) {
    return IsSignatureDatabaseName(name) && stored == kSignatureDatabaseAttributes;
  }
  // Reached only for GUIDs outside the two groups above: a record with the hardware-error bit
  // needs both its own GUID and the exact name form.
  if ((stored & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) {
    return GuidEquals(guid, &EFI_HARDWARE_ERROR_VARIABLE) && IsHardwareErrorRecordName(name);
  }
  return true;
}

[[nodiscard]] EFI_STATUS RunSetVariableHooks(ServiceContext* context, const SetVariableHook* hooks,
                                             CHAR16* name, EFI_GUID* guid, UINT32 attributes,
                                             UINTN dataSize, VOID* data) {
  // An error from a hook ends the walk as a success does, and the core write then does not run. A
  // null list goes straight to the core.
  for (const SetVariableHook* hook = hooks; hook != nullptr && *hook != nullptr; ++hook) {
    EFI_STATUS status = (*hook)(context, name, guid, attributes, dataSize, data);
    if (status != EFI_UNSUPPORTED) return status;
  }
  return SetVariableCore(context, name, guid, attributes, dataSize, data);
}

void RunPostSetVariableHooks(ServiceContext* context, const PostSetVariableHook* hooks,
                             CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                             VOID* data, EFI_STATUS status) {
  for (const PostSetVariableHook* hook = hooks; hook != nullptr && *hook != nullptr; ++hook) {
    // The first hook that answers anything else keeps the later ones from running.
    if ((*hook)(context, name, guid, attributes, dataSize, data, status) != EFI_UNSUPPORTED) {
      return;
    }
  }
}

}  // namespace

EFI_STATUS EFIAPI DecliningHook(ServiceContext*, CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) {
  return EFI_UNSUPPORTED;
}

// IsDefaultsVariable lives with the defaults stores.

bool IsDeleteRequest(UINT32 attributes, UINTN dataSize) {
  // Appending zero bytes is not a delete. Without boot-service access the size and the append bit
  // no longer matter: attributes 0 with 10 bytes of data is a delete.
  const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  return (!append && dataSize == 0) || (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0;
}

EFI_STATUS CheckSetVariableArguments(const ServiceContext* context, const CHAR16* name,
                                     const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                     const VOID* data) {
  if (!BasicArgumentsValid(name, guid, attributes, dataSize, data)) return EFI_INVALID_PARAMETER;
  const ServiceFlags* flags = context != nullptr ? context->Flags : nullptr;
  if (!RuntimeRulesKept(flags, attributes)) return EFI_INVALID_PARAMETER;
  // Must come before the vendor rules: deleting "db" with attributes 0 would otherwise fail the
  // exact attribute match.
  if (IsDeleteRequest(attributes, dataSize)) return EFI_SUCCESS;
  return VendorRulesKept(name, guid, attributes) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS SetVariableDispatchWithHooks(ServiceContext* context, const SetVariableHook* hooks,
                                        const PostSetVariableHook* postHooks, CHAR16* name,
                                        EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                        VOID* data) {
  // Refusals up to the lock list return before any hook of the lists runs. SetVariableCore repeats
  // these checks because hooks may call it directly.
  EFI_STATUS status = CheckSetVariableArguments(context, name, guid, attributes, dataSize, data);
  if (EFI_ERROR(status)) return status;
  if (context == nullptr || context->Set == nullptr) return EFI_NOT_READY;
  status = CheckLockList(context, name, guid);
  if (EFI_ERROR(status)) return status;

  status = RunSetVariableHooks(context, hooks, name, guid, attributes, dataSize, data);
  // "Already there, nothing to do" is a successful write for the caller.
  if (status == EFI_ALREADY_STARTED) status = EFI_SUCCESS;
  // Runs for failed writes as well, with "already started" turned into success by now.
  RunPostSetVariableHooks(context, postHooks, name, guid, attributes, dataSize, data, status);
  // A write that a hook took is mirrored like one the core made; a failed one is not.
  if (!EFI_ERROR(status) && context->Flags != nullptr && !context->Flags->MirrorStopped) {
    MirrorStores(context, attributes, dataSize);
  }
  return status;
}

EFI_STATUS SetVariableDispatch(ServiceContext* context, CHAR16* name, EFI_GUID* guid,
                               UINT32 attributes, UINTN dataSize, VOID* data) {
  // Without a composition both lists are null and the write falls through to the core, which needs
  // the gate from the same composition and answers EFI_NOT_READY.
  const ServiceHooks* composed = HooksOf(context);
  const SetVariableHook* hooks = composed != nullptr ? composed->SetVariableHooks : nullptr;
  const PostSetVariableHook* postHooks =
      composed != nullptr ? composed->PostSetVariableHooks : nullptr;
  return SetVariableDispatchWithHooks(context, hooks, postHooks, name, guid, attributes, dataSize,
                                      data);
}

EFI_STATUS ServeSetVariable(ServiceContext* context, CHAR16* name, EFI_GUID* guid,
                            UINT32 attributes, UINTN dataSize, VOID* data) {
  // The memory-overwrite-request filter takes its variables before the dispatch.
  const ServiceHooks* composed = HooksOf(context);
  if (composed != nullptr && composed->MorWriteFilter != nullptr) {
    // The filter gets the arguments before any rule has been checked. A write it answers skips the
    // lock list, the hooks and the mirror.
    EFI_STATUS status = composed->MorWriteFilter(context, name, guid, attributes, dataSize, data);
    if (status != EFI_UNSUPPORTED) return status;
  }
  return SetVariableDispatch(context, name, guid, attributes, dataSize, data);
}

EFI_STATUS ServeProtocolSetVariable(ServiceContext* context, CHAR16* name, EFI_GUID* guid,
                                    UINT32 attributes, UINTN dataSize, VOID* data) {
  if (context == nullptr || context->Flags == nullptr) return EFI_NOT_READY;
  // A plain flag, not a counter: a nested call through this entry turns the list back on when it
  // returns, which only makes an outer call stricter.
  context->Flags->LockListEnforced = false;
  EFI_STATUS status = ServeSetVariable(context, name, guid, attributes, dataSize, data);
  context->Flags->LockListEnforced = true;
  return status;
}

EFI_STATUS EFIAPI SetVariableEntry(CHAR16* name, EFI_GUID* guid, UINT32 attributes,
                                   UINTN dataSize, VOID* data) {
  return ServeSetVariable(ActiveServiceContext(), name, guid, attributes, dataSize, data);
}

EFI_STATUS EFIAPI SetVariableProtocolEntry(CHAR16* name, EFI_GUID* guid, UINT32 attributes,
                                           UINTN dataSize, VOID* data) {
  return ServeProtocolSetVariable(ActiveServiceContext(), name, guid, attributes, dataSize, data);
}
