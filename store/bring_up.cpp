// Store bring-up from the NVRAM HOB: scratch buffer, main store, defaults, set, volatile store
// and name index.
#include "store/bring_up.h"

#include "common/guids.h"
#include "common/memory.h"
#include "platform/hob_walk.h"
#include "platform/platform_context.h"
#include "platform/smm_memory.h"
#include "platform/smm_protocols.h"
#include "store/service_edge.h"

namespace {

constexpr UINTN kNvramHobDataSize = sizeof(NvramHob) - sizeof(EFI_HOB_GUID_TYPE);

// The NVRAM HOB, or null. *malformed is set for a HOB too short for its fields.
NvramHob* FindNvramHob(const PlatformContext* platform, bool* malformed) {
  *malformed = false;
  if (platform->HobList == nullptr) return nullptr;
  const EFI_HOB_GUID_TYPE* hob = FindGuidHob(platform->HobList, NvramHobGuid);
  if (hob == nullptr) return nullptr;
  if (GuidHobDataSize(hob) < kNvramHobDataSize) {
    *malformed = true;
    return nullptr;
  }
  // The HOB list is writable memory: bring-up clears the rebuild request in it.
  return reinterpret_cast<NvramHob*>(const_cast<EFI_HOB_GUID_TYPE*>(hob));
}

// Every slot holds the largest store that compaction, rewrite or re-sync works on (the main store,
// or the volatile store of kMinScratchUnit bytes). Slots start 8-aligned, so the unit is rounded up
// to a multiple of 8: a slot then still holds a main store whose size is not one.
UINT64 ScratchUnitFor(const NvramHob* hob) {
  UINT64 largest = hob == nullptr ? kMemoryOnlyStoreSize : hob->NvramSize;
  if (largest < kMinScratchUnit) largest = kMinScratchUnit;
  return (largest + 7) & ~static_cast<UINT64>(7);
}

// Three slots of unit bytes each from SMRAM pages; the slot arithmetic is 32-bit.
[[nodiscard]] EFI_STATUS AllocateScratch(StoreState* state, UINT64 unit) {
  UINT64 total = 0;
  if (MulOverflows(unit, static_cast<UINT64>(kScratchSlots), &total) || total > 0xFFFFFFFFull) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8* base = static_cast<UINT8*>(PlatformAllocatePages(state->Platform, total));
  if (base == nullptr) return EFI_OUT_OF_RESOURCES;
  ScratchInit(&state->Set.Scratch, base, static_cast<UINT32>(total));
  return EFI_SUCCESS;
}

void ResetSet(StoreState* state) {
  ZeroMem(&state->Set, sizeof(state->Set));
  state->Set.Service = state->Flags;
  state->Set.ServiceCalls = state->ServiceCalls;
  state->Set.MemoryOps = &state->MemoryOps.Ops;
  state->Set.Changes = &state->Changes;
}

[[nodiscard]] EFI_STATUS AddVolatileStore(StoreState* state) {
  UINT8* image = static_cast<UINT8*>(PlatformAllocatePages(state->Platform, kVolatileStoreSize));
  if (image == nullptr) return EFI_OUT_OF_RESOURCES;
  SetMem(image, kVolatileStoreSize, 0xFF);
  VariableStore store;
  ZeroMem(&store, sizeof(store));
  store.Base = image;
  store.Size = kVolatileStoreSize;
  store.Flags = 0;
  store.Ops = &state->MemoryOps.Ops;
  store.HeaderSize = 0;
  InitStore(&store);
  VariableStore* entry = AppendStoreEntry(&state->Set, &store);
  if (entry == nullptr) return EFI_OUT_OF_RESOURCES;
  state->Set.VolatileStore = entry;
  return EFI_SUCCESS;
}

void* AllocateIndexMemory(void* context, UINTN size) {
  return PlatformAllocatePool(static_cast<const PlatformContext*>(context), size);
}

void FreeIndexMemory(void* context, void* block) {
  (void)PlatformFreePool(static_cast<const PlatformContext*>(context), block);
}

// Without its pool the system simply runs without the index. The index grows from the SMRAM pool
// as variables are added, so a store of thousands keeps its conclusive misses.
void StartNameIndex(StoreState* state) {
  VOID* pool = PlatformAllocatePool(state->Platform, kNameIndexPoolSize);
  if (pool == nullptr) return;
  IndexCreate(&state->Index, &state->Set, pool, kNameIndexPoolSize);
  NameIndexMemory memory = {const_cast<PlatformContext*>(state->Platform), AllocateIndexMemory,
                            FreeIndexMemory};
  IndexEnableGrowth(&state->Index, &memory, kNameIndexMaxChunks);
  IndexAttach(&state->Index, &state->Set);
  IndexRebuild(&state->Index);
}

// The memory-space descriptor of the NVRAM region, or zeros when it cannot be had or does not
// hold both areas.
void LookUpNvramRange(StoreState* state, const NvramHob* hob) {
  state->Range.BaseAddress = 0;
  state->Range.Length = 0;
  const EFI_DXE_SERVICES* dxe = state->Platform->DxeServices;
  if (dxe == nullptr || dxe->GetMemorySpaceDescriptor == nullptr) return;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor;
  ZeroMem(&descriptor, sizeof(descriptor));
  if (EFI_ERROR(dxe->GetMemorySpaceDescriptor(hob->NvramAddress, &descriptor))) return;
  UINT64 regionEnd = 0;
  UINT64 primaryEnd = 0;
  UINT64 spareEnd = 0;
  if (AddOverflows(descriptor.BaseAddress, descriptor.Length, &regionEnd)) return;
  if (AddOverflows(hob->NvramAddress, static_cast<UINT64>(hob->NvramSize), &primaryEnd) ||
      primaryEnd > regionEnd || hob->NvramAddress < descriptor.BaseAddress) {
    return;
  }
  if (hob->SpareAddress != 0 &&
      (AddOverflows(hob->SpareAddress, static_cast<UINT64>(hob->NvramSize), &spareEnd) ||
       spareEnd > regionEnd || hob->SpareAddress < descriptor.BaseAddress)) {
    return;
  }
  state->Range.BaseAddress = descriptor.BaseAddress;
  state->Range.Length = descriptor.Length;
}

[[nodiscard]] EFI_STATUS LocateFlashFunctions(const PlatformContext* platform,
                                              FlashFunctions** functions) {
  *functions = nullptr;
  VOID* interface = nullptr;
  if (EFI_ERROR(LocateSmmProtocol(platform, FlashAccessProtocolGuid, &interface)) ||
      interface == nullptr) {
    return EFI_NOT_FOUND;
  }
  FlashAccessProtocol* protocol = static_cast<FlashAccessProtocol*>(interface);
  if (protocol->GetFlashFunctions == nullptr) return EFI_NOT_FOUND;
  if (EFI_ERROR(protocol->GetFlashFunctions(functions)) || *functions == nullptr) {
    *functions = nullptr;
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

// Sets up the flash store over the HOB's areas and loads the image from the better one.
[[nodiscard]] EFI_STATUS OpenFlashImage(StoreState* state, const NvramHob* hob, UINT8* image,
                                        UINT32* headerSize) {
  FlashFunctions* functions = nullptr;
  EFI_STATUS status = LocateFlashFunctions(state->Platform, &functions);
  if (EFI_ERROR(status)) return status;
  FlashStoreEnvironment environment = {&state->Set.Scratch, state->Flags, &state->StatusCodes,
                                       state->Platform, &state->Timing};
  InitFlashStore(&state->Flash, functions, hob->NvramAddress, hob->SpareAddress, &environment);
  state->Flash.Changes = &state->Changes;
  state->HasFlash = true;
  const bool noFormat = (state->Set.SetFlags & SET_MEMORY_ONLY) != 0;
  status = state->Flash.Ops.OpenAreas(&state->Flash.Ops, image, hob->NvramSize, noFormat,
                                      headerSize);
  return EFI_ERROR(status) ? status : EFI_SUCCESS;
}

// A missing StdDefaults is installed from the firmware's image; a load-defaults request rebuilds
// from the store's own defaults.
void ApplyDefaultsRequest(StoreState* state, NvramHob* hob, VariableStore* main) {
  VariableStore probe;
  state->DefaultsMissing = !OpenEmbeddedStore(kStdDefaultsName, main, &probe);
  if (state->DefaultsMissing) state->Set.SetFlags |= SET_REBUILD_DEFAULTS;
  if ((state->Set.SetFlags & SET_REBUILD_DEFAULTS) == 0) return;
  // The outcome does not matter to the start: a failed rebuild leaves the store as it was.
  (void)CallRebuildWithDefaults(state, main, state->DefaultsMissing,
                                state->DefaultsMissing ? 1u : 0u);
  state->Set.SetFlags &= ~SET_REBUILD_DEFAULTS;
  if (hob != nullptr) hob->NvramFlags &= ~SET_REBUILD_DEFAULTS;
}

}  // namespace

void InitStoreState(StoreState* state, const PlatformContext* platform,
                    const ServiceFlags* flags) {
  ZeroMem(state, sizeof(*state));
  state->Platform = platform;
  state->Flags = flags;
  state->Range.Length = 1;
  ConnectStoreStatusCodes(&state->StatusCodes, platform);
  state->Timing.Platform = platform;
}

EFI_STATUS OpenMainStore(StoreState* state, NvramHob* hob) {
  UINT64 size = kMemoryOnlyStoreSize;
  if (hob != nullptr) {
    state->Set.SetFlags = hob->NvramFlags;
    if (hob->NvramAddress == 0 || hob->NvramSize == 0) return EFI_INVALID_PARAMETER;
    size = hob->NvramSize;
    if (state->Range.Length == 1) LookUpNvramRange(state, hob);
  } else {
    state->Set.SetFlags = SET_MEMORY_ONLY;
  }
  state->Hob = hob;

  UINT8* image = static_cast<UINT8*>(PlatformAllocatePages(state->Platform, size));
  if (image == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT32 headerSize = 0;
  if (hob != nullptr) {
    EFI_STATUS status = OpenFlashImage(state, hob, image, &headerSize);
    if (EFI_ERROR(status)) return status;
  } else {
    SetMem(image, size, 0xFF);
  }

  bool memoryOnly = (state->Set.SetFlags & SET_MEMORY_ONLY) != 0;
  VariableStore main;
  ZeroMem(&main, sizeof(main));
  main.Base = image;
  main.Size = size;
  main.HeaderSize = headerSize;
  main.Flags = STORE_NV;
  main.Ops = memoryOnly ? &state->MemoryOps.Ops : &state->Flash.Ops;
  InitStore(&main);

  ApplyDefaultsRequest(state, hob, &main);
  BuildStoreSet(&state->Set, &main);
  return EFI_SUCCESS;
}

EFI_STATUS BringUpStores(StoreState* state) {
  if (state == nullptr || state->Platform == nullptr) return EFI_INVALID_PARAMETER;
  bool malformed = false;
  NvramHob* hob = FindNvramHob(state->Platform, &malformed);
  if (malformed) return EFI_INVALID_PARAMETER;
  UINT64 unit = ScratchUnitFor(hob);

  ResetSet(state);
  InitMemoryStoreOps(&state->MemoryOps, state->Flags, &state->StatusCodes);
  state->MemoryOps.Changes = &state->Changes;
  TrackStoreImages(&state->Changes, nullptr, nullptr);

  EFI_STATUS status = AllocateScratch(state, unit);
  if (EFI_ERROR(status)) return status;
  status = OpenMainStore(state, hob);
  if (EFI_ERROR(status)) return status;
  status = AddVolatileStore(state);
  if (EFI_ERROR(status)) return status;
  TrackStoreImages(&state->Changes, state->Set.MainStore, state->Set.VolatileStore);
  // Without it copies look into their target for every variable, as they may.
  state->Set.TargetBits = static_cast<UINT64*>(PlatformAllocatePool(state->Platform, kTargetBitsBytes));
  StartNameIndex(state);
  return EFI_SUCCESS;
}
