// Fuzz target: signed writes of the key variables and a private variable through the
// communication buffer, with the signature service loaded. PK is enrolled with a key nothing can
// sign for, so no write of PK, KEK or a database may ever be accepted: the first byte picks the
// variable and the attributes, the rest is the data (descriptor, signature and payload).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/guids.h"
#include "host/client_machine.h"
#include "host/secure_boot_firmware.h"
#include "host/sigverify_driver.h"
#include "varstore/driver_entry.h"

namespace {

constexpr uint32_t kSigned = 0x27;
constexpr EFI_GUID kVendor = {0x5EC0B007, 0x0001, 0x4ABC, {1, 2, 3, 4, 5, 6, 7, 8}};

struct Target {
  const char16_t* name;
  const EFI_GUID* guid;
  bool keyVariable;
};
const Target kTargets[] = {
    {u"PK", &EFI_GLOBAL_VARIABLE, true},
    {u"KEK", &EFI_GLOBAL_VARIABLE, true},
    {u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, true},
    {u"dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID, true},
    {u"OsRecovery0001", &kVendor, true},
    {u"Private", &kVendor, false},
};
const uint32_t kAttributes[] = {kSigned, kSigned | 0x40, 0, kSigned & ~1u};

// An X.509 list whose entry is no certificate and no digest layout: it verifies nothing.
std::vector<uint8_t> UnusablePk() {
  std::vector<uint8_t> list(16 + 12);
  for (size_t i = 0; i < 16; ++i) list[i] = reinterpret_cast<const uint8_t*>(&EFI_CERT_X509_GUID)[i];
  const uint32_t entry = 16 + 40;
  const uint32_t size = 28 + entry;
  for (int i = 0; i < 4; ++i) {
    list[16 + i] = static_cast<uint8_t>(size >> (8 * i));
    list[24 + i] = static_cast<uint8_t>(entry >> (8 * i));
  }
  list.resize(size, 0x30);
  return list;
}

std::vector<uint8_t> UnsignedDescriptor(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out(16, 0);
  out[0] = 0xE9;  // 2025-01-01
  out[1] = 0x07;
  out[2] = 1;
  out[3] = 1;
  const uint8_t header[8] = {24, 0, 0, 0, 0x00, 0x02, 0xF1, 0x0E};
  out.insert(out.end(), header, header + 8);
  const auto* guid = reinterpret_cast<const uint8_t*>(&EFI_CERT_TYPE_PKCS7_GUID);
  out.insert(out.end(), guid, guid + 16);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

struct Booted : host::ClientMachine {
  Booted() {
    host::AddSecureBootFirmware(machine());
    host::AddSigverifyDriver(machine());
    machine().AddDriver("varstore_smm", VarstoreSmmEntry);
    Boot();
    if (client().SetVariable(u"PK", EFI_GLOBAL_VARIABLE, kSigned, UnsignedDescriptor(UnusablePk())) !=
        EFI_SUCCESS) {
      std::abort();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Booted* booted = new Booted();
  if (size == 0) return 0;
  const Target& target = kTargets[(data[0] & 0x0F) % (sizeof(kTargets) / sizeof(kTargets[0]))];
  const uint32_t attributes = kAttributes[(data[0] >> 4) & 3];
  const std::vector<uint8_t> body(data + 1, data + size);
  const EFI_STATUS status =
      booted->client().SetVariable(target.name, *target.guid, attributes, body);
  // Nothing can sign for this PK: a key variable must never take a write.
  if (target.keyVariable && status == EFI_SUCCESS) std::abort();
  return 0;
}
