// The flash-access protocol over the NOR flash simulator. Flash addresses start at a base the
// machine chooses; programming and erasing work only between FlashEnableWrites and
// FlashDisableWrites, as on a part whose write protection the controller lifts.
#pragma once

#include <cstdint>

#include "host/flash/nor_flash.h"
#include "host/instance_slots.h"
#include "platform/outside_protocols.h"

namespace host {

class FlashAccessService {
 public:
  FlashAccessService(NorFlash& flash, uint64_t base);
  FlashAccessService(const FlashAccessService&) = delete;
  FlashAccessService& operator=(const FlashAccessService&) = delete;

  FlashAccessProtocol* protocol() { return &protocol_; }
  FlashFunctions* functions() { return &functions_; }
  uint64_t base() const { return base_; }
  bool writes_enabled() const { return writes_enabled_; }

  // Injection: the next enables fail while set.
  void set_fail_enable_writes(bool fail) { fail_enable_writes_ = fail; }
  // Programs or erases attempted while writes were disabled, and addresses outside the part.
  size_t protected_write_attempts() const { return protected_write_attempts_; }
  size_t out_of_range_calls() const { return out_of_range_calls_; }
  size_t enable_calls() const { return enable_calls_; }

  EFI_STATUS GetFunctions(FlashFunctions** functions);
  EFI_STATUS Read(UINT64 address, UINTN length, VOID* buffer);
  EFI_STATUS Erase(UINT64 address, UINTN length);
  EFI_STATUS Program(UINT64 address, UINTN length, const VOID* source);
  EFI_STATUS EnableWrites();
  EFI_STATUS DisableWrites();

 private:
  bool ToOffset(uint64_t address, uint64_t length, uint64_t* offset);

  NorFlash& flash_;
  uint64_t base_;
  SlotLease<FlashAccessService> lease_;
  FlashAccessProtocol protocol_{};
  FlashFunctions functions_{};
  bool writes_enabled_ = false;
  bool fail_enable_writes_ = false;
  size_t protected_write_attempts_ = 0;
  size_t out_of_range_calls_ = 0;
  size_t enable_calls_ = 0;
};

}  // namespace host
