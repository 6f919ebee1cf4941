// Booting varstore_smm end to end and serving requests through the communication buffer.
#include "system_fixture.h"

namespace system_test {
namespace {

TEST(VarstoreBoot, EmptyFlashServesWritesAndReads) {
  VarstoreMachine m;
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  auto& c = m.client();
  EXPECT_EQ(c.SetVariable(u"Greeting", kVendor, kNvBsRt, Bytes("hello")), EFI_SUCCESS);
  host::VariableValue v = c.GetVariable(u"Greeting", kVendor);
  EXPECT_EQ(v.status, EFI_SUCCESS);
  EXPECT_EQ(v.data, Bytes("hello"));
  EXPECT_EQ(v.attributes, kNvBsRt);
  // The area the driver formatted has the shape the counterpart expected, so the mirror runs.
  EXPECT_EQ(m.counterpart().mirror_control()[0], 0);
  EXPECT_EQ(m.counterpart().ReadMain(u"Greeting", kVendor), Bytes("hello"));
}

}  // namespace
}  // namespace system_test
