// The non-SMM driver's hand-off as the driver entry meets it: every range it names that SMM
// reads or writes must lie wholly outside SMRAM.
#include <cstring>

#include "system_fixture.h"

namespace system_test {
namespace {

// A hand-off range that reaches one byte into SMRAM is refused before any of it is used.
enum class Overlap {
  kVolatileImage,
  kMainImage,
  kMirrorControl,
  kMirrorControlAtTop,
  kMainDescriptor,
  kContext
};

class HandOffOverlapTest : public ::testing::TestWithParam<Overlap> {};

TEST_P(HandOffOverlapTest, FailsTheEntryAndWritesNothing) {
  VarstoreMachine m;
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  ASSERT_EQ(m.client().SetVariable(u"Before", kVendor, kNvBsRt, Bytes("b")), EFI_SUCCESS);
  m.Reset();
  std::vector<uint8_t> mainCopy, volatileCopy;
  m.BeforeEntry([&](host::Platform& p) {
    host::Counterpart& cp = p.counterpart();
    uint8_t* smram = p.smram().base();
    uint8_t* smramEnd = smram + p.smram().size();
    switch (GetParam()) {
      case Overlap::kVolatileImage:
        cp.volatile_descriptor().Base = smram - cp.volatile_descriptor().Size + 1;
        break;
      case Overlap::kMainImage:
        cp.main_descriptor().Base = smram - cp.main_descriptor().Size + 1;
        break;
      case Overlap::kMirrorControl:
        cp.record().MirrorControl = reinterpret_cast<uintptr_t>(smram - 1);
        cp.LeaveMailbox();
        break;
      case Overlap::kMirrorControlAtTop:
        cp.record().MirrorControl = reinterpret_cast<uintptr_t>(smramEnd - 1);
        cp.LeaveMailbox();
        break;
      case Overlap::kMainDescriptor: {
        // The descriptor itself ends one byte into SMRAM.
        uint64_t address = reinterpret_cast<uintptr_t>(smram) - sizeof(VariableStore) + 1;
        cp.dxe_context().MainStore = address;
        break;
      }
      case Overlap::kContext:
        cp.record().Context = reinterpret_cast<uintptr_t>(smram) - sizeof(DxeNvramContext) + 1;
        cp.LeaveMailbox();
        break;
    }
    mainCopy = cp.main_image().ToVector();
    volatileCopy = cp.volatile_image().ToVector();
  });
  const std::vector<uint8_t> flashBefore(m.machine().flash().data(),
                                         m.machine().flash().data() + m.machine().flash().size());
  EXPECT_EQ(m.Boot(), EFI_SECURITY_VIOLATION);
  const std::vector<uint8_t> flashAfter(m.machine().flash().data(),
                                        m.machine().flash().data() + m.machine().flash().size());
  EXPECT_TRUE(flashAfter == flashBefore);
  EXPECT_EQ(m.counterpart().mirror_control()[0], 0);
  EXPECT_EQ(m.counterpart().mirror_control()[1], 0);
  EXPECT_EQ(m.counterpart().main_image().ToVector(), mainCopy);
  EXPECT_EQ(m.counterpart().volatile_image().ToVector(), volatileCopy);
  EXPECT_EQ(m.counterpart().ready_calls(), 0u);
  EXPECT_EQ(m.platform().smm().HandlerCount(VariableSmmGuid), 0u);
  VOID* interface = nullptr;
  EXPECT_NE(m.platform().smm().protocols().Locate(&VariableSmmGuid, &interface), EFI_SUCCESS);
  EXPECT_EQ(m.client().GetVariable(u"Before", kVendor).status, kCommGetVariable);
}

INSTANTIATE_TEST_SUITE_P(Ranges, HandOffOverlapTest,
                         ::testing::Values(Overlap::kVolatileImage, Overlap::kMainImage,
                                           Overlap::kMirrorControl,
                                           Overlap::kMirrorControlAtTop,
                                           Overlap::kMainDescriptor, Overlap::kContext));

// The counterpart's store images must have the SMM stores' sizes: its volatile image always, its
// main image when the main store lives in memory only.
TEST(VarstoreHandOff, StoreSizesThatDifferFailTheEntry) {
  struct Case {
    const char* what;
    uint32_t nvramFlags;
    bool shrinkMain;
  };
  for (const Case& c : {Case{"volatile image of 0x8000 bytes", 0, false},
                        Case{"memory-only main image one page short", SET_MEMORY_ONLY, true}}) {
    SCOPED_TRACE(c.what);
    VarstoreMachine m;
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);  // formats the flash, so memory-only can start from it
    m.Reset();
    m.machine().config().nvram_flags = c.nvramFlags;
    m.BeforeEntry([&c](host::Platform& p) {
      host::Counterpart& cp = p.counterpart();
      if (c.shrinkMain) {
        cp.main_descriptor().Size -= 0x1000;
      } else {
        cp.volatile_descriptor().Size = 0x8000;
      }
    });
    EXPECT_EQ(m.Boot(), EFI_INVALID_PARAMETER);
    EXPECT_EQ(m.counterpart().ready_calls(), 0u);
    EXPECT_EQ(m.platform().smm().HandlerCount(VariableSmmGuid), 0u);
  }
}

}  // namespace
}  // namespace system_test
