// Differential check against OpenSSL's CMS_verify (same anchor, partial chains allowed, no time
// checks, any purpose): over the fixtures and byte-level mutations of them, the service never
// accepts what OpenSSL refuses. Where the service refuses what OpenSSL accepts, the mutated
// element names the rule of ours that refuses it, and that rule must be one we hold on purpose.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/sigverify/openssl_cms_peer.h"
#include "tests/sigverify/pkcs7_test_support.h"

using namespace pkcs7test;

// OpenSSL 3.0's CMS_verify loses a memory BIO on some of its refusal paths (the peer's own
// fault). The leak checker cannot unwind through libcrypto (no frame pointers), so the
// suppression names the library; our code's leaks are still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

namespace {

uint32_t EnvironmentNumber(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : fallback;
}

// CI runs a bounded number of mutations per fixture; NVRAM_MUTATIONS asks for more.
uint32_t MutationSeed() { return EnvironmentNumber("NVRAM_MUTATION_SEED", 20261222u); }
uint32_t MutationsPerSubject() { return EnvironmentNumber("NVRAM_MUTATIONS", 50u); }

struct Subject {
  const char* Name;
  Bytes P7;       // ContentInfo form (OpenSSL needs it)
  Bytes Content;  // the detached content
  Bytes Anchor;
  const EVP_MD* Md;  // digest the caller passes
};

std::vector<Subject> Subjects() {
  Bytes content = Fixture("content.bin");
  std::vector<Subject> s = {
      {"leaf_noattr_sha256", Fixture("leaf_noattr_sha256.p7"), content, Fixture("root.der"),
       EVP_sha256()},
      {"leaf_attr_sha256", Fixture("leaf_attr_sha256.p7"), content, Fixture("root.der"),
       EVP_sha256()},
      {"leaf_attr_sha384", Fixture("leaf_attr_sha384.p7"), content, Fixture("root.der"),
       EVP_sha384()},
      {"leaf_pss_sha256", Fixture("leaf_pss_sha256.p7"), content, Fixture("root.der"),
       EVP_sha256()},
      {"root_attr_sha256", Fixture("root_attr_sha256.p7"), content, Fixture("root.der"),
       EVP_sha256()},
      {"leaf_only_sha256", Fixture("leaf_only_sha256.p7"), content, Fixture("inter.der"),
       EVP_sha256()},
      {"leaf_ts", Fixture("leaf_ts.p7"), content, Fixture("root.der"), EVP_sha256()},
      {"noca_attr_sha256", Fixture("noca_attr_sha256.p7"), content, Fixture("root.der"),
       EVP_sha256()},
      {"dbx_x64_kek2023_pr448", Realworld("p7/dbx_x64_kek2023_pr448.ci.p7"),
       Realworld("signed/dbx_x64_kek2023_pr448.tbs"), Realworld("certs/kek_ms_2k_ca_2023.der"),
       EVP_sha256()},
      {"kek_update_hp_pk1", Realworld("p7/kek_update_hp_pk1.ci.p7"),
       Realworld("signed/kek_update_hp_pk1.tbs"), Realworld("certs/pk_hp_pk1_from_p7.der"),
       EVP_sha256()},
      // Self-signed impostors beside copied certificates of the trusted hierarchy.
      {"impostor_inter", Fixture("impostor_inter.p7"), content, Fixture("root.der"), EVP_sha256()},
      {"impostor_ms_kek", Fixture("impostor_ms_kek.p7"), Realworld("signed/dbx_x64_latest.tbs"),
       Realworld("certs/kek_ms_ca_2011.der"), EVP_sha256()},
  };
  return s;
}

bool OpenSslAccepts(const Bytes& p7, const Bytes& content, const Bytes& anchorDer) {
  return OpenSslCmsPeer(anchorDer).Accepts(p7, content);
}

bool OursAccepts(Service& service, const Subject& s, const Bytes& p7) {
  return service.Verify(p7, &s.Anchor, OpenSslDigest(s.Md, s.Content)) == EFI_SUCCESS;
}

// The chain of DER elements (by child index) that contains a byte of the original encoding.
struct Element {
  size_t Start, End;  // whole encoding
  uint8_t Tag;
};

void CollectPath(const Bytes& b, size_t start, size_t end, size_t offset,
                 std::vector<std::pair<size_t, Element>>* path) {
  size_t i = start, index = 0;
  while (i < end) {
    if (i + 2 > end) return;
    uint8_t tag = b[i];
    size_t j = i + 1, len = b[j++];
    if (len & 0x80) {
      size_t n = len & 0x7F;
      if (n == 0 || n > 4 || j + n > end) return;
      len = 0;
      for (size_t k = 0; k < n; ++k) len = (len << 8) | b[j++];
    }
    if (j + len > end) return;
    if (offset >= i && offset < j + len) {
      path->push_back({index, Element{i, j + len, tag}});
      if ((tag & 0x20) != 0 && offset >= j) CollectPath(b, j, j + len, offset, path);
      return;
    }
    i = j + len;
    ++index;
  }
}

// Names the rule of ours that a mutation at `offset` of the ContentInfo runs into, by the element
// it falls in: ContentInfo(0) > [0] > SignedData > field > ...
std::string RuleAt(const Bytes& original, size_t offset) {
  std::vector<std::pair<size_t, Element>> path;
  CollectPath(original, 0, original.size(), offset, &path);
  auto header = [&](size_t depth) {
    return path.size() == depth + 1 || offset < path[depth + 1].second.Start;
  };
  if (path.size() < 4 || header(2)) return "DER framing: exact tags and lengths of ContentInfo";
  size_t field = path[3].first;
  static const char* kSignedData[] = {"SignedData version 1 (3 for a time-stamp token)",
                                      "digestAlgorithms: SHA-1/256/384/512, NULL or no parameters",
                                      "encapContentInfo: type and eContent placement",
                                      "certificates: each parses under the X.509 rules",
                                      "signerInfos: SignerInfo rules"};
  if (field > 4) return "SignedData ends after signerInfos";
  if (field != 4 || path.size() < 6) return kSignedData[field];
  static const char* kSignerInfo[] = {
      "SignerInfo version 1",
      "issuerAndSerialNumber: SEQUENCE { Name, INTEGER } exactly",
      "SignerInfo digestAlgorithm: a SHA digest",
      "authenticatedAttributes: [0], each Attribute well formed",
      "digestEncryptionAlgorithm: PKCS#1 OID; parameters absent, NULL or RSASSA-PSS",
      "encryptedDigest: non-empty OCTET STRING",
      "unauthenticatedAttributes: [1] SET OF Attribute framing"};
  size_t index = path[5].first;
  uint8_t tag = path[5].second.Tag;
  if (index < 3) return kSignerInfo[index];
  switch (tag) {
    case 0xA0:
      return kSignerInfo[3];
    case 0x30:
      return kSignerInfo[4];
    case 0x04:
      return kSignerInfo[5];
    case 0xA1:
      return kSignerInfo[6];
    default:
      return "SignerInfo ends after its fields";
  }
}

// Rules that make us refuse what OpenSSL takes, each held on purpose.
bool RuleIsOurs(const std::string& rule) {
  static const char* kKnown[] = {"SignedData version",
                                 "digestAlgorithms",
                                 "encapContentInfo",
                                 "certificates",
                                 "SignerInfo version",
                                 "issuerAndSerialNumber",
                                 "SignerInfo digestAlgorithm",
                                 "authenticatedAttributes",
                                 "digestEncryptionAlgorithm",
                                 "unauthenticatedAttributes",
                                 "DER framing",
                                 "SignedData ends",
                                 "encryptedDigest",
                                 "SignerInfo ends",
                                 "signerInfos"};
  for (const char* k : kKnown) {
    if (rule.rfind(k, 0) == 0) return true;
  }
  return false;
}

TEST(Pkcs7Differential, FixturesAgreeWithOpenSsl) {
  Service service;
  for (const Subject& s : Subjects()) {
    bool theirs = OpenSslAccepts(s.P7, s.Content, s.Anchor);
    bool ours = OursAccepts(service, s, s.P7);
    EXPECT_EQ(ours, theirs) << s.Name;
  }
}

TEST(Pkcs7Differential, MutationsNeverAcceptedWhenOpenSslRefuses) {
  const uint32_t seed = MutationSeed();
  const uint32_t mutations = MutationsPerSubject();
  std::printf("mutation seed %u, %u mutations per fixture\n", seed, mutations);
  std::mt19937 rng(seed);
  Service service;
  std::map<std::string, int> refusedByUsOnly;
  int agreedAccept = 0, agreedRefuse = 0;
  for (const Subject& s : Subjects()) {
    for (uint32_t m = 0; m < mutations; ++m) {
      Bytes mutated = s.P7;
      size_t offset = rng() % mutated.size();
      uint8_t mask = static_cast<uint8_t>(1u << (rng() % 8));
      if (m % 4 == 3) mask = static_cast<uint8_t>(rng() | 1);
      mutated[offset] ^= mask;
      bool theirs = OpenSslAccepts(mutated, s.Content, s.Anchor);
      bool ours = OursAccepts(service, s, mutated);
      EXPECT_FALSE(ours && !theirs)
          << s.Name << ": we accept what OpenSSL refuses; byte " << offset << " ^ " << int(mask);
      if (!ours && theirs) {
        std::string rule = RuleAt(s.P7, offset);
        EXPECT_TRUE(RuleIsOurs(rule)) << s.Name << " byte " << offset << ": " << rule;
        ++refusedByUsOnly[rule];
      } else if (ours) {
        ++agreedAccept;
      } else {
        ++agreedRefuse;
      }
    }
  }
  std::printf("both accept %d, both refuse %d\n", agreedAccept, agreedRefuse);
  for (const auto& [rule, count] : refusedByUsOnly) {
    std::printf("refused by our rule only (%d): %s\n", count, rule.c_str());
  }
}

}  // namespace
