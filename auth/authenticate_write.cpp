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

bool IsKeyVariable(KeyVariableClass k) { return k != KeyClassOther; }
bool HoldsSignatureLists(KeyVariableClass k) {
  return k == KeyClassPk || k == KeyClassKek || k == KeyClassImageDb;
}

// The time-based descriptor at the start of the data, and what follows it.
struct TimeBasedDescriptor {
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
EFI_STATUS CheckTimeStamp(const TimeBasedDescriptor& d, UINT32 m, bool exists,
                          VariableAuthInfo* auth) {
  const bool append = (m & EFI_VARIABLE_APPEND_WRITE) != 0;
  UINT64 t = 0;
  if (EFI_ERROR(EfiTimeToSeconds(&d.Time, &t))) {
    if (!append && !AllZero(d.TimeBytes, kTimeStampDateBytes)) return EFI_SECURITY_VIOLATION;
    t = 0;
  }
  if (append) {
    if (exists && auth->Freshness > t) t = auth->Freshness;
  } else {
    if (!HasOnlyDateAndTime(d.Time)) return EFI_SECURITY_VIOLATION;
    if (exists && t <= auth->Freshness) return EFI_SECURITY_VIOLATION;
  }
  auth->Freshness = t;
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

EFI_STATUS CheckSignature(ServiceContext* context, SecureBootState* state, KeyVariableClass k,
                          const SignedWrite& write, bool exists, VariableAuthInfo* auth) {
  if (!CertDataIsOneElement(write.CertData, write.CertSize)) return EFI_SECURITY_VIOLATION;
  if (EFI_ERROR(ComputeVariableDigest(state, write))) return EFI_SECURITY_VIOLATION;
  if (k == KeyClassOther) {
    return EFI_ERROR(VerifyOwnSigner(state, write, exists, auth)) ? EFI_SECURITY_VIOLATION
                                                                  : EFI_SUCCESS;
  }
  EFI_STATUS status = EFI_SECURITY_VIOLATION;
  if (k == KeyClassOsRecovery) {
    status = VerifyWithDatabase(context, state, u"dbr", &EFI_IMAGE_SECURITY_DATABASE_GUID, write);
  }
  if (EFI_ERROR(status) && (k == KeyClassOsRecovery || k == KeyClassImageDb)) {
    status = VerifyWithDatabase(context, state, u"KEK", &EFI_GLOBAL_VARIABLE, write);
  }
  if (EFI_ERROR(status)) status = VerifyWithPk(context, state, write);
  return EFI_ERROR(status) ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}

// An APPEND to a signature database keeps only what the database does not hold yet. The merge
// works on the driver's own copy: the caller's buffer is never changed.
EFI_STATUS MergeAppend(SecureBootState* state, VOID** data, UINTN* dataSize,
                       const VOID* existingData, UINTN existingSize, UINT64 oldFreshness,
                       const VariableAuthInfo* auth) {
  if (state->MergeBuffer == nullptr || *dataSize > kMergeBufferSize) return EFI_OUT_OF_RESOURCES;
  CopyMem(state->MergeBuffer, *data, *dataSize);
  UINTN left = *dataSize;
  EFI_STATUS status = RemoveDuplicateSignatures(
      state->MergeBuffer, &left, static_cast<const UINT8*>(existingData), existingSize,
      state->DedupArea);
  *data = state->MergeBuffer;
  *dataSize = left;
  if (status != EFI_ALREADY_STARTED) return EFI_SUCCESS;
  // Nothing new: only a newer timestamp is worth an (empty) append.
  return auth->Freshness == oldFreshness ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}

EFI_STATUS VerifyTimeBasedWrite(ServiceContext* context, SecureBootState* state,
                                const CHAR16* name, const EFI_GUID* guid, UINT32 m, VOID** data,
                                UINTN* dataSize, const VOID* existingData, UINTN existingSize,
                                VariableAuthInfo* auth) {
  TimeBasedDescriptor d;
  if (!ParseTimeBasedDescriptor(static_cast<UINT8*>(*data), *dataSize, &d)) {
    return EFI_SECURITY_VIOLATION;
  }
  const bool exists = existingData != nullptr;
  const bool override = SecureBootOverrideActive(context);
  const bool unsignedDelete = override && exists && d.PayloadSize == 0;
  const UINT64 oldFreshness = auth->Freshness;
  if (!unsignedDelete) {
    EFI_STATUS status = CheckTimeStamp(d, m, exists, auth);
    if (EFI_ERROR(status)) return status;
  }
  const KeyVariableClass k = ClassifyKeyVariable(name, guid);
  bool verify = !unsignedDelete;
  if (IsKeyVariable(k)) {
    if ((m & EFI_VARIABLE_NON_VOLATILE) == 0) return EFI_INVALID_PARAMETER;
    // Without PK, or under the override, key variables are taken unsigned.
    verify = verify && IsPkEnrolled(context) && !override;
  }
  if (verify) {
    SignedWrite write = {name,       guid,       m, d.TimeBytes, d.CertData, d.CertSize,
                         d.Payload, d.PayloadSize};
    EFI_STATUS status = CheckSignature(context, state, k, write, exists, auth);
    if (EFI_ERROR(status)) return status;
  }
  *data = d.Payload;
  *dataSize = d.PayloadSize;
  if (d.PayloadSize == 0 || !HoldsSignatureLists(k)) return EFI_SUCCESS;
  EFI_STATUS status = CheckSignatureLists(d.Payload, d.PayloadSize);
  if (EFI_ERROR(status)) return status;
  if (k == KeyClassPk && !IsSinglePlatformKey(d.Payload, d.PayloadSize)) {
    return EFI_SECURITY_VIOLATION;
  }
  if ((m & EFI_VARIABLE_APPEND_WRITE) == 0) return EFI_SUCCESS;
  status = MergeAppend(state, data, dataSize, existingData, existingSize, oldFreshness, auth);
  // PK holds one key: an append that would add a second is refused like a value of two.
  if (k == KeyClassPk && status == EFI_SUCCESS && *dataSize != 0 && existingSize != 0) {
    return EFI_SECURITY_VIOLATION;
  }
  return status;
}

}  // namespace

EFI_STATUS AuthenticateVariableWrite(ServiceContext* context, const CHAR16* name,
                                     const EFI_GUID* guid, UINT32 attributes, VOID** data,
                                     UINTN* dataSize, const VOID* existingData,
                                     UINTN existingSize, VariableAuthInfo* auth) {
  if (name == nullptr || guid == nullptr || data == nullptr || dataSize == nullptr ||
      auth == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if ((attributes & kCountBased) != 0) return EFI_UNSUPPORTED;
  const bool runtime = context != nullptr && AtRuntime(context->Flags);
  if (existingData != nullptr && existingSize != 0 && !runtime &&
      IsReadOnlySecureBootVariable(name, guid)) {
    return EFI_WRITE_PROTECTED;
  }
  const UINT32 e = auth->AuthAttributes & kAuthWriteAttributes;
  const UINT32 a = attributes & kAuthWriteAttributes;
  if (e == 0 && a == 0) return EFI_SUCCESS;
  const bool empty = *dataSize == 0 || *data == nullptr;
  if (empty && SecureBootOverrideActive(context)) return EFI_SUCCESS;
  if (e != 0 && attributes != 0 && (attributes & e) == 0) return EFI_SECURITY_VIOLATION;
  const UINT32 m = attributes | e;
  if (empty) return EFI_SECURITY_VIOLATION;
  SecureBootState* state = SecureBootStateOf(context);
  if (state == nullptr || state->Verifier == nullptr) return EFI_UNSUPPORTED;
  if ((m & kTimeBased) != 0) {
    return VerifyTimeBasedWrite(context, state, name, guid, m, data, dataSize, existingData,
                                existingSize, auth);
  }
  return VerifyCountBasedDelete(context, state, name, guid, data, dataSize, auth);
}
