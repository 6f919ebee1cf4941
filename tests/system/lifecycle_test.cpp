// The driver's life across boots: what survives a reset, the hand-off from the non-SMM driver,
// the mirror into its copies, the defaults image, and the protocols the entry installs.
#include <algorithm>
#include <cstring>

#include "host/defaults_image.h"
#include "services/mirror_stores.h"
#include "store/store_set.h"
#include "system_fixture.h"

namespace system_test {
namespace {

TEST(VarstoreLifecycle, NonVolatileVariablesSurviveAResetAndVolatileOnesDoNot) {
  VarstoreMachine m;
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  // This variable is written again further down, so the store holds two generations of it when the
  // machine resets. The next boot must pick the newer one.
  ASSERT_EQ(m.client().SetVariable(u"Kept", kVendor, kNvBsRt, Bytes("nv")), EFI_SUCCESS);
  ASSERT_EQ(m.client().SetVariable(u"BootTime", kVendor, kNvBs, Bytes("bt")), EFI_SUCCESS);
  ASSERT_EQ(m.client().SetVariable(u"Gone", kVendor, kBsRt, Bytes("vol")), EFI_SUCCESS);
  ASSERT_EQ(m.client().SetVariable(u"Kept", kVendor, kNvBsRt, Bytes("nv2")), EFI_SUCCESS);
  ASSERT_EQ(m.client().SetVariable(u"Deleted", kVendor, kNvBsRt, Bytes("x")), EFI_SUCCESS);
  // Attributes 0 with no data is a delete. The reset that follows checks that the boot scan does
  // not bring the old record back.
  ASSERT_EQ(m.client().SetVariable(u"Deleted", kVendor, 0, {}), EFI_SUCCESS);
  m.Reset();
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  host::VariableValue kept = m.client().GetVariable(u"Kept", kVendor);
  EXPECT_EQ(kept.data, Bytes("nv2"));
  EXPECT_EQ(kept.attributes, kNvBsRt);
  host::VariableValue bootTime = m.client().GetVariable(u"BootTime", kVendor);
  EXPECT_EQ(bootTime.data, Bytes("bt"));
  EXPECT_EQ(bootTime.attributes, kNvBs);
  EXPECT_EQ(m.client().GetVariable(u"Gone", kVendor).status, EFI_NOT_FOUND);
  EXPECT_EQ(m.client().GetVariable(u"Deleted", kVendor).status, EFI_NOT_FOUND);
}

// The early variable is planted in the counterpart's volatile image before the entry runs, so it
// can only reach the client if the entry imports that image.
TEST(VarstoreLifecycle, TakesOverTheCounterpartsVolatileVariablesAndItsMailbox) {
  VarstoreMachine m;
  m.BeforeEntry([](host::Platform& p) {
    ASSERT_EQ(p.counterpart().WriteVolatile(u"Early", kVendor, kBsRt, Bytes("dxe")), EFI_SUCCESS);
  });
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  host::VariableValue early = m.client().GetVariable(u"Early", kVendor);
  EXPECT_EQ(early.data, Bytes("dxe"));
  EXPECT_EQ(early.attributes, kBsRt);
  // The entry must remove the mailbox once it has taken the hand-off from it.
  EXPECT_EQ(m.platform().firmware().variables().Find(u"NvramMailBox", VariableSmmGuid), nullptr);
  EXPECT_EQ(m.counterpart().ready_calls(), 1u);

  // SMM callers see it too, through the standard protocol.
  VOID* interface = nullptr;
  ASSERT_EQ(m.platform().smm().protocols().Locate(&EFI_SMM_VARIABLE_PROTOCOL_GUID, &interface),
            EFI_SUCCESS);
  auto* smmVariable = static_cast<SmmVariableInterface*>(interface);
  CHAR16 name[] = u"Early";
  EFI_GUID guid = kVendor;
  UINT8 value[8];
  UINTN size = sizeof(value);
  UINT32 attributes = 0;
  EXPECT_EQ(smmVariable->SmmGetVariable(name, &guid, &attributes, &size, value), EFI_SUCCESS);
  // The size goes in as the capacity, 8, and comes back as the length of the value, 3 for "dxe".
  EXPECT_EQ(size, 3u);
}

// The counterpart is told to go through the SMI only once the handler serves requests over the
// imported stores and the hand-off is gone.
TEST(VarstoreLifecycle, TheReadyNotificationComesWhenRequestsAreServed) {
  VarstoreMachine m;
  host::VariableValue early;
  // It starts false, so the test also fails if the notification never comes.
  bool mailboxGone = false;
  m.BeforeEntry([&](host::Platform& p) {
    ASSERT_EQ(p.counterpart().WriteVolatile(u"Early", kVendor, kBsRt, Bytes("dxe")), EFI_SUCCESS);
    // The callback runs while the entry is still in progress. It only records what a caller would
    // see at that moment, and the checks follow after Boot has returned.
    p.counterpart().set_on_ready([&] {
      early = host::CommClient(p.smm()).GetVariable(u"Early", kVendor);
      mailboxGone = p.firmware().variables().Find(u"NvramMailBox", VariableSmmGuid) == nullptr;
    });
  });
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(early.status, EFI_SUCCESS);
  EXPECT_EQ(early.data, Bytes("dxe"));
  EXPECT_TRUE(mailboxGone);
}

TEST(VarstoreLifecycle, WithoutTheMailboxTheEntryFailsAndInstallsNothing) {
  VarstoreMachine m;
  m.BeforeEntry([](host::Platform& p) {
    CHAR16 name[] = u"NvramMailBox";
    EFI_GUID guid = VariableSmmGuid;
    // Setting a variable with size 0 deletes it, so the entry finds no hand-off at all.
    p.firmware().SetVariable(name, &guid, 0, 0, nullptr);
  });
  EXPECT_EQ(m.Boot(), EFI_NOT_FOUND);
  EXPECT_EQ(m.platform().smm().HandlerCount(VariableSmmGuid), 0u);
  VOID* interface = nullptr;
  EXPECT_NE(m.platform().smm().protocols().Locate(&EFI_SMM_VARIABLE_PROTOCOL_GUID, &interface),
            EFI_SUCCESS);
  // The client gets back the function number of its own request where the status would be, which
  // shows that no handler wrote an answer.
  EXPECT_EQ(m.client().GetVariable(u"Any", kVendor).status, kCommGetVariable);
}

TEST(VarstoreLifecycle, AFailingReadyNotificationFailsTheEntry) {
  VarstoreMachine m;
  m.BeforeEntry([](host::Platform& p) { p.counterpart().set_ready_status(EFI_DEVICE_ERROR); });
  // The entry passes on the notification's own status instead of replacing it with a general
  // error.
  EXPECT_EQ(m.Boot(), EFI_DEVICE_ERROR);
}

// The mirror needs the counterpart's copies to have the SMM stores' shapes; the first boot
// formats the flash, so the counterpart of the second boot reads a formatted area.
class MirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    m.Reset();
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  }
  // Byte 0 belongs to the counterpart, which sets it to stop the mirror. In byte 1 the driver
  // leaves bits that tell which stores it has copied.
  uint8_t* control() { return m.counterpart().mirror_control(); }
  VarstoreMachine m;
};

