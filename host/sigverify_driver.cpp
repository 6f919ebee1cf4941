/*
 * Registers the signature-verification entry point for boot and later finds the driver's interface
 * by GUID; a failed lookup gives null, so callers must check the result.
 */
#include "host/sigverify_driver.h"

#include "common/guids.h"
#include "host/driver_images.h"
#include "sigverify/driver_entry.h"

namespace host {

void AddSigverifyDriver(Machine& machine) { AddDriverFrom(machine, "sigverify_smm", SigverifyEntry); }

SignatureVerificationProtocol* LocateSignatureVerification(Platform& platform) {
  VOID* interface = nullptr;
  if (EFI_ERROR(
          platform.smm().LocateProtocol(&SignatureVerificationProtocolGuid, nullptr, &interface))) {
    return nullptr;
  }
  return static_cast<SignatureVerificationProtocol*>(interface);
}

}  // namespace host
