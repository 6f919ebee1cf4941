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

// ---- the public-key policy ----
// Every RSA key the service reads (a certificate's key, an EFI_CERT_RSA2048 entry, the key of the
// raw-key protocol call) passes these rules before it is used, so that no key a signer could
// not have can stand in for a real one (e = 1 makes every block its own signature):
//  - the modulus is odd and has its top bit where its length says: no leading zero byte, no
//    sign byte but the one DER needs, so a key's size is its length in bytes;
//  - the modulus is 2048 bits or more, up to RSA_POLICY_MAX_MODULUS_BYTES (what the public
//    operation computes); a bare modulus (EFI_CERT_RSA2048, the raw-key call) is exactly 2048;
//  - the exponent is odd, at least 3 and below the modulus (RFC 8017 section 3.1); a bare modulus
//    is used with 65537, as UEFI defines EFI_CERT_RSA2048;
//  - a DER RSAPublicKey is the one canonical encoding of its two numbers and nothing else, so
//    one key has one encoding (the binding of private variables hashes it).
constexpr UINTN RSA_POLICY_MIN_MODULUS_BYTES = 256;                        // 2048 bits
constexpr UINTN RSA_POLICY_MAX_MODULUS_BYTES = RSA_MAX_MODULUS_BITS / 8;  // 892 bytes, 7136 bits
constexpr UINTN RSA2048_MODULUS_BYTES = 256;

// The unsigned big-endian numbers of one key, as read (pointers into the caller's bytes).
struct RsaKeyParts {
  const UINT8* Modulus;
  UINTN ModulusSize;
  const UINT8* Exponent;
  UINTN ExponentSize;
};

// True when (modulus, exponent) passes the rules above with a modulus of minBytes to maxBytes.
bool RsaKeyAcceptable(const RsaKeyParts& key, UINTN minBytes, UINTN maxBytes);

// True when a bare modulus (EFI_CERT_RSA2048 entry, raw-key call) makes an acceptable key with
// e = 65537: exactly 256 bytes, top bit set, odd.
bool Rsa2048ModulusAcceptable(const UINT8* modulus, UINTN length);

// Reads a DER RSAPublicKey (SEQUENCE { INTEGER modulus, INTEGER publicExponent }, exactly
// `length` bytes, minimal lengths and INTEGERs) into `parts` (sign bytes dropped) and applies the
// policy for certificates' keys. 0, or -1 for anything else.
[[nodiscard]] int ReadRsaPublicKeyDer(const UINT8* der, UINTN length, RsaKeyParts* parts);

// Key of a bare modulus (`length` bytes) with e = 65537. Null when the modulus fails
// Rsa2048ModulusAcceptable, for no pool or no memory.
RsaPublicKey* RsaKeyFromModulus(WorkPool* pool, const UINT8* modulus, UINTN length);

// Key of a DER RSAPublicKey read by ReadRsaPublicKeyDer. Null for anything it refuses or no
// memory.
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
