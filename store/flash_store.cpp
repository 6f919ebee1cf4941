#include "store/flash_store.h"
#include "store/flash_store_internal.h"
#include "store/image_changes.h"

#include "common/endian.h"
#include "common/memory.h"
#include "platform/startup_services.h"
#include "platform/status_codes.h"
#include "store/record_format.h"
#include "store/rewrite_timing.h"
#include "store/service_edge.h"
#include "store/store_set.h"

namespace {

constexpr StoreOps kFlashStoreTemplate = {
    FlashBeginAccess,    FlashEndAccess,       FlashEraseRange,
    FlashProgramRange,   FlashPrepareRewrite,  FlashFinishRewrite,
    FlashConvertPointers, FlashCheckAreaState, FlashOpenAreas,
};

// The volume header, its extension and the file header of an area always end below this offset
// (an extended header ends at 212 + 160 at the latest, then the 24-byte file header).
constexpr UINTN kAreaHeaderLimit = 0x190;

FlashStore* Self(StoreOps* ops) { return reinterpret_cast<FlashStore*>(ops); }

UINT64 FlashAddressOf(const FlashStore* store, const UINT8* address) {
  return reinterpret_cast<UINT64>(address) + store->Delta;
}

bool RangeIsErased(const UINT8* address, UINTN length) {
  UINTN i = 0;
  if ((reinterpret_cast<UINT64>(address) & 7) == 0) {
    for (; i + 8 <= length; i += 8) {
      UINT64 word;
      CopyMem(&word, address + i, 8);
      if (word != ~static_cast<UINT64>(0)) return false;
    }
  }
  for (; i < length; ++i) {
    if (address[i] != 0xFF) return false;
  }
  return true;
}

// A cut erase only sets bits. Over a header of this area's size it leaves a length that still has
// every bit of the size set, and a header whose words no longer sum to zero. A volume built for
// another size sums to zero and is no torn header: opening it is refused, its data kept.
bool HeaderTornByErase(const UINT8* header, UINTN headerBytes, UINTN areaSize) {
  if (headerBytes < kFvHeaderLength) return false;
  UINT64 length = ReadLe64(header + kFvLengthOffset);
  return length != areaSize && (length & areaSize) == areaSize && !VolumeHeaderSumsToZero(header);
}

// State of an area as its own first bytes describe it; an area whose header a cut erase tore has
// none, so that it is never chosen to serve. The probe holds the first probeSize bytes; a state
// byte beyond it (long extended headers) is read from the flash itself.
UINT8 ProbedAreaState(const FlashStore* store, UINT64 area, const UINT8* probe, UINTN probeSize,
                      UINTN areaSize) {
  if (HeaderTornByErase(probe, probeSize, areaSize)) return kAreaStateNone;
  if (probeSize >= kAreaHeaderLimit || probeSize >= areaSize ||
      VolumeHeaderLength(probe, probeSize) != 0 ||
      CompareMem(probe + kFvSignatureOffset, kFvSignature, sizeof(kFvSignature)) != 0) {
    return AreaState(probe, probeSize);
  }
  UINT8 header[kAreaHeaderLimit];
  UINTN length = areaSize < kAreaHeaderLimit ? areaSize : kAreaHeaderLimit;
  CopyMem(header, probe, probeSize);
  if (!FlashReadInto(store, area + probeSize, length - probeSize, header + probeSize)) {
    return kAreaStateNone;
  }
  return AreaState(header, length);
}

// Each area lies within the address space and the two do not overlap: a rewrite erases the spare
// in full, which must never touch the area in service.
bool AreasAreSeparate(const FlashStore* store, UINTN size) {
  UINT64 primaryEnd, spareEnd;
  if (AddOverflows(store->PrimaryArea, size, &primaryEnd)) return false;
  if (store->SpareArea == 0) return true;
  if (AddOverflows(store->SpareArea, size, &spareEnd)) return false;
  return spareEnd <= store->PrimaryArea || primaryEnd <= store->SpareArea;
}

// Marks the area that is not taken into service as superseded, so that a later opening never
// prefers it over the area that now holds the variables. Nothing to do when it is not usable or
// already superseded.
bool SupersedeOtherArea(FlashStore* store, UINTN stateOffset) {
  if (store->SpareArea == 0) return true;
  UINT8 other = ReadAreaState(store->FlashFunctions, store->SpareArea, stateOffset);
  if (!IsUsableAreaState(other) || (other & EFI_FILE_DELETED) != 0) return true;
  UINT8 stored = static_cast<UINT8>(~other & ~EFI_FILE_DELETED);
  if (!FlashEnableWritesReported(store)) return false;
  bool ok = FlashProgramReported(store, store->SpareArea + stateOffset, 1, &stored);
  FlashDisableWrites(store);
  return ok;
}

// Takes a freshly installed area (state 0x07) into service: its State byte gains
// EFI_FILE_MARKED_FOR_UPDATE through the store's own program path, so image and flash both change.
[[nodiscard]] EFI_STATUS TakeAreaIntoService(FlashStore* store, UINT8* image, UINTN headerLength) {
  UINTN stateOffset = headerLength + kFfsStateOffset;
  // The other area is superseded first: a power loss in between leaves it superseded and the new
  // area still fresh, which the next opening takes over again.
  if (!SupersedeOtherArea(store, stateOffset)) return EFI_DEVICE_ERROR;
  UINT8* state = image + stateOffset;
  UINT8 stored = static_cast<UINT8>(*state & ~EFI_FILE_MARKED_FOR_UPDATE);
  if (!FlashBeginAccess(&store->Ops, state, 1)) return EFI_DEVICE_ERROR;
  bool ok = FlashProgramRange(&store->Ops, state, 1, &stored);
  FlashEndAccess(&store->Ops, state, 1);
  return ok ? EFI_WARN_STALE_DATA : EFI_DEVICE_ERROR;
}

// Formats the store in place when no area is usable: an empty area with a fresh header.
[[nodiscard]] EFI_STATUS FormatAreas(FlashStore* store, UINT8* image, UINTN size) {
  UINT64 start = RewriteClockStart(store->Timing);
  EFI_STATUS prepared = FlashPrepareRewrite(&store->Ops, image, size);
  EFI_STATUS finished = FlashFinishRewrite(&store->Ops, EFI_ERROR(prepared) ? TRUE : FALSE, image);
  ReportRewriteDuration(store->Timing, RewriteClockElapsed(store->Timing, start), size);
  if (EFI_ERROR(prepared) || EFI_ERROR(finished)) return EFI_DEVICE_ERROR;
  return EFI_WARN_WRITE_FAILURE;
}

void EFIAPI ReportThroughPlatform(void* context, UINT32 type, UINT32 value) {
  ReportStatusCode(static_cast<const PlatformContext*>(context), type, value);
}

}  // namespace

