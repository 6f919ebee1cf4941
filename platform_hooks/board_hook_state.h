// The state of the board's variable hooks: one instance in the driver's state record, all zero at
// load and never reset before the next boot.
#pragma once

#include "common/efi_types.h"
#include "platform/outside_protocols.h"

constexpr UINTN kForensicBufferSize = 0x4000;
// Bytes after each forensic buffer that belong to the capture alone: a diagnostic producer that
// writes past what it was given lands here, where the capture notices it, instead of in the
// driver's other state.
constexpr UINTN kForensicGuardSize = 0x1000;
constexpr UINT8 kForensicGuardByte = 0xA5;

struct ForensicBuffer {
  UINT8 Data[kForensicBufferSize];
  UINT8 Guard[kForensicGuardSize];
};

struct PlatformHookState {
  bool NetworkStackDeclined;    // InSetup or InSol was seen: the override is off for this boot
  bool NetworkStackReadActive;  // the override's own read is in progress
  bool BsodCaptured;            // the one capture of this boot has run
  DiagnosticServicesTable* Diagnostics;  // remembered once found
  ForensicBuffer Main;
  ForensicBuffer Second;
};
