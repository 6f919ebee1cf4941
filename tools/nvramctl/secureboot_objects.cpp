#include "tools/nvramctl/secureboot_objects.h"

#include <climits>
#include <cstring>
#include <ctime>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include "common/guids.h"
#include "tools/nvramctl/data_parse.h"
#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// 16 bytes of type GUID and three 32-bit sizes: 16 + 3 * 4 = 28.
constexpr size_t kListHeaderSize = 28;
// The owner GUID stands in front of the data in each entry and counts towards the entry size.
constexpr size_t kOwnerSize = 16;
constexpr uint16_t kWinCertRevision = 0x0200;
constexpr uint16_t kWinCertTypeEfiGuid = 0x0EF1;
constexpr size_t kAuthHeaderSize = 40;  // TimeStamp, dwLength, wRevision, wCertificateType, CertType

// A read-only memory BIO over the file's bytes, which *bytes keeps: BIO_reset rewinds it for the
// second parse (DER after PEM), where it would empty a read-write one.
BioPtr FileBio(const std::string& path, std::vector<uint8_t>* bytes) {
  *bytes = ReadFileBytes(path);
  if (bytes->size() > static_cast<size_t>(INT_MAX)) BadInput(path + " is too large for a key or certificate");
  BIO* bio = BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size()));
  if (bio == nullptr) throw ToolError(EFI_OUT_OF_RESOURCES, "cannot buffer " + path);
  return BioPtr(bio, BIO_free);
}

// Least significant byte first whatever the host's order: 172 (0xAC) becomes AC 00 00 00.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutBytes(std::vector<uint8_t>& out, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

// The cast on the top byte keeps its shift unsigned; as a plain int, a byte of 0x80 or more would
// be shifted into the sign bit. Reading byte by byte also needs no alignment.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// A list of `count` entries of `dataSize` bytes each; the entries' data comes from `entryData`.
std::vector<uint8_t> ListOf(const EFI_GUID& type, const EFI_GUID& owner, size_t dataSize,
                            const std::vector<const uint8_t*>& entryData) {
  // Each pointer in entryData must have dataSize readable bytes behind it, since one size in the
  // header serves all entries of a list. For SHA-256 the entry is 16 + 32 = 48 bytes.
  const size_t entrySize = kOwnerSize + dataSize;
  std::vector<uint8_t> out;
  PutBytes(out, &type, sizeof(type));
  // The list size includes its own header: three hashes give 28 + 48 * 3 = 172.
  Put32(out, static_cast<uint32_t>(kListHeaderSize + entrySize * entryData.size()));
  // SignatureHeaderSize is 0, so the first entry follows the 28-byte header directly.
  Put32(out, 0);
  Put32(out, static_cast<uint32_t>(entrySize));
  for (const uint8_t* data : entryData) {
    PutBytes(out, &owner, sizeof(owner));
    PutBytes(out, data, dataSize);
  }
  return out;
}

std::vector<uint8_t> Descriptor(const EFI_TIME& timestamp, const std::vector<uint8_t>& certData) {
  std::vector<uint8_t> out;
  PutBytes(out, &timestamp, sizeof(timestamp));
  // dwLength counts from itself and leaves out the 16-byte timestamp before it: 40 - 16 = 24 bytes
  // plus the certificate data. A wrong value would move the place where a reader looks for the
  // payload.
  Put32(out, static_cast<uint32_t>(kAuthHeaderSize - sizeof(EFI_TIME) + certData.size()));
  // Both 16-bit fields go out low byte first: 0x0200 as 00 02, 0x0EF1 as F1 0E.
  out.push_back(kWinCertRevision & 0xFF);
  out.push_back(kWinCertRevision >> 8);
  out.push_back(kWinCertTypeEfiGuid & 0xFF);
  out.push_back(kWinCertTypeEfiGuid >> 8);
  PutBytes(out, &EFI_CERT_TYPE_PKCS7_GUID, sizeof(EFI_GUID));
  out.insert(out.end(), certData.begin(), certData.end());
  return out;
}

// Centuries are leap years only when 400 divides them: 2000 is one, 2100 is not.
bool IsLeap(unsigned year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month indexes the table, so it must already be known to lie in 1 to 12.
unsigned DaysIn(unsigned year, unsigned month) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

X509Ptr ReadCertificate(const std::string& path) {
  std::vector<uint8_t> bytes;
  BioPtr bio = FileBio(path, &bytes);
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) {
    (void)BIO_reset(bio.get());
    cert = d2i_X509_bio(bio.get(), nullptr);
  }
  ERR_clear_error();
  if (cert == nullptr) BadInput(path + " holds no X.509 certificate (PEM or DER)");
  return X509Ptr(cert, X509_free);
}

