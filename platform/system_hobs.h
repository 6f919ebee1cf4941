// The GUID-extension HOBs that the earlier boot phase leaves for the two drivers. Each layout
// starts with the 24-byte GUID HOB header; the producer rounds HobLength up to 8 bytes.
#pragma once

#include "common/efi_types.h"
#include "platform/hob.h"

#pragma pack(push, 1)
// Where the NVRAM areas are (NvramHobGuid).
struct NvramHob {
  EFI_HOB_GUID_TYPE Header;
  UINT64 NvramAddress;  // flash address of the primary area
  UINT64 SpareAddress;  // flash address of the spare area; 0 when there is none
  UINT32 NvramSize;     // size of each area
  UINT32 Reserved;
  UINT32 NvramFlags;    // the store set's flags
};

// Frequency of the time-stamp counter in ticks per second (TickFrequencyHobGuid).
struct TickFrequencyHob {
  EFI_HOB_GUID_TYPE Header;
  UINT64 Frequency;
};

// The earlier phase's wish to report the network stack as enabled (NetworkStackHobGuid). Only
// data byte 4 carries meaning: 1 turns the stack on.
struct NetworkStackHob {
  EFI_HOB_GUID_TYPE Header;
  UINT8 Reserved[4];
  UINT8 NetworkStackEnabled;
  UINT8 Reserved2[3];
};

// The platform key handed to the signature service (PlatformKeyGuid). The address comes before
// the size, unlike in the service's own key record.
struct PlatformKeyHob {
  EFI_HOB_GUID_TYPE Header;
  EFI_GUID KeyType;
  UINT64 KeyAddress;
  UINT32 KeySize;
};
#pragma pack(pop)

static_assert(offsetof(NvramHob, NvramAddress) == 24);
static_assert(offsetof(NvramHob, SpareAddress) == 32);
static_assert(offsetof(NvramHob, NvramSize) == 40);
static_assert(offsetof(NvramHob, NvramFlags) == 48);
static_assert(sizeof(NvramHob) == 52);
static_assert(sizeof(TickFrequencyHob) == 32);
static_assert(offsetof(NetworkStackHob, NetworkStackEnabled) == 28);
static_assert(sizeof(NetworkStackHob) == 32);
static_assert(offsetof(PlatformKeyHob, KeyType) == 24);
static_assert(offsetof(PlatformKeyHob, KeyAddress) == 40);
static_assert(offsetof(PlatformKeyHob, KeySize) == 48);
static_assert(sizeof(PlatformKeyHob) == 52);
