// The store update protocol as a firmware-update driver in SMM calls it: merging the variables
// that must survive into a new NVRAM image (with and without making it the store's content), and
// moving the store to new flash areas. Every refusal leaves flash and store as they were.
#include <cstring>

#include "nvram_area.h"
#include "store/update_protocol.h"
#include "system_fixture.h"

namespace system_test {
namespace {

using Key = std::pair<std::u16string, std::string>;
using nvram_area::GuidKey;
using nvram_area::Held;
using nvram_area::MakeArea;
using nvram_area::Plain;
using nvram_area::Variables;
using nvram_area::VariablesOf;

// SwitchAreas takes addresses while Load and the machine configuration take offsets into the part,
// so a test adds this base only for the protocol: offset 0x80000 becomes 0xFF080000.
constexpr uint64_t kFlashBase = 0xFF000000;
constexpr uint32_t kAreaSize = 0x40000;
// The first free offset behind the two starting areas, which occupy 0 to 0x40000 and 0x40000 to
// 0x80000.
constexpr uint64_t kNewPrimary = 0x80000;  // offsets of the update's areas in the flash part
constexpr uint64_t kNewSpare = 0xE0000;
// Two areas of this size fill the flash exactly from kNewPrimary on: 0x80000 + 2 * 0x60000 =
// 0x140000, the flash_size of UpdateMachine. The second one then starts at 0xE0000, which is
// kNewSpare. A larger value would run past the end of the part.
constexpr uint32_t kLargerSize = 0x60000;
constexpr uint32_t kDb = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                         EFI_VARIABLE_RUNTIME_ACCESS |
                         EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

host::MachineConfig UpdateMachine() {
  host::MachineConfig config;
  config.flash_base = kFlashBase;
  config.flash_size = 0x140000;
  return config;
}

std::vector<uint8_t> Value(const std::string& text) { return Bytes(text); }

// Starts each test from a booted machine with six known variables and keeps their state in old_.
// Refusal tests compare the store with old_ itself, success tests with Merged(), which is derived
// from it.
class UpdateProtocolTest : public ::testing::Test {
 protected:
  // The flash contents travel inside the configuration, so they have to be complete before the
  // machine is constructed. StartingMachine is static because it runs before any member exists.
  UpdateProtocolTest() : m(StartingMachine()) {}
  void SetUp() override {
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    host::CommClient& c = m.client();
    // The new volume brings its own Keep1 with another value and without runtime access, so a
    // merge shows which side wins.
    ASSERT_EQ(c.SetVariable(u"Keep1", PreserveAnyNameGuid, kNvBsRt, Value("old-keep1")),
              EFI_SUCCESS);
    ASSERT_EQ(c.SetVariable(u"Keep2", PreserveAnyNameGuid, kNvBs, Value("old-keep2")),
              EFI_SUCCESS);
    ASSERT_EQ(c.SetVariable(u"ConIn", EFI_GLOBAL_VARIABLE, kNvBsRt, Value("console")),
              EFI_SUCCESS);
    ASSERT_EQ(c.SetVariable(u"NetworkStackVar", NetworkStackVarGuid, kNvBsRt, {0}), EFI_SUCCESS);
    ASSERT_EQ(c.SetVariable(u"Drop", kVendor, kNvBsRt, Value("dropped by an update")),
              EFI_SUCCESS);
    // The second write of Keep2 leaves an outdated value behind the current one. Merged() expects
    // the later text, so a merge that picked up the first record would be noticed.
    ASSERT_EQ(c.SetVariable(u"Keep2", PreserveAnyNameGuid, kNvBs, Value("old-keep2, later")),
              EFI_SUCCESS);
    old_ = MainVariables();
    // Keep1, Keep2, ConIn, NetworkStackVar and Drop from the writes above, plus the db that was
    // already in the flash. Keep2 was written twice but counts once.
    ASSERT_EQ(old_.size(), 6u);
    const Key db = {u"db", GuidKey(EFI_IMAGE_SECURITY_DATABASE_GUID)};
    // Shows that the prepared authentication state survived the boot. Without this check a lost
    // timestamp would be in old_ and in Merged() alike, and the later comparisons would still
    // agree.
    ASSERT_EQ(old_[db].auth.Freshness, 0x5F5E1000u);
  }

