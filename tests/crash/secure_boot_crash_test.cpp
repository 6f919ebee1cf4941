// Power cuts inside the secure-boot write paths: a time-based append to db, a dbx update that needs
// a reclaim, and the enrolment of PK with the mode change it brings. After every cut the machine
// boots, the mode variables agree with PK and the persistent mode, every database holds its old or
// its new value and nothing in between, and the interrupted update can be applied again.
// A bounded run tries a spread of the cut points (from a printed seed); CRASH_FULL=1 (or
// scripts/crash-test --full) tries them all, CRASH_SEED=n repeats a bounded run.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "crash_harness.h"
#include "tests/secureboot/secure_boot_rig.h"

namespace crash {
namespace {

using sbtest::Bytes;
using sbtest::Mode;
using sbtest::SecureBootMachine;

constexpr size_t kBoundedRuns = 48;
constexpr size_t kFailuresShown = 10;

struct SecureBootScenario {
  std::string name;
  // Leaves the flash the scenario starts from (the machine booted).
  std::function<void(SecureBootMachine&)> setup;
  // The write under test.
  std::function<void(SecureBootMachine&)> action;
  // After the boot that follows a cut: "" or what is wrong.
  std::function<std::string(SecureBootMachine&)> judge;
  // Applies the interrupted update again: "" or what is wrong.
  std::function<std::string(SecureBootMachine&)> finish;
  // The modes the machine may come up in after a cut: the one before the write and the one it
  // leads to (empty: any mode that agrees with PK).
  std::vector<Mode> modes;
};

std::string SizeText(const std::optional<Bytes>& value) {
  if (!value) return "absent";
  std::ostringstream s;
  s << value->size() << " bytes";
  return s.str();
}

// An unsigned append to db (the descriptor without certificate data).
Bytes UnsignedDbAppend(const Bytes& payload) {
  Bytes out(16, 0);
  out[0] = 0xE9;  // 2025-01-31
  out[1] = 0x07;
  out[2] = 1;
  out[3] = 31;
  const uint8_t header[] = {24, 0, 0, 0, 0x00, 0x02, 0xF1, 0x0E};
  out.insert(out.end(), std::begin(header), std::end(header));
  const uint8_t* guid = reinterpret_cast<const uint8_t*>(&EFI_CERT_TYPE_PKCS7_GUID);
  out.insert(out.end(), guid, guid + sizeof(EFI_GUID));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The mode the machine reads is the one it enforces: with PK enrolled an unsigned db append is
// refused.
std::string JudgeEnforcement(SecureBootMachine& m, Mode mode) {
  if (mode != Mode::User && mode != Mode::Deployed) return "";
  const Bytes someList = m.Get(u"PK", EFI_GLOBAL_VARIABLE).value_or(Bytes{});
  EFI_STATUS status = m.Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, sbtest::kTimeAuthAppend,
                            UnsignedDbAppend(someList));
  if (status == EFI_SECURITY_VIOLATION) return "";
  return std::string("an unsigned db append answers ") + sbtest::StatusText(status) + " in " +
         sbtest::ModeName(mode) + " mode";
}

// The persistent mode, PK and the mode variables tell one story, and SecureBoot is the one the
// mode of this boot gives.
std::string JudgeMode(SecureBootMachine& m, const std::vector<Mode>& allowed = {}) {
  std::optional<Bytes> stored = m.Get(u"DeploymentModeNv", DeploymentModeNvGuid);
  const bool pk = m.Read(u"PK", EFI_GLOBAL_VARIABLE).status == EFI_SUCCESS;
  // A platform whose mode was never stored is in User mode with PK and in Setup mode without.
  const Mode implied = pk ? Mode::User : Mode::Setup;
  uint8_t mode = stored && !stored->empty() ? (*stored)[0] : static_cast<uint8_t>(implied);
  if (stored && stored->size() != 1) return "DeploymentModeNv holds " + SizeText(stored);
  if (m.platform().counterpart().ReadMain(u"DeploymentModeNv", DeploymentModeNvGuid) != stored) {
    return "the non-SMM copy of DeploymentModeNv differs from the store's";
  }
  if (mode > 3) return "DeploymentModeNv reads " + std::to_string(mode);
  const Mode m0 = static_cast<Mode>(mode);
  const bool pkExpected = m0 == Mode::User || m0 == Mode::Deployed;
  if (pk != pkExpected) {
    return std::string("PK is ") + (pk ? "enrolled" : "absent") + " while the persistent mode is " +
           sbtest::ModeName(m0);
  }
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), m0) == allowed.end()) {
    return std::string("the machine comes up in ") + sbtest::ModeName(m0) +
           " mode, neither the old nor the new one";
  }
  const sbtest::ModeRow row = sbtest::RowOf(m0);
  const struct {
    const char16_t* name;
    uint8_t want;
  } checks[] = {{u"SetupMode", row.setup_mode},
                {u"AuditMode", row.audit_mode},
                {u"DeployedMode", row.deployed_mode},
                {u"SecureBoot", row.secure_boot}};
  for (const auto& c : checks) {
    std::optional<Bytes> v = m.Get(c.name, EFI_GLOBAL_VARIABLE);
    if (!v || *v != Bytes{c.want}) {
      std::string name(c.name, c.name + std::char_traits<char16_t>::length(c.name));
      return name + " reads " + (v && v->size() == 1 ? std::to_string((*v)[0]) : SizeText(v)) +
             " in " + sbtest::ModeName(m0) + " mode";
    }
  }
  return JudgeEnforcement(m, m0);
}

