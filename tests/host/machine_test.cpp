/*
 * Tests the simulated machine through the same firmware tables and protocols a driver would use. A
 * small driver leaves a counter in SMRAM as a protocol, and the tests find it again through the
 * platform's SMM protocol database. Boot runs the hooks first, then the drivers, and the
 * ready-to-lock signal comes later as a separate call. A reset or power cut discards the platform
 * but keeps the flash, so pointers taken from one boot have to be looked up again after the next.
 * The remaining tests boot a machine without drivers and call flash, firmware volume, variable and
 * outside-service interfaces directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/guids.h"
#include "host/machine.h"

using host::Machine;
using host::MachineConfig;
using host::Platform;

namespace {

// Key shared by the installing side, TestDriverEntry, and the two lookups, OnReadyToLock and
// FindMarker.
constexpr EFI_GUID kDriverProtocol = {0x5A5A5A5A, 0x1234, 0x4321, {1, 2, 3, 4, 5, 6, 7, 8}};

// A minimal driver: finds the SMST through the boot services and installs a protocol whose
// interface counts the ready-to-lock notifications it receives.
struct DriverMarker {
  // Zero in each newly built marker, which is how the reset test tells a new marker from one
  // carried over.
  int ready_to_lock = 0;
};

EFI_STATUS EFIAPI OnReadyToLock(const EFI_GUID*, VOID*, EFI_HANDLE);

// Goes from the boot services to the SMM base protocol and from there to the SMST. The result
// starts as null, so a lookup that yields nothing reaches TestDriverEntry as null and becomes
// EFI_NOT_FOUND.
EFI_SMM_SYSTEM_TABLE2* SmstOf(EFI_SYSTEM_TABLE* st) {
  VOID* base = nullptr;
  if (EFI_ERROR(st->BootServices->LocateProtocol(&EFI_SMM_BASE2_PROTOCOL_GUID, nullptr, &base))) {
    return nullptr;
  }
  auto* smmBase = static_cast<EFI_SMM_BASE2_PROTOCOL*>(base);
  EFI_SMM_SYSTEM_TABLE2* smst = nullptr;
  smmBase->GetSmstLocation(smmBase, &smst);
  return smst;
}

// The notification finds the marker through the SMST it was registered with: the test keeps
// the pointer in the marker protocol itself.
EFI_SMM_SYSTEM_TABLE2* g_notify_smst_for_test = nullptr;  // host test state only

// Ignores its arguments and reaches the counter through the global table pointer. That pointer
// must belong to the current boot and the marker must already be installed, because the located
// interface is dereferenced directly.
EFI_STATUS EFIAPI OnReadyToLock(const EFI_GUID*, VOID*, EFI_HANDLE) {
  VOID* marker = nullptr;
  g_notify_smst_for_test->SmmLocateProtocol(&kDriverProtocol, nullptr, &marker);
  ++static_cast<DriverMarker*>(marker)->ready_to_lock;
  return EFI_SUCCESS;
}

// The order matters: the marker is allocated and installed, then the global is set, and the
// notification is registered last, so everything OnReadyToLock relies on exists before it can be
// called.
EFI_STATUS EFIAPI TestDriverEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  if (image == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SMM_SYSTEM_TABLE2* smst = SmstOf(st);
  if (smst == nullptr) return EFI_NOT_FOUND;
  VOID* block = nullptr;
  EFI_STATUS status = smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(DriverMarker), &block);
  if (EFI_ERROR(status)) return status;
  // The pool hands out raw storage, so the marker is constructed in place to give the counter its
  // zero. Nothing here frees the block; it has to outlive this function because the protocol
  // points at it.
  auto* marker = new (block) DriverMarker();
  EFI_HANDLE handle = nullptr;
  status = smst->SmmInstallProtocolInterface(&handle, &kDriverProtocol, EFI_NATIVE_INTERFACE,
                                             marker);
  if (EFI_ERROR(status)) return status;
  g_notify_smst_for_test = smst;
  VOID* registration = nullptr;
  return smst->SmmRegisterProtocolNotify(&EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, OnReadyToLock,
                                         &registration);
}

EFI_STATUS EFIAPI FailingDriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_DEVICE_ERROR; }

// Null means the driver has not installed its marker in this platform. The boot hook depends on
// that answer, so the pointer is initialised and the lookup status is not needed.
DriverMarker* FindMarker(Platform& platform) {
  void* marker = nullptr;
  platform.smm().protocols().Locate(&kDriverProtocol, &marker);
  return static_cast<DriverMarker*>(marker);
}

}  // namespace

TEST(Machine, BootsDriversInOrderAndSignalsReadyToLock) {
  Machine machine;
  machine.AddDriver("test", TestDriverEntry);
  machine.AddDriver("failing", FailingDriverEntry);
  // Starts false so that the test also fails if the hook never runs.
  bool hookSawNoDriver = false;
  machine.AddBootHook([&](Platform& p) { hookSawNoDriver = FindMarker(p) == nullptr; });
  auto results = machine.Boot();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].status, EFI_SUCCESS);
  EXPECT_EQ(results[1].name, "failing");
  EXPECT_EQ(results[1].status, EFI_DEVICE_ERROR);
  EXPECT_TRUE(hookSawNoDriver);
  DriverMarker* marker = FindMarker(machine.platform());
  ASSERT_NE(marker, nullptr);
  EXPECT_TRUE(machine.platform().smram().Contains(marker));
  // Booting alone must not deliver the notification; the count goes from 0 to 1 only with the
  // explicit signal below.
  EXPECT_EQ(marker->ready_to_lock, 0);
  EXPECT_EQ(machine.SignalReadyToLock(), EFI_SUCCESS);
  EXPECT_EQ(marker->ready_to_lock, 1);
  EXPECT_TRUE(machine.platform().smm().access2()->LockState);
}

TEST(Machine, ExitBootServicesRunsHooksThenClosesBootServices) {
  Machine machine;
  bool bootServicesOpenInHook = false;
  machine.AddExitBootServicesHook(
      [&](Platform& p) { bootServicesOpenInHook = !p.firmware().boot_services_exited(); });
  machine.Boot();
  machine.SignalExitBootServices();
  EXPECT_TRUE(bootServicesOpenInHook);
  EFI_BOOT_SERVICES* bs = machine.platform().firmware().boot_services();
  VOID* interface = nullptr;
  // The table can still be called after the exit, but the call is refused and counted, which gives
  // the single call expected below.
  EXPECT_EQ(bs->LocateProtocol(&EFI_SMM_BASE2_PROTOCOL_GUID, nullptr, &interface),
            EFI_UNSUPPORTED);
  EXPECT_EQ(machine.platform().firmware().calls_after_exit(), 1u);
}

TEST(Machine, ResetAndPowerCutKeepTheFlashAndBuildAFreshPlatform) {
  Machine machine;
  machine.AddDriver("test", TestDriverEntry);
  machine.Boot();
  // A nonzero value that would still be visible after the reset if the old marker survived; a
  // rebuilt one reads 0.
  FindMarker(machine.platform())->ready_to_lock = 7;
  const uint8_t zero = 0;
  // An erased cell reads 0xFF, so 0x00 at this offset can only persist if the flash contents are
  // kept.
  ASSERT_TRUE(machine.flash().Program(0x10, 1, &zero));

  machine.Reset();
  EXPECT_FALSE(machine.booted());
  machine.Boot();
  EXPECT_EQ(FindMarker(machine.platform())->ready_to_lock, 0);
  EXPECT_EQ(machine.flash().data()[0x10], 0x00);

  // Unlike the checks after the reset, these also cover the supply: the flash stays unpowered
  // until the next Boot restores it.
  machine.CutPower();
  EXPECT_FALSE(machine.flash().powered());
  machine.Boot();
  EXPECT_TRUE(machine.flash().powered());
  EXPECT_EQ(machine.flash().data()[0x10], 0x00);
}

TEST(Machine, TakesTheCellsItIsGivenAsTheFlashWithoutACopy) {
  host::LargeBuffer cells = host::LargeBuffer::Filled(0x80000, 0xFF);
  cells[0x123] = 0x5A;
  // Taken before the move, since the buffer no longer owns the cells afterwards. An equal address
  // later shows that the flash adopted the storage itself.
  const uint8_t* where = cells.data();
  Machine machine(MachineConfig{}, std::move(cells));
  EXPECT_EQ(machine.flash().data(), where);
  EXPECT_EQ(machine.flash().size(), 0x80000u);
  EXPECT_EQ(machine.flash().data()[0x123], 0x5A);
  const uint8_t zero = 0;
  ASSERT_TRUE(machine.flash().Program(0x10, 1, &zero));
  machine.Boot();
  EXPECT_EQ(machine.flash().data()[0x10], 0x00);

  // Cells of another size, or beside a flash image or file, are refused before any part is made.
  EXPECT_THROW(Machine(MachineConfig{}, host::LargeBuffer::Filled(0x40000, 0xFF)), std::invalid_argument);
  // The cells passed here have the size accepted above, so the refusal comes from the image given
  // beside them.
  MachineConfig withImage;
  withImage.flash_image = std::vector<uint8_t>(16, 0);
  EXPECT_THROW(Machine(withImage, host::LargeBuffer::Filled(0x80000, 0xFF)), std::invalid_argument);
}

TEST(FlashAccess, ServesTheSimulatorAtItsBaseOnlyWhileWritesAreEnabled) {
  Machine machine;
  machine.Boot();
  VOID* interface = nullptr;
  ASSERT_EQ(machine.platform().smm().protocols().Locate(&FlashAccessProtocolGuid, &interface),
            EFI_SUCCESS);
  FlashFunctions* f = nullptr;
  ASSERT_EQ(static_cast<FlashAccessProtocol*>(interface)->GetFlashFunctions(&f), EFI_SUCCESS);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Unused, nullptr);
  const uint64_t base = machine.config().flash_base;
  const uint8_t data[4] = {1, 2, 3, 4};

  // These two refused calls, one program and one erase, are the 2 protected write attempts counted
  // at the end of the test.
  EXPECT_EQ(f->FlashProgram(base + 0x20, 4, data), EFI_WRITE_PROTECTED);
  EXPECT_EQ(f->FlashErase(base, 1), EFI_WRITE_PROTECTED);
  ASSERT_EQ(f->FlashEnableWrites(), EFI_SUCCESS);
  EXPECT_EQ(f->FlashProgram(base + 0x20, 4, data), EFI_SUCCESS);
  uint8_t back[4] = {};
  EXPECT_EQ(f->FlashRead(base + 0x20, 4, back), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(back, data, 4), 0);
  EXPECT_EQ(machine.flash().data()[0x20], 1);
  // Erasing works on whole blocks: one byte asked for at offset 0x21 also returns offset 0x20 to
  // 0xFF.
  EXPECT_EQ(f->FlashErase(base + 0x21, 1), EFI_SUCCESS);
  EXPECT_EQ(machine.flash().data()[0x20], 0xFF);
  EXPECT_EQ(f->FlashDisableWrites(), EFI_SUCCESS);

  // Both ends of the range: one byte below the base, then two bytes starting at the last valid
  // one, so that only the second byte falls outside.
  EXPECT_EQ(f->FlashRead(base - 1, 1, back), EFI_INVALID_PARAMETER);
  EXPECT_EQ(f->FlashRead(base + machine.config().flash_size - 1, 2, back), EFI_INVALID_PARAMETER);
  // Makes the next read fail although its address is valid, which separates a device error from
  // the range errors above.
  machine.flash().FailOperation(1, host::kFlashRead);
  EXPECT_EQ(f->FlashRead(base, 1, back), EFI_DEVICE_ERROR);
  machine.platform().flash_access().set_fail_enable_writes(true);
  EXPECT_EQ(f->FlashEnableWrites(), EFI_DEVICE_ERROR);
  EXPECT_EQ(machine.platform().flash_access().protected_write_attempts(), 2u);
}

TEST(FirmwareVolume, ReadSectionAllocatesFromTheBootPool) {
  MachineConfig config;
  config.firmware_files.push_back({DefaultsImageFileGuid, {9, 8, 7}});
  Machine machine(config);
  machine.Boot();
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = machine.platform().volume().protocol();
  VOID* buffer = nullptr;
  UINTN size = 0;
  // Starts nonzero so that the 0 expected below proves the call wrote it.
  UINT32 auth = 1;
  // A null buffer asks the callee to allocate. The caller then owns the block and must free it
  // through the boot services, after which the pool count returns to 0.
  ASSERT_EQ(fv->ReadSection(fv, &DefaultsImageFileGuid, EFI_SECTION_RAW, 0, &buffer, &size, &auth),
            EFI_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(auth, 0u);
  EXPECT_EQ(static_cast<uint8_t*>(buffer)[2], 7);
  host::FirmwareCore& fw = machine.platform().firmware();
  EXPECT_TRUE(fw.IsBootPoolBlock(buffer));
  EXPECT_EQ(fw.boot_services()->FreePool(buffer), EFI_SUCCESS);
  EXPECT_EQ(fw.boot_pool_blocks(), 0u);

  // Cleared because the old block is freed; a non-null pointer would be taken as a caller's buffer
  // to write into.
  buffer = nullptr;
  // Section instances count from 0, and this file has a single raw section, so instance 1 does not
  // exist.
  EXPECT_EQ(fv->ReadSection(fv, &DefaultsImageFileGuid, EFI_SECTION_RAW, 1, &buffer, &size, &auth),
            EFI_NOT_FOUND);
  EXPECT_EQ(fv->ReadSection(fv, &NvarStoreFileGuid, EFI_SECTION_RAW, 0, &buffer, &size, &auth),
            EFI_NOT_FOUND);
  uint8_t small[2] = {};
  VOID* into = small;
  size = sizeof(small);
  // With a caller's buffer of 2 bytes for the 3-byte section {9, 8, 7}, the first two are copied,
  // size reports the full 3, and the status is a warning, which EFI_ERROR does not treat as a
  // failure.
  EXPECT_EQ(fv->ReadSection(fv, &DefaultsImageFileGuid, EFI_SECTION_RAW, 0, &into, &size, &auth),
            EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(small[1], 8);
}

TEST(FirmwareServices, RuntimeVariablesBehaveAsTheFirmwareOutsideSmm) {
  Machine machine;
  machine.Boot();
  EFI_RUNTIME_SERVICES* rt = machine.platform().system_table()->RuntimeServices;
  CHAR16 name[] = u"NvramMailBox";
  EFI_GUID guid = VariableSmmGuid;
  uint8_t value[24] = {1};
  ASSERT_EQ(rt->SetVariable(name, &guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(value), value),
            EFI_SUCCESS);
  // Too small on purpose: the failed read replaces 4 with the required 24, and the next read
  // reuses that size.
  UINTN size = 4;
  UINT32 attributes = 0;
  uint8_t out[24] = {};
  EXPECT_EQ(rt->GetVariable(name, &guid, &attributes, &size, out), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 24u);
  EXPECT_EQ(rt->GetVariable(name, &guid, nullptr, &size, out), EFI_SUCCESS);
  EXPECT_EQ(out[0], 1);
  // An empty name starts the enumeration. Each call takes the previous name and GUID as its input,
  // so both buffers must be left unchanged between calls.
  CHAR16 next[32] = {};
  EFI_GUID nextGuid{};
  UINTN nextSize = sizeof(next);
  EXPECT_EQ(rt->GetNextVariableName(&nextSize, next, &nextGuid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(next), u"NvramMailBox");
  // The size is in bytes and is both input and output, so the full capacity is restored before the
  // next call.
  nextSize = sizeof(next);
  EXPECT_EQ(rt->GetNextVariableName(&nextSize, next, &nextGuid), EFI_NOT_FOUND);
  // Zero attributes and zero size delete the variable.
  EXPECT_EQ(rt->SetVariable(name, &guid, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(rt->GetVariable(name, &guid, nullptr, &size, out), EFI_NOT_FOUND);

  EFI_RUNTIME_SERVICES* smmRt = machine.platform().firmware().smm_runtime_services();
  // The runtime table meant for SMM refuses variable access but still serves the time.
  EXPECT_EQ(smmRt->GetVariable(name, &guid, nullptr, &size, out), EFI_UNSUPPORTED);
  EFI_TIME time{};
  EXPECT_EQ(smmRt->GetTime(&time, nullptr), EFI_SUCCESS);
  EXPECT_EQ(time.Year, 2026);
}

namespace {

// Follows the writer contract of moving the cursor forward and lowering the remaining count by the
// same amount. It needs room for at least two bytes; with the 4-byte buffer used below, 2 remain.
EFI_STATUS EFIAPI AppendTwoBytes(UINT8** cursor, UINTN* remaining) {
  (*cursor)[0] = 'o';
  (*cursor)[1] = 'k';
  *cursor += 2;
  *remaining -= 2;
  return EFI_SUCCESS;
}

}  // namespace

TEST(OutsideServices, AnswerAsConfiguredAndRecordWhatTheyGet) {
  Machine machine;
  machine.Boot();
  host::ProtocolDatabase& smm = machine.platform().smm().protocols();

  void* interface = nullptr;
  ASSERT_EQ(smm.Locate(&PlatformAuthorizationProtocolGuid, &interface), EFI_SUCCESS);
  auto* auth = static_cast<PlatformAuthorizationProtocol*>(interface);
  UINT64 request = kPlatformAuthorizationRequest;
  UINT64 answer = 0;
  // Success only says that the query was answered. Without a grant the answer stays 0, so a caller
  // must check the value as well as the status.
  EXPECT_EQ(auth->Query(auth, kPlatformAuthorizationCommand, &PlatformAuthorizationQueryGuid,
                        &request, &answer),
            EFI_SUCCESS);
  EXPECT_EQ(answer, 0u);
  machine.platform().authorization().Grant(true);
  auth->Query(auth, kPlatformAuthorizationCommand, &PlatformAuthorizationQueryGuid, &request,
              &answer);
  EXPECT_EQ(answer, kPlatformAuthorizationGranted);
  machine.platform().authorization().set_answer(EFI_NOT_READY, 16);
  // Cleared because it still holds the granted value; the check below then shows that a failing
  // query delivers no answer.
  answer = 0;
  EXPECT_EQ(auth->Query(auth, 1, &PlatformAuthorizationQueryGuid, &request, &answer),
            EFI_NOT_READY);
  EXPECT_EQ(answer, 0u);
  // The query that returned an error is recorded too, hence three.
  ASSERT_EQ(machine.platform().authorization().queries().size(), 3u);
  EXPECT_EQ(machine.platform().authorization().queries()[0].command, 0xC686u);

  ASSERT_EQ(smm.Locate(&TimingReportProtocolGuid, &interface), EFI_SUCCESS);
  auto* timing = static_cast<TimingReportProtocol*>(interface);
  TimingRecordDescriptor descriptor{16, 10, 1, {}, 0x30};
  VOID* record = nullptr;
  ASSERT_EQ(timing->OpenRecord(timing, &descriptor, &record), EFI_SUCCESS);
  EXPECT_EQ(timing->WriteRecord(timing, record, "262144", "12", 0), EFI_SUCCESS);
  EXPECT_EQ(timing->CloseRecord(timing, record), EFI_SUCCESS);
  const auto& records = machine.platform().timing().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].descriptor.Flags, 0x30u);
  EXPECT_EQ(records[0].writes[0].second, "12");
  EXPECT_TRUE(records[0].closed);
  machine.platform().timing().set_failure(4, EFI_DEVICE_ERROR);
  EXPECT_EQ(timing->WriteRecord(timing, record, "1", "2", 0), EFI_DEVICE_ERROR);

  ASSERT_EQ(smm.Locate(&DiagnosticServicesTableGuid, &interface), EFI_SUCCESS);
  auto* table = static_cast<DiagnosticServicesTable*>(interface);
  UINT32 revision = 0;
  std::memcpy(&revision, table, sizeof(revision));
  EXPECT_EQ(revision, 1u);
  EXPECT_EQ(table->Slots[kDiagnosticSlotWriter37], 0u);
  // The table was located before this change, yet the writer is read through the same pointer, so
  // the slot is updated in place.
  machine.platform().diagnostics().SetSlot(kDiagnosticSlotWriter37, &AppendTwoBytes);
  auto writer = reinterpret_cast<DIAGNOSTIC_WRITER>(table->Slots[kDiagnosticSlotWriter37]);
  uint8_t buffer[4] = {};
  UINT8* cursor = buffer;
  UINTN remaining = sizeof(buffer);
  EXPECT_EQ(writer(&cursor, &remaining), EFI_SUCCESS);
  EXPECT_EQ(remaining, 2u);
  EXPECT_EQ(buffer[1], 'k');
}
