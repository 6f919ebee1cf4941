/*
 * Builds the record of firmware services from an image's entry arguments. PlatformInit clears the
 * record, copies the service tables, then finds the SMST, the SMRAM ranges, the tick frequency and
 * the optional interfaces, stopping when the SMST or the ranges cannot be had. The order matters:
 * the first lookups go through BootServices, and the ranges are stored in pool taken from the
 * SMST. PlatformStart does this on a stack record and then copies the result into SMRAM pool.
 */
#include "platform/platform_context.h"

#include "common/guids.h"
#include "common/memory.h"
#include "platform/config_tables.h"
#include "platform/smm_memory.h"
#include "platform/smm_protocols.h"
#include "platform/smram_ranges.h"
#include "platform/tick_counter.h"

namespace {

[[nodiscard]] EFI_STATUS FindSmst(PlatformContext* context) {
  VOID* interface = nullptr;
  EFI_STATUS status = LocateBootProtocol(context, EFI_SMM_BASE2_PROTOCOL_GUID, &interface);
  if (EFI_ERROR(status)) return status;
  context->SmmBase = static_cast<EFI_SMM_BASE2_PROTOCOL*>(interface);
  BOOLEAN inSmram = FALSE;
  if (context->SmmBase->InSmm != nullptr) context->SmmBase->InSmm(context->SmmBase, &inSmram);
  context->InSmm = inSmram;
  // InSmm is already recorded here, and it stays FALSE when the protocol has no InSmm function.
  if (context->SmmBase->GetSmstLocation == nullptr) return EFI_NOT_FOUND;
  status = context->SmmBase->GetSmstLocation(context->SmmBase, &context->Smst);
  if (EFI_ERROR(status)) return status;
  // A success without a table counts as not found, so later steps can use Smst without a null
  // check.
  return context->Smst != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

[[nodiscard]] EFI_STATUS FindSmramRanges(PlatformContext* context) {
  VOID* interface = nullptr;
  EFI_STATUS status = LocateBootProtocol(context, EFI_SMM_ACCESS2_PROTOCOL_GUID, &interface);
  if (EFI_ERROR(status)) return status;
  return LoadSmramRanges(static_cast<EFI_SMM_ACCESS2_PROTOCOL*>(interface), context);
}

void FindRuntimeServicesForSmm(PlatformContext* context) {
  VOID* table = FindSmmConfigurationTable(context->Smst, SmmRuntimeServicesTableGuid);
  context->SmmRuntimeServices =
      table != nullptr ? static_cast<EFI_RUNTIME_SERVICES*>(table) : context->RuntimeServices;
}

// Each of these is optional: a failed lookup leaves its interface null, which is how the rest of
// the driver learns that the service is absent, so the lookup statuses are not needed.
void FindOptionalServices(PlatformContext* context) {
  // One variable serves several lookups. Each lookup clears it first, so a failed one cannot leave
  // the previous service's pointer in the next field.
  VOID* interface = nullptr;
  (void)LocateSmmProtocol(context, CommBufferValidationProtocolGuid, &interface);
  context->CommBufferValidation = static_cast<CommBufferValidationProtocol*>(interface);
  // One of the two status-code fields is filled at most; the other keeps the null that
  // PlatformInit wrote.
  if (context->InSmm) {
    (void)LocateSmmProtocol(context, EFI_SMM_STATUS_CODE_PROTOCOL_GUID, &interface);
    context->SmmStatusCode = static_cast<EFI_SMM_STATUS_CODE_PROTOCOL*>(interface);
  } else {
    (void)LocateBootProtocol(context, EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &interface);
    context->RuntimeStatusCode = static_cast<EFI_STATUS_CODE_PROTOCOL*>(interface);
  }
  context->DxeServices = static_cast<EFI_DXE_SERVICES*>(
      FindSystemConfigurationTable(context->SystemTable, EFI_DXE_SERVICES_TABLE_GUID));
}

}  // namespace

EFI_STATUS PlatformInit(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable,
                        PlatformContext* context) {
  // Clearing comes before the first return, so a caller can look at SmramRanges after any failure
  // and find null or a real block.
  ZeroMem(context, sizeof(*context));
  if (systemTable == nullptr) return EFI_INVALID_PARAMETER;
  context->ImageHandle = imageHandle;
  context->SystemTable = systemTable;
  context->BootServices = systemTable->BootServices;
  context->RuntimeServices = systemTable->RuntimeServices;
  context->SmmRuntimeServices = systemTable->RuntimeServices;
  EFI_STATUS status = FindSmst(context);
  if (EFI_ERROR(status)) return status;
  // Must follow FindSmst, because the descriptors go into a block from SmmAllocatePool.
  status = FindSmramRanges(context);
  if (EFI_ERROR(status)) return status;
  context->HobList = FindSystemConfigurationTable(systemTable, EFI_HOB_LIST_GUID);
  context->TickFrequency = DetermineTickFrequency(context->HobList);
  FindRuntimeServicesForSmm(context);
  FindOptionalServices(context);
  return EFI_SUCCESS;
}

EFI_STATUS PlatformStart(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable,
                         PlatformContext** context) {
  *context = nullptr;
  PlatformContext found;
  EFI_STATUS status = PlatformInit(imageHandle, systemTable, &found);
  // On these failures the ranges' block is only given back: a block the pool does not take back
  // stays allocated, and the start fails with the first status anyway.
  if (EFI_ERROR(status)) {
    (void)PlatformFreePool(&found, found.SmramRanges);
    return status;
  }
  // The allocation goes through the stack record, which already holds the SMST.
  auto* kept = static_cast<PlatformContext*>(PlatformAllocatePool(&found, sizeof(found)));
  if (kept == nullptr) {
    (void)PlatformFreePool(&found, found.SmramRanges);
    return EFI_OUT_OF_RESOURCES;
  }
  // The copy is shallow: the kept record takes over the SmramRanges block, so it is not freed
  // here.
  CopyMem(kept, &found, sizeof(found));
  *context = kept;
  return EFI_SUCCESS;
}
