// A machine that boots sigverify_smm beside varstore_smm, with the platform firmware that publishes
// the secure-boot mode variables before the SMM drivers load, and the peers that make the signed
// updates (OpenSSL keys under tests/fixtures/secureboot, efitools run as a user runs them).
// Everything reaches the variable service through the communication buffer.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/efi_status.h"
#include "common/guids.h"
#include "host/client_machine.h"
#include "host/driver_images.h"
#include "host/secure_boot_firmware.h"
#include "host/sigverify_driver.h"
#include "host/store_descriptor.h"
#include "store/record_format.h"
#include "store/record_writer.h"
#include "store/store_ops.h"
#include "store/variable_store.h"
#include "tests/support/attributes.h"
#include "varstore/driver_entry.h"

namespace sbtest {

using Bytes = std::vector<uint8_t>;

// The owner GUID the test platform puts on its own signature-list entries.
inline constexpr const char* kOwner = "5A1E5A1E-5EC0-4B00-8000-00000000000A";

inline constexpr uint32_t kTimeAuth = kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
inline constexpr uint32_t kTimeAuthAppend = kTimeAuth | EFI_VARIABLE_APPEND_WRITE;

inline std::string StatusText(EFI_STATUS status) {
  const char* name = StatusName(status);
  return name != nullptr ? name : std::to_string(status);
}

// ---- the mode table the operating system reads ----

enum class Mode : uint8_t { User = 0, Setup = 1, Audit = 2, Deployed = 3 };

struct ModeRow {
  uint8_t audit_mode;
  uint8_t deployed_mode;
  uint8_t setup_mode;
  uint8_t secure_boot;
};

inline ModeRow RowOf(Mode mode) {
  static constexpr ModeRow kRows[] = {{0, 0, 0, 1}, {0, 0, 1, 0}, {1, 0, 1, 0}, {0, 1, 0, 1}};
  return kRows[static_cast<uint8_t>(mode)];
}

inline const char* ModeName(Mode mode) {
  static const char* kNames[] = {"User", "Setup", "Audit", "Deployed"};
  return kNames[static_cast<uint8_t>(mode)];
}

// Writes a variable record straight into the NVRAM area in service, as the factory programs an
// image before the first boot (used for DeploymentModeNv, which no caller may write), or as an
// older image left a record (with its authentication state `auth`).
inline void ProgramFactoryVariable(host::Machine& machine, const std::u16string& name,
                                   const EFI_GUID& guid, uint32_t attributes, const Bytes& value,
                                   const VariableAuthInfo* auth = nullptr) {
  const host::MachineConfig& config = machine.config();
  constexpr uint32_t kHeaderSize = 0x48 + 0x18;  // volume header with its block map, file header
  constexpr size_t kStateOffset = 0x48 + 23;     // the State byte of the area's file header
  constexpr uint8_t kInService = 0xF0;
  uint64_t offset = config.nvram_offset;
  if (config.spare_offset && machine.flash().data()[*config.spare_offset + kStateOffset] == kInService &&
      machine.flash().data()[offset + kStateOffset] != kInService) {
    offset = *config.spare_offset;
  }
  Bytes area(machine.flash().data() + offset, machine.flash().data() + offset + config.nvram_size);
  MemoryStoreOps ops;
  InitMemoryStoreOps(&ops, nullptr, nullptr);
  VariableStore store =
      host::StoreOver(area.data(), area.size(), kHeaderSize, STORE_NV, &ops.Ops);
  ScanStoreEnd(&store);
  ASSERT_EQ(WriteNewRecord(&store, {.Name = name.c_str(),
                                    .Guid = &guid,
                                    .Attributes = attributes,
                                    .Data = value.data(),
                                    .DataSize = value.size(),
                                    .AuthInfo = auth}),
            EFI_SUCCESS);
  machine.flash().Load(offset, area.data(), area.size());
}

// A machine with both SMM drivers (the verifier loads after the variable driver, which finds it
// through the protocol notification) and the platform firmware that publishes the mode variables
// from the persistent mode before the SMM drivers load.
class SecureBootMachine : public host::ClientMachine {
 public:
  explicit SecureBootMachine(host::MachineConfig config = {}) : ClientMachine(std::move(config)) {
    host::AddSecureBootFirmware(machine());
    host::AddVarstoreDriver(machine());  // linked in, or the image when NVRAM_DRIVER_IMAGES says
    host::AddSigverifyDriver(machine());
  }

