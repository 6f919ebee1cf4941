/*
 * Reads the flash of a booted session once, keeps the timestamps of the time-based variables in
 * its area in service, and answers lookups from that copy. A write made later in the session does
 * not show in an object already built. AttachStoredTimes takes one such snapshot and looks up each
 * listed variable in it.
 */
#include "tools/nvramctl/stored_timestamps.h"

#include "tools/nvramctl/secureboot_objects.h"
#include "tools/nvramctl/store_analysis.h"

namespace nvramctl {

namespace {

// The raw GUID bytes in a std::string give the map its ordering without one for EFI_GUID.
std::pair<std::u16string, std::string> Key(const std::u16string& name, const EFI_GUID& guid) {
  return {name, std::string(reinterpret_cast<const char*>(&guid), sizeof(guid))};
}

}  // namespace

StoredTimestamps::StoredTimestamps(const MachineSession& session) {
  ImageInfo info = AnalyzeImage(session.FlashBytes(), session.layout(), "");
  const AreaInfo* area = info.in_service();
  // The map then stays empty and each lookup gives nullopt.
  if (area == nullptr) return;
  for (const VariableInfo& v : area->variables) {
    if (v.time_based) seconds_[Key(v.name, v.guid)] = v.freshness;
  }
}

std::optional<uint64_t> StoredTimestamps::SecondsOf(const std::u16string& name, const EFI_GUID& guid) const {
  auto it = seconds_.find(Key(name, guid));
  if (it == seconds_.end()) return std::nullopt;
  return it->second;
}

std::optional<EFI_TIME> StoredTimestamps::TimeOf(const std::u16string& name, const EFI_GUID& guid) const {
  std::optional<uint64_t> seconds = SecondsOf(name, guid);
  if (!seconds || *seconds == 0) return std::nullopt;
  return TimestampFromSeconds(*seconds);
}

void AttachStoredTimes(const MachineSession& session, std::vector<Variable>& variables) {
  StoredTimestamps stored(session);
  for (Variable& v : variables) v.time = stored.TimeOf(v.name, v.guid);
}

}  // namespace nvramctl
