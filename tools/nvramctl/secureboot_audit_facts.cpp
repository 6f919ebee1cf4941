// What the audit reads of an image: the mode variables, PK, KEK, db and dbx through the variable
// service, the room each has, and what the store makes of the reference dbx update, tried on a
// copy of the flash.
#include <cstring>
#include <ctime>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/guid.h"
#include "common/guids.h"
#include "tools/nvramctl/guid_alias.h"
#include "tools/nvramctl/request_runner.h"
#include "tools/nvramctl/secureboot_audit_facts.h"
#include "tools/nvramctl/secureboot_objects.h"
#include "tools/nvramctl/secureboot_status.h"
#include "tools/nvramctl/text_util.h"

namespace nvramctl {

namespace {

using Json = nlohmann::ordered_json;

// Turns an image into the plain facts the rules judge, and later goes back to copies of the image
// to try the fixes. GatherAuditFacts reads the modes, presence and room from the status JSON and
// the certificates and dbx entries from the variables themselves, then has the reference update
// tried on a separate copy. LoadReference reduces the reference to the same type-and-data keys as
// the image's dbx, which is what makes the two comparable. Once the rules have run,
// SignFixesWithOwnerKey may add a trial, and TryFixes then replaces the verdict of each finding
// that has one.
constexpr size_t kListHeaderSize = 28;
// The owner GUID in front of each entry's data. It is left out when entries are compared but
// counted when their size is added up.
constexpr size_t kOwnerSize = 16;
// 0x01 non-volatile, 0x02 boot service, 0x04 runtime, 0x20 time-based authentication and 0x40
// append write add up to 0x67.
constexpr uint32_t kAppendUpdate = 0x67;

// Reads byte by byte, so the pointer needs no alignment. The top byte is cast first because a
// value of 0x80 or more shifted by 24 would not fit in a signed int.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Takes the first common name of the subject or issuer. A name without one, or one that cannot be
// converted to UTF-8, gives an empty string, which matches no known certificate and no marker.
std::string CommonName(const X509_NAME* name) {
  int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return "";
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  // OpenSSL allocates the UTF-8 buffer, so it is copied into the string and then freed here.
  int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return out;
}

std::string TimeText(const ASN1_TIME* time) {
  BIO* bio = BIO_new(BIO_s_mem());
  ASN1_TIME_print(bio, time);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer and the text has no terminating zero, so it is
  // copied by length before the BIO is freed.
  long length = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(length));
  BIO_free(bio);
  return out;
}

std::string Sha256Hex(const uint8_t* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
  return HexText(digest, length);
}

// A failed read and an unset variable both come back empty. Whether a database is present is
// therefore taken from the status JSON, not from this value.
std::vector<uint8_t> ValueOf(MachineSession& session, const char16_t* name, const EFI_GUID& guid) {
  host::VariableValue v = session.client().GetVariable(name, guid, DefaultDataCapacity(session));
  return v.status == EFI_SUCCESS ? v.data : std::vector<uint8_t>();
}

// A null in the status becomes an absent value, so the rules can tell a missing mode variable from
// one that reads 0.
std::optional<uint8_t> ModeByte(const Json& status, const char* name) {
  return status[name].is_null() ? std::nullopt : std::optional<uint8_t>(status[name].get<uint8_t>());
}

// The result refers into `status`, so the status object must outlive it.
const Json& DatabaseOf(const Json& status, const std::string& name) {
  for (const Json& db : status["databases"]) {
    if (db["name"] == name) return db;
  }
  throw ToolError(EFI_ABORTED, "secure boot status names no " + name);
}

void ReadCertificates(MachineSession& session, const char16_t* name, const EFI_GUID& guid, AuditFacts& facts) {
  const std::string variable = NameToText(name);
  ForEachSignature(ValueOf(session, name, guid), [&](const EFI_GUID& type, const uint8_t* data, size_t size) {
    // Hash entries are passed over here, and an X.509 entry whose bytes do not parse adds no
    // certificate.
    if (!GuidEquals(&type, &EFI_CERT_X509_GUID)) return;
    if (std::optional<AuditCertificate> c = InspectCertificate(variable, data, size)) facts.certificates.push_back(*c);
  });
}

// Takes a fresh status, so the room reflects a write made earlier in the same session.
uint64_t DbxRoom(MachineSession& session) { return DatabaseOf(SecureBootStatus(session, false), "dbx")["room"]; }

void TryReference(const std::string& imagePath, const ReferenceDbx& reference, AuditFacts& facts) {
  // With bare signature lists there is nothing signed to write. The trial stays absent, and the
  // rules report it as not tried.
  if (reference.update.empty()) return;
  OnImageCopy(imagePath, [&](MachineSession& session) {
    facts.reference_trial = TryWrite(session, {u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, kAppendUpdate, reference.update});
    // The room afterwards is recorded just for a successful write; otherwise it stays 0, and
    // NoRoom does not use it.
    if (facts.reference_trial->status == EFI_SUCCESS) facts.dbx_room_after_reference = DbxRoom(session);
  });
}

// The payload of an EFI_VARIABLE_AUTHENTICATION_2 update, or nothing when the bytes do not start
// with one.
std::optional<std::vector<uint8_t>> SignedPayload(const std::vector<uint8_t>& bytes) {
  // A 16-byte timestamp, then length (4), revision (2), certificate type (2) and the type GUID
  // (16) make 40 bytes.
  constexpr size_t kDescriptorStart = 40;
  if (bytes.size() < kDescriptorStart) return std::nullopt;
  // The length field counts from its own offset 16, so a length of 1200 puts the payload at byte
  // 1216. The sum is 64 bits wide so that a huge length cannot wrap round and pass the bounds
  // check.
  const uint64_t descriptor = 16 + static_cast<uint64_t>(Le32(bytes.data() + 16));
  const bool pkcs7 = bytes[22] == 0xF1 && bytes[23] == 0x0E &&
                     std::memcmp(bytes.data() + 24, &EFI_CERT_TYPE_PKCS7_GUID, sizeof(EFI_GUID)) == 0;
  // A descriptor that ends exactly at the end of the file is accepted and gives an empty payload,
  // which LoadReference then rejects as holding no entries.
  if (!pkcs7 || descriptor < kDescriptorStart || descriptor > bytes.size()) return std::nullopt;
  return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(descriptor), bytes.end());
}

}  // namespace

