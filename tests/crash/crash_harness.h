// Power-cut harness: runs one write path of the variable store once to list its flash writes, then
// cuts the power inside every one of them (and after the last) the way NOR flash loses power: a
// prefix of the operation's bytes lands, the byte in flight on a random subset of its bits, and
// at some cut points later bytes out of order (an erase leaves bytes between old and 0xFF); the
// bits come from the printed seed, so a run repeats. Then it boots again on the same flash and
// checks what the store promises: it opens, every variable holds a value it held before or after
// the write and nothing else, the next write works and survives a reset, the space report agrees
// with the variables, and no program ever asked the part to turn a 0 back into a 1.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/efi_status.h"
#include "common/efi_types.h"
#include "host/counterpart/comm_client.h"
#include "host/machine.h"
#include "tests/support/attributes.h"
#include "tests/support/varstore_machine.h"

namespace crash {

inline constexpr EFI_GUID kVendor = {0xC4A5C0DE, 0x0001, 0x4D11, {1, 3, 5, 7, 9, 11, 13, 15}};
inline constexpr EFI_GUID kOtherVendor = {0xC4A5C0DE, 0x0002, 0x4D11, {2, 4, 6, 8, 10, 12, 14, 16}};

using GuidBytes = std::array<uint8_t, 16>;
using Key = std::pair<std::u16string, GuidBytes>;

struct Value {
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  bool operator==(const Value& other) const = default;
};

// Every variable the OS can enumerate, with its value.
using Variables = std::map<Key, Value>;

Key KeyOf(const std::u16string& name, const EFI_GUID& guid);

// How a cut at the given point of an operation of the given kind lands: keep bytes whole, the
// next byte on some of its bits, sometimes later bytes out of order, all drawn from the seed.
host::CutPattern CutPatternFor(uint64_t seed, uint64_t op, uint64_t keep, unsigned kind);
std::string DescribeCut(const host::CutPattern& cut);
std::string Describe(const Key& key);
std::vector<uint8_t> Pattern(size_t size, uint8_t seed);

// A machine running varstore_smm, reached only through the communication buffer.
class Rig : public testsupport::VarstoreMachine {
 public:
  explicit Rig(host::MachineConfig config) : VarstoreMachine(std::move(config)) {}

  // Fails the test when the write does not succeed.
  void Set(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
           const std::vector<uint8_t>& data);
  Variables ReadAll();
};

// The flash offset of the area in service and of the other one (as their State bytes say).
struct AreaPair {
  uint64_t in_service;
  std::optional<uint64_t> other;
};
AreaPair FindAreas(Rig& rig);

struct Scenario {
  std::string name;
  host::MachineConfig config;
  // Runs once on a fresh machine and leaves the flash the scenario starts from.
  std::function<void(Rig&)> setup;
  // After setup and before the action's runs: the configuration the action boots with.
  std::function<void(host::MachineConfig&)> action_config;
  // After the boot of every run, before the cut is armed: what happens behind the driver's back
  // (for an action that is a boot: once, before the runs).
  std::function<void(Rig&)> prepare;
  // The write path under test; the cut is armed just before it.
  std::function<void(Rig&)> action;
  // The action is the boot itself (a rebuild at bring-up).
  bool action_boots = false;
  // The whole variable set is one of the two worlds, never a mixture.
  bool atomic = false;
  // A single area rewritten in place: from the first erase of the action on, variables that were
  // not yet copied back are lost with the power. The harness counts those cut points and still
  // requires every variable that remains to be exact.
  bool in_place_rewrite = false;
  // Variables a defaults store may serve (their records need not be in the main store).
  std::set<Key> may_be_defaults;
  // Statuses bring-up may give after a cut (none so far).
  std::vector<EFI_STATUS> boot_failures_allowed;
  // Cut again inside the recovery (boot and next write) of every tried first cut.
  bool double_cut = false;
  // Bounded runs try every stride-th cut point.
  size_t stride = 1;
  size_t double_cut_stride = 1;
};

struct RunOptions {
  bool full = false;
  uint64_t seed = 0;
};
RunOptions OptionsFromEnvironment();

struct Report {
  size_t writes = 0;           // flash programs and erases of the action
  size_t cut_points = 0;       // (operation, prefix, bits) cuts, the cut after the last included
  size_t tried = 0;
  size_t double_tried = 0;     // second cuts inside a recovery
  size_t loss_points = 0;      // in-place rewrite cuts that lost variables
  std::vector<std::string> failures;
};

Report RunScenario(const Scenario& scenario, const RunOptions& options);

}  // namespace crash
