// Walking the HOB list for GUID-extension HOBs.
#pragma once

#include "common/efi_types.h"
#include "platform/hob.h"

// The first GUID-extension HOB named guid after the list's first HOB (the hand-off table), or
// NULL. The walk ends at the end-of-list HOB, and also at a HOB too short to hold its own
// header, which could otherwise never be stepped over.
const EFI_HOB_GUID_TYPE* FindGuidHob(const VOID* hobList, const EFI_GUID& guid);

// Bytes after the 24-byte GUID HOB header, and how many there are.
const VOID* GuidHobData(const EFI_HOB_GUID_TYPE* hob);
UINTN GuidHobDataSize(const EFI_HOB_GUID_TYPE* hob);
