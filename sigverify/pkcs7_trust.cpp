// Signer lookup, the trust walk over the embedded certificates and the outputs built on it.
#include "common/memory.h"
#include "sigverify/der_reader.h"
#include "sigverify/hash.h"
#include "sigverify/pkcs7_verify.h"
#include "sigverify/work_pool.h"

namespace {

// Anchor digests are laid out as EFI_CERT_X509_SHA256/384/512 entries: the digest, then a
// 16-byte revocation time that is not looked at here.
constexpr UINTN kRevocationTimeSize = 16;

// The signer is the certificate with exactly the serial number the SignerInfo names: a prefix of
// a longer serial names another certificate, and an empty serial names none.
bool SerialMatches(const CertificateInfo* cert, const SignerInfoRecord* si) {
  if (si->SerialLength == 0 || si->SerialLength != cert->SerialLength) return false;
  return CompareMem(cert->SerialNumber, si->SerialNumber, si->SerialLength) == 0;
}

// An embedded certificate stands for the anchor only when it is the anchor byte for byte: equal
// to-be-signed parts with a different signature or outer algorithm are another certificate.
bool SameCertificate(const CertificateInfo* a, const CertificateInfo* b) {
  return a->TbsSize == b->TbsSize && CompareMem(a->Tbs, b->Tbs, a->TbsSize) == 0 &&
         a->DerSize == b->DerSize && CompareMem(a->Der, b->Der, a->DerSize) == 0;
}

// The issuer Name's encoding inside the to-be-signed part: after the optional [0] version, the
// serial number and the signature AlgorithmIdentifier.
[[nodiscard]] int IssuerEncoding(const CertificateInfo* cert, const UINT8** start, UINTN* size) {
  DerElement tbs, skipped, name;
  if (ReadDerElement(cert->Tbs, cert->TbsSize, &tbs) != 0) return -1;
  DerCursor in = DerCursorInside(&tbs);
  if (DerNextIs(&in, DER_CLASS_CONTEXT, 0) && DerNext(&in, &skipped) != 0) return -1;
  if (DerExpectUniversal(&in, DER_TAG_INTEGER, &skipped) != 0 ||
      DerExpectUniversal(&in, DER_TAG_SEQUENCE, &skipped) != 0) {
    return -1;
  }
  *start = in.Pos;
  if (DerExpectUniversal(&in, DER_TAG_SEQUENCE, &name) != 0) return -1;
  *size = static_cast<UINTN>(DerElementEnd(&name) - *start);
  return 0;
}

// Names that compare equal under the loose rule may still be different names to other
// verifiers (another string type read byte for byte); the signer is named by its exact issuer.
bool IssuerEncodingMatches(const CertificateInfo* cert, const SignerInfoRecord* si) {
  if (si->IssuerNameDer == nullptr) return true;
  const UINT8* start = nullptr;
  UINTN size = 0;
  if (IssuerEncoding(cert, &start, &size) != 0) return false;
  return size == si->IssuerNameDerSize && CompareMem(start, si->IssuerNameDer, size) == 0;
}

// The encoding of the signature AlgorithmIdentifier inside the to-be-signed part: after the
// optional [0] version and the serial number.
[[nodiscard]] int InnerAlgorithm(const CertificateInfo* cert, DerElement* algorithm,
                                 const UINT8** start) {
  DerElement tbs, skipped;
  if (ReadDerElement(cert->Tbs, cert->TbsSize, &tbs) != 0) return -1;
  DerCursor in = DerCursorInside(&tbs);
  if (DerNextIs(&in, DER_CLASS_CONTEXT, 0) && DerNext(&in, &skipped) != 0) return -1;
  if (DerExpectUniversal(&in, DER_TAG_INTEGER, &skipped) != 0) return -1;
  *start = in.Pos;
  return DerExpectUniversal(&in, DER_TAG_SEQUENCE, algorithm);
}

// The signature algorithm outside the to-be-signed part is not covered by the signature; its
// encoding must repeat the one inside byte for byte, parameters included.
bool AlgorithmsAgree(const CertificateInfo* cert) {
  DerElement inner, outer;
  const UINT8* innerStart = nullptr;
  if (InnerAlgorithm(cert, &inner, &innerStart) != 0) return false;
  const UINT8* outerStart = cert->Tbs + cert->TbsSize;
  const UINT8* certEnd = cert->Der + cert->DerSize;
  if (outerStart >= certEnd ||
      ReadDerElement(outerStart, static_cast<UINTN>(certEnd - outerStart), &outer) != 0) {
    return false;
  }
  UINTN innerSize = static_cast<UINTN>(DerElementEnd(&inner) - innerStart);
  UINTN outerSize = static_cast<UINTN>(DerElementEnd(&outer) - outerStart);
  return innerSize == outerSize && CompareMem(innerStart, outerStart, innerSize) == 0;
}

// Issued-by with the outer algorithm checked first.
[[nodiscard]] int CheckIssuedBy(WorkPool* pool, const CertificateInfo* issuer,
                                const CertificateInfo* subject) {
  if (!AlgorithmsAgree(subject)) return -1;
  return VerifyIssuedBy(pool, issuer, subject);
}

// Digest code of an anchor digest by its length.
[[nodiscard]] int AnchorDigestCode(UINTN size, UINT32* code) {
  switch (size) {
    case SHA256_DIGEST_SIZE:
      *code = DIGEST_SHA256;
      return 0;
    case SHA384_DIGEST_SIZE:
      *code = DIGEST_SHA384;
      return 0;
    case SHA512_DIGEST_SIZE:
      *code = DIGEST_SHA512;
      return 0;
    default:
      return -1;
  }
}

bool TbsDigestMatches(const CertificateInfo* cert, const TrustAnchor* anchor) {
  UINT32 code = 0;
  if (AnchorDigestCode(anchor->DigestSize, &code) != 0) return false;
  UINT8 digest[MAX_DIGEST_SIZE];
  const UINT8* data = cert->Tbs;
  UINTN length = cert->TbsSize;
  UINTN expected = anchor->DigestSize;
  if (DigestByCode(code, &data, &length, digest, &expected) != 0) return false;
  return ConstantTimeEqual(digest, anchor->Digest, anchor->DigestSize);
}

enum class PassResult { Found, NotFound, Failed };

// The state carried from one pass to the next (direct mode continues into the token).
struct Walk {
  WorkPool* Pool;
  const TrustAnchor* Anchor;
  TrustWalkMode Mode;
  CertificateInfo* Bottom;  // lowest certificate of the chain whose issuer is still sought
  UINTN Intermediates;      // linked issuers below the bottom's issuer that are not self-issued
};

// An issuer's pathLenConstraint bounds the intermediate CA certificates that may follow it on the
// way to the signer (self-issued ones are not counted): a sub-CA limited to issuing signers must
// not lend its trust to another CA it made.
bool WithinPathLength(const CertificateInfo* issuer, UINTN intermediatesBelow) {
  return (issuer->ExtensionFlags & CERT_EXT_PATH_LENGTH) == 0 || intermediatesBelow <= issuer->PathLength;
}

bool SelfIssued(const CertificateInfo* cert) { return CompareNames(&cert->Issuer, &cert->Subject) == 0; }

// Links X above the bottom when it names the bottom's issuer. -1 when X names it but did not sign
// the bottom or, in linking mode, may not issue. The direct search links too, without the
// capability check: trust is only ever taken from certificates of the signer's own chain, since
// any other embedded certificate is one an impostor can copy from a public signature.
[[nodiscard]] int LinkIssuer(Walk* w, SignedDataInfo* s, CertificateInfo* x, bool* linked) {
  *linked = false;
  if (x == w->Bottom) return 0;
  if (CompareNames(&w->Bottom->Issuer, &x->Subject) != 0) return 0;
  if (w->Mode == TrustWalkMode::Linking &&
      (CheckIssuerCapability(x) != 0 || !WithinPathLength(x, w->Intermediates))) {
    return -1;
  }
  if (CheckIssuedBy(w->Pool, x, w->Bottom) != 0) return -1;
  if (!SelfIssued(x)) ++w->Intermediates;
  s->ChainTopDer = x->Der;
  s->ChainTopDerSize = x->DerSize;
  w->Bottom->ChainLink = x;
  x->ChainLink = x;
  *linked = true;
  return 0;
}

// Tries the anchor certificate A against X. NotFound when no rule applies. The certificate
// checked under A is always one of the signer's chain: X when it was just linked or is the
// bottom itself, else the bottom.
PassResult MatchAnchorCertificate(Walk* w, const CertificateInfo* x, bool linked) {
  const CertificateInfo* a = w->Anchor->Certificate;
  const CertificateInfo* issuedByAnchor = x;
  if (linked && CompareNames(&x->Subject, &a->Subject) == 0) {
    // A linked issuer that carries the anchor's subject: when it is the anchor itself it is
    // trusted as it stands (the anchor need not be self-signed).
    if (SameCertificate(x, a)) return PassResult::Found;
  } else if (CompareNames(&w->Bottom->Subject, &a->Subject) == 0) {
    if (SameCertificate(w->Bottom, a)) return PassResult::Found;
    issuedByAnchor = w->Bottom;
  } else if (CompareNames(&x->Issuer, &a->Subject) != 0 || (!linked && x != w->Bottom)) {
    return PassResult::NotFound;
  }
  return CheckIssuedBy(w->Pool, a, issuedByAnchor) == 0 ? PassResult::Found : PassResult::Failed;
}

// One pass over the certificates of `s`.
PassResult RunPass(Walk* w, SignedDataInfo* s) {
  for (CertificateInfo* x = s->Certificates; x != nullptr; x = x->Next) {
    bool linked = false;
    if (LinkIssuer(w, s, x, &linked) != 0) return PassResult::Failed;
    if (w->Anchor->DigestSize != 0) {
      // Only a certificate of the signer's chain may match the digest.
      if ((linked || x == w->Bottom) && TbsDigestMatches(x, w->Anchor)) return PassResult::Found;
    }
    if (w->Anchor->Certificate != nullptr) {
      PassResult r = MatchAnchorCertificate(w, x, linked);
      if (r != PassResult::NotFound) return r;
    }
    if (linked) w->Bottom = x;
  }
  return PassResult::NotFound;
}

}  // namespace

