// The five slots of SignatureVerificationProtocol. Thin EFIAPI entries: argument checks, the pool
// resets that keep nothing of a call in SMRAM, and the status mapping; the work is done by the
// plain functions of the PKCS#1, PKCS#7 and X.509 code.
#include "common/guid.h"
#include "common/guids.h"
#include "common/memory.h"
#include "sigverify/hash.h"
#include "sigverify/pkcs1.h"
#include "sigverify/rsa.h"
#include "sigverify/service_state.h"
#include "sigverify/work_pool.h"
#include "sigverify/x509_cert.h"

namespace {

// PSS blocks are accepted with this one salt length and modulus size. A SHA-256 check therefore
// needs a 256-byte block, of which 223 bytes are the masked data block, 32 the hash and 1 the
// trailer.
constexpr UINTN kPssSaltLength = 8;
constexpr UINTN kPssModulusBits = 2048;

// The cast holds only while the protocol table sits at offset 0 of SigverifyState, so that member
// must stay first.
SigverifyState* StateOf(SignatureVerificationProtocol* This) {
  return reinterpret_cast<SigverifyState*>(This);
}

// The SHA engine of the service behind `This`. HashData needs the interface for nothing else, so
// a call without one still hashes, on the portable code.
ShaEngine EngineOf(SignatureVerificationProtocol* This) {
  return This != nullptr ? StateOf(This)->Sha : ShaEngine::Portable;
}

// Checks the RSA output block in the state's buffer against the digest.
[[nodiscard]] int CheckRsaBlock(SigverifyState* state, UINTN k, const UINT8* digest,
                                UINTN digestSize, UINT32 flags) {
  // V15 wins when a caller sets both flags; PSS is tried only when V15 is clear.
  if ((flags & PKCS1_FLAG_V15) != 0) {
    if (k < PKCS1_V15_MIN_BLOCK) return -1;
    return Pkcs1V15CompactCheck(state->RsaOutput, k, digest, digestSize);
  }
  // PssVerify refuses a k other than 256, since (2048 + 7) / 8 = 256, so a shorter key fails here
  // even when its RSA operation succeeded. The separate PSS error codes all become -1.
  return PssVerify(state->Pool, digest, digestSize, state->RsaOutput, k, kPssSaltLength,
                   kPssModulusBits) == PSS_VALID
             ? 0
             : -1;
}

// Recovers the signed block with the public key and compares it with the digest. The key lives in
// the state's pool and the block in RsaOutput, which the caller wipes afterwards.
[[nodiscard]] int VerifyRawKeySignature(SigverifyState* state, const CryptoBlob* publicKey,
                                        const CryptoBlob* digest, const UINT8* signature,
                                        UINTN signatureSize, UINT32 flags) {
  RsaPublicKey* key = RsaKeyFromModulus(state->Pool, publicKey->Blob, publicKey->BlobSize);
  if (key == nullptr) return -1;
  // Any algorithm other than SHA-1 is taken as SHA-256, so the digest is read as 20 or 32 bytes.
  UINTN digestSize = GuidEquals(&digest->AlgorithmGuid, &EFI_HASH_ALGORITHM_SHA1_GUID)
                         ? SHA1_DIGEST_SIZE
                         : SHA256_DIGEST_SIZE;
  // The output buffer holds 2048-bit blocks; a longer modulus fails the RSA operation.
  UINTN k = signatureSize < RSA_OUTPUT_BUFFER_SIZE ? signatureSize : RSA_OUTPUT_BUFFER_SIZE;
  int result = -1;
  // The length test comes first, so a signature padded with zero bytes or cut short never reaches
  // the RSA operation. On the way in k is the buffer's capacity; on success it is the modulus
  // length that CheckRsaBlock works with.
  if (SignatureLengthMatchesModulus(key, signatureSize) &&
      RsaPublicOperation(signature, signatureSize, state->RsaOutput, &k, key) == 0) {
    result = CheckRsaBlock(state, k, digest->Blob, digestSize, flags);
  }
  RsaFreeKey(key);
  return result;
}

// Allocation callback that Pkcs7Verify passes on together with the state as its context. Without a
// registered allocator it returns null, which looks like running out of memory.
VOID* AllocateFromCallerPool(VOID* context, UINTN size) {
  auto* state = static_cast<SigverifyState*>(context);
  return state->AllocateCallerBuffer != nullptr
             ? state->AllocateCallerBuffer(state->AllocatorContext, size)
             : nullptr;
}

// Both fields are needed: a size of zero would leave the final comparison in PlatformKeyMatches
// with no bytes to compare.
bool PlatformKeyPresent(const SigverifyState* state) {
  return state->PlatformKey.Blob != nullptr && state->PlatformKey.BlobSize != 0;
}

// The platform key is matched against a caller's RSA-2048 key or blob; every read of the
// caller's blob stays within the size the caller gave.
bool PlatformKeyMatches(SigverifyState* state, const CryptoBlob* key) {
  const CryptoBlob* pk = &state->PlatformKey;
  bool rsaKey = GuidEquals(&key->AlgorithmGuid, &EFI_CERT_RSA2048_GUID);
  // The platform key may be held as a SHA-256 digest only. The caller's whole blob is then hashed
  // and compared with it, so one extra or missing byte changes the outcome.
  if (rsaKey && GuidEquals(&pk->AlgorithmGuid, &EFI_CERT_SHA256_GUID)) {
    // The comparison below reads 32 bytes of the platform key, so a shorter one cannot match.
    if (pk->BlobSize < SHA256_DIGEST_SIZE) return false;
    UINT8 digest[SHA256_DIGEST_SIZE];
    const UINT8* data = key->Blob;
    UINTN length = key->BlobSize;
    Sha256DigestWith(state->Sha, 1, &data, &length, digest);
    return ConstantTimeEqual(digest, pk->Blob, SHA256_DIGEST_SIZE);
  }
  // When the platform key is a certificate, its RSA modulus is compared with the caller's raw
  // modulus bytes.
  if (rsaKey && GuidEquals(&pk->AlgorithmGuid, &EFI_CERT_X509_GUID)) {
    PoolReset(state->Pool);
    const CertificateInfo* cert = ParseCertificate(state->Pool, pk->Blob, pk->BlobSize);
    const UINT8* modulus = nullptr;
    UINTN modulusSize = 0;
    // The test on cert keeps GetRsaModulus from running after a failed parse. The outcome is kept
    // in a local because cert itself is gone after the reset that follows.
    bool found = cert != nullptr && GetRsaModulus(cert, &modulus, &modulusSize) == 0;
    PoolReset(state->Pool);  // the modulus points into the platform key, not into the pool
    // Refusing a blob shorter than the modulus keeps the comparison inside the caller's buffer: a
    // 128-byte key against a 256-byte modulus stops here.
    if (!found || key->BlobSize < modulusSize) return false;
    return ConstantTimeEqual(modulus, key->Blob, modulusSize);
  }
  // For the remaining type pairs the stored bytes are compared directly, with the length of the
  // platform key deciding how much is read.
  if (key->BlobSize < pk->BlobSize) return false;
  return ConstantTimeEqual(key->Blob, pk->Blob, pk->BlobSize);
}

}  // namespace