TEST_F(MirrorTest, CopiesMatchTheStoresAfterWritesAndDeletes) {
  auto& cp = m.counterpart();
  ASSERT_EQ(m.client().SetVariable(u"Nv", kVendor, kNvBsRt, Bytes("main")), EFI_SUCCESS);
  EXPECT_EQ(control()[0], 0);
  EXPECT_EQ(control()[1], kMirrorCopiedMain);
  EXPECT_EQ(cp.ReadMain(u"Nv", kVendor), Bytes("main"));

  // Clearing the byte before each step makes the next check see only the bits set by that one
  // write.
  control()[1] = 0;
  ASSERT_EQ(m.client().SetVariable(u"Vol", kVendor, kBsRt, Bytes("volatile")), EFI_SUCCESS);
  EXPECT_EQ(control()[1], kMirrorCopiedVolatile);
  EXPECT_EQ(cp.ReadVolatile(u"Vol", kVendor), Bytes("volatile"));

  control()[1] = 0;
  ASSERT_EQ(m.client().SetVariable(u"Nv", kVendor, 0, {}), EFI_SUCCESS);
  // The delete copies both stores although the variable lived in the main one only. The bits
  // therefore tell what was copied, not what changed, and the volatile copy still holds its value.
  EXPECT_EQ(control()[1], kMirrorCopiedMain | kMirrorCopiedVolatile);
  EXPECT_EQ(cp.ReadMain(u"Nv", kVendor), std::nullopt);
  EXPECT_EQ(cp.ReadVolatile(u"Vol", kVendor), Bytes("volatile"));
  // A failed write copies nothing.
  control()[1] = 0;
  EXPECT_EQ(m.client().SetVariable(u"Nv", kVendor, 0, {}), EFI_NOT_FOUND);
  EXPECT_EQ(control()[1], 0);
}

