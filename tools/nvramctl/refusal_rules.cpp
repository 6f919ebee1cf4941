#include "tools/nvramctl/refusal_rules.h"

#include <cctype>
#include <optional>

#include "common/guid.h"
#include "common/guids.h"
#include "tools/nvramctl/data_parse.h"
#include "tools/nvramctl/guid_alias.h"
#include "tools/nvramctl/request_runner.h"
#include "tools/nvramctl/secureboot_status.h"
#include "tools/nvramctl/text_util.h"

namespace nvramctl {

namespace {

constexpr uint32_t kDefinedAttributes = 0x7F;
// SizeRule's message spells this limit out as 65535, so the two must change together. A value of
// exactly 65535 bytes passes; 65536 is reported.
constexpr uint32_t kLargestValue = 0xFFFF;
// Non-volatile, boot-service and runtime access (0x07) plus time-based authentication (0x20).
constexpr uint32_t kSignatureDatabaseAttributes = 0x27;

// The variables the UEFI standard defines under EFI_GLOBAL_VARIABLE that a caller may write, with
// the attributes each must carry, and the numbered names (four hex digits at the end).
struct GlobalRow {
  const char16_t* name;
  // Compared for equality, with the append bit already stripped by ArgumentRule.
  uint32_t attributes;
};
constexpr GlobalRow kGlobalVariables[] = {
    {u"LangCodes", 0x06}, {u"Lang", 0x07}, {u"Timeout", 0x07}, {u"PlatformLangCodes", 0x06},
    {u"PlatformLang", 0x07}, {u"ConIn", 0x07}, {u"ConOut", 0x07}, {u"ErrOut", 0x07},
    {u"ConInDev", 0x06}, {u"ConOutDev", 0x06}, {u"ErrOutDev", 0x06}, {u"BootOrder", 0x07},
    {u"BootNext", 0x07}, {u"BootCurrent", 0x06}, {u"BootOptionSupport", 0x06}, {u"DriverOrder", 0x07},
    {u"SysPrepOrder", 0x07}, {u"HwErrRecSupport", 0x07}, {u"OsIndicationsSupported", 0x06},
    {u"OsIndications", 0x07}, {u"SetupMode", 0x06}, {u"KEK", 0x27}, {u"PK", 0x27},
    {u"SignatureSupport", 0x06}, {u"SecureBoot", 0x06}, {u"KEKDefault", 0x06}, {u"PKDefault", 0x06},
    {u"dbDefault", 0x06}, {u"dbxDefault", 0x06}, {u"dbtDefault", 0x06}, {u"VendorKeys", 0x06},
    {u"dbrDefault", 0x06}, {u"OsRecoveryOrder", 0x27}, {u"AuditMode", 0x06}, {u"DeployedMode", 0x06},
};
constexpr GlobalRow kGlobalPatterns[] = {
    {u"Boot", 0x07}, {u"Driver", 0x07}, {u"Key", 0x07}, {u"SysPrep", 0x07}, {u"PlatformRecovery", 0x06},
};
constexpr size_t kNumberDigits = 4;

std::string Attrs(uint32_t attributes) { return AttributesText(attributes) + " (" + Hex32(attributes) + ")"; }

bool IsHexDigits(const std::u16string& text) {
  for (char16_t c : text) {
    // The range test comes first because isxdigit is undefined for values beyond an unsigned char,
    // which a char16_t can hold.
    if (c > 0x7F || !std::isxdigit(static_cast<int>(c))) return false;
  }
  return true;
}

// A write without boot-service access deletes whatever data it carries. Empty data deletes only
// without the append bit: attributes 0x07 with no data is a delete, 0x47 with no data is not.
bool IsDelete(const Variable& r) {
  return ((r.attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && r.data.empty()) ||
         (r.attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0;
}

std::string Shown(const std::u16string& name) { return "\"" + NameToText(name) + "\""; }

// The global-variable table's verdict on (name, attributes); empty when it allows the pair.
std::string GlobalVariableRule(const std::u16string& name, uint32_t attributes) {
  // Set once the name is recognised but its attributes differ; still unset at the end means the
  // name itself is unknown.
  std::optional<uint32_t> wanted;
  for (const GlobalRow& row : kGlobalVariables) {
    if (name == row.name) {
      if (attributes == row.attributes) return "";
      wanted = row.attributes;
    }
  }
  // Exact names must be tried before the patterns: BootNext is also "Boot" plus four characters,
  // and with wrong attributes it would otherwise be reported as a bad Boot#### name.
  if (!wanted) {
    for (const GlobalRow& p : kGlobalPatterns) {
      std::u16string prefix = p.name;
      // The length must fit exactly: Boot0001 is 4 + 4 characters and goes on to the digit test,
      // while Boot001 matches no pattern and ends as an unknown name.
      if (name.size() != prefix.size() + kNumberDigits || name.compare(0, prefix.size(), prefix) != 0) continue;
      if (!IsHexDigits(name.substr(prefix.size()))) {
        return Shown(name) + " is no " + NameToText(prefix) + "#### name: the last four characters must be hex digits";
      }
      if (attributes == p.attributes) return "";
      wanted = p.attributes;
      break;
    }
  }
  if (!wanted) {
    return Shown(name) + " is not a variable a caller may write under EFI_GLOBAL_VARIABLE (use a vendor GUID of your own)";
  }
  return "the global variable " + Shown(name) + " takes attributes " + Attrs(*wanted) + ", not " + Attrs(attributes);
}

// The argument rules the service checks before anything else.
std::string ArgumentRule(const Variable& r) {
  if (r.name.empty()) return "a variable needs a name";
  if ((r.attributes & ~kDefinedAttributes) != 0) {
    return "attribute bits " + Hex32(r.attributes & ~kDefinedAttributes) + " are not defined (0x7F is the highest)";
  }
  // Has to precede the delete test, since IsDelete accepts any request without boot-service
  // access: 0x05 is reported here, while 0x01 passes on as a delete.
  if ((r.attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (r.attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return "runtime access (RT) needs boot-service access (BS) too";
  }
  // Deletes are exempt from the name and attribute tables below.
  if (IsDelete(r)) return "";
  // Appending does not change which attributes a variable must carry, so 0x47 is judged as 0x07.
  uint32_t a = r.attributes & ~EFI_VARIABLE_APPEND_WRITE;
  if (GuidEquals(&r.guid, &EFI_GLOBAL_VARIABLE)) return GlobalVariableRule(r.name, a);
  if (GuidEquals(&r.guid, &EFI_IMAGE_SECURITY_DATABASE_GUID)) {
    bool known = r.name == u"db" || r.name == u"dbx" || r.name == u"dbt" || r.name == u"dbr";
    if (!known) return "only db, dbx, dbt and dbr live under EFI_IMAGE_SECURITY_DATABASE_GUID";
    if (a != kSignatureDatabaseAttributes) {
      return Shown(r.name) + " takes attributes " + Attrs(kSignatureDatabaseAttributes) + ", not " + Attrs(a);
    }
    return "";
  }
  if ((a & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) {
    return "a hardware error record (HR) is HwErrRec#### (four hex digits) under EFI_HARDWARE_ERROR_VARIABLE";
  }
  return "";
}

// A write the argument rules let through but the store refused: the variable is already kept
// with other attributes.
std::string StorageRule(MachineSession& session, const Variable& r) {
  host::VariableValue now = session.client().GetVariable(r.name, r.guid, DefaultDataCapacity(session));
  // Without a stored variable there is nothing to conflict with, and a delete need not match the
  // stored attributes.
  if (now.status != EFI_SUCCESS || IsDelete(r)) return "";
  bool nowNv = (now.attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  bool wantNv = (r.attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  // Only the non-volatile bit is compared. Stored 0x07 against a requested 0x06 is explained here;
  // any other difference gives an empty answer.
  if (nowNv != wantNv) {
    return std::string("the variable exists as ") + (nowNv ? "non-volatile" : "volatile") + " (" +
           Attrs(now.attributes) + "): a write that asks for the other store is refused; delete it first";
  }
  return "";
}

std::string SizeRule(MachineSession& session, const Variable& r) {
  if (r.data.size() > kLargestValue) {
    return "a value of " + std::to_string(r.data.size()) + " bytes is above the largest record (65535 bytes)";
  }
  uint32_t asked = r.attributes & (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  // The query always includes boot-service access, so a request with 0x01 is asked as 0x03.
  if ((asked & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) asked |= EFI_VARIABLE_BOOTSERVICE_ACCESS;
  host::VariableInfo q = session.client().QueryVariableInfo(asked);
  if (q.status != EFI_SUCCESS) return "";
  // Names count as UTF-16 with their terminator: Boot0001 with 100 bytes of data is 100 + 2 * 9 =
  // 118 bytes.
  uint64_t size = r.data.size() + 2 * (r.name.size() + 1);
  if ((r.attributes & EFI_VARIABLE_APPEND_WRITE) != 0) {
    host::VariableValue now = session.client().GetVariable(r.name, r.guid, DefaultDataCapacity(session));
    // An append grows the stored value, so the existing bytes count too: 300 already stored make
    // that 418.
    if (now.status == EFI_SUCCESS) size += now.data.size();
  }
  std::string which = AttributesText(asked);
  if (size > q.maximum_variable) {
    return "the variable (" + std::to_string(size) + " bytes of name and value) is above the maximum variable size " +
           std::to_string(q.maximum_variable) + " that QueryVariableInfo reports for " + which;
  }
  // Reached by elimination: the size fits the per-variable maximum, so the refusal is put down to
  // space. The remaining figure is reported, not compared with the size.
  return "the store has " + std::to_string(q.remaining_storage) + " bytes left even after compaction (QueryVariableInfo, " +
         which + ")";
}

bool IsModeRequest(const Variable& r) {
  return GuidEquals(&r.guid, &EFI_GLOBAL_VARIABLE) && (r.name == u"AuditMode" || r.name == u"DeployedMode");
}

// A write (not a delete) answered EFI_NOT_FOUND: a mode switch that found no variable it changes.
std::string MissingPrerequisiteRule(const Variable& r) {
  if (!IsModeRequest(r)) return "";
  return "the mode change needs SetupMode, AuditMode and DeployedMode, which the board firmware publishes, "
         "and one of them is missing";
}

// AuditMode and DeployedMode writes the current mode does not take.
std::string ModeRule(MachineSession& session, const Variable& r) {
  if (!IsModeRequest(r)) return "";
  return "in " + SecureBootModeName(session) + " mode " + NameToText(r.name) +
         " cannot be changed to that value (AuditMode is read-only in Audit and Deployed mode, DeployedMode in "
         "Setup and Audit mode, and leaving Deployed mode needs the platform's authorization)";
}

std::string NotFoundRule(MachineSession& session, const Variable& r) {
  if (!IsDelete(r)) return MissingPrerequisiteRule(r);
  host::VariableValue now = session.client().GetVariable(r.name, r.guid, DefaultDataCapacity(session));
  if (now.status == EFI_SUCCESS) return "the variable exists only as a default, and a default cannot be deleted";
  return "there is no such variable to delete";
}

std::string AuthenticationRule(MachineSession& session, const Variable& r) {
  host::VariableValue now = session.client().GetVariable(r.name, r.guid, DefaultDataCapacity(session));
  constexpr uint32_t kAuth = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
  // Stored 0x27 against a requested 0x07 stops here. A request that carries an authentication bit
  // falls through to the signature message, whether or not the variable exists.
  if (now.status == EFI_SUCCESS && (now.attributes & kAuth) != 0 && (r.attributes & kAuth) == 0) {
    return "the variable is authenticated (" + Attrs(now.attributes) +
           "): a write needs a signed EFI_VARIABLE_AUTHENTICATION_2 payload and the same attributes";
  }
  if ((r.attributes & kAuth) != 0) {
    return "the signed payload did not verify (EFI_VARIABLE_AUTHENTICATION_2: signature, signer, timestamp)";
  }
  return "";
}

}  // namespace

std::string ExplainRefusal(MachineSession& session, const Variable& r, EFI_STATUS status) {
  if (!session.driver_running()) return "";
  switch (status) {
    case EFI_INVALID_PARAMETER: {
      std::string rule = ArgumentRule(r);
      return rule.empty() ? StorageRule(session, r) : rule;
    }
    case EFI_OUT_OF_RESOURCES:
      return SizeRule(session, r);
    case EFI_NOT_FOUND:
      return NotFoundRule(session, r);
    case EFI_WRITE_PROTECTED:
      if (IsModeRequest(r)) return ModeRule(session, r);
      if (GuidEquals(&r.guid, &DefaultsGuid) && (r.name == u"StdDefaults" || r.name == u"MfgDefaults")) {
        return "the defaults stores StdDefaults and MfgDefaults cannot be deleted";
      }
      return "the variable is locked (RequestVariableLock after ready-to-lock) or write-protected by a platform rule";
    case EFI_SECURITY_VIOLATION:
      return AuthenticationRule(session, r);
    case EFI_UNSUPPORTED:
      if ((r.attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) {
        return "count-based authenticated writes (AU, 0x10) are not supported; use AT (0x20)";
      }
      return "";
    case EFI_DEVICE_ERROR:
      return "the flash refused a program or erase";
    default:
      return "";
  }
}

}  // namespace nvramctl
