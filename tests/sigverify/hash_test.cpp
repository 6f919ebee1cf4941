// SHA-1/256/384/512 against the NIST CAVP response files (short, long, Monte Carlo), each also fed
// in fragments; MD5 against RFC 1321; the digest-by-code routine.
#include "sigverify/hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/guids.h"
#include "crypto_test_support.h"
#include "sigverify/service_state.h"

using crypto_test::Bytes;
using crypto_test::FromHex;
using crypto_test::ToHex;

namespace {

using HashFn = VOID (*)(UINTN, const UINT8* const*, const UINTN*, UINT8*);

struct ShaAlgorithm {
  const char* Name;  // file prefix
  HashFn Hash;
  size_t Size;
  uint32_t Code;
  const char* Engine = "Portable";  // "ShaInstructions": needs the processor's SHA extensions
};

VOID Sha1OnInstructions(UINTN n, const UINT8* const* a, const UINTN* l, UINT8* d) {
  Sha1DigestWith(ShaEngine::ShaInstructions, n, a, l, d);
}
VOID Sha256OnInstructions(UINTN n, const UINT8* const* a, const UINTN* l, UINT8* d) {
  Sha256DigestWith(ShaEngine::ShaInstructions, n, a, l, d);
}

// Sha1Digest and Sha256Digest are the portable code whatever the processor has; the SHA
// instruction forms run the same vectors where the processor has them.
const ShaAlgorithm kAlgorithms[] = {
    {"SHA1", Sha1Digest, 20, DIGEST_SHA1},
    {"SHA256", Sha256Digest, 32, DIGEST_SHA256},
    {"SHA384", Sha384Digest, 48, DIGEST_SHA384},
    {"SHA512", Sha512Digest, 64, DIGEST_SHA512},
    {"SHA1", Sha1OnInstructions, 20, DIGEST_SHA1, "ShaInstructions"},
    {"SHA256", Sha256OnInstructions, 32, DIGEST_SHA256, "ShaInstructions"},
};

bool ProcessorHasShaInstructions() { return DetectShaEngine() == ShaEngine::ShaInstructions; }

Bytes HashWhole(const ShaAlgorithm& alg, const Bytes& msg) {
  Bytes out(alg.Size);
  const UINT8* addr = msg.data();
  UINTN len = msg.size();
  alg.Hash(1, &addr, &len, out.data());
  return out;
}

// The message cut into fragments of the sizes `nextSize` gives in turn (the last one cut to what
// is left), hashed in one call.
template <typename NextSize>
Bytes HashInFragments(const ShaAlgorithm& alg, const Bytes& msg, NextSize nextSize) {
  std::vector<const UINT8*> addrs;
  std::vector<UINTN> lens;
  for (size_t pos = 0; pos < msg.size();) {
    const size_t n = std::min<size_t>(nextSize(), msg.size() - pos);
    addrs.push_back(msg.data() + pos);
    lens.push_back(n);
    pos += n;
  }
  Bytes out(alg.Size);
  alg.Hash(addrs.size(), addrs.data(), lens.data(), out.data());
  return out;
}

// Fragment sizes cycling through the block-boundary sizes, starting at `offset` in the cycle;
// empty fragments included.
Bytes HashFragmented(const ShaAlgorithm& alg, const Bytes& msg, size_t offset) {
  static const size_t kSizes[] = {0, 1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129};
  size_t i = offset;
  return HashInFragments(alg, msg, [&] { return kSizes[i++ % std::size(kSizes)]; });
}

struct RspCase {
  Bytes Msg;
  std::string Md;
};

// ShortMsg / LongMsg: Len (bits), Msg, MD blocks; Len = 0 stands for the empty message.
std::vector<RspCase> ReadMessageFile(const std::string& path) {
  std::istringstream in(crypto_test::ReadText(path));
  std::vector<RspCase> cases;
  std::string line;
  size_t bits = 0;
  Bytes msg;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("Len = ", 0) == 0) bits = std::stoul(line.substr(6));
    if (line.rfind("Msg = ", 0) == 0) {
      msg = FromHex(line.substr(6));
      msg.resize(bits / 8);
    }
    if (line.rfind("MD = ", 0) == 0) cases.push_back({msg, line.substr(5)});
  }
  return cases;
}