TEST_F(MirrorTest, TheCounterpartStopsTheMirror) {
  // The driver looks at this byte when it handles the next write. That write still succeeds, but
  // it no longer reaches the counterpart's copy.
  control()[0] = 1;
  ASSERT_EQ(m.client().SetVariable(u"Nv", kVendor, kNvBsRt, Bytes("main")), EFI_SUCCESS);
  EXPECT_EQ(control()[1], 0);
  EXPECT_EQ(m.counterpart().ReadMain(u"Nv", kVendor), std::nullopt);
  // Stopped for good, even when the counterpart clears its byte again.
  control()[0] = 0;
  // The driver has to remember the stop itself, because at this point the byte alone would allow
  // copying again.
  ASSERT_EQ(m.client().SetVariable(u"Nv2", kVendor, kNvBsRt, Bytes("main")), EFI_SUCCESS);
  EXPECT_EQ(control()[1], 0);
}

TEST(VarstoreLifecycle, RewritesAreTimedOnlyWithAKnownTickFrequency) {
  // The first boot formats the erased area, a rewrite that the timing report hears about.
  VarstoreMachine timed;
  ASSERT_EQ(timed.Boot(), EFI_SUCCESS);
  EXPECT_FALSE(timed.platform().timing().records().empty());
  host::MachineConfig config;
  config.tick_frequency = 0;  // the earlier phase did not know it
  // This machine also starts from erased flash and formats it. The empty list therefore means that
  // the rewrite was not timed, not that none took place.
  VarstoreMachine untimed(config);
  ASSERT_EQ(untimed.Boot(), EFI_SUCCESS);
  EXPECT_TRUE(untimed.platform().timing().records().empty());
}

TEST(VarstoreLifecycle, MemoryOnlyMainStoreStartsFromTheCounterpartsCopy) {
  VarstoreMachine m;
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);  // formats the flash
  ASSERT_EQ(m.client().SetVariable(u"OnFlash", kVendor, kNvBsRt, Bytes("f")), EFI_SUCCESS);
  m.Reset();
  // The flag is changed between Reset and Boot, so the flash was filled by a normal boot and only
  // the next one keeps its main store in memory.
  m.machine().config().nvram_flags = SET_MEMORY_ONLY;
  m.BeforeEntry([](host::Platform& p) {
    // This changes only the counterpart's copy in memory. Finding the variable after the boot
    // proves that the main store was loaded from that copy and not from flash.
    ASSERT_EQ(p.counterpart().WriteMain(u"FromDxe", kVendor, kNvBsRt, Bytes("d")), EFI_SUCCESS);
  });
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(m.client().GetVariable(u"FromDxe", kVendor).data, Bytes("d"));
  // The counterpart's copy was read from the same flash, so it holds what flash held as well.
  EXPECT_EQ(m.client().GetVariable(u"OnFlash", kVendor).data, Bytes("f"));
  // Writes stay in memory.
  ASSERT_EQ(m.client().SetVariable(u"MemoryOnly", kVendor, kNvBsRt, Bytes("m")), EFI_SUCCESS);
  m.Reset();
  m.machine().config().nvram_flags = 0;
  // With the flag cleared the main store comes from flash again. Neither the imported variable nor
  // the one written in memory may show up, since both would have had to be programmed to flash.
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(m.client().GetVariable(u"MemoryOnly", kVendor).status, EFI_NOT_FOUND);
  EXPECT_EQ(m.client().GetVariable(u"FromDxe", kVendor).status, EFI_NOT_FOUND);
}

TEST(VarstoreLifecycle, WithoutNvramHobTheMainStoreLivesInMemory) {
  host::MachineConfig config;
  config.nvram_hob = false;
  VarstoreMachine m(config);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(m.client().QueryVariableInfo(kNvBsRt).maximum_storage, 0x60000u);
  ASSERT_EQ(m.client().SetVariable(u"InMemory", kVendor, kNvBsRt, Bytes("m")), EFI_SUCCESS);
  EXPECT_EQ(m.client().GetVariable(u"InMemory", kVendor).data, Bytes("m"));
  // The counter is still zero after a boot and a successful non-volatile write, so neither of them
  // programmed the flash.
  EXPECT_EQ(m.machine().flash().counters().programs, 0u);
}

