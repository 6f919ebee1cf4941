// The booted driver through the communication buffer only: the buffer rules as the operating
// system meets them, the lock phase, the runtime phase, and a caller that rewrites its buffer
// while the driver programs flash.
#include <cstring>

#include "services/comm_buffer.h"
#include "system_fixture.h"

namespace system_test {
namespace {

template <typename T>
void PutAt(std::vector<uint8_t>& bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}
template <typename T>
T GetAt(const std::vector<uint8_t>& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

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

TEST_F(CommPathTest, LayoutErrorsOfEachCode) {
  // Odd NameSize and a name without its NUL, for a read and for a write.
  for (uint64_t code : {kCommGetVariable, kCommSetVariable}) {
    auto odd = host::BuildVariableRequest(code, u"Color", kVendor, kNvBsRt, Bytes("red!"));
    PutAt<uint64_t>(odd, 0x20, 11);
    PutAt<uint64_t>(odd, 0x28, 5);
    host::RawRequest oddRequest(odd);
    EXPECT_EQ(c().Raw(oddRequest), EFI_INVALID_PARAMETER);
    auto noNul = host::BuildVariableRequest(code, u"Color", kVendor, kNvBsRt, Bytes("red!"));
    noNul[48 + 10] = '!';
    host::RawRequest noNulRequest(noNul);
    EXPECT_EQ(c().Raw(noNulRequest), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(c().GetVariable(u"Color", kVendor).data, Bytes("blue"));
  // GetNextVariableName whose NameSize is not the request size minus 32.
  auto next = host::BuildNameRequest(kCommGetNextVariableName, u"", kVendor, 64);
  PutAt<uint64_t>(next, 8, 62);
  host::RawRequest nextRequest(next);
  EXPECT_EQ(c().Raw(nextRequest), EFI_INVALID_PARAMETER);
  // QueryVariableInfo with 48 bytes.
  host::RawRequest query(std::vector<uint8_t>(48, 0));
  PutAt(query.bytes, 0, kCommQueryVariableInfo);
  PutAt<uint32_t>(query.bytes, 8, kNvBsRt);
  EXPECT_EQ(c().Raw(query), EFI_INVALID_PARAMETER);
  // A DataSize-0 read of an existing variable: its size and attributes.
  host::RawRequest sizeQuery(host::BuildVariableRequest(kCommGetVariable, u"Color", kVendor, 0, {}));
  EXPECT_EQ(c().Raw(sizeQuery), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(GetAt<uint64_t>(sizeQuery.bytes, 0x28), 4u);
  EXPECT_EQ(GetAt<uint32_t>(sizeQuery.bytes, 0x18), kNvBsRt);
}

TEST_F(CommPathTest, ExitBootServicesNeedsExactlyEightBytes) {
  host::RawRequest sixteen(std::vector<uint8_t>(16, 0));
  PutAt(sixteen.bytes, 0, kCommExitBootServices);
  EXPECT_EQ(c().Raw(sixteen), EFI_INVALID_PARAMETER);
  // Still before runtime: volatile writes are allowed, boot-time variables visible.
  EXPECT_EQ(c().SetVariable(u"Boot", kVendor, kBs, Bytes("b")), EFI_SUCCESS);
  EXPECT_EQ(c().GetVariable(u"Boot", kVendor).status, EFI_SUCCESS);

  m.machine().SignalExitBootServices();  // the counterpart's 8-byte request
  EXPECT_EQ(c().SetVariable(u"Volatile", kVendor, kBsRt, Bytes("v")), EFI_INVALID_PARAMETER);
  EXPECT_EQ(c().GetVariable(u"Boot", kVendor).status, EFI_NOT_FOUND);
  EXPECT_EQ(c().GetVariable(u"Color", kVendor).data, Bytes("blue"));
  EXPECT_EQ(c().SetVariable(u"Color", kVendor, kNvBsRt, Bytes("gray")), EFI_SUCCESS);
  EXPECT_EQ(c().GetVariable(u"Color", kVendor).data, Bytes("gray"));
  EXPECT_EQ(c().ExitBootServices(), EFI_SUCCESS);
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
