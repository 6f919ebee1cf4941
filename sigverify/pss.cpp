// EMSA-PSS verification and MGF1 (RFC 8017 sections 9.1.2 and B.2.1). The message hash and the
// mask-generation hash are the same, chosen by the digest length.
#include "common/endian.h"
#include "common/memory.h"
#include "sigverify/hash.h"
#include "sigverify/pkcs1.h"
#include "sigverify/rsa.h"
#include "sigverify/secure_wipe.h"
#include "sigverify/work_pool.h"

namespace {

using FragmentHash = VOID (*)(UINTN, const UINT8* const*, const UINTN*, UINT8*);

// Maps 20, 32, 48 and 64 bytes to a hash. Null for any other length is what callers turn into
// PSS_UNSUPPORTED_HASH.
FragmentHash HashOfLength(UINTN hLen) {
  switch (hLen) {
    case SHA1_DIGEST_SIZE:
      return Sha1Digest;
    case SHA256_DIGEST_SIZE:
      return Sha256Digest;
    case SHA384_DIGEST_SIZE:
      return Sha384Digest;
    case SHA512_DIGEST_SIZE:
      return Sha512Digest;
    default:
      return nullptr;
  }
}

// Frees a pool buffer after wiping it.
void Release(WorkPool* pool, UINT8* buffer, UINTN size) {
  if (buffer == nullptr) return;
  SecureWipe(buffer, size);
  PoolFree(pool, buffer);
}

// DB = maskedDB XOR MGF1(H); then the padding 00..00 01 and the salt at its end.
[[nodiscard]] int CheckDataBlock(UINT8* db, UINTN dbLen, UINTN sLen, UINT8 topBits,
                                 const UINT8** salt) {
  db[0] &= static_cast<UINT8>(~topBits);
  // PssVerify has ensured emLen >= hLen + sLen + 2, so this cannot go below zero. With dbLen 223
  // and an 8-byte salt there are 214 zero bytes, the 01 at index 214 and the salt from 215.
  const UINTN zeros = dbLen - sLen - 1;
  UINT8 nonZero = 0;
  // The bytes are ORed together without an early exit, so the loop's length does not depend on
  // where a wrong byte is.
  for (UINTN i = 0; i < zeros; ++i) nonZero |= db[i];
  if (nonZero != 0 || db[zeros] != 0x01) return PSS_MALFORMED;
  *salt = db + zeros + 1;
  return PSS_VALID;
}

}  // namespace

// Concatenates Hash(seed || counter) for counter 0, 1, 2 and so on until the output is full. The
// seed's length also picks the hash, so the seed must be one digest long.
int Mgf1(WorkPool* pool, const UINT8* seed, UINTN seedLength, UINT8* output, UINTN outputLength) {
  const FragmentHash hash = HashOfLength(seedLength);
  if (hash == nullptr) return PSS_UNSUPPORTED_HASH;
  UINT8* t = static_cast<UINT8*>(PoolAllocate(pool, seedLength));
  if (t == nullptr) return PSS_NO_MEMORY;
  UINT8 counter[4];
  // The array holds the address of counter, so rewriting counter in the loop is enough to change
  // the hashed input.
  const UINT8* fragments[2] = {seed, counter};
  const UINTN lengths[2] = {seedLength, sizeof(counter)};
  for (UINTN done = 0, i = 0; done < outputLength; ++i) {
    WriteBe32(counter, static_cast<UINT32>(i));
    hash(2, fragments, lengths, t);
    // The last block is cut to fit: 223 bytes with SHA-256 take six full blocks and 31 bytes of
    // the seventh.
    const UINTN take = outputLength - done < seedLength ? outputLength - done : seedLength;
    CopyMem(output + done, t, take);
    done += take;
  }
  Release(pool, t, seedLength);
  return PSS_VALID;
}

