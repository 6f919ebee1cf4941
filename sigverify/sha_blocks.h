// The SHA-1 and SHA-256 compression functions behind the digests: a portable one and one on the
// processor's SHA instructions, each over `count` consecutive 64-byte blocks, updating the
// chaining words in place. Which one runs is the service's ShaEngine (hash.h).
#pragma once

#include "common/efi_types.h"

VOID Sha1BlocksPortable(UINT32* state, const UINT8* blocks, UINTN count);
VOID Sha256BlocksPortable(UINT32* state, const UINT8* blocks, UINTN count);

// Only to be run where DetectShaEngine() reports the SHA instructions.
VOID Sha1BlocksShaInstructions(UINT32* state, const UINT8* blocks, UINTN count);
VOID Sha256BlocksShaInstructions(UINT32* state, const UINT8* blocks, UINTN count);

// The SHA-256 round constants (FIPS 180-4 section 4.2.2), shared by both compressions.
extern const UINT32 kSha256RoundConstants[64];