void InitFlashStore(FlashStore* store, ::FlashFunctions* functions, UINT64 primaryArea,
                    UINT64 spareArea, const FlashStoreEnvironment* environment) {
  ZeroMem(store, sizeof(*store));
  store->Ops = kFlashStoreTemplate;
  store->SpareArea = spareArea;
  store->PrimaryArea = primaryArea;
  store->FlashFunctions = functions;
  if (environment != nullptr) {
    store->Scratch = environment->Scratch;
    store->Flags = environment->Flags;
    store->StatusCodes = environment->StatusCodes;
    store->Platform = environment->Platform;
    store->Timing = environment->Timing;
  }
}

void ConnectStoreStatusCodes(StoreStatusCodes* codes, const PlatformContext* platform) {
  codes->Context = const_cast<PlatformContext*>(platform);
  codes->Report = platform != nullptr ? ReportThroughPlatform : nullptr;
}

// --- flash primitives -------------------------------------------------------------------------

void FlashReportFailure(const FlashStore* store) {
  if (AtRuntime(store->Flags)) return;
  ReportStoreStatus(store->StatusCodes, kStatusCodeErrorMajor, kStatusValueFlashFailure);
}

void FlashReportEraseFailure(const FlashStore* store) {
  // Reported in every phase: a failed erase may have taken bytes with it.
  ReportStoreStatus(store->StatusCodes, kStatusCodeErrorMajor, kStatusValueFlashFailure);
}

