// NVRAM sizes of every shape the bring-up accepts, multiples of 8 and not, with and without a spare
// area: QueryVariableInfo, a write that needs a reclaim and a re-sync after a newly installed area
// all succeed through the communication buffer, and what they answered is there after a reboot.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "tests/system/system_fixture.h"

namespace system_test {
namespace {

constexpr uint64_t kBlock = 0x1000;
// The stored state byte of an area created by the tools: FV header (0x48), then byte 23 of the
// file header. 0xF8: data valid, not yet in service.
constexpr size_t kStateOffset = 0x48 + 23;
constexpr uint8_t kFreshlyInstalled = 0xF8;

struct SizeCase {
  uint32_t nvram_size;
  bool spare;
  const char* why;
};

const SizeCase kSizes[] = {
    {0x100, false, "the smallest accepted (one area)"},
    {0x200, true, "the smallest accepted with a spare area"},
    {0x10000, true, "a multiple of 8, the scratch slot's minimum"},
    {0x10004, true, "4 past a multiple of 8"},
    {0x10004, false, "4 past a multiple of 8, rewritten in place"},
    {0x10FFF, true, "7 past a multiple of 8"},
    {0x40000, true, "the default, a multiple of 8"},
    {0x40004, true, "4 past a multiple of 8, above the scratch minimum"},
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << std::hex << c.nvram_size << " " << c.why; }

uint64_t RoundUpToBlock(uint64_t size) { return (size + kBlock - 1) & ~(kBlock - 1); }

host::MachineConfig ConfigFor(const SizeCase& c) {
  host::MachineConfig config;
  config.nvram_size = c.nvram_size;
  const uint64_t areaSpan = RoundUpToBlock(c.nvram_size);
  if (c.spare) {
    config.spare_offset = areaSpan;
  } else {
    config.spare_offset.reset();
  }
  config.flash_size = 2 * areaSpan;
  return config;
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

class NvramSizeTest : public ::testing::TestWithParam<SizeCase> {
 protected:
  NvramSizeTest() : m(ConfigFor(GetParam())) {}

  // The area whose copy in flash is in service now (state 0xF0 stored).
  uint64_t InServiceArea() {
    const host::MachineConfig& config = m.machine().config();
    const uint8_t* flash = m.machine().flash().data();
    if (config.spare_offset && flash[*config.spare_offset + kStateOffset] == 0xF0) {
      return *config.spare_offset;
    }
    return config.nvram_offset;
  }

  VarstoreMachine m;
};

TEST_P(NvramSizeTest, QueryReclaimAndResyncSucceedThroughTheBuffer) {
  const SizeCase& c = GetParam();
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);

  host::VariableInfo info = m.client().QueryVariableInfo(kNvBsRt);
  ASSERT_EQ(info.status, EFI_SUCCESS);
  EXPECT_EQ(info.maximum_storage, c.nvram_size);

  // Updates of one variable until one of them has to go through a reclaim (an erase).
  const size_t valueSize = c.nvram_size / 5 < 0x4000 ? c.nvram_size / 5 : 0x4000;
  const uint64_t erasesBefore = m.machine().flash().counters().erases;
  std::vector<uint8_t> last;
  for (uint8_t round = 0; round < 40 && m.machine().flash().counters().erases == erasesBefore;
       ++round) {
    last = Pattern(valueSize, round);
    ASSERT_EQ(m.client().SetVariable(u"Counter", kVendor, kNvBsRt, last), EFI_SUCCESS)
        << "update " << int(round);
  }
  ASSERT_GT(m.machine().flash().counters().erases, erasesBefore) << "no update needed a reclaim";
  EXPECT_EQ(m.client().QueryVariableInfo(kNvBsRt).status, EFI_SUCCESS);

  // A firmware update installs a new area behind the driver's back (the other area, or the one
  // area in place); the next write re-synchronises the store before it writes.
  const uint64_t current = InServiceArea();
  const uint64_t target = c.spare ? (current == *m.machine().config().spare_offset
                                         ? m.machine().config().nvram_offset
                                         : *m.machine().config().spare_offset)
                                  : current;
  std::vector<uint8_t> area(m.machine().flash().data() + current,
                            m.machine().flash().data() + current + c.nvram_size);
  area[kStateOffset] = kFreshlyInstalled;
  m.machine().flash().Load(target, area.data(), area.size());
  const std::vector<uint8_t> after = {0xA5, 0x5A};
  ASSERT_EQ(m.client().SetVariable(u"After", kVendor, kNvBsRt, after), EFI_SUCCESS);
  EXPECT_EQ(m.machine().flash().data()[target + kStateOffset], 0xF0)
      << "the installed area was taken into service";
  EXPECT_EQ(m.client().QueryVariableInfo(kNvBsRt).status, EFI_SUCCESS);

  m.Reset();
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(m.client().GetVariable(u"Counter", kVendor, valueSize).data, last);
  EXPECT_EQ(m.client().GetVariable(u"After", kVendor).data, after);
}

std::string SizeName(const ::testing::TestParamInfo<SizeCase>& info) {
  char name[32];
  std::snprintf(name, sizeof(name), "Size%X%s", info.param.nvram_size,
                info.param.spare ? "" : "NoSpare");
  return name;
}

INSTANTIATE_TEST_SUITE_P(Sizes, NvramSizeTest, ::testing::ValuesIn(kSizes), SizeName);

}  // namespace
}  // namespace system_test
