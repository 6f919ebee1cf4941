/*
 * Decodes a variable's value as signature lists laid end to end and renders them as text.
 * DecodeSignatureLists checks the sizes of each list before ListText walks its entries, and a
 * malformed list throws, so text already built for earlier lists is lost. ReadCertificateFacts
 * does the OpenSSL parsing for the certificate entries and also serves the JSON status report.
 * HoldsSignatureLists decides by GUID and name whether a variable has this format at all.
 */
#include "tools/nvramctl/signature_list_decode.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>

#include <openssl/bio.h>
#include <openssl/x509.h>

#include "common/guid.h"
#include "common/guids.h"
#include "tools/nvramctl/efi_library.h"
#include "tools/nvramctl/guid_alias.h"
#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

namespace {

constexpr size_t kListHeaderSize = 28;  // SignatureType, SignatureListSize, SignatureHeaderSize, SignatureSize
constexpr size_t kOwnerSize = 16;

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// libefivar's name of a GUID ("X.509 Certificate", "Microsoft"), and the GUID itself.
std::string GuidName(const uint8_t* raw) {
  efi_guid_t guid;
  std::memcpy(&guid, raw, sizeof(guid));
  char* text = nullptr;
  std::string out;
  if (efi::guid_to_str(&guid, &text) >= 0 && text != nullptr) out = text;
  // Both strings are allocated by the library and belong to this function. Starting them at null
  // makes the free harmless when a call fails without setting its pointer.
  std::free(text);
  char* name = nullptr;
  if (efi::guid_to_name(&guid, &name) >= 0 && name != nullptr && out != name) out += " (" + std::string(name) + ")";
  std::free(name);
  return out;
}

bool IsType(const uint8_t* raw, const EFI_GUID& type) { return std::memcmp(raw, &type, sizeof(type)) == 0; }

// What OpenSSL prints through a memory BIO.
template <typename Print>
std::string Printed(Print print) {
  // The data pointer taken below belongs to the BIO, so the text is copied into the returned
  // string before the BIO is released.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || print(bio.get()) <= 0) return "?";
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string CertificateText(const uint8_t* der, size_t size, const std::string& indent) {
  std::optional<CertificateFacts> facts = ReadCertificateFacts(der, size);
  if (!facts) return indent + "not a DER X.509 certificate\n";
  return indent + "subject=" + facts->subject + "\n" + indent + "issuer=" + facts->issuer + "\n" + indent +
         "serial=" + facts->serial + "\n" + indent + "notBefore=" + facts->not_before + "\n" + indent +
         "notAfter=" + facts->not_after + "\n";
}

// One list: its header line, then its entries (certificates one by one, hashes counted by owner).
std::string ListText(const uint8_t* list, uint32_t listSize, uint32_t headerSize, uint32_t entrySize, size_t index) {
  // Relies on the checks in DecodeSignatureLists: a zero entry size would divide by zero, and one
  // below 16 would wrap the data size.
  size_t entries = (listSize - kListHeaderSize - headerSize) / entrySize;
  bool certificates = IsType(list, EFI_CERT_X509_GUID);
  std::string out = "list " + std::to_string(index) + ": " + GuidName(list) + ", " + std::to_string(entries) +
                    (entries == 1 ? " entry" : " entries") + " of " + std::to_string(entrySize - kOwnerSize) + " bytes\n";
  const uint8_t* entry = list + kListHeaderSize + headerSize;
  // Keyed by owner text, so the counts come out sorted by owner and not in entry order. It stays
  // empty for certificate lists.
  std::map<std::string, size_t> hashOwners;
  for (size_t i = 0; i < entries; ++i, entry += entrySize) {
    std::string owner = GuidName(entry);
    if (!certificates) {
      ++hashOwners[owner];
      continue;
    }
    out += "  entry " + std::to_string(i) + ": owner " + owner + "\n";
    out += CertificateText(entry + kOwnerSize, entrySize - kOwnerSize, "    ");
  }
  for (const auto& [owner, count] : hashOwners) out += "  " + std::to_string(count) + " owned by " + owner + "\n";
  return out;
}

}  // namespace

std::optional<CertificateFacts> ReadCertificateFacts(const uint8_t* der, size_t size) {
  // d2i_X509 moves the pointer it is given, so it works on a copy. The names, serial and times
  // read below are owned by `cert`, which must outlive each print.
  const unsigned char* p = der;
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(size)), X509_free);
  if (!cert) return std::nullopt;
  const unsigned long nameFlags = XN_FLAG_ONELINE;
  CertificateFacts f;
  f.subject = Printed([&](BIO* b) { return X509_NAME_print_ex(b, X509_get_subject_name(cert.get()), 0, nameFlags); });
  f.issuer = Printed([&](BIO* b) { return X509_NAME_print_ex(b, X509_get_issuer_name(cert.get()), 0, nameFlags); });
  f.serial = Printed([&](BIO* b) { return i2a_ASN1_INTEGER(b, X509_get0_serialNumber(cert.get())); });
  f.not_before = Printed([&](BIO* b) { return ASN1_TIME_print(b, X509_get0_notBefore(cert.get())); });
  f.not_after = Printed([&](BIO* b) { return ASN1_TIME_print(b, X509_get0_notAfter(cert.get())); });
  return f;
}

