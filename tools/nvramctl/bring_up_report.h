// What the variable driver met when it brought the store up on an image, told on one warning line
// on standard error by every command that boots it: an area it could not use, the area it serves
// instead, and what the firmware status codes it reported during the boot say (a store rewrite at
// boot, a defaults rebuild, a flash failure). The driver reports no status code for an unusable
// area, so the areas are read before and after the boot with the store's own format functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host/firmware/status_code_recorder.h"
#include "tools/nvramctl/image_layout.h"

namespace nvramctl {

// The state of each NVRAM area of an image, as the driver's area choice sees it.
struct AreaStates {
  std::vector<uint8_t> states;  // primary first; kAreaStateNone for an area without a valid header
  // A rebuild is news only where there are defaults to rebuild from: the driver also runs one, to
  // no effect, at every boot of an image without a defaults image.
  bool has_defaults_image = false;
};
AreaStates ReadAreaStates(std::span<const uint8_t> image, const ImageLayout& layout);

// The findings of one boot, in the order they happened; empty when bring-up met nothing to tell.
std::vector<std::string> BringUpFindings(const AreaStates& before, const std::vector<host::StatusCodeReport>& reports);

// "nvramctl: warning: bring-up: A; B" on standard error, unless warnings are off (--quiet).
void WarnAboutBringUp(const std::vector<std::string>& findings);
void SetBringUpWarnings(bool on);

}  // namespace nvramctl
