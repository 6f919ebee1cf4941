/*
 * Decides whether the signature on a variable write comes from a key entitled to make it.
 * ComputeVariableDigest hashes the signed material into VariableDigestBuffer, and the PKCS7 checks
 * then pass that buffer to the verification service, the only argument carrying anything of the
 * write besides its certificate data. So the digest must be computed for the same write first. The
 * checks also use the buffer for results, so its content does not outlast them.
 * VerifyCountBasedDelete handles the older counter-based format and does its own hashing. Callers
 * must make sure state and its Verifier are not null.
 */
#include "auth/signer_checks.h"

#include "auth/key_variables.h"
#include "auth/signature_lists.h"
#include "common/endian.h"
#include "common/guid.h"
#include "common/guids.h"
#include "common/memory.h"
#include "common/ucs2.h"

namespace {

constexpr UINT32 kVerifyReserved = 2;
constexpr UINT16 WIN_CERT_TYPE_EFI_GUID = 0x0EF1;
constexpr UINTN kRsa2048Size = 256;
// EFI_VARIABLE_AUTHENTICATION: MonotonicCount, WIN_CERTIFICATE_UEFI_GUID header and CertType,
// HashType, PublicKey, Signature.
constexpr UINTN kCountDescriptorSize = 560;
// The 8-byte count comes first, then the certificate header's 4-byte length and 2-byte revision,
// which puts the type at 8 + 6 = 14.
constexpr UINTN kCountCertTypeOffset = 14;
constexpr UINTN kCountCertGuidOffset = 16;
// The GUID at 16 and the hash type at 32 take 16 bytes each, so the key starts at 48. Its 256
// bytes end at 304, where the signature starts, and 304 + 256 gives the full 560.
constexpr UINTN kCountPublicKeyOffset = 48;
constexpr UINTN kCountSignatureOffset = 304;
// Covers the certificate type and the GUID, which ends at byte 32, so both can be read before the
// full size is tested.
constexpr UINTN kCountHeaderMinimum = 40;
constexpr UINTN kLongestName = 0x10000;

SignatureVerificationProtocol* Verifier(SecureBootState* state) { return state->Verifier; }

// Passing null and 0 as trusted gives the service no key to check against; the caller must then
// compare the returned signer itself. The data pointer and size go in by address, so the service
// can change both.
EFI_STATUS Pkcs7(SecureBootState* state, const SignedWrite& write, const UINT8* trusted,
                 UINTN trustedSize, UINT8** data, UINTN* dataSize, UINT8 operation) {
  SignatureVerificationProtocol* v = Verifier(state);
  return v->Pkcs7Verify(v, write.CertData, write.CertSize, const_cast<UINT8*>(trusted),
                        trustedSize, data, dataSize, operation, kVerifyReserved);
}

// The first signature of PK's first list, read only within PK's value.
bool FirstPkSignature(const UINT8* pk, UINTN size, SignatureListView* list) {
  // The entry count matters as well as the read: a list whose entries are too small for an owner
  // and data is read successfully but has no entry 0.
  return ReadSignatureList(pk, size, list) && list->EntryCount != 0;
}

EFI_STATUS HashSha256(SecureBootState* state, UINTN count, const UINT8* const* addresses,
                      const UINTN* lengths, UINT8* digest) {
  SignatureVerificationProtocol* v = Verifier(state);
  EFI_GUID sha256 = EFI_HASH_ALGORITHM_SHA256_GUID;
  return v->HashData(v, &sha256, count, const_cast<UINT8**>(addresses),
                     const_cast<UINTN*>(lengths), digest);
}

}  // namespace

