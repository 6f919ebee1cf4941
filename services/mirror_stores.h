// The mirror of the store images into the non-SMM driver's copies, so that driver can serve
// reads from its own memory until either side stops the mirror.
#pragma once

#include "common/efi_types.h"
#include "services/service_context.h"

// MirrorControl bytes.
constexpr UINTN kMirrorStopByte = 0;
constexpr UINTN kMirrorCopiedByte = 1;
constexpr UINT8 kMirrorCopiedMain = 0x01;
constexpr UINT8 kMirrorCopiedVolatile = 0x02;

// Copies the image(s) a write with these attributes and size changed: a delete copies both, a
// non-volatile write the main image, a volatile one the volatile image; of each, only the ranges
// the store's change log holds, or all of it after a rewrite. Stops the mirror for
// good (MirrorStopped, and byte 0 when the counterpart's copies no longer match the stores or
// reach into SMRAM) instead of copying anything it cannot copy whole.
void MirrorStores(ServiceContext* context, UINT32 attributes, UINTN dataSize);