  // The flash the store starts from: its area holds a signed db as the authenticated-write path
  // leaves it (key digest and timestamp in the record's extension), not yet in service.
  static host::MachineConfig StartingMachine() {
    host::MachineConfig config = UpdateMachine();
    std::vector<uint8_t> area = MakeArea(kAreaSize, {});
    VariableAuthInfo auth{};
    auth.AuthAttributes =
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
    auth.Freshness = 0x5F5E1000;
    // Each digest byte differs from its neighbour (0xC0, 0xC1, 0xC2 and so on), so a shifted or
    // shortened copy does not compare equal. Held compares the whole authentication structure byte
    // by byte.
    for (size_t i = 0; i < sizeof(auth.KeyDigest); ++i) {
      auth.KeyDigest[i] = static_cast<UINT8>(0xC0 + i);
    }
    const std::vector<uint8_t> value = Value("signature list");
    MemoryStoreOps ops;
    InitMemoryStoreOps(&ops, nullptr, nullptr);
    // The store works directly on the bytes of area, so the record written below lands in that
    // vector. It must therefore be copied into the flash image only after the write.
    VariableStore store =
        host::StoreOver(area.data(), area.size(), nvram_area::kRecordsStart, STORE_NV, &ops.Ops);
    ScanStoreEnd(&store);
    // EXPECT and not ASSERT, because a fatal GoogleTest assertion returns without a value and does
    // not compile in a function that returns a configuration.
    EXPECT_EQ(WriteNewRecord(&store, {.Name = u"db",
                                      .Guid = &EFI_IMAGE_SECURITY_DATABASE_GUID,
                                      .Attributes = kDb,
                                      .Data = value.data(),
                                      .DataSize = value.size(),
                                      .AuthInfo = &auth}),
              EFI_SUCCESS);
    // Everything outside the first area is 0xFF, the erased state of NOR flash. The prepared area
    // goes to offset 0, where the machine looks for its primary area.
    std::vector<uint8_t> flash(config.flash_size, 0xFF);
    std::copy(area.begin(), area.end(), flash.begin());
    config.flash_image = flash;
    return config;
  }

  // Looks the interface up in the SMM protocol database on every call, so it also works after a
  // reboot within a test. If the lookup fails, the expectation reports it and the pointer returned
  // is whatever Locate left, initially null.
  NvramUpdateProtocol* Protocol() {
    VOID* interface = nullptr;
    EXPECT_EQ(m.platform().smm().protocols().Locate(&NvramUpdateProtocolGuid, &interface),
              EFI_SUCCESS);
    return static_cast<NvramUpdateProtocol*>(interface);
  }
  // The variables of the area in service among two, as the flash holds them.
  Variables MainVariables(uint64_t first = 0, uint64_t second = kAreaSize,
                          uint32_t size = kAreaSize) {
    const uint8_t* flash = m.machine().flash().data();
    constexpr size_t kState = nvram_area::kVolumeHeaderLength + kFfsStateOffset;
    // The stored State byte of the second area decides. 0xF0 means in service and selects it; any
    // other value, such as 0xFF in an erased spare, selects the first. Tests therefore need not
    // know into which of the two areas a reclaim or commit wrote.
    const uint64_t area = flash[second + kState] == 0xF0 ? second : first;
    // VariablesOf wants a writable image, so it gets a copy and the flash itself stays untouched.
    std::vector<uint8_t> bytes(flash + area, flash + area + size);
    return VariablesOf(bytes.data(), bytes.size());
  }
  // Returns a copy, not a view, so that a snapshot taken before a call can be compared with the
  // flash after it.
  std::vector<uint8_t> FlashBytes() {
    return std::vector<uint8_t>(m.machine().flash().data(),
                                m.machine().flash().data() + m.machine().flash().size());
  }
  // The new volume of an update: one variable of its own and one the store preserves.
  static std::vector<AreaVariable> NewVolumeVariables() {
    // Fresh exists only here. Keep1 also exists in the store, there as "old-keep1" with runtime
    // access, so the two versions differ in value and in attributes.
    return {{u"Fresh", kVendor, kNvBsRt, Value("new")},
            {u"Keep1", PreserveAnyNameGuid, kNvBs, Value("image-keep1")}};
  }
  // What the store holds once the update carried its variables over.
  Variables Merged() {
    // Starts from old_ and is meaningful only after SetUp. Drop goes, Fresh comes and Keep1 takes
    // the image's version, which again makes six variables. The others, db with its digest and
    // timestamp included, must come through unchanged.
    Variables merged = old_;
    merged.erase({u"Drop", GuidKey(kVendor)});
    merged[{u"Fresh", GuidKey(kVendor)}] = Plain(kNvBsRt, Value("new"));
    merged[{u"Keep1", GuidKey(PreserveAnyNameGuid)}] = Plain(kNvBs, Value("image-keep1"));
    return merged;
  }
  // Puts bytes straight into the flash part without going through the store, as an update tool
  // would. The offset counts from the start of the part, not from kFlashBase.
  void LoadFlash(uint64_t offset, const std::vector<uint8_t>& bytes) {
    m.machine().flash().Load(offset, bytes.data(), bytes.size());
  }
  // Leaves a valid primary and an erased spare, the state SwitchAreas accepts. Calling it again
  // also undoes whatever an earlier case changed in these areas. With kLargerSize the primary ends
  // at 0xE0000, exactly where the spare begins.
  void InstallNewAreas(uint32_t size = kAreaSize) {
    LoadFlash(kNewPrimary, MakeArea(size, NewVolumeVariables()));
    LoadFlash(kNewSpare, std::vector<uint8_t>(size, 0xFF));
  }
  // Boots on the flash as it is, with the HOB naming the given areas.
  void RebootOn(uint64_t primary, uint64_t spare, uint32_t size) {
    // The configuration is changed between Reset and Boot, so the next boot sees all three values
    // together. A failed boot ends only this helper, not the calling test, though the test is
    // still marked as failed.
    m.Reset();
    m.machine().config().nvram_offset = primary;
    m.machine().config().spare_offset = spare;
    m.machine().config().nvram_size = size;
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  }

