#include "services/read_services.h"

#include "common/memory.h"
#include "common/ucs2.h"
#include "store/record_format.h"
#include "store/store_set.h"

namespace {

bool ReadArgumentsValid(const CHAR16* name, const EFI_GUID* guid, const UINTN* dataSize,
                        const VOID* data) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return false;
  return data != nullptr || *dataSize == 0;
}

// In the runtime-only view a variable without runtime access does not exist.
bool VisibleNow(const ServiceContext* context, const NvarRecord* record) {
  return !RuntimeOnlyView(context->Flags) || (RecordFlags(record) & NVAR_F_RUNTIME) != 0;
}

[[nodiscard]] EFI_STATUS NextNameFromStores(ServiceContext* context, UINTN* nameSize, CHAR16* name,
                                            EFI_GUID* guid) {
  StoreSet* set = context->Set;
  return NextNameAcrossStores(nameSize, name, guid, set->Count, set->Stores, &set->EnumIndex,
                              RuntimeOnlyView(context->Flags));
}

}  // namespace

EFI_STATUS EFIAPI DecliningHook(ServiceContext*, CHAR16*, EFI_GUID*, UINT32*, UINTN*, VOID*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI DecliningHook(ServiceContext*, UINTN*, CHAR16*, EFI_GUID*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS ReadVariable(ServiceContext* context, CHAR16* name, EFI_GUID* guid,
                        UINT32* attributes, UINTN* dataSize, VOID* data) {
  // The name is checked here too: hooks and platform code call this directly.
  if (!ReadArgumentsValid(name, guid, dataSize, data)) return EFI_INVALID_PARAMETER;
  if (context == nullptr || context->Set == nullptr) return EFI_NOT_READY;
  VariableLocation primary = {};
  if (!FindVariable(context->Set, name, guid, &primary, nullptr)) return EFI_NOT_FOUND;
  if (!VisibleNow(context, primary.Record)) return EFI_NOT_FOUND;
  UINT8* value = nullptr;
  UINTN valueSize = 0;
  // Start from the chain end FindVariable already found (the index keeps it cached).
  NvarRecord* from = primary.ChainEnd != nullptr ? primary.ChainEnd : primary.Record;
  if (!GetVariableData(from, primary.NameSize, primary.Store, &value, &valueSize)) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS status = EFI_BUFFER_TOO_SMALL;
  if (*dataSize >= valueSize) {
    CopyMem(data, value, valueSize);
    status = EFI_SUCCESS;
  }
  *dataSize = valueSize;
  if (attributes != nullptr) {
    UINT32 found = 0;
    if (!EFI_ERROR(GetRecordAttributes(primary.Record, primary.Store, &found))) *attributes = found;
  }
  return status;
}

EFI_STATUS GetVariableWithHooks(ServiceContext* context, const GetVariableHook* hooks,
                                CHAR16* name, EFI_GUID* guid, UINT32* attributes,
                                UINTN* dataSize, VOID* data) {
  if (!ReadArgumentsValid(name, guid, dataSize, data)) return EFI_INVALID_PARAMETER;
  if (context == nullptr || context->Set == nullptr) return EFI_NOT_READY;
  for (const GetVariableHook* hook = hooks; hook != nullptr && *hook != nullptr; ++hook) {
    EFI_STATUS status = (*hook)(context, name, guid, attributes, dataSize, data);
    if (status != EFI_UNSUPPORTED) return status;
  }
  return ReadVariable(context, name, guid, attributes, dataSize, data);
}

EFI_STATUS GetVariable(ServiceContext* context, CHAR16* name, EFI_GUID* guid,
                       UINT32* attributes, UINTN* dataSize, VOID* data) {
  const ServiceHooks* composed = HooksOf(context);
  const GetVariableHook* hooks = composed != nullptr ? composed->GetVariableHooks : nullptr;
  return GetVariableWithHooks(context, hooks, name, guid, attributes, dataSize, data);
}

EFI_STATUS GetNextVariableNameWithHooks(ServiceContext* context,
                                        const GetNextVariableNameHook* hooks, UINTN* nameSize,
                                        CHAR16* name, EFI_GUID* guid) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  if (NameSizeWithin(name, *nameSize) == 0) return EFI_INVALID_PARAMETER;
  if (context == nullptr || context->Set == nullptr) return EFI_NOT_READY;
  CHAR16 first = name[0];
  EFI_STATUS status = EFI_UNSUPPORTED;
  bool sequenceEnded = false;
  for (const GetNextVariableNameHook* hook = hooks; hook != nullptr && *hook != nullptr; ++hook) {
    status = (*hook)(context, nameSize, name, guid);
    if (status == EFI_NOT_FOUND) {
      // The hook's own sequence is over: the next one starts from its first name.
      name[0] = 0;
      status = EFI_UNSUPPORTED;
      sequenceEnded = true;
      continue;
    }
    if (status != EFI_UNSUPPORTED) break;
  }
  // The only sequence a hook of this driver walks is the store set's own (the hidden-name
  // skipper), so its end is the end of the enumeration. Running the core after it would start
  // from a name the skipper left behind: no store holds that name, and from the caller's own
  // name the core would list the hidden variables again.
  if (status == EFI_UNSUPPORTED && sequenceEnded) status = EFI_NOT_FOUND;
  if (EFI_ERROR(status)) name[0] = first;
  if (status != EFI_UNSUPPORTED) return status;
  return NextNameFromStores(context, nameSize, name, guid);
}

EFI_STATUS GetNextVariableName(ServiceContext* context, UINTN* nameSize, CHAR16* name,
                               EFI_GUID* guid) {
  const ServiceHooks* composed = HooksOf(context);
  const GetNextVariableNameHook* hooks =
      composed != nullptr ? composed->GetNextVariableNameHooks : nullptr;
  return GetNextVariableNameWithHooks(context, hooks, nameSize, name, guid);
}

EFI_STATUS EFIAPI SmmGetVariable(CHAR16* name, EFI_GUID* guid, UINT32* attributes,
                                 UINTN* dataSize, VOID* data) {
  return GetVariable(ActiveServiceContext(), name, guid, attributes, dataSize, data);
}

EFI_STATUS EFIAPI SmmGetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) {
  return GetNextVariableName(ActiveServiceContext(), nameSize, name, guid);
}