int BuildTrustAnchor(WorkPool* pool, const UINT8* trusted, UINTN trustedSize, TrustAnchor* anchor) {
  ZeroMem(anchor, sizeof(*anchor));
  if (trusted == nullptr || trustedSize == 0) return 0;
  anchor->Certificate = ParseCertificate(pool, trusted, trustedSize);
  if (anchor->Certificate != nullptr) return 0;
  UINTN digestSize = trustedSize - kRevocationTimeSize;
  UINT32 code = 0;
  if (trustedSize <= kRevocationTimeSize || AnchorDigestCode(digestSize, &code) != 0) return -1;
  anchor->Digest = trusted;
  anchor->DigestSize = digestSize;
  return 0;
}

CertificateInfo* FindSigner(const SignedDataInfo* sd) {
  if (sd == nullptr || sd->SignerInfo == nullptr) return nullptr;
  const SignerInfoRecord* si = sd->SignerInfo;
  for (CertificateInfo* c = sd->Certificates; c != nullptr; c = c->Next) {
    if (CompareNames(&c->Issuer, &si->IssuerName) == 0 && SerialMatches(c, si) &&
        IssuerEncodingMatches(c, si)) {
      return c;
    }
  }
  return nullptr;
}

int TrustWalk(WorkPool* pool, SignedDataInfo* sd, bool useToken, const TrustAnchor* anchor,
              TrustWalkMode mode) {
  SignedDataInfo* s = useToken ? (sd != nullptr ? sd->Nested : nullptr) : sd;
  if (s == nullptr) return -1;
  CertificateInfo* signer = FindSigner(s);
  if (signer == nullptr) return -1;
  signer->ChainLink = signer;
  s->SignerDer = signer->Der;
  s->SignerDerSize = signer->DerSize;
  Walk w = {pool, anchor, mode, signer, 0};
  for (;;) {
    PassResult r = RunPass(&w, s);
    if (r == PassResult::Found) return 0;
    if (r == PassResult::Failed) return -1;
    // The direct search may also find the signer's issuers among the token's certificates.
    if (mode != TrustWalkMode::Direct || s->Nested == nullptr) break;
    s = s->Nested;
  }
  return HasTrustAnchor(anchor) ? -1 : 0;
}

