// StoreOps: the table through which every byte reaches a store image, and its memory
// implementation. The flash-backed store implements the same table (its object starts with it).
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"

struct ServiceFlags;
struct StoreChanges;

// Addresses are addresses inside the store's memory image. The first argument of every slot is
// the table itself, so an object that begins with the table reaches its own state.
struct StoreOps {
  // Writes may follow until EndAccess; FALSE aborts the write.
  BOOLEAN(EFIAPI* BeginAccess)(StoreOps* ops, UINT8* address, UINTN length);
  BOOLEAN(EFIAPI* EndAccess)(StoreOps* ops, UINT8* address, UINTN length);
  // TRUE: the range reads all 0xFF.
  BOOLEAN(EFIAPI* EraseRange)(StoreOps* ops, UINT8* address, UINTN length);
  // TRUE: the range holds the source bytes; FALSE: it holds what the backing medium holds.
  BOOLEAN(EFIAPI* ProgramRange)(StoreOps* ops, UINT8* address, UINTN length, const void* source);
  EFI_STATUS(EFIAPI* PrepareRewrite)(StoreOps* ops, UINT8* image, UINTN size);
  EFI_STATUS(EFIAPI* FinishRewrite)(StoreOps* ops, BOOLEAN failed, UINT8* image);
  EFI_STATUS(EFIAPI* ConvertPointers)(StoreOps* ops, UINT8* newImage);
  EFI_STATUS(EFIAPI* CheckAreaState)(StoreOps* ops, UINT8* image);
  EFI_STATUS(EFIAPI* OpenAreas)(StoreOps* ops, UINT8* image, UINTN size, BOOLEAN noFormat,
                                UINT32* headerSize);
};
static_assert(sizeof(StoreOps) == 9 * sizeof(void*));

// Where store code reports firmware status codes (rewrite progress, flash failures). The driver
// entry connects it to the platform's status-code service; a null Report reports nothing.
struct StoreStatusCodes {
  void* Context;
  void(EFIAPI* Report)(void* context, UINT32 type, UINT32 value);
};

constexpr UINT32 kStatusCodeProgress = 0x00000001;             // EFI_PROGRESS_CODE
constexpr UINT32 kStatusCodeErrorMajor = 0x80000002;           // EFI_ERROR_CODE + EFI_ERROR_MAJOR
constexpr UINT32 kStatusValueStoreRewrite = 0x03108001;
constexpr UINT32 kStatusValueDefaultsRebuild = 0x03108002;
constexpr UINT32 kStatusValueFlashFailure = 0x00051008;
// An area header torn by a cut erase left no usable area: the store was formatted and starts
// empty (reported with kStatusCodeErrorMajor, in every phase).
constexpr UINT32 kStatusValueTornAreaFormatted = 0x03108004;

// Reports (type, value) through codes when it is connected.
void ReportStoreStatus(const StoreStatusCodes* codes, UINT32 type, UINT32 value);

// The memory implementation (volatile store, memory-only main store, scratch copies, merge
// images): programming copies, erasing fills with 0xFF, nothing can fail. Several stores may share
// one instance.
struct MemoryStoreOps {
  StoreOps Ops;                         // first member: usable as the table
  const ServiceFlags* Flags;            // AtRuntime silences the rewrite progress code; may be null
  const StoreStatusCodes* StatusCodes;  // may be null
  StoreChanges* Changes;                // told what the slots change; may be null
};

// Fills the nine slots and the environment (no change log).
void InitMemoryStoreOps(MemoryStoreOps* ops, const ServiceFlags* flags,
                        const StoreStatusCodes* statusCodes);
