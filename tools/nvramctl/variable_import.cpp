#include "tools/nvramctl/variable_import.h"

#include <algorithm>
#include <optional>

#include "auth/efi_time.h"
#include "auth/key_variables.h"
#include "common/guid.h"
#include "common/guids.h"
#include "tools/nvramctl/data_parse.h"
#include "tools/nvramctl/request_runner.h"
#include "tools/nvramctl/secureboot_objects.h"
#include "tools/nvramctl/secureboot_status.h"
#include "tools/nvramctl/stored_timestamps.h"
#include "tools/nvramctl/text_util.h"
#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

namespace {

// The order of the writes; skipped variables are only reported.
enum class ImportStep { kPlain, kKeyDatabase, kKek, kPk, kModeSwitch, kFirmwareKept, kSkipped };

struct ImportItem {
  const Variable* variable;
  ImportStep step;
  std::string note;  // why it is skipped, or what a written one is
};

// OVMF's own variables, which virt-fw-vars exports of its stores hold.
constexpr EFI_GUID kOvmfCertDbGuid = {0xD9BEE56E, 0x75DC, 0x49D9, {0xB4, 0xD7, 0xB5, 0x34, 0x21, 0x0F, 0x63, 0x7A}};
constexpr EFI_GUID kOvmfVendorKeysGuid = {0x9073E4E0, 0x60EC, 0x4B6E, {0x99, 0x03, 0x4C, 0x22, 0x3C, 0x26, 0x0F, 0x3C}};
constexpr EFI_GUID kOvmfCustomModeGuid = {0xC076EC0C, 0x7028, 0x4399, {0xA0, 0x72, 0x71, 0xEE, 0x5C, 0x44, 0x8B, 0x9F}};
constexpr EFI_GUID kOvmfSecureBootEnableGuid = {0xF0A30BC7, 0xAF08, 0x4556,
                                                {0x99, 0xC4, 0x00, 0x10, 0x09, 0xC9, 0x3A, 0x44}};

bool Is(const Variable& v, const char16_t* name, const EFI_GUID& guid) {
  return v.name == name && GuidEquals(&v.guid, &guid);
}

bool IsGlobal(const Variable& v, const char16_t* name) { return Is(v, name, EFI_GLOBAL_VARIABLE); }

// What the firmware sets from the secure-boot mode: an import compares them and writes none.
bool IsFirmwareKept(const Variable& v) {
  return Is(v, u"DeploymentModeNv", DeploymentModeNvGuid) || Is(v, u"VendorKeysNv", VendorKeysNvGuid) ||
         IsGlobal(v, u"SetupMode") || IsGlobal(v, u"SecureBoot") || IsGlobal(v, u"VendorKeys") ||
         IsGlobal(v, u"SignatureSupport");
}

std::string OvmfNote(const Variable& v) {
  if (GuidEquals(&v.guid, &kOvmfCertDbGuid)) return "OVMF's certificate bookkeeping of its own variable driver";
  if (Is(v, u"VendorKeysNv", kOvmfVendorKeysGuid)) return "OVMF's VendorKeysNv (this firmware keeps its own)";
  if (Is(v, u"CustomMode", kOvmfCustomModeGuid)) return "OVMF's custom-mode switch, which this firmware does not read";
  if (Is(v, u"SecureBootEnable", kOvmfSecureBootEnableGuid)) {
    return "OVMF's secure-boot switch, which this firmware does not read";
  }
  return "";
}

ImportItem Classify(const Variable& v) {
  if ((v.attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) {
    return {&v, ImportStep::kSkipped, "count-based authenticated: the service takes no such writes"};
  }
  if (IsFirmwareKept(v)) return {&v, ImportStep::kFirmwareKept, ""};
  if (IsGlobal(v, u"AuditMode") || IsGlobal(v, u"DeployedMode")) return {&v, ImportStep::kModeSwitch, ""};
  std::string ovmf = OvmfNote(v);
  if ((v.attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0) {
    return {&v, ImportStep::kPlain, ovmf};
  }
  std::u16string name = v.name;
  switch (ClassifyKeyVariable(reinterpret_cast<const CHAR16*>(name.c_str()), &v.guid)) {
    case KeyClassPk: return {&v, ImportStep::kPk, ""};
    case KeyClassKek: return {&v, ImportStep::kKek, ""};
    case KeyClassImageDb:
    case KeyClassOsRecovery: return {&v, ImportStep::kKeyDatabase, ""};
    case KeyClassOther: break;
  }
  return {&v, ImportStep::kSkipped,
          (ovmf.empty() ? "" : ovmf + "; ") +
              "a private time-based authenticated variable: only its own signer can write it, and an export "
              "carries no signature"};
}

// The store keeps a timestamp as seconds; none counts as 0, as an all-zero timestamp does.
uint64_t SecondsOf(const std::optional<EFI_TIME>& time) {
  UINT64 seconds = 0;
  if (time && EfiTimeToSeconds(&*time, &seconds) != EFI_SUCCESS) return 0;
  return seconds;
}

std::string ValueText(const std::vector<uint8_t>& data) {
  return data.size() <= 16 ? HexText(data) : std::to_string(data.size()) + " bytes";
}

class Importer {
 public:
  Importer(MachineSession& session) : session_(session), stored_(session) {}

  std::string Apply(const ImportItem& item) {
    const Variable& v = *item.variable;
    if (item.step == ImportStep::kSkipped) return Count(skipped_, "skipped: " + item.note);
    host::VariableValue now = session_.client().GetVariable(v.name, v.guid, DefaultDataCapacity(session_));
    if (Holds(now, v)) return Count(unchanged_, "unchanged");
    if (Is(v, u"DeploymentModeNv", DeploymentModeNvGuid)) {
      std::optional<std::string> switched = SwitchToExportedMode(v);
      if (switched) return Count(written_, *switched);
    }
    if (item.step == ImportStep::kFirmwareKept) {
      return Count(skipped_, "skipped: the firmware keeps it from the secure-boot mode (the image holds " +
                                 (now.status == EFI_SUCCESS ? ValueText(now.data) : std::string("none")) +
                                 ", the export " + ValueText(v.data) + ")");
    }
    bool key = item.step == ImportStep::kKeyDatabase || item.step == ImportStep::kKek || item.step == ImportStep::kPk;
    if (key) return Count(written_, WriteKeyVariable(v, item.step == ImportStep::kPk));
    SetVariableOrExplain(session_, v, "importing ");
    if (item.step == ImportStep::kModeSwitch) return Count(written_, "written; the mode is now " + SecureBootModeName(session_));
    return Count(written_, item.note.empty() ? "written" : "written (" + item.note + ")");
  }

  std::string Summary(size_t total) const {
    std::string line = std::to_string(written_) + " of " + std::to_string(total) + " variables written";
    if (unchanged_ != 0) line += ", " + std::to_string(unchanged_) + " unchanged";
    if (skipped_ != 0) line += ", " + std::to_string(skipped_) + " skipped";
    return line;
  }

 private:
  std::string Count(unsigned& counter, std::string line) {
    ++counter;
    return line;
  }

  // Same attributes and value, and for a time-based variable the same timestamp.
  bool Holds(const host::VariableValue& now, const Variable& v) const {
    if (now.status != EFI_SUCCESS || now.attributes != v.attributes || now.data != v.data) return false;
    if ((v.attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0) return true;
    return stored_.SecondsOf(v.name, v.guid).value_or(0) == SecondsOf(v.time);
  }

  // The write a platform owner makes while no PK is enrolled: an EFI_VARIABLE_AUTHENTICATION_2
  // without a signature whose timestamp the service checks and keeps with the value.
  std::string WriteKeyVariable(const Variable& v, bool pk) {
    RequireNoPlatformKey(v);
    SignedUpdate update{v.name, v.guid, v.attributes, v.time.value_or(EFI_TIME{}), v.data};
    SetVariableOrExplain(session_, {v.name, v.guid, v.attributes, UnsignedUpdate(update)}, "importing ");
    std::string line = v.time ? "written with its timestamp " + TimestampText(*v.time) : "written without a timestamp";
    line += ", unsigned (no PK enrolled yet)";
    if (pk) line += "; the mode is now " + SecureBootModeName(session_);
    return line;
  }

  // Audit and Deployed mode are reached the way the platform reaches them, by writing AuditMode
  // (from Setup) or DeployedMode (from User) := 1; the mode itself (DeploymentModeNv) is the
  // firmware's own. None when the export's mode is not one of those two or not reachable so.
  std::optional<std::string> SwitchToExportedMode(const Variable& v) {
    if (v.data.size() != 1) return std::nullopt;
    std::string mode = SecureBootModeName(session_);
    const char16_t* name = v.data[0] == 2 && mode == "Setup"  ? u"AuditMode"
                           : v.data[0] == 3 && mode == "User" ? u"DeployedMode"
                                                              : nullptr;
    if (name == nullptr) return std::nullopt;
    host::VariableValue now = session_.client().GetVariable(name, EFI_GLOBAL_VARIABLE, 16);
    uint32_t attributes = now.status == EFI_SUCCESS ? now.attributes
                                                    : EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    SetVariableOrExplain(session_, {name, EFI_GLOBAL_VARIABLE, attributes, {1}}, "importing the mode through ");
    return "set through " + NameToText(name) + " := 1; the mode is now " + SecureBootModeName(session_);
  }

  void RequireNoPlatformKey(const Variable& v) {
    host::VariableValue pk = session_.client().GetVariable(u"PK", EFI_GLOBAL_VARIABLE, DefaultDataCapacity(session_));
    if (pk.status == EFI_SUCCESS) {
      throw ToolError(EFI_SECURITY_VIOLATION,
                      "importing " + DescribeVariable(v.name, v.guid) +
                          ": the image has a PK enrolled, and it takes key variables only signed: import into an "
                          "image without PK");
    }
  }

  MachineSession& session_;
  StoredTimestamps stored_;
  unsigned written_ = 0;
  unsigned unchanged_ = 0;
  unsigned skipped_ = 0;
};

}  // namespace

std::vector<std::string> ImportVariables(MachineSession& session, const std::vector<Variable>& wanted) {
  std::vector<ImportItem> plan;
  for (const Variable& v : wanted) plan.push_back(Classify(v));
  std::stable_sort(plan.begin(), plan.end(),
                   [](const ImportItem& a, const ImportItem& b) { return a.step < b.step; });
  Importer importer(session);
  std::vector<std::string> lines;
  for (const ImportItem& item : plan) {
    lines.push_back(DescribeVariable(item.variable->name, item.variable->guid) + ": " + importer.Apply(item));
  }
  lines.push_back(importer.Summary(wanted.size()));
  return lines;
}

}  // namespace nvramctl
