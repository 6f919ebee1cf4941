// Boots the simulated firmware machine with an empty flash and tells, in plain words, what it
// set up: the flash part, SMRAM, the protocols on offer and the HOBs left for the drivers.
#include <cstdio>
#include <string>
#include <vector>

#include "common/guid.h"
#include "common/guids.h"
#include "host/machine.h"
#include "platform/hob.h"
#include "platform/platform_context.h"
#include "platform/smm_memory.h"
#include "platform/system_hobs.h"

namespace {

struct NamedGuid {
  const EFI_GUID* guid;
  const char* name;
};

const NamedGuid kNames[] = {
    {&EFI_SMM_BASE2_PROTOCOL_GUID, "EFI_SMM_BASE2_PROTOCOL"},
    {&EFI_SMM_ACCESS2_PROTOCOL_GUID, "EFI_SMM_ACCESS2_PROTOCOL"},
    {&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, "EFI_FIRMWARE_VOLUME2_PROTOCOL"},
    {&EFI_SMM_STATUS_CODE_PROTOCOL_GUID, "EFI_SMM_STATUS_CODE_PROTOCOL"},
    {&EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, "EFI_SMM_READY_TO_LOCK_PROTOCOL"},
    {&FlashAccessProtocolGuid, "FlashAccessProtocol"},
    {&CommBufferValidationProtocolGuid, "CommBufferValidationProtocol"},
    {&TimingReportProtocolGuid, "TimingReportProtocol"},
    {&PlatformAuthorizationProtocolGuid, "PlatformAuthorizationProtocol (SMM)"},
    {&PlatformAuthorizationDxeProtocolGuid, "PlatformAuthorizationProtocol (boot services)"},
    {&DiagnosticServicesTableGuid, "DiagnosticServicesTable"},
    {&NvramHobGuid, "NVRAM HOB"},
    {&TickFrequencyHobGuid, "tick-frequency HOB"},
    {&NetworkStackHobGuid, "network-stack HOB"},
    {&PlatformKeyGuid, "platform-key HOB"},
    {&EFI_HOB_LIST_GUID, "HOB list"},
    {&EFI_DXE_SERVICES_TABLE_GUID, "DXE services table"},
    {&SmmRuntimeServicesTableGuid, "SMM runtime-services table"},
};

std::string NameOf(const EFI_GUID& guid) {
  for (const NamedGuid& n : kNames) {
    if (GuidEquals(n.guid, &guid)) return n.name;
  }
  char text[kGuidTextLength + 1];
  FormatGuid(guid, text);
  return text;
}

void ShowFlash(host::Machine& machine) {
  const host::MachineConfig& c = machine.config();
  std::printf("Flash: %zu KiB NOR part at 0x%llX, %zu erase blocks of 4 KiB, all erased (0xFF)\n",
              c.flash_size / 1024, static_cast<unsigned long long>(c.flash_base),
              c.flash_size / host::NorFlash::kBlockSize);
  std::printf("  NVRAM area at 0x%llX, %u KiB", static_cast<unsigned long long>(c.flash_base + c.nvram_offset),
              c.nvram_size / 1024);
  if (c.spare_offset) {
    std::printf("; spare area at 0x%llX", static_cast<unsigned long long>(c.flash_base + *c.spare_offset));
  }
  std::printf("\n");
}

void ShowSmram(const PlatformContext& context) {
  std::printf("SMRAM: %llu ranges, as the driver sees them through EFI_SMM_ACCESS2_PROTOCOL\n",
              static_cast<unsigned long long>(context.SmramRangeCount));
  for (UINTN i = 0; i < context.SmramRangeCount; ++i) {
    const EFI_SMRAM_DESCRIPTOR& r = context.SmramRanges[i];
    std::printf("  range %llu: 0x%llX, %llu KiB\n", static_cast<unsigned long long>(i),
                static_cast<unsigned long long>(r.CpuStart),
                static_cast<unsigned long long>(r.PhysicalSize / 1024));
  }
}

void ShowProtocols(const char* where, const host::ProtocolDatabase& db) {
  std::printf("Protocols %s:\n", where);
  for (const auto& e : db.entries()) {
    if (e.interface == nullptr) continue;  // image handles carry an empty marker
    std::printf("  %s\n", NameOf(e.guid).c_str());
  }
}

void ShowHobs(const void* list) {
  std::printf("HOB list:\n");
  const auto* hob = static_cast<const EFI_HOB_GENERIC_HEADER*>(list);
  while (hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST && hob->HobLength >= 8) {
    if (hob->HobType == EFI_HOB_TYPE_HANDOFF) {
      std::printf("  hand-off information table (%u bytes)\n", hob->HobLength);
    } else if (hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      const auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob);
      std::printf("  %s (%u bytes)", NameOf(g->Name).c_str(), hob->HobLength);
      if (GuidEquals(&g->Name, &NvramHobGuid)) {
        const auto* n = reinterpret_cast<const NvramHob*>(hob);
        std::printf(": primary 0x%llX, spare 0x%llX, size 0x%X, flags 0x%X",
                    static_cast<unsigned long long>(n->NvramAddress),
                    static_cast<unsigned long long>(n->SpareAddress), n->NvramSize, n->NvramFlags);
      } else if (GuidEquals(&g->Name, &TickFrequencyHobGuid)) {
        const auto* t = reinterpret_cast<const TickFrequencyHob*>(hob);
        std::printf(": %llu ticks per second", static_cast<unsigned long long>(t->Frequency));
      }
      std::printf("\n");
    }
    hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<const uint8_t*>(hob) +
                                                          hob->HobLength);
  }
  std::printf("  end of list\n");
}

}  // namespace

int main() {
  host::Machine machine;
  machine.Boot();
  host::Platform& platform = machine.platform();
  PlatformContext context{};
  EFI_STATUS status = PlatformInit(platform.NewImageHandle(), platform.system_table(), &context);
  if (EFI_ERROR(status)) {
    std::printf("The platform layer could not start: %s\n", StatusName(status));
    return 1;
  }
  std::printf("Simulated firmware machine booted (no drivers loaded yet).\n\n");
  ShowFlash(machine);
  ShowSmram(context);
  std::printf("SMST at %p; SMM runtime-services table %s\n", static_cast<void*>(context.Smst),
              context.SmmRuntimeServices != context.RuntimeServices ? "present" : "absent");
  std::printf("Time-stamp counter: %llu ticks per second\n\n",
              static_cast<unsigned long long>(context.TickFrequency));
  ShowProtocols("in the SMM database", platform.smm().protocols());
  ShowProtocols("offered by the boot services", platform.firmware().protocols());
  std::printf("\n");
  ShowHobs(context.HobList);
  PlatformFreePool(&context, context.SmramRanges);
  return 0;
}
