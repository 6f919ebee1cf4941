// The host's defaults image builder: record areas the store itself reads back.
#include <gtest/gtest.h>

#include "common/guids.h"
#include "host/defaults_image.h"
#include "store/variable_store.h"

namespace {

constexpr EFI_GUID kVendor = {0x0DEFA017, 0x0001, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};

VariableStore OpenArea(std::vector<uint8_t>& area) {
  VariableStore store{};
  store.Base = area.data();
  store.Size = area.size();
  store.Flags = kDefaultsStoreFlags;
  InitStore(&store);
  return store;
}

std::vector<uint8_t> ReadFrom(const VariableStore& store, const char16_t* name,
                              const EFI_GUID& guid, UINT32* attributes = nullptr) {
  std::vector<uint8_t> value(256);
  UINTN size = value.size();
  EFI_STATUS status = ReadFromStore(reinterpret_cast<const CHAR16*>(name), &guid, attributes,
                                    &size, value.data(), &store, nullptr);
  if (EFI_ERROR(status)) return {};
  value.resize(size);
  return value;
}

TEST(DefaultsImage, RecordAreaHoldsEveryVariableInLittleRoom) {
  std::vector<host::DefaultVariable> variables = {
      {u"Mode", kVendor, 7, {'s', 't', 'd'}},
      {u"Level", EFI_GLOBAL_VARIABLE, 3, {9}},
      {u"Empty", kVendor, 7, {}},
  };
  std::vector<uint8_t> area = host::BuildRecordArea(variables);
  EXPECT_LT(area.size(), 256u);
  VariableStore store = OpenArea(area);
  UINT32 attributes = 0;
  EXPECT_EQ(ReadFrom(store, u"Mode", kVendor, &attributes), (std::vector<uint8_t>{'s', 't', 'd'}));
  EXPECT_EQ(attributes, 7u);
  EXPECT_EQ(ReadFrom(store, u"Level", EFI_GLOBAL_VARIABLE), std::vector<uint8_t>{9});
  EXPECT_EQ(FindInStore(u"Empty", &kVendor, &store, nullptr) != nullptr, true);
  EXPECT_EQ(FindInStore(u"Mode", &EFI_GLOBAL_VARIABLE, &store, nullptr), nullptr);
}

TEST(DefaultsImage, FirmwareImageNestsTheTwoDefaultsStores) {
  std::vector<uint8_t> image = host::BuildDefaultsImage(
      {{u"Mode", kVendor, 7, {'s'}}}, std::vector<host::DefaultVariable>{{u"Mode", kVendor, 7, {'m'}}});
  VariableStore outer = OpenArea(image);
  VariableStore standard{};
  VariableStore manufacturing{};
  ASSERT_TRUE(OpenEmbeddedStore(kStdDefaultsName, &outer, &standard));
  ASSERT_TRUE(OpenEmbeddedStore(kMfgDefaultsName, &outer, &manufacturing));
  EXPECT_EQ(ReadFrom(standard, u"Mode", kVendor), std::vector<uint8_t>{'s'});
  EXPECT_EQ(ReadFrom(manufacturing, u"Mode", kVendor), std::vector<uint8_t>{'m'});
  std::vector<uint8_t> standardOnly = host::BuildDefaultsImage({{u"Mode", kVendor, 7, {'s'}}});
  VariableStore single = OpenArea(standardOnly);
  EXPECT_FALSE(OpenEmbeddedStore(kMfgDefaultsName, &single, &manufacturing));
}

}  // namespace
