// Hashing one fragment by digest code, for the certificate and SignerInfo checks.
#include "sigverify/hash.h"

// Zero doubles as the unknown-code marker that DigestByCode tests before hashing.
UINTN DigestSizeOfCode(UINT32 code) {
  switch (code) {
    case DIGEST_SHA1: return SHA1_DIGEST_SIZE;
    case DIGEST_SHA256: return SHA256_DIGEST_SIZE;
    case DIGEST_SHA384: return SHA384_DIGEST_SIZE;
    case DIGEST_SHA512: return SHA512_DIGEST_SIZE;
    case DIGEST_MD5: return MD5_DIGEST_SIZE;
    default: return 0;
  }
}

int DigestByCode(UINT32 code, const UINT8* const* data, const UINTN* length, UINT8* digest,
                 const UINTN* expectedSize) {
  const UINTN size = DigestSizeOfCode(code);
  // The size must match exactly: DIGEST_SHA256 with an expected size of 20 returns -1 and leaves
  // digest untouched.
  if (size == 0 || data == nullptr || length == nullptr || digest == nullptr ||
      expectedSize == nullptr || *expectedSize != size) {
    return -1;
  }
  switch (code) {
    case DIGEST_SHA1: Sha1Digest(1, data, length, digest); break;
    case DIGEST_SHA256: Sha256Digest(1, data, length, digest); break;
    case DIGEST_SHA384: Sha384Digest(1, data, length, digest); break;
    case DIGEST_SHA512: Sha512Digest(1, data, length, digest); break;
    // Only DIGEST_MD5 gets here, as unknown codes were refused above. A code added to
    // DigestSizeOfCode needs its own case, or it would be hashed as MD5.
    default: Md5Digest(*data, *length, digest); break;
  }
  return 0;
}