// The variable holds exactly one of the allowed values.
std::string JudgeValue(SecureBootMachine& m, const std::u16string& name, const EFI_GUID& guid,
                       const std::vector<std::optional<Bytes>>& allowed) {
  std::optional<Bytes> now = m.Get(name, guid);
  if (std::find(allowed.begin(), allowed.end(), now) != allowed.end()) return "";
  std::string text(name.begin(), name.end());
  return text + " holds " + SizeText(now) + ", neither its old nor its new value";
}

std::string First(std::initializer_list<std::string> problems) {
  for (const std::string& p : problems) {
    if (!p.empty()) return p;
  }
  return "";
}

struct Cut {
  size_t op;         // the write of the action it falls in; == writes: no cut
  uint64_t keep;     // bytes of that write that land
  uint64_t variant;  // which of the bit patterns drawn for that point
  host::CutPattern Pattern(const std::vector<host::FlashWriteOp>& writes, uint64_t seed) const {
    return CutPatternFor(seed + variant * 0x632BE59BD9B4E019ull, op, keep, writes[op].kind);
  }
};

// Bounded: 0, 1, half and all but one of each write's bytes land whole, the next one on bits drawn
// from the seed. Full: every prefix of the writes up to kEveryPrefixUpTo bytes (the mode bytes,
// record headers and links), each with kFullBitPatterns drawings of the byte in flight.
constexpr uint64_t kEveryPrefixUpTo = 64;
constexpr uint64_t kFullBitPatterns = 4;

std::vector<Cut> CutsOf(const std::vector<host::FlashWriteOp>& writes, bool full) {
  std::vector<Cut> cuts;
  for (size_t i = 0; i < writes.size(); ++i) {
    const uint64_t n = writes[i].length;
    std::vector<uint64_t> keeps = {0, 1, n / 2, n - 1};
    if (full && n <= kEveryPrefixUpTo) {
      keeps.clear();
      for (uint64_t keep = 0; keep < n; ++keep) keeps.push_back(keep);
    }
    std::sort(keeps.begin(), keeps.end());
    keeps.erase(std::unique(keeps.begin(), keeps.end()), keeps.end());
    for (uint64_t keep : keeps) {
      if (keep != 0 && keep >= n) continue;
      for (uint64_t v = 0; v < (full ? kFullBitPatterns : 1); ++v) cuts.push_back({i, keep, v});
    }
  }
  cuts.push_back({writes.size(), 0, 0});
  return cuts;
}

std::string Where(const std::vector<host::FlashWriteOp>& writes, const Cut& cut, uint64_t seed) {
  std::ostringstream s;
  if (cut.op == writes.size()) return "no cut";
  s << "write " << cut.op << "/" << writes.size() << " ("
    << (writes[cut.op].kind == host::kFlashErase ? "erase" : "program") << " 0x" << std::hex
    << writes[cut.op].offset << "+0x" << writes[cut.op].length << std::dec << ", "
    << DescribeCut(cut.Pattern(writes, seed)) << ")";
  return s.str();
}