EFI_STATUS EFIAPI VerifyPkcs1Signature(SignatureVerificationProtocol* This, CryptoBlob* PublicKey,
                                       CryptoBlob* Digest, UINT8* Signature, UINTN SignatureSize,
                                       UINT32 Flags) {
  if ((Flags & (PKCS1_FLAG_V15 | PKCS1_FLAG_PSS)) == 0 || This == nullptr || PublicKey == nullptr ||
      Digest == nullptr || Signature == nullptr || PublicKey->Blob == nullptr ||
      Digest->Blob == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  SigverifyState* state = StateOf(This);
  PoolReset(state->Pool);
  // A key that is not a 2048-bit RSA modulus usable with e = 65537 is a bad argument, told apart
  // from a signature that does not verify.
  if (!GuidEquals(&PublicKey->AlgorithmGuid, &EFI_CERT_RSA2048_GUID) ||
      !Rsa2048ModulusAcceptable(PublicKey->Blob, PublicKey->BlobSize)) {
    PoolReset(state->Pool);
    return EFI_INVALID_PARAMETER;
  }
  int result = VerifyRawKeySignature(state, PublicKey, Digest, Signature, SignatureSize, Flags);
  ZeroMem(state->RsaOutput, sizeof(state->RsaOutput));
  PoolReset(state->Pool);
  return result == 0 ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

EFI_STATUS EFIAPI Pkcs7Verify(SignatureVerificationProtocol* This, UINT8* P7Data, UINTN P7Size,
                              UINT8* TrustedCert, UINTN TrustedCertSize, UINT8** Data,
                              UINTN* DataSize, UINT8 Operation, UINT32 Reserved) {
  (void)Reserved;
  if (P7Data == nullptr || P7Size == 0) return PKCS7_NO_INPUT_STATUS;
  if (This == nullptr) return EFI_SECURITY_VIOLATION;
  SigverifyState* state = StateOf(This);
  // The operation gets the address of Current and can set it. It is cleared together with the pool
  // before and after the run, so no call starts from the record of an earlier one.
  state->Current = nullptr;
  PoolReset(state->Pool);
  Pkcs7Call call = {state->Pool, &state->Current, AllocateFromCallerPool, state};
  Pkcs7Request request = {P7Data, P7Size, TrustedCert, TrustedCertSize, Data, DataSize, Operation};
  int result = RunPkcs7Operation(&call, &request);
  PoolReset(state->Pool);
  state->Current = nullptr;
  return result == 0 ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

EFI_STATUS EFIAPI HashData(SignatureVerificationProtocol* This, EFI_GUID* HashAlgorithm,
                           UINTN Count, UINT8** Addresses, UINTN* Lengths, UINT8* Digest) {
  // A missing algorithm gets the same answer as an unknown one at the end of the chain.
  if (HashAlgorithm == nullptr) return EFI_UNSUPPORTED;
  // Null arrays cannot describe fragments; they are taken as a bad call, not hashed.
  if (Count != 0 && (Addresses == nullptr || Lengths == nullptr)) return EFI_INVALID_PARAMETER;
  const UINT8* const* addresses = Addresses;
  // The NOPAD identifiers select the same computation as the plain ones; the digest is the
  // ordinary padded SHA-256.
  if (GuidEquals(HashAlgorithm, &EFI_HASH_ALGORITHM_SHA256_GUID) ||
      GuidEquals(HashAlgorithm, &EFI_HASH_ALGORITHM_SHA256_NOPAD_GUID)) {
    Sha256DigestWith(EngineOf(This), Count, addresses, Lengths, Digest);
  } else if (GuidEquals(HashAlgorithm, &EFI_HASH_ALGORITHM_SHA1_GUID) ||
             GuidEquals(HashAlgorithm, &EFI_HASH_ALGORITHM_SHA1_NOPAD_GUID)) {
    Sha1DigestWith(EngineOf(This), Count, addresses, Lengths, Digest);
  } else if (GuidEquals(HashAlgorithm, &EFI_HASH_ALGORITHM_SHA384_GUID)) {
    // SHA-384 and SHA-512 take no engine argument, so This plays no part in these two branches.
    Sha384Digest(Count, addresses, Lengths, Digest);
  } else if (GuidEquals(HashAlgorithm, &EFI_HASH_ALGORITHM_SHA512_GUID)) {
    Sha512Digest(Count, addresses, Lengths, Digest);
  } else {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetPlatformKey(SignatureVerificationProtocol* This, CryptoBlob* Key,
                                 EFI_GUID* KeyId, UINTN BufferSize) {
  if (This == nullptr || Key == nullptr || KeyId == nullptr) return EFI_INVALID_PARAMETER;
  if (!GuidEquals(KeyId, &PlatformKeyGuid)) return EFI_UNSUPPORTED;
  SigverifyState* state = StateOf(This);
  // Withholding is tested before presence, so a withheld key gives the same status whether or not
  // one is stored.
  if (state->PlatformKeyWithheld) return EFI_SECURITY_VIOLATION;
  if (!PlatformKeyPresent(state)) return EFI_NOT_FOUND;
  // Type and size are written before the buffer is judged, so a caller that gets
  // EFI_BUFFER_TOO_SMALL can read the needed size from BlobSize. With a 256-byte key and a
  // BufferSize of 64, BlobSize becomes 256 and nothing is copied.
  Key->AlgorithmGuid = state->PlatformKey.AlgorithmGuid;
  Key->BlobSize = state->PlatformKey.BlobSize;
  // A null Blob asks for the address instead of a copy. The caller then shares the service's own
  // bytes, and BufferSize is not consulted.
  if (Key->Blob == nullptr) {
    Key->Blob = state->PlatformKey.Blob;
    return EFI_SUCCESS;
  }
  if (BufferSize < state->PlatformKey.BlobSize) return EFI_BUFFER_TOO_SMALL;
  CopyMem(Key->Blob, state->PlatformKey.Blob, state->PlatformKey.BlobSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VerifyPlatformKey(SignatureVerificationProtocol* This, EFI_GUID* KeyId,
                                    CryptoBlob* Key) {
  if (This == nullptr || KeyId == nullptr || Key == nullptr || Key->Blob == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!GuidEquals(KeyId, &PlatformKeyGuid)) return EFI_UNSUPPORTED;
  SigverifyState* state = StateOf(This);
  if (state->PlatformKeyWithheld) return EFI_SECURITY_VIOLATION;
  if (!PlatformKeyPresent(state)) return EFI_NOT_FOUND;
  // The match may reset the work pool when the platform key is a certificate, so nothing held in
  // the pool may be relied on across this call.
  return PlatformKeyMatches(state, Key) ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

// Must run before any other field is set, because it zeroes the whole state. Afterwards there is
// no platform key, caller allocator or work pool until those are filled in.
VOID InitSigverifyState(SigverifyState* state) {
  ZeroMem(state, sizeof(*state));
  state->Protocol.VerifyPkcs1Signature = VerifyPkcs1Signature;
  state->Protocol.Pkcs7Verify = Pkcs7Verify;
  state->Protocol.HashData = HashData;
  state->Protocol.GetPlatformKey = GetPlatformKey;
  state->Protocol.VerifyPlatformKey = VerifyPlatformKey;
}