  // Boots; every driver must start.
  void Boot() {
    for (const host::DriverResult& r : TryBoot()) {
      ASSERT_EQ(r.status, EFI_SUCCESS) << r.name << " did not start";
    }
  }
  std::vector<host::DriverResult> TryBoot() { return ClientMachine::Boot(); }
  void Reboot() {
    Reset();
    Boot();
  }

  // The first boot of a platform shipped in Setup mode: the area is formatted by a first start,
  // then the factory stores DeploymentModeNv = Setup.
  void BootFactorySetupMode() {
    Boot();
    Reset();
    ProgramFactoryVariable(machine(), u"DeploymentModeNv", DeploymentModeNvGuid, 7,
                           {static_cast<uint8_t>(Mode::Setup)});
    Boot();
  }

  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                 const Bytes& data) {
    return client().SetVariable(name, guid, attributes, data);
  }
  std::optional<Bytes> Get(const std::u16string& name, const EFI_GUID& guid) {
    host::VariableValue v = client().GetVariable(name, guid, 0x40000);
    if (v.status != EFI_SUCCESS) return std::nullopt;
    return v.data;
  }
  host::VariableValue Read(const std::u16string& name, const EFI_GUID& guid) {
    return client().GetVariable(name, guid, 0x40000);
  }
  // Programs and erases the flash has seen.
  uint64_t FlashWrites() { return flash().counters().programs + flash().counters().erases; }
  uint8_t Byte(const std::u16string& name, const EFI_GUID& guid = EFI_GLOBAL_VARIABLE) {
    std::optional<Bytes> v = Get(name, guid);
    EXPECT_TRUE(v && v->size() == 1) << "the one-byte variable is missing or of another size";
    return v && !v->empty() ? (*v)[0] : 0xEE;
  }

  // The mode variables, the persistent mode and PK agree with the mode; SecureBoot reads what
  // the firmware set at this boot (no transition writes it).
  void ExpectMode(Mode mode, uint8_t secureBoot, const std::string& where) {
    SCOPED_TRACE(where + " (expected mode " + ModeName(mode) + ")");
    ModeRow row = RowOf(mode);
    EXPECT_EQ(Byte(u"SetupMode"), row.setup_mode);
    EXPECT_EQ(Byte(u"AuditMode"), row.audit_mode);
    EXPECT_EQ(Byte(u"DeployedMode"), row.deployed_mode);
    EXPECT_EQ(Byte(u"SecureBoot"), secureBoot);
    std::optional<Bytes> persistent = Get(u"DeploymentModeNv", DeploymentModeNvGuid);
    bool pkExpected = mode == Mode::User || mode == Mode::Deployed;
    if (persistent) {
      EXPECT_EQ(*persistent, Bytes{static_cast<uint8_t>(mode)});
    } else {
      EXPECT_EQ(mode, pkExpected ? Mode::User : Mode::Setup)
          << "without DeploymentModeNv the platform is in User mode with PK, Setup mode without";
    }
    host::VariableValue pk = Read(u"PK", EFI_GLOBAL_VARIABLE);
    EXPECT_EQ(pk.status == EFI_SUCCESS, pkExpected) << "PK reads " << StatusText(pk.status);
    if (pk.status == EFI_SUCCESS) EXPECT_EQ(pk.attributes, kTimeAuth);
  }
};

// ---- files and peers ----

inline std::filesystem::path DataPath(const std::string& relative) {
  return std::filesystem::path(NVRAM_TEST_DATA_DIR) / relative;
}
inline std::filesystem::path FixturePath(const std::string& name) {
  return std::filesystem::path(NVRAM_SOURCE_DIR) / "tests/fixtures/secureboot" / name;
}

inline Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "missing test data: " << path;
    return {};
  }
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// efitools and OpenSSL as a platform owner runs them, in a scratch directory of their own.
class Efitools {
 public:
  Efitools() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string leaf = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name()
                                       : "efitools";
    for (char& c : leaf) {
      if (c == '/') c = '_';
    }
    dir_ = std::filesystem::path(NVRAM_TEST_WORK_DIR) / "secureboot" /
           (leaf + "." + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }

  const std::filesystem::path& dir() const { return dir_; }

