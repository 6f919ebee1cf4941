/*
 * Collects the secure-boot state through a MachineSession into one JSON object and turns that
 * object into text in a separate step. SecureBootStatus reads the mode, the one-byte mode
 * variables and the remaining storage, then passes that storage figure to DatabaseJson for each
 * key database. There a value is walked list by list and entry by entry, with certificates parsed
 * by ReadCertificateFacts. SecureBootStatusText has no session and works from the JSON alone, so a
 * key renamed or dropped in the first step must change in the second too.
 */
#include "tools/nvramctl/secureboot_status.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <memory>

#include <openssl/evp.h>

#include "auth/secure_boot_state.h"
#include "common/guid.h"
#include "common/guids.h"
#include "store/record_format.h"
#include "tools/nvramctl/data_parse.h"
#include "tools/nvramctl/guid_alias.h"
#include "tools/nvramctl/request_runner.h"
#include "tools/nvramctl/secureboot_objects.h"
#include "tools/nvramctl/signature_list_decode.h"
#include "tools/nvramctl/stored_timestamps.h"
#include "tools/nvramctl/text_util.h"
#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

namespace {

using Json = nlohmann::ordered_json;

// The type GUID takes 16 bytes, followed by three 32-bit sizes read at offsets 16, 20 and 24: 16 +
// 12 = 28.
constexpr size_t kListHeaderSize = 28;
constexpr size_t kOwnerSize = 16;
constexpr uint32_t kKeyQuery = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                               EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

struct Database {
  const char16_t* name;
  const EFI_GUID* guid;
};
constexpr Database kDatabases[] = {
    {u"PK", &EFI_GLOBAL_VARIABLE},
    {u"KEK", &EFI_GLOBAL_VARIABLE},
    {u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"dbt", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"dbr", &EFI_IMAGE_SECURITY_DATABASE_GUID},
};
const char16_t* const kModeVariables[] = {u"SetupMode", u"AuditMode", u"DeployedMode", u"SecureBoot", u"VendorKeys"};

// Joining the bytes by hand needs no alignment of p. The top byte is made unsigned first, because
// a promoted int holding 0x80 or more would be shifted into its sign bit.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

EFI_GUID GuidAt(const uint8_t* p) {
  EFI_GUID g;
  std::memcpy(&g, p, sizeof(g));
  return g;
}

std::string SignatureTypeName(const EFI_GUID& type) {
  static const struct {
    const EFI_GUID* guid;
    const char* name;
  } kTypes[] = {{&EFI_CERT_X509_GUID, "X509"},           {&EFI_CERT_SHA256_GUID, "SHA256"},
                {&EFI_CERT_RSA2048_GUID, "RSA2048"},     {&EFI_CERT_X509_SHA256_GUID, "X509_SHA256"},
                {&EFI_CERT_X509_SHA384_GUID, "X509_SHA384"}, {&EFI_CERT_X509_SHA512_GUID, "X509_SHA512"},
                {&EFI_CERT_RSA2048_SHA256_GUID, "RSA2048_SHA256"}};
  for (const auto& t : kTypes) {
    if (GuidEquals(t.guid, &type)) return t.name;
  }
  return "unknown";
}

std::string Sha256Hex(const uint8_t* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1) return "?";
  return HexText(std::vector<uint8_t>(digest, digest + length));
}

// Subject, issuer, serial and validity as `openssl x509 -nameopt oneline` prints them, and the
// SHA-256 of the DER certificate.
Json CertificateJson(const EFI_GUID& owner, const uint8_t* der, size_t size) {
  Json j;
  j["owner"] = GuidText(owner);
  j["sha256"] = Sha256Hex(der, size);
  std::optional<CertificateFacts> facts = ReadCertificateFacts(der, size);
  // Owner and hash are already set here, so an entry that does not parse can still be identified.
  // The other keys stay absent, and ListText tests for each before printing it.
  if (!facts) {
    j["error"] = "not a DER X.509 certificate";
    return j;
  }
  j["subject"] = facts->subject;
  j["issuer"] = facts->issuer;
  j["serial"] = facts->serial;
  j["not_before"] = facts->not_before;
  j["not_after"] = facts->not_after;
  return j;
}

