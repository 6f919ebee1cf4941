/*
 * Runs a storage action over and over from one flash snapshot, cuts power somewhere in its writes,
 * and checks that the next boot finds the variables as they were before or after the action.
 * RunScenario first runs the action uncut: its write log supplies the cut points, and a boot
 * afterwards gives the world after. The action must therefore issue the same writes each time it
 * is repeated. Checker then boots the cut flash, judges it, writes a probe and boots again, and
 * for double cuts the recovery's own writes are logged and cut the same way. Failures gather in
 * the Report.
 */
#include "crash_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/guid.h"
#include "common/guids.h"
#include "varstore/driver_entry.h"
#include "store/record_format.h"

namespace crash {
namespace {

constexpr char16_t kProbeName[] = u"CrashProbe";
constexpr size_t kValueCapacity = 0x40000;
// The headers end at 0x48 + 0x18 = 0x60, so this offset, 0x5F, is their last byte.
constexpr size_t kStateOffset = 0x48 + 23;  // the State byte of a formatted area's file header
constexpr uint8_t kStoredInService = 0xF0;
constexpr size_t kMaxFailuresKept = 20;

std::string StatusText(EFI_STATUS status) {
  const char* name = StatusName(status);
  return name != nullptr ? name : std::to_string(status);
}

// Shows at most 12 bytes: a value of 13 bytes gives 24 digits and then "..".
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  size_t shown = std::min<size_t>(bytes.size(), 12);
  for (size_t i = 0; i < shown; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  if (shown < bytes.size()) out += "..";
  return out;
}

std::string DescribeValue(const std::optional<Value>& value) {
  if (!value) return "absent";
  std::ostringstream s;
  s << "attr 0x" << std::hex << value->attributes << std::dec << ", " << value->data.size()
    << " bytes " << Hex(value->data);
  return s.str();
}

std::optional<Value> Lookup(const Variables& vars, const Key& key) {
  auto it = vars.find(key);
  if (it == vars.end()) return std::nullopt;
  return it->second;
}

// Operations are numbered from 0 here, as in the write log, while CutPowerAtOperation is given op
// + 1.
struct CutPoint {
  size_t op;                // index into the action's writes; == writes.size() means no cut at all
  host::CutPattern cut;     // how much of the operation takes effect
};

// 0, 1, half and all but one of the operation's bytes land whole; the next one in part.
std::vector<uint64_t> PrefixesOf(const host::FlashWriteOp& op) {
  // A length of 8 gives 0, 1, 4 and 7. A length of 1 gives 0 and 1, of which the filter below
  // keeps 0, since keeping 1 byte would be the whole operation.
  std::vector<uint64_t> keeps = {0, 1, op.length / 2, op.length > 0 ? op.length - 1 : 0};
  // std::unique only removes neighbours that are equal, so the list has to be sorted first.
  std::sort(keeps.begin(), keeps.end());
  keeps.erase(std::unique(keeps.begin(), keeps.end()), keeps.end());
  std::vector<uint64_t> result;
  for (uint64_t keep : keeps) {
    // The test for 0 lets an operation of length 0 still yield one cut point.
    if (keep == 0 || keep < op.length) result.push_back(keep);
  }
  return result;
}

std::vector<CutPoint> CutPointsOf(const std::vector<host::FlashWriteOp>& writes, uint64_t seed) {
  std::vector<CutPoint> points;
  for (size_t i = 0; i < writes.size(); ++i) {
    for (uint64_t keep : PrefixesOf(writes[i])) {
      points.push_back({i, CutPatternFor(seed, i, keep, writes[i].kind)});
    }
  }
  // The uncut action is the last point. The loop over recovery cuts relies on this position when
  // it leaves the point out with size() - 1.
  points.push_back({writes.size(), {}});
  return points;
}

// Picks indices out of count, with the first and the last among them whatever the stride. With
// count 10, stride 4 and seed 6 the offset is 2, which selects 0, 2, 6 and 9. Another seed shifts
// the ones in between, so repeated runs reach different points.
std::vector<size_t> Select(size_t count, size_t stride, uint64_t seed) {
  std::vector<size_t> chosen;
  if (stride <= 1) {
    for (size_t i = 0; i < count; ++i) chosen.push_back(i);
    return chosen;
  }
  size_t offset = static_cast<size_t>(seed % stride);
  for (size_t i = 0; i < count; ++i) {
    if (i == 0 || i + 1 == count || (i + offset) % stride == 0) chosen.push_back(i);
  }
  return chosen;
}

std::string Where(const std::vector<host::FlashWriteOp>& writes, const CutPoint& cut) {
  std::ostringstream s;
  if (cut.op >= writes.size()) {
    s << "after the last of " << writes.size() << " writes";
    return s.str();
  }
  const host::FlashWriteOp& op = writes[cut.op];
  s << "write " << cut.op << "/" << writes.size() << " ("
    << (op.kind == host::kFlashErase ? "erase" : "program") << " 0x" << std::hex << op.offset
    << "+0x" << op.length << std::dec << ", " << DescribeCut(cut.cut) << ")";
  return s.str();
}

bool IsAsciiName(const std::u16string& name) {
  // The limit is 0x100, so characters from 0x80 to 0xFF also count as one byte each in the size
  // calculation.
  return std::all_of(name.begin(), name.end(), [](char16_t c) { return c < 0x100; });
}

// What a compacted copy of the main store holding exactly these variables leaves free.
uint64_t CompactedRemaining(const Variables& vars, const std::set<Key>& skip, uint64_t size,
                            uint64_t headerSize) {
  uint64_t used = headerSize;
  std::set<GuidBytes> guids;
  for (const auto& [key, value] : vars) {
    // Volatile variables take no room in the main store. The skip set leaves out variables that
    // may not be stored there, which gives the upper bound of the space check.
    if ((value.attributes & EFI_VARIABLE_NON_VOLATILE) == 0 || skip.count(key) != 0) continue;
    uint64_t nameSize = IsAsciiName(key.first) ? key.first.size() + 1 : 2 * (key.first.size() + 1);
    bool auth = (value.attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                     EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) != 0;
    // CrashProbe has 10 characters, so its name counts 11 bytes; with 4 bytes of data the record
    // takes 10 + 1 + 11 + 4 = 26 bytes, or 69 if it is authenticated.
    used += 10 + 1 + nameSize + value.data.size() + (auth ? 43 : 0);
    guids.insert(key.second);
  }
  // A GUID is stored once however many variables share it, and one extra slot is always counted:
  // three distinct GUIDs take 64 bytes.
  uint64_t table = 16 * (guids.size() + 1);
  // The sizes are unsigned, so an overfull store must be caught before the subtraction wraps to a
  // huge number.
  return used + table > size ? 0 : size - used - table;
}

EFI_GUID GuidOf(const Key& key) {
  EFI_GUID guid;
  std::memcpy(&guid, key.second.data(), 16);
  return guid;
}

// What a recovery has to find.
struct Expectation {
  // Borrowed pointers to the variable sets a recovery may show; the sets must outlive the
  // expectation.
  std::vector<const Variables*> worlds;
  std::optional<Value> earlier_probe;  // a probe an interrupted recovery may have written
  std::vector<Key> touched;            // written again after the probe
  // Lets a variable be absent although no world lacks it. A variable that is present with a wrong
  // value still fails.
  bool loss_allowed = false;
};

// Keeps references to the scenario and the report, so both must outlive it.
class Checker {
 public:
  Checker(const Scenario& scenario, Report& report) : scenario_(scenario), report_(report) {}