void RunSecureBootScenario(const SecureBootScenario& scenario) {
  const RunOptions options = OptionsFromEnvironment();
  SecureBootMachine m;
  scenario.setup(m);
  if (::testing::Test::HasFatalFailure()) return;
  m.Reset();
  const host::FlashSnapshot start = m.flash().Snapshot();

  // One uncut run lists the action's flash writes.
  m.Boot();
  m.flash().LogWrites(true);
  scenario.action(m);
  const std::vector<host::FlashWriteOp> writes = m.flash().write_log();
  m.flash().LogWrites(false);
  m.Reset();
  ASSERT_FALSE(writes.empty()) << scenario.name << ": the action writes nothing";

  const std::vector<Cut> cuts = CutsOf(writes, options.full);
  const size_t stride = options.full ? 1 : std::max<size_t>(1, (cuts.size() + kBoundedRuns - 1) / kBoundedRuns);
  std::vector<std::string> failures;
  size_t tried = 0;
  for (size_t i = 0; i < cuts.size(); ++i) {
    if (stride > 1 && i != 0 && i + 1 != cuts.size() && (i + options.seed) % stride != 0) continue;
    const Cut& cut = cuts[i];
    const std::string where = Where(writes, cut, options.seed);
    m.flash().Restore(start);
    m.flash().ClearProgramFaults();
    m.Boot();
    // Inside a byte, as NOR flash loses power: the seed picks the bits of the byte in flight.
    if (cut.op < writes.size()) {
      m.flash().CutPowerAtOperation(cut.op + 1, cut.Pattern(writes, options.seed),
                                    host::kFlashWrites);
    }
    scenario.action(m);
    const bool fired = m.flash().injection_fired();
    m.flash().ClearInjection();
    m.Reset();
    ++tried;
    std::string problem;
    if (cut.op < writes.size() && !fired) problem = "the action did not reach that write again";
    for (const host::DriverResult& r : problem.empty() ? m.TryBoot() : std::vector<host::DriverResult>{}) {
      if (r.status != EFI_SUCCESS) problem = r.name + " does not start: " + sbtest::StatusText(r.status);
    }
    if (problem.empty()) problem = First({JudgeMode(m, scenario.modes), scenario.judge(m)});
    if (problem.empty()) problem = scenario.finish(m);
    if (problem.empty()) {
      m.Reset();
      m.Boot();
      problem = JudgeMode(m);
      if (!problem.empty()) problem = "after finishing the update and a reboot: " + problem;
    }
    if (problem.empty() && !m.flash().program_faults().empty()) problem = "a program asked for a 0 -> 1 change";
    m.Reset();
    if (!problem.empty()) failures.push_back(scenario.name + ", cut at " + where + ": " + problem);
  }
  std::printf("crash scenario \"%s\": %zu flash writes, %zu cut points, tried %zu%s, seed %llu, %zu failures\n",
              scenario.name.c_str(), writes.size(), cuts.size(), tried,
              stride > 1 ? (" (stride " + std::to_string(stride) + ")").c_str() : " (all)",
              static_cast<unsigned long long>(options.seed), failures.size());
  for (size_t i = 0; i < failures.size() && i < kFailuresShown; ++i) ADD_FAILURE() << failures[i];
  EXPECT_TRUE(failures.empty()) << failures.size() << " cut points broke an invariant";
}

// The platform owner's keys: PK, KEK signed by PK, db signed by KEK, from a machine in Setup mode.
struct OwnerKeys {
  Bytes pk, kek, db, db2;
  Bytes pkUpdate, db2Append;
};

OwnerKeys MakeOwnerKeys(sbtest::Efitools& peer) {
  OwnerKeys k;
  k.pk = peer.SigList("pk");
  k.kek = peer.SigList("kek");
  k.db = peer.SigList("db");
  k.db2 = peer.SigList("db2");
  k.pkUpdate = peer.Sign("PK", k.pk, "pk", "2025-01-01 10:00:00");
  k.db2Append = peer.Sign("db", k.db2, "kek", "2025-01-05 10:00:00", /*append=*/true);
  return k;
}

