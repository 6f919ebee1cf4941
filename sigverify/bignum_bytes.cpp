/*
 * Converts between big-endian bytes and digits of MP_DIGIT_BIT bits by tracking each byte's bit
 * position from the least significant end. A byte may straddle two digits, so both directions
 * handle a split. The sign plays no part in the output.
 */
#include "sigverify/bignum_bytes.h"

namespace {

constexpr UINTN kDigitBits = MP_DIGIT_BIT;

// The byte of |a| that holds bits [8 * index, 8 * index + 8); zero above the number.
UINT8 ByteAt(const mp_int* a, UINTN index) {
  const UINTN bit = 8 * index;
  const UINTN digit = bit / kDigitBits;
  const UINTN offset = bit % kDigitBits;
  const UINTN used = static_cast<UINTN>(a->used);
  if (digit >= used) return 0;
  mp_digit value = a->dp[digit] >> offset;
  // The byte's high bits lie in the next digit. If digits had 60 bits, byte 7 would start at bit
  // 56 and take four bits from each.
  if (offset + 8 > kDigitBits && digit + 1 < used)
    value |= a->dp[digit + 1] << (kDigitBits - offset);
  return static_cast<UINT8>(value);
}

}  // namespace

mp_err BignumFromBytes(mp_int* a, const UINT8* bytes, UINTN length) {
  while (length > 0 && *bytes == 0) {
    ++bytes;
    --length;
  }
  mp_zero(a);
  if (length == 0) return MP_OKAY;
  constexpr UINTN kMaxDigits = 0x7FFFFFFF;
  // Keeps the bit count, and so the digit count, within mp_grow's int.
  if (length > kMaxDigits / 8) return MP_MEM;
  const UINTN digits = (8 * length + kDigitBits - 1) / kDigitBits;
  // mp_grow zeroes the digits it adds; mp_zero cleared the ones already there.
  const mp_err err = mp_grow(a, static_cast<int>(digits));
  if (err != MP_OKAY) return err;
  UINTN bit = 0;
  for (UINTN i = length; i-- > 0; bit += 8) {
    const UINTN digit = bit / kDigitBits;
    const UINTN offset = bit % kDigitBits;
    const mp_digit byte = bytes[i];
    a->dp[digit] |= (byte << offset) & MP_MASK;
    if (offset + 8 > kDigitBits) a->dp[digit + 1] |= byte >> (kDigitBits - offset);
  }
  a->used = static_cast<int>(digits);
  // Rounding up can leave a zero top digit, which LibTomMath does not allow in a normalised
  // number.
  mp_clamp(a);
  return MP_OKAY;
}

mp_err BignumToBytes(const mp_int* a, UINT8* output, UINTN size) {
  const UINTN bits = static_cast<UINTN>(mp_count_bits(a));
  if ((bits + 7) / 8 > size) return MP_BUF;
  for (UINTN i = 0; i < size; ++i) output[size - 1 - i] = ByteAt(a, i);
  return MP_OKAY;
}
