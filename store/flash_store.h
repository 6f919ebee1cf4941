// The flash-backed main store: a memory image of one NVRAM area, kept equal to the flash behind
// it. Reads are served from the image; every write goes to flash first and reaches the image only
// when the flash took it. Two areas of the same size (primary and spare) take turns: a rewrite
// fills the spare and switches over through the areas' State bytes.
#pragma once

#include <stddef.h>

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "platform/outside_protocols.h"
#include "store/store_ops.h"

struct PlatformContext;
struct RewriteTiming;
struct ScratchBuffer;
struct ServiceFlags;
struct StoreChanges;

// Erase granularity the block-preserving erase works with.
constexpr UINT64 kFlashEraseBlock = 0x1000;
// The first bytes of each area that opening reads to learn the area states.
constexpr UINTN kAreaProbeSize = 0x100;

struct FlashStore {
  StoreOps Ops;                       // first member: the object is usable as its StoreOps table
  UINT64 SpareArea;                   // flash address of the second area; 0 when there is none
  UINT64 Delta;                       // PrimaryArea - image address (flash = image + Delta)
  UINT64 PrimaryArea;                 // flash address of the area in service
  ::FlashFunctions* FlashFunctions;   // from FlashAccessProtocol

  // What the object needs from the rest of the driver. None of it is part of the flash state.
  UINT64 AreaSize;                      // size of each area, learnt when the areas are opened
  bool SwitchPending;                   // a rewrite has swapped the areas and not yet finished
  ScratchBuffer* Scratch;               // block-preserving erases borrow a slot
  const ServiceFlags* Flags;            // AtRuntime silences most status codes; may be null
  const StoreStatusCodes* StatusCodes;  // may be null
  const PlatformContext* Platform;      // pointer conversion; may be null
  const RewriteTiming* Timing;          // duration of a format; may be null
  StoreChanges* Changes;                // told what reaches the image; may be null
};
static_assert(offsetof(FlashStore, Ops) == 0);
static_assert(offsetof(FlashStore, SpareArea) == sizeof(StoreOps));

// The environment a FlashStore works in (see the fields above).
struct FlashStoreEnvironment {
  ScratchBuffer* Scratch;
  const ServiceFlags* Flags;
  const StoreStatusCodes* StatusCodes;
  const PlatformContext* Platform;
  const RewriteTiming* Timing;
};

// Sets up the object over the two areas: slots from the flash template, no area opened yet.
void InitFlashStore(FlashStore* store, ::FlashFunctions* functions, UINT64 primaryArea,
                    UINT64 spareArea, const FlashStoreEnvironment* environment);

// Erases [address, address + length) of flash and restores the bytes of the first and last block
// that lie outside the range (read before, programmed back after). False when any step failed or
// the range does not read back erased.
bool EraseKeepingBlocks(FlashStore* store, UINT64 address, UINTN length);

// Area state of the area at the given flash address: the complement of its State byte at
// stateOffset, 0x20 when the area has no volume signature, the read fails or the byte is erased.
UINT8 ReadAreaState(const ::FlashFunctions* functions, UINT64 area, UINTN stateOffset);

// Which of two areas to use, by their states: true for A. *bUsable tells whether B could be.
bool ChooseArea(UINT8 stateA, UINT8 stateB, bool* bUsable);

// The StoreOps slots of the flash store.
BOOLEAN EFIAPI FlashBeginAccess(StoreOps* ops, UINT8* address, UINTN length);
BOOLEAN EFIAPI FlashEndAccess(StoreOps* ops, UINT8* address, UINTN length);
BOOLEAN EFIAPI FlashEraseRange(StoreOps* ops, UINT8* address, UINTN length);
BOOLEAN EFIAPI FlashProgramRange(StoreOps* ops, UINT8* address, UINTN length,
                                 const void* source);
[[nodiscard]] EFI_STATUS EFIAPI FlashPrepareRewrite(StoreOps* ops, UINT8* image, UINTN size);
[[nodiscard]] EFI_STATUS EFIAPI FlashFinishRewrite(StoreOps* ops, BOOLEAN failed, UINT8* image);
[[nodiscard]] EFI_STATUS EFIAPI FlashConvertPointers(StoreOps* ops, UINT8* newImage);
// EFI_SUCCESS while the flash still holds the areas the image was loaded from; EFI_MEDIA_CHANGED
// when a freshly installed area (state 0x07) appeared; EFI_VOLUME_CORRUPTED for any other change;
// EFI_INVALID_PARAMETER when the image itself has no usable area header.
[[nodiscard]] EFI_STATUS EFIAPI FlashCheckAreaState(StoreOps* ops, UINT8* image);
// Loads the image from the better area and makes it primary. EFI_SUCCESS; EFI_WARN_STALE_DATA
// when a freshly installed area was taken into service; EFI_WARN_WRITE_FAILURE when no area was
// usable and the store was formatted (empty); errors: EFI_OUT_OF_RESOURCES (size below one or two
// probes), EFI_VOLUME_CORRUPTED (no usable area, noFormat), EFI_INVALID_PARAMETER (FvLength is
// not size, or the two areas overlap), EFI_DEVICE_ERROR, or the flash read's error.
[[nodiscard]] EFI_STATUS EFIAPI FlashOpenAreas(StoreOps* ops, UINT8* image, UINTN size,
                                               BOOLEAN noFormat, UINT32* headerSize);

// Connects store status codes to the platform's status-code service.
void ConnectStoreStatusCodes(StoreStatusCodes* codes, const PlatformContext* platform);