// Walks list after list and stops at the first one SignatureListProblem objects to; entries before
// it have been visited by then. The data pointers lead into `value`, so a visitor that keeps the
// data has to copy it.
void ForEachSignature(const std::vector<uint8_t>& value,
                      const std::function<void(const EFI_GUID&, const uint8_t*, size_t)>& visit) {
  size_t at = 0;
  while (at < value.size() && SignatureListProblem(value, at).empty()) {
    const uint8_t* list = value.data() + at;
    // The three sizes follow the 16-byte type GUID. The subtraction and division below have no
    // checks of their own and rely on the loop condition having accepted this list.
    const uint32_t listSize = Le32(list + 16), headerSize = Le32(list + 20), entrySize = Le32(list + 24);
    EFI_GUID type;
    std::memcpy(&type, list, sizeof(type));
    // A list of 124 bytes with no extra header and 48-byte entries holds (124 - 28 - 0) / 48 = 2
    // entries.
    const size_t count = (listSize - kListHeaderSize - headerSize) / entrySize;
    const uint8_t* entry = list + kListHeaderSize + headerSize;
    for (size_t i = 0; i < count; ++i, entry += entrySize) visit(type, entry + kOwnerSize, entrySize - kOwnerSize);
    at += listSize;
  }
}

std::optional<AuditCertificate> InspectCertificate(const std::string& variable, const uint8_t* der, size_t size) {
  // The parser advances the pointer it is given, so it gets a copy and `der` still marks the start
  // for the hash.
  const unsigned char* p = der;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(size)), X509_free);
  if (!cert) return std::nullopt;
  AuditCertificate c;
  c.variable = variable;
  // Hashes all the bytes of the entry, not just those the parser consumed, so trailing bytes would
  // make it a different certificate to the rules.
  c.sha256 = Sha256Hex(der, size);
  c.subject_cn = CommonName(X509_get_subject_name(cert.get()));
  c.issuer_cn = CommonName(X509_get_issuer_name(cert.get()));
  c.not_after = TimeText(X509_get0_notAfter(cert.get()));
  // The comparison is negative for a time that has passed and 0 on error, so an unreadable date
  // does not count as expired.
  c.expired = X509_cmp_current_time(X509_get0_notAfter(cert.get())) < 0;
  // If the key cannot be decoded, `rsa` stays false and the rule on short RSA keys does not apply.
  if (EVP_PKEY* key = X509_get0_pubkey(cert.get())) {
    c.rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
    c.key_bits = EVP_PKEY_get_bits(key);
  }
  return c;
}

