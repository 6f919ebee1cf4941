// Unsigned big-endian byte strings to and from LibTomMath integers, one pass over the digits.
// (The library's own conversions shift the whole number once per byte, quadratic in its length.)
#pragma once

#include "common/efi_types.h"
#include "tommath.h"

// a = the unsigned big-endian number of `length` bytes (leading zero bytes allowed). Memory
// comes from the bound pool. MP_OKAY, or the library's error (a is then zero or partly set).
[[nodiscard]] mp_err BignumFromBytes(mp_int* a, const UINT8* bytes, UINTN length);

// Writes |a| big-endian into output[0..size), leading zeros kept. MP_OKAY, or MP_BUF when |a|
// needs more than `size` bytes (output untouched).
[[nodiscard]] mp_err BignumToBytes(const mp_int* a, UINT8* output, UINTN size);
