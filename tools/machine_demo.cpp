// Boots the simulated firmware machine with an empty flash and the variable driver varstore_smm,
// tells in plain words what the machine set up (the flash part, SMRAM, the protocols on offer,
// the HOBs left for the drivers), then writes and reads a few variables through the
// communication buffer, the way the operating system does, across the driver's phases and a
// reset.
#include <cstdio>
#include <string>
#include <vector>

#include "common/guid.h"
#include "common/guids.h"
#include "host/counterpart/comm_client.h"
#include "host/machine.h"
#include "platform/hob.h"
#include "platform/platform_context.h"
#include "platform/smm_memory.h"
#include "platform/system_hobs.h"
#include "varstore/driver_entry.h"

namespace {

// The GUID is held by address, so an entry compares against the shared constant itself and keeps
// no copy of it.
struct NamedGuid {
  const EFI_GUID* guid;
  const char* name;
};

// NameOf searches this table from the top and takes the first match. The platform-authorization
// protocol has two rows because its SMM and boot-services forms are published under different
// GUIDs.
const NamedGuid kNames[] = {
    {&EFI_SMM_BASE2_PROTOCOL_GUID, "EFI_SMM_BASE2_PROTOCOL"},
    {&EFI_SMM_ACCESS2_PROTOCOL_GUID, "EFI_SMM_ACCESS2_PROTOCOL"},
    {&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, "EFI_FIRMWARE_VOLUME2_PROTOCOL"},
    {&EFI_SMM_STATUS_CODE_PROTOCOL_GUID, "EFI_SMM_STATUS_CODE_PROTOCOL"},
    {&EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, "EFI_SMM_READY_TO_LOCK_PROTOCOL"},
    {&EFI_SMM_VARIABLE_PROTOCOL_GUID, "EFI_SMM_VARIABLE_PROTOCOL"},
    {&VariableSmmGuid, "SmmVariableTwinProtocol"},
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

// A GUID that is not in kNames still gets a printable result, its formatted text. The extra
// character in the buffer holds the terminating null that the conversion to std::string relies on.
std::string NameOf(const EFI_GUID& guid) {
  for (const NamedGuid& n : kNames) {
    if (GuidEquals(n.guid, &guid)) return n.name;
  }
  char text[kGuidTextLength + 1];
  FormatGuid(guid, text);
  return text;
}

// The configuration stores the NVRAM and spare areas as offsets into the part, so the flash base
// is added to each before it is printed as an address.
void ShowFlash(host::Machine& machine) {
  const host::MachineConfig& c = machine.config();
  std::printf("Flash: %zu KiB NOR part at 0x%llX, %zu erase blocks of 4 KiB, erased before the "
              "first boot\n",
              c.flash_size / 1024, static_cast<unsigned long long>(c.flash_base),
              c.flash_size / host::NorFlash::kBlockSize);
  std::printf("  NVRAM area at 0x%llX, %u KiB", static_cast<unsigned long long>(c.flash_base + c.nvram_offset),
              c.nvram_size / 1024);
  // The test asks whether an offset is present, not whether it is nonzero: a spare area at offset
  // 0 would still be printed.
  if (c.spare_offset) {
    std::printf("; spare area at 0x%llX", static_cast<unsigned long long>(c.flash_base + *c.spare_offset));
  }
  std::printf("\n");
}

// Reads the range array that PlatformInit left in the context, so it has to run before
// DescribeMachine releases that array.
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

// HOBs lie back to back in memory and each header gives its own length, so the walk needs no
// count. Types other than the hand-off table and GUID extensions are stepped over without output.
void ShowHobs(const void* list) {
  std::printf("HOB list:\n");
  const auto* hob = static_cast<const EFI_HOB_GENERIC_HEADER*>(list);
  // The generic header alone takes 8 bytes. A smaller length cannot belong to a real HOB, and a
  // length of 0 would leave the pointer in place and loop forever, so either one ends the walk.
  while (hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST && hob->HobLength >= 8) {
    if (hob->HobType == EFI_HOB_TYPE_HANDOFF) {
      std::printf("  hand-off information table (%u bytes)\n", hob->HobLength);
    } else if (hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      const auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob);
      std::printf("  %s (%u bytes)", NameOf(g->Name).c_str(), hob->HobLength);
      // The GUID decides which structure the bytes are read as, so it is compared before the cast.
      // Both casts start at the HOB header, not at the data behind it.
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
    // The length counts bytes from the start of the header, hence the byte pointer: a HOB at
    // 0x1000 with length 0x20 is followed by one at 0x1020.
    hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<const uint8_t*>(hob) +
                                                          hob->HobLength);
  }
  std::printf("  end of list\n");
}

// A variable is identified by name and vendor together. Writes, reads and lock requests all use
// this one vendor, so equal names in the demo mean the same variable.
constexpr EFI_GUID kDemoVendor = {0xD3E0D3E0, 0x1234, 0x4321, {1, 2, 3, 4, 5, 6, 7, 8}};
// The three bits are 1, 2 and 4, so Write prints this set as 0x07 and the volatile set below as
// 0x06.
constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                             EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Works on single UTF-16 units: anything from 0x80 up becomes a question mark, and a character
// stored as a surrogate pair becomes two.
std::string Ascii(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// The terminating null is left out, so "volatile" is stored as 8 bytes. Read rebuilds its string
// from the data's own length and does not need one.
std::vector<uint8_t> Bytes(const char* text) {
  return std::vector<uint8_t>(text, text + std::char_traits<char>::length(text));
}

// The status is printed and not acted upon, because a refused write is as much a part of the
// demonstration as an accepted one.
void Write(host::CommClient& client, const std::u16string& name, uint32_t attributes,
           const char* value) {
  EFI_STATUS status = client.SetVariable(name, kDemoVendor, attributes, Bytes(value));
  std::printf("  SetVariable %-10s attributes 0x%02X  \"%s\" -> %s\n", Ascii(name).c_str(), attributes,
              value, StatusName(status));
}

// Attributes and data are printed only on success; otherwise the status is the whole answer.
void Read(host::CommClient& client, const std::u16string& name) {
  host::VariableValue v = client.GetVariable(name, kDemoVendor);
  if (v.status == EFI_SUCCESS) {
    std::printf("  GetVariable %-10s -> %s, attributes 0x%02X, \"%s\"\n", Ascii(name).c_str(),
                StatusName(v.status), v.attributes,
                std::string(v.data.begin(), v.data.end()).c_str());
  } else {
    std::printf("  GetVariable %-10s -> %s\n", Ascii(name).c_str(), StatusName(v.status));
  }
}

// No vendor filter is applied, so names outside kDemoVendor would be listed as well.
void ListNames(host::CommClient& client) {
  std::printf("  GetNextVariableName lists:");
  for (const host::NextName& n : client.AllNames()) std::printf(" %s", Ascii(n.name).c_str());
  std::printf("\n");
}

// Asks about the non-volatile attribute set only. The sizes are printed whatever the status says,
// so they mean something only next to EFI_SUCCESS.
void ShowSpace(host::CommClient& client) {
  host::VariableInfo info = client.QueryVariableInfo(kNvBsRt);
  std::printf("  QueryVariableInfo (non-volatile) -> %s: store %llu bytes, %llu free, largest "
              "variable %llu bytes\n",
              StatusName(info.status), static_cast<unsigned long long>(info.maximum_storage),
              static_cast<unsigned long long>(info.remaining_storage),
              static_cast<unsigned long long>(info.maximum_variable));
}

// Runs PlatformInit under a fresh image handle to obtain a context of its own, and reports from
// that. A nonzero result means nothing was described, and main turns it into the exit code.
int DescribeMachine(host::Machine& machine) {
  host::Platform& platform = machine.platform();
  PlatformContext context{};
  EFI_STATUS status = PlatformInit(platform.NewImageHandle(), platform.system_table(), &context);
  if (EFI_ERROR(status)) {
    std::printf("The platform layer could not start: %s\n", StatusName(status));
    return 1;
  }
  ShowFlash(machine);
  ShowSmram(context);
  // The SMM table counts as present when its pointer differs from the ordinary runtime-services
  // pointer in the same context.
  std::printf("SMST at %p; SMM runtime-services table %s\n", static_cast<void*>(context.Smst),
              context.SmmRuntimeServices != context.RuntimeServices ? "present" : "absent");
  std::printf("Time-stamp counter: %llu ticks per second\n\n",
              static_cast<unsigned long long>(context.TickFrequency));
  ShowProtocols("in the SMM database", platform.smm().protocols());
  ShowProtocols("offered by the boot services", platform.firmware().protocols());
  std::printf("\n");
  ShowHobs(context.HobList);
  // The range array goes back through the context it came with, once ShowSmram is done with it.
  PlatformFreePool(&context, context.SmramRanges);
  return 0;
}

}  // namespace

int main() {
  host::Machine machine;
  // The driver has to be registered before Boot, whose results hold the entry status printed
  // below.
  machine.AddDriver("varstore_smm", VarstoreSmmEntry);
  std::vector<host::DriverResult> results = machine.Boot();
  std::printf("Simulated firmware machine booted with an erased flash.\n");
  for (const host::DriverResult& r : results) {
    std::printf("Driver %s: entry returned %s\n", r.name.c_str(), StatusName(r.status));
  }
  std::printf("\n");
  // The machine is described before the driver's status is tested, so a driver that failed to
  // start still leaves a full picture of its surroundings.
  if (DescribeMachine(machine) != 0) return 1;
  if (EFI_ERROR(results.at(0).status)) return 1;

  std::printf("\nBoot phase, through the communication buffer:\n");
  host::CommClient client(machine.platform().smm());
  Write(client, u"Greeting", kNvBsRt, "hello, flash");
  Write(client, u"Session", kBsRt, "volatile");
  // Same name, vendor and attributes as the first write, so this updates a variable and does not
  // create a second one.
  Write(client, u"Greeting", kNvBsRt, "hello again");
  Read(client, u"Greeting");
  Read(client, u"Session");
  // The demo writes no variable of this name, so the failure branch of Read gets exercised too.
  Read(client, u"Missing");
  ListNames(client);
  ShowSpace(client);
  // The lock is requested while still in the boot phase; the write to Greeting after ready-to-lock
  // then shows its effect.
  std::printf("  RequestVariableLock Greeting -> %s\n",
              StatusName(client.RequestVariableLock(u"Greeting", kDemoVendor)));

  std::printf("\nAfter ready-to-lock:\n");
  machine.SignalReadyToLock();
  Write(client, u"Greeting", kNvBsRt, "changed?");
  std::printf("  RequestVariableLock Session -> %s\n",
              StatusName(client.RequestVariableLock(u"Session", kDemoVendor)));

  std::printf("\nAfter exit-boot-services (SMI function 5 from the non-SMM driver):\n");
  machine.SignalExitBootServices();
  // The same name is tried with attributes 0x06 and then 0x07, each with its own text, so the read
  // that follows tells which write took effect.
  Write(client, u"Runtime", kBsRt, "volatile at runtime");
  Write(client, u"Runtime", kNvBsRt, "non-volatile at runtime");
  Read(client, u"Runtime");

  std::printf("\nAfter a reset (flash kept) and a new boot:\n");
  // The three reads after this boot compare a variable written as non-volatile in the boot phase,
  // one tried both ways at runtime, and one written only as volatile.
  machine.Reset();
  results = machine.Boot();
  std::printf("  Driver %s: entry returned %s\n", results.at(0).name.c_str(),
              StatusName(results.at(0).status));
  // The first client was built on the SMM side of the earlier boot, so a new one is made from the
  // platform as it stands now.
  host::CommClient again(machine.platform().smm());
  Read(again, u"Greeting");
  Read(again, u"Runtime");
  Read(again, u"Session");
  std::printf("  Flash operations so far: %llu programs, %llu erases\n",
              static_cast<unsigned long long>(machine.flash().counters().programs),
              static_cast<unsigned long long>(machine.flash().counters().erases));
  return 0;
}