  // Keeps the first 20 messages, then adds one closing note as the 21st. Later failures only raise
  // the count, which is why the summary uses failures() and not the length of the list.
  void Fail(const std::string& where, const std::string& what) {
    if (report_.failures.size() < kMaxFailuresKept) {
      report_.failures.push_back(scenario_.name + ", cut at " + where + ": " + what);
    } else if (report_.failures.size() == kMaxFailuresKept) {
      report_.failures.push_back("(further failures not listed)");
    }
    ++failures_;
  }
  size_t failures() const { return failures_; }

  // Programming flash can only turn 1 bits into 0; the way back needs an erase. Faults are read
  // from a list that RunScenario clears before each cut, so that one cut is not blamed for
  // another.
  void CheckNoZeroToOne(Rig& rig, const std::string& where) {
    const auto& faults = rig.flash().program_faults();
    if (!faults.empty()) {
      std::ostringstream s;
      s << faults.size() << " program(s) asked for a 0 -> 1 change, first at flash 0x" << std::hex
        << faults.front().first_bad_offset;
      Fail(where, s.str());
    }
  }

  // Boots, reads and judges the variables, writes the probe, checks the space report, resets
  // and boots again. Returns false when the store did not open in a way the design allows.
  bool Recover(Rig& rig, const Expectation& expect, const Value& probe, const std::string& where,
               bool* lost) {
    EFI_STATUS status = rig.Boot();
    if (status != EFI_SUCCESS) {
      // A status the scenario allows ends the recovery without a failure. False is returned either
      // way, and lost keeps the caller's value.
      if (std::find(scenario_.boot_failures_allowed.begin(), scenario_.boot_failures_allowed.end(),
                    status) == scenario_.boot_failures_allowed.end()) {
        Fail(where, "bring-up failed with " + StatusText(status));
      }
      return false;
    }
    Variables now = rig.ReadAll();
    JudgeVariables(now, expect, where, lost);

    const Key probeKey = KeyOf(kProbeName, kVendor);
    status = rig.client().SetVariable(kProbeName, kVendor, probe.attributes, probe.data);
    if (status != EFI_SUCCESS) {
      Fail(where, "the next write failed with " + StatusText(status));
      return false;
    }
    // From here on, now is the model of what the store should hold: each successful write is
    // entered, and both the space check and the comparison after the reset use it.
    now[probeKey] = probe;
    // The variables the action touched take one more write each: whatever the cut left of their
    // records (a torn link, an orphan record) must not get in the way.
    // (Those the cut left absent are not written anew: a store the scenario filled to the brim
    // has no room for them, and the probe already writes a new variable.)
    for (const Key& key : expect.touched) {
      std::optional<Value> current = Lookup(now, key);
      if (!current) continue;
      // The attributes stay as found, because UEFI refuses to rewrite a variable under different
      // ones. Probes of 4 to 8 bytes give new sizes of 5, 6, 7, 1 and 2, so records both grow and
      // shrink. Reading probe.data[0] needs a probe that is not empty.
      Value next{current->attributes, Pattern(1 + probe.data.size() % 7, probe.data[0])};
      status = rig.client().SetVariable(key.first, GuidOf(key), next.attributes, next.data);
      if (status != EFI_SUCCESS) {
        Fail(where, "the next write of " + Describe(key) + " failed with " + StatusText(status));
        return false;
      }
      now[key] = next;
    }
    // Must come before the reset, so that the report is checked on the store that has just taken
    // the writes.
    CheckSpaceReport(rig, now, where);

    rig.Reset();
    status = rig.Boot();
    if (status != EFI_SUCCESS) {
      Fail(where, "bring-up after the next write failed with " + StatusText(status));
      return false;
    }
    Variables again = rig.ReadAll();
    // The second boot has to rebuild everything from flash, so a write that was acknowledged but
    // not stored properly shows up here.
    if (again != now) {
      Fail(where, "the variables changed across a reset after the next write: " +
                      FirstDifference(now, again));
    }
    CheckNoZeroToOne(rig, where);
    return true;
  }

