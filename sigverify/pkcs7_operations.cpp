// The operation codes of Pkcs7Verify. Every failing step ends the operation with -1; outputs
// written before it (a size, a time) are not withdrawn.
#include "sigverify/pkcs7_operations.h"

#include "common/memory.h"
#include "sigverify/hash.h"
#include "sigverify/pkcs7_verify.h"
#include "sigverify/protocol.h"
#include "sigverify/rsa.h"
#include "sigverify/work_pool.h"
#include "sigverify/x509_cert.h"

namespace {

bool HasOutputs(const Pkcs7Request* r) { return r->Data != nullptr && r->DataSize != nullptr; }

SignedDataInfo* ParseCurrent(const Pkcs7Call* call, const Pkcs7Request* r) {
  SignedDataInfo* sd = ParseSignedData(call->Pool, r->P7Data, r->P7Size);
  *call->Current = sd;
  return sd;
}

[[nodiscard]] int ReturnModulus(const CertificateInfo* cert, const Pkcs7Request* r) {
  if (cert == nullptr || cert->PublicKey == nullptr || cert->PublicKeySize == 0) return -1;
  const UINT8* modulus = nullptr;
  UINTN size = 0;
  if (GetRsaModulus(cert, &modulus, &size) != 0) return -1;
  *r->Data = const_cast<UINT8*>(modulus);
  *r->DataSize = size;
  return 0;
}

// The signer's DER RSAPublicKey, once it passes the key policy (it did, to verify).
[[nodiscard]] int ReturnPublicKey(const CertificateInfo* cert, const Pkcs7Request* r) {
  if (cert == nullptr || cert->PublicKey == nullptr) return -1;
  RsaKeyParts parts;
  if (ReadRsaPublicKeyDer(cert->PublicKey, cert->PublicKeySize, &parts) != 0) return -1;
  *r->Data = const_cast<UINT8*>(cert->PublicKey);
  *r->DataSize = cert->PublicKeySize;
  return 0;
}

// Both ends of the signer's chain, as the trust walk leaves them.
struct ChainEnds {
  const UINT8* Top = nullptr;
  UINTN TopSize = 0;
  const UINT8* Signer = nullptr;
  UINTN SignerSize = 0;
};

[[nodiscard]] int ReadChainEnds(const Pkcs7Call* call, SignedDataInfo* sd, ChainEnds* ends) {
  return GetChainOutputs(call->Pool, sd, &ends->Top, &ends->TopSize, &ends->Signer,
                         &ends->SignerSize);
}

// The chain-top certificate (highest linked issuer) as a parsed record, or null.
const CertificateInfo* ParseChainTop(const Pkcs7Call* call, SignedDataInfo* sd) {
  ChainEnds ends;
  if (ReadChainEnds(call, sd, &ends) != 0 || ends.Top == nullptr || ends.TopSize == 0) {
    return nullptr;
  }
  return ParseCertificate(call->Pool, ends.Top, ends.TopSize);
}

enum class ChainPart { Top, Signer };

// Writes the encoding of one end of the signer's chain; the size is written even on failure.
[[nodiscard]] int ReturnChainPart(const Pkcs7Call* call, SignedDataInfo* sd, ChainPart part,
                                  const Pkcs7Request* r) {
  ChainEnds ends;
  int result = ReadChainEnds(call, sd, &ends);
  *r->DataSize = part == ChainPart::Top ? ends.TopSize : ends.SignerSize;
  if (result != 0) return -1;
  *r->Data = const_cast<UINT8*>(part == ChainPart::Top ? ends.Top : ends.Signer);
  return 0;
}

// SHA-256 of the signer's modulus into the caller's buffer, which held the content digest and
// must have room for 32 bytes.
[[nodiscard]] int ReturnSignerKeyHash(SignedDataInfo* sd, const Pkcs7Request* r) {
  const CertificateInfo* signer = FindSigner(sd);
  if (signer == nullptr || signer->PublicKey == nullptr || signer->PublicKeySize == 0) return -1;
  const UINT8* modulus = nullptr;
  UINTN size = 0;
  if (GetRsaModulus(signer, &modulus, &size) != 0) return -1;
  if (*r->Data == nullptr || *r->DataSize < SHA256_DIGEST_SIZE) return -1;
  Sha256Digest(1, &modulus, &size, *r->Data);
  *r->DataSize = SHA256_DIGEST_SIZE;
  return 0;
}

bool IsDirect(UINT8 op) { return op == Pkcs7OpVerifyDirect || op == Pkcs7OpVerifyTrustOnlyDirect; }
bool IsTrustOnly(UINT8 op) {
  return op == Pkcs7OpVerifyTrustOnly || op == Pkcs7OpVerifyTrustOnlyDirect;
}

// What the verifying codes return once the signature is good.
[[nodiscard]] int VerifiedOutputs(const Pkcs7Call* call, SignedDataInfo* sd,
                                  const Pkcs7Request* r) {
  switch (r->Operation) {
    case Pkcs7OpVerifyGetChainTop:
      return ReturnChainPart(call, sd, ChainPart::Top, r);
    case Pkcs7OpVerifyGetSigner:
      return ReturnChainPart(call, sd, ChainPart::Signer, r);
    case Pkcs7OpVerifyGetSignerKeyHash:
      return ReturnSignerKeyHash(sd, r);
    case Pkcs7OpVerifyGetSignerKey:
      return ReturnModulus(FindSigner(sd), r);
    case Pkcs7OpVerifyGetSignerPublicKey:
      return ReturnPublicKey(FindSigner(sd), r);
    case Pkcs7OpVerifyGetChainTopKey:
      if (ReturnChainPart(call, sd, ChainPart::Top, r) != 0 || *r->Data == nullptr) return -1;
      return ReturnModulus(ParseCertificate(call->Pool, *r->Data, *r->DataSize), r);
    case Pkcs7OpVerifyTimestamp:
      return CheckTimeStamp(call->Pool, sd, r->DataSize);
    default:
      return 0;  // codes 1 and 10
  }
}

// Codes 1, 4, 7, 8, 9, 10, 11, 12, 13, 16, 20.
[[nodiscard]] int RunVerify(const Pkcs7Call* call, const Pkcs7Request* r) {
  UINT8 op = r->Operation;
  bool outputs = HasOutputs(r);
  if (!outputs && op != Pkcs7OpVerifyTrustOnly) return -1;
  SignedDataInfo* sd = ParseCurrent(call, r);
  if (sd == nullptr) return -1;
  TrustAnchor anchor;
  if (BuildTrustAnchor(call->Pool, r->TrustedCert, r->TrustedCertSize, &anchor) != 0) return -1;
  if (HasTrustAnchor(&anchor)) {
    TrustWalkMode mode = IsDirect(op) ? TrustWalkMode::Direct : TrustWalkMode::Linking;
    // A time-stamped signature is trusted through its token's signer; a digest anchor never is.
    bool useToken = op == Pkcs7OpVerifyTimestamp && anchor.Certificate != nullptr;
    if (TrustWalk(call->Pool, sd, useToken, &anchor, mode) != 0) return -1;
    if (IsTrustOnly(op)) return 0;
  }
  if (!outputs) return -1;
  if (VerifySignerSignature(call->Pool, sd, *r->Data, *r->DataSize) != 0) return -1;
  return VerifiedOutputs(call, sd, r);
}

// Codes 2, 3, 14, 15: information from the certificates, no signature check.
[[nodiscard]] int RunInformation(const Pkcs7Call* call, const Pkcs7Request* r) {
  if (!HasOutputs(r)) return -1;
  SignedDataInfo* sd = ParseCurrent(call, r);
  if (sd == nullptr) return -1;
  switch (r->Operation) {
    case Pkcs7OpGetSigner:
      return ReturnChainPart(call, sd, ChainPart::Signer, r);
    case Pkcs7OpGetChainTop:
      return ReturnChainPart(call, sd, ChainPart::Top, r);
    case Pkcs7OpGetChainTopKey:
      return ReturnModulus(ParseChainTop(call, sd), r);
    default: {
      ChainEnds ends;
      if (ReadChainEnds(call, sd, &ends) != 0) return -1;
      return ReturnModulus(FindSigner(sd), r);
    }
  }
}

// Code 5: P7Data is a certificate that the trusted certificate must have issued.
[[nodiscard]] int RunVerifyCertificate(const Pkcs7Call* call, const Pkcs7Request* r) {
  if (r->TrustedCert == nullptr || r->TrustedCertSize == 0) return -1;
  const CertificateInfo* cert = ParseCertificate(call->Pool, r->P7Data, r->P7Size);
  const CertificateInfo* trusted = ParseCertificate(call->Pool, r->TrustedCert, r->TrustedCertSize);
  if (cert == nullptr || trusted == nullptr) return -1;
  UINT32 reason = 0;
  return VerifyAgainstTrustedCert(call->Pool, trusted, cert, &reason);
}

// Code 6.
[[nodiscard]] int RunGetDigestAlgorithm(const Pkcs7Call* call, const Pkcs7Request* r) {
  if (!HasOutputs(r)) return -1;
  SignedDataInfo* sd = ParseCurrent(call, r);
  if (sd == nullptr || *r->Data == nullptr) return -1;
  UINT32 code = 0;
  UINT32 size = 0;
  if (DigestCodeFromOid(&sd->DigestAlgorithm, &code, &size) != 0 || code > DIGEST_SHA512) return -1;
  **r->Data = static_cast<UINT8>(code);
  *r->DataSize = 1;
  return 0;
}

// Codes 17 and 18: the list goes to the caller in memory of its own to free.
[[nodiscard]] int RunListCertificates(const Pkcs7Call* call, const Pkcs7Request* r) {
  if (!HasOutputs(r)) return -1;
  SignedDataInfo* sd = ParseCurrent(call, r);
  if (sd == nullptr) return -1;
  UINT8* list = nullptr;
  UINTN size = 0;
  bool inChain = r->Operation == Pkcs7OpListChainCertificates;
  if (ListCertificates(call->Pool, *call->Current, inChain, &list, &size) != 0) return -1;
  if (call->AllocateCallerBuffer == nullptr) return -1;
  UINT8* buffer = static_cast<UINT8*>(call->AllocateCallerBuffer(call->AllocatorContext, size));
  if (buffer == nullptr) return -1;
  CopyMem(buffer, list, size);
  *r->Data = buffer;
  *r->DataSize = size;
  return 0;
}

// Copies a NUL-terminated string into `size` bytes, cutting it to fit, always terminated.
void PrintString(const CHAR8* s, CHAR8* buffer, UINTN size) {
  UINTN n = 0;
  while (n + 1 < size && s[n] != '\0') {
    buffer[n] = s[n];
    ++n;
  }
  buffer[n] = '\0';
}

// Code 19: P7Data is a certificate; its subject's first commonName, else the whole subject.
[[nodiscard]] int RunGetSubjectName(const Pkcs7Call* call, const Pkcs7Request* r) {
  if (!HasOutputs(r) || *r->Data == nullptr || *r->DataSize == 0) return -1;
  const CertificateInfo* cert = ParseCertificate(call->Pool, r->P7Data, r->P7Size);
  if (cert == nullptr) return -1;
  CHAR8* out = reinterpret_cast<CHAR8*>(*r->Data);
  const DistinguishedName* subject = &cert->Subject;
  for (UINTN i = 0; i < subject->EntryCount && i < NAME_MAX_ENTRIES; ++i) {
    if (subject->Entries[i].AttributeCode == NAME_ATTR_COMMON_NAME &&
        subject->Entries[i].Value != nullptr) {
      PrintString(subject->Entries[i].Value, out, *r->DataSize);
      return 0;
    }
  }
  PrintName(subject, out, *r->DataSize);
  return 0;
}

}  // namespace

