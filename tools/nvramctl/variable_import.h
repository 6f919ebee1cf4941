// import: the variables of an export written into a booted image the way a platform builds its
// store at build time. Plain variables go first; the key databases (db, dbx, dbt, dbr, the OS
// recovery variables) and KEK follow while no PK is enrolled, each as the unsigned time-based write
// the service takes in that state, carrying the export's timestamp, which the service keeps; PK
// comes last and ends Setup mode; then AuditMode and DeployedMode (mode switches), and last the
// variables the firmware keeps itself, which are only compared.
#pragma once

#include <string>
#include <vector>

#include "tools/nvramctl/machine_session.h"
#include "tools/nvramctl/variable_access.h"

namespace nvramctl {

// One line per variable saying what was done ("written ...", "unchanged", "skipped: why"), then
// the summary. Throws ToolError at the first refusal; the caller then keeps nothing of the session.
std::vector<std::string> ImportVariables(MachineSession& session, const std::vector<Variable>& wanted);

}  // namespace nvramctl
