// PKCS#1 v1.5 signature blocks: the decode that yields the DigestInfo, the strict DigestInfo
// check, and the compact block check of the raw-key protocol call.
#include "common/memory.h"
#include "sigverify/hash.h"
#include "sigverify/pkcs1.h"
#include "sigverify/rsa.h"
#include "sigverify/secure_wipe.h"
#include "sigverify/work_pool.h"

namespace {

// DER of the hash OIDs (tag and length included).
constexpr UINT8 kSha1Oid[] = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A};
constexpr UINT8 kSha256Oid[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
constexpr UINT8 kSha384Oid[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
constexpr UINT8 kSha512Oid[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};
constexpr UINT8 kMd5Oid[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05};

struct HashOid {
  const UINT8* Der;
  UINTN Size;
};

HashOid OidOfCode(UINT32 code) {
  switch (code) {
    case DIGEST_SHA1:
      return {kSha1Oid, sizeof(kSha1Oid)};
    case DIGEST_SHA256:
      return {kSha256Oid, sizeof(kSha256Oid)};
    case DIGEST_SHA384:
      return {kSha384Oid, sizeof(kSha384Oid)};
    case DIGEST_SHA512:
      return {kSha512Oid, sizeof(kSha512Oid)};
    case DIGEST_MD5:
      return {kMd5Oid, sizeof(kMd5Oid)};
    default:
      return {nullptr, 0};
  }
}

// Longest DigestInfo prefix: two SEQUENCE headers, the longest OID, NULL, OCTET STRING header.
constexpr UINTN kMaxPrefix = 2 + 2 + sizeof(kSha256Oid) + 2 + 2;

// The DER of DigestInfo up to (not including) the digest bytes, for `code` with or without the
// NULL parameters. 0 for an unknown code. Every length is below 128, so short form throughout.
UINTN BuildDigestInfoPrefix(UINT32 code, bool withNull, UINT8* prefix) {
  const HashOid oid = OidOfCode(code);
  const UINTN digestSize = DigestSizeOfCode(code);
  if (oid.Der == nullptr) return 0;
  const UINTN algorithmLength = oid.Size + (withNull ? 2 : 0);
  const UINTN totalLength = 2 + algorithmLength + 2 + digestSize;
  UINTN n = 0;
  prefix[n++] = 0x30;
  prefix[n++] = static_cast<UINT8>(totalLength);
  prefix[n++] = 0x30;
  prefix[n++] = static_cast<UINT8>(algorithmLength);
  CopyMem(prefix + n, oid.Der, oid.Size);
  n += oid.Size;
  if (withNull) {
    prefix[n++] = 0x05;
    prefix[n++] = 0x00;
  }
  prefix[n++] = 0x04;
  prefix[n++] = static_cast<UINT8>(digestSize);
  return n;
}

// True when `digestInfo` is the strict encoding for `code` (either parameter form), digest
// bytes aside.
bool HasStrictLayout(const UINT8* digestInfo, UINTN size, UINT32 code) {
  const UINTN digestSize = DigestSizeOfCode(code);
  for (int form = 0; form < 2; ++form) {
    const bool withNull = form == 0;
    UINT8 prefix[kMaxPrefix];
    const UINTN prefixSize = BuildDigestInfoPrefix(code, withNull, prefix);
    if (prefixSize != 0 && size == prefixSize + digestSize &&
        CompareMem(digestInfo, prefix, prefixSize) == 0) {
      return true;
    }
  }
  return false;
}

// Index of the separator of a v1.5 block (k bytes, header already checked), or 0 when none.
UINTN FindSeparator(const UINT8* block, UINTN k) {
  UINTN p = 2;
  if (block[1] == 0x01) {
    while (p < k && block[p] == 0xFF) ++p;
  } else {
    // Block type 0: the last zero before the first non-zero byte separates.
    while (p + 1 < k && block[p + 1] == 0x00) ++p;
  }
  return p < k ? p : 0;
}

}  // namespace

// EMSA-PKCS1-v1_5 block: 00 BT padding 00 payload.
int Pkcs1V15Decode(const RsaPublicKey* key, const UINT8* signature, UINTN signatureLength,
                   UINT8* output, UINTN* length) {
  if (output == nullptr || length == nullptr) return -1;
  if (!SignatureLengthMatchesModulus(key, signatureLength)) return -1;
  if (RsaPublicOperation(signature, signatureLength, output, length, key) != 0) return -1;
  const UINTN k = *length;
  if (k < PKCS1_V15_MIN_BLOCK) return -1;
  if (output[0] != 0x00 || output[1] > 0x01) return -1;
  if (output[2] != (output[1] == 0x01 ? 0xFF : 0x00)) return -1;
  const UINTN p = FindSeparator(output, k);
  if (p == 0 || p - 2 < 8 || p + 16 >= k || output[p] != 0x00) return -1;
  const UINTN payload = k - (p + 1);
  CopyMem(output, output + p + 1, payload);
  ZeroMem(output + payload, k - payload);
  *length = payload;
  return 0;
}

// DigestInfo ::= SEQUENCE {
//   digestAlgorithm  AlgorithmIdentifier,  -- SEQUENCE { OID, NULL or nothing }
//   digest           OCTET STRING
// }
int DigestInfoCheck(const UINT8* digestInfo, UINTN size, UINT32 digestCode, const UINT8* digest,
                    UINTN digestSize) {
  if (digestInfo == nullptr || digest == nullptr) return -1;
  if (digestSize == 0 || digestSize != DigestSizeOfCode(digestCode)) return -1;
  if (!HasStrictLayout(digestInfo, size, digestCode)) return -1;
  return ConstantTimeEqual(digestInfo + (size - digestSize), digest, digestSize) ? 0 : -1;
}

int Pkcs1V15VerifyDigest(WorkPool* pool, const RsaPublicKey* key, const UINT8* signature,
                         UINTN signatureLength, UINT32 digestCode, const UINT8* digest,
                         UINTN digestSize) {
  if (signatureLength == 0) return -1;
  UINT8* block = static_cast<UINT8*>(PoolAllocate(pool, signatureLength));
  if (block == nullptr) return -1;
  UINTN length = signatureLength;
  int result = -1;
  if (Pkcs1V15Decode(key, signature, signatureLength, block, &length) == 0) {
    result = DigestInfoCheck(block, length, digestCode, digest, digestSize);
  }
  SecureWipe(block, signatureLength);
  PoolFree(pool, block);
  return result;
}

// The whole block is compared with the one encoding a signer produces for this digest
// (RFC 8017 section 8.2.2), so no byte of it is left unchecked.
int Pkcs1V15CompactCheck(const UINT8* block, UINTN blockLength, const UINT8* digest,
                         UINTN digestLength) {
  if (block == nullptr || digest == nullptr) return -1;
  UINT32 code;
  if (digestLength == SHA256_DIGEST_SIZE) {
    code = DIGEST_SHA256;
  } else if (digestLength == SHA1_DIGEST_SIZE) {
    code = DIGEST_SHA1;
  } else {
    return -1;
  }
  UINT8 prefix[kMaxPrefix];
  const UINTN prefixSize = BuildDigestInfoPrefix(code, true, prefix);
  const UINTN tail = prefixSize + digestLength;  // DigestInfo
  // 00 01, at least 8 bytes of FF, 00, DigestInfo.
  if (blockLength < 3 + 8 + tail) return -1;
  const UINTN separator = blockLength - tail - 1;
  UINT8 diff = static_cast<UINT8>(block[0] ^ 0x00) | static_cast<UINT8>(block[1] ^ 0x01);
  for (UINTN i = 2; i < separator; ++i) diff |= static_cast<UINT8>(block[i] ^ 0xFF);
  diff |= block[separator];
  for (UINTN i = 0; i < prefixSize; ++i)
    diff |= static_cast<UINT8>(block[separator + 1 + i] ^ prefix[i]);
  const bool digestEqual =
      ConstantTimeEqual(block + blockLength - digestLength, digest, digestLength);
  return (diff == 0 && digestEqual) ? 0 : -1;
}
