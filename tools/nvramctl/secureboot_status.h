// The secure-boot state of a booted image as the operating system can read it: the mode and its
// variables, and PK, KEK, db, dbx, dbt and dbr decoded list by list.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tools/nvramctl/machine_session.h"

namespace nvramctl {

// "User", "Setup", "Audit", "Deployed", from DeploymentModeNv (missing: User with PK, Setup
// without).
std::string SecureBootModeName(MachineSession& session);
// Hash entries are listed one by one only when `verbose`; they are always counted.
nlohmann::ordered_json SecureBootStatus(MachineSession& session, bool verbose);
std::string SecureBootStatusText(const nlohmann::ordered_json& status);

}  // namespace nvramctl