// Checks none of its sizes: the caller must have made sure that entrySize is above 16 and that
// header and entries fit the list, or the division and the subtractions go wrong. A list of 124
// bytes with no extra header and 48-byte entries gives (124 - 28 - 0) / 48 = 2 entries, each a
// 16-byte owner and 32 bytes of data.
Json ListJson(const uint8_t* list, uint32_t listSize, uint32_t headerSize, uint32_t entrySize, bool verbose) {
  const EFI_GUID type = GuidAt(list);
  const bool certificates = GuidEquals(&type, &EFI_CERT_X509_GUID);
  const size_t count = (listSize - kListHeaderSize - headerSize) / entrySize;
  Json j;
  j["type"] = SignatureTypeName(type);
  j["type_guid"] = GuidText(type);
  j["size"] = listSize;
  j["entry_size"] = entrySize;
  j["entries"] = count;
  Json owners = Json::array();
  Json certs = Json::array();
  Json hashes = Json::array();
  const uint8_t* entry = list + kListHeaderSize + headerSize;
  for (size_t i = 0; i < count; ++i, entry += entrySize) {
    const EFI_GUID owner = GuidAt(entry);
    // Each owner is kept once, in order of first appearance, however many entries share it.
    if (std::find(owners.begin(), owners.end(), GuidText(owner)) == owners.end()) owners.push_back(GuidText(owner));
    const uint8_t* data = entry + kOwnerSize;
    if (certificates) {
      certs.push_back(CertificateJson(owner, data, entrySize - kOwnerSize));
    } else if (verbose) {
      // `hashes` is an array, so the two braced pairs are added as one object with the keys
      // "owner" and "data".
      hashes.push_back({{"owner", GuidText(owner)}, {"data", HexText(std::vector<uint8_t>(data, entry + entrySize))}});
    }
  }
  j["owners"] = owners;
  if (certificates) j["certificates"] = certs;
  if (verbose && !certificates) j["hashes"] = hashes;
  return j;
}

// The lists of a value; a malformed tail is reported, not read.
Json ListsJson(const std::vector<uint8_t>& value, bool verbose, std::string* problem) {
  Json lists = Json::array();
  size_t at = 0;
  while (at < value.size()) {
    // Has to come before the sizes are read, since ListJson relies on them unchecked. On a problem
    // the lists decoded so far are still returned, and the caller gets the offset and reason
    // through `problem`.
    std::string wrong = SignatureListProblem(value, at);
    if (!wrong.empty()) {
      *problem = "the signature list at byte " + std::to_string(at) + " " + wrong;
      break;
    }
    const uint8_t* list = value.data() + at;
    const uint32_t listSize = Le32(list + 16);
    lists.push_back(ListJson(list, listSize, Le32(list + 20), Le32(list + 24), verbose));
    at += listSize;
  }
  return lists;
}

// What one more record for the database costs: a data-only record with its time stamp for an
// existing variable, a whole first record (index of a known GUID, ASCII name, authentication
// extension) for a new one.
uint64_t RecordOverhead(const std::u16string& name, bool exists) {
  if (exists) return kNvarHeaderSize + kNvarDataExtSize;
  // For a new "db" this is the header, 1 index byte, 2 name characters, 1 terminator and the
  // extension.
  return kNvarHeaderSize + 1 + name.size() + 1 + kNvarHeaderExtSize;
}

// Data bytes that one more record can carry: the smaller of what the storage leaves and what the
// largest record allows, both after the overhead. The comparison guards the unsigned subtraction:
// with 15 bytes remaining and an overhead of 20 the answer is 0, not a huge wrapped number.
uint64_t RoomFor(uint64_t remaining, const std::u16string& name, bool exists) {
  uint64_t overhead = RecordOverhead(name, exists);
  uint64_t room = remaining > overhead ? remaining - overhead : 0;
  uint64_t largest = kNvarMaxRecordSize - overhead;
  return room < largest ? room : largest;
}

Json DatabaseJson(MachineSession& session, const Database& db, uint64_t remaining, bool verbose,
                  const StoredTimestamps& times) {
  std::u16string name = db.name;
  host::VariableValue v = session.client().GetVariable(name, *db.guid, DefaultDataCapacity(session));
  const bool exists = v.status == EFI_SUCCESS;
  Json j;
  j["name"] = NameToText(name);
  j["guid"] = GuidText(*db.guid);
  j["present"] = exists;
  if (exists) {
    j["attributes"] = AttributesText(v.attributes);
    j["size"] = v.data.size();
    // The timestamp of the last accepted write, as the store keeps it.
    if (std::optional<EFI_TIME> time = times.TimeOf(name, *db.guid)) j["time"] = TimestampText(*time);
    std::string problem;
    j["lists"] = ListsJson(v.data, verbose, &problem);
    if (!problem.empty()) j["problem"] = problem;
  } else if (v.status != EFI_NOT_FOUND) {
    // EFI_NOT_FOUND is the ordinary case of an unset database and shows only as present = false;
    // other failures are reported here. In both cases there is no "lists" key, which the text step
    // has to allow for.
    j["problem"] = "GetVariable answers " + StatusText(v.status);
  }
  j["room"] = RoomFor(remaining, name, exists);
  return j;
}

// A failed read and an empty value both give nothing, so data[0] is touched only when it exists.
// Bytes after the first are ignored.
std::optional<uint8_t> ByteVariable(MachineSession& session, const std::u16string& name, const EFI_GUID& guid) {
  host::VariableValue v = session.client().GetVariable(name, guid, 16);
  if (v.status != EFI_SUCCESS || v.data.empty()) return std::nullopt;
  return v.data[0];
}

