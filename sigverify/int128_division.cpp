// The compiler's 128-bit division helpers. LibTomMath with 60-bit digits divides a two-digit
// (128-bit) value by a digit, which GCC compiles into calls to __udivti3 (and __divti3 for the
// signed form); a freestanding driver brings them itself. A divisor that fits 64 bits, the only
// kind LibTomMath uses, takes the processor's 128-by-64-bit division; a wider one shifts and
// subtracts. No 128-bit division operator may appear here: it would call these very functions.
#include "common/efi_types.h"

namespace {

using U128 = unsigned __int128;

UINT64 High(U128 x) { return static_cast<UINT64>(x >> 64); }
UINT64 Low(U128 x) { return static_cast<UINT64>(x); }

// (high:low) / divisor for high < divisor, so that the quotient fits 64 bits.
UINT64 DivideBy64(UINT64 high, UINT64 low, UINT64 divisor) {
  UINT64 quotient, remainder;
  __asm__("divq %4" : "=a"(quotient), "=d"(remainder) : "a"(low), "d"(high), "rm"(divisor));
  (void)remainder;
  return quotient;
}

// Quotient of a divisor wider than 64 bits: at most 64 quotient bits, one per step.
U128 DivideByWide(U128 dividend, U128 divisor) {
  const int dividendBits = High(dividend) != 0 ? 128 - __builtin_clzll(High(dividend)) : 0;
  const int shift = dividendBits - (128 - __builtin_clzll(High(divisor)));
  if (shift < 0) return 0;
  U128 quotient = 0;
  U128 step = divisor << shift;
  for (int i = shift; i >= 0; --i, step >>= 1) {
    quotient <<= 1;
    if (dividend >= step) {
      dividend -= step;
      quotient |= 1;
    }
  }
  return quotient;
}

U128 UnsignedQuotient(U128 dividend, U128 divisor) {
  if (High(divisor) != 0) return DivideByWide(dividend, divisor);
  const UINT64 d = Low(divisor);
  const UINT64 quotientHigh = High(dividend) / d;
  const UINT64 quotientLow = DivideBy64(High(dividend) % d, Low(dividend), d);
  return static_cast<U128>(quotientHigh) << 64 | quotientLow;
}

U128 Magnitude(__int128 x) { return x < 0 ? -static_cast<U128>(x) : static_cast<U128>(x); }

}  // namespace

extern "C" {

unsigned __int128 __udivti3(unsigned __int128 dividend, unsigned __int128 divisor) {
  return UnsignedQuotient(dividend, divisor);
}

// Truncating division, as C defines it for signed operands.
__int128 __divti3(__int128 dividend, __int128 divisor) {
  const U128 quotient = UnsignedQuotient(Magnitude(dividend), Magnitude(divisor));
  return static_cast<__int128>((dividend < 0) != (divisor < 0) ? -quotient : quotient);
}

}  // extern "C"