 private:
  void JudgeVariables(const Variables& now, const Expectation& expect, const std::string& where,
                      bool* lost) {
    const Key probeKey = KeyOf(kProbeName, kVendor);
    // The names of the worlds are joined with those found, so a variable that vanished is judged
    // as well as one that appeared.
    std::set<Key> keys;
    for (const auto& [key, value] : now) keys.insert(key);
    for (const Variables* world : expect.worlds) {
      for (const auto& [key, value] : *world) keys.insert(key);
    }
    bool anyLost = false;
    for (const Key& key : keys) {
      std::optional<Value> found = Lookup(now, key);
      if (key == probeKey) {
        // The probe may be absent or hold the interrupted recovery's value. After a first cut
        // earlier_probe is empty, so finding any probe is a failure.
        if (found && found != expect.earlier_probe) {
          Fail(where, "the probe of the interrupted recovery reads " + DescribeValue(found));
        }
        continue;
      }
      bool allowed = false;
      std::string expected;
      for (const Variables* world : expect.worlds) {
        std::optional<Value> want = Lookup(*world, key);
        // An absent variable matches a world that lacks it. Each variable may match a different
        // world here; only the atomic check below looks at them together.
        if (want == found) allowed = true;
        expected += (expected.empty() ? "" : " or ") + DescribeValue(want);
      }
      if (allowed) continue;
      if (!found && expect.loss_allowed) {
        anyLost = true;
        continue;
      }
      Fail(where, Describe(key) + " reads " + DescribeValue(found) + ", expected " + expected);
    }
    if (lost != nullptr) *lost = anyLost;
    // If an action changes two variables and the cut leaves one old and one new, both pass the
    // loop above but equal no single world. The check is skipped after an allowed loss, since an
    // incomplete set could not match.
    if (scenario_.atomic && !anyLost) {
      Variables withoutProbe = now;
      withoutProbe.erase(probeKey);
      bool whole = std::any_of(expect.worlds.begin(), expect.worlds.end(),
                               [&](const Variables* w) { return *w == withoutProbe; });
      if (!whole) Fail(where, "the store holds a mixture of the old and the new variables");
    }
  }

