// The RSA public operation (RSAVP1 of RFC 8017) on LibTomMath.
#include "common/memory.h"
#include "sigverify/bignum_alloc.h"
#include "sigverify/rsa.h"

namespace {

bool IsOdd(const mp_int* n) { return n->used > 0 && (n->dp[0] & 1u) != 0; }

bool BitSet(const mp_int* n, UINTN bit) {
  return ((n->dp[bit / MP_DIGIT_BIT] >> (bit % MP_DIGIT_BIT)) & 1u) != 0;
}

// A modulus of mostly all-one digits takes the library's reduction for numbers just below a power
// of two, which loops once per bit it falls short of it: with the upper half of its bits not all
// ones, a crafted key costs seconds of SMI time per operation. No product of two primes has that
// shape by chance; one truly close to a power of two (upper half all ones) reduces quickly.
bool SlowToReduce(const mp_int* n) {
  if (mp_reduce_is_2k_l(n) != MP_YES) return false;
  const UINTN bits = static_cast<UINTN>(mp_count_bits(n));
  for (UINTN bit = bits / 2; bit < bits; ++bit) {
    if (!BitSet(n, bit)) return true;
  }
  return false;
}

// The modulus the public operation takes: odd moduli beyond the longest the fast Montgomery
// exponentiation handles are refused, and so are those slow to reduce.
bool ModulusSupported(const mp_int* n) {
  if (SlowToReduce(n)) return false;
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
