// The RSA public operation (RSAVP1 of RFC 8017) on LibTomMath.
#include "common/memory.h"
#include "sigverify/bignum_alloc.h"
#include "sigverify/rsa.h"

namespace {

bool IsOdd(const mp_int* n) { return n->used > 0 && (n->dp[0] & 1u) != 0; }

// The modulus the public operation takes: odd moduli beyond the longest the fast Montgomery
// exponentiation handles are refused.
bool ModulusSupported(const mp_int* n) {
  return !(IsOdd(n) && static_cast<UINTN>(mp_count_bits(n)) > RSA_MAX_MODULUS_BITS);
}

// m = s^e mod n, written big-endian into output[0..k) with leading zeros.
int ExponentiateInto(const mp_int* s, const RsaPublicKey* key, UINT8* output, UINTN k) {
  mp_int m;
  if (mp_init(&m) != MP_OKAY) return -1;
  int result = -1;
  if (mp_exptmod(s, &key->E, &key->N, &m) == MP_OKAY) {
    const UINTN size = mp_ubin_size(&m);
    size_t written = 0;
    ZeroMem(output, k);
    if (size <= k && mp_to_ubin(&m, output + (k - size), size, &written) == MP_OKAY) result = 0;
  }
  mp_clear(&m);
  return result;
}

}  // namespace

int RsaPublicOperation(const UINT8* signature, UINTN signatureLength, UINT8* output,
                       UINTN* outputLength, const RsaPublicKey* key) {
  if (signature == nullptr || output == nullptr || outputLength == nullptr || key == nullptr) {
    return -1;
  }
  BignumPoolScope scope(key->Pool);
  mp_int s;
  if (mp_init(&s) != MP_OKAY) return -1;
  int result = -1;
  if (mp_from_ubin(&s, signature, signatureLength) == MP_OKAY && mp_cmp(&s, &key->N) != MP_GT &&
      !mp_isneg(&key->N) && !mp_isneg(&key->E) && ModulusSupported(&key->N)) {
    const UINTN k = RsaModulusSize(key);
    if (k > *outputLength) {
      *outputLength = k;
    } else if (ExponentiateInto(&s, key, output, k) == 0) {
      *outputLength = k;
      result = 0;
    }
  }
  mp_clear(&s);
  return result;
}