bool FlashEnableWritesReported(const FlashStore* store) {
  if (EFI_ERROR(store->FlashFunctions->FlashEnableWrites())) {
    FlashReportFailure(store);
    return false;
  }
  return true;
}

void FlashDisableWrites(const FlashStore* store) { store->FlashFunctions->FlashDisableWrites(); }

// Reads a range back in pieces and compares it with what it must hold. A part answers a program
// over bits that are already cleared with success and keeps old AND new, and an erase or a
// program may not hold: only reading back shows what landed.
bool FlashRangeHolds(const FlashStore* store, UINT64 address, UINTN length, const UINT8* expected,
                     UINT8 fill) {
  constexpr UINTN kPiece = 256;
  UINT8 piece[kPiece];
  for (UINTN done = 0; done < length;) {
    UINTN n = length - done < kPiece ? length - done : kPiece;
    if (!FlashReadInto(store, address + done, n, piece)) return false;
    for (UINTN i = 0; i < n; ++i) {
      if (piece[i] != (expected != nullptr ? expected[done + i] : fill)) return false;
    }
    done += n;
  }
  return true;
}

bool FlashProgramReported(const FlashStore* store, UINT64 address, UINTN length,
                          const void* source) {
  if (EFI_ERROR(store->FlashFunctions->FlashProgram(address, length, source)) ||
      !FlashRangeHolds(store, address, length, static_cast<const UINT8*>(source), 0)) {
    FlashReportFailure(store);
    return false;
  }
  return true;
}

bool FlashReadInto(const FlashStore* store, UINT64 address, UINTN length, void* buffer) {
  return !EFI_ERROR(store->FlashFunctions->FlashRead(address, length, buffer));
}

void FlashSwapAreas(FlashStore* store, const UINT8* image) {
  UINT64 primary = store->PrimaryArea;
  store->PrimaryArea = store->SpareArea;
  store->SpareArea = primary;
  store->Delta = store->PrimaryArea - reinterpret_cast<UINT64>(image);
}

// --- StoreOps slots ---------------------------------------------------------------------------

BOOLEAN EFIAPI FlashBeginAccess(StoreOps* ops, UINT8*, UINTN) {
  return FlashEnableWritesReported(Self(ops)) ? TRUE : FALSE;
}

BOOLEAN EFIAPI FlashEndAccess(StoreOps* ops, UINT8*, UINTN) {
  return EFI_ERROR(Self(ops)->FlashFunctions->FlashDisableWrites()) ? FALSE : TRUE;
}

BOOLEAN EFIAPI FlashProgramRange(StoreOps* ops, UINT8* address, UINTN length,
                                 const void* source) {
  if (length == 0) return TRUE;
  FlashStore* store = Self(ops);
  UINT64 flash = FlashAddressOf(store, address);
  NoteImageChange(store->Changes, address, length);
  if (!FlashProgramReported(store, flash, length, source)) {
    // The image must show what the flash holds, whatever part of the program took.
    FlashReadInto(store, flash, length, address);
    return FALSE;
  }
  CopyMem(address, source, length);
  return TRUE;
}

BOOLEAN EFIAPI FlashEraseRange(StoreOps* ops, UINT8* address, UINTN length) {
  if (length == 0) return TRUE;
  if (RangeIsErased(address, length)) return TRUE;
  FlashStore* store = Self(ops);
  NoteImageChange(store->Changes, address, length);
  UINT64 flash = FlashAddressOf(store, address);
  bool ok = EraseKeepingBlocks(store, flash, length);
  // With Delta 0 the image is the flash itself.
  if (store->Delta == 0) return ok;
  if (ok) {
    SetMem(address, length, 0xFF);
    return TRUE;
  }
  FlashReadInto(store, flash, length, address);
  return FALSE;
}