  // The non-SMM copy of the main image after an update that carried NewVolumeVariables over.
  void ExpectTheCopyHoldsTheMergedStore() {
    // Control byte 0 is zero while the mirror runs and nonzero once it has stopped. It is checked
    // along with the contents because the copy is only meant to match the store while the mirror
    // runs.
    host::Counterpart& copy = m.counterpart();
    EXPECT_EQ(copy.mirror_control()[0], 0);
    EXPECT_EQ(copy.ReadMain(u"Fresh", kVendor), Value("new"));
    EXPECT_EQ(copy.ReadMain(u"Keep1", PreserveAnyNameGuid), Value("image-keep1"));
    EXPECT_EQ(copy.ReadMain(u"Drop", kVendor), std::nullopt);
  }

  VarstoreMachine m;
  // The store's variables as read from flash at the end of SetUp.
  Variables old_;
};

// Each image is wrong in one chosen way, and after each call flash and store are compared with
// their state before the loop.
TEST_F(UpdateProtocolTest, MergeImageRefusals) {
  std::vector<uint8_t> good = MakeArea(kAreaSize, NewVolumeVariables());
  // The buffer grows to 0x41000 bytes while the volume header still says 0x40000. The committed
  // case expects EFI_BAD_BUFFER_SIZE and not EFI_VOLUME_CORRUPTED, which pins the order: the size
  // is compared with the store's before the volume is examined.
  std::vector<uint8_t> longer = MakeArea(kAreaSize, NewVolumeVariables());
  longer.resize(kAreaSize + 0x1000, 0xFF);
  std::vector<uint8_t> wrongLength = good;
  // The opposite mismatch: the header claims 0x41000 bytes and the buffer has 0x40000. That is the
  // store's size, so even a commit gets as far as the volume check.
  WriteLe64(wrongLength.data() + kFvLengthOffset, kAreaSize + 0x1000);
  std::vector<uint8_t> noSignature = good;
  noSignature[kFvSignatureOffset] = 'X';
  // 64 bytes, less than the 72 bytes of the volume header alone.
  std::vector<uint8_t> tiny(0x40, 0xFF);
  // The image pointers borrow from the vectors above, which must not be resized while the cases
  // are in use.
  struct Case {
    const char* what;
    uint8_t* image;
    size_t size;
    UINTN commit;
    EFI_STATUS expected;
  };
  const std::vector<Case> cases = {
      {"no image", nullptr, kAreaSize, 0, EFI_INVALID_PARAMETER},
      {"size 0", good.data(), 0, 0, EFI_INVALID_PARAMETER},
      {"commit, image larger than the store", longer.data(), longer.size(), 1,
       EFI_BAD_BUFFER_SIZE},
      {"commit, image smaller than the store", good.data(), kAreaSize - 8, 1,
       EFI_BAD_BUFFER_SIZE},
      {"FvLength is not the size", wrongLength.data(), wrongLength.size(), 0,
       EFI_VOLUME_CORRUPTED},
      {"FvLength is not the size, committed", wrongLength.data(), wrongLength.size(), 1,
       EFI_VOLUME_CORRUPTED},
      {"no volume signature", noSignature.data(), noSignature.size(), 1, EFI_VOLUME_CORRUPTED},
      {"too small for a volume", tiny.data(), tiny.size(), 0, EFI_VOLUME_CORRUPTED},
  };
  // Taken once for all cases, since none may change anything. If one did, the cases after it would
  // fail too, so the first failure is the one to look at.
  const std::vector<uint8_t> flash = FlashBytes();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(Protocol()->MergeImage(nullptr, k.image, k.size, k.commit), k.expected);
    EXPECT_EQ(FlashBytes(), flash);
    EXPECT_EQ(MainVariables(), old_);
  }
  // The expected bytes are built again from scratch in the same way, because a copy of the image
  // kept from before would be one more large vector to carry through the test.
  EXPECT_EQ(longer, [&] {
    std::vector<uint8_t> again = MakeArea(kAreaSize, NewVolumeVariables());
    again.resize(kAreaSize + 0x1000, 0xFF);
    return again;
  }()) << "a refused image is not touched";
}

// Without commit only the caller's image changes: it gains every preserved variable it lacked,
// byte for byte with attributes and authentication state, and keeps its own values. A commit
// flag whose low byte is 0 is no commit.
TEST_F(UpdateProtocolTest, MergeWithoutCommitFillsTheImageOnly) {
  for (UINTN commit : {UINTN{0}, UINTN{0x100}}) {
    SCOPED_TRACE(commit);
    // Built anew in each round, because a successful merge fills the image and a second merge into
    // it would have nothing left to add.
    std::vector<uint8_t> image = MakeArea(kAreaSize, NewVolumeVariables());
    const std::vector<uint8_t> flash = FlashBytes();
    ASSERT_EQ(Protocol()->MergeImage(nullptr, image.data(), image.size(), commit), EFI_SUCCESS);
    EXPECT_EQ(VariablesOf(image.data(), image.size()), Merged());
    EXPECT_EQ(FlashBytes(), flash);
    EXPECT_EQ(MainVariables(), old_);
    // The flash comparison does not cover what the driver serves from memory. Drop being still
    // readable shows that the running store was not replaced either.
    EXPECT_EQ(m.client().GetVariable(u"Drop", kVendor).status, EFI_SUCCESS);
  }
}

// A merge into an image larger than the store is fine as long as it is not committed.
TEST_F(UpdateProtocolTest, MergeIntoALargerImage) {
  // MakeArea writes the larger size into the volume header as well, so header and buffer agree at
  // 0x60000 and only the store's 0x40000 differs.
  std::vector<uint8_t> image = MakeArea(kLargerSize, NewVolumeVariables());
  ASSERT_EQ(Protocol()->MergeImage(nullptr, image.data(), image.size(), 0), EFI_SUCCESS);
  EXPECT_EQ(VariablesOf(image.data(), image.size()), Merged());
}

// Checks the result in three places: in the flash, through the running driver, and in the flash
// again after a write and a reboot.
TEST_F(UpdateProtocolTest, MergeWithCommitMakesTheMergedImageTheStore) {
  std::vector<uint8_t> image = MakeArea(kAreaSize, NewVolumeVariables());
  ASSERT_EQ(Protocol()->MergeImage(nullptr, image.data(), image.size(), 1), EFI_SUCCESS);
  EXPECT_EQ(MainVariables(), Merged());
  EXPECT_EQ(m.client().GetVariable(u"Drop", kVendor).status, EFI_NOT_FOUND);
  host::VariableValue keep1 = m.client().GetVariable(u"Keep1", PreserveAnyNameGuid);
  EXPECT_EQ(keep1.data, Value("image-keep1"));
  // The old Keep1 also had runtime access. Its absence shows that the attributes came from the
  // image together with the value.
  EXPECT_EQ(keep1.attributes, kNvBs);
  // The store takes writes and keeps everything across a reset.
  EXPECT_EQ(m.client().SetVariable(u"After", kVendor, kNvBs, Value("a")), EFI_SUCCESS);
  m.Reset();
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  Variables expected = Merged();
  expected[{u"After", GuidKey(kVendor)}] = Plain(kNvBs, Value("a"));
  EXPECT_EQ(MainVariables(), expected);
}

// The non-SMM driver serves reads from its copy of the main image: after an update it holds the
// updated store, or, when the image changed size, the mirror is stopped and says so.
TEST_F(UpdateProtocolTest, MergeWithCommitReachesTheNonSmmCopy) {
  // Proves that the copy served Drop before the update. Otherwise finding it absent afterwards
  // would say nothing about a refresh.
  ASSERT_EQ(m.counterpart().ReadMain(u"Drop", kVendor), Value("dropped by an update"));
  std::vector<uint8_t> image = MakeArea(kAreaSize, NewVolumeVariables());
  ASSERT_EQ(Protocol()->MergeImage(nullptr, image.data(), image.size(), 1), EFI_SUCCESS);
  ExpectTheCopyHoldsTheMergedStore();
}

TEST_F(UpdateProtocolTest, SwitchAreasReachesTheNonSmmCopy) {
  ASSERT_EQ(m.counterpart().ReadMain(u"Drop", kVendor), Value("dropped by an update"));
  InstallNewAreas();
  ASSERT_EQ(Protocol()->SwitchAreas(nullptr, kFlashBase + kNewPrimary, kFlashBase + kNewSpare,
                                    kAreaSize),
            EFI_SUCCESS);
  ExpectTheCopyHoldsTheMergedStore();
}

// The store grows from 0x40000 to 0x60000 bytes while the copy was set up for the old size, so the
// expected outcome is a stopped mirror and not a refreshed copy.
TEST_F(UpdateProtocolTest, SwitchToLargerAreasStopsTheMirror) {
  InstallNewAreas(kLargerSize);
  ASSERT_EQ(Protocol()->SwitchAreas(nullptr, kFlashBase + kNewPrimary,
                                    kFlashBase + kNewPrimary + kLargerSize, kLargerSize),
            EFI_SUCCESS);
  EXPECT_NE(m.counterpart().mirror_control()[0], 0) << "the copy no longer matches and the mirror runs on";
}

// Does not use the fixture, because nvram_hob has to be set before the machine is constructed.
// Both ways into memory-only operation must behave alike.
TEST(UpdateProtocolMemoryOnly, CommitGoesToMemoryAndSwitchIsRefused) {
  for (bool hob : {true, false}) {
    SCOPED_TRACE(hob ? "SET_MEMORY_ONLY" : "no NVRAM HOB");
    host::MachineConfig config = UpdateMachine();
    config.nvram_hob = hob;
    VarstoreMachine m(config);
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);  // formats the flash the memory-only store starts from
    m.Reset();
    m.machine().config().nvram_flags = SET_MEMORY_ONLY;
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    ASSERT_EQ(m.client().SetVariable(u"Keep1", PreserveAnyNameGuid, kNvBs, Value("k")),
              EFI_SUCCESS);
    VOID* interface = nullptr;
    ASSERT_EQ(m.platform().smm().protocols().Locate(&NvramUpdateProtocolGuid, &interface),
              EFI_SUCCESS);
    auto* protocol = static_cast<NvramUpdateProtocol*>(interface);
    // Installs a valid primary, so that the refusal below comes from the memory-only store and not
    // from a bad area. The temporary vector lives until the end of the statement, long enough for
    // Load to read it.
    m.machine().flash().Load(kNewPrimary, MakeArea(kAreaSize, {}).data(), kAreaSize);
    EXPECT_EQ(protocol->SwitchAreas(nullptr, kFlashBase + kNewPrimary, kFlashBase + kNewSpare,
                                    kAreaSize),
              EFI_UNSUPPORTED);
    // A commit demands an image of exactly the store's size. Asking the store avoids assuming that
    // a memory-only store is as large as the flash areas.
    const uint64_t size = m.client().QueryVariableInfo(kNvBs).maximum_storage;
    std::vector<uint8_t> image = MakeArea(size, {{u"Fresh", kVendor, kNvBs, Value("new")}});
    ASSERT_EQ(protocol->MergeImage(nullptr, image.data(), image.size(), 1), EFI_SUCCESS);
    EXPECT_EQ(m.client().GetVariable(u"Fresh", kVendor).data, Value("new"));
    // The image did not contain Keep1, so it can only have been carried over from the old store.
    EXPECT_EQ(m.client().GetVariable(u"Keep1", PreserveAnyNameGuid).data, Value("k"));
  }
}

