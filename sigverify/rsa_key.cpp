// RSA public keys: the policy every key passes, and the keys built from a bare modulus (e = 65537)
// or from a DER RSAPublicKey.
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

// Size of a DER header (identifier and minimal length octets) for `length` content bytes.
UINTN DerHeaderSize(UINTN length) {
  UINTN size = 2;
  if (length >= 0x80) {
    for (UINTN rest = length; rest != 0; rest >>= 8) ++size;
  }
  return size;
}

// The magnitude of a minimal, non-negative DER INTEGER: a leading 00 only in front of a byte with
// its top bit set (and then dropped), no leading 1 bit (a negative number). False otherwise.
bool IntegerMagnitude(const DerElement& integer, const UINT8** bytes, UINTN* size) {
  const UINT8* p = integer.Content;
  UINTN n = integer.Length;
  if (n == 0 || (p[0] & 0x80) != 0) return false;
  if (p[0] == 0x00) {
    if (n == 1 || (p[1] & 0x80) == 0) return false;
    ++p;
    --n;
  }
  *bytes = p;
  *size = n;
  return true;
}

bool IsOdd(const UINT8* bytes, UINTN size) { return size != 0 && (bytes[size - 1] & 1) != 0; }

// a < b for unsigned big-endian numbers of equal length.
bool LessThanSameLength(const UINT8* a, const UINT8* b, UINTN size) {
  for (UINTN i = 0; i < size; ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

bool ModulusAcceptable(const UINT8* modulus, UINTN size, UINTN minBytes, UINTN maxBytes) {
  return modulus != nullptr && size >= minBytes && size <= maxBytes &&
         (modulus[0] & 0x80) != 0 && IsOdd(modulus, size);
}

bool ExponentAcceptable(const UINT8* exponent, UINTN size, const UINT8* modulus,
                        UINTN modulusSize) {
  if (exponent == nullptr || size == 0 || exponent[0] == 0 || !IsOdd(exponent, size)) return false;
  if (size == 1 && exponent[0] < 3) return false;  // 1 (every block signs itself)
  if (size != modulusSize) return size < modulusSize;
  return LessThanSameLength(exponent, modulus, size);
}

}  // namespace

bool RsaKeyAcceptable(const RsaKeyParts& key, UINTN minBytes, UINTN maxBytes) {
  return ModulusAcceptable(key.Modulus, key.ModulusSize, minBytes, maxBytes) &&
         ExponentAcceptable(key.Exponent, key.ExponentSize, key.Modulus, key.ModulusSize);
}

bool Rsa2048ModulusAcceptable(const UINT8* modulus, UINTN length) {
  const RsaKeyParts key = {modulus, length, kExponent65537, sizeof(kExponent65537)};
  return RsaKeyAcceptable(key, RSA2048_MODULUS_BYTES, RSA2048_MODULUS_BYTES);
}

// RSAPublicKey ::= SEQUENCE {
//   modulus         INTEGER,  -- n
//   publicExponent  INTEGER   -- e
// }
int ReadRsaPublicKeyDer(const UINT8* der, UINTN length, RsaKeyParts* parts) {
  if (der == nullptr || length == 0 || parts == nullptr) return -1;
  DerCursor outer = DerCursorOver(der, length);
  DerElement sequence, modulus, exponent;
  if (ReadExact(&outer, kDerSequence, &sequence) != 0 || DerFinish(&outer) != 0) return -1;
  DerCursor inner = DerCursorInside(&sequence);
  if (ReadExact(&inner, kDerInteger, &modulus) != 0 ||
      ReadExact(&inner, kDerInteger, &exponent) != 0 || DerFinish(&inner) != 0) {
    return -1;
  }
  // Only minimal length octets add up to the whole: one key, one encoding.
  const UINTN content = DerHeaderSize(modulus.Length) + modulus.Length +
                        DerHeaderSize(exponent.Length) + exponent.Length;
  if (sequence.Length != content || length != DerHeaderSize(content) + content) return -1;
  RsaKeyParts read = {};
  if (!IntegerMagnitude(modulus, &read.Modulus, &read.ModulusSize) ||
      !IntegerMagnitude(exponent, &read.Exponent, &read.ExponentSize) ||
      !RsaKeyAcceptable(read, RSA_POLICY_MIN_MODULUS_BYTES, RSA_POLICY_MAX_MODULUS_BYTES)) {
    return -1;
  }
  *parts = read;
  return 0;
}

RsaPublicKey* RsaKeyFromModulus(WorkPool* pool, const UINT8* modulus, UINTN length) {
  if (pool == nullptr || !Rsa2048ModulusAcceptable(modulus, length)) return nullptr;
  BignumPoolScope scope(pool);
  RsaPublicKey* key = NewKey(pool);
  if (key == nullptr) return nullptr;
  return FillKey(key, modulus, length, kExponent65537, sizeof(kExponent65537));
}

RsaPublicKey* RsaKeyFromDer(WorkPool* pool, const UINT8* der, UINTN length) {
  RsaKeyParts parts;
  if (pool == nullptr || ReadRsaPublicKeyDer(der, length, &parts) != 0) return nullptr;
  BignumPoolScope scope(pool);
  RsaPublicKey* key = NewKey(pool);
  if (key == nullptr) return nullptr;
  return FillKey(key, parts.Modulus, parts.ModulusSize, parts.Exponent, parts.ExponentSize);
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