KeyPtr ReadPrivateKey(const std::string& path) {
  std::vector<uint8_t> bytes;
  BioPtr bio = FileBio(path, &bytes);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) {
    (void)BIO_reset(bio.get());
    key = d2i_PrivateKey_bio(bio.get(), nullptr);
  }
  ERR_clear_error();
  if (key == nullptr) BadInput(path + " holds no private key (unencrypted PEM or DER)");
  return KeyPtr(key, EVP_PKEY_free);
}

// With a null output pointer i2d_X509 allocates the buffer itself, so it is copied into the vector
// and then released with OPENSSL_free.
std::vector<uint8_t> CertificateDer(X509* cert) {
  unsigned char* der = nullptr;
  int size = i2d_X509(cert, &der);
  if (size <= 0) throw ToolError(EFI_DEVICE_ERROR, "cannot encode a certificate as DER");
  std::vector<uint8_t> out(der, der + size);
  OPENSSL_free(der);
  return out;
}

// The entry size follows from the DER length, so certificates of different lengths cannot share a
// list. An 800-byte certificate gives an entry of 816 bytes and a list of 844.
std::vector<uint8_t> CertificateList(X509* cert, const EFI_GUID& owner) {
  std::vector<uint8_t> der = CertificateDer(cert);
  return ListOf(EFI_CERT_X509_GUID, owner, der.size(), {der.data()});
}

// The pointers refer to the caller's arrays, so nothing is copied before ListOf. Order and
// duplicates are kept as given.
std::vector<uint8_t> HashList(const std::vector<std::array<uint8_t, 32>>& hashes, const EFI_GUID& owner) {
  if (hashes.empty()) return {};
  std::vector<const uint8_t*> data;
  for (const auto& h : hashes) data.push_back(h.data());
  return ListOf(EFI_CERT_SHA256_GUID, owner, 32, data);
}

// ParseHex's own error is caught so that malformed digits and a wrong length end in the same
// message, which quotes the text.
std::array<uint8_t, 32> ParseSha256(const std::string& text) {
  std::vector<uint8_t> bytes;
  bool ok = true;
  try {
    bytes = ParseHex(text);
  } catch (const ToolError&) {
    ok = false;
  }
  if (!ok || bytes.size() != 32) BadInput("'" + text + "' is not a SHA-256 hash (64 hex digits)");
  std::array<uint8_t, 32> out;
  std::memcpy(out.data(), bytes.data(), out.size());
  return out;
}

// The checks build on each other: the three sizes are read once 28 bytes are known to be there,
// and the list must fit the value before its inner arithmetic is tested.
std::string SignatureListProblem(const std::vector<uint8_t>& value, size_t at) {
  if (value.size() - at < kListHeaderSize) return "is cut short inside its 28-byte header";
  const uint8_t* list = value.data() + at;
  uint32_t listSize = Le32(list + 16), headerSize = Le32(list + 20), entrySize = Le32(list + 24);
  if (listSize > value.size() - at) {
    return "is cut short: it says " + std::to_string(listSize) + " bytes, " + std::to_string(value.size() - at) +
           " are there";
  }
  // The order matters: a list size of at least 28 keeps the subtractions from wrapping, and an
  // entry size above 16 keeps the modulus from being zero. A 76-byte list with 48-byte entries
  // passes (48 % 48 = 0); with 40-byte entries 8 bytes are left over and it is refused. A bare
  // header with no entries passes.
  if (listSize < kListHeaderSize || entrySize <= kOwnerSize || headerSize > listSize - kListHeaderSize ||
      (listSize - kListHeaderSize - headerSize) % entrySize != 0) {
    return "has entries of " + std::to_string(entrySize) + " bytes that do not fill its " + std::to_string(listSize) +
           " bytes";
  }
  return "";
}

void CheckSignatureListFile(const std::vector<uint8_t>& value, const std::string& path) {
  // The step reads the size of a list the body has just accepted, so the four bytes exist and the
  // step is at least 28, which guarantees progress.
  for (size_t at = 0; at < value.size(); at += Le32(value.data() + at + 16)) {
    std::string problem = SignatureListProblem(value, at);
    if (!problem.empty()) BadInput(path + ": the signature list at byte " + std::to_string(at) + " " + problem);
  }
}

// sscanf does not count %n as a field, so 7 means that all numbers and the separator matched and
// consumed was set. What follows may be nothing or a single "Z".
EFI_TIME ParseTimestamp(const std::string& text) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char separator = 0;
  int consumed = 0;
  int fields = std::sscanf(text.c_str(), "%4u-%2u-%2u%c%2u:%2u:%2u%n", &year, &month, &day, &separator, &hour,
                           &minute, &second, &consumed);
  std::string rest = fields == 7 ? text.substr(static_cast<size_t>(consumed)) : "";
  bool shaped = fields == 7 && (separator == ' ' || separator == 'T') && (rest.empty() || rest == "Z");
  // The month is tested before DaysIn is called, because || stops at the first failure and DaysIn
  // would index outside its table. 2023-02-29 fails here, 2024-02-29 passes.
  if (!shaped || year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    BadInput("timestamp '" + text + "' does not parse: give YYYY-MM-DD HH:MM:SS (UTC)");
  }
  // Value-initialising leaves nanosecond, time zone, daylight and padding at zero, as
  // authenticated variables require. These bytes are signed too, so stray values would change the
  // signature.
  EFI_TIME t{};
  t.Year = static_cast<UINT16>(year);
  t.Month = static_cast<UINT8>(month);
  t.Day = static_cast<UINT8>(day);
  t.Hour = static_cast<UINT8>(hour);
  t.Minute = static_cast<UINT8>(minute);
  t.Second = static_cast<UINT8>(second);
  return t;
}

