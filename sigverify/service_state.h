// The one state record of sigverify_smm, created by the driver entry. The protocol interface is
// its first member, so every slot reaches the state through the interface pointer it is given.
#pragma once

#include "common/efi_types.h"
#include "sigverify/hash.h"
#include "sigverify/pkcs7_operations.h"
#include "sigverify/pkcs7_signed_data.h"
#include "sigverify/protocol.h"

struct WorkPool;

constexpr UINTN RSA_OUTPUT_BUFFER_SIZE = 256;

struct SigverifyState {
  SignatureVerificationProtocol Protocol;
  WorkPool* Pool;                           // null when its block could not be had at start-up
  CryptoBlob PlatformKey;                   // Blob null when no platform key was handed over
  bool PlatformKeyWithheld;                 // its SMRAM copy failed: key requests are refused
  UINT8 RsaOutput[RSA_OUTPUT_BUFFER_SIZE];  // output of the raw-key RSA operation
  ShaEngine Sha;                            // SHA-1/SHA-256 compression, chosen at entry
  SignedDataInfo* Current;                  // SignedData of the Pkcs7Verify call in progress
  // Caller-owned memory of the certificate lists (SMM pool in the driver).
  CallerBufferAllocator AllocateCallerBuffer;
  VOID* AllocatorContext;
  // SMRAM ranges read at start-up (EFI_SMRAM_DESCRIPTOR, 32 bytes each).
  VOID* SmramMap;
  UINTN SmramRangeCount;
};

// Zeroes the state (portable SHA engine) and fills the five protocol slots; pool, platform key
// and SHA engine are set by the caller.
VOID InitSigverifyState(SigverifyState* state);

// The five slots, for callers inside the driver and tests.
[[nodiscard]] EFI_STATUS EFIAPI VerifyPkcs1Signature(SignatureVerificationProtocol* This,
                                                     CryptoBlob* PublicKey, CryptoBlob* Digest,
                                                     UINT8* Signature, UINTN SignatureSize,
                                                     UINT32 Flags);
[[nodiscard]] EFI_STATUS EFIAPI Pkcs7Verify(SignatureVerificationProtocol* This, UINT8* P7Data,
                                            UINTN P7Size, UINT8* TrustedCert, UINTN TrustedCertSize,
                                            UINT8** Data, UINTN* DataSize, UINT8 Operation,
                                            UINT32 Reserved);
[[nodiscard]] EFI_STATUS EFIAPI HashData(SignatureVerificationProtocol* This,
                                         EFI_GUID* HashAlgorithm, UINTN Count, UINT8** Addresses,
                                         UINTN* Lengths, UINT8* Digest);
[[nodiscard]] EFI_STATUS EFIAPI GetPlatformKey(SignatureVerificationProtocol* This, CryptoBlob* Key,
                                               EFI_GUID* KeyId, UINTN BufferSize);
[[nodiscard]] EFI_STATUS EFIAPI VerifyPlatformKey(SignatureVerificationProtocol* This,
                                                  EFI_GUID* KeyId, CryptoBlob* Key);
