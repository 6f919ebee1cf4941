// Little-endian field access over byte buffers (on-flash, hand-off and communication formats).
#pragma once

#include "common/efi_types.h"

// Works byte by byte, so p may have any alignment and the host's byte order does not matter: 34 12
// reads as 0x1234.
inline UINT16 ReadLe16(const void* p) {
  const UINT8* b = static_cast<const UINT8*>(p);
  return static_cast<UINT16>(b[0] | (b[1] << 8));
}
// Touches exactly three bytes, so a field at the very end of a buffer can be read; the top byte of
// the result is zero.
inline UINT32 ReadLe24(const void* p) {
  const UINT8* b = static_cast<const UINT8*>(p);
  return static_cast<UINT32>(b[0]) | (static_cast<UINT32>(b[1]) << 8) |
         (static_cast<UINT32>(b[2]) << 16);
}
inline UINT32 ReadLe32(const void* p) {
  const UINT8* b = static_cast<const UINT8*>(p);
  // The bytes are widened to unsigned before shifting, as a byte of 0x80 or more shifted left by
  // 24 would not fit a signed int.
  return static_cast<UINT32>(b[0]) | (static_cast<UINT32>(b[1]) << 8) |
         (static_cast<UINT32>(b[2]) << 16) | (static_cast<UINT32>(b[3]) << 24);
}
inline UINT64 ReadLe64(const void* p) {
  const UINT8* b = static_cast<const UINT8*>(p);
  // The upper half is widened first, because shifting a 32-bit value by 32 is undefined.
  return static_cast<UINT64>(ReadLe32(b)) | (static_cast<UINT64>(ReadLe32(b + 4)) << 32);
}
inline void WriteLe16(void* p, UINT16 v) {
  UINT8* b = static_cast<UINT8*>(p);
  b[0] = static_cast<UINT8>(v);
  b[1] = static_cast<UINT8>(v >> 8);
}
// Bits 24 to 31 are dropped: 0x12345678 is stored as 78 56 34.
inline void WriteLe24(void* p, UINT32 v) {
  UINT8* b = static_cast<UINT8*>(p);
  b[0] = static_cast<UINT8>(v);
  b[1] = static_cast<UINT8>(v >> 8);
  b[2] = static_cast<UINT8>(v >> 16);
}
inline void WriteLe32(void* p, UINT32 v) {
  WriteLe16(p, static_cast<UINT16>(v));
  WriteLe16(static_cast<UINT8*>(p) + 2, static_cast<UINT16>(v >> 16));
}
inline void WriteLe64(void* p, UINT64 v) {
  WriteLe32(p, static_cast<UINT32>(v));
  WriteLe32(static_cast<UINT8*>(p) + 4, static_cast<UINT32>(v >> 32));
}
// Most significant byte first: 12 34 56 78 reads as 0x12345678.
inline UINT32 ReadBe32(const void* p) {
  const UINT8* b = static_cast<const UINT8*>(p);
  return (static_cast<UINT32>(b[0]) << 24) | (static_cast<UINT32>(b[1]) << 16) |
         (static_cast<UINT32>(b[2]) << 8) | static_cast<UINT32>(b[3]);
}
inline void WriteBe32(void* p, UINT32 v) {
  UINT8* b = static_cast<UINT8*>(p);
  b[0] = static_cast<UINT8>(v >> 24);
  b[1] = static_cast<UINT8>(v >> 16);
  b[2] = static_cast<UINT8>(v >> 8);
  b[3] = static_cast<UINT8>(v);
}
inline UINT64 ReadBe64(const void* p) {
  const UINT8* b = static_cast<const UINT8*>(p);
  return (static_cast<UINT64>(ReadBe32(b)) << 32) | ReadBe32(b + 4);
}
// The upper half goes to the lower address, the reverse of WriteLe64.
inline void WriteBe64(void* p, UINT64 v) {
  WriteBe32(p, static_cast<UINT32>(v >> 32));
  WriteBe32(static_cast<UINT8*>(p) + 4, static_cast<UINT32>(v));
}
