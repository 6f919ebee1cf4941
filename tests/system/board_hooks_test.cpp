// The board's variable rules as the operating system meets them through the communication
// buffer: DmiArray's size, the deletions of StdDefaults and Setup, the network-stack switch and
// the one-time crash forensic capture with the diagnostic producers of the simulated machine,
// well-behaved and not.
#include <cstring>
#include <string>

#include "platform_hooks/board_hook_state.h"
#include "platform_hooks/board_write_hooks.h"
#include "platform_hooks/network_stack_hook.h"
#include "services/hidden_variables.h"
#include "services/set_variable.h"
#include "varstore/composition.h"
#include "system_fixture.h"

namespace system_test {
namespace {

// Drives the board's hooks from the caller's side: a test boots a simulated machine, sends
// SetVariable and GetVariable requests through its CommClient, and judges a hook by the returned
// status and by what reads back. The hook tables themselves are inspected once, for their order.
// Some rules remember state for a whole boot, so tests reset and boot again, or build a new
// machine, to start from a known phase, while non-volatile variables survive the reset. For the
// crash capture, producers have to be in the diagnostic table before the write of the crash
// record, since that write runs them.
std::vector<uint8_t> Filled(size_t size, uint8_t value) { return std::vector<uint8_t>(size, value); }

// The board's write hooks close the write list, after every other rule, in this order; the
// network-stack override reads right after the hidden-variable filter.
TEST(BoardHookPlaces, InTheDriversLists) {
  // The list is closed by a null entry, so its length is counted first and the board's hooks are
  // then addressed from the end. Rules added in the middle of the list leave these checks valid.
  size_t end = 0;
  while (SetVariableHooks[end] != nullptr) ++end;
  // Has to stop the test on failure: with fewer than four entries `end - 4` would wrap around.
  // Five also keeps entry 0 apart from the last four.
  ASSERT_GE(end, 5u);
  EXPECT_EQ(SetVariableHooks[0], &HiddenWriteFilter);
  EXPECT_EQ(SetVariableHooks[end - 4], &DmiArrayWriteHook);
  EXPECT_EQ(SetVariableHooks[end - 3], &SetupWriteHook);
  EXPECT_EQ(SetVariableHooks[end - 2], &BsodCaptureHook);
  EXPECT_EQ(GetVariableHooks[0], &HiddenReadFilter);
  EXPECT_EQ(GetVariableHooks[1], &NetworkStackReadHook);
  // Pins the end of the read list: no more than three read hooks run.
  EXPECT_EQ(GetVariableHooks[3], nullptr);
}

// Boots one machine per test, and a failed boot ends the test before its body runs. The client is
// fetched from the machine at every `c()` call, so a test can reset and boot again and carry on
// with the same expression.
class BoardHooksTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(m.Boot(), EFI_SUCCESS); }
  host::CommClient& c() { return m.client(); }
  VarstoreMachine m;
};

TEST_F(BoardHooksTest, DmiArrayIsOnlyWrittenWhole) {
  struct Case {
    const char* what;
    std::u16string name;
    EFI_GUID guid;
    uint32_t attributes;
    size_t size;
    EFI_STATUS expected;
  };
  // Row order matters. The refused rows run while DmiArray does not exist yet, so the two
  // deletions must answer write-protected rather than not found. The 1280-byte row then creates
  // the variable that is checked after the loop.
  const std::vector<Case> cases = {
      {"1279 bytes", u"DmiArray", DmiArrayGuid, kNvBsRt, 1279, EFI_WRITE_PROTECTED},
      {"1281 bytes", u"DmiArray", DmiArrayGuid, kNvBsRt, 1281, EFI_WRITE_PROTECTED},
      {"1 byte", u"DmiArray", DmiArrayGuid, kNvBs, 1, EFI_WRITE_PROTECTED},
      {"a deletion by size", u"DmiArray", DmiArrayGuid, kNvBsRt, 0, EFI_WRITE_PROTECTED},
      {"a deletion by attributes", u"DmiArray", DmiArrayGuid, 0, 0, EFI_WRITE_PROTECTED},
      {"1280 bytes", u"DmiArray", DmiArrayGuid, kNvBsRt, 1280, EFI_SUCCESS},
      {"1280 bytes, other attributes", u"DmiArray2", DmiArrayGuid, kNvBs, 1280, EFI_SUCCESS},
      {"another name", u"DmiArray2", DmiArrayGuid, kNvBs, 16, EFI_SUCCESS},
      {"another GUID", u"DmiArray", kVendor, kNvBs, 16, EFI_SUCCESS},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A size of 0 gives an empty vector, which makes the request a deletion.
    EXPECT_EQ(c().SetVariable(k.name, k.guid, k.attributes, Filled(k.size, 0x5D)), k.expected);
  }
  // The whole value written above survives every refused write and deletion.
  EXPECT_EQ(c().SetVariable(u"DmiArray", DmiArrayGuid, kNvBsRt, {}), EFI_WRITE_PROTECTED);
  host::VariableValue dmi = c().GetVariable(u"DmiArray", DmiArrayGuid);
  EXPECT_EQ(dmi.status, EFI_SUCCESS);
  EXPECT_EQ(dmi.data, Filled(1280, 0x5D));
  // Reading again after a reboot shows that the value reached flash and was not just held in
  // memory.
  m.Reset();
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(c().GetVariable(u"DmiArray", DmiArrayGuid).data, Filled(1280, 0x5D));
}

