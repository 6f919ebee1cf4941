// Signature-list values of the databases through the SMI buffer: the structure every new value
// must have, and the APPEND that drops what the database already holds. The platform has no PK,
// so the writes need no signature and only the value rules decide.
#include "secure_boot_test_support.h"

namespace secure_boot_test {
namespace {

const EFI_GUID kDb = EFI_IMAGE_SECURITY_DATABASE_GUID;

Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A list header with the given fields and `body` bytes after it.
Bytes RawList(const EFI_GUID& type, uint32_t listSize, uint32_t headerSize, uint32_t entrySize,
              size_t body) {
  Bytes out;
  Append(out, &type, sizeof(type));
  for (uint32_t v : {listSize, headerSize, entrySize}) {
    Bytes b = Le32(v);
    out.insert(out.end(), b.begin(), b.end());
  }
  out.resize(out.size() + body, 0x5C);
  return out;
}

class SignatureLists : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_EQ(m.Boot(), EFI_SUCCESS); }
  EFI_STATUS Write(uint32_t attributes, const Bytes& value, const EFI_TIME* time = nullptr) {
    const EFI_TIME t = time != nullptr ? *time : Time(2025, 1, 1, 0, 0, ++seconds);
    return m.Set(u"db", kDb, attributes, UnsignedUpdate(t, value));
  }
  SecureBootMachine m{LoadOrder::VerifierFirst};
  uint8_t seconds = 0;
};

TEST_F(SignatureLists, ANewValueMustBeWellFormedLists) {
  const Bytes good = HashList({1});
  struct Case {
    const char* what;
    Bytes value;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"one SHA-256 list", good, EFI_SUCCESS},
      {"two lists of different types", Concat({good, SignatureList(EFI_CERT_X509_GUID, {Bytes(20, 7)})}),
       EFI_SUCCESS},
      {"the smallest list, 45 bytes", RawList(EFI_CERT_X509_GUID, 45, 0, 17, 17), EFI_SUCCESS},
      {"a list of 44 bytes", RawList(EFI_CERT_X509_GUID, 44, 0, 16, 16), EFI_SECURITY_VIOLATION},
      {"a SHA-1 list", SignatureList(EFI_CERT_SHA1_GUID, {Bytes(20, 1)}), EFI_SECURITY_VIOLATION},
      {"a signature header", RawList(EFI_CERT_SHA256_GUID, 28 + 4 + 48, 4, 48, 52),
       EFI_SECURITY_VIOLATION},
      {"SignatureSize 0", RawList(EFI_CERT_SHA256_GUID, 76, 0, 0, 48), EFI_SECURITY_VIOLATION},
      {"entries that do not fill the list", RawList(EFI_CERT_SHA256_GUID, 28 + 48 + 10, 0, 48, 58),
       EFI_SECURITY_VIOLATION},
      {"a list longer than the value", RawList(EFI_CERT_SHA256_GUID, 28 + 96, 0, 48, 48),
       EFI_SECURITY_VIOLATION},
      {"a valid list and 40 bytes that claim more", Concat({good, RawList(EFI_CERT_SHA256_GUID, 200, 0, 48, 12)}),
       EFI_SUCCESS},
      {"a valid list and 12 stray bytes (no list header)", Concat({good, Bytes(12, 0)}),
       EFI_SECURITY_VIOLATION},
      {"a valid list and an invalid one", Concat({good, SignatureList(EFI_CERT_SHA1_GUID, {Bytes(20, 1)})}),
       EFI_SECURITY_VIOLATION},
      {"no list, only bytes", Bytes(50, 0), EFI_SECURITY_VIOLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Bytes> before = m.Get(u"db", kDb);
    EXPECT_EQ(Write(kSigned, c.value), c.expected);
    EXPECT_EQ(m.Get(u"db", kDb), c.expected == EFI_SUCCESS ? c.value : before);
  }
}

