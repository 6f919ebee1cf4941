// The secure-boot objects a platform owner makes on a host, built with OpenSSL's libcrypto: signature
// lists of certificates and SHA-256 hashes (as cert-to-efi-sig-list makes them), and signed updates
// in the EFI_VARIABLE_AUTHENTICATION_2 form (as sign-efi-sig-list makes them: a detached PKCS#7
// SignedData without signed attributes, the signer's certificate included).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/efi_types.h"

namespace nvramctl {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A certificate file, PEM or DER; throws ToolError naming the file when it holds none.
X509Ptr ReadCertificate(const std::string& path);
// A private key file (PEM or DER, unencrypted); throws ToolError naming the file when it holds none.
KeyPtr ReadPrivateKey(const std::string& path);
std::vector<uint8_t> CertificateDer(X509* cert);

// One EFI_CERT_X509 list holding the certificate.
std::vector<uint8_t> CertificateList(X509* cert, const EFI_GUID& owner);
// One EFI_CERT_SHA256 list holding the hashes (32 bytes each); empty input gives no bytes.
std::vector<uint8_t> HashList(const std::vector<std::array<uint8_t, 32>>& hashes, const EFI_GUID& owner);
// 64 hex digits; throws ToolError on anything else.
std::array<uint8_t, 32> ParseSha256(const std::string& text);
// Empty when a whole, well-formed signature list starts at byte `at` (< value.size()), else what
// is wrong with it.
std::string SignatureListProblem(const std::vector<uint8_t>& value, size_t at);
// Throws ToolError naming the offset when the bytes are not whole signature lists (an empty value
// is allowed: it deletes the variable).
void CheckSignatureListFile(const std::vector<uint8_t>& value, const std::string& path);

// "YYYY-MM-DD HH:MM:SS" (or with 'T' and a trailing 'Z'), UTC; throws ToolError when it does not
// parse or names no real time.
EFI_TIME ParseTimestamp(const std::string& text);
// The clock now, UTC, to the second.
EFI_TIME TimestampNow();
// The time the store keeps for a time-based variable (seconds since 1970-01-01 00:00:00 UTC) as
// the EFI_TIME that gives it; none past the year 9999, which no timestamp text can name.
std::optional<EFI_TIME> TimestampFromSeconds(uint64_t seconds);
// "YYYY-MM-DD HH:MM:SS", as ParseTimestamp reads it.
std::string TimestampText(const EFI_TIME& t);

struct SignedUpdate {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;  // as the update is to be written (0x27, or 0x67 with APPEND_WRITE)
  EFI_TIME timestamp;
  std::vector<uint8_t> payload;
};

// The bytes the signature covers: name (without terminator), GUID, attributes, timestamp, payload.
std::vector<uint8_t> SignedBytes(const SignedUpdate& update);
// EFI_VARIABLE_AUTHENTICATION_2 with the signature, then the payload. The key must belong to the
// certificate (throws ToolError when it does not).
std::vector<uint8_t> SignUpdate(const SignedUpdate& update, X509* cert, EVP_PKEY* key);
// The same descriptor without a signature: what a platform in Setup mode takes from its owner.
std::vector<uint8_t> UnsignedUpdate(const SignedUpdate& update);

}  // namespace nvramctl
