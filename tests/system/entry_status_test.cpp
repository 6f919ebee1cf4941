// The entry's last steps do not end it: when the ready-to-lock registration or one protocol
// installation fails, the other steps still run, every service that can be installed is, and the
// entry reports the first failure instead of success.
#include <gtest/gtest.h>

#include "common/guid.h"
#include "tests/system/system_fixture.h"

namespace system_test {
namespace {

// The SMST services the entry calls, failing for one GUID and forwarding everything else. The
// machine runs one test at a time, so one saved original each is enough.
EFI_GUID failingGuid;
EFI_SMM_REGISTER_PROTOCOL_NOTIFY originalRegister = nullptr;
EFI_SMM_INSTALL_PROTOCOL_INTERFACE originalInstall = nullptr;
constexpr EFI_STATUS kRefusal = EFI_OUT_OF_RESOURCES;

EFI_STATUS EFIAPI RegisterFailingFor(const EFI_GUID* guid, EFI_SMM_NOTIFY_FN function,
                                     VOID** registration) {
  if (GuidEquals(guid, &failingGuid)) return kRefusal;
  return originalRegister(guid, function, registration);
}

EFI_STATUS EFIAPI InstallFailingFor(EFI_HANDLE* handle, const EFI_GUID* guid,
                                    EFI_INTERFACE_TYPE type, VOID* interface) {
  if (GuidEquals(guid, &failingGuid)) return kRefusal;
  return originalInstall(handle, guid, type, interface);
}

bool Installed(VarstoreMachine& m, const EFI_GUID& guid) {
  VOID* interface = nullptr;
  return m.platform().smm().protocols().Locate(&guid, &interface) == EFI_SUCCESS;
}

TEST(VarstoreEntryStatus, FailedReadyToLockRegistrationIsReportedAfterEveryStep) {
  VarstoreMachine m;
  m.BeforeEntry([](host::Platform& p) {
    failingGuid = EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID;
    originalRegister = p.smm().smst()->SmmRegisterProtocolNotify;
    p.smm().smst()->SmmRegisterProtocolNotify = RegisterFailingFor;
  });
  EXPECT_EQ(m.Boot(), kRefusal);
  EXPECT_TRUE(Installed(m, EFI_SMM_VARIABLE_PROTOCOL_GUID));
  EXPECT_TRUE(Installed(m, VariableSmmGuid));
  EXPECT_EQ(m.client().SetVariable(u"Served", kVendor, kNvBsRt, Bytes("1")), EFI_SUCCESS);
  EXPECT_EQ(m.client().GetVariable(u"Served", kVendor).data, Bytes("1"));
}

TEST(VarstoreEntryStatus, EachFailedInstallationIsReportedAndTheOtherStillInstalled) {
  const EFI_GUID kProtocols[] = {EFI_SMM_VARIABLE_PROTOCOL_GUID, VariableSmmGuid};
  for (const EFI_GUID& refused : kProtocols) {
    VarstoreMachine m;
    m.BeforeEntry([refused](host::Platform& p) {
      failingGuid = refused;
      originalInstall = p.smm().smst()->SmmInstallProtocolInterface;
      p.smm().smst()->SmmInstallProtocolInterface = InstallFailingFor;
    });
    EXPECT_EQ(m.Boot(), kRefusal);
    for (const EFI_GUID& protocol : kProtocols) {
      EXPECT_EQ(Installed(m, protocol), !GuidEquals(&protocol, &refused));
    }
    EXPECT_EQ(m.client().SetVariable(u"Served", kVendor, kNvBsRt, Bytes("1")), EFI_SUCCESS);
  }
}

}  // namespace
}  // namespace system_test
