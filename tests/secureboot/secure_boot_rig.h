// What the end-to-end secure boot tests build on: the machine with its mode table
// (tests/support/secure_boot_machine.h) and the peers that make the signed updates (OpenSSL keys
// under tests/fixtures/secureboot, efitools run as a user runs them).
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
#include "tests/support/attributes.h"
#include "tests/support/secure_boot_machine.h"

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

using testsupport::Mode;
using testsupport::ModeName;
using testsupport::ModeRow;
using testsupport::ProgramFactoryVariable;
using testsupport::RowOf;
using testsupport::SecureBootMachine;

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
