/*
 * Turns flash addresses into offsets of the simulated part and passes reads, erases and programs
 * on to it. Callers fetch the function table through GetFunctions, then bracket changes with
 * EnableWrites and DisableWrites; reads need no enabling. Refused calls are counted, and a refusal
 * by the part itself becomes EFI_DEVICE_ERROR.
 */
#include "host/firmware/flash_access.h"

namespace host {

FlashAccessService::FlashAccessService(NorFlash& flash, uint64_t base)
    : flash_(flash), base_(base), lease_(this) {
  size_t slot = lease_.slot();
  protocol_.GetFlashFunctions = ThunkFor<FlashAccessService, &FlashAccessService::GetFunctions>(slot);
  functions_.FlashRead = ThunkFor<FlashAccessService, &FlashAccessService::Read>(slot);
  functions_.FlashErase = ThunkFor<FlashAccessService, &FlashAccessService::Erase>(slot);
  functions_.FlashProgram = ThunkFor<FlashAccessService, &FlashAccessService::Program>(slot);
  functions_.FlashEnableWrites =
      ThunkFor<FlashAccessService, &FlashAccessService::EnableWrites>(slot);
  functions_.FlashDisableWrites =
      ThunkFor<FlashAccessService, &FlashAccessService::DisableWrites>(slot);
}

bool FlashAccessService::ToOffset(uint64_t address, uint64_t length, uint64_t* offset) {
  // Each test makes the next subtraction valid, so nothing wraps even for huge lengths. With a
  // part of 0x1000 bytes, base + 0xF00 with length 0x100 passes as offset 0xF00, and length 0x101
  // is refused. Length 0 exactly at the end passes.
  if (address < base_ || address - base_ > flash_.size() ||
      length > flash_.size() - (address - base_)) {
    ++out_of_range_calls_;
    return false;
  }
  *offset = address - base_;
  return true;
}

EFI_STATUS FlashAccessService::GetFunctions(FlashFunctions** functions) {
  if (functions == nullptr) return EFI_INVALID_PARAMETER;
  *functions = &functions_;
  return EFI_SUCCESS;
}

EFI_STATUS FlashAccessService::Read(UINT64 address, UINTN length, VOID* buffer) {
  uint64_t offset = 0;
  if (!ToOffset(address, length, &offset) || (length != 0 && buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  return flash_.Read(offset, length, buffer) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS FlashAccessService::Erase(UINT64 address, UINTN length) {
  uint64_t offset = 0;
  if (!ToOffset(address, length, &offset)) return EFI_INVALID_PARAMETER;
  // The range is checked first, so a bad address counts as out of range and not as a protected
  // write attempt.
  if (!writes_enabled_) {
    ++protected_write_attempts_;
    return EFI_WRITE_PROTECTED;
  }
  return flash_.Erase(offset, length) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS FlashAccessService::Program(UINT64 address, UINTN length, const VOID* source) {
  uint64_t offset = 0;
  if (!ToOffset(address, length, &offset) || (length != 0 && source == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!writes_enabled_) {
    ++protected_write_attempts_;
    return EFI_WRITE_PROTECTED;
  }
  return flash_.Program(offset, length, source) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS FlashAccessService::EnableWrites() {
  ++enable_calls_;
  // A failed enable leaves writes_enabled_ as it was; it does not switch writes off.
  if (fail_enable_writes_ || !flash_.powered()) return EFI_DEVICE_ERROR;
  writes_enabled_ = true;
  return EFI_SUCCESS;
}

EFI_STATUS FlashAccessService::DisableWrites() {
  // Cleared before power is looked at, so writes are off even when this returns an error.
  writes_enabled_ = false;
  return flash_.powered() ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

}  // namespace host
