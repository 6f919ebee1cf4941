#include "tools/nvramctl/bring_up_report.h"

#include <cstdio>

#include "store/flash_store.h"
#include "store/record_format.h"
#include "store/store_ops.h"

namespace nvramctl {

namespace {

bool warningsOn = true;

const char* AreaRole(size_t index) { return index == 0 ? "primary" : "spare"; }

// Why the driver cannot use an area in this state; empty when it can.
std::string UnusableReason(uint8_t state) {
  if (IsUsableAreaState(state)) return "";
  if (state == kAreaStateNone) return "has no valid volume header";
  if ((state & EFI_FILE_HEADER_VALID) != 0 && (state & EFI_FILE_DATA_VALID) == 0) {
    return "was being filled when a rewrite stopped";
  }
  return "is in a state the store cannot use";
}

// The index of the area the driver serves from, or -1 when none is usable.
int ServedArea(const AreaStates& areas) {
  if (areas.states.empty()) return -1;
  uint8_t spare = areas.states.size() > 1 ? areas.states[1] : kAreaStateNone;
  bool spareUsable = false;
  if (ChooseArea(areas.states[0], spare, &spareUsable)) return 0;
  return spareUsable ? 1 : -1;
}

std::vector<std::string> AreaFindings(const AreaStates& before) {
  std::vector<std::string> findings;
  for (size_t i = 0; i < before.states.size(); ++i) {
    std::string reason = UnusableReason(before.states[i]);
    if (!reason.empty()) findings.push_back(std::string("the ") + AreaRole(i) + " area " + reason + ", so it is not used");
  }
  if (findings.empty()) return findings;
  int served = ServedArea(before);
  if (served < 0) {
    findings.push_back("no area was usable: the store was formatted and holds none of the variables the image had");
  } else {
    findings.push_back(std::string("the variables are served from the ") + AreaRole(static_cast<size_t>(served)) +
                       " area alone");
  }
  return findings;
}

// The primary area as create leaves it: data valid, not yet taken into service. Its first boot
// fills it (defaults, rewrite) as a matter of course.
bool IsFreshImage(const AreaStates& areas) {
  constexpr uint8_t kFresh = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
  return !areas.states.empty() && areas.states[0] == kFresh;
}

std::vector<std::string> StatusCodeFindings(const AreaStates& before, const std::vector<host::StatusCodeReport>& reports) {
  bool rewrite = false, rebuild = false, flash = false;
  for (const host::StatusCodeReport& r : reports) {
    rewrite |= r.type == kStatusCodeProgress && r.value == kStatusValueStoreRewrite;
    rebuild |= r.type == kStatusCodeProgress && r.value == kStatusValueDefaultsRebuild;
    flash |= r.type == kStatusCodeErrorMajor && r.value == kStatusValueFlashFailure;
  }
  std::vector<std::string> findings;
  bool expected = IsFreshImage(before);
  // A defaults rebuild rewrites the store itself, and so does the format of a store without a usable
  // area (said with the areas): the rewrite is news only without either.
  bool formatted = ServedArea(before) < 0;
  if (rewrite && !rebuild && !expected && !formatted) findings.push_back("the store was rewritten at boot (a reclaim)");
  if (rebuild && !expected && before.has_defaults_image) findings.push_back("the defaults were rebuilt from the defaults image");
  if (flash) findings.push_back("a flash write failed");
  return findings;
}

}  // namespace

AreaStates ReadAreaStates(std::span<const uint8_t> image, const ImageLayout& layout) {
  AreaStates areas;
  auto stateAt = [&](uint64_t offset) {
    if (offset + layout.area_size > image.size()) return kAreaStateNone;
    const UINT8* area = image.data() + offset;
    return VolumeHeaderLength(area, layout.area_size) == 0 ? kAreaStateNone : AreaState(area, layout.area_size);
  };
  areas.has_defaults_image = layout.defaults_image && !layout.defaults_image->empty();
  areas.states.push_back(stateAt(layout.primary_offset()));
  if (layout.spare) areas.states.push_back(stateAt(layout.spare_offset()));
  return areas;
}

std::vector<std::string> BringUpFindings(const AreaStates& before, const std::vector<host::StatusCodeReport>& reports) {
  std::vector<std::string> findings = AreaFindings(before);
  for (std::string& f : StatusCodeFindings(before, reports)) findings.push_back(std::move(f));
  return findings;
}

void WarnAboutBringUp(const std::vector<std::string>& findings) {
  if (!warningsOn || findings.empty()) return;
  std::string line;
  for (const std::string& f : findings) line += (line.empty() ? "" : "; ") + f;
  std::fflush(stdout);
  std::fprintf(stderr, "nvramctl: warning: bring-up: %s\n", line.c_str());
}

void SetBringUpWarnings(bool on) { warningsOn = on; }

}  // namespace nvramctl