// The name counts only together with its GUID: "db" matches under the image security GUID but not
// under the global one, where "dbDefault" does.
bool HoldsSignatureLists(const Variable& v) {
  static const char16_t* const kGlobal[] = {u"PK", u"KEK", u"PKDefault", u"KEKDefault", u"dbDefault",
                                            u"dbxDefault", u"dbtDefault", u"dbrDefault"};
  // shim's machine-owner keys: enrolled, revoked, and those mokutil asks MokManager to enrol or drop.
  static const char16_t* const kShim[] = {u"MokList", u"MokListRT", u"MokListX", u"MokListXRT", u"MokNew", u"MokDel",
                                          u"MokXNew", u"MokXDel"};
  // Taking the array by reference keeps its length, which std::end needs.
  auto named = [&](const auto& names) {
    return std::any_of(std::begin(names), std::end(names), [&](const char16_t* name) { return v.name == name; });
  };
  if (GuidEquals(&v.guid, &EFI_IMAGE_SECURITY_DATABASE_GUID)) {
    return v.name == u"db" || v.name == u"dbx" || v.name == u"dbt" || v.name == u"dbr";
  }
  if (GuidEquals(&v.guid, &kShimLockGuid)) return named(kShim);
  return GuidEquals(&v.guid, &EFI_GLOBAL_VARIABLE) && named(kGlobal);
}

std::string DecodeSignatureLists(const std::vector<uint8_t>& value) {
  std::string out;
  size_t at = 0;
  size_t index = 0;
  while (at < value.size()) {
    std::string where = "signature list at byte " + std::to_string(at);
    // The three sizes may be read only once 28 bytes are known to be there.
    if (value.size() - at < kListHeaderSize) BadInput(where + ": shorter than its 28-byte header");
    const uint8_t* list = value.data() + at;
    uint32_t listSize = Le32(list + 16);
    uint32_t headerSize = Le32(list + 20);
    uint32_t entrySize = Le32(list + 24);
    // The upper limit keeps the walk inside the value. The lower one makes each step move forward
    // by at least 28 bytes; a size of 0 would loop forever.
    if (listSize > value.size() - at || listSize < kListHeaderSize) BadInput(where + ": its size " + std::to_string(listSize) + " does not fit the value");
    // The order matters: the first test rules out a zero divisor, the second a wrapped
    // subtraction. With 48-byte entries and no extra header, a list of 76 bytes passes with (76 -
    // 28) % 48 = 0, while 80 bytes leaves 4 and is refused.
    if (entrySize <= kOwnerSize || headerSize > listSize - kListHeaderSize ||
        (listSize - kListHeaderSize - headerSize) % entrySize != 0) {
      BadInput(where + ": entries of " + std::to_string(entrySize) + " bytes do not fill the list");
    }
    out += ListText(list, listSize, headerSize, entrySize, index++);
    at += listSize;
  }
  // Reached with index 0 only for an empty value, as any other value decodes a list or throws.
  if (index == 0) out = "no signature lists\n";
  return out;
}

}  // namespace nvramctl