EFI_STATUS ComputeVariableDigest(SecureBootState* state, const SignedWrite& write) {
  UINT8 algorithm = 0xFF;
  UINT8* algorithmOut = &algorithm;
  UINTN algorithmSize = sizeof(algorithm);
  SignatureVerificationProtocol* v = Verifier(state);
  // This call only asks which digest algorithm the signature uses; no trusted key is involved and
  // nothing is verified yet.
  EFI_STATUS status = v->Pkcs7Verify(v, write.CertData, write.CertSize, nullptr, 0, &algorithmOut,
                                     &algorithmSize, Pkcs7OpGetDigestAlgorithm, 1);
  if (EFI_ERROR(status)) return status;
  // Any algorithm other than SHA-256 is refused, because the hash below and the 32-byte buffer are
  // made for SHA-256 alone.
  if (algorithmOut == nullptr || *algorithmOut != PKCS7_DIGEST_SHA256) return EFI_UNSUPPORTED;
  UINT8 attributes[4];
  WriteLe32(attributes, write.Attributes);
  // The size includes the terminator, which is not part of the signed material: "PK" takes 6 bytes
  // and 4 are hashed. A size below 2 is refused because the subtraction would wrap.
  const UINTN nameSize = NameSizeWithin(write.Name, kLongestName);
  if (nameSize < sizeof(CHAR16)) return EFI_SECURITY_VIOLATION;
  const UINT8* addresses[5] = {reinterpret_cast<const UINT8*>(write.Name),
                               reinterpret_cast<const UINT8*>(write.Guid), attributes,
                               write.TimeStamp, write.Payload};
  // The order of name, GUID, attributes, timestamp and payload is fixed by the UEFI format for
  // time-based authenticated writes. Changing it would make valid signatures fail.
  const UINTN lengths[5] = {nameSize - sizeof(CHAR16), sizeof(EFI_GUID), sizeof(attributes),
                            sizeof(EFI_TIME), write.PayloadSize};
  return HashSha256(state, 5, addresses, lengths, state->VariableDigestBuffer);
}

// Only the first entry of PK's first list is used. Without a PK, or with a list type other than
// the two below, the write is refused.
EFI_STATUS VerifyWithPk(ServiceContext* context, SecureBootState* state,
                        const SignedWrite& write) {
  const UINT8* pk = nullptr;
  UINTN pkSize = 0;
  if (EFI_ERROR(LookupVariableInPlace(context, u"PK", &EFI_GLOBAL_VARIABLE, nullptr, &pk,
                                      &pkSize)) ||
      pkSize == 0) {
    return EFI_SECURITY_VIOLATION;
  }
  SignatureListView list;
  if (!FirstPkSignature(pk, pkSize, &list)) return EFI_SECURITY_VIOLATION;
  const UINT8* key = SignatureEntryData(list, 0);
  const UINTN keySize = SignatureEntryDataSize(list);
  // The service may point out at memory of its own and change outSize, which is why both are
  // tested again before the comparison.
  UINT8* out = state->VariableDigestBuffer;
  UINTN outSize = kVariableDigestSize;
  EFI_STATUS status = EFI_SECURITY_VIOLATION;
  if (GuidEquals(&list.Type, &EFI_CERT_RSA2048_GUID)) {
    // For a bare RSA key there is no certificate to trust, so the service only returns the
    // signer's key and the comparison with PK below decides.
    status = Pkcs7(state, write, nullptr, 0, &out, &outSize, Pkcs7OpVerifyGetSignerKey);
  } else if (GuidEquals(&list.Type, &EFI_CERT_X509_GUID)) {
    status = Pkcs7(state, write, key, keySize, &out, &outSize, Pkcs7OpVerifyGetSigner);
  }
  if (EFI_ERROR(status)) return status;
  // The signer must be PK itself.
  if (out == nullptr || outSize != keySize || !ConstantTimeEqual(out, key, keySize)) {
    return EFI_SECURITY_VIOLATION;
  }
  return EFI_SUCCESS;
}

// One X.509 certificate in the database that verifies the signature is enough. Lists of other
// types are stepped over, and a missing or empty database refuses the write.
EFI_STATUS VerifyWithDatabase(ServiceContext* context, SecureBootState* state,
                              const CHAR16* database, const EFI_GUID* databaseGuid,
                              const SignedWrite& write) {
  const UINT8* value = nullptr;
  UINTN size = 0;
  if (EFI_ERROR(LookupVariableInPlace(context, database, databaseGuid, nullptr, &value, &size)) ||
      size == 0) {
    return EFI_SECURITY_VIOLATION;
  }
  UINTN at = 0;
  SignatureListView list;
  // ReadSignatureList rejects a list shorter than its 28-byte header, so each pass moves forward
  // and a damaged value ends the walk in a refusal.
  while (at < size && ReadSignatureList(value + at, size - at, &list)) {
    if (GuidEquals(&list.Type, &EFI_CERT_X509_GUID)) {
      for (UINTN i = 0; i < list.EntryCount; ++i) {
        // Pointer and size are set anew for each certificate because the previous call may have
        // changed them.
        UINT8* digest = state->VariableDigestBuffer;
        UINTN digestSize = kVariableDigestSize;
        if (Pkcs7(state, write, SignatureEntryData(list, i), SignatureEntryDataSize(list), &digest,
                  &digestSize, Pkcs7OpVerify) == EFI_SUCCESS) {
          return EFI_SUCCESS;
        }
      }
    }
    at += list.ListSize;
  }
  return EFI_SECURITY_VIOLATION;
}

