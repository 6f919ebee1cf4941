// The core write: choose the target store, re-synchronise it, pass the authentication gate, then
// delete, write in place, or fall back to a reclaim of the target that carries the new value.
#include "common/memory.h"
#include "common/ucs2.h"
#include "services/defaults.h"
#include "services/set_variable.h"
#include "services/variable_lock.h"
#include "store/copy_engine.h"
#include "store/name_index.h"
#include "store/record_writer.h"
#include "store/store_reclaim.h"
#include "store/store_set.h"

namespace {

constexpr UINTN kLargestValue = 0xFFFF;

// What the lookup decided for one write.
struct WritePlan {
  VariableLocation Primary;   // first record in set order (may be a default)
  VariableLocation Writable;  // record in the first store that is not a defaults store
  bool Found;
  VariableStore* Target;
  const UINT8* OldValue;  // the variable's current value, null when it has none
  UINTN OldSize;
  VariableAuthInfo Auth;
};

// The request as it goes on after the authentication gate.
struct WriteRequest {
  CHAR16* Name;
  EFI_GUID* Guid;
  UINT32 Attributes;
  UINTN Size;  // the new value's size (0 for Attributes 0)
  VOID* Data;
};

bool Has(UINT32 attributes, UINT32 bit) { return (attributes & bit) != 0; }

void ReadCurrentValue(const VariableLocation& at, WritePlan* plan) {
  UINT8* value = nullptr;
  UINTN size = 0;
  NvarRecord* from = at.ChainEnd != nullptr ? at.ChainEnd : at.Record;
  if (GetVariableData(from, at.NameSize, at.Store, &value, &size)) {
    plan->OldValue = value;
    plan->OldSize = size;
  }
}

// A record marked authenticated whose extension names no kind still counts as authenticated,
// so a damaged extension cannot open a protected variable to unsigned writes.
void ReadAuthInfo(const VariableLocation& at, VariableAuthInfo* auth) {
  GetAuthInfo(at.Record, at.Store, auth);
  if ((RecordFlags(at.Record) & NVAR_F_AUTH_WRITE) != 0 &&
      (auth->AuthAttributes & kAuthWriteAttributes) == 0) {
    auth->AuthAttributes |= EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  }
}

[[nodiscard]] EFI_STATUS PlanWrite(ServiceContext* context, const CHAR16* name,
                                   const EFI_GUID* guid, UINT32 attributes, WritePlan* plan) {
  ZeroMem(plan, sizeof(*plan));
  StoreSet* set = context->Set;
  plan->Found = FindVariable(set, name, guid, &plan->Primary, &plan->Writable);
  const bool bootService = Has(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  if (plan->Writable.Record != nullptr) {
    const VariableLocation& writable = plan->Writable;
    if (RuntimeOnlyView(context->Flags) &&
        (RecordFlags(writable.Record) & NVAR_F_RUNTIME) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    if (bootService && writable.Store != StoreForAttributes(set, attributes)) {
      return EFI_INVALID_PARAMETER;
    }
    plan->Target = writable.Store;
    ReadCurrentValue(writable, plan);
    ReadAuthInfo(writable, &plan->Auth);
  } else {
    if (plan->Found) {
      // A volatile variable may not shadow a default.
      if (bootService && !Has(attributes, EFI_VARIABLE_NON_VOLATILE)) {
        return EFI_INVALID_PARAMETER;
      }
      ReadCurrentValue(plan->Primary, plan);
      ReadAuthInfo(plan->Primary, &plan->Auth);
    }
    plan->Target = StoreForAttributes(set, attributes);
  }
  return plan->Target != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// Looks the variable up and re-synchronises its target store. A store that had to be re-read or
// rebuilt moves every record, so the lookup is made again, once; *pass tells the reclaim that
// the store was rebuilt during this call.
[[nodiscard]] EFI_STATUS PlanOnSynchronisedStore(ServiceContext* context, const CHAR16* name,
                                                 const EFI_GUID* guid, UINT32 attributes,
                                                 WritePlan* plan, UINT32* pass) {
  *pass = 0;
  for (;;) {
    EFI_STATUS status = PlanWrite(context, name, guid, attributes, plan);
    if (EFI_ERROR(status)) return status;
    status = ResyncStore(context->Set, plan->Target, context->Timing);
    if (status == EFI_SUCCESS || EFI_ERROR(status)) return status;
    if (*pass != 0) return EFI_DEVICE_ERROR;
    *pass = 1;
  }
}

bool PrimaryIsInTarget(const WritePlan& plan) { return plan.Primary.Store == plan.Target; }

[[nodiscard]] EFI_STATUS DeleteVariable(ServiceContext* context, const WritePlan& plan,
                                        const WriteRequest& request) {
  if (plan.Writable.Record == nullptr) return EFI_NOT_FOUND;
  if (AtRuntime(context->Flags) && (plan.Target->Flags & STORE_NV) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (IsDefaultsVariable(request.Name, request.Guid)) return EFI_WRITE_PROTECTED;
  if (plan.Target->Ops == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS status = MarkRecordDeleted(plan.Target, plan.Writable.Record);
  if (EFI_ERROR(status)) return status;
  if (PrimaryIsInTarget(plan)) {
    IndexOnDelete(context->Set->Index, request.Name, request.Guid, plan.Target);
  }
  return EFI_SUCCESS;
}

// Appending to a value is appending to what the variable reads now, default included.
const void* AppendPrefix(const WritePlan& plan, const WriteRequest& request, UINTN* size) {
  *size = 0;
  if (!Has(request.Attributes, EFI_VARIABLE_APPEND_WRITE) || plan.OldValue == nullptr) {
    return nullptr;
  }
  *size = plan.OldSize;
  return plan.OldValue;
}

// The header record a write creates: the request's value, after the current one for an append.
NewRecordRequest NewRecordFor(const WritePlan& plan, const WriteRequest& request,
                              const VariableAuthInfo* auth) {
  NewRecordRequest record = {.Name = request.Name,
                             .Guid = request.Guid,
                             .Attributes = request.Attributes,
                             .Data = request.Data,
                             .DataSize = request.Size,
                             .AuthInfo = auth};
  record.Prefix = AppendPrefix(plan, request, &record.PrefixSize);
  return record;
}

void AfterDefaultsWritten(StoreSet* set) {
  ReopenDefaultsStores(set);
  IndexRebuild(set->Index);
}

[[nodiscard]] EFI_STATUS UpdateInPlace(ServiceContext* context, WritePlan* plan,
                                       const WriteRequest& request) {
  VariableStore* target = plan->Target;
  if (target->Ops == nullptr) return EFI_UNSUPPORTED;
  const VariableLocation& writable = plan->Writable;
  NvarRecord* chainEnd = writable.ChainEnd != nullptr ? writable.ChainEnd : writable.Record;
  const DataRecordRequest update = {.Header = writable.Record,
                                    .StoredNameSize = writable.NameSize,
                                    .ChainEnd = chainEnd,
                                    .Attributes = request.Attributes,
                                    .Data = request.Data,
                                    .DataSize = request.Size,
                                    .AuthInfo = &plan->Auth};
  EFI_STATUS status = AppendDataRecord(target, target->Ops, update);
  if (!EFI_ERROR(status) && IsDefaultsVariable(request.Name, request.Guid)) {
    AfterDefaultsWritten(context->Set);
  }
  return status;
}

[[nodiscard]] EFI_STATUS CreateInPlace(ServiceContext* context, WritePlan* plan,
                                       const WriteRequest& request) {
  VariableStore* target = plan->Target;
  StoreSet* set = context->Set;
  NvarRecord* record = reinterpret_cast<NvarRecord*>(target->FreePtr);
  EFI_STATUS status = WriteNewRecord(target, NewRecordFor(*plan, request, &plan->Auth));
  if (EFI_ERROR(status)) return status;
  if (IsDefaultsVariable(request.Name, request.Guid)) {
    AfterDefaultsWritten(set);
  } else if (!plan->Found) {
    IndexInsert(set->Index, record, target);
  } else {
    // In every order of the set: IndexSet keeps the node on the earliest store that holds the
    // variable, so a defaults store placed first keeps it, and one placed after the main store
    // (standard defaults behind manufacturing defaults) hands it to the new record.
    IndexSet(set->Index, record, target);
  }
  return EFI_SUCCESS;
}

bool EqualsDefault(const WritePlan& plan, const WriteRequest& request) {
  if (!plan.Found || Has(request.Attributes, EFI_VARIABLE_APPEND_WRITE)) return false;
  if (plan.OldValue == nullptr || plan.OldSize != request.Size) return false;
  return request.Size == 0 || CompareMem(plan.OldValue, request.Data, request.Size) == 0;
}

// Why a write goes to the reclaim: the tail was not clean to begin with, the record did not fit,
// or a failed write left the tail unusable.
bool NeedsReclaim(EFI_STATUS status, const VariableStore* target) {
  if (status == EFI_OUT_OF_RESOURCES) return true;
  return status == EFI_DEVICE_ERROR && !IsStoreTailClean(target);
}

// The compacted copy of the target without the variable's old value.
[[nodiscard]] EFI_STATUS CompactWithoutOldValue(ServiceContext* context, const WritePlan& plan,
                                                UINT32 pass, VariableStore* copy) {
  StoreSet* set = context->Set;
  KeepFilterListContext emergency = {EmergencyKeepFilters, set};
  CopyFilter filter = pass != 0 ? AnyKeepFilter : nullptr;
  const void* filterContext = pass != 0 ? &emergency : nullptr;
  const CopyHook* hooks = pass != 0 ? EmergencyHooks : nullptr;
  NvarRecord* old = plan.Writable.Record;
  UINT8 flags = old != nullptr ? old->Flags : 0;
  // Only the memory image loses the flag, and only for as long as the copy is being made: the
  // flash keeps the old value until the rewrite replaces the whole store.
  if (old != nullptr) old->Flags = static_cast<UINT8>(flags & ~NVAR_F_VALID);
  EFI_STATUS status =
      CompactStoreCopy(set, plan.Target, filter, filterContext, hooks, copy);
  if (old != nullptr) old->Flags = flags;
  return status;
}

// A rewrite empties the store before it copies the compacted copy back, and that copy needs a
// name and a value slot. A memory store has nothing to fall back on if they are missing then, so
// a rewrite without them is not started.
bool RewriteCanCopyBack(ScratchBuffer* scratch, UINTN size) {
  UINT8* name = ScratchAcquire(scratch, size);
  UINT8* value = ScratchAcquire(scratch, size);
  const bool available = name != nullptr && value != nullptr;
  ScratchRelease(scratch, name);
  ScratchRelease(scratch, value);
  return available;
}

[[nodiscard]] EFI_STATUS ReclaimWrite(ServiceContext* context, const WritePlan& plan,
                                      const WriteRequest& request, UINT32 pass,
                                      EFI_STATUS inPlaceStatus) {
  StoreSet* set = context->Set;
  VariableStore* target = plan.Target;
  VariableStore copy = {};
  EFI_STATUS status = CompactWithoutOldValue(context, plan, pass, &copy);
  if (EFI_ERROR(status)) return EFI_ERROR(inPlaceStatus) ? inPlaceStatus : status;
  status = DropVariable(&copy, request.Name, request.Guid);
  if (EFI_ERROR(status)) {
    ScratchRelease(&set->Scratch, copy.Base);
    return EFI_ERROR(inPlaceStatus) ? inPlaceStatus : status;
  }

  VariableAuthInfo auth = plan.Auth;
  status = WriteNewRecord(&copy, NewRecordFor(plan, request, &auth));
  if (!EFI_ERROR(status) && !RewriteCanCopyBack(&set->Scratch, static_cast<UINTN>(copy.Size))) {
    ScratchRelease(&set->Scratch, copy.Base);
    return EFI_ERROR(inPlaceStatus) ? inPlaceStatus : EFI_OUT_OF_RESOURCES;
  }
  if (!EFI_ERROR(status)) {
    status = target->Ops != nullptr
                 ? RewriteStore(set, target, &copy, target->Ops, context->Timing)
                 : EFI_UNSUPPORTED;
  }
  ScratchRelease(&set->Scratch, copy.Base);
  // The memory image must again be what the flash holds, whatever the failed step left. The
  // write's own failure is the answer; a re-sync that fails too is tried again by the next write,
  // which re-synchronises its target first.
  if (EFI_ERROR(status)) (void)ResyncStore(set, target, context->Timing);
  return status;
}

// The variable keeps its attributes: an update that asks for others is refused whichever way it
// would be written (the in-place writer refuses it too; the reclaim would otherwise accept it).
bool KeepsRecordAttributes(const VariableLocation& writable, UINT32 attributes) {
  const UINT8 flags = RecordFlags(writable.Record);
  return Has(attributes, EFI_VARIABLE_RUNTIME_ACCESS) == ((flags & NVAR_F_RUNTIME) != 0) &&
         Has(attributes, EFI_VARIABLE_HARDWARE_ERROR_RECORD) == ((flags & NVAR_F_HW_ERROR) != 0) &&
         Has(attributes, kAuthWriteAttributes) == ((flags & NVAR_F_AUTH_WRITE) != 0);
}

[[nodiscard]] EFI_STATUS WriteValue(ServiceContext* context, WritePlan* plan,
                                    const WriteRequest& request, UINT32 pass, bool tailClean) {
  const bool defaults = IsDefaultsVariable(request.Name, request.Guid);
  EFI_STATUS status = EFI_SUCCESS;
  if (plan->Writable.Record != nullptr) {
    if (!KeepsRecordAttributes(plan->Writable, request.Attributes)) return EFI_INVALID_PARAMETER;
    if (defaults) {
      status = ValidateDefaultsImage(context, request.Name, request.Size, request.Data);
      if (EFI_ERROR(status)) return status;
    }
    if (tailClean) status = UpdateInPlace(context, plan, request);
  } else {
    // Appending nothing to a variable that has no record here changes nothing: it must not
    // create a variable of no bytes.
    if (Has(request.Attributes, EFI_VARIABLE_APPEND_WRITE) && request.Size == 0) {
      return EFI_SUCCESS;
    }
    if (EqualsDefault(*plan, request)) return EFI_SUCCESS;
    if (tailClean) status = CreateInPlace(context, plan, request);
  }
  if (tailClean && !NeedsReclaim(status, plan->Target)) return status;
  return ReclaimWrite(context, *plan, request, pass, status);
}

}  // namespace

EFI_STATUS SetVariableCore(ServiceContext* context, CHAR16* name, EFI_GUID* guid,
                           UINT32 attributes, UINTN dataSize, VOID* data) {
  if (dataSize > kLargestValue) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = CheckSetVariableArguments(context, name, guid, attributes, dataSize, data);
  if (EFI_ERROR(status)) return status;
  if (context == nullptr || context->Set == nullptr) return EFI_NOT_READY;
  status = CheckLockList(context, name, guid);
  if (EFI_ERROR(status)) return status;

  WritePlan plan;
  UINT32 pass = 0;
  status = PlanOnSynchronisedStore(context, name, guid, attributes, &plan, &pass);
  if (EFI_ERROR(status)) return status;
  const bool tailClean = IsStoreTailClean(plan.Target);
  if (NameSizeWithin(name, static_cast<UINTN>(plan.Target->Size)) == 0) {
    return EFI_OUT_OF_RESOURCES;
  }

  const ServiceHooks* composed = HooksOf(context);
  if (composed == nullptr || composed->AuthenticateVariableWrite == nullptr) return EFI_NOT_READY;
  AuthenticatedWriteRequest gated = {.Name = name,
                                     .Guid = guid,
                                     .Attributes = attributes,
                                     .Data = data,
                                     .DataSize = dataSize,
                                     .ExistingData = plan.OldValue,
                                     .ExistingSize = plan.OldSize};
  status = composed->AuthenticateVariableWrite(context, &gated, &plan.Auth);
  if (status == EFI_ALREADY_STARTED) return EFI_SUCCESS;
  if (EFI_ERROR(status)) return status;

  WriteRequest request = {name, guid, attributes, attributes == 0 ? 0 : gated.DataSize,
                          gated.Data};
  if (IsDeleteRequest(attributes, request.Size)) return DeleteVariable(context, plan, request);
  return WriteValue(context, &plan, request, pass, tailClean);
}