bool EraseKeepingBlocks(FlashStore* store, UINT64 address, UINTN length) {
  if (length == 0) return true;
  UINT64 last;
  if (AddOverflows(address, length - 1, &last)) return false;
  UINTN head = address % kFlashEraseBlock;
  UINTN tail = (kFlashEraseBlock - 1) - (last % kFlashEraseBlock);
  UINT8* saved = nullptr;
  if (head + tail > 0) {
    saved = store->Scratch != nullptr ? ScratchAcquire(store->Scratch, head + tail) : nullptr;
    if (saved == nullptr) return false;
    if ((head > 0 && !FlashReadInto(store, address - head, head, saved)) ||
        (tail > 0 && !FlashReadInto(store, last + 1, tail, saved + head))) {
      ScratchRelease(store->Scratch, saved);
      return false;
    }
  }
  bool ok = !EFI_ERROR(store->FlashFunctions->FlashErase(address, length)) &&
            FlashRangeHolds(store, address, length, nullptr, 0xFF);
  if (ok && head > 0) ok = FlashProgramReported(store, address - head, head, saved);
  if (ok && tail > 0) ok = FlashProgramReported(store, last + 1, tail, saved + head);
  if (saved != nullptr) ScratchRelease(store->Scratch, saved);
  if (!ok) {
    FlashReportEraseFailure(store);
    return false;
  }
  return true;
}

UINT8 ReadAreaState(const ::FlashFunctions* functions, UINT64 area, UINTN stateOffset) {
  UINT8 signature[4];
  if (EFI_ERROR(functions->FlashRead(area + kFvSignatureOffset, 4, signature)) ||
      CompareMem(signature, kFvSignature, 4) != 0) {
    return kAreaStateNone;
  }
  UINT8 stored;
  if (EFI_ERROR(functions->FlashRead(area + stateOffset, 1, &stored))) return kAreaStateNone;
  if (stored == 0xFF) return kAreaStateNone;
  return static_cast<UINT8>(~stored);
}

bool ChooseArea(UINT8 stateA, UINT8 stateB, bool* bUsable) {
  bool aUsable = IsUsableAreaState(stateA);
  bool bIsUsable = IsUsableAreaState(stateB);
  if (bUsable != nullptr) *bUsable = bIsUsable;
  if (!aUsable || !bIsUsable) return aUsable;
  if ((stateB & EFI_FILE_DELETED) != 0) return true;
  if ((stateA & EFI_FILE_DELETED) != 0) return false;
  if ((stateA & EFI_FILE_MARKED_FOR_UPDATE) != 0) {
    return (stateB & EFI_FILE_MARKED_FOR_UPDATE) != 0;
  }
  return true;
}

EFI_STATUS EFIAPI FlashOpenAreas(StoreOps* ops, UINT8* image, UINTN size, BOOLEAN noFormat,
                                 UINT32* headerSize) {
  FlashStore* store = Self(ops);
  NoteImageRewritten(store->Changes, image);
  if (size < kAreaProbeSize) return EFI_OUT_OF_RESOURCES;
  if (!AreasAreSeparate(store, size)) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = store->FlashFunctions->FlashRead(store->PrimaryArea, kAreaProbeSize, image);
  if (EFI_ERROR(status)) return status;
  UINT8 stateA = ProbedAreaState(store, store->PrimaryArea, image, kAreaProbeSize, size);
  bool torn = HeaderTornByErase(image, kAreaProbeSize, size);
  UINT8 stateB = kAreaStateNone;
  if (store->SpareArea != 0) {
    if (size < 2 * kAreaProbeSize) return EFI_OUT_OF_RESOURCES;
    UINT8* probe = image + kAreaProbeSize;
    status = store->FlashFunctions->FlashRead(store->SpareArea, kAreaProbeSize, probe);
    if (EFI_ERROR(status)) return status;
    stateB = ProbedAreaState(store, store->SpareArea, probe, kAreaProbeSize, size);
    torn = torn || HeaderTornByErase(probe, kAreaProbeSize, size);
  }

  bool bUsable = false;
  bool chosen = ChooseArea(stateA, stateB, &bUsable);
  if (!chosen && bUsable) {
    FlashSwapAreas(store, image);
    chosen = true;
  }
  store->Delta = store->PrimaryArea - reinterpret_cast<UINT64>(image);
  store->AreaSize = size;
  store->SwitchPending = false;
  status = store->FlashFunctions->FlashRead(store->PrimaryArea, size, image);
  if (EFI_ERROR(status)) return status;

  bool lengthMatches = ReadLe64(image + kFvLengthOffset) == size;
  EFI_STATUS result;
  if (chosen) {
    result = lengthMatches ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  } else if (noFormat) {
    result = lengthMatches ? EFI_VOLUME_CORRUPTED : EFI_INVALID_PARAMETER;
  } else {
    result = FormatAreas(store, image, size);
    // The variables of a torn area are gone (an erase was under way): the store serves, empty,
    // and says why.
    if (torn) ReportStoreStatus(store->StatusCodes, kStatusCodeErrorMajor, kStatusValueTornAreaFormatted);
  }

  UINTN headerLength = VolumeHeaderLength(image, size);
  if (!noFormat && !EFI_ERROR(result) && headerLength != 0 &&
      AreaState(image, size) == (EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID |
                                 EFI_FILE_DATA_VALID)) {
    result = TakeAreaIntoService(store, image, headerLength);
  }
  if (headerSize != nullptr) {
    headerLength = VolumeHeaderLength(image, size);
    *headerSize = headerLength != 0 ? static_cast<UINT32>(headerLength + kFfsFileHeaderSize) : 0;
  }
  return result;
}

