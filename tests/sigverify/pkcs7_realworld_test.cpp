// Publisher-signed secure-boot objects: detached PKCS#7 over the authenticated-variable string,
// verified against the anchors their publishers use, as firmware does it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sigverify/pkcs7_signed_data.h"
#include "tests/sigverify/pkcs7_test_support.h"

using namespace pkcs7test;

namespace {

// Name is also the file stem for p7/ and signed/, and its prefix selects an offset in
// RefusesAChangedSignedByte, so renaming a row means more than changing a label. The two hashes
// are lower-case hex over whole DER certificates.
struct SignedObject {
  const char* Name;
  const char* Anchor;       // certs/<name>.der trusted by the firmware for this object
  const char* WrongAnchor;  // an anchor that did not issue it
  const char* SignerSha256;
  const char* ChainTopSha256;  // empty: the signer has no embedded issuer
  size_t CertificateCount;
};

// The wrong anchors are real certificates that other rows trust, so a refusal cannot be put down
// to an unreadable anchor. Row dbx_x64_kek2023_pr448 shows this best: it swaps the two KEK CAs
// that the other dbx rows use.
const SignedObject kObjects[] = {
    {"db_ms_option_rom_uefi_ca_2023", "kek_ms_ca_2011", "kek_ms_2k_ca_2023", "0ef63fa1246295415fad2cb6fe18790555c30db4159e74d2044419ca74acc709", "a1117f516a32cefcba3f2d1ace10a87972fd6bbe8fe0d0b996e09e65d802a503", 2},
    {"db_ms_uefi_ca_2023", "kek_ms_ca_2011", "kek_ms_2k_ca_2023", "0ef63fa1246295415fad2cb6fe18790555c30db4159e74d2044419ca74acc709", "a1117f516a32cefcba3f2d1ace10a87972fd6bbe8fe0d0b996e09e65d802a503", 2},
    {"db_windows_uefi_ca_2023", "kek_ms_ca_2011", "kek_ms_2k_ca_2023", "7bc5d5e8eb4b4f72848e73e32c5d26f13ccb9c746392cad1327246369989f608", "a1117f516a32cefcba3f2d1ace10a87972fd6bbe8fe0d0b996e09e65d802a503", 2},
    {"dbx_2024_optional", "kek_ms_ca_2011", "kek_ms_2k_ca_2023", "cf6be0bd80cecae4de4d640bfccaeda2cc8afc7da4c3fa094e2da8ff0fe2a005", "a1117f516a32cefcba3f2d1ace10a87972fd6bbe8fe0d0b996e09e65d802a503", 2},
    {"dbx_svn", "kek_ms_ca_2011", "kek_ms_2k_ca_2023", "d06f671cf81eb3cd862c1354725769618d8b73e5e3620b462cd3b9949487eca1", "a1117f516a32cefcba3f2d1ace10a87972fd6bbe8fe0d0b996e09e65d802a503", 2},
    {"dbx_x64_2024_07", "kek_ms_ca_2011", "kek_ms_2k_ca_2023", "0f7b29c6332f2ea907f56951e91c04a5306456fa6d5306dcb7f01c7fc2fa3b7d", "a1117f516a32cefcba3f2d1ace10a87972fd6bbe8fe0d0b996e09e65d802a503", 2},
    {"dbx_x64_kek2011_pr448", "kek_ms_ca_2011", "kek_ms_2k_ca_2023", "baf3bddd90054daad724639b2fbbc4300eaeade6ae9b97017bd3005e77438451", "a1117f516a32cefcba3f2d1ace10a87972fd6bbe8fe0d0b996e09e65d802a503", 2},
    {"dbx_x64_kek2023_pr448", "kek_ms_2k_ca_2023", "kek_ms_ca_2011", "559948885cb4dd907580aec4f3173f158116652187a75d3a2c46c9fb4b6e110f", "3cd3f0309edae228767a976dd40d9f4affc4fbd5218f2e8cc3c9dd97e8ac6f9d", 2},
    {"dbx_x64_latest", "kek_ms_ca_2011", "kek_ms_2k_ca_2023", "baf3bddd90054daad724639b2fbbc4300eaeade6ae9b97017bd3005e77438451", "a1117f516a32cefcba3f2d1ace10a87972fd6bbe8fe0d0b996e09e65d802a503", 2},
    {"dbx_x64_single_2EA557C4_pr448", "kek_ms_ca_2011", "kek_ms_2k_ca_2023", "baf3bddd90054daad724639b2fbbc4300eaeade6ae9b97017bd3005e77438451", "a1117f516a32cefcba3f2d1ace10a87972fd6bbe8fe0d0b996e09e65d802a503", 2},
    {"kek_update_dell_pk1", "pk_dell_pk1_from_p7", "kek_ms_ca_2011", "ceab902ec4868abf44a45c9ae98f23dd7aea2041e0663d574bc522b7a461e204", "", 1},
    {"kek_update_hp_pk1", "pk_hp_pk1_from_p7", "kek_ms_ca_2011", "bdcb2b7761e4e4e803b849fa55fcff06687863ed346aaaa818fb33b590358c24", "", 1},
    {"kek_update_redhat_pk1", "pk_redhat_pk1_from_p7", "kek_ms_ca_2011", "7f122fab825041c2b0c67696bb151db6f39fed7df2d1104107f5b892b354ef5c", "", 1},
    {"kek_update_windows_oem_devices_pk", "pk_windows_oem_devices", "kek_ms_ca_2011", "2f569e8edaf9657dc4951c29598725255c7f821472db71374211fe44d082546f", "e31746b144adf967848a773292ec0b4e67fbbd87f67145e354ff8e6bf02039b3", 2},
};

class RealworldObject : public testing::TestWithParam<SignedObject> {
 protected:
  // The suffix .ci.p7 is the form wrapped in a ContentInfo and plain .p7 is the bare SignedData.
  // The fixtures in the pkcs7 directory are named the other way round: there .p7 is wrapped and
  // .bare.p7 is bare.
  Bytes P7(bool wrapped) const {
    return Realworld(std::string("p7/") + GetParam().Name + (wrapped ? ".ci.p7" : ".p7"));
  }
  Bytes Signed() const { return Realworld(std::string("signed/") + GetParam().Name + ".tbs"); }
  Bytes Cert(const char* name) const { return Realworld(std::string("certs/") + name + ".der"); }
};

std::string Sha256Hex(const UINT8* p, UINTN n) { return Hex(Sha256Of(Bytes(p, p + n))); }

TEST_P(RealworldObject, VerifiesAgainstItsAnchorInBothForms) {
  Service service;
  // The content is detached, so the caller hashes the signed string and passes only the digest.
  Bytes digest = Sha256Of(Signed());
  Bytes anchor = Cert(GetParam().Anchor);
  EXPECT_EQ(service.Verify(P7(true), &anchor, digest), EFI_SUCCESS);
  EXPECT_EQ(service.Verify(P7(false), &anchor, digest), EFI_SUCCESS);
}

TEST_P(RealworldObject, RefusesAnotherAnchor) {
  Service service;
  Bytes anchor = Cert(GetParam().WrongAnchor);
  EXPECT_EQ(service.Verify(P7(false), &anchor, Sha256Of(Signed())), EFI_SECURITY_VIOLATION);
}

TEST_P(RealworldObject, RefusesAChangedSignedByte) {
  Service service;
  Bytes anchor = Cert(GetParam().Anchor);
  Bytes tbs = Signed();
  // Any single bit will do. The index needs a signed string longer than 100 bytes.
  tbs[100] ^= 0x01;
  EXPECT_EQ(service.Verify(P7(false), &anchor, Sha256Of(tbs)), EFI_SECURITY_VIOLATION);
  // The attribute byte the signers set (0x67 for an append): 0x27 does not verify.
  tbs = Signed();
  // The signed string starts with the variable name in UTF-16 without a terminator, then a 16-byte
  // GUID, then the attributes. For db that is 2 * 2 + 16 = 20, and for dbx or KEK 3 * 2 + 16 = 22.
  // The prefix test includes the underscore so that dbx_ names do not match.
  size_t attributes = std::string(GetParam().Name).rfind("db_", 0) == 0 ? 20 : 22;
  ASSERT_EQ(tbs[attributes], 0x67);
  // 0x67 and 0x27 differ only in 0x40, the append bit, so an append cannot be replayed as a plain
  // write.
  tbs[attributes] = 0x27;
  EXPECT_EQ(service.Verify(P7(false), &anchor, Sha256Of(tbs)), EFI_SECURITY_VIOLATION);
}

TEST_P(RealworldObject, RefusesAChangedSignatureByte) {
  Bytes p7 = P7(false);
  Pool pool;
  SignedDataInfo* sd = ParseSignedData(pool, p7.data(), p7.size());
  ASSERT_NE(sd, nullptr);
  // The parsed pointer leads into p7, and the search turns it into an offset that can be applied
  // to modified copies.
  size_t at = Find(p7, sd->SignerInfo->EncryptedDigest, sd->SignerInfo->EncryptedDigestSize);
  ASSERT_NE(at, std::string::npos);
  Service service;
  Bytes anchor = Cert(GetParam().Anchor);
  // First, inner and last byte: for a 256-byte signature, offsets 0, 100 and 255.
  for (size_t offset : {size_t{0}, size_t{100}, sd->SignerInfo->EncryptedDigestSize - 1}) {
    Bytes changed = p7;
    changed[at + offset] ^= 0x80;
    EXPECT_EQ(service.Verify(changed, &anchor, Sha256Of(Signed())), EFI_SECURITY_VIOLATION)
        << "signature byte " << offset;
  }
}

TEST_P(RealworldObject, ReturnsSignerChainTopAndChainList) {
  Service service;
  Bytes p7 = P7(false);
  UINT8* data = nullptr;
  UINTN size = 0;
  ASSERT_EQ(service.Pkcs7(p7, nullptr, &data, &size, Pkcs7OpGetSigner), EFI_SUCCESS);
  ASSERT_NE(data, nullptr);
  EXPECT_GE(data, p7.data());  // points into the caller's bytes
  EXPECT_EQ(Sha256Hex(data, size), GetParam().SignerSha256);

  data = nullptr;
  // 99 is a marker. Where no chain top is embedded the call still succeeds, and the marker shows
  // that it really wrote 0.
  size = 99;
  ASSERT_EQ(service.Pkcs7(p7, nullptr, &data, &size, Pkcs7OpGetChainTop), EFI_SUCCESS);
  if (GetParam().ChainTopSha256[0] == '\0') {
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
  } else {
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(Sha256Hex(data, size), GetParam().ChainTopSha256);
  }

  data = nullptr;
  size = 0;
  ASSERT_EQ(service.Pkcs7(p7, nullptr, &data, &size, Pkcs7OpListChainCertificates), EFI_SUCCESS);
  ASSERT_NE(data, nullptr);
  // The list is one count byte followed by 12-byte entries, so two certificates take 1 + 12 * 2 =
  // 25 bytes.
  ASSERT_EQ(size, 1 + 12 * GetParam().CertificateCount);
  ASSERT_EQ(data[0], GetParam().CertificateCount);
  // Signer and chain top together name at most two certificates, which covers every row in
  // kObjects. An object with a longer chain would need more expected hashes.
  std::vector<std::string> listed, expected = {GetParam().SignerSha256};
  if (GetParam().ChainTopSha256[0] != '\0') expected.push_back(GetParam().ChainTopSha256);
  for (size_t i = 0; i < data[0]; ++i) {
    Pkcs7CertificateListEntry entry;
    // Entries start at 1, 13 and so on, which is not aligned for the struct, hence the copy.
    std::memcpy(&entry, data + 1 + 12 * i, sizeof(entry));
    // Address leads back into p7, so p7 must still be alive and unchanged here.
    listed.push_back(Sha256Hex(reinterpret_cast<const UINT8*>(entry.Address), entry.Length));
  }
  // Both sides are sorted because the test does not depend on the order of the list.
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);

