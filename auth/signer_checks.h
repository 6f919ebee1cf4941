// The signature checks of authenticated writes, each against the key the variable's kind names:
// PK itself, a certificate of a key database (KEK, dbr), the variable's own first signer, or the
// RSA key of an old count-based variable. All go through SignatureVerificationProtocol.
#pragma once

#include "auth/secure_boot_state.h"
#include "common/efi_status.h"
#include "common/efi_types.h"
#include "services/service_context.h"
#include "store/record_writer.h"

// The signed parts of a time-based write.
struct SignedWrite {
  const CHAR16* Name;
  const EFI_GUID* Guid;
  UINT32 Attributes;        // the caller's attributes with the stored variable's kind
  const UINT8* TimeStamp;   // the 16 bytes as received
  UINT8* CertData;          // DER PKCS#7 SignedData (detached)
  UINTN CertSize;
  const UINT8* Payload;
  UINTN PayloadSize;
};

// SHA-256 over name (without its NUL), GUID, attributes, timestamp and payload into the state's
// VariableDigestBuffer. EFI_UNSUPPORTED when the signature's digest algorithm is not SHA-256.
[[nodiscard]] EFI_STATUS ComputeVariableDigest(SecureBootState* state, const SignedWrite& write);

// Signed by PK itself: the same certificate, or the bare RSA key PK holds (with e = 65537).
[[nodiscard]] EFI_STATUS VerifyWithPk(ServiceContext* context, SecureBootState* state,
                                      const SignedWrite& write);
// Signed under one of the X.509 certificates of the named key database.
[[nodiscard]] EFI_STATUS VerifyWithDatabase(ServiceContext* context, SecureBootState* state,
                                            const CHAR16* database, const EFI_GUID* databaseGuid,
                                            const SignedWrite& write);
// A private variable: any signer, but once created only the same signing key, modulus and
// exponent (KeyDigest: the SHA-256 of the signer's DER RSAPublicKey; a stored SHA-256 of the
// modulus alone is still honoured). exists: the variable has a value to be bound to. Expects the
// digest of ComputeVariableDigest in the state's VariableDigestBuffer (it is replaced by the key
// digest).
[[nodiscard]] EFI_STATUS VerifyOwnSigner(SecureBootState* state, const SignedWrite& write,
                                         bool exists, VariableAuthInfo* auth);

// The deletion of an old count-based variable (EFI_VARIABLE_AUTHENTICATION with an RSA-2048
// key and signature). Data and DataSize move past the 560-byte descriptor.
[[nodiscard]] EFI_STATUS VerifyCountBasedDelete(ServiceContext* context, SecureBootState* state,
                                                const CHAR16* name, const EFI_GUID* guid,
                                                VOID** data, UINTN* dataSize,
                                                VariableAuthInfo* auth);