int GetChainOutputs(WorkPool* pool, SignedDataInfo* sd, const UINT8** chainTop, UINTN* chainTopSize,
                    const UINT8** signer, UINTN* signerSize) {
  int result = 0;
  if (sd->ChainTopDer == nullptr) {
    TrustAnchor none = {};
    result = TrustWalk(pool, sd, false, &none, TrustWalkMode::Linking);
  }
  *chainTopSize = sd->ChainTopDerSize;
  *signerSize = sd->SignerDerSize;
  if (result != 0) return -1;
  *chainTop = sd->ChainTopDer;
  *signer = sd->SignerDer;
  return 0;
}

int ListCertificates(WorkPool* pool, SignedDataInfo* sd, bool inChain, UINT8** list,
                     UINTN* listSize) {
  TrustAnchor none = {};
  if (TrustWalk(pool, sd, false, &none, TrustWalkMode::Linking) != 0) return -1;
  UINTN count = 0;
  for (const CertificateInfo* c = sd->Certificates; c != nullptr; c = c->Next) {
    if ((c->ChainLink != nullptr) == inChain) ++count;
  }
  if (count == 0 || count > 0xFF) return -1;
  UINTN size = 1 + CERT_LIST_ENTRY_SIZE * count;
  UINT8* buffer = static_cast<UINT8*>(PoolAllocate(pool, size));
  if (buffer == nullptr) return -1;
  buffer[0] = static_cast<UINT8>(count);
  UINT8* entry = buffer + 1;
  for (const CertificateInfo* c = sd->Certificates; c != nullptr; c = c->Next) {
    if ((c->ChainLink != nullptr) != inChain) continue;
    UINT32 length = static_cast<UINT32>(c->DerSize);
    UINT64 address = reinterpret_cast<UINT64>(c->Der);
    CopyMem(entry, &length, sizeof(length));
    CopyMem(entry + sizeof(length), &address, sizeof(address));
    entry += CERT_LIST_ENTRY_SIZE;
  }
  *list = buffer;
  *listSize = size;
  return 0;
}
