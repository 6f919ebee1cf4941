// RSA public keys: from a raw modulus (e = 65537) or from a DER RSAPublicKey.
#include "common/memory.h"
#include "sigverify/bignum_alloc.h"
#include "sigverify/bignum_bytes.h"
#include "sigverify/der_reader.h"
#include "sigverify/rsa.h"
#include "sigverify/secure_wipe.h"
#include "sigverify/work_pool.h"

namespace {

constexpr UINT8 kExponent65537[3] = {0x01, 0x00, 0x01};

// An empty key record with N and E initialised, or null. Runs inside the caller's scope.
RsaPublicKey* NewKey(WorkPool* pool) {
  RsaPublicKey* key = static_cast<RsaPublicKey*>(PoolAllocate(pool, sizeof(RsaPublicKey)));
  if (key == nullptr) return nullptr;
  key->KeyType = RSA_KEY_PUBLIC;
  key->Pool = pool;
  if (mp_init(&key->N) != MP_OKAY) {
    PoolFree(pool, key);
    return nullptr;
  }
  if (mp_init(&key->E) != MP_OKAY) {
    mp_clear(&key->N);
    PoolFree(pool, key);
    return nullptr;
  }
  return key;
}

// Fills N and E from unsigned big-endian bytes; frees the key and returns null on failure.
RsaPublicKey* FillKey(RsaPublicKey* key, const UINT8* modulus, UINTN modulusLength,
                      const UINT8* exponent, UINTN exponentLength) {
  if (BignumFromBytes(&key->N, modulus, modulusLength) != MP_OKAY ||
      BignumFromBytes(&key->E, exponent, exponentLength) != MP_OKAY) {
    RsaFreeKey(key);
    return nullptr;
  }
  return key;
}

// The identifier octets of an RSAPublicKey: a constructed SEQUENCE and primitive INTEGERs, in the
// low-tag form.
constexpr UINT8 kDerSequence = 0x30;
constexpr UINT8 kDerInteger = 0x02;

[[nodiscard]] int ReadExact(DerCursor* cursor, UINT8 identifier, DerElement* element) {
  const UINT32 tag = identifier & 0x1F;
  if (DerExpectUniversal(cursor, tag, element) != 0) return -1;
  return element->Identifier == identifier ? 0 : DerFail(cursor);
}

}  // namespace

RsaPublicKey* RsaKeyFromModulus(WorkPool* pool, const UINT8* modulus, UINTN length) {
  if (pool == nullptr || modulus == nullptr || length == 0) return nullptr;
  BignumPoolScope scope(pool);
  RsaPublicKey* key = NewKey(pool);
  if (key == nullptr) return nullptr;
  return FillKey(key, modulus, length, kExponent65537, sizeof(kExponent65537));
}

// RSAPublicKey ::= SEQUENCE {
//   modulus         INTEGER,  -- n
//   publicExponent  INTEGER   -- e
// }
RsaPublicKey* RsaKeyFromDer(WorkPool* pool, const UINT8* der, UINTN length) {
  if (pool == nullptr || der == nullptr || length == 0) return nullptr;
  DerCursor outer = DerCursorOver(der, length);
  DerElement sequence, modulus, exponent;
  if (ReadExact(&outer, kDerSequence, &sequence) != 0) return nullptr;
  DerCursor inner = DerCursorInside(&sequence);
  if (ReadExact(&inner, kDerInteger, &modulus) != 0 ||
      ReadExact(&inner, kDerInteger, &exponent) != 0 || DerFinish(&inner) != 0) {
    return nullptr;
  }
  BignumPoolScope scope(pool);
  RsaPublicKey* key = NewKey(pool);
  if (key == nullptr) return nullptr;
  return FillKey(key, modulus.Content, modulus.Length, exponent.Content, exponent.Length);
}

VOID RsaFreeKey(RsaPublicKey* key) {
  if (key == nullptr) return;
  WorkPool* pool = key->Pool;
  BignumPoolScope scope(pool);
  mp_clear(&key->N);
  mp_clear(&key->E);
  SecureWipe(key, sizeof(*key));
  PoolFree(pool, key);
}

UINTN RsaModulusBits(const RsaPublicKey* key) {
  if (key == nullptr) return 0;
  return static_cast<UINTN>(mp_count_bits(&key->N));
}

UINTN RsaModulusSize(const RsaPublicKey* key) { return (RsaModulusBits(key) + 7) / 8; }

bool SignatureLengthMatchesModulus(const RsaPublicKey* key, UINTN signatureLength) {
  return key != nullptr && signatureLength == RsaModulusSize(key);
}
