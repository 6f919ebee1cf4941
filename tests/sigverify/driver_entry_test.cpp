// sigverify_smm booted by the simulated machine: installation, the platform key taken over from
// its HOB into SMRAM, and start-up under memory pressure.
#include <gtest/gtest.h>

#include <sanitizer/asan_interface.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/guids.h"
#include "host/counterpart/comm_client.h"
#include "host/machine.h"
#include "host/sigverify_driver.h"
#include "varstore/driver_entry.h"
#include "sigverify/driver_entry.h"
#include "tests/sigverify/pkcs7_test_support.h"

using namespace pkcs7test;

namespace {

// Boots a simulated machine with the signature verification driver and calls the protocol it
// installed. Booted does the whole run in its constructor and keeps the entry status and the
// protocol pointer for the test to examine. The tests vary the platform key and the number of
// SMRAM pool allocations that succeed, which separates an entry that fails from a service that
// installs but refuses requests. Two tests work without Booted: one boots a second driver as well,
// the other calls StartSigverify directly on a fake system table.
struct Booted {
  host::Machine machine;
  EFI_STATUS status = EFI_NOT_READY;
  // Points into the machine's SMRAM, so it is usable only while this object lives; it stays null
  // when nothing was installed.
  SignatureVerificationProtocol* protocol = nullptr;