TEST(VarstoreLifecycle, DefaultsImageSuppliesValuesNotYetWritten) {
  host::MachineConfig config;
  // The first list holds the standard defaults and the second the manufacturing ones. Mode is in
  // both with different values, so reading it shows which set is consulted first, while Level is
  // in the standard set only.
  config.defaults_image = host::BuildDefaultsImage(
      {{u"Mode", kVendor, kNvBsRt, Bytes("standard")}, {u"Level", kVendor, kNvBs, Bytes("3")}},
      std::vector<host::DefaultVariable>{{u"Mode", kVendor, kNvBsRt, Bytes("factory")}});
  VarstoreMachine m(config);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  host::VariableValue mode = m.client().GetVariable(u"Mode", kVendor);
  EXPECT_EQ(mode.data, Bytes("standard"));
  EXPECT_EQ(mode.attributes, kNvBsRt);
  EXPECT_EQ(m.client().GetVariable(u"Level", kVendor).data, Bytes("3"));
  // Each set of defaults is also readable as a variable of its own, but the delete attempted
  // further down is refused as write-protected.
  EXPECT_EQ(m.client().GetVariable(u"StdDefaults", DefaultsGuid).status, EFI_SUCCESS);
  EXPECT_EQ(m.client().GetVariable(u"MfgDefaults", DefaultsGuid).status, EFI_SUCCESS);
  // A written value shadows the default until it is deleted; a default alone cannot be deleted.
  ASSERT_EQ(m.client().SetVariable(u"Mode", kVendor, kNvBsRt, Bytes("custom")), EFI_SUCCESS);
  EXPECT_EQ(m.client().GetVariable(u"Mode", kVendor).data, Bytes("custom"));
  // Deleting removes only the written value, so Mode goes from "custom" back to "standard". This
  // also leaves nothing written that could hide the factory value after the reset.
  ASSERT_EQ(m.client().SetVariable(u"Mode", kVendor, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(m.client().GetVariable(u"Mode", kVendor).data, Bytes("standard"));
  // Level was never written, so there is nothing to delete, even though reading it succeeds.
  EXPECT_EQ(m.client().SetVariable(u"Level", kVendor, 0, {}), EFI_NOT_FOUND);
  EXPECT_EQ(m.client().SetVariable(u"MfgDefaults", DefaultsGuid, 0, {}), EFI_WRITE_PROTECTED);
  // With the manufacturing flag the factory value comes first.
  m.Reset();
  m.machine().config().nvram_flags = SET_MFG_DEFAULTS;
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  // Mode is in both sets, and only the flag differs from the first boot, which returned
  // "standard".
  EXPECT_EQ(m.client().GetVariable(u"Mode", kVendor).data, Bytes("factory"));
}

// The same locked variable is written through four routes. The twin protocol, the runtime table
// and the communication buffer must respect the lock, while the standard SMM protocol may still
// write.
TEST(VarstoreLifecycle, ServiceTablesAndProtocolsAfterReadyToLock) {
  VarstoreMachine m;
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  ASSERT_EQ(m.client().SetVariable(u"Locked", kVendor, kNvBsRt, Bytes("1")), EFI_SUCCESS);
  ASSERT_EQ(m.client().RequestVariableLock(u"Locked", kVendor), EFI_SUCCESS);
  ASSERT_EQ(m.machine().SignalReadyToLock(), EFI_SUCCESS);
  VOID* standard = nullptr;
  VOID* twin = nullptr;
  ASSERT_EQ(m.platform().smm().protocols().Locate(&EFI_SMM_VARIABLE_PROTOCOL_GUID, &standard),
            EFI_SUCCESS);
  ASSERT_EQ(m.platform().smm().protocols().Locate(&VariableSmmGuid, &twin), EFI_SUCCESS);
  EFI_RUNTIME_SERVICES* runtime = m.platform().firmware().smm_runtime_services();
  CHAR16 name[] = u"Locked";
  EFI_GUID guid = kVendor;
  UINT8 value = '2';
  EXPECT_EQ(static_cast<SmmVariableInterface*>(twin)->SmmSetVariable(name, &guid, kNvBsRt, 1,
                                                                      &value),
            EFI_WRITE_PROTECTED);
  EXPECT_EQ(runtime->SetVariable(name, &guid, kNvBsRt, 1, &value), EFI_WRITE_PROTECTED);
  EXPECT_EQ(m.client().SetVariable(u"Locked", kVendor, kNvBsRt, Bytes("2")), EFI_WRITE_PROTECTED);
  // The standard protocol is tried last, so the refusals before it were met while the variable
  // still held "1".
  EXPECT_EQ(static_cast<SmmVariableInterface*>(standard)->SmmSetVariable(name, &guid, kNvBsRt, 1,
                                                                          &value),
            EFI_SUCCESS);
  EXPECT_EQ(m.client().GetVariable(u"Locked", kVendor).data, Bytes("2"));
  UINT8 out[4];
  UINTN size = sizeof(out);
  // The attributes pointer is optional in the runtime call, and null is passed here to cover that
  // case.
  EXPECT_EQ(runtime->GetVariable(name, &guid, nullptr, &size, out), EFI_SUCCESS);
  CHAR16 next[32] = {0};
  // The size is in bytes, so 32 characters give 64.
  UINTN nextSize = sizeof(next);
  EFI_GUID nextGuid{};
  EXPECT_EQ(runtime->GetNextVariableName(&nextSize, next, &nextGuid), EFI_SUCCESS);
  UINT64 maxStorage = 0, remaining = 0, maxSize = 0;
  EXPECT_EQ(runtime->QueryVariableInfo(kNvBsRt, &maxStorage, &remaining, &maxSize), EFI_SUCCESS);
  EXPECT_EQ(maxStorage, m.machine().config().nvram_size);
}

TEST(VarstoreLifecycle, SingleAreaWithoutSpareKeepsItsVariables) {
  host::MachineConfig config;
  config.spare_offset = std::nullopt;
  // The area runs from 0x10000 to 0x30000. This leaves flash on both sides of it, where a write at
  // a wrong offset would show.
  config.nvram_offset = 0x10000;
  config.nvram_size = 0x20000;
  VarstoreMachine m(config);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(m.client().QueryVariableInfo(kNvBsRt).maximum_storage, 0x20000u);
  ASSERT_EQ(m.client().SetVariable(u"Single", kVendor, kNvBsRt, Bytes("one")), EFI_SUCCESS);
  m.Reset();
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(m.client().GetVariable(u"Single", kVendor).data, Bytes("one"));
  // Nothing outside the area was touched.
  const uint8_t* flash = m.machine().flash().data();
  // Erased flash reads 0xFF, and this machine started with erased flash, so any other value
  // outside the area would come from a stray write.
  EXPECT_TRUE(std::all_of(flash, flash + 0x10000, [](uint8_t b) { return b == 0xFF; }));
  EXPECT_TRUE(std::all_of(flash + 0x30000, flash + m.machine().flash().size(),
                          [](uint8_t b) { return b == 0xFF; }));
}

TEST(VarstoreLifecycle, BootsOnACapturedFlashImage) {
  VarstoreMachine first;
  ASSERT_EQ(first.Boot(), EFI_SUCCESS);
  ASSERT_EQ(first.client().SetVariable(u"Captured", kVendor, kNvBsRt, Bytes("c")), EFI_SUCCESS);
  first.Reset();
  host::MachineConfig config;
  // The image is taken after the reset and given to a machine with its own state. The variable can
  // therefore only be found if everything needed to read it had reached flash.
  config.flash_image.emplace(first.machine().flash().data(),
                             first.machine().flash().data() + first.machine().flash().size());
  VarstoreMachine second(config);
  ASSERT_EQ(second.Boot(), EFI_SUCCESS);
  EXPECT_EQ(second.client().GetVariable(u"Captured", kVendor).data, Bytes("c"));
}

TEST(VarstoreLifecycle, WithoutBufferValidationTheDriverStartsButAnswersNoRequest) {
  host::MachineConfig config;
  config.comm_buffer_validation = false;
  VarstoreMachine m(config);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  // The entry succeeds, yet the request comes back with its own function number as the status, so
  // the handler left it unanswered.
  EXPECT_EQ(m.client().SetVariable(u"Ignored", kVendor, kNvBsRt, Bytes("x")), kCommSetVariable);
  // SMM callers are served all the same.
  EFI_RUNTIME_SERVICES* runtime = m.platform().firmware().smm_runtime_services();
  CHAR16 name[] = u"Direct";
  EFI_GUID guid = kVendor;
  UINT8 value = 1;
  // The runtime table is called directly with pointers and involves no communication buffer, so
  // the absent validation does not affect it.
  EXPECT_EQ(runtime->SetVariable(name, &guid, kNvBsRt, 1, &value), EFI_SUCCESS);
  UINTN size = 1;
  EXPECT_EQ(runtime->GetVariable(name, &guid, nullptr, &size, &value), EFI_SUCCESS);
}

}  // namespace
}  // namespace system_test