TEST(SecureBootCrash, TimeBasedAppendToDb) {
  sbtest::Efitools peer;
  const OwnerKeys k = MakeOwnerKeys(peer);
  Bytes both = k.db;
  both.insert(both.end(), k.db2.begin(), k.db2.end());
  const Bytes kekUpdate = peer.Sign("KEK", k.kek, "pk", "2025-01-02 10:00:00");
  const Bytes dbUpdate = peer.Sign("db", k.db, "kek", "2025-01-03 10:00:00");
  SecureBootScenario s;
  s.name = "secure boot: time-based append to db";
  s.setup = [&](SecureBootMachine& m) {
    m.BootFactorySetupMode();
    ASSERT_EQ(m.Set(u"PK", EFI_GLOBAL_VARIABLE, sbtest::kTimeAuth, k.pkUpdate), EFI_SUCCESS);
    ASSERT_EQ(m.Set(u"KEK", EFI_GLOBAL_VARIABLE, sbtest::kTimeAuth, kekUpdate), EFI_SUCCESS);
    ASSERT_EQ(m.Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, sbtest::kTimeAuth, dbUpdate), EFI_SUCCESS);
  };
  s.action = [&](SecureBootMachine& m) {
    (void)m.Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, sbtest::kTimeAuthAppend, k.db2Append);
  };
  s.judge = [&](SecureBootMachine& m) {
    return First({JudgeValue(m, u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, {k.db, both}),
                  JudgeValue(m, u"KEK", EFI_GLOBAL_VARIABLE, {k.kek}),
                  JudgeValue(m, u"PK", EFI_GLOBAL_VARIABLE, {k.pk})});
  };
  s.finish = [&](SecureBootMachine& m) -> std::string {
    EFI_STATUS status = m.Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, sbtest::kTimeAuthAppend, k.db2Append);
    if (status != EFI_SUCCESS) return "the append again answers " + sbtest::StatusText(status);
    // The stored time stamp is the append's: an update dated between the two is refused.
    status = m.Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, sbtest::kTimeAuth, dbUpdate);
    if (status != EFI_SECURITY_VIOLATION) return "a replay of the db update answers " + sbtest::StatusText(status);
    return JudgeValue(m, u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, {both});
  };
  RunSecureBootScenario(s);
}

// Updates a filler variable until the next dbx update needs a reclaim, and leaves the flash as it
// was just before that update.
void FillUntilTheUpdateNeedsAReclaim(SecureBootMachine& m, const Bytes& update) {
  for (uint8_t round = 0; round < 60; ++round) {
    const host::FlashSnapshot before = m.flash().Snapshot();
    const uint64_t erases = m.flash().counters().erases;
    (void)m.Set(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, sbtest::kTimeAuthAppend, update);
    const bool reclaimed = m.flash().counters().erases != erases;
    m.flash().Restore(before);
    m.Reset();
    m.Boot();
    if (reclaimed) return;
    ASSERT_EQ(m.Set(u"Filler", kVendor, kNvBsRt, Pattern(0x2000, round)), EFI_SUCCESS);
  }
  FAIL() << "the dbx update never needed a reclaim";
}

