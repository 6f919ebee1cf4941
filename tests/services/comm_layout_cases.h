// Malformed communication requests, one per layout rule of each function code, built around an
// existing variable. Every one must be answered with EFI_INVALID_PARAMETER and reach no service.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/efi_types.h"
#include "host/counterpart/comm_client.h"
#include "services/comm_buffer.h"
#include "tests/support/attributes.h"

namespace comm_layout {

// Little-endian fields of a request at byte offsets.
template <typename T>
void PutAt(std::vector<uint8_t>& bytes, size_t offset, T value) {
  // memcpy lets T sit at an unaligned offset. The vector is not grown, so it must already hold
  // offset + sizeof(value) bytes.
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}
template <typename T>
T GetAt(const std::vector<uint8_t>& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

struct LayoutCase {
  std::string what;
  std::vector<uint8_t> bytes;
};

// The get, set, next and lock cases are altered copies of well-formed requests, so a refusal can
// be traced to the rule named in the label.
inline std::vector<LayoutCase> MalformedRequests(const std::u16string& name, const EFI_GUID& guid) {
  std::vector<LayoutCase> cases;
  auto get =
      host::BuildVariableRequest(kCommGetVariable, name, guid, 0, std::vector<uint8_t>(8, 0));
  auto set = host::BuildVariableRequest(kCommSetVariable, name, guid, kNvBsRt, {1, 2});
  auto next = host::BuildNameRequest(kCommGetNextVariableName, u"", guid, 16);
  auto lock = host::BuildNameRequest(kCommRequestVariableLock, name, guid, 0);
  const size_t nameSize = offsetof(CommVariableHeader, NameSize);
  const size_t dataSize = offsetof(CommVariableHeader, DataSize);
  for (auto [code, base] : {std::pair{"get", get}, std::pair{"set", set}}) {
    std::string c = code;
    auto header = base;
    header.resize(48);
    cases.push_back({c + ": header only", header});
    // The byte taken from NameSize is given to DataSize, so their sum still fits the request. With
    // NameSize 4 and DataSize 8 the case sends 3 and 9.
    auto odd = base;
    PutAt<uint64_t>(odd, nameSize, GetAt<uint64_t>(base, nameSize) - 1);
    PutAt<uint64_t>(odd, dataSize, GetAt<uint64_t>(base, dataSize) + 1);
    cases.push_back({c + ": odd NameSize", odd});
    auto zero = base;
    PutAt<uint64_t>(zero, nameSize, 0);
    cases.push_back({c + ": NameSize 0", zero});
    auto beyond = base;
    // Two more than everything behind the 48-byte header: with 12 bytes there NameSize becomes 14,
    // which is even and so passes the parity rule.
    PutAt<uint64_t>(beyond, nameSize, base.size() - 48 + 2);
    cases.push_back({c + ": NameSize past the buffer", beyond});
    // 2^64 - 2 is even, and adding the 48-byte header to it wraps round to 46, so a check that
    // adds first would take it for a small size.
    auto wraps = base;
    PutAt<uint64_t>(wraps, nameSize, ~0ull - 1);
    cases.push_back({c + ": NameSize wraps", wraps});
    auto noNul = base;
    noNul[48 + GetAt<uint64_t>(base, nameSize) - 2] = 'x';
    cases.push_back({c + ": last character not NUL", noNul});
    auto shortData = base;
    PutAt<uint64_t>(shortData, dataSize, GetAt<uint64_t>(base, dataSize) - 1);
    cases.push_back({c + ": DataSize short of the buffer", shortData});
    auto hugeData = base;
    PutAt<uint64_t>(hugeData, dataSize, ~0ull);
    cases.push_back({c + ": DataSize wraps", hugeData});
  }
  auto nextHeader = next;
  nextHeader.resize(32);
  cases.push_back({"next: header only", nextHeader});
  auto nextSize = next;
  // 14 is even and smaller than the 16 passed to the builder, so the mismatch with the request
  // size is the rule at stake.
  PutAt<uint64_t>(nextSize, 8, 14);
  cases.push_back({"next: NameSize not the request size minus 32", nextSize});
  auto nextNoNul = next;
  for (size_t i = 32; i < nextNoNul.size(); ++i) nextNoNul[i] = 'a';
  cases.push_back({"next: no NUL in the name", nextNoNul});
  // NameSize 1 agrees with the 33-byte request, so the size match holds and the name is refused
  // for being too short to hold one character.
  auto nextOne = std::vector<uint8_t>(next.begin(), next.begin() + 33);
  PutAt<uint64_t>(nextOne, 8, 1);
  cases.push_back({"next: one-byte name", nextOne});
  auto lockHeader = lock;
  lockHeader.resize(32);
  cases.push_back({"lock: header only", lockHeader});
  auto lockOdd = lock;
  lockOdd.push_back(0);
  // NameSize follows the added byte, so it still equals the request size minus 32 and the odd
  // length is what is wrong.
  PutAt<uint64_t>(lockOdd, 8, lockOdd.size() - 32);
  cases.push_back({"lock: odd NameSize", lockOdd});
  auto lockSize = lock;
  PutAt<uint64_t>(lockSize, 8, lock.size() - 32 - 2);
  cases.push_back({"lock: NameSize not the request size minus 32", lockSize});
  auto lockNoNul = lock;
  lockNoNul[lockNoNul.size() - 2] = 'x';
  cases.push_back({"lock: last character not NUL", lockNoNul});
  std::vector<uint8_t> query(48, 0);
  PutAt(query, 0, kCommQueryVariableInfo);
  PutAt<uint32_t>(query, 8, kNvBsRt);
  cases.push_back({"query: 48-byte request", query});
  // Shrinking keeps the function code at 0 and the attributes at 8, so the two query cases differ
  // in length alone.
  query.resize(32);
  cases.push_back({"query: 32-byte request", query});
  std::vector<uint8_t> exit(16, 0);
  PutAt(exit, 0, kCommExitBootServices);
  cases.push_back({"exit-boot-services: 16-byte request", exit});
  std::vector<uint8_t> unknown(64, 0);
  PutAt<uint64_t>(unknown, 0, 0xC000000000000006ull);
  cases.push_back({"unknown function code", unknown});
  return cases;
}

}  // namespace comm_layout
