// The Pkcs7Operation codes of Pkcs7Verify on top of the parser, the trust walk and the signature
// check. Plain internal functions: the protocol slot only wraps them with the pool resets and the
// status mapping.
#pragma once

#include "common/efi_types.h"
#include "sigverify/pkcs7_signed_data.h"

struct WorkPool;

// Memory handed to the caller (the certificate lists of codes 17 and 18): SMM pool memory in the
// driver, which the caller frees with the SMM pool free service.
using CallerBufferAllocator = VOID* (*)(VOID* context, UINTN size);

struct Pkcs7Call {
  WorkPool* Pool;
  // The SignedData of this call, reachable by the time-stamp and list steps; null between calls.
  SignedDataInfo** Current;
  CallerBufferAllocator AllocateCallerBuffer;
  VOID* AllocatorContext;
};

struct Pkcs7Request {
  const UINT8* P7Data;
  UINTN P7Size;
  const UINT8* TrustedCert;
  UINTN TrustedCertSize;
  UINT8** Data;
  UINTN* DataSize;
  UINT8 Operation;
};

// Runs one operation code. 0 on success, -1 for every failure (unknown code included).
[[nodiscard]] int RunPkcs7Operation(const Pkcs7Call* call, const Pkcs7Request* request);