TEST(SecureBootCrash, DbxUpdateThatNeedsAReclaim) {
  sbtest::Efitools peer;
  const std::string when = "2025-03-10 02:53:39";
  auto file = [](const std::string& name) { return sbtest::ReadFile(sbtest::DataPath(name)); };
  const Bytes kek = file("realworld/ovmf-ms-vars/KEK.esl");
  const Bytes dbx = file("realworld/ovmf-ms-vars/dbx.esl");
  const Bytes update = file("realworld/secureboot-objects/auth/dbx_x64_latest.auth");
  ASSERT_FALSE(kek.empty() || dbx.empty() || update.empty());
  const Bytes pk = peer.SigList(peer.Pem(sbtest::DataPath("realworld/secureboot-objects/certs/pk_redhat_pk1_from_p7.der")));
  std::optional<Bytes> after;  // what the update leaves, from a run that is not cut
  std::optional<Bytes> filler;
  SecureBootScenario s;
  s.name = "secure boot: dbx update that needs a reclaim";
  s.setup = [&](SecureBootMachine& m) {
    m.BootFactorySetupMode();
    ASSERT_EQ(m.Set(u"KEK", EFI_GLOBAL_VARIABLE, sbtest::kTimeAuth, peer.Sign("KEK", kek, "pk", when)), EFI_SUCCESS);
    ASSERT_EQ(m.Set(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, sbtest::kTimeAuth, peer.Sign("dbx", dbx, "pk", when)),
              EFI_SUCCESS);
    ASSERT_EQ(m.Set(u"PK", EFI_GLOBAL_VARIABLE, sbtest::kTimeAuth, peer.Sign("PK", pk, "pk", when)), EFI_SUCCESS);
    FillUntilTheUpdateNeedsAReclaim(m, update);
    if (::testing::Test::HasFatalFailure()) return;
    filler = m.Get(u"Filler", kVendor);
    const host::FlashSnapshot before = m.flash().Snapshot();
    const uint64_t erases = m.flash().counters().erases;
    ASSERT_EQ(m.Set(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, sbtest::kTimeAuthAppend, update), EFI_SUCCESS);
    ASSERT_NE(m.flash().counters().erases, erases) << "the update did not reclaim";
    after = m.Get(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID);
    m.flash().Restore(before);
    m.Reset();
    m.Boot();
  };
  s.action = [&](SecureBootMachine& m) {
    (void)m.Set(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, sbtest::kTimeAuthAppend, update);
  };
  s.judge = [&](SecureBootMachine& m) {
    return First({JudgeValue(m, u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, {dbx, after}),
                  JudgeValue(m, u"KEK", EFI_GLOBAL_VARIABLE, {kek}),
                  JudgeValue(m, u"PK", EFI_GLOBAL_VARIABLE, {pk}),
                  JudgeValue(m, u"Filler", kVendor, {filler})});
  };
  s.finish = [&](SecureBootMachine& m) -> std::string {
    EFI_STATUS status = m.Set(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, sbtest::kTimeAuthAppend, update);
    if (status != EFI_SUCCESS) return "the update again answers " + sbtest::StatusText(status);
    return JudgeValue(m, u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, {after});
  };
  RunSecureBootScenario(s);
}

TEST(SecureBootCrash, PkEnrolmentWithItsModeChange) {
  sbtest::Efitools peer;
  const OwnerKeys k = MakeOwnerKeys(peer);
  SecureBootScenario s;
  s.name = "secure boot: PK enrolment in Setup mode";
  s.setup = [&](SecureBootMachine& m) {
    m.BootFactorySetupMode();
    ASSERT_EQ(m.Set(u"KEK", EFI_GLOBAL_VARIABLE, sbtest::kTimeAuth,
                    peer.Sign("KEK", k.kek, "pk", "2025-01-02 10:00:00")),
              EFI_SUCCESS);
  };
  s.action = [&](SecureBootMachine& m) {
    (void)m.Set(u"PK", EFI_GLOBAL_VARIABLE, sbtest::kTimeAuth, k.pkUpdate);
  };
  s.judge = [&](SecureBootMachine& m) {
    return First({JudgeValue(m, u"PK", EFI_GLOBAL_VARIABLE, {std::nullopt, k.pk}),
                  JudgeValue(m, u"KEK", EFI_GLOBAL_VARIABLE, {k.kek})});
  };
  s.finish = [&](SecureBootMachine& m) -> std::string {
    if (!m.Get(u"PK", EFI_GLOBAL_VARIABLE)) {
      EFI_STATUS status = m.Set(u"PK", EFI_GLOBAL_VARIABLE, sbtest::kTimeAuth, k.pkUpdate);
      if (status != EFI_SUCCESS) return "the enrolment again answers " + sbtest::StatusText(status);
    }
    if (m.Byte(u"SetupMode") != 0) return "still in Setup mode after the enrolment";
    return "";
  };
  RunSecureBootScenario(s);
}

Bytes ByteValue(uint8_t value) { return Bytes{value}; }

EFI_STATUS SetModeByte(SecureBootMachine& m, const std::u16string& name, uint8_t value) {
  return m.Set(name, EFI_GLOBAL_VARIABLE, kBsRt, ByteValue(value));
}

void EnterUserMode(SecureBootMachine& m, const OwnerKeys& k) {
  m.BootFactorySetupMode();
  ASSERT_EQ(m.Set(u"PK", EFI_GLOBAL_VARIABLE, sbtest::kTimeAuth, k.pkUpdate), EFI_SUCCESS);
}