ReferenceDbx LoadReference(const std::optional<std::string>& path) {
  ReferenceDbx reference;
  std::vector<uint8_t> bytes;
  if (path) {
    reference.name = *path;
    reference.kept = false;
    bytes = ReadFileBytes(*path);
  } else {
    reference.name = kReferenceDbxObject;
    std::vector<unsigned char> kept = KeptObject(kReferenceDbxObject);
    bytes.assign(kept.begin(), kept.end());
  }
  // Bytes that do not start with a signed descriptor are taken whole as signature lists. In that
  // case `update` stays empty, which is how later steps know there is nothing to try.
  std::optional<std::vector<uint8_t>> payload = SignedPayload(bytes);
  if (payload) {
    reference.update = bytes;
  } else {
    payload = bytes;
  }
  if (payload->empty()) BadInput(reference.name + " holds no dbx entries");
  // Must come before the walk, which would silently stop at a malformed list and leave the
  // reference short of entries.
  CheckSignatureListFile(*payload, reference.name);
  ForEachSignature(*payload, [&](const EFI_GUID& type, const uint8_t* data, size_t size) {
    // The size puts the owner back in: a SHA-256 entry counts 32 + 16 = 48 bytes. The list header
    // is not part of it.
    reference.entries.push_back({{GuidText(type), std::vector<uint8_t>(data, data + size)}, size + kOwnerSize});
  });
  return reference;
}

AuditFacts GatherAuditFacts(const std::string& imagePath, const ReferenceDbx& reference) {
  AuditFacts facts;
  OnBootedImage(imagePath, ImageAccess::kRead, [&](MachineSession& session) {
    const Json status = SecureBootStatus(session, false);
    facts.mode = status["mode"];
    facts.setup_mode = ModeByte(status, "SetupMode");
    facts.secure_boot = ModeByte(status, "SecureBoot");
    facts.audit_mode = ModeByte(status, "AuditMode");
    facts.deployed_mode = ModeByte(status, "DeployedMode");
    facts.store_room = status["remaining_storage"];
    facts.pk_present = DatabaseOf(status, "PK")["present"];
    facts.kek_present = DatabaseOf(status, "KEK")["present"];
    facts.db_present = DatabaseOf(status, "db")["present"];
    facts.dbx_present = DatabaseOf(status, "dbx")["present"];
    facts.pk_room = DatabaseOf(status, "PK")["room"];
    facts.kek_room = DatabaseOf(status, "KEK")["room"];
    facts.dbx_room = DatabaseOf(status, "dbx")["room"];
    for (const char* name : {"PK", "KEK", "db", "dbx"}) {
      const Json& db = DatabaseOf(status, name);
      // The status carries a "problem" for a database only when there is something to report, so a
      // missing key means no malformed entry.
      if (db.contains("problem")) facts.malformed.push_back({name, db["problem"]});
    }
    ReadCertificates(session, u"PK", EFI_GLOBAL_VARIABLE, facts);
    ReadCertificates(session, u"KEK", EFI_GLOBAL_VARIABLE, facts);
    ReadCertificates(session, u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, facts);
    ForEachSignature(ValueOf(session, u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID),
                     [&](const EFI_GUID& type, const uint8_t* data, size_t size) {
                       // A set, so repeated entries collapse into one. The key is built just as in
                       // LoadReference; a change to one has to be made in both or nothing would
                       // match.
                       facts.dbx_entries.insert({GuidText(type), std::vector<uint8_t>(data, data + size)});
                     });
  });
  // Runs after the reading session has ended and works on its own copy, so the facts above
  // describe the image without the reference update.
  TryReference(imagePath, reference, facts);
  return facts;
}

