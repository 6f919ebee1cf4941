// The write path keeps the name index answering what the stores hold, in every order of the set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../store/test_store_set.h"
#include "services/read_services.h"
#include "services/set_variable.h"

namespace {

struct Order {
  const char* What;
  bool DefaultsFirst;
  bool MfgFirst;
};

// A variable with a standard default is written, read back and written again. With
// manufacturing defaults first the set is Mfg, Main, Std: the written value sits in a store
// before its default's, so the index must move to it.
TEST(IndexCoherence, AWriteOverAStandardDefaultReadsBackInEveryOrder) {
  const Order orders[] = {{"main first", false, false},
                          {"standard defaults first", true, false},
                          {"manufacturing defaults first", false, true}};
  for (const Order& order : orders) {
    SCOPED_TRACE(order.What);
    TestStoreSetOptions o;
    o.WithIndex = true;
    o.WithDefaults = true;
    o.DefaultsFirst = order.DefaultsFirst;
    o.MfgFirst = order.MfgFirst;
    TestStoreSet t(o, {{U16("Late"), kVendorGuidA, kNvBsRt, {1}}});
    std::u16string name = U16("Late");
    EFI_GUID guid = kVendorGuidA;
    std::vector<uint8_t> value = {2};
    ASSERT_EQ(SetVariableDispatch(&t.service, name.data(), &guid, kNvBsRt, value.size(),
                                  value.data()),
              EFI_SUCCESS);
    UINTN used = static_cast<UINTN>(t.Main()->FreePtr - t.Main()->Base);
    std::vector<uint8_t> read(8);
    UINTN size = read.size();
    ASSERT_EQ(ReadVariable(&t.service, name.data(), &guid, nullptr, &size, read.data()),
              EFI_SUCCESS);
    // With the defaults store first its value is the one every reader sees.
    EXPECT_EQ(read[0], order.DefaultsFirst ? 1 : 2);
    // The same value again writes nothing: the variable is found where it was written.
    ASSERT_EQ(SetVariableDispatch(&t.service, name.data(), &guid, kNvBsRt, value.size(),
                                  value.data()),
              EFI_SUCCESS);
    EXPECT_EQ(static_cast<UINTN>(t.Main()->FreePtr - t.Main()->Base), used);
  }
}

}  // namespace
