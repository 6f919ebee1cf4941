// The differential check of the authenticated writes (tools/differential) in CTest: the objects
// it starts from agree with OpenSSL, a fixed-seed sample of its mutations has no write that the
// service takes and OpenSSL refuses, and neither has any input a campaign found (regressions/).
// The campaign itself, a million mutations and more, is scripts/differential-campaign.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "common/efi_status.h"
#include "tools/differential/differential.h"

namespace differential {
namespace {

// OpenSSL 3.0 loses a memory BIO on some of PKCS7_verify's refusal paths (the peer's own fault);
// the leak checker cannot unwind through libcrypto, so the suppression names the library.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

constexpr uint64_t kSampleSeed = 20270104;
constexpr uint64_t kSampleSize = 10000;

Rig& SharedRig() {
  static std::unique_ptr<Rig> rig(new Rig(NVRAM_SOURCE_DIR));
  return *rig;
}

std::string StatusText(EFI_STATUS s) {
  const char* name = StatusName(s);
  return name != nullptr ? name : std::to_string(s);
}

// Signed by another vendor's PK or under a KEK the platform does not hold: both refuse.
bool SignedByAnotherPlatform(const std::string& name) {
  return name == "kek_update_windows_oem_devices_pk" || name == "kek_update_dell_pk1" ||
         name == "kek_update_hp_pk1" || name == "dbx_x64_kek2023_pr448";
}

TEST(Differential, UnmutatedObjectsAgree) {
  Rig& rig = SharedRig();
  ASSERT_EQ(rig.objects().size(), 26u);
  for (size_t i = 0; i < rig.objects().size(); ++i) {
    const BaseObject& o = rig.objects()[i];
    const Outcome out = rig.Run(i, o.data);
    const Verdict expected = SignedByAnotherPlatform(o.name) ? Verdict::BothRefuse : Verdict::BothAccept;
    EXPECT_EQ(out.verdict, expected) << o.name << ": service " << StatusText(out.service) << ", OpenSSL "
                                     << (out.openssl ? "accepts" : out.openssl_reason);
  }
}

TEST(Differential, FixedSeedSampleHasNoServiceOnlyAccept) {
  Rig& rig = SharedRig();
  Tally tally;
  for (uint64_t i = 0; i < kSampleSize; ++i) {
    const Mutation m = rig.Mutate(kSampleSeed, i);
    const Outcome o = rig.Run(m.object, m.data);
    tally.Add(m, o);
    EXPECT_NE(o.verdict, Verdict::ServiceOnly)
        << "mutation " << i << " of seed " << kSampleSeed << " (" << rig.objects()[m.object].name << ", "
        << m.kind << ") is taken by the service, OpenSSL refuses it: " << o.openssl_reason;
  }
  std::printf("seed %llu, %llu mutations: %llu accepted by both, %llu refused by both, %llu by the "
              "service only, %llu by OpenSSL only\n",
              static_cast<unsigned long long>(kSampleSeed), static_cast<unsigned long long>(kSampleSize),
              static_cast<unsigned long long>(tally.count[0]), static_cast<unsigned long long>(tally.count[1]),
              static_cast<unsigned long long>(tally.count[2]), static_cast<unsigned long long>(tally.count[3]));
  // The sample reaches both answers, and the service's own stricter rules.
  EXPECT_GT(tally.count[static_cast<int>(Verdict::BothAccept)], kSampleSize / 50);
  EXPECT_GT(tally.count[static_cast<int>(Verdict::BothRefuse)], kSampleSize / 2);
  EXPECT_GT(tally.count[static_cast<int>(Verdict::OpensslOnly)], 0u);
}

// Every input an earlier campaign found the service taking and OpenSSL refusing is refused now.
TEST(Differential, FoundInputsAreRefused) {
  Rig& rig = SharedRig();
  const std::filesystem::path dir = std::filesystem::path(NVRAM_SOURCE_DIR) / "tests/differential/regressions";
  size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".bin") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string object;
    Bytes data;
    ASSERT_TRUE(DecodeFinding(file, &object, &data)) << entry.path();
    const size_t index = rig.FindObject(object);
    ASSERT_NE(index, SIZE_MAX) << entry.path() << " names no object: " << object;
    const Outcome o = rig.Run(index, data);
    EXPECT_FALSE(o.openssl) << entry.path() << ": OpenSSL accepts it";
    EXPECT_NE(o.service, EFI_SUCCESS) << entry.path() << ": the service takes what OpenSSL refuses ("
                                      << o.openssl_reason << ")";
    ++replayed;
  }
  EXPECT_GE(replayed, 20u);
}

}  // namespace
}  // namespace differential
