// RSA public keys on LibTomMath and the RSA public operation (RSAVP1 of RFC 8017). Only
// public-key operations exist. Every big-number allocation is served by the work pool the key
// was built in.
#pragma once

#include "common/efi_types.h"
#include "tommath.h"

struct WorkPool;

constexpr UINT32 RSA_KEY_PUBLIC = 0;

// Longest odd modulus the public operation takes (7,140 bits; far beyond what the pool and the
// callers let through).
constexpr UINTN RSA_MAX_MODULUS_BITS = 7140;

struct RsaPublicKey {
  UINT32 KeyType;  // RSA_KEY_PUBLIC
  mp_int N;        // modulus
  mp_int E;        // public exponent
  WorkPool* Pool;  // where N, E and this record live
};

// Key of the unsigned big-endian modulus `modulus` (`length` bytes) with e = 65537. Null for a
// null or empty modulus, no pool or no memory.
RsaPublicKey* RsaKeyFromModulus(WorkPool* pool, const UINT8* modulus, UINTN length);

// Key of a DER RSAPublicKey: SEQUENCE { INTEGER modulus, INTEGER publicExponent }, nothing after
// the exponent inside the SEQUENCE. The INTEGERs are read as unsigned (a leading 00 is harmless).
// Null for anything else or no memory.
RsaPublicKey* RsaKeyFromDer(WorkPool* pool, const UINT8* der, UINTN length);

// Clears and frees N, E and the record. Null is ignored.
VOID RsaFreeKey(RsaPublicKey* key);

// Length of the modulus in bytes (its bit length rounded up), 0 for a null key.
UINTN RsaModulusSize(const RsaPublicKey* key);

// Bit length of the modulus (modBits of EMSA-PSS), 0 for a null key.
UINTN RsaModulusBits(const RsaPublicKey* key);

// RFC 8017 (sections 8.1.2 and 8.2.2, step 1): a signature is exactly as long as the modulus.
// The same value with zero bytes put in front, or one cut short, is not what a signer produces.
bool SignatureLengthMatchesModulus(const RsaPublicKey* key, UINTN signatureLength);

// m = s^e mod n for the big-endian signature s. On success *outputLength = k (modulus bytes) and
// output[0..k) holds m big-endian, leading zeros kept. Fails (-1) when s > n, n or e is negative,
// an odd n is longer than RSA_MAX_MODULUS_BITS, memory runs out, or k exceeds the capacity
// *outputLength (which then receives k). 0 on success.
[[nodiscard]] int RsaPublicOperation(const UINT8* signature, UINTN signatureLength, UINT8* output,
                                     UINTN* outputLength, const RsaPublicKey* key);