namespace {

EFI_TIME TimestampOf(const std::tm& utc) {
  EFI_TIME t{};
  t.Year = static_cast<UINT16>(utc.tm_year + 1900);
  t.Month = static_cast<UINT8>(utc.tm_mon + 1);
  t.Day = static_cast<UINT8>(utc.tm_mday);
  t.Hour = static_cast<UINT8>(utc.tm_hour);
  t.Minute = static_cast<UINT8>(utc.tm_min);
  t.Second = static_cast<UINT8>(utc.tm_sec);
  return t;
}

}  // namespace

EFI_TIME TimestampNow() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  return TimestampOf(utc);
}

std::optional<EFI_TIME> TimestampFromSeconds(uint64_t seconds) {
  constexpr uint64_t kYear10000 = 253402300800;  // 10000-01-01 00:00:00
  if (seconds >= kYear10000) return std::nullopt;
  std::time_t when = static_cast<std::time_t>(seconds);
  std::tm utc{};
  if (gmtime_r(&when, &utc) == nullptr) return std::nullopt;
  return TimestampOf(utc);
}

std::string TimestampText(const EFI_TIME& t) {
  char text[32];
  std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u", unsigned{t.Year}, unsigned{t.Month},
                unsigned{t.Day}, unsigned{t.Hour}, unsigned{t.Minute}, unsigned{t.Second});
  return text;
}

// The name goes out as UTF-16 little-endian, so "db" gives 64 00 62 00. The fields are joined
// without lengths or separators, so their order alone defines the message.
std::vector<uint8_t> SignedBytes(const SignedUpdate& update) {
  std::vector<uint8_t> out;
  for (char16_t c : update.name) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  PutBytes(out, &update.guid, sizeof(update.guid));
  Put32(out, update.attributes);
  PutBytes(out, &update.timestamp, sizeof(update.timestamp));
  out.insert(out.end(), update.payload.begin(), update.payload.end());
  return out;
}

// The key is matched first so that a mix-up gets its own message instead of a general signing
// failure. The certificate and key remain the caller's.
std::vector<uint8_t> SignUpdate(const SignedUpdate& update, X509* cert, EVP_PKEY* key) {
  if (X509_check_private_key(cert, key) != 1) {
    ERR_clear_error();
    BadInput("the key does not belong to the certificate");
  }
  std::vector<uint8_t> signedBytes = SignedBytes(update);
  // This BIO reads signedBytes in place, so the vector must live until PKCS7_final has run.
  BioPtr data(BIO_new_mem_buf(signedBytes.data(), static_cast<int>(signedBytes.size())), BIO_free);
  // PARTIAL holds the structure open so the signer can be added with SHA-256 chosen explicitly.
  // DETACHED leaves the content out, NOATTR makes the signature cover the content directly, and
  // BINARY stops OpenSSL from translating line endings in it.
  const int flags = PKCS7_BINARY | PKCS7_DETACHED | PKCS7_NOATTR | PKCS7_PARTIAL;
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags), PKCS7_free);
  if (!data || !p7 || PKCS7_sign_add_signer(p7.get(), cert, key, EVP_sha256(), flags) == nullptr ||
      PKCS7_final(p7.get(), data.get(), flags) != 1) {
    ERR_clear_error();
    throw ToolError(EFI_DEVICE_ERROR, "OpenSSL could not sign the update");
  }
  // The descriptor carries the SignedData itself, not the ContentInfo around it.
  unsigned char* der = nullptr;
  int size = i2d_PKCS7_SIGNED(p7->d.sign, &der);
  if (size <= 0) throw ToolError(EFI_DEVICE_ERROR, "cannot encode the PKCS#7 SignedData");
  // Descriptor and signature take the timestamp from the same update; if the two differed, the
  // verifier would rebuild other bytes.
  std::vector<uint8_t> out = Descriptor(update.timestamp, std::vector<uint8_t>(der, der + size));
  OPENSSL_free(der);
  out.insert(out.end(), update.payload.begin(), update.payload.end());
  return out;
}

std::vector<uint8_t> UnsignedUpdate(const SignedUpdate& update) {
  // With no certificate data dwLength is 24, and the payload starts right after the 40-byte
  // descriptor.
  std::vector<uint8_t> out = Descriptor(update.timestamp, {});
  out.insert(out.end(), update.payload.begin(), update.payload.end());
  return out;
}

}  // namespace nvramctl