  // Every certificate is in the signer's chain: the other list is empty and refused.
  EXPECT_EQ(service.Pkcs7(p7, nullptr, &data, &size, Pkcs7OpListOtherCertificates),
            EFI_SECURITY_VIOLATION);
}

INSTANTIATE_TEST_SUITE_P(SecureBootObjects, RealworldObject, testing::ValuesIn(kObjects),
                         [](const testing::TestParamInfo<SignedObject>& info) {
                           // The result becomes part of the test name, so Name must be unique and
                           // hold only letters, digits and underscores.
                           return std::string(info.param.Name);
                         });

// The four KEK updates sign one message; each is trusted only under its own PK.
TEST(RealworldKekUpdates, EachPkTrustsOnlyItsOwnUpdate) {
  // names and pks are parallel arrays: the key at index i belongs to the update at index i. Of the
  // 16 pairs only the 4 on the diagonal may verify.
  const char* names[] = {"kek_update_dell_pk1", "kek_update_hp_pk1", "kek_update_redhat_pk1",
                         "kek_update_windows_oem_devices_pk"};
  const char* pks[] = {"pk_dell_pk1_from_p7", "pk_hp_pk1_from_p7", "pk_redhat_pk1_from_p7",
                       "pk_windows_oem_devices"};
  Service service;
  for (size_t i = 0; i < 4; ++i) {
    Bytes p7 = Realworld(std::string("p7/") + names[i] + ".p7");
    Bytes digest = Sha256Of(Realworld(std::string("signed/") + names[i] + ".tbs"));
    for (size_t j = 0; j < 4; ++j) {
      Bytes pk = Realworld(std::string("certs/") + pks[j] + ".der");
      EXPECT_EQ(service.Verify(p7, &pk, digest), i == j ? EFI_SUCCESS : EFI_SECURITY_VIOLATION)
          << names[i] << " under " << pks[j];
    }
  }
}

