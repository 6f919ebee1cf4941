// The block buffering and padding that SHA-1, SHA-256, SHA-512 and MD5 share: each keeps one
// partial block, compresses whole blocks straight from the input, and ends the message with 0x80,
// zeros and the length field.
#pragma once

#include "common/efi_types.h"
#include "common/memory.h"

// GCC's second scheduling pass reorders the unrolled rounds of the compressions (and mixes the
// vector message schedule into them) in a way that costs a twentieth to a sixth of their speed
// (measured with GCC 12 on SHA-1, SHA-256 and SHA-512); they keep the order they are written in.
#if defined(__GNUC__) && !defined(__clang__)
#define SHA_WRITTEN_ORDER __attribute__((optimize("no-schedule-insns2")))
#else
#define SHA_WRITTEN_ORDER
#endif

// Absorbs `length` bytes into a hash whose partial block is buffer[0..fill) of BlockSize bytes.
// The partial block is completed and compressed first; `compress(blocks, count)` compresses
// `count` consecutive blocks (whole runs of the input go in one call). Returns the new fill.
template <UINTN BlockSize, typename Compress>
UINTN AbsorbIntoBlocks(UINT8* buffer, UINTN fill, const UINT8* data, UINTN length,
                       Compress compress) {
  if (fill != 0) {
    const UINTN take = length < BlockSize - fill ? length : BlockSize - fill;
    CopyMem(buffer + fill, data, take);
    data += take;
    length -= take;
    fill += take;
    if (fill < BlockSize) return fill;
    compress(static_cast<const UINT8*>(buffer), UINTN{1});
  }
  const UINTN whole = length / BlockSize;
  if (whole != 0) compress(data, whole);
  data += whole * BlockSize;
  length -= whole * BlockSize;
  CopyMem(buffer, data, length);
  return length;
}

// Adds `length` bytes to a message length in bits kept as two 32-bit words.
inline VOID AddToBitCount(UINT32* low, UINT32* high, UINTN length) {
  const UINT64 bits = (static_cast<UINT64>(*high) << 32 | *low) + (static_cast<UINT64>(length) << 3);
  *low = static_cast<UINT32>(bits);
  *high = static_cast<UINT32>(bits >> 32);
}

// Padding bytes (0x80 then zeros) after `fill` bytes of the last block, so that the
// LengthFieldSize-byte message length ends a block.
template <UINTN BlockSize, UINTN LengthFieldSize>
UINTN PaddingLength(UINTN fill) {
  constexpr UINTN kLengthAt = BlockSize - LengthFieldSize;
  return fill < kLengthAt ? kLengthAt - fill : BlockSize + kLengthAt - fill;
}

// The longest padding run: 0x80 and zeros.
template <UINTN BlockSize>
inline constexpr UINT8 kHashPadding[BlockSize] = {0x80};

// Calls `absorb(address, length)` for each non-empty fragment in order; only the low 32 bits of a
// fragment length count. Null arrays are the empty message.
template <typename Absorb>
VOID ForEachFragment(UINTN count, const UINT8* const* addresses, const UINTN* lengths,
                     Absorb absorb) {
  if (addresses == nullptr || lengths == nullptr) return;
  for (UINTN i = 0; i < count; ++i) {
    const UINTN length = lengths[i] & 0xFFFFFFFFu;
    if (addresses[i] != nullptr && length != 0) absorb(addresses[i], length);
  }
}
