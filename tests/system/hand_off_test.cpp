// The non-SMM driver's hand-off as the driver entry meets it.
#include <gtest/gtest.h>

#include "tests/system/system_fixture.h"

using system_test::VarstoreMachine;

// A hand-off that names SMRAM for any memory SMM would read or write ends the start.
TEST(VarstoreHandOff, RangesReachingIntoSmramFailTheEntry) {
  enum Aim { kMirrorControl, kVolatileImage, kMainImage };
  for (Aim aim : {kMirrorControl, kVolatileImage, kMainImage}) {
    SCOPED_TRACE(aim);
    VarstoreMachine m;
    m.BeforeEntry([aim](host::Platform& p) {
      UINT64 smram = reinterpret_cast<UINT64>(p.smram().base());
      host::Counterpart& c = p.counterpart();
      switch (aim) {
        case kMirrorControl:
          c.record().MirrorControl = smram - 1;  // its second byte is SMRAM
          break;
        case kVolatileImage:
          c.volatile_descriptor().Base = reinterpret_cast<UINT8*>(smram);
          break;
        case kMainImage:
          c.main_descriptor().Base =
              reinterpret_cast<UINT8*>(smram - c.main_descriptor().Size + 1);
          break;
      }
      c.LeaveMailbox();
    });
    EXPECT_EQ(m.Boot(), EFI_SECURITY_VIOLATION);
  }
  // Untouched, the same machine starts.
  VarstoreMachine m;
  EXPECT_EQ(m.Boot(), EFI_SUCCESS);
}
