// EFI_SIGNATURE_LIST values (PK, KEK, db, dbx, dbt, dbr, their *Default forms): each list's type
// (named by libefivar) and sizes, each entry's owner, and for X.509 certificates the subject,
// issuer, serial and validity as OpenSSL prints them (`openssl x509 -noout -subject -issuer
// -serial -dates -nameopt oneline`); hash lists are counted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/nvramctl/variable_access.h"

namespace nvramctl {

// What OpenSSL prints of a DER X.509 certificate (names in its one-line form).
struct CertificateFacts {
  std::string subject;
  std::string issuer;
  std::string serial;
  std::string not_before;
  std::string not_after;
};
// Nothing when the bytes are not a DER certificate.
std::optional<CertificateFacts> ReadCertificateFacts(const uint8_t* der, size_t size);

// True for the variables that hold signature lists.
bool HoldsSignatureLists(const Variable& v);
// The decoded text; throws ToolError naming the offset when the lists are malformed.
std::string DecodeSignatureLists(const std::vector<uint8_t>& value);

}  // namespace nvramctl