  explicit Booted(host::MachineConfig config, std::function<void(host::Platform&)> hook = {})
      : machine(std::move(config)) {
    // Hooks must be registered before Boot() to act on this run. An empty std::function is skipped
    // because calling one would throw.
    if (hook) machine.AddBootHook(hook);
    host::AddSigverifyDriver(machine);
    std::vector<host::DriverResult> results = machine.Boot();
    // Only one driver was added, so its result is the first; at() throws if there is none.
    status = results.at(0).status;
    protocol = host::LocateSignatureVerification(machine.platform());
  }
};

TEST(SigverifyEntry, InstallsTheProtocolAndServesCalls) {
  Booted b({});
  ASSERT_EQ(b.status, EFI_SUCCESS);
  ASSERT_NE(b.protocol, nullptr);
  EXPECT_TRUE(b.machine.platform().smram().Contains(b.protocol));
  // The SHA compression was chosen once, from this processor's features.
  EXPECT_EQ(reinterpret_cast<SigverifyState*>(b.protocol)->Sha, DetectShaEngine());
  Bytes p7 = Fixture("leaf_attr_sha256.p7");
  Bytes root = Fixture("root.der");
  Bytes digest = Sha256Of(Fixture("content.bin"));
  // Pkcs7Verify takes data and size by address because their direction depends on the operation:
  // here they bring the digest in, and in the listing call below they carry the certificate list
  // out.
  UINT8* data = digest.data();
  UINTN size = digest.size();
  EXPECT_EQ(b.protocol->Pkcs7Verify(b.protocol, p7.data(), p7.size(), root.data(), root.size(),
                                    &data, &size, Pkcs7OpVerify, 2),
            EFI_SUCCESS);
  // The certificate list is SMM pool memory the caller frees.
  data = nullptr;
  size = 0;
  ASSERT_EQ(b.protocol->Pkcs7Verify(b.protocol, p7.data(), p7.size(), nullptr, 0, &data, &size,
                                    Pkcs7OpListChainCertificates, 1),
            EFI_SUCCESS);
  EXPECT_TRUE(b.machine.platform().smram().IsPoolBlock(data));
  EXPECT_EQ(b.machine.platform().smm().smst()->SmmFreePool(data), EFI_SUCCESS);
  // No platform-key HOB: both key slots report it.
  EFI_GUID id = PlatformKeyGuid;
  CryptoBlob key{};
  EXPECT_EQ(b.protocol->GetPlatformKey(b.protocol, &key, &id, 0), EFI_NOT_FOUND);
}

// Both SMM drivers of the firmware on one machine: each starts, neither disturbs the other.
TEST(SigverifyEntry, BootsBesideTheVariableDriver) {
  host::Machine machine(host::MachineConfig{});
  // Booted adds a single driver, so this test sets up its machine by hand.
  machine.AddDriver("varstore_smm", VarstoreSmmEntry);
  host::AddSigverifyDriver(machine);
  std::vector<host::DriverResult> results = machine.Boot();
  ASSERT_EQ(results.size(), 2u);
  for (const host::DriverResult& r : results) EXPECT_EQ(r.status, EFI_SUCCESS) << r.name;
  SignatureVerificationProtocol* protocol = host::LocateSignatureVerification(machine.platform());
  ASSERT_NE(protocol, nullptr);
  Bytes p7 = Realworld("p7/dbx_x64_kek2023_pr448.p7");
  Bytes anchor = Realworld("certs/kek_ms_2k_ca_2023.der");
  Bytes digest = Sha256Of(Realworld("signed/dbx_x64_kek2023_pr448.tbs"));
  UINT8* data = digest.data();
  UINTN size = digest.size();
  EXPECT_EQ(protocol->Pkcs7Verify(protocol, p7.data(), p7.size(), anchor.data(), anchor.size(),
                                  &data, &size, Pkcs7OpVerify, 2),
            EFI_SUCCESS);
  // The variable driver is reached through the communication client and the verifier through its
  // protocol; using both after one boot shows that each still serves.
  host::CommClient client(machine.platform().smm());
  const EFI_GUID vendor = {0x5A1E5A1E, 0x0003, 0x4ABC, {1, 2, 3, 4, 5, 6, 7, 8}};
  const UINT32 attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  ASSERT_EQ(client.SetVariable(u"Beside", vendor, attributes, {1, 2, 3}), EFI_SUCCESS);
  host::VariableValue value = client.GetVariable(u"Beside", vendor);
  EXPECT_EQ(value.status, EFI_SUCCESS);
  EXPECT_EQ(value.data, Bytes({1, 2, 3}));
}

TEST(SigverifyEntry, TakesThePlatformKeyIntoSmram) {
  Bytes modulus = Fixture("rsa2048_modulus.bin");
  host::MachineConfig config;
  config.platform_key = host::PlatformKeyConfig{EFI_CERT_RSA2048_GUID, modulus};
  Booted b(config);
  ASSERT_EQ(b.status, EFI_SUCCESS);
  ASSERT_NE(b.protocol, nullptr);
  EFI_GUID id = PlatformKeyGuid;
  CryptoBlob key{};
  // An empty blob with a buffer size of 0 gets a pointer and a length back instead of a copy: Blob
  // points at the service's own bytes in SMRAM.
  ASSERT_EQ(b.protocol->GetPlatformKey(b.protocol, &key, &id, 0), EFI_SUCCESS);
  EXPECT_EQ(key.BlobSize, modulus.size());
  EXPECT_TRUE(b.machine.platform().smram().Contains(key.Blob));
  EXPECT_EQ(Bytes(key.Blob, key.Blob + key.BlobSize), modulus);
  // The candidate uses the test's own buffer, so a match must come from comparing contents and not
  // addresses.
  CryptoBlob candidate{EFI_CERT_RSA2048_GUID, static_cast<UINT32>(modulus.size()), modulus.data()};
  EXPECT_EQ(b.protocol->VerifyPlatformKey(b.protocol, &id, &candidate), EFI_SUCCESS);
}

// Without room for the key's SMRAM copy the key is withheld rather than used where it lies: the
// service installs, refuses every key request, and never reads the HOB's key bytes again (they
// are poisoned for AddressSanitizer while the requests run).
TEST(SigverifyEntry, KeyCopyFailureWithholdsTheKey) {
  Bytes modulus = Fixture("rsa2048_modulus.bin");
  host::MachineConfig config;
  config.platform_key = host::PlatformKeyConfig{EFI_CERT_RSA2048_GUID, modulus};
  // The platform context, the SMRAM map, the state and the pool block are had; the key copy is
  // not.
  Booted b(config, [](host::Platform& p) { p.smram().ExhaustPoolAfter(4); });
  ASSERT_EQ(b.status, EFI_SUCCESS);
  ASSERT_NE(b.protocol, nullptr);
  // The cast holds only while the protocol sits at the very start of SigverifyState.
  const auto* state = reinterpret_cast<const SigverifyState*>(b.protocol);
  EXPECT_EQ(state->PlatformKey.Blob, nullptr);

  // Taken by reference, so that the poison covers the HOB's own bytes and not a copy. The test's
  // modulus is a separate buffer and stays readable for the candidate below.
  std::vector<uint8_t>& outside = *b.machine.platform().hob_list().key_bytes.at(0);
  ASSERT_FALSE(b.machine.platform().smram().Contains(outside.data()));
  ASAN_POISON_MEMORY_REGION(outside.data(), outside.size());
  EFI_GUID id = PlatformKeyGuid;
  CryptoBlob key{};
  // A withheld key is told apart from an absent one: without a key HOB the same call returns
  // EFI_NOT_FOUND.
  EXPECT_EQ(b.protocol->GetPlatformKey(b.protocol, &key, &id, 0), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(key.Blob, nullptr);
  EXPECT_EQ(key.BlobSize, 0u);
  Bytes buffer(modulus.size());
  // The second form of the request supplies a buffer and its capacity. The buffer starts as zeros,
  // so finding it unchanged shows that no key byte was copied.
  CryptoBlob into{{}, 0, buffer.data()};
  EXPECT_EQ(b.protocol->GetPlatformKey(b.protocol, &into, &id, buffer.size()),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(buffer, Bytes(modulus.size(), 0));
  CryptoBlob candidate{EFI_CERT_RSA2048_GUID, static_cast<UINT32>(modulus.size()), modulus.data()};
  EXPECT_EQ(b.protocol->VerifyPlatformKey(b.protocol, &id, &candidate), EFI_SECURITY_VIOLATION);
  // The poison has to be lifted before b is destroyed along with these bytes. The checks in
  // between are EXPECTs, which do not leave the test early, so this line is reached.
  ASAN_UNPOISON_MEMORY_REGION(outside.data(), outside.size());
}

TEST(SigverifyEntry, WithoutItsPoolTheServiceInstallsAndRefuses) {
  // Context, SMRAM map and state are had; the 64 KiB pool block is not.
  Booted b({}, [](host::Platform& p) { p.smram().ExhaustPoolAfter(3); });
  ASSERT_EQ(b.status, EFI_SUCCESS);
  ASSERT_NE(b.protocol, nullptr);
  Bytes p7 = Fixture("leaf_attr_sha256.p7");
  Bytes digest = Sha256Of(Fixture("content.bin"));
  UINT8* data = digest.data();
  UINTN size = digest.size();
  EXPECT_EQ(b.protocol->Pkcs7Verify(b.protocol, p7.data(), p7.size(), nullptr, 0, &data, &size,
                                    Pkcs7OpVerify, 1),
            EFI_SECURITY_VIOLATION);
  EFI_GUID sha256 = EFI_HASH_ALGORITHM_SHA256_GUID;
  Bytes out(32);
  // Hashing does not need the pool block and goes on working. A count of 0 with null lists is the
  // empty message.
  EXPECT_EQ(b.protocol->HashData(b.protocol, &sha256, 0, nullptr, nullptr, out.data()),
            EFI_SUCCESS);
}

TEST(SigverifyEntry, NoMemoryForTheStateFailsTheEntry) {
  // Two allocations succeed, the context and the SMRAM map; the third, for the state, fails, and
  // nothing can be installed without it.
  Booted b({}, [](host::Platform& p) { p.smram().ExhaustPoolAfter(2); });
  EXPECT_TRUE(EFI_ERROR(b.status));
  EXPECT_EQ(b.protocol, nullptr);
}

// A failed installation returns its status and gives the SMRAM map back.
struct FakeSmm {
  // Static, so entries last beyond one test; it must be cleared before each use.
  static inline std::vector<void*> freed;
  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE, UINTN size, VOID** block) {
    *block = std::calloc(1, size);
    return *block != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
  static EFI_STATUS EFIAPI Free(VOID* block) {
    // Only records the pointer and releases nothing, so the test can still compare the block
    // afterwards and must free it itself.
    freed.push_back(block);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI RefuseInstall(EFI_HANDLE*, const EFI_GUID*, EFI_INTERFACE_TYPE, VOID*) {
    return EFI_OUT_OF_RESOURCES;
  }
};

TEST(SigverifyEntry, FailedInstallationFreesTheSmramMap) {
  EFI_SMM_SYSTEM_TABLE2 smst{};
  // Only these three services are filled in; the rest stay null, so StartSigverify must get by
  // without them on this path.
  smst.SmmAllocatePool = FakeSmm::Allocate;
  smst.SmmFreePool = FakeSmm::Free;
  smst.SmmInstallProtocolInterface = FakeSmm::RefuseInstall;
  auto* map = static_cast<EFI_SMRAM_DESCRIPTOR*>(std::calloc(1, sizeof(EFI_SMRAM_DESCRIPTOR)));
  map->CpuStart = reinterpret_cast<UINT64>(map);  // the map lies in "SMRAM"
  map->PhysicalStart = map->CpuStart;
  map->PhysicalSize = sizeof(*map);
  PlatformContext context{};
  context.Smst = &smst;
  context.InSmm = TRUE;
  context.SmramRanges = map;
  context.SmramRangeCount = 1;
  FakeSmm::freed.clear();
  SigverifyState* state = nullptr;
  EXPECT_EQ(StartSigverify(&context, &state), EFI_OUT_OF_RESOURCES);
  // Exactly one block was given back, so the state and its pool were not, and the test releases
  // them below.
  ASSERT_EQ(FakeSmm::freed.size(), 1u);
  EXPECT_EQ(FakeSmm::freed[0], map);
  // Clearing the pointer keeps the context from offering a block that was already given back.
  EXPECT_EQ(context.SmramRanges, nullptr);
  std::free(map);
  if (state != nullptr) {
    // The pool goes first because its address is stored in the state.
    std::free(state->Pool);
    std::free(state);
  }
}

}  // namespace
