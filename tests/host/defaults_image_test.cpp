// The host's record encoder and defaults image builder: byte-exact record areas, which the store
// itself reads back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/guids.h"
#include "host/defaults_image.h"
#include "host/nvar_encoder.h"
#include "store/variable_store.h"

namespace {

constexpr EFI_GUID kVendor = {0x0DEFA017, 0x0001, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};

// The returned store points into the caller's vector through Base, so the vector has to outlive
// the store and must not be resized while it is in use. Base, Size and Flags are set before
// InitStore, which works from them.
VariableStore OpenArea(std::vector<uint8_t>& area) {
  VariableStore store{};
  store.Base = area.data();
  store.Size = area.size();
  store.Flags = kDefaultsStoreFlags;
  InitStore(&store);
  return store;
}

// Returns an empty vector both when the read fails and when the stored value has no bytes. A test
// that must tell these apart has to call FindInStore instead. The buffer holds 256 bytes, and size
// goes in as that capacity and comes back as the value's length.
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

// Spaces may stand only between whole bytes: each step takes two characters, so a space inside a
// pair would shift the result. A lone last digit is dropped.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    unsigned byte = 0;
    std::sscanf(hex.c_str() + i, "%2x", &byte);
    out.push_back(static_cast<uint8_t>(byte));
    i += 2;
  }
  return out;
}

constexpr char kGlobalSlot[] = "61DFE48B CA93 D211 AA0D00E098032B8C";
// The GUID as it lies in memory: the first three fields are little-endian, so 0x0DEFA017 becomes
// 17A0EF0D, and the last eight bytes keep their order.
constexpr char kVendorSlot[] = "17A0EF0D 0100 0040 0102030405060708";

// Each area is the records back to back, then the GUID table with slot 0 last.
TEST(NvarEncoder, RecordAreasAreByteExact) {
  // The two bytes after the 4E564152 signature are the record's whole length, little-endian. For
  // Lang that is 0x13 = 19: a 10-byte header, 1 byte of GUID index, 5 of name with its terminator
  // and 3 of data. For db it is 0x3A = 58: 10 + 1 + 3 + 1, plus an extension of 1 + 40 + 2 = 43
  // bytes that ends in its own length, 2B00.
  struct Case {
    const char* what;
    std::vector<host::DefaultVariable> variables;
    std::string bytes;
  } cases[] = {
      {"single-byte name, GUID in slot 0, runtime access",
       {{u"Lang", EFI_GLOBAL_VARIABLE, 7, {0x65, 0x6E, 0x67}}},
       std::string("4E564152 1300 FFFFFF 83 00 4C616E6700 656E67") + kGlobalSlot},
      {"a second variable under the same GUID reuses its slot, a new GUID takes slot 1",
       {{u"A", EFI_GLOBAL_VARIABLE, 3, {}},
        {u"B", EFI_GLOBAL_VARIABLE, 3, {1}},
        {u"C", kVendor, 3, {}}},
       std::string("4E564152 0D00 FFFFFF 82 00 4100") + "4E564152 0E00 FFFFFF 82 00 4200 01" +
           "4E564152 0D00 FFFFFF 82 01 4300" + kVendorSlot + kGlobalSlot},
      {"a name with a character above 0xFF is stored in UCS-2; a hardware error record",
       {{u"\u0100x", kVendor, 0x0F, {9}}},
       std::string("4E564152 1200 FFFFFF A1 00 0001 7800 0000 09") + kVendorSlot},
      {"an authenticated variable carries the 43-byte extension, Freshness and KeyDigest zero",
       {{u"db", kVendor, 0x27, {5}}},
       std::string("4E564152 3A00 FFFFFF D3 00 646200 05 20") + std::string(80, '0') + "2B00" +
           kVendorSlot},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::BuildRecordArea(c.variables), FromHex(c.bytes)) << c.what;
  }
}

