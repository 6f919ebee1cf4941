// The one-time crash forensic capture: when the operating system records a system crash, the
// diagnostic producers of the board append what they know into two SMRAM buffers, which are then
// stored as variables for the next boot to collect.
//
// The producers are other drivers' code, reached through the diagnostic services table, and are
// trusted with nothing: each gets copies of the cursor and the remaining count, and what it
// reports is kept only when it is consistent (the cursor moved forward inside the buffer, the
// remaining count is exactly what lies beyond it) and it wrote nothing into the guard area after
// the buffer. A report that fails any check is dropped: the buffer goes back to where it was
// before that producer ran. So the stored sizes never exceed the buffers, and no later producer
// or store write is handed a position outside them.
#include "common/guid.h"
#include "common/guids.h"
#include "common/memory.h"
#include "common/ucs2.h"
#include "platform/smm_protocols.h"
#include "platform_hooks/board_hook_state.h"
#include "platform_hooks/board_write_hooks.h"
#include "services/service_context.h"
#include "services/set_variable.h"

namespace {

constexpr UINT32 kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr char kForensicHeader[] = "ZEL Package BSOD handler";  // stored with its NUL: 25 bytes
constexpr CHAR16 kBugCheckPrefix[] = u"BugCheckCode";
constexpr CHAR16 kHardwareForensicPrefix[] = u"HardwareForensic";

// Where the next producer appends into one buffer.
struct ForensicCursor {
  ForensicBuffer* Buffer;
  UINT8* Cursor;
  UINTN Remaining;
};

bool NameStartsWith(const CHAR16* name, const CHAR16* prefix, UINTN length) {
  for (UINTN i = 0; i < length; ++i) {
    if (NameCodeUnit(name, i) != static_cast<UINT16>(prefix[i])) return false;
  }
  return true;
}

bool IsCrashRecordName(const CHAR16* name) {
  return name != nullptr &&
         (NameStartsWith(name, kBugCheckPrefix, sizeof(kBugCheckPrefix) / 2 - 1) ||
          NameStartsWith(name, kHardwareForensicPrefix, sizeof(kHardwareForensicPrefix) / 2 - 1));
}

void StartCursor(ForensicCursor* cursor, ForensicBuffer* buffer, UINTN used) {
  SetMem(buffer->Guard, sizeof(buffer->Guard), kForensicGuardByte);
  cursor->Buffer = buffer;
  cursor->Cursor = buffer->Data + used;
  cursor->Remaining = kForensicBufferSize - used;
}

bool GuardIntact(const ForensicBuffer* buffer) {
  for (UINTN i = 0; i < kForensicGuardSize; ++i) {
    if (buffer->Guard[i] != kForensicGuardByte) return false;
  }
  return true;
}

UINTN Used(const ForensicCursor* cursor) { return kForensicBufferSize - cursor->Remaining; }

// Keeps what a producer reported into the given copies, or drops it (see the file comment).
void Settle(ForensicCursor* cursor, UINT8* reportedCursor, UINTN reportedRemaining) {
  UINT8* start = cursor->Buffer->Data;
  UINT8* end = start + kForensicBufferSize;
  const UINT64 reported = reinterpret_cast<UINT64>(reportedCursor);
  const bool consistent = reported >= reinterpret_cast<UINT64>(cursor->Cursor) &&
                          reported <= reinterpret_cast<UINT64>(end) &&
                          reportedRemaining == reinterpret_cast<UINT64>(end) - reported;
  if (consistent && GuardIntact(cursor->Buffer)) {
    cursor->Cursor = reportedCursor;
    cursor->Remaining = reportedRemaining;
    return;
  }
  SetMem(cursor->Buffer->Guard, kForensicGuardSize, kForensicGuardByte);
}

DiagnosticServicesTable* FindDiagnostics(ServiceContext* context, PlatformHookState* state) {
  if (state->Diagnostics == nullptr && context->Platform != nullptr) {
    VOID* interface = nullptr;
    if (!EFI_ERROR(LocateSmmProtocol(context->Platform, DiagnosticServicesTableGuid, &interface))) {
      state->Diagnostics = static_cast<DiagnosticServicesTable*>(interface);
    }
  }
  return state->Diagnostics;
}

template <typename Producer>
Producer SlotFunction(const DiagnosticServicesTable* table, UINTN slot) {
  return table != nullptr ? reinterpret_cast<Producer>(table->Slots[slot]) : nullptr;
}

void RunDualProducer(const DiagnosticServicesTable* table, ForensicCursor* main,
                     ForensicCursor* second) {
  auto producer = SlotFunction<DIAGNOSTIC_DUAL_WRITER>(table, kDiagnosticSlotDualWriter);
  if (producer == nullptr) return;
  UINT8* mainCursor = main->Cursor;
  UINTN mainRemaining = main->Remaining;
  UINT8* secondCursor = second->Cursor;
  UINTN secondRemaining = second->Remaining;
  (void)producer(&mainCursor, &mainRemaining, &secondCursor, &secondRemaining);
  Settle(main, mainCursor, mainRemaining);
  Settle(second, secondCursor, secondRemaining);
}

void RunProducer(const DiagnosticServicesTable* table, UINTN slot, ForensicCursor* main) {
  auto producer = SlotFunction<DIAGNOSTIC_WRITER>(table, slot);
  if (producer == nullptr) return;
  UINT8* cursor = main->Cursor;
  UINTN remaining = main->Remaining;
  (void)producer(&cursor, &remaining);
  Settle(main, cursor, remaining);
}

void RunIndexedProducer(const DiagnosticServicesTable* table, ForensicCursor* main) {
  auto producer = SlotFunction<DIAGNOSTIC_INDEXED_WRITER>(table, kDiagnosticSlotIndexedWriter);
  if (producer == nullptr) return;
  UINT8* cursor = main->Cursor;
  UINTN remaining = main->Remaining;
  (void)producer(0, &cursor, &remaining);
  Settle(main, cursor, remaining);
}

template <UINTN N>
void StoreDump(ServiceContext* context, const CHAR16 (&constName)[N],
               const ForensicCursor* cursor) {
  OwnName name(constName);
  EFI_GUID guid = ForensicDumpGuid;
  // An empty buffer stores nothing: the write then deletes an old dump of that name.
  (void)SetVariableCore(context, name.Text, &guid, kNvBsRt, Used(cursor), cursor->Buffer->Data);
}

void Capture(ServiceContext* context, PlatformHookState* state) {
  CHAR16 flagName[] = u"BsodQuorixFlag";
  EFI_GUID flagGuid = BsodFlagGuid;
  UINT8 flag = 1;
  (void)SetVariableCore(context, flagName, &flagGuid, kNvBsRt, sizeof(flag), &flag);

  ForensicCursor main;
  ForensicCursor second;
  CopyMem(state->Main.Data, kForensicHeader, sizeof(kForensicHeader));
  StartCursor(&main, &state->Main, sizeof(kForensicHeader));
  StartCursor(&second, &state->Second, 0);

  const DiagnosticServicesTable* table = FindDiagnostics(context, state);
  RunDualProducer(table, &main, &second);
  RunProducer(table, kDiagnosticSlotWriter37, &main);
  RunIndexedProducer(table, &main);
  RunProducer(table, kDiagnosticSlotWriter33, &main);
  RunProducer(table, kDiagnosticSlotWriter34, &main);
  RunProducer(table, kDiagnosticSlotWriter36, &main);

  StoreDump(context, u"BsodForensicDump2", &main);
  StoreDump(context, u"BsodForensicDump", &second);
}

}  // namespace

EFI_STATUS EFIAPI BsodCaptureHook(ServiceContext* context, CHAR16* name, EFI_GUID*, UINT32,
                                  UINTN dataSize, VOID*) {
  PlatformHookState* state = context != nullptr ? context->BoardHooks : nullptr;
  if (state == nullptr || !IsCrashRecordName(name)) return EFI_UNSUPPORTED;
  if (dataSize == 0 || state->BsodCaptured) return EFI_UNSUPPORTED;
  // One capture per boot, even if this one stores nothing.
  state->BsodCaptured = true;
  Capture(context, state);
  return EFI_UNSUPPORTED;
}