TEST_F(SignatureLists, AnAppendAddsOnlyWhatTheDatabaseLacks) {
  const Bytes initial = Concat({HashList({0xA1, 0xA2}), SignatureList(EFI_CERT_X509_GUID, {Hash(0xC1)})});
  struct Case {
    const char* what;
    Bytes appended;
    Bytes added;  // what the database grows by
  };
  const Case cases[] = {
      {"two hashes, one already there: the list shrinks to the other", HashList({0xA2, 0xA3}),
       HashList({0xA3})},
      {"a hash already there, under another owner", HashList({0xA1}, kOtherOwner), {}},
      {"a certificate entry whose bytes equal a stored hash is no duplicate",
       SignatureList(EFI_CERT_X509_GUID, {Hash(0xA1)}), SignatureList(EFI_CERT_X509_GUID, {Hash(0xA1)})},
      {"a hash twice, already there: the emptied list goes", HashList({0xA1, 0xA1}), {}},
      {"a new hash twice: both stay (only stored entries are dropped)", HashList({0xB7, 0xB7}),
       HashList({0xB7, 0xB7})},
      {"a known list with 40 stray bytes after it: the bytes alone are no list",
       Concat({HashList({0xA2}), RawList(EFI_CERT_SHA256_GUID, 200, 0, 48, 12)}), {}},
      {"a new list with 40 stray bytes after it: both go in",
       Concat({HashList({0xB3}), RawList(EFI_CERT_SHA256_GUID, 200, 0, 48, 12)}),
       Concat({HashList({0xB3}), RawList(EFI_CERT_SHA256_GUID, 200, 0, 48, 12)})},
      {"a known hash in two lists that keep other entries: it leaves both",
       Concat({HashList({0xA1, 0xB4}), HashList({0xA1, 0xB5})}),
       Concat({HashList({0xB4}), HashList({0xB5})})},
      {"lists of which the middle one is known",
       Concat({HashList({0xB1}), HashList({0xA2}), HashList({0xB2})}),
       Concat({HashList({0xB1}), HashList({0xB2})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Write(kSigned, initial), EFI_SUCCESS);
    EXPECT_EQ(Write(kSigned | kAppend, c.appended), EFI_SUCCESS);
    EXPECT_EQ(m.Get(u"db", kDb), Concat({initial, c.added}));
  }
}

// Nothing new and no newer time: the write succeeds and programs nothing. Nothing new but a newer
// time: an empty append records the time, so an update signed in between is then too old.
TEST_F(SignatureLists, AnAppendOfKnownEntriesWritesOnlyANewerTime) {
  const EFI_TIME t1 = Time(2025, 5, 1);
  ASSERT_EQ(Write(kSigned, HashList({1, 2}), &t1), EFI_SUCCESS);
  const Bytes value = *m.Get(u"db", kDb);
  const EFI_TIME older = Time(2025, 4, 1);
  uint64_t programs = m.FlashPrograms();
  EXPECT_EQ(Write(kSigned | kAppend, HashList({2}), &older), EFI_SUCCESS);
  EXPECT_EQ(Write(kSigned | kAppend, HashList({1}), &t1), EFI_SUCCESS);
  EXPECT_EQ(m.FlashPrograms(), programs);

  const EFI_TIME t3 = Time(2025, 7, 1);
  EXPECT_EQ(Write(kSigned | kAppend, HashList({1, 2}), &t3), EFI_SUCCESS);
  EXPECT_GT(m.FlashPrograms(), programs);
  EXPECT_EQ(m.Get(u"db", kDb), value);
  const EFI_TIME t2 = Time(2025, 6, 1);
  EXPECT_EQ(Write(kSigned, HashList({3}), &t2), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(m.Get(u"db", kDb), value);
}

}  // namespace
}  // namespace secure_boot_test

namespace secure_boot_test {
namespace {

// The same value again under a newer time is written: the newer time must refuse an update
// signed between the two.
TEST_F(SignatureLists, TheSameValueUnderANewerTimeRecordsTheTime) {
  const EFI_TIME t1 = Time(2025, 5, 1), t2 = Time(2025, 6, 1), t3 = Time(2025, 7, 1);
  ASSERT_EQ(Write(kSigned, HashList({1}), &t1), EFI_SUCCESS);
  ASSERT_EQ(Write(kSigned, HashList({1}), &t3), EFI_SUCCESS);
  EXPECT_EQ(Write(kSigned, HashList({2}), &t2), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(m.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(Write(kSigned, HashList({2}), &t2), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(m.Get(u"db", kDb), HashList({1}));
}

}  // namespace
}  // namespace secure_boot_test

#include <filesystem>

#include "fuzz/signature_lists_check.h"

namespace secure_boot_test {
namespace {

// The fuzz corpus of the merge (seeds and past findings) under the test build's sanitizers.
TEST(SignatureListCorpus, EveryStoredInputMergesIntoValidLists) {
  const std::filesystem::path dir =
      std::filesystem::path(NVRAM_SOURCE_DIR) / "fuzz/corpus/signature_lists";
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(SignatureListMergeHolds(bytes.data(), bytes.size())) << entry.path();
    ++replayed;
  }
  EXPECT_GE(replayed, 5) << "corpus missing under " << dir;
}

}  // namespace
}  // namespace secure_boot_test