void EnterDeployed(SecureBootMachine& m, const OwnerKeys& k) {
  EnterUserMode(m, k);
  ASSERT_EQ(SetModeByte(m, u"DeployedMode", 1), EFI_SUCCESS);
}

// A db write under the override (platform authorization and SecureBootSetup asking for it) in User
// mode: VendorKeys says the keys are no longer the vendor's. After every cut, a db that changed has
// VendorKeysNv and VendorKeys 0 (a cut may clear them before the keys change, never after).
TEST(SecureBootCrash, DbWriteUnderTheOverrideClearsVendorKeysFirst) {
  sbtest::Efitools peer;
  const OwnerKeys k = MakeOwnerKeys(peer);
  const Bytes unsignedDb = UnsignedDbAppend(k.db2);
  SecureBootScenario s;
  s.name = "secure boot: db written under the override";
  s.modes = {Mode::User};
  s.setup = [&](SecureBootMachine& m) {
    EnterUserMode(m, k);
    ASSERT_EQ(m.Set(u"SecureBootSetup", SecureBootSetupGuid, kNvBs, {0, 1, 0, 0, 4, 4, 4}), EFI_SUCCESS);
    ASSERT_EQ(m.Byte(u"VendorKeys"), 1);
  };
  s.action = [&](SecureBootMachine& m) {
    m.platform().authorization().Grant(true);
    (void)m.Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, sbtest::kTimeAuthAppend, unsignedDb);
  };
  s.judge = [&](SecureBootMachine& m) -> std::string {
    std::string problem = JudgeValue(m, u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, {std::nullopt, k.db2});
    if (!problem.empty()) return problem;
    const std::optional<Bytes> nv = m.Get(u"VendorKeysNv", VendorKeysNvGuid);
    const std::optional<Bytes> published = m.Get(u"VendorKeys", EFI_GLOBAL_VARIABLE);
    const uint8_t flag = nv && !nv->empty() ? (*nv)[0] : 1;
    if (!published || *published != Bytes{flag}) return "VendorKeys does not read what VendorKeysNv says";
    if (m.Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID) && flag != 0) {
      return "db changed under the override and VendorKeys still reads 1";
    }
    return "";
  };
  s.finish = [&](SecureBootMachine& m) -> std::string {
    m.platform().authorization().Grant(true);
    EFI_STATUS status = m.Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, sbtest::kTimeAuthAppend, unsignedDb);
    if (status != EFI_SUCCESS) return "the write again answers " + sbtest::StatusText(status);
    if (m.Byte(u"VendorKeys") != 0) return "VendorKeys reads 1 after the keys changed";
    return "";
  };
  RunSecureBootScenario(s);
}

// The mode changes: every cut leaves the machine in the mode before the write or in the one the
// write leads to, with PK, the persistent mode, the mode variables and what is enforced agreeing.
struct ModeChangeCase {
  std::string name;
  std::vector<Mode> modes;  // before, after
  std::function<void(SecureBootMachine&, const OwnerKeys&)> setup;
  std::function<EFI_STATUS(SecureBootMachine&, const OwnerKeys&)> action;
};