int PssVerify(WorkPool* pool, const UINT8* digest, UINTN hLen, const UINT8* em, UINTN emLen,
              UINTN sLen, UINTN modBits) {
  if (digest == nullptr || em == nullptr || modBits == 0) return PSS_INCONSISTENT_SIZES;
  UINTN sizeNeeded;
  // The sums are checked for overflow before use, and the lower bound on emLen keeps the later
  // subtraction for dbLen from wrapping.
  if (emLen != (modBits + 7) / 8 || AddOverflows(hLen, sLen, &sizeNeeded) ||
      AddOverflows(sizeNeeded, 2, &sizeNeeded) || emLen < sizeNeeded) {
    return PSS_INCONSISTENT_SIZES;
  }
  // emBits = modBits - 1. When that is a whole number of bytes the encoded message is one byte
  // shorter than the block, whose first byte must then be zero.
  const UINTN emBits = modBits - 1;
  // For example, modBits 2041 gives emBits 2040: the 256-byte block loses its first byte and 255
  // bytes are left, so the minimum size is tested again.
  if (emBits % 8 == 0) {
    if (em[0] != 0x00) return PSS_MALFORMED;
    ++em;
    --emLen;
    if (emLen < sizeNeeded) return PSS_INCONSISTENT_SIZES;
  }
  const UINTN dbLen = emLen - hLen - 1;
  UINT8* db = static_cast<UINT8*>(PoolAllocate(pool, dbLen));
  if (db == nullptr) return PSS_NO_MEMORY;
  // The block is laid out as masked data block, H, then the trailer byte BC.
  const UINT8* h = em + dbLen;
  // Marks the bits of the first byte that lie above emBits. For 2048 bits that is 8 * 256 - 2047 =
  // 1 bit, mask 80; when emBits fills the bytes exactly the mask is 0.
  const UINT8 topBits = static_cast<UINT8>(0xFF00u >> (8 * emLen - emBits));
  int result = PSS_MALFORMED;
  const UINT8* salt = nullptr;
  if (em[emLen - 1] == 0xBC && (em[0] & topBits) == 0) {
    result = Mgf1(pool, h, hLen, db, dbLen);
    if (result == PSS_VALID) {
      // db holds the mask at this point, and the XOR turns it into the data block without altering
      // em.
      for (UINTN i = 0; i < dbLen; ++i) db[i] ^= em[i];
      result = CheckDataBlock(db, dbLen, sLen, topBits, &salt);
    }
  }
  // salt points into db, so db may be released only after this hash is done.
  if (result == PSS_VALID) {
    // H' = Hash(00 00 00 00 00 00 00 00 || digest || salt)
    static const UINT8 kZeros[8] = {};
    const UINT8* fragments[3] = {kZeros, digest, salt};
    const UINTN lengths[3] = {sizeof(kZeros), hLen, sLen};
    UINT8 expected[MAX_DIGEST_SIZE];
    const FragmentHash hash = HashOfLength(hLen);
    if (hash == nullptr) {
      result = PSS_UNSUPPORTED_HASH;
    } else {
      hash(3, fragments, lengths, expected);
      result = ConstantTimeEqual(expected, h, hLen) ? PSS_VALID : PSS_DIGEST_MISMATCH;
    }
    SecureWipe(expected, sizeof(expected));
  }
  Release(pool, db, dbLen);
  return result;
}

int PssVerifySignature(WorkPool* pool, const RsaPublicKey* key, const UINT8* signature,
                       UINTN signatureLength, const UINT8* digest, UINTN hLen, UINTN sLen) {
  if (!SignatureLengthMatchesModulus(key, signatureLength)) return PSS_MALFORMED;
  UINTN k = signatureLength;
  UINT8* em = static_cast<UINT8*>(PoolAllocate(pool, k));
  if (em == nullptr) return PSS_NO_MEMORY;
  int result = PSS_MALFORMED;
  if (RsaPublicOperation(signature, signatureLength, em, &k, key) == 0) {
    result = PssVerify(pool, digest, hLen, em, k, sLen, 8 * k);
  }
  // Uses signatureLength, the allocated size, because the RSA operation may have rewritten k.
  Release(pool, em, signatureLength);
  return result;
}