  void CheckSpaceReport(Rig& rig, const Variables& now, const std::string& where) {
    host::VariableInfo info = rig.client().QueryVariableInfo(kNvBsRt);
    if (info.status != EFI_SUCCESS) {
      Fail(where, "QueryVariableInfo failed with " + StatusText(info.status));
      return;
    }
    uint64_t size = rig.config().nvram_size;
    uint64_t headerSize = 0x48 + 0x18;
    // Counting all variables gives the least free space, and leaving out those that may be
    // defaults gives the most. The reported value has to lie between the two, ends included.
    uint64_t least = CompactedRemaining(now, {}, size, headerSize);
    uint64_t most = CompactedRemaining(now, scenario_.may_be_defaults, size, headerSize);
    uint64_t capped = std::min<uint64_t>(info.remaining_storage, 0xFFFF);
    // With 70000 bytes remaining the largest variable is 65535 - 26 = 65509; with 26 or fewer it
    // is 0 instead of wrapping.
    uint64_t maxVariable = capped > 26 ? capped - 26 : 0;
    if (info.maximum_storage != size || info.remaining_storage < least ||
        info.remaining_storage > most || info.maximum_variable != maxVariable) {
      std::ostringstream s;
      s << "QueryVariableInfo reports max " << info.maximum_storage << ", remaining "
        << info.remaining_storage << ", largest " << info.maximum_variable
        << "; the enumeration gives remaining " << least;
      if (most != least) s << ".." << most;
      Fail(where, s.str());
    }
  }

  static std::string FirstDifference(const Variables& a, const Variables& b) {
    // This pass finds changed and missing variables; the next one finds those that only b has.
    for (const auto& [key, value] : a) {
      std::optional<Value> other = Lookup(b, key);
      if (other != value) return Describe(key) + " " + DescribeValue(value) + " -> " +
                                 DescribeValue(other);
    }
    for (const auto& [key, value] : b) {
      if (a.count(key) == 0) return Describe(key) + " appeared";
    }
    return "?";
  }

