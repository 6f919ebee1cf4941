// secureboot audit: what is wrong with an image's secure boot and what mends it. The facts are read
// through the variable service (the mode variables, PK, KEK, db, dbx and their room) and the
// reference dbx update is tried on a copy of the flash; the rules that turn facts into findings are
// plain functions of those facts, so every rule can be tried on facts made up for it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/nvramctl/secureboot_commands.h"

namespace nvramctl {

// One X.509 certificate of PK, KEK or db, as the rules judge it.
struct AuditCertificate {
  std::string variable;  // "PK", "KEK", "db"
  std::string sha256;    // of the DER bytes, lower-case hex
  std::string subject_cn;
  std::string issuer_cn;
  std::string not_after;  // as OpenSSL prints it
  bool expired = false;
  bool rsa = false;
  int key_bits = 0;
};

// A signature entry compared by type and data (the owner does not count, as the service's own
// duplicate removal does not count it).
using SignatureEntryKey = std::pair<std::string, std::vector<uint8_t>>;

// The dbx update the image is held against.
struct ReferenceDbx {
  std::string name;             // the kept object's name or the file given
  std::string file_for_fix;     // what the fix command applies ("dbx.auth" after writing the kept one)
  bool kept = true;             // carried by the tool (the fix writes it out first)
  std::vector<uint8_t> update;  // the signed update; empty when only signature lists were given
  std::vector<std::pair<SignatureEntryKey, size_t>> entries;  // with each entry's size in a list
};

struct AuditFacts {
  bool pk_present = false;
  std::string mode;  // DeploymentModeNv, as `secureboot status` names it
  std::optional<uint8_t> setup_mode, secure_boot, audit_mode, deployed_mode;
  bool kek_present = false, db_present = false, dbx_present = false;
  std::vector<AuditCertificate> certificates;
  std::set<SignatureEntryKey> dbx_entries;
  std::vector<std::pair<std::string, std::string>> malformed;  // variable, what is wrong
  uint64_t kek_room = 0, pk_room = 0, dbx_room = 0, store_room = 0;
  // The reference update tried on a copy of the flash (absent without a signed update), and the
  // room dbx keeps afterwards.
  std::optional<WriteVerdict> reference_trial;
  uint64_t dbx_room_after_reference = 0;
};

enum class Severity { kInfo, kLow, kMedium, kHigh };
const char* SeverityName(Severity s);

// A kept object (or the reference file) the audit tries on a copy of the image for a fix.
struct FixTrial {
  std::string object;  // kept object name; empty for the reference file given
  Variable request;
};

struct Finding {
  std::string id;
  Severity severity = Severity::kInfo;
  std::string variable;  // where the evidence is
  std::string detail;    // the evidence
  std::string fix;       // the command or publisher's object that mends it
  std::optional<FixTrial> trial;
  std::string verdict;   // the dry-run verdict on the fix
};

// The findings of the facts, most severe first (the order of the rules within a severity).
// `image` is the image path as the fix commands name it.
std::vector<Finding> AuditFindings(const AuditFacts& facts, const ReferenceDbx& reference, const std::string& image);

// The certificate, read from DER; nothing when the bytes are not one.
std::optional<AuditCertificate> InspectCertificate(const std::string& variable, const uint8_t* der, size_t size);

}  // namespace nvramctl
