// The SignerInfo's signature, its binding to the caller's content, and the time-stamp check.
#include "sigverify/pkcs7_verify.h"

#include "common/memory.h"
#include "sigverify/hash.h"
#include "sigverify/pkcs1.h"
#include "sigverify/rsa.h"
#include "sigverify/work_pool.h"

namespace {

struct DigestChoice {
  UINT32 Code;
  UINTN Size;
};

// Only the SHA family signs SignerInfos here.
[[nodiscard]] int ShaDigestOf(const ObjectIdentifier* oid, DigestChoice* choice) {
  UINT32 code = 0;
  UINT32 size = 0;
  if (DigestCodeFromOid(oid, &code, &size) != 0 || code > DIGEST_SHA512) return -1;
  choice->Code = code;
  choice->Size = size;
  return 0;
}

[[nodiscard]] int HashOne(const DigestChoice* choice, const UINT8* data, UINTN length,
                          UINT8* digest) {
  UINTN expected = choice->Size;
  return DigestByCode(choice->Code, &data, &length, digest, &expected);
}

bool BytesEqual(const UINT8* a, UINTN aSize, const UINT8* b, UINTN bSize) {
  return aSize == bSize && ConstantTimeEqual(a, b, aSize);
}

// The caller's bytes, when given, must be what the embedded content stands for: for Authenticode
// the image digest of the indirect data (when the size is that of a digest), otherwise the
// embedded content itself. Without caller bytes only the embedded content is checked.
[[nodiscard]] int CheckEmbeddedContentBinding(const SignedDataInfo* sd, const UINT8* data,
                                              UINTN size) {
  if (data == nullptr || size == 0) return 0;
  if (sd->EmbeddedDigest != nullptr && size == sd->EmbeddedDigestSize) {
    return BytesEqual(data, size, sd->EmbeddedDigest, sd->EmbeddedDigestSize) ? 0 : -1;
  }
  if (size == sd->ContentSize) {
    return BytesEqual(data, size, sd->Content, sd->ContentSize) ? 0 : -1;
  }
  return -1;
}

// The digest the RSA signature must carry: over the signed attributes when there are any (which
// must then hold the content's digest), else the content's digest itself.
[[nodiscard]] int SignedDigest(const SignedDataInfo* sd, const DigestChoice* choice,
                               const UINT8* data, UINTN size, UINT8* digest) {
  const SignerInfoRecord* si = sd->SignerInfo;
  UINT8 contentDigest[MAX_DIGEST_SIZE];
  const UINT8* content = nullptr;
  if (sd->Content != nullptr) {
    if (CheckEmbeddedContentBinding(sd, data, size) != 0) return -1;
    if (HashOne(choice, sd->Content, sd->ContentSize, contentDigest) != 0) return -1;
    content = contentDigest;
  } else {
    // Detached content: the caller passes its digest.
    if (data == nullptr || size != choice->Size) return -1;
    content = data;
  }
  if (si->SignedAttributes == nullptr) {
    CopyMem(digest, content, choice->Size);
    return 0;
  }
  if (!BytesEqual(content, choice->Size, si->MessageDigest, si->MessageDigestSize)) return -1;
  return HashOne(choice, si->SignedAttributes, si->SignedAttributesSize, digest);
}

bool SameOid(const ObjectIdentifier* a, const ObjectIdentifier* b) {
  return a->Count == b->Count && CompareMem(a->Arcs, b->Arcs, sizeof(a->Arcs[0]) * a->Count) == 0;
}

bool SameDigestAlgorithm(const ObjectIdentifier* oid, const DigestChoice* choice) {
  DigestChoice other;
  return ShaDigestOf(oid, &other) == 0 && other.Code == choice->Code;
}

// The PSS parameters must describe the check that is made: the hash and, when named, the MGF1
// hash are the SignerInfo's digest algorithm.
// The check uses the SignerInfo's digest for the hash and for MGF1, so the parameters must name
// exactly that (the defaults, SHA-1 with a 20-byte salt, do not describe it).
bool PssParametersConsistent(const SignerInfoRecord* si, const DigestChoice* choice) {
  const UINT32 required = PSS_PARAM_HASH | PSS_PARAM_MASK | PSS_PARAM_TRAILER_OK;
  if ((si->PssParameterFlags & required) != required) return false;
  if (!SameDigestAlgorithm(&si->PssHashAlgorithm, choice) ||
      !SameDigestAlgorithm(&si->PssMaskHashAlgorithm, choice)) {
    return false;
  }
  return si->PssSaltLength <= choice->Size;
}

[[nodiscard]] int VerifyPss(WorkPool* pool, const RsaPublicKey* key, const SignerInfoRecord* si,
                            const DigestChoice* choice, const UINT8* digest) {
  if (!PssParametersConsistent(si, choice)) return -1;
  return PssVerifySignature(pool, key, si->EncryptedDigest, si->EncryptedDigestSize, digest,
                            choice->Size, si->PssSaltLength) == PSS_VALID
             ? 0
             : -1;
}

[[nodiscard]] int VerifyRsaSignature(WorkPool* pool, const CertificateInfo* signer,
                                     const SignerInfoRecord* si, const DigestChoice* choice,
                                     const UINT8* digest) {
  UINT32 x = 0;
  if (!OidIsPkcs1Algorithm(&si->SignatureAlgorithm, &x)) return -1;
  bool v15 = x == PKCS1_RSA_ENCRYPTION || x == PKCS1_SHA256_WITH_RSA ||
             x == PKCS1_SHA384_WITH_RSA || x == PKCS1_SHA512_WITH_RSA;
  if (!v15 && x != PKCS1_RSASSA_PSS) return -1;
  RsaPublicKey* key = RsaKeyFromDer(pool, signer->PublicKey, signer->PublicKeySize);
  if (key == nullptr) return -1;
  int result = -1;
  if (v15) {
    // The DigestInfo must name the SignerInfo's digest algorithm, not just carry the bytes.
    result = Pkcs1V15VerifyDigest(pool, key, si->EncryptedDigest, si->EncryptedDigestSize,
                                  choice->Code, digest, choice->Size);
  } else {
    result = VerifyPss(pool, key, si, choice, digest);
  }
  RsaFreeKey(key);
  return result;
}

}  // namespace

