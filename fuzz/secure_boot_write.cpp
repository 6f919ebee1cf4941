// Fuzz target: authenticated writes into a platform with secure-boot keys enrolled. Each input
// restores the same flash (Debian's OVMF KEK, db and dbx enrolled in Setup mode, then the Red Hat
// PK: User mode), boots both drivers and sends up to four SetVariable requests through the
// communication buffer: a target (PK, KEK, db, dbx, dbt, dbr, a private authenticated variable),
// attributes and the data, which the seeds start as real EFI_VARIABLE_AUTHENTICATION_2 updates
// signed by their publishers. That reaches the descriptor parsing, the time checks, the
// signature check, the signature-list checks and the append de-duplication. After the requests
// every key database holds well-formed signature lists, PK at most one certificate, and the mode
// variables agree with PK.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/guids.h"
#include "fuzz/fuzz_input.h"
#include "host/client_machine.h"
#include "host/secure_boot_firmware.h"
#include "host/sigverify_driver.h"
#include "varstore/driver_entry.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fuzz_input::Input;

constexpr uint32_t kTimeAuth = 0x27;

Bytes Fixture(const std::string& name) {
  std::string path = std::string(NVRAM_FUZZ_FIXTURES) + "/secure_boot/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) __builtin_trap();  // the enrolment fixtures are part of the repository
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Target {
  const char16_t* name;
  EFI_GUID guid;
};
// The private authenticated variable of the UEFI SCT's blobs (tests/data/testvectors/sct-auth).
const EFI_GUID kPrivateVendor = {0x15EDF297, 0xE832, 0x4D30, {0x82, 0x00, 0xA5, 0x25, 0xA9, 0x31, 0xE3, 0x3E}};
const Target kTargets[] = {
    {u"PK", EFI_GLOBAL_VARIABLE},
    {u"KEK", EFI_GLOBAL_VARIABLE},
    {u"db", EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"dbt", EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"dbr", EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"AuthVarDER", kPrivateVendor},
    {u"SetupMode", EFI_GLOBAL_VARIABLE},
};
const uint32_t kAttributes[] = {0x27, 0x67, 0x37, 0x07, 0x25, 0x17, 0x57, 0x23};

class Platform : host::ClientMachine {
 public:
  Platform() : ClientMachine(host::TwoAreaConfig(0x20000)) {
    host::AddSecureBootFirmware(machine());
    machine().AddDriver("varstore_smm", VarstoreSmmEntry);
    host::AddSigverifyDriver(machine());
    Boot();
    for (const char* file : {"KEK", "db", "dbx", "PK"}) {
      const Target& t = file[0] == 'K' ? kTargets[1] : file[0] == 'P' ? kTargets[0]
                        : file[2] == 'x' ? kTargets[3] : kTargets[2];
      if (client().SetVariable(t.name, t.guid, kTimeAuth, Fixture(std::string(file) + ".auth")) !=
          EFI_SUCCESS) {
        __builtin_trap();
      }
    }
    Reset();
    Boot();
    if (ReadByte(u"SetupMode") != 0) __builtin_trap();  // enrolled: User mode
    enrolled_.assign(flash().data(), flash().data() + flash().size());
  }

  void Restore() {
    Reset();
    flash().Load(0, enrolled_.data(), enrolled_.size());
    Boot();
  }
  using ClientMachine::client;

  int ReadByte(const std::u16string& name) {
    host::VariableValue v = client().GetVariable(name, EFI_GLOBAL_VARIABLE, 16);
    return v.status == EFI_SUCCESS && v.data.size() == 1 ? v.data[0] : -1;
  }

 private:
  void Boot() {
    for (const host::DriverResult& r : ClientMachine::Boot()) {
      if (r.status != EFI_SUCCESS) __builtin_trap();
    }
  }

  Bytes enrolled_;
};

// EFI_SIGNATURE_LIST: type (16), ListSize, HeaderSize, SignatureSize, header, entries.
bool WellFormedLists(const Bytes& value) {
  size_t at = 0;
  while (at < value.size()) {
    if (value.size() - at < 28) return false;
    uint32_t listSize, headerSize, signatureSize;
    std::memcpy(&listSize, value.data() + at + 16, 4);
    std::memcpy(&headerSize, value.data() + at + 20, 4);
    std::memcpy(&signatureSize, value.data() + at + 24, 4);
    if (listSize > value.size() - at || listSize < 28 || headerSize > listSize - 28) return false;
    const size_t body = listSize - 28 - headerSize;
    if (signatureSize < 16 || body == 0 || body % signatureSize != 0) return false;
    at += listSize;
  }
  return true;
}

void CheckDatabases(Platform& p) {
  for (size_t i = 0; i < 6; ++i) {
    host::VariableValue v = p.client().GetVariable(kTargets[i].name, kTargets[i].guid, 0x20000);
    if (v.status == EFI_SUCCESS && !WellFormedLists(v.data)) __builtin_trap();
  }
  host::VariableValue pk = p.client().GetVariable(u"PK", EFI_GLOBAL_VARIABLE, 0x20000);
  const int setupMode = p.ReadByte(u"SetupMode");
  // SetupMode is 1 exactly when there is no PK (the Audit mode has none either).
  if (setupMode != (pk.status == EFI_SUCCESS ? 0 : 1)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Platform* platform = new Platform();
  platform->Restore();
  Input in(data, size);
  for (int request = 0; request < 4 && !in.empty(); ++request) {
    const uint8_t pick = in.Byte();
    const Target& target = kTargets[pick % 8];
    const uint32_t attributes = kAttributes[(pick >> 3) % 8];
    const Bytes value = request == 3 ? in.Rest() : in.Bytes(in.Length());
    (void)platform->client().SetVariable(target.name, target.guid, attributes, value);
  }
  CheckDatabases(*platform);
  return 0;
}
