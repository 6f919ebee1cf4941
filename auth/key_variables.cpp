/*
 * Sorts variable names into the classes that decide their signers, and finds a variable's current
 * value where it lies in its store. Both lookups go through FindCurrentValue, so they agree on
 * which record counts. LookupVariableInPlace reads from whichever store holds the variable, while
 * LocateByteInPlace hands out a writable pointer only for a value in a memory store. The pointers
 * refer to store memory and pass no ownership.
 */
#include "auth/key_variables.h"

#include "common/guid.h"
#include "common/guids.h"
#include "common/ucs2.h"
#include "store/record_format.h"
#include "store/store_set.h"
#include "store/variable_store.h"

namespace {

constexpr CHAR16 kOsRecoveryPrefix[] = u"OsRecovery";
constexpr UINTN kOsRecoveryPrefixLength = 10;
constexpr UINTN kOsRecoveryDigits = 4;

bool IsUpperHexDigit(UINT16 unit) {
  return (unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'F');
}

// "OsRecovery" and four upper-case hexadecimal digits, as "%s%04X" prints them.
bool IsOsRecoveryEntryName(const CHAR16* name) {
  // A shorter name fails at its terminator, which matches no prefix letter and no digit, so
  // nothing past its end is read.
  for (UINTN i = 0; i < kOsRecoveryPrefixLength; ++i) {
    if (NameCodeUnit(name, i) != static_cast<UINT16>(kOsRecoveryPrefix[i])) return false;
  }
  for (UINTN i = 0; i < kOsRecoveryDigits; ++i) {
    if (!IsUpperHexDigit(NameCodeUnit(name, kOsRecoveryPrefixLength + i))) return false;
  }
  // OsRecovery00FF matches; OsRecovery00ff and OsRecovery00FF0 do not.
  return NameCodeUnit(name, kOsRecoveryPrefixLength + kOsRecoveryDigits) == 0;
}

bool LiesInMemoryStore(const VariableStore* store) {
  return store != nullptr && (store->Flags & (STORE_NV | STORE_DEFAULTS)) == 0;
}

// The first record of the variable in set order and its current value.
bool FindCurrentValue(ServiceContext* context, const CHAR16* name, const EFI_GUID* guid,
                      VariableLocation* at, UINT8** value, UINTN* size) {
  if (context == nullptr || context->Set == nullptr || name == nullptr || guid == nullptr) {
    return false;
  }
  if (!FindVariable(context->Set, name, guid, at, nullptr)) return false;
  // A chained variable has its current value in the record at the chain's end, while its
  // attributes are read from at->Record.
  NvarRecord* from = at->ChainEnd != nullptr ? at->ChainEnd : at->Record;
  return GetVariableData(from, at->NameSize, at->Store, value, size);
}

}  // namespace

KeyVariableClass ClassifyKeyVariable(const CHAR16* name, const EFI_GUID* guid) {
  if (name == nullptr || guid == nullptr) return KeyClassOther;
  // The GUID is tested before the names, so PK or OsRecovery0000 under the image database GUID is
  // still KeyClassImageDb.
  if (GuidEquals(guid, &EFI_IMAGE_SECURITY_DATABASE_GUID)) return KeyClassImageDb;
  const bool global = GuidEquals(guid, &EFI_GLOBAL_VARIABLE);
  if (global && NamesEqual(name, u"PK")) return KeyClassPk;
  if (global && NamesEqual(name, u"KEK")) return KeyClassKek;
  if (global && NamesEqual(name, u"OsRecoveryOrder")) return KeyClassOsRecovery;
  if (IsOsRecoveryEntryName(name)) return KeyClassOsRecovery;
  return KeyClassOther;
}

EFI_STATUS LookupVariableInPlace(ServiceContext* context, const CHAR16* name,
                                 const EFI_GUID* guid, UINT32* attributes, const UINT8** data,
                                 UINTN* size) {
  if (data == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  *data = nullptr;
  *size = 0;
  VariableLocation at = {};
  UINT8* value = nullptr;
  UINTN valueSize = 0;
  if (!FindCurrentValue(context, name, guid, &at, &value, &valueSize)) return EFI_NOT_FOUND;
  if (attributes != nullptr) {
    UINT32 found = 0;
    // The outputs are filled only after this succeeds, so a failure leaves *data null and *size 0.
    if (EFI_ERROR(GetRecordAttributes(at.Record, at.Store, &found))) return EFI_NOT_FOUND;
    *attributes = found;
  }
  *data = value;
  *size = valueSize;
  return EFI_SUCCESS;
}

EFI_STATUS LocateByteInPlace(ServiceContext* context, const CHAR16* name, const EFI_GUID* guid,
                             UINT8** byte) {
  *byte = nullptr;
  VariableLocation at = {};
  UINT8* value = nullptr;
  UINTN valueSize = 0;
  if (!FindCurrentValue(context, name, guid, &at, &value, &valueSize) || valueSize == 0) {
    return EFI_NOT_FOUND;
  }
  if (!LiesInMemoryStore(at.Store)) return EFI_WRITE_PROTECTED;
  *byte = value;
  return EFI_SUCCESS;
}