TEST_F(BoardHooksTest, StdDefaultsDeletionsSucceedAndDeleteNothing) {
  // The variable exists under kVendor only as far as this test writes it, so the DefaultsGuid pass
  // also shows that a deletion aimed at another GUID reports success.
  for (const EFI_GUID& guid : {kVendor, DefaultsGuid}) {
    ASSERT_EQ(c().SetVariable(u"StdDefaults", kVendor, kNvBs, Bytes("x")), EFI_SUCCESS);
    EXPECT_EQ(c().SetVariable(u"StdDefaults", guid, 0, {}), EFI_SUCCESS);
    EXPECT_EQ(c().SetVariable(u"StdDefaults", guid, kNvBs, {}), EFI_SUCCESS);
    // Attributes of 0 make this a deletion even though data is passed; the "z" must not be stored.
    EXPECT_EQ(c().SetVariable(u"StdDefaults", guid, 0, Bytes("z")), EFI_SUCCESS);
  }
  // Six deletion requests have been answered with success by now, and the value is still the "x"
  // from the loop.
  EXPECT_EQ(c().GetVariable(u"StdDefaults", kVendor).data, Bytes("x"));
  // An append is an ordinary write.
  EXPECT_EQ(c().SetVariable(u"StdDefaults", kVendor, kNvBs | EFI_VARIABLE_APPEND_WRITE,
                            Bytes("y")),
            EFI_SUCCESS);
  EXPECT_EQ(c().GetVariable(u"StdDefaults", kVendor).data, Bytes("xy"));
  // The rule is about the name only: StdDefaults2 deletes as usual.
  ASSERT_EQ(c().SetVariable(u"StdDefaults2", kVendor, kNvBs, Bytes("x")), EFI_SUCCESS);
  EXPECT_EQ(c().SetVariable(u"StdDefaults2", kVendor, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(c().GetVariable(u"StdDefaults2", kVendor).status, EFI_NOT_FOUND);
}

TEST_F(BoardHooksTest, DeletingSetupDropsTheMemoryTypeVariablesAndKeepsEverythingVisible) {
  struct Case {
    const char* what;
    EFI_GUID guid;
    uint32_t attributes;
    std::vector<uint8_t> data;
    bool drops;
  };
  const std::vector<Case> cases = {
      {"deleted by size", SetupVariableGuid, kNvBsRt, {}, true},
      {"deleted by attributes and size", SetupVariableGuid, 0, {}, true},
      {"rewritten, not deleted", SetupVariableGuid, kNvBsRt, Bytes("s2"), false},
      {"Setup under another GUID", kVendor, kNvBsRt, {}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The previous case ended in the runtime phase, which only a new boot leaves. Variables in
    // flash survive the reset, so the writes below put every value back, including those the
    // previous case dropped.
    m.Reset();
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    ASSERT_EQ(c().SetVariable(u"Setup", k.guid, kNvBsRt, Bytes("s")), EFI_SUCCESS);
    ASSERT_EQ(c().SetVariable(u"MemoryTypeInformation", PlatformGlobalVariableGuid, kNvBsRt,
                              Bytes("m")),
              EFI_SUCCESS);
    ASSERT_EQ(c().SetVariable(u"PreviousMemoryTypeInformation", PlatformGlobalVariableGuid,
                              kNvBsRt, Bytes("p")),
              EFI_SUCCESS);
    // A control: the same name under another GUID must survive the deletion of Setup, which shows
    // that the drop matches name and GUID together.
    ASSERT_EQ(c().SetVariable(u"MemoryTypeInformation", kVendor, kNvBsRt, Bytes("o")),
              EFI_SUCCESS);
    ASSERT_EQ(c().SetVariable(u"BootTimeOnly", kVendor, kNvBs, Bytes("b")), EFI_SUCCESS);

    EXPECT_EQ(c().SetVariable(u"Setup", k.guid, k.attributes, k.data), EFI_SUCCESS);
    const EFI_STATUS dropped = k.drops ? EFI_NOT_FOUND : EFI_SUCCESS;
    EXPECT_EQ(c().GetVariable(u"MemoryTypeInformation", PlatformGlobalVariableGuid).status,
              dropped);
    EXPECT_EQ(c().GetVariable(u"PreviousMemoryTypeInformation", PlatformGlobalVariableGuid).status,
              dropped);
    EXPECT_EQ(c().GetVariable(u"MemoryTypeInformation", kVendor).status, EFI_SUCCESS);
    // With the runtime-only view off, a boot-time variable stays readable after exit-boot-services.
    ASSERT_EQ(c().ExitBootServices(), EFI_SUCCESS);
    // Stays last in the case, because the switch to runtime cannot be undone without a reset.
    // BootTimeOnly lacks runtime access, so it is normally hidden here; it stays readable in the
    // two cases that really delete Setup.
    EXPECT_EQ(c().GetVariable(u"BootTimeOnly", kVendor).status, k.drops ? EFI_SUCCESS : EFI_NOT_FOUND);
  }
}

// Neither memory type variable is written here. Finding nothing to drop must not turn into an
// error for the caller or stop Setup itself from being deleted.
TEST_F(BoardHooksTest, DeletingSetupWithoutTheMemoryTypeVariablesStillDeletesSetup) {
  ASSERT_EQ(c().SetVariable(u"Setup", SetupVariableGuid, kNvBsRt, Bytes("s")), EFI_SUCCESS);
  EXPECT_EQ(c().SetVariable(u"Setup", SetupVariableGuid, kNvBsRt, {}), EFI_SUCCESS);
  EXPECT_EQ(c().GetVariable(u"Setup", SetupVariableGuid).status, EFI_NOT_FOUND);
}

// NetworkStackVar through GetVariable: the HOB asks for the stack, the machine's state may
// decline for the whole boot, and the read otherwise keeps the caller's view of a failure.
TEST(BoardHooksNetworkStack, ReadOverride) {
  // The first byte is the one the override turns into 1; the 0x05 behind it must come through
  // unchanged. A read is therefore {0x01, 0x05} when overridden and {0x00, 0x05} when not.
  const std::vector<uint8_t> stored = {0x00, 0x05};
  struct Case {
    const char* what;
    std::optional<uint8_t> hob;
    std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> extra_hobs;
    std::vector<std::tuple<std::u16string, EFI_GUID, std::vector<uint8_t>>> state;
    std::vector<uint8_t> expected;
  };
  // Only a HOB byte of exactly 1 asks for the stack; 0 and 2 leave the stored value alone. A state
  // variable declines only with the right name and GUID and a single byte of 1, so {0} and {1, 1}
  // both leave the override active.
  const std::vector<Case> cases = {
      {"HOB asks", 1, {}, {}, {0x01, 0x05}},
      {"no HOB", std::nullopt, {}, {}, stored},
      {"HOB byte 0", 0, {}, {}, stored},
      {"HOB byte 2", 2, {}, {}, stored},
      {"HOB too short to hold the byte", std::nullopt, {{NetworkStackHobGuid, {1, 1, 1, 1}}}, {},
       stored},
      {"in setup", 1, {}, {{u"InSetup", SetupStateGuid, {1}}}, stored},
      {"in serial-over-LAN", 1, {}, {{u"InSol", SolStateGuid, {1}}}, stored},
      {"setup state 0", 1, {}, {{u"InSetup", SetupStateGuid, {0}}}, {0x01, 0x05}},
      {"setup state of two bytes", 1, {}, {{u"InSetup", SetupStateGuid, {1, 1}}}, {0x01, 0x05}},
      {"InSetup under another GUID", 1, {}, {{u"InSetup", kVendor, {1}}}, {0x01, 0x05}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    host::MachineConfig config;
    config.network_stack = k.hob;
    config.extra_hobs = k.extra_hobs;
    VarstoreMachine m(config);
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    ASSERT_EQ(m.client().SetVariable(u"NetworkStackVar", NetworkStackVarGuid, kNvBsRt, stored),
              EFI_SUCCESS);
    for (const auto& [name, guid, value] : k.state) {
      // The state has to be in place before the first read of NetworkStackVar, which is where it
      // is looked at. It is written without the non-volatile attribute, as state of this boot.
      ASSERT_EQ(m.client().SetVariable(name, guid, kBsRt, value), EFI_SUCCESS);
    }
    host::VariableValue v = m.client().GetVariable(u"NetworkStackVar", NetworkStackVarGuid);
    EXPECT_EQ(v.status, EFI_SUCCESS);
    EXPECT_EQ(v.attributes, kNvBsRt);
    EXPECT_EQ(v.data, k.expected);
    // The stored value is never changed by the override.
    m.Reset();
    config.network_stack.reset();
    config.extra_hobs.clear();
  }
}

// The stored byte stays 0 throughout, so a read of 1 means overridden and 0 means declined or
// ended. The expected sequence is 1, then 0 once InSol is set, 0 after InSol is deleted, 1 after a
// reboot, and 0 at runtime.
TEST(BoardHooksNetworkStack, ADeclineLastsTheBootAndRuntimeEndsTheOverride) {
  host::MachineConfig config;
  config.network_stack = 1;
  VarstoreMachine m(config);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  host::CommClient& c = m.client();
  ASSERT_EQ(c.SetVariable(u"NetworkStackVar", NetworkStackVarGuid, kNvBsRt, {0}), EFI_SUCCESS);
  EXPECT_EQ(c.GetVariable(u"NetworkStackVar", NetworkStackVarGuid).data, std::vector<uint8_t>{1});
  ASSERT_EQ(c.SetVariable(u"InSol", SolStateGuid, kBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(c.GetVariable(u"NetworkStackVar", NetworkStackVarGuid).data, std::vector<uint8_t>{0});
  ASSERT_EQ(c.SetVariable(u"InSol", SolStateGuid, 0, {}), EFI_SUCCESS);
  // InSol is gone, yet the answer remains the stored 0: the decline is remembered and not worked
  // out anew from the variable at each read.
  EXPECT_EQ(c.GetVariable(u"NetworkStackVar", NetworkStackVarGuid).data, std::vector<uint8_t>{0});

  // A new boot overrides again, until exit-boot-services.
  m.Reset();
  // The reset clears the remembered decline, while NetworkStackVar is non-volatile and needs no
  // second write.
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  host::CommClient& fresh = m.client();
  EXPECT_EQ(fresh.GetVariable(u"NetworkStackVar", NetworkStackVarGuid).data,
            std::vector<uint8_t>{1});
  ASSERT_EQ(fresh.ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(fresh.GetVariable(u"NetworkStackVar", NetworkStackVarGuid).data,
            std::vector<uint8_t>{0});
}

TEST(BoardHooksNetworkStack, AFailedReadGivesTheOrdinaryAnswer) {
  host::MachineConfig config;
  config.network_stack = 1;
  VarstoreMachine m(config);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  host::CommClient& c = m.client();
  // The HOB asks for the stack, but the override changes a value that was read and does not make
  // up a missing variable.
  EXPECT_EQ(c.GetVariable(u"NetworkStackVar", NetworkStackVarGuid).status, EFI_NOT_FOUND);
  ASSERT_EQ(c.SetVariable(u"NetworkStackVar", NetworkStackVarGuid, kNvBsRt, {0, 0, 0}),
            EFI_SUCCESS);
  // The last argument is the room offered for data. Two bytes cannot hold three, so the caller
  // gets the ordinary error with the needed size of 3.
  host::VariableValue small = c.GetVariable(u"NetworkStackVar", NetworkStackVarGuid, 2);
  EXPECT_EQ(small.status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.data_size, 3u);
  host::VariableValue sized = c.GetVariable(u"NetworkStackVar", NetworkStackVarGuid, 0);
  EXPECT_EQ(sized.status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(sized.data_size, 3u);
  // With exactly enough room the read succeeds, and only then is the first byte replaced: {0, 0,
  // 0} reads as {1, 0, 0}.
  EXPECT_EQ(c.GetVariable(u"NetworkStackVar", NetworkStackVarGuid, 3).data,
            (std::vector<uint8_t>{1, 0, 0}));
}

// --- The crash forensic capture ----------------------------------------------------------------

const std::vector<uint8_t> kHeader = [] {
  // `sizeof` counts the terminating null, so the header is 24 characters plus one zero byte, 25 in
  // all.
  const char text[] = "ZEL Package BSOD handler";
  return std::vector<uint8_t>(text, text + sizeof(text));
}();

// What the test producers append; each producer is a plain function, as firmware's would be.
void Append(UINT8** cursor, UINTN* remaining, const std::string& text) {
  // Cuts the text to the room left, so a full buffer takes nothing. Cursor and remaining then move
  // by the same amount, which keeps their sum at the buffer's end; this is the bookkeeping the
  // misbehaving producers below break.
  size_t n = std::min<size_t>(text.size(), *remaining);
  std::memcpy(*cursor, text.data(), n);
  *cursor += n;
  *remaining -= n;
}
EFI_STATUS EFIAPI Dual(UINT8** main, UINTN* mainLeft, UINT8** second, UINTN* secondLeft) {
  Append(main, mainLeft, "M35");
  Append(second, secondLeft, "S35");
  return EFI_SUCCESS;
}
// The two characters are template arguments because a table slot takes a plain function, which has
// no state to carry them. Each pair yields its own function.
template <char A, char B>
EFI_STATUS EFIAPI Writer(UINT8** cursor, UINTN* remaining) {
  Append(cursor, remaining, std::string{A, B});
  return EFI_SUCCESS;
}
// Puts the index it was called with in front of "30", so index 0 gives "030". One digit is enough
// for indexes 0 to 9.
EFI_STATUS EFIAPI Indexed(UINTN index, UINT8** cursor, UINTN* remaining) {
  Append(cursor, remaining, std::string(1, static_cast<char>('0' + index)) + "30");
  return EFI_SUCCESS;
}
// Fills the buffer up to the last `leave` bytes.
UINTN g_leave = 0;
// `g_leave` must not exceed the room left, or the unsigned subtraction wraps to a huge length.
EFI_STATUS EFIAPI FillUp(UINT8** cursor, UINTN* remaining) {
  Append(cursor, remaining, std::string(*remaining - g_leave, 'F'));
  return EFI_SUCCESS;
}
// The producer under test for the misbehaving cases.
std::function<void(UINT8**, UINTN*)> g_faulty;
// Bridges a plain function slot to whatever `g_faulty` holds. It must be set before the capture
// runs, since calling an empty std::function throws.
EFI_STATUS EFIAPI Faulty(UINT8** cursor, UINTN* remaining) {
  g_faulty(cursor, remaining);
  return EFI_SUCCESS;
}

class ForensicCaptureTest : public BoardHooksTest {
 protected:
  host::DiagnosticTable& table() { return m.platform().diagnostics(); }
  // The room of 0x8000 has to hold a completely filled dump; with less, a full one would answer
  // with a size error instead of its data.
  host::VariableValue Dump(const std::u16string& name) {
    return c().GetVariable(name, ForensicDumpGuid, 0x8000);
  }
  bool Captured() { return c().GetVariable(u"BsodQuorixFlag", BsodFlagGuid).status == EFI_SUCCESS; }
  std::vector<uint8_t> HeaderPlus(const std::string& text) {
    std::vector<uint8_t> bytes = kHeader;
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
  }
};

TEST_F(ForensicCaptureTest, WithoutProducersTheDumpHoldsTheHeaderOnly) {
  EXPECT_EQ(c().SetVariable(u"BugCheckCode", kVendor, kNvBsRt, Bytes("7E")), EFI_SUCCESS);
  host::VariableValue flag = c().GetVariable(u"BsodQuorixFlag", BsodFlagGuid);
  EXPECT_EQ(flag.status, EFI_SUCCESS);
  EXPECT_EQ(flag.attributes, kNvBsRt);
  EXPECT_EQ(flag.data, std::vector<uint8_t>{1});
  host::VariableValue main = Dump(u"BsodForensicDump2");
  EXPECT_EQ(main.attributes, kNvBsRt);
  EXPECT_EQ(main.data, kHeader);
  // No producer wrote to the second buffer, so no variable is created for it.
  EXPECT_EQ(Dump(u"BsodForensicDump").status, EFI_NOT_FOUND);
  EXPECT_EQ(c().GetVariable(u"BugCheckCode", kVendor).data, Bytes("7E"));

  // Once per boot: the second crash record is only written itself.
  ASSERT_EQ(c().SetVariable(u"BsodForensicDump2", ForensicDumpGuid, 0, {}), EFI_SUCCESS);
  // Both traces of the first capture are removed, so a second capture would show by bringing them
  // back.
  ASSERT_EQ(c().SetVariable(u"BsodQuorixFlag", BsodFlagGuid, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(c().SetVariable(u"BugCheckCode", kVendor, kNvBsRt, Bytes("7F")), EFI_SUCCESS);
  EXPECT_FALSE(Captured());
  EXPECT_EQ(Dump(u"BsodForensicDump2").status, EFI_NOT_FOUND);
  EXPECT_EQ(c().GetVariable(u"BugCheckCode", kVendor).data, Bytes("7F"));
}

TEST(ForensicCaptureNames, OnlyTheTwoPrefixesWithDataCapture) {
  struct Case {
    std::u16string name;
    std::vector<uint8_t> data;
    bool captures;
  };
  // The refused names sit right next to the accepted ones: one letter short, a different case, or
  // a letter in front. The last row has a matching name but no data, which is a deletion and no
  // crash record.
  const std::vector<Case> cases = {
      {u"BugCheckCode", {1}, true},        {u"BugCheckCodeExtra", {1}, true},
      {u"HardwareForensic", {1}, true},    {u"HardwareForensicLog", {1}, true},
      {u"BugCheck", {1}, false},           {u"BugCheckCod", {1}, false},
      {u"bugCheckCode", {1}, false},       {u"HardwareForensi", {1}, false},
      {u"XBugCheckCode", {1}, false},      {u"BugCheckCode", {}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name.begin(), k.name.end()) + (k.data.empty() ? " (empty)" : ""));
    // A new machine per name is needed: the capture runs once per boot, and its flag is
    // non-volatile, so a shared machine would carry one case's result into the next.
    VarstoreMachine m;
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    (void)m.client().SetVariable(k.name, kOtherVendor, kNvBsRt, k.data);
    EXPECT_EQ(m.client().GetVariable(u"BsodQuorixFlag", BsodFlagGuid).status == EFI_SUCCESS,
              k.captures);
  }
}

TEST_F(ForensicCaptureTest, ProducersAppendInTheirOrder) {
  // The slots are filled in a different order from the one expected below, so the result shows the
  // capture's own order and not that of registration.
  table().SetSlot(kDiagnosticSlotWriter36, Writer<'3', '6'>);
  table().SetSlot(kDiagnosticSlotWriter34, Writer<'3', '4'>);
  table().SetSlot(kDiagnosticSlotWriter33, Writer<'3', '3'>);
  table().SetSlot(kDiagnosticSlotIndexedWriter, Indexed);
  table().SetSlot(kDiagnosticSlotWriter37, Writer<'3', '7'>);
  table().SetSlot(kDiagnosticSlotDualWriter, Dual);
  // Slots the capture does not use are never called.
  table().SetSlot(31, FillUp);
  table().SetSlot(38, FillUp);
  ASSERT_EQ(c().SetVariable(u"HardwareForensicA", kVendor, kNvBs, {1}), EFI_SUCCESS);
  // Reads as M35, 37, 030, 33, 34, 36: the dual writer, writer 37, the indexed writer called once
  // with index 0, then writers 33, 34 and 36.
  EXPECT_EQ(Dump(u"BsodForensicDump2").data, HeaderPlus("M3537030333436"));
  // The second dump carries no header, just what the dual writer put there.
  EXPECT_EQ(Dump(u"BsodForensicDump").data, Bytes("S35"));
}

TEST_F(ForensicCaptureTest, AProducerThatFillsTheBufferExactlyIsKept) {
  // The global keeps its value between tests in one process, so it is set here and not assumed to
  // be 0.
  g_leave = 0;
  table().SetSlot(kDiagnosticSlotWriter33, FillUp);
  table().SetSlot(kDiagnosticSlotWriter36, Writer<'3', '6'>);  // no room left: appends nothing
  ASSERT_EQ(c().SetVariable(u"BugCheckCode", kVendor, kNvBs, {1}), EFI_SUCCESS);
  host::VariableValue main = Dump(u"BsodForensicDump2");
  ASSERT_EQ(main.data.size(), kForensicBufferSize);
  EXPECT_EQ(std::vector<uint8_t>(main.data.begin(), main.data.begin() + 25), kHeader);
  // A final 'F' shows that writer 36 was cut to nothing and did not overwrite the end.
  EXPECT_EQ(main.data.back(), 'F');
}

// A producer whose report does not add up, or that writes past the room it was given, is
// dropped: the dump holds what the others appended, the later producers still run from the
// right place, and nothing is read or written outside the buffers.
TEST_F(ForensicCaptureTest, AMisbehavingProducerIsDropped) {
  struct Case {
    const char* what;
    UINTN leave;  // room the filler before the faulty producer leaves
    std::function<void(UINT8**, UINTN*)> faulty;
  };
  // An honest report keeps cursor plus remaining at the buffer's end. "Remaining grows" shifts
  // that sum by 4. "Cursor moved back" keeps the sum, but points into bytes written earlier. The
  // two overrunning rows report consistent numbers, so the stray bytes themselves are the only
  // sign.
  const std::vector<Case> cases = {
      {"remaining grows", 0x100,
       [](UINT8** cursor, UINTN* remaining) {
         *cursor += 2;
         *remaining += 2;
       }},
      {"remaining wraps", 0x100, [](UINT8**, UINTN* remaining) { *remaining = ~UINTN{0}; }},
      {"cursor past the end", 0x100,
       [](UINT8** cursor, UINTN* remaining) {
         *cursor += *remaining + 16;
         *remaining = 0;
       }},
      {"cursor moved back", 0x100,
       [](UINT8** cursor, UINTN* remaining) {
         *cursor -= 8;
         *remaining += 8;
       }},
      {"cursor elsewhere", 0x100,
       [](UINT8** cursor, UINTN* remaining) {
         // Static, so the pointer handed back still refers to a live array after the lambda
         // returns.
         static UINT8 elsewhere[0x200];
         *cursor = elsewhere;
         *remaining = sizeof(elsewhere);
       }},
      {"wrote past the room it had, reported the end", 0x10,
       [](UINT8** cursor, UINTN* remaining) {
         // With 0x10 bytes left this writes 0x50, then reports exactly the 0x10 it was entitled
         // to.
         std::memset(*cursor, 'X', *remaining + 0x40);
         *cursor += *remaining;
         *remaining = 0;
       }},
      {"wrote past the room it had, reported nothing", 0x10,
       [](UINT8** cursor, UINTN* remaining) { std::memset(*cursor, 'X', *remaining + 1); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    m.Reset();
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    g_leave = k.leave;
    g_faulty = k.faulty;
    // The filler runs first and leaves `k.leave` bytes, the faulty producer runs in that room, and
    // writer 36 runs last to show where the capture resumed.
    table().SetSlot(kDiagnosticSlotWriter33, FillUp);
    table().SetSlot(kDiagnosticSlotWriter34, Faulty);
    table().SetSlot(kDiagnosticSlotWriter36, Writer<'3', '6'>);
    ASSERT_EQ(c().SetVariable(u"BugCheckCode", kVendor, kNvBs, {1}), EFI_SUCCESS);
    host::VariableValue main = Dump(u"BsodForensicDump2");
    ASSERT_EQ(main.status, EFI_SUCCESS);
    // Header and filler take everything but `k.leave` bytes, and writer 36 adds two. With 0x10
    // left, the dump is 14 bytes shorter than the buffer.
    ASSERT_EQ(main.data.size(), kForensicBufferSize - k.leave + 2);
    // The last filler byte is followed directly by "36", so nothing of the faulty producer was
    // kept between them.
    EXPECT_EQ(std::string(main.data.end() - 3, main.data.end()), "F36");
    EXPECT_EQ(Dump(u"BsodForensicDump").status, EFI_NOT_FOUND);
    // The driver goes on serving.
    EXPECT_EQ(c().SetVariable(u"After", kVendor, kNvBs, {1}), EFI_SUCCESS);
  }
}

}  // namespace
}  // namespace system_test
