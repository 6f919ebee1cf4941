// The mode transitions, the persistent mode and the driver's own unsigned removal of PK.
#include "auth/secure_boot_modes.h"

#include "auth/key_variables.h"
#include "common/endian.h"
#include "common/guids.h"
#include "common/memory.h"
#include "platform/platform_context.h"
#include "platform/status_codes.h"
#include "services/read_services.h"
#include "services/set_variable.h"

namespace {

constexpr UINT32 kDeploymentModeNvAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// The authentication gate refuses a key variable without EFI_VARIABLE_NON_VOLATILE, and the
// time-based bit makes it parse and strip the empty descriptor, which leaves an empty payload: a
// deletion.
constexpr UINT32 kUnsignedDeleteAttributes =
    kDeploymentModeNvAttributes | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT16 WIN_CERT_REVISION = 0x0200;
constexpr UINT16 WIN_CERT_TYPE_EFI_GUID = 0x0EF1;
constexpr UINT32 kEmptyAuthInfoLength = 24;

// Which mode variable a step writes and from which column of the target row.
enum ModeColumn : UINT32 { ColumnAuditMode, ColumnDeployedMode, ColumnSetupMode };

const CHAR16* ColumnVariableName(ModeColumn column) {
  switch (column) {
    case ColumnAuditMode:
      return u"AuditMode";
    case ColumnDeployedMode:
      return u"DeployedMode";
    case ColumnSetupMode:
      return u"SetupMode";
  }
  return u"SetupMode";
}

UINT8 ColumnValue(UINT32 mode, ModeColumn column) {
  const ModeVariableRow& row = ModeVariableTable[mode];
  switch (column) {
    case ColumnAuditMode:
      return row.AuditMode;
    case ColumnDeployedMode:
      return row.DeployedMode;
    case ColumnSetupMode:
      return row.SetupMode;
  }
  return 0;
}

// A transition: the mode variables it changes, whether they are all looked up before the
// persistent mode is written, and whether PK is removed on the way.
struct Transition {
  // Columns share their index with bytes in RunTransition, and ColumnCount covers only those
  // written: Deployed to User has count 1 but names SetupMode as a second column to look up.
  UINT32 From;
  UINT32 To;
  bool LookUpFirst;
  bool RemovesPk;
  UINT32 ColumnCount;
  ModeColumn Columns[3];
};

// A pair that is not listed is refused by SwitchSecureBootMode, such as Setup to Deployed, Audit
// to User or a mode to itself.
const Transition kTransitions[] = {
    {ModeSetup, ModeUser, false, false, 1, {ColumnSetupMode}},
    {ModeSetup, ModeAudit, false, false, 1, {ColumnAuditMode}},
    {ModeUser, ModeSetup, false, false, 1, {ColumnSetupMode}},
    {ModeUser, ModeAudit, false, true, 2, {ColumnAuditMode, ColumnSetupMode}},
    {ModeUser, ModeDeployed, false, false, 1, {ColumnDeployedMode}},
    {ModeAudit, ModeDeployed, true, false, 3,
     {ColumnAuditMode, ColumnDeployedMode, ColumnSetupMode}},
    // Leaving Deployed looks up both DeployedMode and SetupMode before anything changes.
    {ModeDeployed, ModeUser, true, false, 1, {ColumnDeployedMode, ColumnSetupMode}},
    {ModeDeployed, ModeSetup, true, false, 2, {ColumnDeployedMode, ColumnSetupMode}},
};

const Transition* FindTransition(UINT32 from, UINT32 to) {
  for (const Transition& t : kTransitions) {
    if (t.From == from && t.To == to) return &t;
  }
  return nullptr;
}

// Leaving Deployed looks up SetupMode although only one of the two transitions writes it.
UINT32 LookedUpColumns(const Transition& t) {
  return t.From == ModeDeployed ? 2 : t.ColumnCount;
}

// The byte of one mode variable. After a PK write the write itself is the answer: a mode variable
// that does not exist is skipped (null byte) with a status code instead of failing it.
EFI_STATUS LocateColumn(ServiceContext* context, ModeColumn column, bool afterPkWrite,
                        UINT8** byte) {
  EFI_STATUS status =
      LocateByteInPlace(context, ColumnVariableName(column), &EFI_GLOBAL_VARIABLE, byte);
  if (status != EFI_NOT_FOUND || !afterPkWrite) return status;
  if (context->Platform != nullptr) {
    ReportStatusCode(context->Platform, kStatusCodeErrorMinor, kStatusValueModeVariableMissing);
  }
  return EFI_SUCCESS;
}

EFI_STATUS LookUpColumns(ServiceContext* context, const Transition& t, bool afterPkWrite,
                         UINT8** bytes) {
  for (UINT32 i = 0; i < LookedUpColumns(t); ++i) {
    EFI_STATUS status = LocateColumn(context, t.Columns[i], afterPkWrite, &bytes[i]);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

// DeploymentModeNv (NV|BS|RT, one byte), CurrentMode untouched.
EFI_STATUS StoreDeploymentByte(ServiceContext* context, UINT8 value) {
  EFI_GUID guid = DeploymentModeNvGuid;
  CHAR16 name[] = u"DeploymentModeNv";
  return SetVariableCore(context, name, &guid, kDeploymentModeNvAttributes, sizeof(value), &value);
}

// User to Audit removes PK between two writes of the persistent byte: the removal marker first
// (it reads as User while PK is there), then PK, then Audit (the marker already reads as Audit
// once PK is gone, so that last write only tidies the byte and its failure changes nothing). A
// failed removal puts the byte back to User.
EFI_STATUS EnterAuditRemovingPk(ServiceContext* context, SecureBootState* state) {
  EFI_STATUS status = StoreDeploymentByte(context, kStoredAuditPkRemoval);
  if (EFI_ERROR(status)) return status;
  // The removal passes the authentication as the driver's own only in Audit mode.
  state->CurrentMode = ModeAudit;
  const UINT8* pk = nullptr;
  UINTN pkSize = 0;
  status = LookupVariableInPlace(context, u"PK", &EFI_GLOBAL_VARIABLE, nullptr, &pk, &pkSize);
  if (!EFI_ERROR(status)) {
    state->PkRemovalInProgress = true;
    status = DeleteVariableUnsigned(context, u"PK");
    state->PkRemovalInProgress = false;
  }
  if (EFI_ERROR(status)) {
    state->CurrentMode = ModeUser;
    (void)StoreDeploymentByte(context, ModeUser);
    return status;
  }
  (void)StoreDeploymentByte(context, ModeAudit);
  return EFI_SUCCESS;
}

EFI_STATUS RunTransition(ServiceContext* context, SecureBootState* state, const Transition& t,
                         bool afterPkWrite) {
  UINT8* bytes[3] = {nullptr, nullptr, nullptr};
  EFI_STATUS status = EFI_SUCCESS;
  if (t.LookUpFirst) {
    status = LookUpColumns(context, t, afterPkWrite, bytes);
    if (EFI_ERROR(status)) return status;
  }
  status = t.RemovesPk ? EnterAuditRemovingPk(context, state) : SaveDeploymentMode(context, t.To);
  if (EFI_ERROR(status)) return status;
  for (UINT32 i = 0; i < t.ColumnCount; ++i) {
    if (bytes[i] == nullptr && !t.LookUpFirst) {
      status = LocateColumn(context, t.Columns[i], afterPkWrite, &bytes[i]);
      if (EFI_ERROR(status)) return status;
    }
    if (bytes[i] != nullptr) *bytes[i] = ColumnValue(t.To, t.Columns[i]);
  }
  return EFI_SUCCESS;
}

EFI_STATUS Switch(ServiceContext* context, UINT32 newMode, bool afterPkWrite) {
  SecureBootState* state = SecureBootStateOf(context);
  if (state == nullptr) return EFI_NOT_READY;
  if (state->CurrentMode >= kSecureBootModeCount) return EFI_INVALID_PARAMETER;
  const Transition* t = FindTransition(state->CurrentMode, newMode);
  if (t == nullptr) return EFI_INVALID_PARAMETER;
  return RunTransition(context, state, *t, afterPkWrite);
}

EFI_RUNTIME_SERVICES* SmmRuntimeTable(const ServiceContext* context) {
  return context->Platform != nullptr ? context->Platform->SmmRuntimeServices : nullptr;
}

// The time of the empty descriptor: the clock's, with its sub-second and zone fields cleared.
void DescriptorTime(const ServiceContext* context, EFI_TIME* time) {
  ZeroMem(time, sizeof(*time));
  EFI_RUNTIME_SERVICES* table = SmmRuntimeTable(context);
  // Without a clock a fixed time stands in, its fields in range so that EfiTimeToSeconds can still
  // convert it.
  if (table == nullptr || table->GetTime == nullptr) {
    time->Year = 2025;
    time->Month = 11;
    time->Day = 27;
    time->Hour = 22;
    time->Minute = 5;
    time->Second = 32;
    return;
  }
  (void)table->GetTime(time, nullptr);
  // CheckTimeStamp refuses a write without APPEND when one of these is nonzero, and a real clock
  // may fill them.
  time->Pad1 = 0;
  time->Nanosecond = 0;
  time->TimeZone = 0;
  time->Daylight = 0;
  time->Pad2 = 0;
}

}  // namespace

EFI_STATUS SaveDeploymentMode(ServiceContext* context, UINT32 newMode) {
  SecureBootState* state = SecureBootStateOf(context);
  if (state == nullptr) return EFI_NOT_READY;
  EFI_STATUS status = StoreDeploymentByte(context, static_cast<UINT8>(newMode));
  if (!EFI_ERROR(status)) state->CurrentMode = newMode;
  return status;
}

EFI_STATUS SwitchSecureBootMode(ServiceContext* context, UINT32 newMode) {
  return Switch(context, newMode, false);
}

EFI_STATUS FollowPkWrite(ServiceContext* context, UINT32 newMode) {
  return Switch(context, newMode, true);
}

void BuildEmptyAuthDescriptor(const ServiceContext* context,
                              UINT8 (&descriptor)[kEmptyAuthDescriptorSize]) {
  EFI_TIME time;
  DescriptorTime(context, &time);
  CopyMem(descriptor, &time, sizeof(time));
  // The length covers the header alone, so in a 40-byte descriptor ParseTimeBasedDescriptor finds
  // CertSize 24 - 24 = 0 and PayloadSize 40 - 16 - 24 = 0.
  WriteLe32(descriptor + 16, kEmptyAuthInfoLength);
  WriteLe16(descriptor + 20, WIN_CERT_REVISION);
  WriteLe16(descriptor + 22, WIN_CERT_TYPE_EFI_GUID);
  CopyMem(descriptor + 24, &EFI_CERT_TYPE_PKCS7_GUID, sizeof(EFI_GUID));
}

EFI_STATUS DeleteVariableUnsigned(ServiceContext* context, const CHAR16* name) {
  // The services take a non-const name, so it is copied; at most 15 units are taken, which leaves
  // the last zero as the terminator.
  CHAR16 copy[16] = {};
  UINTN length = 0;
  while (name[length] != 0 && length + 1 < sizeof(copy) / sizeof(copy[0])) {
    copy[length] = name[length];
    ++length;
  }
  EFI_GUID guid = EFI_GLOBAL_VARIABLE;
  // The request goes the way every other SMM caller's does: through the runtime-services table,
  // so the memory-overwrite filter and every hook see it.
  EFI_RUNTIME_SERVICES* table = SmmRuntimeTable(context);
  // A size of 0 turns the read into an existence test: EFI_BUFFER_TOO_SMALL means there is a value
  // to delete, EFI_NOT_FOUND that nothing is left to do.
  UINTN probeSize = 0;
  EFI_STATUS status = table != nullptr && table->GetVariable != nullptr
                          ? table->GetVariable(copy, &guid, nullptr, &probeSize, nullptr)
                          : GetVariable(context, copy, &guid, nullptr, &probeSize, nullptr);
  if (status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (status != EFI_BUFFER_TOO_SMALL) return status;
  UINT8 descriptor[kEmptyAuthDescriptorSize];
  BuildEmptyAuthDescriptor(context, descriptor);
  // The table's GetVariable and SetVariable are tested separately, so either one alone can fall
  // back to the driver's own service.
  if (table != nullptr && table->SetVariable != nullptr) {
    return table->SetVariable(copy, &guid, kUnsignedDeleteAttributes, sizeof(descriptor),
                              descriptor);
  }
  return ServeSetVariable(context, copy, &guid, kUnsignedDeleteAttributes, sizeof(descriptor),
                          descriptor);
}
