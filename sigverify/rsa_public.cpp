// The RSA public operation (RSAVP1 of RFC 8017) on LibTomMath.
#include "common/memory.h"
#include "sigverify/bignum_alloc.h"
#include "sigverify/bignum_bytes.h"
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

// A public exponent that fits one digit (65537 in practice) on an odd modulus takes plain
// square-and-multiply; the library's sliding window would build a table of powers such an
// exponent never uses and square the Montgomery one before its first bit.
bool TakesSmallExponentPath(const mp_int* e, const mp_int* n) { return e->used == 1 && IsOdd(n); }

// m = s^e mod n, left to right over the bits of e, every product brought back with LibTomMath's
// Montgomery reduction. The top bit of e is set, so the running value starts as s itself.
[[nodiscard]] mp_err SmallExponentPower(const mp_int* s, const mp_int* e, const mp_int* n,
                                        mp_int* m) {
  mp_digit rho = 0;
  mp_err err = mp_montgomery_setup(n, &rho);
  if (err != MP_OKAY) return err;
  mp_int base, acc;
  const int size = 2 * n->used + 1;
  if ((err = mp_init_size(&base, size)) != MP_OKAY) return err;
  if ((err = mp_init_size(&acc, size)) != MP_OKAY) {
    mp_clear(&base);
    return err;
  }
  // base = s * R mod n, s in Montgomery form (R mod n is the form of 1).
  err = mp_montgomery_calc_normalization(&acc, n);
  if (err == MP_OKAY) err = mp_mulmod(s, &acc, n, &base);
  if (err == MP_OKAY) err = mp_copy(&base, &acc);
  const mp_digit exponent = e->dp[0];
  for (int bit = mp_count_bits(e) - 2; err == MP_OKAY && bit >= 0; --bit) {
    err = mp_sqr(&acc, &acc);
    if (err == MP_OKAY) err = mp_montgomery_reduce(&acc, n, rho);
    if (err == MP_OKAY && ((exponent >> bit) & 1u) != 0) {
      err = mp_mul(&acc, &base, &acc);
      if (err == MP_OKAY) err = mp_montgomery_reduce(&acc, n, rho);
    }
  }
  // Out of Montgomery form.
  if (err == MP_OKAY) err = mp_montgomery_reduce(&acc, n, rho);
  if (err == MP_OKAY) mp_exch(&acc, m);
  mp_clear(&acc);
  mp_clear(&base);
  return err;
}

[[nodiscard]] mp_err PublicPower(const mp_int* s, const RsaPublicKey* key, mp_int* m) {
  if (TakesSmallExponentPath(&key->E, &key->N)) return SmallExponentPower(s, &key->E, &key->N, m);
  return mp_exptmod(s, &key->E, &key->N, m);
}

// m = s^e mod n, written big-endian into output[0..k) with leading zeros.
[[nodiscard]] int ExponentiateInto(const mp_int* s, const RsaPublicKey* key, UINT8* output,
                                   UINTN k) {
  mp_int m;
  if (mp_init(&m) != MP_OKAY) return -1;
  int result = -1;
  if (PublicPower(s, key, &m) == MP_OKAY && BignumToBytes(&m, output, k) == MP_OKAY) result = 0;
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
  if (BignumFromBytes(&s, signature, signatureLength) == MP_OKAY && mp_cmp(&s, &key->N) != MP_GT &&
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