OwnerPlatformKey ReadOwnerPlatformKey(const std::string& text) {
  // Splits at the last colon, so the certificate path may contain colons itself: "a:b.crt:pk.key"
  // gives "a:b.crt" and "pk.key".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) BadInput("--pk needs CERT:KEY, the platform key's certificate and private key");
  OwnerPlatformKey pk{text.substr(0, colon), text.substr(colon + 1)};
  X509Ptr cert = ReadCertificate(pk.cert_path);
  KeyPtr key = ReadPrivateKey(pk.key_path);
  if (X509_check_private_key(cert.get(), key.get()) != 1) BadInput(pk.key_path + " is not the key of " + pk.cert_path);
  return pk;
}

// The KEK 2K CA 2023 appended to KEK, signed now with the owner's key, as the fix's commands make it.
void SignFixesWithOwnerKey(const OwnerPlatformKey& pk, std::vector<Finding>& findings) {
  for (Finding& f : findings) {
    // Where the rule already attached a publisher's update signed for this PK, that one is kept
    // and the owner's key is not used.
    if (f.id != "kek-missing-2023-ca" || f.trial) continue;
    const std::vector<unsigned char> der = KeptObject(kKekCa2023Object);
    const unsigned char* p = der.data();
    X509Ptr ca(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    SignedUpdate update{u"KEK", EFI_GLOBAL_VARIABLE, kAppendUpdate, TimestampNow(),
                        CertificateList(ca.get(), ParseGuidText(kMicrosoftOwner))};
    X509Ptr cert = ReadCertificate(pk.cert_path);
    KeyPtr key = ReadPrivateKey(pk.key_path);
    // The object name stays empty because the request is made here. The signature covers name,
    // GUID, attributes and timestamp, so the request reuses the same fields of `update`.
    f.trial = FixTrial{"", {update.name, update.guid, update.attributes, SignUpdate(update, cert.get(), key.get())}};
    for (const auto& [placeholder, file] : {std::pair{std::string("YOUR-PK.key"), pk.key_path},
                                            std::pair{std::string("YOUR-PK.crt"), pk.cert_path}}) {
      // The search goes on behind the inserted path, so a path that itself contains the
      // placeholder cannot make the loop endless.
      for (size_t at = f.fix.find(placeholder); at != std::string::npos; at = f.fix.find(placeholder, at + file.size())) {
        f.fix.replace(at, placeholder.size(), file);
      }
    }
  }
}

void TryFixes(const std::string& imagePath, std::vector<Finding>& findings) {
  for (Finding& f : findings) {
    if (!f.trial) continue;
    // Each trial starts from the unchanged image, so a verdict does not include the room or
    // entries that another finding's fix would take.
    OnImageCopy(imagePath, [&](MachineSession& session) { f.verdict = TryWrite(session, f.trial->request).Text(); });
  }
}

}  // namespace nvramctl
