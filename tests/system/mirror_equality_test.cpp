// The non-SMM driver's copies of the store images are refreshed with what a write changed (the
// ranges the store programmed or erased, the whole image after anything that moved records), not
// with whole images. They must hold exactly what copying the whole image after each mirrored
// write would have left.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "system_fixture.h"

namespace {

using system_test::kVendor;
using system_test::VarstoreMachine;

constexpr uint32_t kAppend = EFI_VARIABLE_APPEND_WRITE;

std::vector<uint8_t> ImageOf(const VariableStore* store) {
  return std::vector<uint8_t>(store->Base, store->Base + store->Size);
}

unsigned WorkloadSeed() {
  const char* fixed = std::getenv("CRASH_SEED");
  return fixed != nullptr ? static_cast<unsigned>(std::strtoul(fixed, nullptr, 10))
                          : std::random_device{}();
}

std::u16string Numbered(const char* stem, size_t i) {
  std::u16string name;
  for (const char* c = stem; *c != 0; ++c) name.push_back(static_cast<char16_t>(*c));
  for (char c : std::to_string(i)) name.push_back(static_cast<char16_t>(c));
  return name;
}

// What whole-image copies would hold: each image as it was after the last write that mirrored
// it, or the counterpart's own image when nothing was mirrored since the boot.
struct WholeCopies {
  std::vector<uint8_t> Main, Volatile;
  void Boot(host::Counterpart& counterpart) {
    Main = counterpart.main_image().ToVector();
    Volatile = counterpart.volatile_image().ToVector();
  }
  void AfterRequest(const uint8_t* control) {
    const StoreSet& set = ActiveDriver()->Store.Set;
    if (control[1] & 0x01) Main = ImageOf(set.MainStore);
    if (control[1] & 0x02) Volatile = ImageOf(set.VolatileStore);
  }
};

TEST(MirrorEquality, RangeCopiesEqualWholeCopiesThroughALongRandomWorkload) {
  const unsigned seed = WorkloadSeed();
  std::printf("mirror workload seed %u\n", seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  VarstoreMachine m(host::TwoAreaConfig(0x10000));
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  WholeCopies whole;
  whole.Boot(m.counterpart());

  int rewrites = 0, cuts = 0, failedWrites = 0, rangeCopies = 0;
  for (int step = 0; step < 6000; ++step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    host::NorFlash& flash = m.flash();
    const uint64_t erases = flash.counters().erases;
    const int kind = static_cast<int>(rng() % 100);
    if (kind >= 92 && kind < 97) {
      flash.FailOperation(1 + rng() % 8);
    } else if (kind >= 97) {
      flash.CutPowerAtOperation(1 + rng() % 24, rng() % 12);
    }
    uint8_t* control = m.counterpart().mirror_control();
    control[1] = 0;
    const size_t n = rng() % 48;
    EFI_STATUS status;
    if (kind < 55 || kind >= 92) {
      std::vector<uint8_t> value(1 + rng() % 700, static_cast<uint8_t>(step));
      value[0] = static_cast<uint8_t>(rng());
      status = m.client().SetVariable(Numbered("Nv", n), kVendor, kNvBsRt, value);
    } else if (kind < 62) {
      std::vector<uint8_t> tail(1 + rng() % 24, static_cast<uint8_t>(step));
      status = m.client().SetVariable(Numbered("Nv", n), kVendor, kNvBsRt | kAppend, tail);
    } else if (kind < 75) {
      status = m.client().SetVariable(Numbered("Nv", n), kVendor, kNvBsRt, {});
    } else if (kind < 85) {
      std::vector<uint8_t> value(1 + rng() % 300, static_cast<uint8_t>(step));
      status = m.client().SetVariable(Numbered("Vol", n % 16), kVendor, kBsRt, value);
    } else {
      status = m.client().SetVariable(Numbered("Vol", n % 16), kVendor, kBsRt, {});
    }
    const bool fired = flash.injection_fired();
    const bool cut = fired && !flash.powered();
    flash.ClearInjection();
    failedWrites += fired && !cut;
    if (cut) {
      // Nothing more reaches the old boot; the next boot starts the mirror afresh.
      ++cuts;
      m.Reset();
      ASSERT_EQ(m.Boot(), EFI_SUCCESS);
      whole.Boot(m.counterpart());
      continue;
    }
    if (flash.counters().erases != erases) {
      ++rewrites;
    } else if (status == EFI_SUCCESS && (control[1] & 0x01) != 0) {
      ++rangeCopies;
    }
    whole.AfterRequest(control);
    ASSERT_EQ(m.counterpart().main_image().ToVector(), whole.Main) << "status " << status;
    ASSERT_EQ(m.counterpart().volatile_image().ToVector(), whole.Volatile) << "status " << status;
  }
  std::printf("rewrites %d, failed writes %d, power cuts %d, range copies %d\n", rewrites,
              failedWrites, cuts, rangeCopies);
  EXPECT_GT(rewrites, 5);
  EXPECT_GT(failedWrites, 5);
  EXPECT_GT(cuts, 5);
  EXPECT_GT(rangeCopies, 500);
}

// An in-place update copies what it programmed and nothing else: a mark made in the copy
// elsewhere survives it, and the next rewrite, which moves every record, copies the image whole.
TEST(MirrorEquality, AnUpdateCopiesItsRangesAndARewriteTheWholeImage) {
  VarstoreMachine m(host::TwoAreaConfig(0x10000));
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  ASSERT_EQ(m.client().SetVariable(u"First", kVendor, kNvBsRt, std::vector<uint8_t>(64, 1)),
            EFI_SUCCESS);
  ASSERT_EQ(m.client().SetVariable(u"Second", kVendor, kNvBsRt, std::vector<uint8_t>(8, 2)),
            EFI_SUCCESS);
  const VariableStore* main = ActiveDriver()->Store.Set.MainStore;
  host::LargeBuffer& copy = m.counterpart().main_image();
  ASSERT_EQ(copy.ToVector(), ImageOf(main));
  NvarRecord* first = FindInStore(u"First", &kVendor, const_cast<VariableStore*>(main), nullptr);
  ASSERT_NE(first, nullptr);
  const size_t mark = reinterpret_cast<uint8_t*>(first) - main->Base + 40;  // inside its value
  copy[mark] ^= 0xFF;

  ASSERT_EQ(m.client().SetVariable(u"Second", kVendor, kNvBsRt, std::vector<uint8_t>(8, 3)),
            EFI_SUCCESS);
  std::vector<uint8_t> expected = ImageOf(main);
  expected[mark] ^= 0xFF;
  EXPECT_EQ(copy.ToVector(), expected);  // the update's record and link arrived, the mark is still there

  const uint64_t erases = m.flash().counters().erases;
  for (int i = 0; m.flash().counters().erases == erases && i < 2000; ++i) {
    ASSERT_EQ(m.client().SetVariable(u"Second", kVendor, kNvBsRt,
                                     std::vector<uint8_t>(200, static_cast<uint8_t>(i))),
              EFI_SUCCESS);
  }
  ASSERT_NE(m.flash().counters().erases, erases) << "the store never got rewritten";
  EXPECT_EQ(copy.ToVector(), ImageOf(main));
}

}  // namespace
