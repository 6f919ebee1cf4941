// Damaged NVRAM images through the communication buffer: stray cleared bits where the next write
// will program (free space, unused GUID slots, a record cut before its Size landed), records the
// end scan cannot step over, a link into the free space, and a variable with two live header
// records. On each, every write answered EFI_SUCCESS must read back with its bytes and attributes
// in the same boot and after a reboot, and a write that could not land must answer an error.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fuzz/answered_writes_check.h"
#include "store/store_ops.h"
#include "tests/system/system_fixture.h"

namespace system_test {
namespace {

using answered_writes::Write;

constexpr uint64_t kAreaSize = 0x10000;
constexpr uint64_t kRecordsStart = 0x48 + 0x18;  // volume header and file header
constexpr EFI_GUID kNewVendor = {0x5A1E5A1E, 0x0003, 0x4ABC, {3, 3, 3, 3, 3, 3, 3, 3}};

host::MachineConfig SmallAreas() { return answered_writes::TwoAreas(kAreaSize); }

// The image the damage is done to: Alpha (slot 0 GUID), Beta with a data-only update, Gamma under
// a second GUID (slot 1), all in the primary area.
std::vector<uint8_t> BaseImage() {
  VarstoreMachine m(SmallAreas());
  EXPECT_EQ(m.Boot(), EFI_SUCCESS);
  auto& c = m.client();
  EXPECT_EQ(c.SetVariable(u"Alpha", kVendor, kNvBsRt, Bytes("alpha-old")), EFI_SUCCESS);
  EXPECT_EQ(c.SetVariable(u"Beta", kVendor, kNvBs, Bytes("beta-1")), EFI_SUCCESS);
  EXPECT_EQ(c.SetVariable(u"Beta", kVendor, kNvBs, Bytes("beta-2")), EFI_SUCCESS);
  EXPECT_EQ(c.SetVariable(u"Gamma", kOtherVendor, kNvBsRt, Bytes("gamma")), EFI_SUCCESS);
  m.Reset();
  const uint8_t* flash = m.machine().flash().data();
  return std::vector<uint8_t>(flash, flash + 2 * kAreaSize);
}

// The area in service (its State byte reads 0xF0).
uint64_t AreaInService(const std::vector<uint8_t>& image) {
  return image[0x48 + 23] == 0xF0 ? 0 : kAreaSize;
}

// Where the records of the area end (what the next write starts at).
uint64_t RecordsEnd(const std::vector<uint8_t>& image, uint64_t area) {
  uint64_t at = area + kRecordsStart;
  while (std::memcmp(&image[at], "NVAR", 4) == 0) at += image[at + 4] | (image[at + 5] << 8);
  return at;
}

uint64_t GuidSlot(uint64_t area, unsigned index) { return area + kAreaSize - 16 * (index + 1); }

// A header record of an ASCII name under GUID slot `slot`, as the driver writes them.
std::vector<uint8_t> HeaderRecord(const std::string& name, uint8_t slot, const std::string& value) {
  std::vector<uint8_t> r = {'N', 'V', 'A', 'R', 0, 0, 0xFF, 0xFF, 0xFF, 0x83, slot};
  r.insert(r.end(), name.begin(), name.end());
  r.push_back(0);
  r.insert(r.end(), value.begin(), value.end());
  r[4] = static_cast<uint8_t>(r.size());
  return r;
}

void Clear(std::vector<uint8_t>& image, uint64_t at, uint8_t bits) { image[at] &= ~bits; }

// What every image is given: updates of known variables, new variables under a known and a new
// GUID, a deletion, and values large enough that the store needs a reclaim on the way.
std::vector<Write> Writes() {
  std::vector<uint8_t> large(0x6000, 0x5A);
  std::vector<uint8_t> larger(0x6800, 0xA5);
  return {
      {u"Alpha", kVendor, kNvBsRt, Bytes("alpha-new")},
      {u"Fresh", kVendor, kNvBsRt, Bytes("fresh")},
      {u"Novel", kNewVendor, kNvBs, Bytes("novel-guid")},
      {u"Beta", kVendor, kNvBs, Bytes("beta-3")},
      {u"Gamma", kOtherVendor, 0, {}},
      {u"Large", kVendor, kNvBs, large},
      {u"Large", kVendor, kNvBs, larger},
      {u"Alpha", kVendor, kNvBsRt, Bytes("alpha-after-reclaim")},
      {u"Large", kVendor, kNvBs, large},
      {u"Late", kNewVendor, kNvBsRt, Bytes("late")},
  };
}

struct Damage {
  const char* what;
  std::function<void(std::vector<uint8_t>&)> apply;
};

TEST(DamagedImages, EveryAnsweredWriteReadsBackAfterAReboot) {
  const std::vector<uint8_t> base = BaseImage();
  const uint64_t area = AreaInService(base);
  const uint64_t first = area + kRecordsStart;
  const uint64_t end = RecordsEnd(base, area);
  ASSERT_GT(end, first);
  const Damage damages[] = {
      {"no damage", [](std::vector<uint8_t>&) {}},
      // Beyond the few bytes a tail check looks at, inside the next record.
      {"a stray bit at the write position, past its first six bytes",
       [end](std::vector<uint8_t>& i) { Clear(i, end + 14, 0x10); }},
      {"stray bits deep in the free space", [end](std::vector<uint8_t>& i) {
         Clear(i, end + 0x300, 0x81);
         Clear(i, end + 0x5000, 0x02);
       }},
      {"stray bits in the next unused GUID slot, past its first four bytes",
       [area](std::vector<uint8_t>& i) { Clear(i, GuidSlot(area, 2) + 9, 0x40); }},
      {"stray bits in a later unused GUID slot",
       [area](std::vector<uint8_t>& i) { Clear(i, GuidSlot(area, 3) + 1, 0x01); }},
      // Signature, Size and Next still erased, the rest programmed: the end scan stops on it and
      // a tail check of the first six bytes finds them erased.
      {"a record cut before its Size landed", [end](std::vector<uint8_t>& i) {
         std::vector<uint8_t> cut = HeaderRecord("Torn", 0, "torn-value");
         std::memset(cut.data(), 0xFF, 9);
         std::memcpy(&i[end], cut.data(), cut.size());
       }},
      // A record whose Size was erased: the scan cannot step over it, and what follows it is
      // unreachable.
      {"a damaged record ends the scan before the last record", [first](std::vector<uint8_t>& i) {
         uint64_t second = first + (i[first + 4] | (i[first + 5] << 8));
         i[second + 4] = 0xFF;
         i[second + 5] = 0xFF;
       }},
      // Alpha's unused link names a place past the last record, in the free space a later write
      // fills: its record must read the same before and after that write.
      {"a link that points past the last record", [first, end](std::vector<uint8_t>& i) {
         uint64_t distance = end - first + 8;
         i[first + 6] = static_cast<uint8_t>(distance);
         i[first + 7] = static_cast<uint8_t>(distance >> 8);
         i[first + 8] = 0;
       }},
      // A second live header record of Alpha after the others (damage, or a peer's image).
      {"a duplicate live variable", [end](std::vector<uint8_t>& i) {
         std::vector<uint8_t> dup = HeaderRecord("Alpha", 0, "alpha-stale");
         std::memcpy(&i[end], dup.data(), dup.size());
       }},
      {"a duplicate live variable and stray bits after it", [end](std::vector<uint8_t>& i) {
         std::vector<uint8_t> dup = HeaderRecord("Alpha", 0, "alpha-stale");
         std::memcpy(&i[end], dup.data(), dup.size());
         Clear(i, end + dup.size() + 12, 0x08);
       }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    host::MachineConfig config = SmallAreas();
    std::vector<uint8_t> image = base;
    d.apply(image);
    config.flash_image = image;
    answered_writes::Outcome outcome = answered_writes::CheckAnsweredWrites(config, Writes());
    ASSERT_TRUE(outcome.booted);
    EXPECT_GT(outcome.answered_success, 0u);
    for (const std::string& failure : outcome.failures) ADD_FAILURE() << failure;
  }
}

// A cut erase of the area header (the in-place rewrite of a store without a spare area erases the
// whole area): bits of the volume length are set again while the signature still stands. The
// machine still gets its variable service: an empty store, the error status code that says why,
// and writes that survive a reboot.
TEST(DamagedImages, AHeaderTornByACutEraseOpensAsAnEmptyStore) {
  host::MachineConfig config;
  config.flash_size = kAreaSize;
  config.nvram_size = static_cast<uint32_t>(kAreaSize);
  config.nvram_offset = 0;
  config.spare_offset = std::nullopt;
  VarstoreMachine m(config);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  ASSERT_EQ(m.client().SetVariable(u"Alpha", kVendor, kNvBsRt, Bytes("alpha")), EFI_SUCCESS);
  m.Reset();
  constexpr uint64_t kLengthByte = 0x22;  // FvLength bits 16..23: 0x01 for 64 KiB
  uint8_t torn = static_cast<uint8_t>(m.machine().flash().data()[kLengthByte] | 0xF0);
  m.machine().flash().Load(kLengthByte, &torn, 1);

  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(m.platform().status_codes().Count(kStatusCodeErrorMajor, kStatusValueTornAreaFormatted), 1u);
  EXPECT_EQ(m.client().GetVariable(u"Alpha", kVendor).status, EFI_NOT_FOUND);
  ASSERT_EQ(m.client().SetVariable(u"Beta", kVendor, kNvBsRt, Bytes("beta")), EFI_SUCCESS);
  m.Reset();
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(m.platform().status_codes().Count(kStatusCodeErrorMajor, kStatusValueTornAreaFormatted), 0u);
  EXPECT_EQ(m.client().GetVariable(u"Beta", kVendor).data, Bytes("beta"));
}

}  // namespace
}  // namespace system_test
