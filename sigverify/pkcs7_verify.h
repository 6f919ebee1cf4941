// What is done with a parsed SignedData: finding the signer, the trust walk against an anchor
// certificate or an anchor to-be-signed digest, the signature and content-binding check, the
// RFC 3161 time-stamp check and the chain outputs. No clock is consulted anywhere.
#pragma once

#include "common/efi_types.h"
#include "sigverify/pkcs7_signed_data.h"
#include "sigverify/x509_cert.h"

struct WorkPool;

// What the caller trusts: a certificate, the to-be-signed digest of one (32, 48 or 64 bytes:
// SHA-256, SHA-384, SHA-512), or nothing.
struct TrustAnchor {
  const CertificateInfo* Certificate;
  const UINT8* Digest;
  UINTN DigestSize;
};

enum class TrustWalkMode : UINT32 {
  Linking,  // link issuers upward from the signer and check each link
  Direct,   // link issuers without the capability check, also with the token's certificates
};

// Builds the anchor from the caller's bytes: a DER certificate, else a to-be-signed digest laid
// out as an X.509 digest signature entry (digest then a 16-byte time) of 48, 64 or 80 bytes.
// Null or empty input gives no anchor. 0 or -1 (any other size).
[[nodiscard]] int BuildTrustAnchor(WorkPool* pool, const UINT8* trusted, UINTN trustedSize,
                                   TrustAnchor* anchor);

inline bool HasTrustAnchor(const TrustAnchor* anchor) {
  return anchor->Certificate != nullptr || anchor->DigestSize != 0;
}

// The first embedded certificate whose issuer and serial are those the SignerInfo names.
CertificateInfo* FindSigner(const SignedDataInfo* sd);

// Links the signer's chain (ChainLink, ChainTopDer, SignerDer) and decides trust. `useToken`
// walks the time-stamp token's record instead. 0 or -1.
[[nodiscard]] int TrustWalk(WorkPool* pool, SignedDataInfo* sd, bool useToken,
                            const TrustAnchor* anchor, TrustWalkMode mode);

// Checks the SignerInfo's signature and that it covers the caller's content `data` (`size`
// bytes; the content itself, or its digest when the content is detached). 0 or -1.
[[nodiscard]] int VerifySignerSignature(WorkPool* pool, const SignedDataInfo* sd, const UINT8* data,
                                        UINTN size);

// The time-stamp token of `sd` must stamp its signature value and verify; the low 32 bits of
// *time receive the stamped time (seconds since 1970). 0 or -1.
[[nodiscard]] int CheckTimeStamp(WorkPool* pool, const SignedDataInfo* sd, UINTN* time);

// Encodings of the highest linked certificate above the signer and of the signer (walking the
// chain first when that has not been done). The sizes are always written. 0 or -1.
[[nodiscard]] int GetChainOutputs(WorkPool* pool, SignedDataInfo* sd, const UINT8** chainTop,
                                  UINTN* chainTopSize, const UINT8** signer, UINTN* signerSize);

// List of the embedded certificates inside (or outside) the signer's chain, in the pool:
// a count byte, then per certificate a packed UINT32 length and 64-bit address. 0 or -1 (also
// when no certificate is selected).
[[nodiscard]] int ListCertificates(WorkPool* pool, SignedDataInfo* sd, bool inChain, UINT8** list,
                                   UINTN* listSize);

constexpr UINTN CERT_LIST_ENTRY_SIZE = 12;
