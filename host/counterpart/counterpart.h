// The non-SMM variable driver as far as the SMM variable driver sees it: its two store images (a
// 64 KiB volatile image and a copy of the main image, both in the record format so it can hold
// variables written before the SMM driver loads), their descriptors, the DxeNvramContext that
// names them, the two-byte MirrorControl block, the ready notification, and the NvramMailBox
// hand-off it leaves in the pre-SMM runtime variable service. All of it lives in ordinary memory,
// outside SMRAM.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "host/instance_slots.h"
#include "host/large_buffer.h"
#include "store/bring_up.h"
#include "store/record_format.h"
#include "store/store_ops.h"
#include "store/variable_store.h"

namespace host {

class FirmwareCore;

// Where the records start in an area the SMM driver formatted: the volume header with its block
// map, then the file header.
inline constexpr uint32_t kFormattedAreaHeaderSize = kFvHeaderLength + kFfsFileHeaderSize;
inline constexpr uint32_t kMailboxAttributes =
    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

class Counterpart {
 public:
  // mainImage: the counterpart's copy of the main store (its size is the main store's size);
  // mainHeaderSize: where the records of that copy start.
  Counterpart(FirmwareCore& firmware, LargeBuffer mainImage, uint32_t mainHeaderSize);
  ~Counterpart();
  Counterpart(const Counterpart&) = delete;
  Counterpart& operator=(const Counterpart&) = delete;

  // Writes a variable into one of the images the way the counterpart does before the SMM driver
  // loads (the record writer over a memory store).
  EFI_STATUS WriteVolatile(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                           const std::vector<uint8_t>& data);
  EFI_STATUS WriteMain(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                       const std::vector<uint8_t>& data);
  // A variable's value in one of the copies (what the mirror left there), or none.
  std::optional<std::vector<uint8_t>> ReadVolatile(const std::u16string& name,
                                                   const EFI_GUID& guid);
  std::optional<std::vector<uint8_t>> ReadMain(const std::u16string& name, const EFI_GUID& guid);

  // Leaves NvramMailBox in the firmware's runtime variables (done by the constructor; again
  // after the record was changed).
  void LeaveMailbox();
  MailboxRecord& record() { return record_; }

  // The descriptors the SMM driver reads (tests may point them elsewhere).
  VariableStore& main_descriptor() { return main_; }
  VariableStore& volatile_descriptor() { return volatile_; }
  LargeBuffer& main_image() { return main_image_; }
  LargeBuffer& volatile_image() { return volatile_image_; }
  uint8_t* mirror_control() { return mirror_control_; }
  DxeNvramContext& dxe_context() { return dxe_context_; }

  // The ready notification: counted; runs the given action (what the counterpart does once the
  // SMM side serves requests), then answers the configured status.
  size_t ready_calls() const { return ready_calls_; }
  void set_ready_status(EFI_STATUS status) { ready_status_ = status; }
  void set_on_ready(std::function<void()> action) { on_ready_ = std::move(action); }

 private:
  EFI_STATUS Ready();
  EFI_STATUS Write(VariableStore& store, const std::u16string& name, const EFI_GUID& guid,
                   uint32_t attributes, const std::vector<uint8_t>& data);
  std::optional<std::vector<uint8_t>> Read(VariableStore& store, const std::u16string& name,
                                           const EFI_GUID& guid);

  FirmwareCore& firmware_;
  SlotLease<Counterpart> lease_;
  MemoryStoreOps ops_{};
  LargeBuffer main_image_;
  LargeBuffer volatile_image_;
  VariableStore main_{};
  VariableStore volatile_{};
  DxeNvramContext dxe_context_{};
  alignas(8) uint8_t mirror_control_[2] = {0, 0};
  MailboxRecord record_{};
  size_t ready_calls_ = 0;
  EFI_STATUS ready_status_ = EFI_SUCCESS;
  std::function<void()> on_ready_;
};

}  // namespace host
