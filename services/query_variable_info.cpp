/*
 * Answers how much room a store has by compacting it into a scratch copy and measuring that copy,
 * so the live store is not what gets measured. QueryVariableInfo checks the request, picks the
 * store, measures the copy through SpaceLeftInStore and gives the scratch slot back before it
 * fills the outputs. SmmQueryVariableInfo supplies the active context.
 */
#include "services/query_variable_info.h"

#include "store/copy_engine.h"
#include "store/store_set.h"

namespace {

constexpr UINT32 kKnownAttributeBits = 0x7F;
constexpr UINT64 kGuidSlotSize = 16;

bool QueryAttributesValid(UINT32 attributes) {
  if (attributes == 0 || (attributes & ~kKnownAttributeBits) != 0) return false;
  const UINT32 access = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  // Runtime access alone (0x4) fails, while 0x2 and 0x6 pass.
  return (attributes & access) != EFI_VARIABLE_RUNTIME_ACCESS;
}

}  // namespace

// Free room lies between FreePtr and the GUID table at the store's end. With GuidCount 3 the table
// counts as 4 slots, 64 bytes; 1000 bytes from FreePtr to the end then leave Remaining 936 and
// MaxVariableSize 910.
StoreSpace SpaceLeftInStore(const VariableStore* store) {
  StoreSpace space = {0, 0};
  const UINT64 end = reinterpret_cast<UINT64>(store->Base) + store->Size;
  const UINT64 used = reinterpret_cast<UINT64>(store->FreePtr);
  const INT64 slots = static_cast<INT64>(store->GuidCount) + 1;
  const UINT64 table = slots > 0 ? static_cast<UINT64>(slots) * kGuidSlotSize : 0;
  // A damaged descriptor must not turn into a huge unsigned answer.
  if (used > end || end - used < table) return space;
  space.Remaining = end - used - table;
  // The cap limits the value size only, not Remaining: 99936 bytes left still give 65535 - 26 =
  // 65509. Room of 26 bytes or less gives 0 instead of wrapping around.
  const UINT64 capped = space.Remaining < kLargestRecordSize ? space.Remaining : kLargestRecordSize;
  space.MaxVariableSize = capped > kRecordOverheadInlineGuid ? capped - kRecordOverheadInlineGuid : 0;
  return space;
}

EFI_STATUS QueryVariableInfo(ServiceContext* context, UINT32 attributes,
                             UINT64* maximumVariableStorageSize,
                             UINT64* remainingVariableStorageSize, UINT64* maximumVariableSize) {
  if (!QueryAttributesValid(attributes) || maximumVariableStorageSize == nullptr ||
      remainingVariableStorageSize == nullptr || maximumVariableSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Arguments are judged first, so a bad request gets EFI_INVALID_PARAMETER even without a
  // context.
  if (context == nullptr || context->Set == nullptr) return EFI_NOT_READY;
  StoreSet* set = context->Set;
  VariableStore* store = StoreForAttributes(set, attributes);
  if (store == nullptr) return EFI_INVALID_PARAMETER;

  // The copy drops deleted and superseded records, so its free room is what a reclaim would give;
  // CompactStoreCopy releases its slot itself when it fails.
  VariableStore copy = {};
  EFI_STATUS status = CompactStoreCopy(set, store, nullptr, nullptr, nullptr, &copy);
  // No output has been written yet, so a failed copy leaves the caller's three values as they
  // were.
  if (EFI_ERROR(status)) return status;
  const StoreSpace space = SpaceLeftInStore(&copy);
  // After a successful copy the slot belongs to this function; without the release it would stay
  // taken for later users of the scratch pool.
  ScratchRelease(&set->Scratch, copy.Base);

  *maximumVariableStorageSize = store->Size;
  *remainingVariableStorageSize = space.Remaining;
  *maximumVariableSize = space.MaxVariableSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmQueryVariableInfo(UINT32 attributes, UINT64* maximumVariableStorageSize,
                                       UINT64* remainingVariableStorageSize,
                                       UINT64* maximumVariableSize) {
  return QueryVariableInfo(ActiveServiceContext(), attributes, maximumVariableStorageSize,
                           remainingVariableStorageSize, maximumVariableSize);
}
