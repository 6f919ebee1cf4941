// Store bring-up: everything the variable services work on is built here once, at driver start
// (scratch buffer, main store from the NVRAM HOB, defaults stores, store set, volatile store, name
// index), and the variables the non-SMM counterpart gathered before SMM was ready are taken over
// through its NvramMailBox hand-off.
#pragma once

#include <stddef.h>

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "platform/system_hobs.h"
#include "store/flash_store.h"
#include "store/image_changes.h"
#include "store/name_index.h"
#include "store/rewrite_timing.h"
#include "store/store_ops.h"
#include "store/store_set.h"
#include "store/variable_store.h"

struct PlatformContext;
struct ServiceFlags;
struct StoreServiceCalls;

constexpr UINT32 kVolatileStoreSize = 0x10000;
// The main store of a machine without NVRAM HOB: memory only, lost at reset.
constexpr UINT32 kMemoryOnlyStoreSize = 0x60000;
// Each scratch slot holds at least this much, whatever the NVRAM size: the volatile store.
constexpr UINT32 kMinScratchUnit = kVolatileStoreSize;

#pragma pack(push, 1)
// The value of "NvramMailBox" (VariableSmmGuid) that the non-SMM counterpart leaves. Every field
// is an address in the counterpart's memory, outside SMRAM.
struct MailboxRecord {
  UINT64 Context;        // the counterpart's DxeNvramContext
  UINT64 ReadyNotify;    // EFI_STATUS (EFIAPI*)(void), called once the SMM side serves requests
  UINT64 MirrorControl;  // the counterpart's 2-byte mirror control block
};

// The counterpart's context; only the two descriptor addresses are read. Both point at
// descriptors of the VariableStore layout.
struct DxeNvramContext {
  UINT8 NotRead[0x2E0];
  UINT64 MainStore;
  UINT64 VolatileStore;
};
#pragma pack(pop)
static_assert(sizeof(MailboxRecord) == 24);
static_assert(offsetof(MailboxRecord, Context) == 0);
static_assert(offsetof(MailboxRecord, ReadyNotify) == 8);
static_assert(offsetof(MailboxRecord, MirrorControl) == 16);
static_assert(offsetof(DxeNvramContext, MainStore) == 0x2E0);
static_assert(offsetof(DxeNvramContext, VolatileStore) == 0x2E8);
static_assert(sizeof(DxeNvramContext) == 0x2F0);

inline constexpr CHAR16 kMailboxVariableName[] = u"NvramMailBox";

using ReadyNotifyFunction = EFI_STATUS(EFIAPI*)(void);

// Size of the mirror control block: byte 0 stop flag, byte 1 the copied-image bits.
constexpr UINTN kMirrorControlSize = 2;

// What the mirror of the store images needs from the hand-off. All of it names counterpart
// memory that was checked to lie outside SMRAM when the mailbox was taken over. A null
// MirrorControl means there is no counterpart to mirror into.
struct CounterpartStores {
  UINT8* MirrorControl;
  UINT8* MainBase;
  UINT64 MainSize;
  UINT32 MainHeaderSize;
  UINT8* VolatileBase;
  UINT64 VolatileSize;
};

// The GCD memory-space region holding the NVRAM, kept for the area-switch address checks.
// Length 1 before bring-up asks for the descriptor; afterwards it is the real region or zeros.
struct NvramRange {
  UINT64 BaseAddress;
  UINT64 Length;
};

// The store subsystem's state, one instance inside the driver's state record. Platform and Flags
// are the caller's; everything else is filled by bring-up.
struct StoreState {
  const PlatformContext* Platform;
  const ServiceFlags* Flags;  // may be null (tests): the boot-phase state
  // The defaults calls into the services (the composition sets them after InitStoreState);
  // bring-up hands them to the set. Null: the store has no defaults code to call.
  const StoreServiceCalls* ServiceCalls;
  StoreSet Set;
  MemoryStoreOps MemoryOps;
  FlashStore Flash;
  bool HasFlash;         // Flash is set up over the HOB's areas (the main store's Ops unless
                         // SET_MEMORY_ONLY)
  bool DefaultsMissing;  // the main store had no StdDefaults at start
  NameIndex Index;
  StoreChanges Changes;  // what the mirror has yet to copy of the main and volatile images
  StoreStatusCodes StatusCodes;
  RewriteTiming Timing;
  NvramHob* Hob;  // the NVRAM HOB found in the HOB list, or null
  NvramRange Range;
  CounterpartStores Counterpart;
  ReadyNotifyFunction ReadyNotify;  // from the hand-off; null before it was taken over
};

// Zeroes the state and connects it to the platform and the service flags: status codes go to the
// platform's status-code service, rewrites are timed by the time-stamp counter (the caller may
// replace either before bring-up), and Range.Length is 1 so that bring-up looks up the NVRAM's
// memory-space descriptor.
void InitStoreState(StoreState* state, const PlatformContext* platform, const ServiceFlags* flags);

// Builds the scratch buffer, the main store, the defaults stores, the set, the volatile store and
// (when its pool can be had) the name index. Errors: EFI_OUT_OF_RESOURCES (no SMRAM for scratch
// or an image) or OpenMainStore's error.
[[nodiscard]] EFI_STATUS BringUpStores(StoreState* state);

// Builds the main store from hob (null: a memory-only store), rebuilds it from the defaults when
// asked or when it has none, and builds the store set. Errors: EFI_INVALID_PARAMETER (HOB address
// or size 0), EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND (no flash service), the flash opening's error.
[[nodiscard]] EFI_STATUS OpenMainStore(StoreState* state, NvramHob* hob);

// Reads and deletes the hand-off, imports the counterpart's volatile store (and, for a
// memory-only main store, its main store) and remembers what the mirror needs. Errors:
// GetVariable's error (no hand-off), EFI_INVALID_PARAMETER (a store size differs, a null
// address), EFI_SECURITY_VIOLATION (a hand-off range overlaps SMRAM or wraps the address space).
[[nodiscard]] EFI_STATUS TakeOverMailbox(StoreState* state);
