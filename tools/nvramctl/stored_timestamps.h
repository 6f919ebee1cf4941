// The timestamps of time-based authenticated variables. The service answers GetVariable with the
// value alone; the time of a variable's last accepted write lives in its records, so the tool reads
// it from the area in service with the store's own record functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/nvramctl/machine_session.h"
#include "tools/nvramctl/variable_access.h"

namespace nvramctl {

// What the store keeps of a time-based variable's timestamp: seconds since 1970 (0 for an all-zero
// timestamp), by name and GUID. Variables without the time-based attribute are not in it.
class StoredTimestamps {
 public:
  explicit StoredTimestamps(const MachineSession& session);
  std::optional<uint64_t> SecondsOf(const std::u16string& name, const EFI_GUID& guid) const;
  // The time as an export carries it: none for 0 (no time) or a variable that is not time-based.
  std::optional<EFI_TIME> TimeOf(const std::u16string& name, const EFI_GUID& guid) const;

 private:
  std::map<std::pair<std::u16string, std::string>, uint64_t> seconds_;
};

// Gives every time-based variable of the list the time the store keeps for it.
void AttachStoredTimes(const MachineSession& session, std::vector<Variable>& variables);

}  // namespace nvramctl