std::string ModeNameOf(uint8_t mode) {
  static const char* const kNames[] = {"User", "Setup", "Audit", "Deployed"};
  // The number is the index into kNames, so their order is fixed: 1 gives "Setup", while 4 gives
  // "unknown (4)".
  return mode < 4 ? kNames[mode] : "unknown (" + std::to_string(mode) + ")";
}

std::string ValueText(const Json& value) { return value.is_null() ? "missing" : std::to_string(value.get<int>()); }

std::string ListText(const Json& list, size_t index) {
  std::string out = "  list " + std::to_string(index) + ": " + list["type"].get<std::string>() + " (" +
                    list["type_guid"].get<std::string>() + "), " + std::to_string(list["entries"].get<size_t>()) +
                    " entries of " + std::to_string(list["entry_size"].get<size_t>()) + " bytes, owners";
  for (const Json& o : list["owners"]) out += " " + o.get<std::string>();
  out += "\n";
  if (list.contains("certificates")) {
    for (const Json& c : list["certificates"]) {
      out += "    certificate sha256=" + c["sha256"].get<std::string>() + "\n";
      // A certificate that could not be parsed has only "error" of these fields, and a parsed one
      // has the rest; the contains test lets one loop serve both.
      for (const char* field : {"subject", "issuer", "serial", "not_before", "not_after", "error"}) {
        if (c.contains(field)) out += std::string("      ") + field + "=" + c[field].get<std::string>() + "\n";
      }
    }
  }
  if (list.contains("hashes")) {
    for (const Json& h : list["hashes"]) out += "    " + h["data"].get<std::string>() + " owner " + h["owner"].get<std::string>() + "\n";
  }
  return out;
}

}  // namespace

std::string SecureBootModeName(MachineSession& session) {
  // The variable driver's own reading of the stored state: a platform that never stored its mode
  // is in User mode with PK and in Setup mode without.
  std::optional<uint8_t> stored = ByteVariable(session, u"DeploymentModeNv", DeploymentModeNvGuid);
  if (stored) return ModeNameOf(*stored);
  // Only the status matters here; the value of PK is dropped.
  const bool pk = session.client().GetVariable(u"PK", EFI_GLOBAL_VARIABLE, 0x10000).status == EFI_SUCCESS;
  return ModeNameOf(static_cast<uint8_t>(ModeFromStoredState(pk, nullptr)));
}

Json SecureBootStatus(MachineSession& session, bool verbose) {
  Json j;
  j["mode"] = SecureBootModeName(session);
  for (const char16_t* name : kModeVariables) {
    std::optional<uint8_t> value = ByteVariable(session, name, EFI_GLOBAL_VARIABLE);
    // A variable that cannot be read is stored as null rather than left out. The text step looks
    // up each of these names in a const object, where the key must exist, and prints null as
    // "missing".
    j[NameToText(name)] = value ? Json(*value) : Json();
  }
  host::VariableInfo q = session.client().QueryVariableInfo(kKeyQuery);
  // A failed query counts as no storage, which makes the room of each database 0 as well.
  const uint64_t remaining = q.status == EFI_SUCCESS ? q.remaining_storage : 0;
  j["remaining_storage"] = remaining;
  Json dbs = Json::array();
  // Built once and shared by the lookups of all databases.
  StoredTimestamps times(session);
  for (const Database& db : kDatabases) dbs.push_back(DatabaseJson(session, db, remaining, verbose, times));
  j["databases"] = dbs;
  return j;
}

std::string SecureBootStatusText(const Json& status) {
  std::string out = "mode " + status["mode"].get<std::string>() + "\n";
  for (const char16_t* name : kModeVariables) {
    std::string text = NameToText(name);
    out += text + " " + ValueText(status[text]) + "\n";
  }
  out += "room after a reclaim " + std::to_string(status["remaining_storage"].get<uint64_t>()) + " bytes\n";
  for (const Json& db : status["databases"]) {
    out += db["name"].get<std::string>() + ": ";
    if (!db["present"].get<bool>()) {
      out += "not set";
    } else {
      out += std::to_string(db["size"].get<size_t>()) + " bytes, " + db["attributes"].get<std::string>() + ", " +
             std::to_string(db["lists"].size()) + " lists";
      if (db.contains("time")) out += ", written " + db["time"].get<std::string>();
    }
    out += "; room for " + std::to_string(db["room"].get<uint64_t>()) + " more bytes\n";
    if (db.contains("problem")) out += "  " + db["problem"].get<std::string>() + "\n";
    // Skips databases whose value was not read, as those have no lists to print.
    if (!db.contains("lists")) continue;
    size_t index = 0;
    for (const Json& list : db["lists"]) out += ListText(list, index++);
  }
  return out;
}

}  // namespace nvramctl
