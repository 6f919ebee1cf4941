// The authentication gate while no verification service is bound: unauthenticated writes pass
// untouched, every write that asks for or meets an authenticated-write attribute is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../store/test_store_set.h"
#include "auth/authenticate_write.h"
#include "common/guids.h"
#include "services/read_services.h"
#include "services/set_variable.h"

namespace {

constexpr UINT32 kCount = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 kTime = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// Without a bound verification service (here: no secure boot state at all) only the writes that
// need no verification pass; a write that does not keep the stored variable's kind is refused
// before the service is even needed.
TEST(AuthenticateVariableWrite, PassesOnlyWritesWithoutAuthenticatedAttributes) {
  struct Case {
    UINT32 Requested;
    UINT32 Stored;  // AuthAttributes of the stored variable
    EFI_STATUS Expected;
  };
  const Case cases[] = {
      {kNvBsRt, 0, EFI_SUCCESS},
      {kNvBsRt, EFI_VARIABLE_NON_VOLATILE, EFI_SUCCESS},  // the store bit alone is no kind
      {kNvBsRt | EFI_VARIABLE_APPEND_WRITE, 0, EFI_SUCCESS},
      {0, 0, EFI_SUCCESS},
      {kNvBsRt | kTime, 0, EFI_UNSUPPORTED},
      {kNvBsRt | kCount, 0, EFI_UNSUPPORTED},
      {kNvBsRt, kTime, EFI_SECURITY_VIOLATION},
      {kNvBsRt, kCount | EFI_VARIABLE_NON_VOLATILE, EFI_SECURITY_VIOLATION},
      {0, kTime, EFI_UNSUPPORTED},  // an unsigned delete of a signed variable
  };
  const EFI_GUID guid = kVendorGuidA;
  for (const Case& c : cases) {
    UINT8 bytes[4] = {1, 2, 3, 4};
    AuthenticatedWriteRequest write = {.Name = u"Var",
                                       .Guid = &guid,
                                       .Attributes = c.Requested,
                                       .Data = bytes,
                                       .DataSize = sizeof(bytes),
                                       .ExistingData = bytes,
                                       .ExistingSize = sizeof(bytes)};
    VariableAuthInfo info = {};
    info.AuthAttributes = c.Stored;
    info.Freshness = 77;
    VariableAuthInfo before = info;
    EXPECT_EQ(AuthenticateVariableWrite(nullptr, &write, &info), c.Expected)
        << std::hex << c.Requested << " " << c.Stored;
    EXPECT_EQ(write.Data, static_cast<VOID*>(bytes));
    EXPECT_EQ(write.DataSize, sizeof(bytes));
    EXPECT_EQ(std::memcmp(&info, &before, sizeof(info)), 0);
  }
  AuthenticatedWriteRequest write = {.Name = u"Var", .Guid = &guid, .Attributes = kNvBsRt};
  VariableAuthInfo info = {};
  EXPECT_EQ(AuthenticateVariableWrite(nullptr, &write, nullptr), EFI_INVALID_PARAMETER);
  write.Name = nullptr;
  EXPECT_EQ(AuthenticateVariableWrite(nullptr, &write, &info), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AuthenticateVariableWrite(nullptr, nullptr, &info), EFI_INVALID_PARAMETER);
}

class GateInTheWritePath : public ::testing::Test {
 protected:
  GateInTheWritePath() : t(TestStoreSetOptions{}) {}
  EFI_STATUS Set(const char16_t* name, UINT32 attributes, std::vector<uint8_t> data) {
    std::u16string n = name;
    EFI_GUID guid = kVendorGuidA;
    return SetVariableDispatch(&t.service, n.data(), &guid, attributes, data.size(),
                               data.empty() ? nullptr : data.data());
  }
  bool Exists(const char16_t* name, std::vector<uint8_t>* value = nullptr) {
    std::u16string n = name;
    EFI_GUID guid = kVendorGuidA;
    std::vector<uint8_t> buffer(256);
    UINTN size = buffer.size();
    if (ReadVariable(&t.service, n.data(), &guid, nullptr, &size, buffer.data()) != EFI_SUCCESS) {
      return false;
    }
    buffer.resize(size);
    if (value != nullptr) *value = buffer;
    return true;
  }
  TestStoreSet t;
};

TEST_F(GateInTheWritePath, SignedWritesAndWritesToSignedVariablesAreNotStored) {
  const UINTN used = static_cast<UINTN>(t.Main()->FreePtr - t.Main()->Base);
  EXPECT_EQ(Set(u"Signed", kNvBsRt | kTime, {1, 2}), EFI_UNSUPPORTED);
  EXPECT_FALSE(Exists(u"Signed"));
  EXPECT_EQ(static_cast<UINTN>(t.Main()->FreePtr - t.Main()->Base), used);

  // A variable stored as time-based authenticated (as the copy engine or an update leaves it).
  ASSERT_EQ(t.Write(t.Main(), u"Stored", kVendorGuidA, kNvBsRt | kTime, {5}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Stored", kNvBsRt, {6}), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(u"Stored", 0, {}), EFI_SECURITY_VIOLATION);
  std::vector<uint8_t> value;
  ASSERT_TRUE(Exists(u"Stored", &value));
  EXPECT_EQ(value, std::vector<uint8_t>{5});

  // Damage to the record's extension that erases its kind does not open the variable.
  NvarRecord* record = FindInStore(u"Stored", &kVendorGuidA, t.Main(), nullptr);
  ASSERT_NE(record, nullptr);
  UINT8* extension = reinterpret_cast<UINT8*>(record) + RecordSize(record) - RecordExtSize(record);
  extension[0] = 0;
  EXPECT_EQ(Set(u"Stored", kNvBsRt, {6}), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(u"Stored", 0, {}), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(Exists(u"Stored"));

  EXPECT_EQ(Set(u"Plain", kNvBsRt, {7}), EFI_SUCCESS);
  EXPECT_TRUE(Exists(u"Plain"));
}

}  // namespace
