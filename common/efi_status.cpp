/*
 * Translates EFI status codes to their names and back, and defines the table of variable attribute
 * names. Both directions scan one status table from the top, so a row added there serves both. A
 * code without a row gives a null name, and a text without one gives false and leaves the output
 * untouched.
 */
#include "common/efi_status.h"

#include "common/memory.h"

namespace {

struct StatusNameEntry {
  EFI_STATUS Status;
  const char* Name;
};

// The # operator turns the argument into text as it is spelled, so code and name cannot drift
// apart: EFI_ABORTED becomes {EFI_ABORTED, "EFI_ABORTED"}.
#define STATUS_ROW(s) {s, #s}
constexpr StatusNameEntry kStatusNames[] = {
    STATUS_ROW(EFI_SUCCESS),
    STATUS_ROW(EFI_LOAD_ERROR),
    STATUS_ROW(EFI_INVALID_PARAMETER),
    STATUS_ROW(EFI_UNSUPPORTED),
    STATUS_ROW(EFI_BAD_BUFFER_SIZE),
    STATUS_ROW(EFI_BUFFER_TOO_SMALL),
    STATUS_ROW(EFI_NOT_READY),
    STATUS_ROW(EFI_DEVICE_ERROR),
    STATUS_ROW(EFI_WRITE_PROTECTED),
    STATUS_ROW(EFI_OUT_OF_RESOURCES),
    STATUS_ROW(EFI_VOLUME_CORRUPTED),
    STATUS_ROW(EFI_VOLUME_FULL),
    STATUS_ROW(EFI_NO_MEDIA),
    STATUS_ROW(EFI_MEDIA_CHANGED),
    STATUS_ROW(EFI_NOT_FOUND),
    STATUS_ROW(EFI_ACCESS_DENIED),
    STATUS_ROW(EFI_NO_RESPONSE),
    STATUS_ROW(EFI_NO_MAPPING),
    STATUS_ROW(EFI_TIMEOUT),
    STATUS_ROW(EFI_NOT_STARTED),
    STATUS_ROW(EFI_ALREADY_STARTED),
    STATUS_ROW(EFI_ABORTED),
    STATUS_ROW(EFI_ICMP_ERROR),
    STATUS_ROW(EFI_TFTP_ERROR),
    STATUS_ROW(EFI_PROTOCOL_ERROR),
    STATUS_ROW(EFI_INCOMPATIBLE_VERSION),
    STATUS_ROW(EFI_SECURITY_VIOLATION),
    STATUS_ROW(EFI_CRC_ERROR),
    STATUS_ROW(EFI_END_OF_MEDIA),
    STATUS_ROW(EFI_END_OF_FILE),
    STATUS_ROW(EFI_INVALID_LANGUAGE),
    STATUS_ROW(EFI_COMPROMISED_DATA),
    STATUS_ROW(EFI_WARN_UNKNOWN_GLYPH),
    STATUS_ROW(EFI_WARN_DELETE_FAILURE),
    STATUS_ROW(EFI_WARN_WRITE_FAILURE),
    STATUS_ROW(EFI_WARN_BUFFER_TOO_SMALL),
    STATUS_ROW(EFI_WARN_STALE_DATA),
};
#undef STATUS_ROW

// Case-sensitive. The loop stops at the first difference or at the end of a, and the last
// comparison then holds only if both strings ended: "EFI" against "EFI_X" compares NUL with '_'
// and fails.
bool SameText(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

}  // namespace

// The count of 7 is repeated in the header's declaration, so a new bit has to change both.
const AttributeName kAttributeNames[7] = {
    {EFI_VARIABLE_NON_VOLATILE, "EFI_VARIABLE_NON_VOLATILE"},
    {EFI_VARIABLE_BOOTSERVICE_ACCESS, "EFI_VARIABLE_BOOTSERVICE_ACCESS"},
    {EFI_VARIABLE_RUNTIME_ACCESS, "EFI_VARIABLE_RUNTIME_ACCESS"},
    {EFI_VARIABLE_HARDWARE_ERROR_RECORD, "EFI_VARIABLE_HARDWARE_ERROR_RECORD"},
    {EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, "EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS"},
    {EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
     "EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS"},
    {EFI_VARIABLE_APPEND_WRITE, "EFI_VARIABLE_APPEND_WRITE"},
};

// The result points to a string literal and is not to be freed. Callers must be ready for null.
const char* StatusName(EFI_STATUS status) {
  for (const StatusNameEntry& entry : kStatusNames) {
    if (entry.Status == status) return entry.Name;
  }
  return nullptr;
}

bool StatusFromName(const char* name, EFI_STATUS* status) {
  if (name == nullptr || status == nullptr) return false;
  for (const StatusNameEntry& entry : kStatusNames) {
    // Every name in the table must begin with these four characters. Both "EFI_NOT_FOUND" and
    // "NOT_FOUND" are then accepted.
    const char* bare = entry.Name + 4;  // past "EFI_"
    if (SameText(entry.Name, name) || SameText(bare, name)) {
      *status = entry.Status;
      return true;
    }
  }
  return false;
}