int RunPkcs7Operation(const Pkcs7Call* call, const Pkcs7Request* request) {
  switch (request->Operation) {
    case Pkcs7OpNone:
      return 0;
    case Pkcs7OpVerify:
    case Pkcs7OpVerifyTrustOnly:
    case Pkcs7OpVerifyGetChainTop:
    case Pkcs7OpVerifyGetSigner:
    case Pkcs7OpVerifyGetSignerKeyHash:
    case Pkcs7OpVerifyDirect:
    case Pkcs7OpVerifyGetSignerKey:
    case Pkcs7OpVerifyTrustOnlyDirect:
    case Pkcs7OpVerifyGetChainTopKey:
    case Pkcs7OpVerifyTimestamp:
    case Pkcs7OpVerifyGetSignerPublicKey:
      return RunVerify(call, request);
    case Pkcs7OpGetSigner:
    case Pkcs7OpGetChainTop:
    case Pkcs7OpGetChainTopKey:
    case Pkcs7OpGetSignerKey:
      return RunInformation(call, request);
    case Pkcs7OpVerifyCertificate:
      return RunVerifyCertificate(call, request);
    case Pkcs7OpGetDigestAlgorithm:
      return RunGetDigestAlgorithm(call, request);
    case Pkcs7OpListChainCertificates:
    case Pkcs7OpListOtherCertificates:
      return RunListCertificates(call, request);
    case Pkcs7OpGetSubjectName:
      return RunGetSubjectName(call, request);
    default:
      return -1;
  }
}
