// sigverify_smm as an image the simulated machine boots, and how a test finds its protocol.
#pragma once

#include "host/machine.h"
#include "sigverify/protocol.h"

namespace host {

// Adds the signature-verification driver to the machine's boot list under "sigverify_smm".
void AddSigverifyDriver(Machine& machine);

// The interface installed in the booted platform's SMM protocol database, or null.
SignatureVerificationProtocol* LocateSignatureVerification(Platform& platform);

}  // namespace host