int VerifySignerSignature(WorkPool* pool, const SignedDataInfo* sd, const UINT8* data, UINTN size) {
  if (sd == nullptr || sd->SignerInfo == nullptr) return -1;
  const SignerInfoRecord* si = sd->SignerInfo;
  DigestChoice choice;
  if (ShaDigestOf(&si->DigestAlgorithm, &choice) != 0) return -1;
  // The signer's digest must be one the SignedData announces (its first, the one read).
  if (!SameDigestAlgorithm(&sd->DigestAlgorithm, &choice)) return -1;
  // The signed contentType attribute says what the signer signed; an encapsulated type that
  // differs would let one signed content pass for another kind.
  if (si->SignedAttributes != nullptr && si->ContentTypeAttribute.Count != 0 &&
      !SameOid(&si->ContentTypeAttribute, &sd->ContentType)) {
    return -1;
  }
  UINT8 digest[MAX_DIGEST_SIZE];
  if (SignedDigest(sd, &choice, data, size, digest) != 0) return -1;
  const CertificateInfo* signer = FindSigner(sd);
  if (signer == nullptr) return -1;
  int result = VerifyRsaSignature(pool, signer, si, &choice, digest);
  ZeroMem(digest, sizeof(digest));
  return result;
}

int CheckTimeStamp(WorkPool* pool, const SignedDataInfo* sd, UINTN* time) {
  if (sd == nullptr || sd->Nested == nullptr || sd->TimeStampInfo == nullptr) return -1;
  const SignerInfoRecord* si = sd->SignerInfo;
  DigestChoice choice;
  if (si == nullptr || ShaDigestOf(&si->DigestAlgorithm, &choice) != 0) return -1;
  UINT8 digest[MAX_DIGEST_SIZE];
  if (HashOne(&choice, si->EncryptedDigest, si->EncryptedDigestSize, digest) != 0) return -1;
  const SignerInfoRecord* stamp = sd->TimeStampInfo;
  if (!BytesEqual(digest, choice.Size, stamp->MessageDigest, stamp->MessageDigestSize)) return -1;
  *time = (*time & ~static_cast<UINTN>(0xFFFFFFFFu)) | stamp->SigningTime;
  // The token's content is its embedded TSTInfo.
  return VerifySignerSignature(pool, sd->Nested, nullptr, 0);
}