void CheckMessageFile(const ShaAlgorithm& alg, const char* kind, size_t expectedCases) {
  const std::string path =
      crypto_test::SharedPath(std::string("testvectors/nist-sha/") + alg.Name + kind + ".rsp");
  const std::vector<RspCase> cases = ReadMessageFile(path);
  ASSERT_EQ(cases.size(), expectedCases) << path;
  for (size_t i = 0; i < cases.size(); ++i) {
    const RspCase& c = cases[i];
    ASSERT_EQ(ToHex(HashWhole(alg, c.Msg)), c.Md) << alg.Name << kind << " case " << i;
    for (size_t offset : {0, 3, 7}) {
      ASSERT_EQ(ToHex(HashFragmented(alg, c.Msg, offset)), c.Md)
          << alg.Name << kind << " case " << i << " fragments from " << offset;
    }
  }
}

}  // namespace

class NistSha : public ::testing::TestWithParam<ShaAlgorithm> {
 protected:
  void SetUp() override {
    if (std::string(GetParam().Engine) == "ShaInstructions" && !ProcessorHasShaInstructions()) {
      GTEST_SKIP() << "this processor has no SHA instructions";
    }
  }
};

TEST_P(NistSha, ShortMessages) {
  CheckMessageFile(GetParam(), "ShortMsg", GetParam().Size <= 32 ? 65 : 129);
}

TEST_P(NistSha, LongMessages) {
  CheckMessageFile(GetParam(), "LongMsg", GetParam().Size <= 32 ? 64 : 128);
}

// MD0 = MD1 = MD2 = Seed; MDi = SHA(MDi-3 || MDi-2 || MDi-1) for i = 3..1002; the checkpoint is
// MD1002, which seeds the next round. The three previous digests are given as three fragments.
TEST_P(NistSha, MonteCarlo) {
  const ShaAlgorithm& alg = GetParam();
  std::istringstream in(crypto_test::ReadText(
      crypto_test::SharedPath(std::string("testvectors/nist-sha/") + alg.Name + "Monte.rsp")));
  std::string line;
  Bytes seed;
  std::vector<std::string> checkpoints;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("Seed = ", 0) == 0) seed = FromHex(line.substr(7));
    if (line.rfind("MD = ", 0) == 0) checkpoints.push_back(line.substr(5));
  }
  ASSERT_EQ(checkpoints.size(), 100u);
  ASSERT_EQ(seed.size(), alg.Size);
  for (size_t j = 0; j < checkpoints.size(); ++j) {
    Bytes md[3] = {seed, seed, seed};
    for (int i = 3; i < 1003; ++i) {
      const UINT8* addrs[3] = {md[0].data(), md[1].data(), md[2].data()};
      const UINTN lens[3] = {alg.Size, alg.Size, alg.Size};
      Bytes next(alg.Size);
      alg.Hash(3, addrs, lens, next.data());
      md[0] = std::move(md[1]);
      md[1] = std::move(md[2]);
      md[2] = std::move(next);
    }
    ASSERT_EQ(ToHex(md[2]), checkpoints[j]) << alg.Name << " checkpoint " << j;
    seed = md[2];
  }
}

// Random messages in random fragments, against OpenSSL.
TEST_P(NistSha, RandomFragmentsMatchOpenSsl) {
  const ShaAlgorithm& alg = GetParam();
  std::mt19937 rng(1234);
  for (int round = 0; round < 200; ++round) {
    Bytes msg(rng() % 700);
    for (auto& b : msg) b = static_cast<uint8_t>(rng());
    const Bytes out = HashInFragments(alg, msg, [&] { return rng() % 140; });
    ASSERT_EQ(out, crypto_test::OpenSslDigest(crypto_test::EvpOfCode(alg.Code), msg)) << round;
  }
}