// Every refusal of SwitchAreas: the status, and flash and store exactly as before.
TEST_F(UpdateProtocolTest, SwitchAreasRefusals) {
  const uint64_t base = kFlashBase;
  const uint64_t end = kFlashBase + UpdateMachine().flash_size;
  const uint64_t p = base + kNewPrimary;
  const uint64_t s = base + kNewSpare;
  // Builds a prepare step that installs a valid primary with a single edit, so each such case
  // fails for one reason. The returned closure holds its own copy of edit, because the parameter
  // is gone by the time the case runs.
  auto withPrimary = [&](std::function<void(std::vector<uint8_t>&)> edit) {
    return [=, this] {
      std::vector<uint8_t> area = MakeArea(kAreaSize, NewVolumeVariables());
      edit(area);
      LoadFlash(kNewPrimary, area);
    };
  };
  // prepare runs after fresh areas were installed and before the flash snapshot. primary and spare
  // are addresses, not offsets.
  struct Case {
    const char* what;
    std::function<void()> prepare;
    uint64_t primary, spare, size;
    EFI_STATUS expected;
  };
  // The range cases sit one byte outside the limits: an area at end - kAreaSize + 1 has its last
  // byte just past the range. In the wrapping cases the sum overflows, as 0xFFFFFFFFFFFFEFFF +
  // 0x40000 gives 0x3EFFF, which a plain comparison of the end address would accept. The two read
  // failures rely on the spare being read first and the primary second; a change in the number or
  // order of reads moves them.
  const std::vector<Case> cases = {
      {"size 0", [] {}, p, s, 0, EFI_INVALID_PARAMETER},
      {"primary one byte below the NVRAM range", [] {}, base - 1, s, kAreaSize,
       EFI_SECURITY_VIOLATION},
      {"primary one byte beyond the NVRAM range", [] {}, end - kAreaSize + 1, s, kAreaSize,
       EFI_SECURITY_VIOLATION},
      {"spare one byte beyond the NVRAM range", [] {}, p, end - kAreaSize + 1, kAreaSize,
       EFI_SECURITY_VIOLATION},
      {"spare one byte below the NVRAM range", [] {}, p, base - 1, kAreaSize,
       EFI_SECURITY_VIOLATION},
      {"primary wraps the address space", [] {}, ~uint64_t{0} - 0x1000, s, kAreaSize,
       EFI_SECURITY_VIOLATION},
      {"spare wraps the address space", [] {}, p, ~uint64_t{0} - 0x1000, kAreaSize,
       EFI_SECURITY_VIOLATION},
      {"areas larger than the NVRAM range", [] {}, base, base, 0x200000,
       EFI_SECURITY_VIOLATION},
      {"spare holds one programmed byte",
       [this] {
         // Clears one bit in the very last byte, at offset 0x11FFFF, so the check for an erased
         // spare has to reach the end of the area.
         uint8_t programmed = 0xFE;
         m.machine().flash().Load(kNewSpare + kAreaSize - 1, &programmed, 1);
       },
       p, s, kAreaSize, EFI_SECURITY_VIOLATION},
      {"spare holds one programmed byte at its start",
       [this] {
         // The same at the first byte, with the highest bit cleared this time.
         uint8_t programmed = 0x7F;
         m.machine().flash().Load(kNewSpare, &programmed, 1);
       },
       p, s, kAreaSize, EFI_SECURITY_VIOLATION},
      {"primary erased", withPrimary([](auto& a) { std::fill(a.begin(), a.end(), 0xFF); }), p, s,
       kAreaSize, EFI_SECURITY_VIOLATION},
      {"primary's file is not RAW",
       withPrimary([](auto& a) { a[nvram_area::kVolumeHeaderLength + kFfsTypeOffset] = 0x02; }),
       p, s, kAreaSize, EFI_SECURITY_VIOLATION},
      {"primary's file has another name",
       withPrimary([](auto& a) { a[nvram_area::kVolumeHeaderLength] ^= 1; }), p, s, kAreaSize,
       EFI_SECURITY_VIOLATION},
      {"primary's file size one short",
       withPrimary([](auto& a) {
         // A valid file spans everything behind the volume header, 0x40000 - 72 = 0x3FFB8 bytes.
         // This one claims 0x3FFB7.
         WriteLe24(a.data() + nvram_area::kVolumeHeaderLength + kFfsSizeOffset,
                   kAreaSize - nvram_area::kVolumeHeaderLength - 1);
       }),
       p, s, kAreaSize, EFI_SECURITY_VIOLATION},
      {"primary's volume of another length",
       withPrimary([](auto& a) { WriteLe64(a.data() + kFvLengthOffset, kAreaSize / 2); }), p, s,
       kAreaSize, EFI_SECURITY_VIOLATION},
      {"areas of another size than the volume", [] {}, p, s, kAreaSize - 0x1000,
       EFI_SECURITY_VIOLATION},
      {"the spare read fails",
       [this] { m.machine().flash().FailOperation(1, host::kFlashRead); }, p, s, kAreaSize,
       EFI_SECURITY_VIOLATION},
      {"the primary read fails",
       [this] { m.machine().flash().FailOperation(2, host::kFlashRead); }, p, s, kAreaSize,
       EFI_SECURITY_VIOLATION},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Reinstalled for every case, since the previous one may have left a programmed byte or an
    // edited primary.
    InstallNewAreas();
    k.prepare();
    // Taken after prepare, so the case's own edits count as the state to preserve.
    const std::vector<uint8_t> flash = FlashBytes();
    EXPECT_EQ(Protocol()->SwitchAreas(nullptr, k.primary, k.spare, k.size), k.expected);
    // Disarms a read failure before the next case, in case it did not fire.
    m.machine().flash().ClearInjection();
    EXPECT_EQ(FlashBytes(), flash);
    EXPECT_EQ(MainVariables(), old_);
  }
  // The store still works on its own areas.
  EXPECT_EQ(m.client().SetVariable(u"After", kVendor, kNvBs, Value("a")), EFI_SUCCESS);
  // Names the original areas again. Finding After there shows that the write went to them and not
  // to the areas of a refused switch.
  RebootOn(0, 0x40000, kAreaSize);
  EXPECT_EQ(m.client().GetVariable(u"After", kVendor).data, Value("a"));
}

