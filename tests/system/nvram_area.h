// New NVRAM area images as a firmware update brings them, and a look at the variables an image
// holds: for the tests of the store update protocol.
#pragma once

#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "common/endian.h"
#include "common/guids.h"
#include "host/store_descriptor.h"
#include "store/record_format.h"
#include "store/record_writer.h"
#include "store/store_ops.h"
#include "store/variable_store.h"
#include "tests/store/record_area.h"

namespace nvram_area {

constexpr UINTN kVolumeHeaderLength = 72;
constexpr UINT32 kRecordsStart = kVolumeHeaderLength + 24;
constexpr UINT8 kFreshlyInstalled = 0xF8;  // stored State of an area not yet taken into service

// A firmware volume of size bytes with the RAW record file spanning the rest, State as given,
// and the variables written in order.
inline std::vector<uint8_t> MakeArea(size_t size, const std::vector<AreaVariable>& variables,
                                     UINT8 storedState = kFreshlyInstalled) {
  std::vector<uint8_t> image(size, 0xFF);
  WriteLe64(image.data() + kFvLengthOffset, size);
  std::copy(kFvSignature, kFvSignature + 4, image.begin() + kFvSignatureOffset);
  WriteLe16(image.data() + kFvHeaderLengthOffset, kVolumeHeaderLength);
  WriteLe16(image.data() + kFvExtHeaderOffsetOffset, 0);
  const auto* name = reinterpret_cast<const uint8_t*>(&NvarStoreFileGuid);
  std::copy(name, name + 16, image.begin() + kVolumeHeaderLength);
  image[kVolumeHeaderLength + kFfsTypeOffset] = EFI_FV_FILETYPE_RAW;
  WriteLe24(image.data() + kVolumeHeaderLength + kFfsSizeOffset,
            static_cast<UINT32>(size - kVolumeHeaderLength));
  image[kVolumeHeaderLength + kFfsStateOffset] = storedState;
  FillRecordArea(&image, kRecordsStart, variables);
  return image;
}

// One live variable of an image: attributes, value and authentication state.
struct Held {
  UINT32 attributes = 0;
  std::vector<uint8_t> value;
  VariableAuthInfo auth{};
  bool operator==(const Held& other) const {
    return attributes == other.attributes && value == other.value &&
           std::memcmp(&auth, &other.auth, sizeof(auth)) == 0;
  }
};
inline void PrintTo(const Held& held, std::ostream* os) {
  *os << "{attributes 0x" << std::hex << held.attributes << ", " << std::dec << held.value.size()
      << " bytes, auth 0x" << std::hex << held.auth.AuthAttributes << " freshness "
      << held.auth.Freshness << std::dec << "}";
}
// A variable without authentication state as an image holds it (the non-volatile bit is part of
// every record's state).
inline Held Plain(UINT32 attributes, std::vector<uint8_t> value) {
  Held held;
  held.attributes = attributes;
  held.value = std::move(value);
  held.auth.AuthAttributes = attributes & EFI_VARIABLE_NON_VOLATILE;
  return held;
}
using Variables = std::map<std::pair<std::u16string, std::string>, Held>;

inline std::string GuidKey(const EFI_GUID& guid) {
  return std::string(reinterpret_cast<const char*>(&guid), sizeof(guid));
}

// Every live variable of the record area above headerSize.
inline Variables VariablesOf(uint8_t* image, size_t size, UINT32 headerSize = kRecordsStart) {
  MemoryStoreOps ops;
  InitMemoryStoreOps(&ops, nullptr, nullptr);
  VariableStore store = host::StoreOver(image, size, headerSize, STORE_NV, &ops.Ops);
  Variables all;
  for (NvarRecord* r = FirstVariable(&store); r != nullptr; r = NextVariable(r, &store)) {
    CHAR16 name[256];
    UINTN nameSize = sizeof(name);
    EFI_GUID guid;
    if (EFI_ERROR(CopyNameOut(r, &store, &nameSize, name, &guid))) continue;
    Held held;
    UINT8* data = nullptr;
    UINTN dataSize = 0;
    if (!GetVariableData(r, 0, &store, &data, &dataSize)) continue;
    held.value.assign(data, data + dataSize);
    (void)GetRecordAttributes(r, &store, &held.attributes);
    GetAuthInfo(r, &store, &held.auth);
    all[{std::u16string(name), GuidKey(guid)}] = held;
  }
  return all;
}

}  // namespace nvram_area