// Only the low 32 bits of a length count; a count of 0 is the empty message; a null digest
// buffer is left alone; exactly the digest size is written.
TEST_P(NistSha, FragmentListEdges) {
  const ShaAlgorithm& alg = GetParam();
  const Bytes abc = {'a', 'b', 'c'};
  const UINT8* addr = abc.data();
  const UINTN highBitsSet = (UINTN{1} << 32) | 3;
  Bytes out(alg.Size + 8, 0xEE);
  alg.Hash(1, &addr, &highBitsSet, out.data());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + alg.Size), HashWhole(alg, abc));
  EXPECT_EQ(Bytes(out.begin() + alg.Size, out.end()), Bytes(8, 0xEE));

  alg.Hash(0, nullptr, nullptr, out.data());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + alg.Size), HashWhole(alg, Bytes{}));
  alg.Hash(1, &addr, &highBitsSet, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sha, NistSha, ::testing::ValuesIn(kAlgorithms), [](const auto& info) {
  return std::string(info.param.Name) + "_" + info.param.Engine;
});

// The flags of the first processor in /proc/cpuinfo.
std::vector<std::string> CpuFlags() {
  std::istringstream in(crypto_test::ReadText("/proc/cpuinfo"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::vector<std::string> flags;
    for (std::string w; words >> w;) flags.push_back(w);
    return flags;
  }
  return {};
}

// The entry's choice follows what the kernel reports of this processor.
TEST(ShaEngine, DetectionAgreesWithTheKernelsFeatureFlags) {
  const std::vector<std::string> flags = CpuFlags();
  ASSERT_FALSE(flags.empty()) << "no flags line in /proc/cpuinfo";
  auto has = [&](const char* f) { return std::find(flags.begin(), flags.end(), f) != flags.end(); };
  const bool expected = has("sha_ni") && has("ssse3") && has("sse4_1");
  EXPECT_EQ(ProcessorHasShaInstructions(), expected);
  RecordProperty("sha_instructions", expected ? "yes" : "no");
}

// HashData runs the engine of the service it is called on: a service held to the portable code
// (forced on a processor that has the instructions) and one on the instructions give OpenSSL's
// digests, for messages that end in every position of a block and span many blocks.
TEST(ShaEngine, HashDataFollowsTheServicesEngine) {
  std::vector<ShaEngine> engines = {ShaEngine::Portable};
  if (ProcessorHasShaInstructions()) engines.push_back(ShaEngine::ShaInstructions);
  std::mt19937 rng(180);
  for (ShaEngine engine : engines) {
    SigverifyState service;
    InitSigverifyState(&service);
    EXPECT_EQ(service.Sha, ShaEngine::Portable);
    service.Sha = engine;
    SignatureVerificationProtocol* p = &service.Protocol;
    for (size_t size : {0, 1, 55, 56, 63, 64, 65, 1000, 16384 + 17}) {
      Bytes msg(size);
      for (auto& b : msg) b = static_cast<uint8_t>(rng());
      UINT8* addrs[2] = {msg.data(), msg.data() + size / 3};
      UINTN lens[2] = {size / 3, size - size / 3};
      for (auto [guid, md] : {std::pair{EFI_HASH_ALGORITHM_SHA1_GUID, EVP_sha1()},
                              std::pair{EFI_HASH_ALGORITHM_SHA256_GUID, EVP_sha256()}}) {
        Bytes out(EVP_MD_get_size(md));
        ASSERT_EQ(p->HashData(p, &guid, 2, addrs, lens, out.data()), EFI_SUCCESS);
        EXPECT_EQ(out, crypto_test::OpenSslDigest(md, msg))
            << "engine " << static_cast<int>(engine) << ", " << size << " bytes";
      }
    }
  }
}

TEST(Hash, FipsExamplesAndSha384IsNotATruncatedSha512) {
  const Bytes abc = {'a', 'b', 'c'};
  const std::string twoBlock = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const Bytes two(twoBlock.begin(), twoBlock.end());
  EXPECT_EQ(ToHex(HashWhole(kAlgorithms[0], abc)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(ToHex(HashWhole(kAlgorithms[1], abc)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ToHex(HashWhole(kAlgorithms[1], two)),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(ToHex(HashWhole(kAlgorithms[2], abc)),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
            "8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(ToHex(HashWhole(kAlgorithms[3], abc)),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  const Bytes sha384 = HashWhole(kAlgorithms[2], abc);
  const Bytes sha512 = HashWhole(kAlgorithms[3], abc);
  EXPECT_EQ(sha384.size(), 48u);
  EXPECT_NE(sha384, Bytes(sha512.begin(), sha512.begin() + 48));
}

TEST(Hash, Md5Rfc1321Suite) {
  const auto doc = nlohmann::json::parse(
      crypto_test::ReadText(crypto_test::SharedPath("testvectors/md5-rfc1321.json")));
  ASSERT_EQ(doc["tests"].size(), 7u);
  for (const auto& t : doc["tests"]) {
    const Bytes msg = FromHex(t["messageHex"].get<std::string>());
    ASSERT_EQ(msg.size(), t["lengthBytes"].get<size_t>());
    Bytes out(16);
    Md5Digest(msg.data(), msg.size(), out.data());
    EXPECT_EQ(ToHex(out), t["digest"].get<std::string>()) << "id " << t["id"];
  }
  // MD5 takes one fragment: its block boundaries are met by the message lengths instead, the
  // padding falling in the same block or spilling into the next.
  for (size_t n : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000}) {
    Bytes msg(n);
    for (size_t i = 0; i < n; ++i) msg[i] = static_cast<uint8_t>(i * 7 + 1);
    Bytes out(16);
    Md5Digest(msg.data(), msg.size(), out.data());
    EXPECT_EQ(out, crypto_test::OpenSslDigest(EVP_md5(), msg)) << n << " bytes";
  }
  // Through the digest-by-code routine as certificates use it.
  const Bytes msg = {'a', 'b', 'c'};
  const UINT8* data = msg.data();
  const UINTN length = msg.size();
  const UINTN size = 16;
  Bytes out(16);
  ASSERT_EQ(DigestByCode(DIGEST_MD5, &data, &length, out.data(), &size), 0);
  EXPECT_EQ(ToHex(out), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Hash, DigestByCodeChecksTheExpectedSize) {
  const Bytes msg(300, 0x61);
  const UINT8* data = msg.data();
  const UINTN length = msg.size();
  for (const ShaAlgorithm& alg : kAlgorithms) {
    Bytes out(alg.Size);
    const UINTN size = alg.Size;
    ASSERT_EQ(DigestByCode(alg.Code, &data, &length, out.data(), &size), 0) << alg.Name;
    EXPECT_EQ(out, HashWhole(alg, msg)) << alg.Name;
    EXPECT_EQ(DigestSizeOfCode(alg.Code), alg.Size);
  }
  Bytes out(64, 0xEE);
  const UINTN twenty = 20, thirtyTwo = 32, sixteen = 16;
  EXPECT_EQ(DigestByCode(DIGEST_SHA256, &data, &length, out.data(), &twenty), -1);
  EXPECT_EQ(out, Bytes(64, 0xEE));  // nothing hashed
  EXPECT_EQ(DigestByCode(DIGEST_SHA256, &data, &length, out.data(), &thirtyTwo), 0);
  EXPECT_EQ(DigestByCode(5, &data, &length, out.data(), &sixteen), -1);
  EXPECT_EQ(DigestByCode(DIGEST_SHA1, &data, &length, nullptr, &twenty), -1);
  EXPECT_EQ(DigestSizeOfCode(5), 0u);
}