TEST(UpdateProtocolRange, WithoutTheNvramRegionEverySwitchIsRefused) {
  host::MachineConfig config = UpdateMachine();
  // Set before the machine is constructed. The addresses are the ones a same-size switch accepts
  // elsewhere, so only the unavailable NVRAM region explains the refusal.
  config.dxe_services = false;
  VarstoreMachine m(config);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  m.machine().flash().Load(kNewPrimary, MakeArea(kAreaSize, {}).data(), kAreaSize);
  VOID* interface = nullptr;
  ASSERT_EQ(m.platform().smm().protocols().Locate(&NvramUpdateProtocolGuid, &interface),
            EFI_SUCCESS);
  EXPECT_EQ(static_cast<NvramUpdateProtocol*>(interface)->SwitchAreas(
                nullptr, kFlashBase + kNewPrimary, kFlashBase + kNewSpare, kAreaSize),
            EFI_SECURITY_VIOLATION);
}

TEST_F(UpdateProtocolTest, SwitchToAreasOfTheSameSize) {
  InstallNewAreas();
  // Taken after the new areas are installed. Its first 0x80000 bytes, the two old areas, are
  // compared below.
  const std::vector<uint8_t> flash = FlashBytes();
  ASSERT_EQ(Protocol()->SwitchAreas(nullptr, kFlashBase + kNewPrimary, kFlashBase + kNewSpare,
                                    kAreaSize),
            EFI_SUCCESS);
  EXPECT_EQ(MainVariables(kNewPrimary, kNewSpare), Merged());
  EXPECT_EQ(m.client().GetVariable(u"Fresh", kVendor).data, Value("new"));
  EXPECT_EQ(m.client().GetVariable(u"Drop", kVendor).status, EFI_NOT_FOUND);
  // The old areas are never written; new writes go to the new ones.
  EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + 2 * kAreaSize, FlashBytes().begin()));
  ASSERT_EQ(m.client().SetVariable(u"After", kVendor, kNvBs, Value("a")), EFI_SUCCESS);
  // The firmware must name the new areas from now on, since the old ones still hold the store from
  // before the switch.
  RebootOn(kNewPrimary, kNewSpare, kAreaSize);
  Variables expected = Merged();
  expected[{u"After", GuidKey(kVendor)}] = Plain(kNvBs, Value("a"));
  EXPECT_EQ(MainVariables(kNewPrimary, kNewSpare), expected);
}