// Ties a variable to whoever signed it first. A new variable takes the signer's key hash into
// KeyDigest; an existing one accepts only a signer with the same hash.
EFI_STATUS VerifyOwnSigner(SecureBootState* state, const SignedWrite& write, bool exists,
                           VariableAuthInfo* auth) {
  UINT8* keyHash = state->VariableDigestBuffer;
  UINTN keyHashSize = kVariableDigestSize;
  EFI_STATUS status =
      Pkcs7(state, write, nullptr, 0, &keyHash, &keyHashSize, Pkcs7OpVerifyGetSignerKeyHash);
  if (EFI_ERROR(status)) return status;
  // The hash must have been written in place at full length, otherwise the comparison and copy
  // below would work on something other than a 32-byte key hash.
  if (keyHash != state->VariableDigestBuffer || keyHashSize != kVariableDigestSize) {
    return EFI_SECURITY_VIOLATION;
  }
  if (exists && !ConstantTimeEqual(keyHash, auth->KeyDigest, kVariableDigestSize)) {
    return EFI_SECURITY_VIOLATION;
  }
  CopyMem(auth->KeyDigest, keyHash, kVariableDigestSize);
  return EFI_SUCCESS;
}

// Checks a counter-based descriptor in front of the data. On success data and dataSize are moved
// past its 560 bytes, so a write of exactly 560 bytes leaves size 0. On failure both stay as they
// were.
EFI_STATUS VerifyCountBasedDelete(ServiceContext*, SecureBootState* state, const CHAR16* name,
                                  const EFI_GUID* guid, VOID** data, UINTN* dataSize,
                                  VariableAuthInfo* auth) {
  auto* bytes = static_cast<UINT8*>(*data);
  const UINTN size = *dataSize;
  if (size < kCountHeaderMinimum || ReadLe16(bytes + kCountCertTypeOffset) != WIN_CERT_TYPE_EFI_GUID ||
      !GuidEquals(bytes + kCountCertGuidOffset, &EFI_CERT_TYPE_RSA2048_SHA256_GUID) ||
      size < kCountDescriptorSize) {
    return EFI_SECURITY_VIOLATION;
  }
  // Key variables are not accepted in this format, whatever their signature.
  if (ClassifyKeyVariable(name, guid) != KeyClassOther) return EFI_INVALID_PARAMETER;
  const UINT64 count = ReadLe64(bytes);
  // The count must be strictly higher than the stored one, which stops an old write from being
  // repeated: with 5 stored, 5 is refused and 6 passes.
  if (auth->Freshness >= count) return EFI_SECURITY_VIOLATION;
  auth->Freshness = count;

  UINT8 digest[kVariableDigestSize];
  // The payload is hashed first and the count after it, although the count comes first in the
  // buffer. A payload of length 0 still leaves the count covered by the signature.
  const UINT8* addresses[2] = {bytes + kCountDescriptorSize, bytes};
  const UINTN lengths[2] = {size - kCountDescriptorSize, sizeof(UINT64)};
  if (EFI_ERROR(HashSha256(state, 2, addresses, lengths, digest))) return EFI_SECURITY_VIOLATION;
  CryptoBlob key = {EFI_CERT_RSA2048_GUID, kRsa2048Size, bytes + kCountPublicKeyOffset};
  CryptoBlob hash = {EFI_HASH_ALGORITHM_SHA256_GUID, kVariableDigestSize, digest};
  SignatureVerificationProtocol* v = Verifier(state);
  if (EFI_ERROR(v->VerifyPkcs1Signature(v, &key, &hash, bytes + kCountSignatureOffset,
                                        kRsa2048Size, PKCS1_FLAG_V15))) {
    return EFI_SECURITY_VIOLATION;
  }
  // The signature only proves that the holder of the enclosed key signed. Hashing that key and
  // comparing it with KeyDigest proves it is the key the variable belongs to.
  const UINT8* keyAddress[1] = {bytes + kCountPublicKeyOffset};
  const UINTN keyLength[1] = {kRsa2048Size};
  EFI_STATUS status = HashSha256(state, 1, keyAddress, keyLength, state->VariableDigestBuffer);
  if (EFI_ERROR(status)) return status;
  if (!ConstantTimeEqual(state->VariableDigestBuffer, auth->KeyDigest, kVariableDigestSize)) {
    return EFI_SECURITY_VIOLATION;
  }
  *data = bytes + kCountDescriptorSize;
  *dataSize = size - kCountDescriptorSize;
  return status;
}