  const Scenario& scenario_;
  Report& report_;
  size_t failures_ = 0;
};

// Variables whose value the action changes, except the defaults variables (their images must
// pass a check of their own).
void NoteTouched(const Variables& before, const Variables& after, Expectation* expect) {
  const Key std = KeyOf(u"StdDefaults", DefaultsGuid);
  const Key mfg = KeyOf(u"MfgDefaults", DefaultsGuid);
  std::set<Key> keys;
  for (const auto& [key, value] : before) keys.insert(key);
  for (const auto& [key, value] : after) keys.insert(key);
  for (const Key& key : keys) {
    std::optional<Value> old = Lookup(before, key);
    std::optional<Value> now = Lookup(after, key);
    if (old == now || key == std || key == mfg) continue;
    // Variables the action creates or deletes count as touched too. Recover passes over those it
    // finds absent.
    expect->touched.push_back(key);
  }
}

// The size, 4 to 8 bytes, depends on the index, and the seed on the round as well: round 1 at
// index 3 gives 7 bytes from seed 34. RunScenario raises the round for each probe, so the probe
// after a second cut differs from the interrupted one.
Value ProbeValue(size_t round, size_t index) {
  // Small, so that it fits a store a scenario filled almost to the brim.
  std::vector<uint8_t> data = Pattern(4 + index % 5, static_cast<uint8_t>(round * 31 + index));
  return {kNvBsRt, data};
}

// Boots for an action that is not itself a boot, then lets the outside writer act.
bool StartRun(Rig& rig, const Scenario& scenario) {
  // For an action that boots, RunScenario has already applied prepare before the snapshot;
  // preparing again here would apply the outside change twice.
  if (scenario.action_boots) return true;
  if (rig.Boot() != EFI_SUCCESS) return false;
  if (scenario.prepare) scenario.prepare(rig);
  return true;
}

void PrintWorlds(const Variables& before, const Variables& after) {
  std::set<Key> keys;
  for (const auto& [key, value] : before) keys.insert(key);
  for (const auto& [key, value] : after) keys.insert(key);
  for (const Key& key : keys) {
    std::optional<Value> old = Lookup(before, key);
    std::optional<Value> now = Lookup(after, key);
    std::printf("  %-56s %s%s\n", Describe(key).c_str(), DescribeValue(old).c_str(),
                old == now ? "" : (" -> " + DescribeValue(now)).c_str());
  }
}

}  // namespace

// The operation and the kept length are multiplied by different constants, so that operation 1
// with 0 bytes and operation 0 with 1 byte do not start from the same state.
host::CutPattern CutPatternFor(uint64_t seed, uint64_t op, uint64_t keep, unsigned kind) {
  // splitmix64 over the seed and the cut point: the same seed gives the same bits everywhere.
  uint64_t x = seed ^ (op * 0x9E3779B97F4A7C15ull) ^ (keep * 0xC2B2AE3D27D4EB4Full) ^ kind;
  auto next = [&x] {
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  host::CutPattern cut;
  cut.keep_bytes = keep;
  uint64_t r = next();
  // The byte in flight: none, all, or a random subset of its bits, so plain prefixes stay covered.
  switch (r % 4) {
    case 0: cut.in_flight_bits = 0x00; break;
    case 1: cut.in_flight_bits = 0xFF; break;
    // Remainders 2 and 3 both end here, so half of the cuts get a random byte, taken from bits
    // other than those that chose the case.
    default: cut.in_flight_bits = static_cast<uint8_t>(r >> 8); break;
  }
  // Later bytes out of order for a quarter of the programs and half of the erases.
  uint64_t s = next();
  // A scatter seed of 0 means no scattering, so the lowest bit is set to keep a drawn seed from
  // being 0.
  if (s % 4 == 0 || (kind == host::kFlashErase && s % 4 == 1)) cut.scatter_seed = next() | 1;
  return cut;
}

std::string DescribeCut(const host::CutPattern& cut) {
  std::ostringstream s;
  // The cast is needed because a uint8_t would be streamed as a character. The stream stays in
  // hex, which also formats the scatter seed below.
  s << cut.keep_bytes << " bytes kept, bits 0x" << std::hex << unsigned{cut.in_flight_bits}
    << " of the next";
  if (cut.scatter_seed != 0) s << ", later bytes out of order (seed 0x" << cut.scatter_seed << ")";
  return s.str();
}

// Holds the GUID as raw bytes, which can be ordered in maps and sets as EFI_GUID itself cannot.
// GuidOf copies them back.
Key KeyOf(const std::u16string& name, const EFI_GUID& guid) {
  GuidBytes bytes;
  std::memcpy(bytes.data(), &guid, 16);
  return {name, bytes};
}

std::string Describe(const Key& key) {
  std::string name;
  for (char16_t c : key.first) name += c < 0x80 ? static_cast<char>(c) : '?';
  EFI_GUID guid = GuidOf(key);
  // The GUID text has 36 characters and a terminator, so it fits in 40.
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return "\"" + name + "\" (" + text + ")";
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> data(size);
  uint32_t x = 0x9E3779B9u * (seed + 1u);
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the byte is taken from bits
    // 16 to 23.
    b = static_cast<uint8_t>(x >> 16);
  }
  return data;
}

void Rig::Set(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
              const std::vector<uint8_t>& data) {
  EFI_STATUS status = client().SetVariable(name, guid, attributes, data);
  // A failed ASSERT leaves only this function; the calling setup or action carries on unless it
  // checks for the failure itself.
  ASSERT_EQ(status, EFI_SUCCESS) << Describe(KeyOf(name, guid)) << ": " << StatusText(status);
}

Variables Rig::ReadAll() {
  Variables vars;
  for (const host::NextName& next : client().AllNames()) {
    host::VariableValue value = client().GetVariable(next.name, next.guid, kValueCapacity);
    Key key = KeyOf(next.name, next.guid);
    if (value.status != EFI_SUCCESS) {
      // Listed but unreadable: recorded so that the comparison fails on it.
      vars[key] = {0xFFFFFFFFu, {}};
      continue;
    }
    vars[key] = {value.attributes, value.data};
  }
  return vars;
}

AreaPair FindAreas(Rig& rig) {
  const host::MachineConfig& config = rig.config();
  const uint8_t* flash = rig.flash().data();
  AreaPair pair{config.nvram_offset, config.spare_offset};
  // The areas swap roles only if the spare alone is marked in service. When both are, or neither
  // is, the configured order stands.
  if (config.spare_offset && flash[*config.spare_offset + kStateOffset] == kStoredInService &&
      flash[config.nvram_offset + kStateOffset] != kStoredInService) {
    pair = {*config.spare_offset, config.nvram_offset};
  }
  return pair;
}

RunOptions OptionsFromEnvironment() {
  RunOptions options;
  const char* full = std::getenv("CRASH_FULL");
  // Any value except an empty one or "0" asks for the full run.
  options.full = full != nullptr && std::string(full) != "0" && std::string(full) != "";
  const char* seed = std::getenv("CRASH_SEED");
  // Base 0 accepts decimal, 0x hex and octal with a leading 0. Without the variable the clock
  // picks a seed below 1000003, which the summary prints so that the run can be repeated.
  options.seed = seed != nullptr
                     ? std::strtoull(seed, nullptr, 0)
                     : static_cast<uint64_t>(
                           std::chrono::steady_clock::now().time_since_epoch().count()) %
                           1000003u;
  return options;
}

Report RunScenario(const Scenario& scenario, const RunOptions& options) {
  Report report;
  Checker checker(scenario, report);
  Rig rig(scenario.config);
  scenario.setup(rig);
  Variables before;
  // If the setup left the machine running, the world before is read now, before the outside
  // change; otherwise it stays empty.
  if (scenario.action_boots && rig.machine().booted()) before = rig.ReadAll();
  rig.Reset();
  // An action that is a boot finds the outside change already made.
  if (scenario.action_boots && scenario.prepare) scenario.prepare(rig);
  // The setup has already run under the first configuration, and the boots from here on use the
  // changed one.
  if (scenario.action_config) scenario.action_config(rig.machine().config());
  const host::FlashSnapshot start = rig.flash().Snapshot();
  rig.flash().ClearProgramFaults();

  // The world before: the variables as a boot finds them after anything the outside did.
  if (!scenario.action_boots) {
    if (!StartRun(rig, scenario)) {
      checker.Fail("start", "the starting flash does not boot");
      return report;
    }
    rig.Reset();
    if (rig.Boot() != EFI_SUCCESS) {
      checker.Fail("start", "the starting flash does not boot after the outside change");
      return report;
    }
    before = rig.ReadAll();
    rig.Reset();
  }

  // One run without a cut lists the action's writes and gives the world after.
  rig.flash().Restore(start);
  if (!StartRun(rig, scenario)) {
    checker.Fail("start", "the starting flash does not boot");
    return report;
  }
  // Logging starts only after StartRun, so writes of the boot and of the outside change get no
  // index. The cut below is armed at the same point, which keeps the two numberings in step.
  rig.flash().LogWrites(true);
  scenario.action(rig);
  const std::vector<host::FlashWriteOp> writes = rig.flash().write_log();
  rig.flash().LogWrites(false);
  checker.CheckNoZeroToOne(rig, "the uncut action");
  rig.Reset();
  if (rig.Boot() != EFI_SUCCESS) {
    checker.Fail("start", "the flash after the uncut action does not boot");
    return report;
  }
  const Variables after = rig.ReadAll();
  rig.Reset();
  // With equal worlds the cuts could not show whether the action had any effect, so the scenario
  // itself is reported.
  if (before == after) checker.Fail("start", "the action changes no variable");
  if (std::getenv("CRASH_VERBOSE") != nullptr) PrintWorlds(before, after);

  // Without an erase this stays at writes.size(), a number no firing cut reaches, and no loss is
  // allowed.
  size_t firstErase = writes.size();
  for (size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].kind == host::kFlashErase) {
      firstErase = i;
      break;
    }
  }

  const std::vector<CutPoint> points = CutPointsOf(writes, options.seed);
  report.writes = writes.size();
  report.cut_points = points.size();
  const size_t stride = options.full ? 1 : scenario.stride;
  const size_t doubleStride = options.full ? 1 : scenario.double_cut_stride;
  Expectation expect;
  expect.worlds = {&before, &after};
  NoteTouched(before, after, &expect);

  size_t round = 0;
  for (size_t index : Select(points.size(), stride, options.seed)) {
    const CutPoint& cut = points[index];
    const std::string where = Where(writes, cut);
    const bool cutFires = cut.op < writes.size();
    rig.flash().Restore(start);
    rig.flash().ClearProgramFaults();
    if (!StartRun(rig, scenario)) {
      checker.Fail(where, "the starting flash does not boot");
      continue;
    }
    if (cutFires) rig.flash().CutPowerAtOperation(cut.op + 1, cut.cut, host::kFlashWrites);
    scenario.action(rig);
    // Read before ClearInjection, and cleared before the recovery, so that an injection that did
    // not fire cannot cut the recovery's writes instead.
    bool fired = rig.flash().injection_fired();
    rig.flash().ClearInjection();
    rig.Reset();
    ++report.tried;
    // A cut that never fired means the writes differ from the log, so the state that where
    // describes was not produced and is not judged.
    if (cutFires && !fired) {
      checker.Fail(where, "the action did not reach that write again (not deterministic)");
      continue;
    }
    checker.CheckNoZeroToOne(rig, where);

    Expectation here = expect;
    // With the writes program, erase, program, firstErase is 1: a cut in write 0 must lose
    // nothing, while cuts in writes 1 and 2 may.
    here.loss_allowed = scenario.in_place_rewrite && cutFires && cut.op >= firstErase;
    // Taken before Recover, which writes to the flash; the second cuts need the state exactly as
    // the first cut left it.
    const host::FlashSnapshot cutFlash = rig.flash().Snapshot();
    bool lost = false;
    checker.Recover(rig, here, ProbeValue(++round, index), where, &lost);
    rig.Reset();
    if (lost) ++report.loss_points;

    if (!scenario.double_cut || !cutFires) continue;
    // The recovery itself (the boot and the next write) is cut at each of its own writes.
    const Value firstProbe = ProbeValue(++round, index);
    rig.flash().Restore(cutFlash);
    rig.flash().LogWrites(true);
    // This must be the same sequence as in the loop below, boot and then first probe, or the
    // logged indices would point at other writes.
    if (rig.Boot() == EFI_SUCCESS) {
      rig.client().SetVariable(kProbeName, kVendor, firstProbe.attributes, firstProbe.data);
    }
    const std::vector<host::FlashWriteOp> recoveryWrites = rig.flash().write_log();
    rig.flash().LogWrites(false);
    rig.Reset();
    const std::vector<CutPoint> second = CutPointsOf(recoveryWrites, options.seed + index);
    // The uncut point is left out, as Recover has already covered an uninterrupted recovery. A
    // recovery that wrote nothing has only that point, and the loop does not run.
    for (size_t j : Select(second.size() - 1, doubleStride, options.seed + index)) {
      const CutPoint& cut2 = second[j];
      const std::string where2 = where + ", then in the recovery at " + Where(recoveryWrites, cut2);
      rig.flash().Restore(cutFlash);
      rig.flash().ClearProgramFaults();
      // Armed before the boot, unlike the first cut, because the boot's own writes are among the
      // targets.
      rig.flash().CutPowerAtOperation(cut2.op + 1, cut2.cut, host::kFlashWrites);
      if (rig.Boot() == EFI_SUCCESS) {
        rig.client().SetVariable(kProbeName, kVendor, firstProbe.attributes, firstProbe.data);
      }
      bool fired2 = rig.flash().injection_fired();
      rig.flash().ClearInjection();
      rig.Reset();
      ++report.double_tried;
      if (!fired2) {
        checker.Fail(where2, "the recovery did not reach that write again (not deterministic)");
        continue;
      }
      checker.CheckNoZeroToOne(rig, where2);
      Expectation again = here;
      // The cut may have struck before or after the probe was stored, so both outcomes are
      // accepted. Everything else, including an allowed loss, carries over from the first cut.
      again.earlier_probe = firstProbe;
      bool lost2 = false;
      // Losses seen here are not added to loss_points, which counts first cuts only.
      checker.Recover(rig, again, ProbeValue(++round, index), where2, &lost2);
      rig.Reset();
    }
  }

  std::ostringstream summary;
  summary << "crash scenario \"" << scenario.name << "\": " << report.writes
          << " flash writes, " << report.cut_points << " cut points, tried " << report.tried;
  if (scenario.double_cut) summary << " + " << report.double_tried << " second cuts in recovery";
  summary << (stride > 1 ? " (stride " + std::to_string(stride) + ")" : " (all)")
          << ", seed " << options.seed << ", " << checker.failures() << " invariant failures";
  if (scenario.in_place_rewrite) {
    summary << "; in-place rewrite without a spare area lost variables at " << report.loss_points
            << " cut points";
  }
  std::printf("%s\n", summary.str().c_str());
  std::fflush(stdout);
  return report;
}

}  // namespace crash