std::vector<ModeChangeCase> ModeChangeCases(sbtest::Efitools& peer) {
  const Bytes pkDelete = peer.Sign("PK", {}, "pk", "2025-02-01 10:00:00");
  return {
      {"PK deleted, signed by PK, after its enrolment on a fresh platform",
       {Mode::User, Mode::Setup},
       [](SecureBootMachine& m, const OwnerKeys& k) {
         m.Boot();
         ASSERT_EQ(m.Set(u"PK", EFI_GLOBAL_VARIABLE, sbtest::kTimeAuth, k.pkUpdate), EFI_SUCCESS);
       },
       [pkDelete](SecureBootMachine& m, const OwnerKeys&) {
         return m.Set(u"PK", EFI_GLOBAL_VARIABLE, sbtest::kTimeAuth, pkDelete);
       }},
      {"PK deleted, signed by PK, in User mode", {Mode::User, Mode::Setup}, EnterUserMode,
       [pkDelete](SecureBootMachine& m, const OwnerKeys&) {
         return m.Set(u"PK", EFI_GLOBAL_VARIABLE, sbtest::kTimeAuth, pkDelete);
       }},
      {"PK deleted, signed by PK, in Deployed mode", {Mode::Deployed, Mode::Setup}, EnterDeployed,
       [pkDelete](SecureBootMachine& m, const OwnerKeys&) {
         return m.Set(u"PK", EFI_GLOBAL_VARIABLE, sbtest::kTimeAuth, pkDelete);
       }},
      {"AuditMode set to 1 in User mode", {Mode::User, Mode::Audit}, EnterUserMode,
       [](SecureBootMachine& m, const OwnerKeys&) { return SetModeByte(m, u"AuditMode", 1); }},
      {"AuditMode set to 1 in Setup mode", {Mode::Setup, Mode::Audit},
       [](SecureBootMachine& m, const OwnerKeys&) { m.BootFactorySetupMode(); },
       [](SecureBootMachine& m, const OwnerKeys&) { return SetModeByte(m, u"AuditMode", 1); }},
      {"PK enrolled in Audit mode", {Mode::Audit, Mode::Deployed},
       [](SecureBootMachine& m, const OwnerKeys&) {
         m.BootFactorySetupMode();
         ASSERT_EQ(SetModeByte(m, u"AuditMode", 1), EFI_SUCCESS);
       },
       [](SecureBootMachine& m, const OwnerKeys& k) {
         return m.Set(u"PK", EFI_GLOBAL_VARIABLE, sbtest::kTimeAuth, k.pkUpdate);
       }},
      {"DeployedMode set to 1 in User mode", {Mode::User, Mode::Deployed}, EnterUserMode,
       [](SecureBootMachine& m, const OwnerKeys&) { return SetModeByte(m, u"DeployedMode", 1); }},
      {"DeployedMode set to 0 in Deployed mode, authorized", {Mode::Deployed, Mode::User},
       EnterDeployed,
       [](SecureBootMachine& m, const OwnerKeys&) {
         m.platform().authorization().Grant(true);
         return SetModeByte(m, u"DeployedMode", 0);
       }},
  };
}

class ModeChangeCrash : public ::testing::TestWithParam<size_t> {};

TEST_P(ModeChangeCrash, EveryCutLeavesTheOldOrTheNewMode) {
  sbtest::Efitools peer;
  const OwnerKeys k = MakeOwnerKeys(peer);
  const std::vector<ModeChangeCase> cases = ModeChangeCases(peer);
  const ModeChangeCase& c = cases.at(GetParam());
  SecureBootScenario s;
  s.name = "secure boot: " + c.name;
  s.modes = c.modes;
  s.setup = [&](SecureBootMachine& m) {
    c.setup(m, k);
    if (::testing::Test::HasFatalFailure()) return;
    // The write leads where the case says when nothing cuts it.
    const host::FlashSnapshot before = m.flash().Snapshot();
    ASSERT_EQ(c.action(m, k), EFI_SUCCESS);
    m.Reset();
    m.Boot();
    ASSERT_EQ(JudgeMode(m, {c.modes.back()}), "");
    m.Reset();
    m.flash().Restore(before);
    m.Boot();
    ASSERT_EQ(JudgeMode(m, {c.modes.front()}), "");
  };
  s.action = [&](SecureBootMachine& m) { (void)c.action(m, k); };
  s.judge = [](SecureBootMachine&) { return std::string(); };
  // The write applied again (where the cut left the old mode) leads to the new mode, which the
  // next boot keeps.
  s.finish = [&](SecureBootMachine& m) -> std::string {
    if (!JudgeMode(m, {c.modes.back()}).empty()) {
      EFI_STATUS status = c.action(m, k);
      if (status != EFI_SUCCESS) return "the write again answers " + sbtest::StatusText(status);
    }
    m.Reset();
    m.Boot();
    const std::string problem = JudgeMode(m, {c.modes.back()});
    return problem.empty() ? "" : "after the write again and a reboot: " + problem;
  };
  RunSecureBootScenario(s);
}

INSTANTIATE_TEST_SUITE_P(SecureBootCrash, ModeChangeCrash, ::testing::Range<size_t>(0, 8));

}  // namespace
}  // namespace crash