// An anchor given as the SHA-256 of the KEK CA's to-be-signed part (an X509_SHA256 entry).
TEST(RealworldAnchorDigest, KekCaTbsDigestTrustsTheDbxUpdate) {
  Bytes p7 = Realworld("p7/dbx_x64_latest.p7");
  Bytes digest = Sha256Of(Realworld("signed/dbx_x64_latest.tbs"));
  // A header is 30 82 hh ll, so the outer one fills bytes 0 to 3 and the inner one starts at 4
  // with its length in bytes 6 and 7. With 03 D0 there, the length is 976, plus 4 for the inner
  // header, which the digest also covers, giving 980.
  Bytes kek = Realworld("certs/kek_ms_ca_2011.der");
  // The TBSCertificate is the first element of the certificate SEQUENCE (4-byte headers).
  size_t tbsLength = (size_t{kek[6]} << 8 | kek[7]) + 4;
  Bytes entry = Sha256Of(Bytes(kek.begin() + 4, kek.begin() + 4 + tbsLength));
  // A 32-byte digest and a 16-byte time make 48. The total size is what marks the input as a
  // SHA-256 anchor, so the padding is needed even though the time is zero.
  entry.resize(48, 0);
  Service service;
  EXPECT_EQ(service.Verify(p7, &entry, digest), EFI_SUCCESS);
  entry[0] ^= 1;
  EXPECT_EQ(service.Verify(p7, &entry, digest), EFI_SECURITY_VIOLATION);
}

}  // namespace