TEST_F(UpdateProtocolTest, SwitchToLargerAreasGrowsImageAndScratch) {
  InstallNewAreas(kLargerSize);
  const uint64_t spare = kNewPrimary + kLargerSize;
  ASSERT_EQ(Protocol()->SwitchAreas(nullptr, kFlashBase + kNewPrimary, kFlashBase + spare,
                                    kLargerSize),
            EFI_SUCCESS);
  EXPECT_EQ(MainVariables(kNewPrimary, spare, kLargerSize), Merged());
  host::VariableInfo info = m.client().QueryVariableInfo(kNvBs);
  // Shows that the driver works with the new size and does not merely have its records in a larger
  // area.
  EXPECT_EQ(info.maximum_storage, kLargerSize);
  // Far more than the old size goes through the store: the image holds it, and every reclaim
  // on the way finds scratch slots of the new size.
  std::vector<uint8_t> big(0xF000, 0x42);
  // Sixteen writes of 0xF000 bytes add up to 0xF0000, more than the 0x60000 an area holds, so
  // space has to be reclaimed on the way. The five names keep 5 * 0xF000 = 0x4B000 bytes live,
  // which fits the new size but not the old 0x40000.
  for (int i = 0; i < 16; ++i) {
    big[0] = static_cast<uint8_t>(i);
    std::u16string name = u"Big" + std::u16string(1, static_cast<char16_t>(u'0' + i % 5));
    ASSERT_EQ(m.client().SetVariable(name, kVendor, kNvBs, big), EFI_SUCCESS) << i;
  }
  RebootOn(kNewPrimary, spare, kLargerSize);
  // Big0 is written in rounds 0, 5, 10 and 15, and its first byte is the round number, so the last
  // write must have won. The 0x10000 byte buffer has room for the 0xF000 byte value.
  EXPECT_EQ(m.client().GetVariable(u"Big0", kVendor, 0x10000).data[0], 15);
  EXPECT_EQ(m.client().GetVariable(u"Keep2", PreserveAnyNameGuid).data, Value("old-keep2, later"));
  EXPECT_EQ(m.client().GetVariable(u"Fresh", kVendor).data, Value("new"));
}