// Past 256 GUIDs a record carries its GUID inline, and the store still finds it.
TEST(NvarEncoder, TheTwoHundredFiftySeventhGuidGoesInline) {
  std::vector<host::DefaultVariable> variables;
  // The value is the index cut to one byte, so the last variable, index 256, holds 0.
  for (uint32_t i = 0; i < 257; ++i) {
    EFI_GUID guid = kVendor;
    guid.Data1 = i;
    variables.push_back({u"V", guid, 3, {static_cast<uint8_t>(i)}});
  }
  std::vector<uint8_t> area = host::BuildRecordArea(variables);
  constexpr size_t kIndexed = 10 + 1 + 2 + 1;
  // 256 records of 14 bytes each bring a 16-byte table slot. The last record has no slot, but its
  // 16-byte GUID replaces the 1-byte index, which adds 15: 7680 + 29 = 7709 bytes.
  ASSERT_EQ(area.size(), 256 * (kIndexed + 16) + kIndexed + 15);
  const uint8_t* last = area.data() + 256 * kIndexed;
  EXPECT_EQ(last[9], 0x86);  // valid, single-byte name, GUID inline
  EXPECT_EQ(std::memcmp(last + 10, &variables.back().guid, 16), 0);
  VariableStore store = OpenArea(area);
  EXPECT_EQ(ReadFrom(store, u"V", variables.back().guid), std::vector<uint8_t>{0});
  // Index 200 still goes through the GUID table, so both ways of finding a GUID are read back.
  EXPECT_EQ(ReadFrom(store, u"V", variables[200].guid), std::vector<uint8_t>{200});
}

// An area that already holds records and GUIDs is appended to, and a record that does not fit
// leaves it untouched.
TEST(NvarEncoder, AppendsToAnAreaAndRefusesWhatDoesNotFit) {
  std::vector<uint8_t> area(64, 0xFF);
  host::NvarAreaEncoder first(area.data(), area.size(), 0);
  ASSERT_TRUE(first.Add(u"A", kVendor, 3, {1}));
  // The second encoder gets nothing but the area, so its offset and GUID count have to come from
  // the bytes the first one wrote: one 14-byte record and one slot.
  host::NvarAreaEncoder again(area.data(), area.size(), 0);
  EXPECT_EQ(again.free_offset(), 14u);
  EXPECT_EQ(again.guid_count(), 1u);
  ASSERT_TRUE(again.Add(u"B", kVendor, 3, {2}));
  const std::vector<uint8_t> before = area;
  // Two records and one slot take 28 + 16 of the 64 bytes, leaving 20. This record needs 10 + 1 +
  // 5 + 10 = 26, and its new GUID another 16.
  EXPECT_FALSE(again.Add(u"Long", EFI_GLOBAL_VARIABLE, 3, std::vector<uint8_t>(10, 7)));
  EXPECT_EQ(area, before);
  VariableStore store = OpenArea(area);
  EXPECT_EQ(ReadFrom(store, u"B", kVendor), std::vector<uint8_t>{2});
}

TEST(DefaultsImage, RecordAreaHoldsEveryVariableInLittleRoom) {
  std::vector<host::DefaultVariable> variables = {
      {u"Mode", kVendor, 7, {'s', 't', 'd'}},
      {u"Level", EFI_GLOBAL_VARIABLE, 3, {9}},
      {u"Empty", kVendor, 7, {}},
  };
  std::vector<uint8_t> area = host::BuildRecordArea(variables);
  // The records take 19 + 18 + 17 bytes and the two GUIDs 32, 86 in all.
  EXPECT_LT(area.size(), 256u);
  VariableStore store = OpenArea(area);
  UINT32 attributes = 0;
  EXPECT_EQ(ReadFrom(store, u"Mode", kVendor, &attributes), (std::vector<uint8_t>{'s', 't', 'd'}));
  EXPECT_EQ(attributes, 7u);
  EXPECT_EQ(ReadFrom(store, u"Level", EFI_GLOBAL_VARIABLE), std::vector<uint8_t>{9});
  EXPECT_EQ(FindInStore(u"Empty", &kVendor, &store, nullptr) != nullptr, true);
  // Mode exists only under kVendor, so a lookup that matched the name alone would fail here.
  EXPECT_EQ(FindInStore(u"Mode", &EFI_GLOBAL_VARIABLE, &store, nullptr), nullptr);
}

TEST(DefaultsImage, FirmwareImageNestsTheTwoDefaultsStores) {
  // Both stores hold the same name and GUID with different values, so opening the wrong one shows
  // up in the value read.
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
  // Without a second list the image has no manufacturing store, and opening it must report false.
  EXPECT_FALSE(OpenEmbeddedStore(kMfgDefaultsName, &single, &manufacturing));
}

}  // namespace