EFI_STATUS EFIAPI FlashCheckAreaState(StoreOps* ops, UINT8* image) {
  FlashStore* store = Self(ops);
  UINTN headerLength = VolumeHeaderLength(image, store->AreaSize);
  if (headerLength == 0) return EFI_INVALID_PARAMETER;
  UINT8 own = AreaState(image, store->AreaSize);
  if ((own & EFI_FILE_DATA_VALID) == 0) return EFI_INVALID_PARAMETER;

  UINTN stateOffset = headerLength + kFfsStateOffset;
  UINT8 primary = ReadAreaState(store->FlashFunctions, store->PrimaryArea, stateOffset);
  UINT8 spare = store->SpareArea != 0
                    ? ReadAreaState(store->FlashFunctions, store->SpareArea, stateOffset)
                    : kAreaStateNone;
  bool unused = false;
  if (primary == own && (spare == kAreaStateNone || ChooseArea(primary, spare, &unused))) {
    return EFI_SUCCESS;
  }
  constexpr UINT8 kFreshlyInstalled =
      EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
  if (primary == kFreshlyInstalled) return EFI_MEDIA_CHANGED;
  if (store->SpareArea == 0) return EFI_VOLUME_CORRUPTED;
  if (spare == kFreshlyInstalled) return EFI_MEDIA_CHANGED;
  return EFI_VOLUME_CORRUPTED;
}

EFI_STATUS EFIAPI FlashConvertPointers(StoreOps* ops, UINT8* newImage) {
  FlashStore* store = Self(ops);
  if (store->Platform == nullptr) return EFI_SUCCESS;
  // A pointer the runtime services cannot convert keeps its value: SMM code runs on physical
  // addresses, so the old value still reaches the same place.
  auto convert = [store](void* slot) {
    (void)ConvertRuntimePointer(store->Platform, static_cast<VOID**>(slot));
  };
  convert(&store->PrimaryArea);
  store->Delta = store->PrimaryArea - reinterpret_cast<UINT64>(newImage);
  if (store->SpareArea != 0) convert(&store->SpareArea);
  convert(&store->FlashFunctions);
  convert(&store->Ops.BeginAccess);
  convert(&store->Ops.EndAccess);
  convert(&store->Ops.EraseRange);
  convert(&store->Ops.ProgramRange);
  convert(&store->Ops.PrepareRewrite);
  convert(&store->Ops.FinishRewrite);
  convert(&store->Ops.ConvertPointers);
  convert(&store->Ops.CheckAreaState);
  convert(&store->Ops.OpenAreas);
  return EFI_SUCCESS;
}