  // cert-to-efi-sig-list of a PEM certificate (fixture name or path).
  Bytes SigList(const std::string& cert) { return Make("cert-to-efi-sig-list -g " + std::string(kOwner), cert); }
  // cert-to-efi-hash-list: the SHA-256 of the certificate's TBS part, for dbx.
  Bytes HashList(const std::string& cert) {
    return Make("cert-to-efi-hash-list -g " + std::string(kOwner) + " -s 256", cert);
  }
  // A DER certificate as PEM (efitools reads PEM).
  std::string Pem(const std::filesystem::path& der) {
    std::string out = (dir_ / (der.stem().string() + ".pem")).string();
    Run("openssl x509 -inform DER -in " + Q(der.string()) + " -out " + Q(out));
    return out;
  }

  // sign-efi-sig-list: the authenticated update of `variable` carrying `payload`, signed with the
  // fixture key `signer` at `timestamp` ("YYYY-MM-DD HH:MM:SS"; empty: the tool takes the clock),
  // for APPEND_WRITE when `append`.
  Bytes Sign(const std::string& variable, const Bytes& payload, const std::string& signer,
             const std::string& timestamp, bool append = false) {
    std::string in = Fresh("payload.esl");
    WriteFile(in, payload);
    std::string out = Fresh(variable + ".auth");
    std::string when = timestamp.empty() ? "" : " -t " + Q(timestamp);
    Run("sign-efi-sig-list" + std::string(append ? " -a" : "") + when + " -k " +
        Q(FixturePath(signer + ".key").string()) + " -c " + Q(FixturePath(signer + ".crt").string()) +
        " " + variable + " " + Q(in) + " " + Q(out));
    return ReadFile(out);
  }

 private:
  static std::string Q(const std::string& word) { return "'" + word + "'"; }

  std::string Fresh(const std::string& name) {
    return (dir_ / (std::to_string(++serial_) + "-" + name)).string();
  }

  Bytes Make(const std::string& command, const std::string& cert) {
    std::string path = cert.find('/') == std::string::npos ? FixturePath(cert + ".crt").string() : cert;
    std::string out = Fresh("list.esl");
    Run(command + " " + Q(path) + " " + Q(out));
    return ReadFile(out);
  }

  void Run(const std::string& command) {
    std::string log = (dir_ / "last.log").string();
    int rc = std::system((command + " > " + Q(log) + " 2>&1").c_str());
    std::ifstream in(log);
    std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(rc, 0) << "peer command failed (efitools and openssl are in "
                        "scripts/debian-packages.txt): "
                     << command << "\n" << output;
  }

  std::filesystem::path dir_;
  int serial_ = 0;
};

// ---- signature lists ----

struct SigEntry {
  std::array<uint8_t, 16> type;
  std::array<uint8_t, 16> owner;
  Bytes data;
  // Two entries are the same signature when type and data agree; the owner does not count.
  bool SameSignature(const SigEntry& other) const {
    return type == other.type && data == other.data;
  }
};

// Every entry of a value made of EFI_SIGNATURE_LISTs; fails on a malformed value.
inline std::vector<SigEntry> Entries(const Bytes& value) {
  std::vector<SigEntry> entries;
  size_t at = 0;
  auto u32 = [&](size_t o) {
    uint32_t v;
    std::memcpy(&v, value.data() + o, 4);
    return v;
  };
  while (at < value.size()) {
    if (value.size() - at < 28) {
      ADD_FAILURE() << "a list header cut short at " << at;
      break;
    }
    uint32_t listSize = u32(at + 16), headerSize = u32(at + 20), sigSize = u32(at + 24);
    if (listSize < 28 + headerSize || listSize > value.size() - at || sigSize < 16 ||
        (listSize - 28 - headerSize) % sigSize != 0) {
      ADD_FAILURE() << "a malformed list at " << at;
      break;
    }
    for (size_t e = at + 28 + headerSize; e < at + listSize; e += sigSize) {
      SigEntry entry;
      std::memcpy(entry.type.data(), value.data() + at, 16);
      std::memcpy(entry.owner.data(), value.data() + e, 16);
      entry.data.assign(value.begin() + e + 16, value.begin() + e + sigSize);
      entries.push_back(entry);
    }
    at += listSize;
  }
  return entries;
}

inline bool Contains(const std::vector<SigEntry>& entries, const SigEntry& entry) {
  for (const SigEntry& e : entries) {
    if (e.SameSignature(entry)) return true;
  }
  return false;
}

// The payload of an EFI_VARIABLE_AUTHENTICATION_2 update (what follows the descriptor).
inline Bytes PayloadOf(const Bytes& update) {
  uint32_t length;
  std::memcpy(&length, update.data() + 16, 4);
  return Bytes(update.begin() + 16 + length, update.end());
}

}  // namespace sbtest
