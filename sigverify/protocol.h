// SignatureVerificationProtocol: the one product of sigverify_smm, located by varstore_smm in the
// SMM protocol database (SignatureVerificationProtocolGuid). Nothing crosses but pointers to the
// caller's buffers and the results.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"

// A key or a digest handed between caller and service (natural alignment).
struct CryptoBlob {
  EFI_GUID AlgorithmGuid;
  UINT32 BlobSize;
  UINT8* Blob;
};
static_assert(sizeof(CryptoBlob) == 32);
static_assert(__builtin_offsetof(CryptoBlob, AlgorithmGuid) == 0);
static_assert(__builtin_offsetof(CryptoBlob, BlobSize) == 16);
static_assert(__builtin_offsetof(CryptoBlob, Blob) == 24);

// Flags of VerifyPkcs1Signature.
constexpr UINT32 PKCS1_FLAG_V15 = 1u << 0;
constexpr UINT32 PKCS1_FLAG_PSS = 1u << 1;

// Operation codes of Pkcs7Verify.
enum Pkcs7Operation : UINT8 {
  Pkcs7OpNone = 0,
  Pkcs7OpVerify = 1,
  Pkcs7OpGetSigner = 2,
  Pkcs7OpGetChainTop = 3,
  Pkcs7OpVerifyTrustOnly = 4,
  Pkcs7OpVerifyCertificate = 5,
  Pkcs7OpGetDigestAlgorithm = 6,
  Pkcs7OpVerifyGetChainTop = 7,
  Pkcs7OpVerifyGetSigner = 8,
  Pkcs7OpVerifyGetSignerKeyHash = 9,
  Pkcs7OpVerifyDirect = 10,
  Pkcs7OpVerifyGetSignerKey = 11,
  Pkcs7OpVerifyTrustOnlyDirect = 12,
  Pkcs7OpVerifyGetChainTopKey = 13,
  Pkcs7OpGetChainTopKey = 14,
  Pkcs7OpGetSignerKey = 15,
  Pkcs7OpVerifyTimestamp = 16,
  Pkcs7OpListChainCertificates = 17,
  Pkcs7OpListOtherCertificates = 18,
  Pkcs7OpGetSubjectName = 19,
  // After verification: the signer's whole public key, its DER RSAPublicKey (modulus and
  // exponent, the one canonical encoding the key policy lets through), pointing into P7Data.
  Pkcs7OpVerifyGetSignerPublicKey = 20,
  Pkcs7OpCount = 21,
};

// Digest codes written by Pkcs7OpGetDigestAlgorithm.
constexpr UINT8 PKCS7_DIGEST_SHA1 = 0;
constexpr UINT8 PKCS7_DIGEST_SHA256 = 1;
constexpr UINT8 PKCS7_DIGEST_SHA384 = 2;
constexpr UINT8 PKCS7_DIGEST_SHA512 = 3;

// Pkcs7Verify's answer to a null or empty P7Data, before anything else is looked at.
constexpr EFI_STATUS PKCS7_NO_INPUT_STATUS = ~static_cast<EFI_STATUS>(0);

// One entry of the certificate lists of codes 17 and 18 (after the leading count byte).
#pragma pack(push, 1)
struct Pkcs7CertificateListEntry {
  UINT32 Length;
  UINT64 Address;  // points into the caller's P7Data
};
#pragma pack(pop)
static_assert(sizeof(Pkcs7CertificateListEntry) == 12);

// Platform-key HOB data (after the GUID-extension HOB header and name): note the address comes
// before the size, unlike CryptoBlob.
#pragma pack(push, 1)
struct PlatformKeyHobData {
  EFI_GUID KeyType;
  UINT64 KeyAddress;
  UINT32 KeySize;
};
#pragma pack(pop)
static_assert(sizeof(PlatformKeyHobData) == 28);
static_assert(__builtin_offsetof(PlatformKeyHobData, KeyAddress) == 16);
static_assert(__builtin_offsetof(PlatformKeyHobData, KeySize) == 24);

struct SignatureVerificationProtocol;

using VERIFY_PKCS1_SIGNATURE = EFI_STATUS(EFIAPI*)(SignatureVerificationProtocol* This,
                                                   CryptoBlob* PublicKey, CryptoBlob* Digest,
                                                   UINT8* Signature, UINTN SignatureSize,
                                                   UINT32 Flags);
using PKCS7_VERIFY = EFI_STATUS(EFIAPI*)(SignatureVerificationProtocol* This, UINT8* P7Data,
                                         UINTN P7Size, UINT8* TrustedCert, UINTN TrustedCertSize,
                                         UINT8** Data, UINTN* DataSize, UINT8 Operation,
                                         UINT32 Reserved);
using HASH_DATA = EFI_STATUS(EFIAPI*)(SignatureVerificationProtocol* This, EFI_GUID* HashAlgorithm,
                                      UINTN Count, UINT8** Addresses, UINTN* Lengths,
                                      UINT8* Digest);
using GET_PLATFORM_KEY = EFI_STATUS(EFIAPI*)(SignatureVerificationProtocol* This, CryptoBlob* Key,
                                             EFI_GUID* KeyId, UINTN BufferSize);
using VERIFY_PLATFORM_KEY = EFI_STATUS(EFIAPI*)(SignatureVerificationProtocol* This,
                                                EFI_GUID* KeyId, CryptoBlob* Key);

// Five slots, no revision field.
struct SignatureVerificationProtocol {
  VERIFY_PKCS1_SIGNATURE VerifyPkcs1Signature;
  PKCS7_VERIFY Pkcs7Verify;
  HASH_DATA HashData;
  GET_PLATFORM_KEY GetPlatformKey;
  VERIFY_PLATFORM_KEY VerifyPlatformKey;
};
static_assert(sizeof(SignatureVerificationProtocol) == 5 * sizeof(void*));
static_assert(__builtin_offsetof(SignatureVerificationProtocol, VerifyPkcs1Signature) == 0);
static_assert(__builtin_offsetof(SignatureVerificationProtocol, Pkcs7Verify) == 8);
static_assert(__builtin_offsetof(SignatureVerificationProtocol, HashData) == 16);
static_assert(__builtin_offsetof(SignatureVerificationProtocol, GetPlatformKey) == 24);
static_assert(__builtin_offsetof(SignatureVerificationProtocol, VerifyPlatformKey) == 32);
