/*
 * Decides whether a signed variable write may go ahead by passing its PKCS#7 or RSA signature to
 * the verification protocol held in the secure boot state. For time-based writes
 * ComputeVariableDigest runs first and leaves the SHA-256 of the signed fields in
 * VariableDigestBuffer; the PK, database and own-signer checks then hand that buffer to the
 * protocol as the digest to verify. They differ in the anchor they pass and in what they compare
 * afterwards. The count-based delete stands apart: it hashes its own input and uses the buffer
 * just for the digest of the key.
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
// Offsets from the start of the descriptor: 8 bytes of count, then 4 of length and 2 of revision
// put the certificate type at 14. The 256-byte key at 48 ends where the signature starts (48 + 256
// = 304), and the signature ends the descriptor (304 + 256 = 560).
constexpr UINTN kCountCertTypeOffset = 14;
constexpr UINTN kCountCertGuidOffset = 16;
constexpr UINTN kCountPublicKeyOffset = 48;
constexpr UINTN kCountSignatureOffset = 304;
constexpr UINTN kCountHeaderMinimum = 40;
constexpr UINTN kLongestName = 0x10000;

SignatureVerificationProtocol* Verifier(SecureBootState* state) { return state->Verifier; }

// data and dataSize work both ways: they go in pointing at the digest to verify, and for the
// operations that return something they come back pointing at the result. A null trusted with size
// 0 means no anchor, so success then says nothing about who signed.
EFI_STATUS Pkcs7(SecureBootState* state, const SignedWrite& write, const UINT8* trusted,
                 UINTN trustedSize, UINT8** data, UINTN* dataSize, UINT8 operation) {
  SignatureVerificationProtocol* v = Verifier(state);
  return v->Pkcs7Verify(v, write.CertData, write.CertSize, const_cast<UINT8*>(trusted),
                        trustedSize, data, dataSize, operation, kVerifyReserved);
}

// The first signature of PK's first list, read only within PK's value.
bool FirstPkSignature(const UINT8* pk, UINTN size, SignatureListView* list) {
  // The count check is what lets the caller read entry 0.
  return ReadSignatureList(pk, size, list) && list->EntryCount != 0;
}

EFI_STATUS HashSha256(SecureBootState* state, UINTN count, const UINT8* const* addresses,
                      const UINTN* lengths, UINT8* digest) {
  SignatureVerificationProtocol* v = Verifier(state);
  EFI_GUID sha256 = EFI_HASH_ALGORITHM_SHA256_GUID;
  return v->HashData(v, &sha256, count, const_cast<UINT8**>(addresses),
                     const_cast<UINTN*>(lengths), digest);
}

EFI_STATUS HashOne(SecureBootState* state, const UINT8* bytes, UINTN size, UINT8* digest) {
  return HashSha256(state, 1, &bytes, &size, digest);
}

// The DER RSAPublicKey a certificate carries for an EFI_CERT_RSA2048 key: the 2048-bit modulus
// behind its sign byte and the exponent 65537 UEFI gives that type.
//   SEQUENCE (270) { INTEGER (257) { 00 modulus }, INTEGER (3) { 01 00 01 } }
constexpr UINTN kRsa2048KeyDerSize = 4 + 4 + 1 + kRsa2048Size + 5;
// The outer length 0x010A is 266: 4 bytes of INTEGER header, 257 of sign byte and modulus, 5 of
// exponent. With its own 4-byte header the whole encoding is 270 bytes. The closing 00 keeps a
// modulus whose top bit is set from reading as a negative number.
constexpr UINT8 kRsa2048KeyDerHead[] = {0x30, 0x82, 0x01, 0x0A, 0x02, 0x82, 0x01, 0x01, 0x00};
constexpr UINT8 kRsa2048KeyDerTail[] = {0x02, 0x03, 0x01, 0x00, 0x01};
static_assert(sizeof(kRsa2048KeyDerHead) + kRsa2048Size + sizeof(kRsa2048KeyDerTail) ==
              kRsa2048KeyDerSize);

// der must have room for kRsa2048KeyDerSize bytes: the head fills 0 to 8, the modulus 9 to 264,
// the tail 265 to 269.
VOID Rsa2048KeyDer(const UINT8* modulus, UINT8* der) {
  CopyMem(der, kRsa2048KeyDerHead, sizeof(kRsa2048KeyDerHead));
  CopyMem(der + sizeof(kRsa2048KeyDerHead), modulus, kRsa2048Size);
  CopyMem(der + sizeof(kRsa2048KeyDerHead) + kRsa2048Size, kRsa2048KeyDerTail,
          sizeof(kRsa2048KeyDerTail));
}

// Verifies the signature (digest in the state's VariableDigestBuffer, no anchor) and returns the
// signer's whole public key, its DER RSAPublicKey inside CertData.
EFI_STATUS VerifiedSignerKey(SecureBootState* state, const SignedWrite& write, UINT8** key,
                             UINTN* keySize) {
  *key = state->VariableDigestBuffer;
  *keySize = kVariableDigestSize;
  EFI_STATUS status = Pkcs7(state, write, nullptr, 0, key, keySize, Pkcs7OpVerifyGetSignerPublicKey);
  if (EFI_ERROR(status)) return status;
  // An empty key is refused even when the call succeeds, so callers have bytes to compare or hash.
  return *key != nullptr && *keySize != 0 ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

// PK as an EFI_CERT_RSA2048 entry: the signer's key must be that modulus with e = 65537, the
// whole key and not the modulus alone (the same modulus under another exponent is another key).
EFI_STATUS VerifyWithPkRsa2048(SecureBootState* state, const SignedWrite& write,
                               const UINT8* modulus, UINTN modulusSize) {
  // Rsa2048KeyDer copies a fixed 256 bytes, so a shorter PK entry would be read past its end.
  if (modulusSize != kRsa2048Size) return EFI_SECURITY_VIOLATION;
  UINT8* signerKey = nullptr;
  UINTN signerKeySize = 0;
  EFI_STATUS status = VerifiedSignerKey(state, write, &signerKey, &signerKeySize);
  if (EFI_ERROR(status)) return status;
  UINT8 expected[kRsa2048KeyDerSize];
  Rsa2048KeyDer(modulus, expected);
  // The size is compared first because the byte comparison reads all 270 bytes of signerKey.
  if (signerKeySize != kRsa2048KeyDerSize ||
      !ConstantTimeEqual(signerKey, expected, kRsa2048KeyDerSize)) {
    return EFI_SECURITY_VIOLATION;
  }
  return EFI_SUCCESS;
}

// Images stored before the binding took the whole key hold the SHA-256 of the signer's modulus
// alone. The signer's modulus is read again (a second verification, which leaves the digest
// buffer as it was) and hashed the old way.
bool MatchesModulusBinding(SecureBootState* state, const SignedWrite& write,
                           const UINT8* keyDigest) {
  // This second verification needs the variable digest still in the buffer, so the caller may not
  // overwrite it earlier.
  UINT8* modulus = state->VariableDigestBuffer;
  UINTN modulusSize = kVariableDigestSize;
  if (EFI_ERROR(Pkcs7(state, write, nullptr, 0, &modulus, &modulusSize, Pkcs7OpVerifyGetSignerKey)) ||
      modulus == nullptr || modulusSize == 0) {
    return false;
  }
  UINT8 digest[kVariableDigestSize];
  if (EFI_ERROR(HashOne(state, modulus, modulusSize, digest))) return false;
  return ConstantTimeEqual(digest, keyDigest, kVariableDigestSize);
}

}  // namespace

EFI_STATUS ComputeVariableDigest(SecureBootState* state, const SignedWrite& write) {
  UINT8 algorithm = 0xFF;
  UINT8* algorithmOut = &algorithm;
  UINTN algorithmSize = sizeof(algorithm);
  SignatureVerificationProtocol* v = Verifier(state);
  // Asks for the signature's digest algorithm before hashing, since the digest below is SHA-256
  // whatever the signature used.
  EFI_STATUS status = v->Pkcs7Verify(v, write.CertData, write.CertSize, nullptr, 0, &algorithmOut,
                                     &algorithmSize, Pkcs7OpGetDigestAlgorithm, 1);
  if (EFI_ERROR(status)) return status;
  if (algorithmOut == nullptr || *algorithmOut != PKCS7_DIGEST_SHA256) return EFI_UNSUPPORTED;
  UINT8 attributes[4];
  WriteLe32(attributes, write.Attributes);
  const UINTN nameSize = NameSizeWithin(write.Name, kLongestName);
  // nameSize includes the NUL, which is not signed: u"dbx" takes 8 bytes and 6 are hashed. A
  // result below 2 would make the subtraction below wrap to a huge length.
  if (nameSize < sizeof(CHAR16)) return EFI_SECURITY_VIOLATION;
  // The order is that of the signed string, so swapping two parts would make valid signatures
  // fail. The parts are hashed where they lie, without joining them in a buffer.
  const UINT8* addresses[5] = {reinterpret_cast<const UINT8*>(write.Name),
                               reinterpret_cast<const UINT8*>(write.Guid), attributes,
                               write.TimeStamp, write.Payload};
  const UINTN lengths[5] = {nameSize - sizeof(CHAR16), sizeof(EFI_GUID), sizeof(attributes),
                            sizeof(EFI_TIME), write.PayloadSize};
  return HashSha256(state, 5, addresses, lengths, state->VariableDigestBuffer);
}

EFI_STATUS VerifyWithPk(ServiceContext* context, SecureBootState* state,
                        const SignedWrite& write) {
  const UINT8* pk = nullptr;
  UINTN pkSize = 0;
  // Without a PK value there is no key to check against, and the write is refused.
  if (EFI_ERROR(LookupVariableInPlace(context, u"PK", &EFI_GLOBAL_VARIABLE, nullptr, &pk,
                                      &pkSize)) ||
      pkSize == 0) {
    return EFI_SECURITY_VIOLATION;
  }
  SignatureListView list;
  if (!FirstPkSignature(pk, pkSize, &list)) return EFI_SECURITY_VIOLATION;
  const UINT8* key = SignatureEntryData(list, 0);
  const UINTN keySize = SignatureEntryDataSize(list);
  // A bare RSA key is no certificate and cannot serve as an anchor, so this kind of PK is compared
  // with the signer's key instead.
  if (GuidEquals(&list.Type, &EFI_CERT_RSA2048_GUID)) {
    return VerifyWithPkRsa2048(state, write, key, keySize);
  }
  if (!GuidEquals(&list.Type, &EFI_CERT_X509_GUID)) return EFI_SECURITY_VIOLATION;
  UINT8* out = state->VariableDigestBuffer;
  UINTN outSize = kVariableDigestSize;
  // PK's certificate is the anchor here, and out returns the signer's certificate. A signer merely
  // issued under PK could pass this call, hence the comparison that follows.
  EFI_STATUS status = Pkcs7(state, write, key, keySize, &out, &outSize, Pkcs7OpVerifyGetSigner);
  if (EFI_ERROR(status)) return status;
  // The signer must be PK itself.
  if (out == nullptr || outSize != keySize || !ConstantTimeEqual(out, key, keySize)) {
    return EFI_SECURITY_VIOLATION;
  }
  return EFI_SUCCESS;
}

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
  // Walks the lists back to back, each read limited to the bytes left. A list that cannot be read
  // ends the walk: certificates before it have been tried, those after it are not.
  while (at < size && ReadSignatureList(value + at, size - at, &list)) {
    if (GuidEquals(&list.Type, &EFI_CERT_X509_GUID)) {
      for (UINTN i = 0; i < list.EntryCount; ++i) {
        // Set again for each certificate, because the call receives both by address and may change
        // them.
        UINT8* digest = state->VariableDigestBuffer;
        UINTN digestSize = kVariableDigestSize;
        // A failure just moves on to the next certificate; one match is enough.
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

// KeyDigest of a private variable: the SHA-256 of its signer's DER RSAPublicKey, modulus and
// exponent in the one encoding the key policy lets through. A digest stored before that (the
// SHA-256 of the modulus alone) still binds its variable to the same modulus, and the first
// update by that signer moves it to the whole key.
EFI_STATUS VerifyOwnSigner(SecureBootState* state, const SignedWrite& write, bool exists,
                           VariableAuthInfo* auth) {
  UINT8* signerKey = nullptr;
  UINTN signerKeySize = 0;
  EFI_STATUS status = VerifiedSignerKey(state, write, &signerKey, &signerKeySize);
  if (EFI_ERROR(status)) return status;
  UINT8 keyDigest[kVariableDigestSize];
  // Hashed into a local, as MatchesModulusBinding may still need the variable digest in the shared
  // buffer.
  if (EFI_ERROR(HashOne(state, signerKey, signerKeySize, keyDigest))) return EFI_SECURITY_VIOLATION;
  // A new variable accepts whichever key signed it. For an existing one the older binding is tried
  // only when the whole-key digest differs, which spares the usual update a second verification.
  if (exists && !ConstantTimeEqual(keyDigest, auth->KeyDigest, kVariableDigestSize) &&
      !MatchesModulusBinding(state, write, auth->KeyDigest)) {
    return EFI_SECURITY_VIOLATION;
  }
  // Reached once the signer is accepted, so a refusal leaves auth->KeyDigest as it was. Storing
  // the whole-key digest here is also what replaces an older modulus-only one.
  CopyMem(state->VariableDigestBuffer, keyDigest, kVariableDigestSize);
  CopyMem(auth->KeyDigest, keyDigest, kVariableDigestSize);
  return EFI_SUCCESS;
}

EFI_STATUS VerifyCountBasedDelete(ServiceContext*, SecureBootState* state, const CHAR16* name,
                                  const EFI_GUID* guid, VOID** data, UINTN* dataSize,
                                  VariableAuthInfo* auth) {
  auto* bytes = static_cast<UINT8*>(*data);
  const UINTN size = *dataSize;
  // The minimum of 40 bytes covers the type at 14 and the GUID at 16 to 31, so both can be read
  // before the full 560 bytes are required.
  if (size < kCountHeaderMinimum || ReadLe16(bytes + kCountCertTypeOffset) != WIN_CERT_TYPE_EFI_GUID ||
      !GuidEquals(bytes + kCountCertGuidOffset, &EFI_CERT_TYPE_RSA2048_SHA256_GUID) ||
      size < kCountDescriptorSize) {
    return EFI_SECURITY_VIOLATION;
  }
  // Variables that ClassifyKeyVariable puts in a key class cannot be deleted this way.
  if (ClassifyKeyVariable(name, guid) != KeyClassOther) return EFI_INVALID_PARAMETER;
  const UINT64 count = ReadLe64(bytes);
  // The count must strictly grow: with 5 stored, 5 is refused and 6 passes.
  if (auth->Freshness >= count) return EFI_SECURITY_VIOLATION;
  auth->Freshness = count;

  UINT8 digest[kVariableDigestSize];
  // The signature covers the payload first and then the 8-byte count, although the count comes
  // first in the buffer. With exactly 560 bytes the payload part is empty.
  const UINT8* addresses[2] = {bytes + kCountDescriptorSize, bytes};
  const UINTN lengths[2] = {size - kCountDescriptorSize, sizeof(UINT64)};
  if (EFI_ERROR(HashSha256(state, 2, addresses, lengths, digest))) return EFI_SECURITY_VIOLATION;
  CryptoBlob key = {EFI_CERT_RSA2048_GUID, kRsa2048Size, bytes + kCountPublicKeyOffset};
  CryptoBlob hash = {EFI_HASH_ALGORITHM_SHA256_GUID, kVariableDigestSize, digest};
  SignatureVerificationProtocol* v = Verifier(state);
  // Proves only that the holder of the key inside the descriptor signed; the comparison with
  // auth->KeyDigest below ties that key to the variable.
  if (EFI_ERROR(v->VerifyPkcs1Signature(v, &key, &hash, bytes + kCountSignatureOffset,
                                        kRsa2048Size, PKCS1_FLAG_V15))) {
    return EFI_SECURITY_VIOLATION;
  }
  const UINT8* keyAddress[1] = {bytes + kCountPublicKeyOffset};
  const UINTN keyLength[1] = {kRsa2048Size};
  // Hashes the raw 256-byte modulus, not the DER key VerifyOwnSigner uses, so the stored digest
  // must have been made the same way.
  EFI_STATUS status = HashSha256(state, 1, keyAddress, keyLength, state->VariableDigestBuffer);
  if (EFI_ERROR(status)) return status;
  if (!ConstantTimeEqual(state->VariableDigestBuffer, auth->KeyDigest, kVariableDigestSize)) {
    return EFI_SECURITY_VIOLATION;
  }
  *data = bytes + kCountDescriptorSize;
  *dataSize = size - kCountDescriptorSize;
  // The checks have passed by now, so a refused call leaves the caller's data pointer and size
  // unmoved.
  return status;
}
