// The authentication gate every write passes after its target store is chosen and before
// anything is stored. Writes that neither ask for nor meet an authenticated-write attribute pass
// untouched. Time-based writes carry an EFI_VARIABLE_AUTHENTICATION_2 descriptor that is
// checked (timestamp, PKCS#7 signature against PK, KEK, dbr or the variable's own first signer)
// and stripped; an old count-based variable can only be deleted, with its RSA key. New values of
// PK, KEK and the image databases must be well-formed signature lists, and an APPEND drops the
// signatures the database already holds.
//   EFI_SUCCESS            go on: write->Data/DataSize are the payload, authInfo has the new
//                          Freshness and KeyDigest
//   EFI_ALREADY_STARTED    an APPEND that adds nothing and renews nothing: write nothing
//   EFI_UNSUPPORTED        a count-based write (0x10); no verification service bound
//   EFI_WRITE_PROTECTED    an existing read-only secure boot variable (before runtime)
//   EFI_INVALID_PARAMETER  a key variable without EFI_VARIABLE_NON_VOLATILE; a count-based delete
//                          of a key variable; a missing pointer
//   EFI_OUT_OF_RESOURCES   no room to merge an APPEND to a signature database
//   EFI_SECURITY_VIOLATION any descriptor, timestamp, kind, digest, signature, trust or binding
//                          failure; a malformed signature list
// Nothing is written on an error; authInfo may have been changed and is then discarded.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "services/service_context.h"
#include "services/service_hooks.h"
#include "store/record_writer.h"

[[nodiscard]] EFI_STATUS AuthenticateVariableWrite(ServiceContext* context,
                                                   AuthenticatedWriteRequest* write,
                                                   VariableAuthInfo* authInfo);
