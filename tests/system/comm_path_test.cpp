// The booted driver through the communication buffer only: the buffer rules as the operating
// system meets them, the lock phase, the runtime phase, and a caller that rewrites its buffer
// while the driver programs flash.
#include <algorithm>
#include <cstring>

#include "services/comm_buffer.h"
#include "system_fixture.h"
#include "tests/services/comm_layout_cases.h"

namespace system_test {
namespace {

using comm_layout::GetAt;
using comm_layout::PutAt;

class CommPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    ASSERT_EQ(m.client().SetVariable(u"Color", kVendor, kNvBsRt, Bytes("blue")), EFI_SUCCESS);
  }
  host::CommClient& c() { return m.client(); }
  VarstoreMachine m;
};

TEST_F(CommPathTest, MisalignedBufferStartsAtTheNextBoundary) {
  host::RawRequest r(host::BuildVariableRequest(kCommGetVariable, u"Color", kVendor, 0,
                                                std::vector<uint8_t>(4, 0)));
  r.misalignment = 4;
  ASSERT_EQ(c().Raw(r), EFI_SUCCESS);
  EXPECT_EQ(std::string(r.bytes.end() - 4, r.bytes.end()), "blue");
  // Declared without the four skipped bytes, the request is short by them.
  host::RawRequest shortened(host::BuildVariableRequest(kCommGetVariable, u"Color", kVendor, 0,
                                                        std::vector<uint8_t>(4, 0)));
  shortened.misalignment = 4;
  shortened.declared_size = shortened.bytes.size();
  EXPECT_EQ(c().Raw(shortened), EFI_INVALID_PARAMETER);
}

TEST_F(CommPathTest, EveryLayoutErrorIsRefusedAndChangesNothing) {
  ASSERT_EQ(c().SetVariable(u"Boot", kVendor, kBs, Bytes("b")), EFI_SUCCESS);
  for (const comm_layout::LayoutCase& layout : comm_layout::MalformedRequests(u"Color", kVendor)) {
    host::RawRequest r(layout.bytes);
    EXPECT_EQ(c().Raw(r), EFI_INVALID_PARAMETER) << layout.what;
  }
  host::VariableValue color = c().GetVariable(u"Color", kVendor);
  EXPECT_EQ(color.data, Bytes("blue"));
  EXPECT_EQ(color.attributes, kNvBsRt);
  // The 16-byte exit-boot-services request left the boot phase in place, and the refused lock
  // request locked nothing.
  EXPECT_EQ(c().GetVariable(u"Boot", kVendor).status, EFI_SUCCESS);
  EXPECT_EQ(c().SetVariable(u"Volatile", kVendor, kBsRt, Bytes("v")), EFI_SUCCESS);
  ASSERT_EQ(m.machine().SignalReadyToLock(), EFI_SUCCESS);
  EXPECT_EQ(c().SetVariable(u"Color", kVendor, kNvBsRt, Bytes("gray")), EFI_SUCCESS);
}

