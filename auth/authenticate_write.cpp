#include "auth/authenticate_write.h"

#include "auth/efi_time.h"
#include "auth/key_variables.h"
#include "auth/secure_boot_modes.h"
#include "auth/signature_lists.h"
#include "auth/signer_checks.h"
#include "common/endian.h"
#include "common/guid.h"
#include "common/guids.h"
#include "common/memory.h"
#include "common/ucs2.h"
#include "store/service_edge.h"

namespace {

constexpr UINT32 kCountBased = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 kTimeBased = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT16 WIN_CERT_TYPE_EFI_GUID = 0x0EF1;
// EFI_VARIABLE_AUTHENTICATION_2: TimeStamp, then WIN_CERTIFICATE_UEFI_GUID (dwLength,
// wRevision, wCertificateType, CertType) and its CertData.
constexpr UINTN kTimeStampSize = 16;
constexpr UINTN kAuthInfoHeaderSize = 24;
constexpr UINTN kTimeDescriptorMinimum = kTimeStampSize + kAuthInfoHeaderSize;  // 40
// Year, Month, Day, Hour, Minute and Second: the part of EFI_TIME that names a time.
constexpr UINTN kTimeStampDateBytes = 7;

const CHAR16* const ReadOnlySecureBootVariables[] = {
    u"SetupMode",  u"SecureBoot", u"AuditMode",  u"DeployedMode", u"VendorKeys", u"SignatureSupport",
    u"dbDefault",  u"dbxDefault", u"dbtDefault", u"dbrDefault",   u"PKDefault",  u"KEKDefault",
};

bool IsReadOnlySecureBootVariable(const CHAR16* name, const EFI_GUID* guid) {
  if (!GuidEquals(guid, &EFI_GLOBAL_VARIABLE)) return false;
  for (const CHAR16* readOnly : ReadOnlySecureBootVariables) {
    if (NamesEqual(name, readOnly)) return true;
  }
  return false;
}

bool IsKeyVariable(KeyVariableClass keyClass) { return keyClass != KeyClassOther; }
bool HoldsSignatureLists(KeyVariableClass keyClass) {
  return keyClass == KeyClassPk || keyClass == KeyClassKek || keyClass == KeyClassImageDb;
}

bool Has(UINT32 attributes, UINT32 bits) { return (attributes & bits) != 0; }

// The time-based descriptor at the start of the data, and what follows it.
struct TimeBasedDescriptor {
  // Time is an aligned copy for the range and order checks, while TimeBytes, CertData and Payload
  // point into the caller's buffer and live no longer than it.
  EFI_TIME Time;
  const UINT8* TimeBytes;
  UINT8* CertData;
  UINTN CertSize;
  UINT8* Payload;
  UINTN PayloadSize;
};

bool ParseTimeBasedDescriptor(UINT8* data, UINTN size, TimeBasedDescriptor* d) {
  if (size < kTimeDescriptorMinimum) return false;
  const UINT32 length = ReadLe32(data + 16);
  // The length counts the 24-byte header and CertData but not the 16 bytes of time. The lower
  // bound keeps CertSize from wrapping, the upper one PayloadSize: with size 100 and length 60,
  // CertSize is 36, Payload starts at byte 76 and PayloadSize is 24.
  if (length < kAuthInfoHeaderSize || length > size - kTimeStampSize) return false;
  if (ReadLe16(data + 22) != WIN_CERT_TYPE_EFI_GUID) return false;
  if (!GuidEquals(data + 24, &EFI_CERT_TYPE_PKCS7_GUID)) return false;
  CopyMem(&d->Time, data, sizeof(d->Time));
  d->TimeBytes = data;
  d->CertData = data + kTimeDescriptorMinimum;
  d->CertSize = length - kAuthInfoHeaderSize;
  d->Payload = data + kTimeStampSize + length;
  d->PayloadSize = size - kTimeStampSize - length;
  return true;
}

bool AllZero(const UINT8* bytes, UINTN size) {
  for (UINTN i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Pad1, Nanosecond, TimeZone, Daylight and Pad2: a non-APPEND write names its time exactly.
bool HasOnlyDateAndTime(const EFI_TIME& t) {
  return t.Pad1 == 0 && t.Nanosecond == 0 && t.TimeZone == 0 && t.Daylight == 0 && t.Pad2 == 0;
}

// The timestamp rule: a replacement must be newer than what is stored; an APPEND may be older
// and then keeps the stored time. On success auth->Freshness is the time the write records.
EFI_STATUS CheckTimeStamp(const TimeBasedDescriptor& descriptor, UINT32 attributes, bool exists,
                          VariableAuthInfo* auth) {
  const bool append = Has(attributes, EFI_VARIABLE_APPEND_WRITE);
  UINT64 seconds = 0;
  if (EFI_ERROR(EfiTimeToSeconds(&descriptor.Time, &seconds))) {
    // A time that is none at all: allowed when all its date and time fields are zero.
    if (!append && !AllZero(descriptor.TimeBytes, kTimeStampDateBytes)) {
      return EFI_SECURITY_VIOLATION;
    }
    seconds = 0;
  }
  if (append) {
    if (exists && auth->Freshness > seconds) seconds = auth->Freshness;
  } else {
    if (!HasOnlyDateAndTime(descriptor.Time)) return EFI_SECURITY_VIOLATION;
    if (exists && seconds <= auth->Freshness) return EFI_SECURITY_VIOLATION;
  }
  auth->Freshness = seconds;
  return EFI_SUCCESS;
}

// CertData is one DER SEQUENCE (the SignedData, or a ContentInfo around it) and nothing after it.
// Bytes after it are signed by no one; a verifier that reads the whole buffer (OpenSSL does)
// refuses them, and no publisher's object carries any.
bool CertDataIsOneElement(const UINT8* cert, UINTN size) {
  constexpr UINT8 kSequence = 0x30;
  constexpr UINTN kLongestLengthForm = 4;
  if (cert == nullptr || size < 2 || cert[0] != kSequence) return false;
  UINTN header = 2;
  UINTN length = cert[1];
  if ((length & 0x80) != 0) {
    const UINTN octets = length & 0x7F;
    if (octets == 0 || octets > kLongestLengthForm || size < 2 + octets) return false;
    length = 0;
    for (UINTN i = 0; i < octets; ++i) length = (length << 8) | cert[2 + i];
    header += octets;
  }
  return length <= size - header && header + length == size;
}

EFI_STATUS CheckSignature(ServiceContext* context, SecureBootState* state,
                          KeyVariableClass keyClass, const SignedWrite& write, bool exists,
                          VariableAuthInfo* auth) {
  if (!CertDataIsOneElement(write.CertData, write.CertSize)) return EFI_SECURITY_VIOLATION;
  if (EFI_ERROR(ComputeVariableDigest(state, write))) return EFI_SECURITY_VIOLATION;
  if (keyClass == KeyClassOther) {
    return EFI_ERROR(VerifyOwnSigner(state, write, exists, auth)) ? EFI_SECURITY_VIOLATION
                                                                  : EFI_SUCCESS;
  }
  EFI_STATUS status = EFI_SECURITY_VIOLATION;
  if (keyClass == KeyClassOsRecovery) {
    status = VerifyWithDatabase(context, state, u"dbr", &EFI_IMAGE_SECURITY_DATABASE_GUID, write);
  }
  if (EFI_ERROR(status) && (keyClass == KeyClassOsRecovery || keyClass == KeyClassImageDb)) {
    status = VerifyWithDatabase(context, state, u"KEK", &EFI_GLOBAL_VARIABLE, write);
  }
  if (EFI_ERROR(status)) status = VerifyWithPk(context, state, write);
  return EFI_ERROR(status) ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}

// An APPEND to a signature database keeps only what the database does not hold yet. The merge
// works on the driver's own copy: the caller's buffer is never changed.
EFI_STATUS MergeAppend(SecureBootState* state, AuthenticatedWriteRequest* write,
                       UINT64 oldFreshness, const VariableAuthInfo* auth) {
  if (state->MergeBuffer == nullptr || write->DataSize > kMergeBufferSize) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(state->MergeBuffer, write->Data, write->DataSize);
  UINTN left = write->DataSize;
  EFI_STATUS status = RemoveDuplicateSignatures(state->MergeBuffer, &left,
                                                static_cast<const UINT8*>(write->ExistingData),
                                                write->ExistingSize, state->DedupArea);
  write->Data = state->MergeBuffer;
  write->DataSize = left;
  if (status != EFI_ALREADY_STARTED) return EFI_SUCCESS;
  // Nothing new: only a newer timestamp is worth an (empty) append.
  return auth->Freshness == oldFreshness ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}

// What a new value of PK, KEK or an image database must be, once its descriptor is stripped:
// well-formed signature lists, one key for PK, and for an APPEND only what is not there yet.
EFI_STATUS CheckSignatureListPayload(SecureBootState* state, KeyVariableClass keyClass,
                                     UINT32 attributes, AuthenticatedWriteRequest* write,
                                     UINT64 oldFreshness, const VariableAuthInfo* auth) {
  const bool pk = keyClass == KeyClassPk;
  EFI_STATUS status = CheckSignatureLists(static_cast<const UINT8*>(write->Data), write->DataSize);
  if (EFI_ERROR(status)) return status;
  if (pk && !IsSinglePlatformKey(static_cast<const UINT8*>(write->Data), write->DataSize)) {
    return EFI_SECURITY_VIOLATION;
  }
  if (!Has(attributes, EFI_VARIABLE_APPEND_WRITE)) return EFI_SUCCESS;
  status = MergeAppend(state, write, oldFreshness, auth);
  // PK holds one key: an append that would add a second is refused like a value of two.
  const bool addsASecondKey = write->DataSize != 0 && write->ExistingSize != 0;
  if (pk && status == EFI_SUCCESS && addsASecondKey) return EFI_SECURITY_VIOLATION;
  return status;
}

// attributes: the caller's, with the stored variable's authentication kind.
EFI_STATUS VerifyTimeBasedWrite(ServiceContext* context, SecureBootState* state,
                                AuthenticatedWriteRequest* write, UINT32 attributes,
                                VariableAuthInfo* auth) {
  TimeBasedDescriptor descriptor;
  if (!ParseTimeBasedDescriptor(static_cast<UINT8*>(write->Data), write->DataSize, &descriptor)) {
    return EFI_SECURITY_VIOLATION;
  }
  const bool exists = write->ExistingData != nullptr;
  const bool override = SecureBootOverrideActive(context);
  // The driver's own removal of PK: neither timestamp nor signature is asked for.
  const bool unsignedDelete = override && exists && descriptor.PayloadSize == 0;
  const UINT64 oldFreshness = auth->Freshness;
  if (!unsignedDelete) {
    EFI_STATUS status = CheckTimeStamp(descriptor, attributes, exists, auth);
    if (EFI_ERROR(status)) return status;
  }
  const KeyVariableClass keyClass = ClassifyKeyVariable(write->Name, write->Guid);
  const bool keyVariable = IsKeyVariable(keyClass);
  if (keyVariable && !Has(attributes, EFI_VARIABLE_NON_VOLATILE)) return EFI_INVALID_PARAMETER;
  // Without PK, or under the override, key variables are taken unsigned.
  const bool signatureNeeded =
      !unsignedDelete && (!keyVariable || (IsPkEnrolled(context) && !override));
  if (signatureNeeded) {
    const SignedWrite signedWrite = {.Name = write->Name,
                                     .Guid = write->Guid,
                                     .Attributes = attributes,
                                     .TimeStamp = descriptor.TimeBytes,
                                     .CertData = descriptor.CertData,
                                     .CertSize = descriptor.CertSize,
                                     .Payload = descriptor.Payload,
                                     .PayloadSize = descriptor.PayloadSize};
    EFI_STATUS status = CheckSignature(context, state, keyClass, signedWrite, exists, auth);
    if (EFI_ERROR(status)) return status;
  }
  write->Data = descriptor.Payload;
  write->DataSize = descriptor.PayloadSize;
  if (descriptor.PayloadSize == 0 || !HoldsSignatureLists(keyClass)) return EFI_SUCCESS;
  return CheckSignatureListPayload(state, keyClass, attributes, write, oldFreshness, auth);
}

bool IsCompleteRequest(const AuthenticatedWriteRequest* write, const VariableAuthInfo* auth) {
  return write != nullptr && write->Name != nullptr && write->Guid != nullptr && auth != nullptr;
}

// A read-only secure boot variable that exists cannot be written before the operating system
// runs (afterwards the mode variables answer for themselves).
bool WritesReadOnlyVariable(const ServiceContext* context, const AuthenticatedWriteRequest& write) {
  const bool runtime = context != nullptr && AtRuntime(context->Flags);
  const bool exists = write.ExistingData != nullptr && write.ExistingSize != 0;
  return exists && !runtime && IsReadOnlySecureBootVariable(write.Name, write.Guid);
}

bool CarriesNoData(const AuthenticatedWriteRequest& write) {
  return write.DataSize == 0 || write.Data == nullptr;
}

// A write that names an authentication kind must keep the stored variable's: one that names
// none (a deletion or a plain write) is judged by the stored kind alone.
bool ChangesStoredKind(UINT32 attributes, UINT32 storedKind) {
  return storedKind != 0 && attributes != 0 && (attributes & storedKind) == 0;
}

bool VerifierBound(const SecureBootState* state) {
  return state != nullptr && state->Verifier != nullptr;
}

// A write that carries no authentication: refused for a key variable (an OS recovery entry
// under a vendor GUID is the one the attribute rules let through), which its readers would
// otherwise take as vouched for by dbr, KEK or PK with no signature behind it. Deleting such an
// unauthenticated record stays possible.
EFI_STATUS UnauthenticatedWrite(const AuthenticatedWriteRequest& write) {
  const bool keyVariable = IsKeyVariable(ClassifyKeyVariable(write.Name, write.Guid));
  return keyVariable && write.Attributes != 0 ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}

}  // namespace

// The gate, one rule a line, in the order the rules apply.
EFI_STATUS AuthenticateVariableWrite(ServiceContext* context, AuthenticatedWriteRequest* write,
                                     VariableAuthInfo* auth) {
  if (!IsCompleteRequest(write, auth)) return EFI_INVALID_PARAMETER;
  if (Has(write->Attributes, kCountBased)) return EFI_UNSUPPORTED;
  if (WritesReadOnlyVariable(context, *write)) return EFI_WRITE_PROTECTED;
  const UINT32 storedKind = auth->AuthAttributes & kAuthWriteAttributes;
  const UINT32 requestedKind = write->Attributes & kAuthWriteAttributes;
  if (storedKind == 0 && requestedKind == 0) return UnauthenticatedWrite(*write);
  if (CarriesNoData(*write) && SecureBootOverrideActive(context)) return EFI_SUCCESS;
  if (ChangesStoredKind(write->Attributes, storedKind)) return EFI_SECURITY_VIOLATION;
  if (CarriesNoData(*write)) return EFI_SECURITY_VIOLATION;
  SecureBootState* state = SecureBootStateOf(context);
  if (!VerifierBound(state)) return EFI_UNSUPPORTED;
  const UINT32 attributes = write->Attributes | storedKind;
  if (Has(attributes, kTimeBased)) {
    return VerifyTimeBasedWrite(context, state, write, attributes, auth);
  }
  return VerifyCountBasedDelete(context, state, write->Name, write->Guid, &write->Data,
                                &write->DataSize, auth);
}