// Areas that pass every check but cannot be opened together (they overlap): the store goes back
// to its own areas and image, and later writes land there.
TEST_F(UpdateProtocolTest, AFailedOpeningReturnsToTheOldAreas) {
  // Runs once with the store's own size and once with a larger one, where the image would have had
  // to grow before the opening failed.
  for (uint32_t size : {kAreaSize, kLargerSize}) {
    SCOPED_TRACE(size);
    LoadFlash(kNewPrimary, MakeArea(size, NewVolumeVariables()));
    // The spare begins in the middle of the primary: at 0xA0000 for the first size and at 0xB0000
    // for the second. It is loaded second, so its whole range is 0xFF when it is checked. Both
    // areas still end inside the flash part.
    LoadFlash(kNewPrimary + size / 2, std::vector<uint8_t>(size, 0xFF));
    // EFI_INVALID_PARAMETER and not EFI_SECURITY_VIOLATION, the status of a failed area check,
    // shows that the failure came later.
    EXPECT_EQ(Protocol()->SwitchAreas(nullptr, kFlashBase + kNewPrimary,
                                      kFlashBase + kNewPrimary + size / 2, size),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(MainVariables(), old_);
    EXPECT_EQ(m.client().GetVariable(u"Drop", kVendor).status, EFI_SUCCESS);
    ASSERT_EQ(m.client().SetVariable(u"After", kVendor, kNvBs, Value("a")), EFI_SUCCESS);
    // Booting from the old areas shows that After was stored there and not only kept in memory.
    RebootOn(0, 0x40000, kAreaSize);
    EXPECT_EQ(m.client().GetVariable(u"After", kVendor).data, Value("a"));
    EXPECT_EQ(m.client().GetVariable(u"Drop", kVendor).status, EFI_SUCCESS);
    // Empty data deletes the variable. Without this the second round would find After in the store
    // and the comparison with old_ would fail.
    ASSERT_EQ(m.client().SetVariable(u"After", kVendor, 0, {}), EFI_SUCCESS);
  }
}

}  // namespace
}  // namespace system_test