TEST_F(CommPathTest, SizeQueryReportsSizeAndAttributes) {
  // A DataSize-0 read of an existing variable.
  host::RawRequest sizeQuery(host::BuildVariableRequest(kCommGetVariable, u"Color", kVendor, 0, {}));
  EXPECT_EQ(c().Raw(sizeQuery), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(GetAt<uint64_t>(sizeQuery.bytes, 0x28), 4u);
  EXPECT_EQ(GetAt<uint32_t>(sizeQuery.bytes, 0x18), kNvBsRt);
  // The same room one short, and a name enumeration with too little room.
  host::RawRequest oneShort(host::BuildVariableRequest(kCommGetVariable, u"Color", kVendor, 0,
                                                       std::vector<uint8_t>(3, 0)));
  EXPECT_EQ(c().Raw(oneShort), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(GetAt<uint64_t>(oneShort.bytes, 0x28), 4u);
  host::NextName first = c().GetNextVariableName(u"", kVendor, 2);
  EXPECT_EQ(first.status, EFI_BUFFER_TOO_SMALL);
  EXPECT_GT(first.name_size, 2u);
}

TEST_F(CommPathTest, AtRuntimeBootTimeVariablesAreHiddenAndVolatileWritesRefused) {
  ASSERT_EQ(c().SetVariable(u"Boot", kVendor, kBs, Bytes("b")), EFI_SUCCESS);
  ASSERT_EQ(c().SetVariable(u"BootNv", kVendor, kNvBs, Bytes("n")), EFI_SUCCESS);
  m.machine().SignalExitBootServices();  // the counterpart's 8-byte request
  EXPECT_EQ(c().SetVariable(u"Volatile", kVendor, kBsRt, Bytes("v")), EFI_INVALID_PARAMETER);
  EXPECT_EQ(c().GetVariable(u"Boot", kVendor).status, EFI_NOT_FOUND);
  EXPECT_EQ(c().GetVariable(u"BootNv", kVendor).status, EFI_NOT_FOUND);
  std::vector<std::u16string> names;
  for (const host::NextName& n : c().AllNames()) names.push_back(n.name);
  EXPECT_EQ(std::find(names.begin(), names.end(), u"Boot"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), u"BootNv"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), u"Color"), names.end());
  EXPECT_EQ(c().GetVariable(u"Color", kVendor).data, Bytes("blue"));
  EXPECT_EQ(c().SetVariable(u"Color", kVendor, kNvBsRt, Bytes("gray")), EFI_SUCCESS);
  EXPECT_EQ(c().GetVariable(u"Color", kVendor).data, Bytes("gray"));
  // Sent again, the notification changes nothing further.
  EXPECT_EQ(c().ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(c().GetVariable(u"Color", kVendor).data, Bytes("gray"));
}

TEST_F(CommPathTest, LocksBeforeReadyToLockAreEnforcedAfterIt) {
  EXPECT_EQ(c().RequestVariableLock(u"Color", kVendor), EFI_SUCCESS);
  // Not yet enforced.
  EXPECT_EQ(c().SetVariable(u"Color", kVendor, kNvBsRt, Bytes("teal")), EFI_SUCCESS);
  ASSERT_EQ(m.machine().SignalReadyToLock(), EFI_SUCCESS);
  EXPECT_EQ(c().RequestVariableLock(u"Other", kVendor), EFI_ACCESS_DENIED);
  EXPECT_EQ(c().SetVariable(u"Color", kVendor, kNvBsRt, Bytes("pink")), EFI_WRITE_PROTECTED);
  EXPECT_EQ(c().SetVariable(u"Color", kVendor, 0, {}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(c().GetVariable(u"Color", kVendor).data, Bytes("teal"));
  EXPECT_EQ(c().SetVariable(u"Other", kVendor, kNvBsRt, Bytes("free")), EFI_SUCCESS);
}

TEST_F(CommPathTest, BufferRewrittenWhileFlashIsProgrammedChangesNothing) {
  // Each flash operation of the write gives the caller a chance to swap name, GUID, attributes
  // and sizes and to overwrite name and data.
  size_t rewrites = 0;
  c().set_during_request([&](uint8_t* request, size_t size) {
    ++rewrites;
    auto* header = reinterpret_cast<CommVariableHeader*>(request);
    header->VendorGuid = kOtherVendor;
    header->Attributes = kBsRt;
    header->NameSize = 2;
    header->DataSize = size;
    for (size_t i = sizeof(CommVariableHeader); i < size; ++i) request[i] = 'X';
  });
  m.machine().flash().set_program_hook([&] { c().RunDuringRequest(); });
  EXPECT_EQ(c().SetVariable(u"Victim", kVendor, kNvBsRt, Bytes("original")), EFI_SUCCESS);
  m.machine().flash().set_program_hook(nullptr);
  c().set_during_request(nullptr);
  EXPECT_GT(rewrites, 0u);
  host::VariableValue v = c().GetVariable(u"Victim", kVendor);
  EXPECT_EQ(v.data, Bytes("original"));
  EXPECT_EQ(v.attributes, kNvBsRt);
  EXPECT_EQ(c().GetVariable(u"Victim", kOtherVendor).status, EFI_NOT_FOUND);
  // And the value reached flash as it passed the checks.
  m.Reset();
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(c().GetVariable(u"Victim", kVendor).data, Bytes("original"));
}

// The handler checks its SMRAM copy of the header and works on it: a caller that rewrites the
// header once the checks passed (here at each SMRAM pool allocation, which comes first for the
// name copy) changes neither what is read, written or locked nor how much of the buffer is used.
TEST_F(CommPathTest, HeaderRewrittenAfterItsChecksChangesNothing) {
  c().set_during_request([](uint8_t* request, size_t size) {
    if (size < sizeof(CommVariableHeader)) return;
    uint64_t function = 0;
    std::memcpy(&function, request, sizeof(function));
    if (function == kCommRequestVariableLock) {
      auto* header = reinterpret_cast<CommNameHeader*>(request);
      header->NameSize = ~0ull - 1;
      header->VendorGuid = kOtherVendor;
      return;
    }
    auto* header = reinterpret_cast<CommVariableHeader*>(request);
    header->VendorGuid = kOtherVendor;
    header->Attributes = 0;
    header->NameSize = 0x7FFFFFFFFFFFFFFEull;
    header->DataSize = ~0ull;
  });
  m.platform().smram().set_pool_hook([this] { c().RunDuringRequest(); });
  EXPECT_EQ(c().SetVariable(u"Victim", kVendor, kNvBsRt, Bytes("original")), EFI_SUCCESS);
  host::VariableValue read = c().GetVariable(u"Color", kVendor, 16);
  EXPECT_EQ(read.status, EFI_SUCCESS);
  EXPECT_EQ(read.data, Bytes("blue"));
  EXPECT_EQ(c().RequestVariableLock(u"Victim", kVendor), EFI_SUCCESS);
  m.platform().smram().set_pool_hook(nullptr);
  c().set_during_request(nullptr);

  host::VariableValue victim = c().GetVariable(u"Victim", kVendor);
  EXPECT_EQ(victim.data, Bytes("original"));
  EXPECT_EQ(victim.attributes, kNvBsRt);
  EXPECT_EQ(c().GetVariable(u"Victim", kOtherVendor).status, EFI_NOT_FOUND);
  ASSERT_EQ(m.machine().SignalReadyToLock(), EFI_SUCCESS);
  EXPECT_EQ(c().SetVariable(u"Victim", kVendor, kNvBsRt, Bytes("changed")), EFI_WRITE_PROTECTED);
}

TEST_F(CommPathTest, QueryAndEnumeration) {
  host::VariableInfo info = c().QueryVariableInfo(kNvBsRt);
  EXPECT_EQ(info.status, EFI_SUCCESS);
  EXPECT_EQ(info.maximum_storage, m.machine().config().nvram_size);
  EXPECT_GT(info.remaining_storage, 0u);
  host::VariableInfo volatileInfo = c().QueryVariableInfo(kBsRt);
  EXPECT_EQ(volatileInfo.maximum_storage, 0x10000u);
  ASSERT_EQ(c().SetVariable(u"Second", kOtherVendor, kBsRt, Bytes("2")), EFI_SUCCESS);
  std::vector<std::u16string> names;
  for (const host::NextName& n : c().AllNames()) names.push_back(n.name);
  EXPECT_NE(std::find(names.begin(), names.end(), u"Color"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), u"Second"), names.end());
}

}  // namespace
}  // namespace system_test
