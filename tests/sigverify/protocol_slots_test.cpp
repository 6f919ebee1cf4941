// The raw-key, hash and platform-key slots of SignatureVerificationProtocol.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <string>
#include <vector>

#include "common/guids.h"
#include "sigverify/x509_cert.h"
#include "tests/sigverify/pkcs7_test_support.h"

using namespace pkcs7test;

namespace {

// Calls the protocol's function pointers on a Service and checks the returned status, the output
// buffers and the state left behind. Keys and digests travel as CryptoBlob values that borrow a
// vector's memory, so the vector must outlive the blob and must not be resized while the blob is
// in use. Raw-key and platform-key tests use fixtures that start from known good inputs and vary
// them, which ties a refusal to one change. The last test fills the work pool before each call to
// show that the slots do not depend on how the previous call left it.
CryptoBlob Blob(const EFI_GUID& guid, Bytes& bytes) {
  return CryptoBlob{guid, static_cast<UINT32>(bytes.size()), bytes.data()};
}

// Holds one RSA-2048 modulus, one content digest and two signatures of it, v1.5 and PSS. Tests
// pass these values to Verify with one of them altered or swapped.
class RawKeySlot : public testing::Test {
 protected:
  // Takes the vectors by value because the blobs need writable memory: tests can pass temporaries,
  // and the fixture's own values stay as they were. The parameters hide the fields of the same
  // name, and the blobs point into them for the length of the call.
  EFI_STATUS Verify(Bytes modulus, const EFI_GUID& digestGuid, Bytes digest, Bytes signature,
                    UINT32 flags, const EFI_GUID& keyGuid = EFI_CERT_RSA2048_GUID) {
    CryptoBlob key = Blob(keyGuid, modulus);
    CryptoBlob d = Blob(digestGuid, digest);
    return service.protocol()->VerifyPkcs1Signature(service.protocol(), &key, &d,
                                                    signature.data(), signature.size(), flags);
  }
  // gtest builds a new fixture object for each test, so no state carries over from one to the
  // next.
  Service service;
  Bytes modulus = Fixture("rsa2048_modulus.bin");
  Bytes digest = Sha256Of(Fixture("content.bin"));
  Bytes v15 = Fixture("rsa2048_v15_sha256.sig");
  Bytes pss = Fixture("rsa2048_pss_sha256.sig");
};

TEST_F(RawKeySlot, FlagsChooseTheEncoding) {
  const EFI_GUID& sha256 = EFI_HASH_ALGORITHM_SHA256_GUID;
  EXPECT_EQ(Verify(modulus, sha256, digest, v15, PKCS1_FLAG_V15), EFI_SUCCESS);
  EXPECT_EQ(Verify(modulus, sha256, digest, pss, PKCS1_FLAG_PSS), EFI_SUCCESS);
  EXPECT_EQ(Verify(modulus, sha256, digest, v15, 0), EFI_INVALID_PARAMETER);
  // 0xFFFFFFFC has every bit set except the two low ones that choose the encoding, so it is
  // refused just like 0: the other bits select nothing.
  EXPECT_EQ(Verify(modulus, sha256, digest, v15, 0xFFFFFFFC), EFI_INVALID_PARAMETER);
  // Both bits: v1.5 wins.
  EXPECT_EQ(Verify(modulus, sha256, digest, v15, 3), EFI_SUCCESS);
  // With both bits set, PSS is not tried after v1.5 has failed.
  EXPECT_EQ(Verify(modulus, sha256, digest, pss, 3), EFI_SECURITY_VIOLATION);
  // A signature in the other encoding is a failed check, not a bad argument.
  EXPECT_EQ(Verify(modulus, sha256, digest, pss, PKCS1_FLAG_V15), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Verify(modulus, sha256, digest, v15, PKCS1_FLAG_PSS), EFI_SECURITY_VIOLATION);
}

TEST_F(RawKeySlot, DigestGuidChoosesTheLength) {
  // Every GUID but SHA-1 means a 32-byte digest, SHA-384 included.
  EXPECT_EQ(Verify(modulus, EFI_HASH_ALGORITHM_SHA384_GUID, digest, v15, 1), EFI_SUCCESS);
  EXPECT_EQ(Verify(modulus, EFI_CERT_SHA256_GUID, digest, v15, 1), EFI_SUCCESS);
  // A SHA-1 digest has 20 bytes, and the signature used here was made over that digest.
  Bytes sha1 = OpenSslDigest(EVP_sha1(), Fixture("content.bin"));
  EXPECT_EQ(Verify(modulus, EFI_HASH_ALGORITHM_SHA1_GUID, sha1, Fixture("rsa2048_v15_sha1.sig"), 1),
            EFI_SUCCESS);
  Bytes changed = digest;
  // Flips one bit in the last of the 32 bytes, so a comparison that stopped early would still
  // succeed.
  changed[31] ^= 1;
  EXPECT_EQ(Verify(modulus, EFI_HASH_ALGORITHM_SHA256_GUID, changed, v15, 1),
            EFI_SECURITY_VIOLATION);
}

TEST_F(RawKeySlot, RefusedKeysAndSignatures) {
  const EFI_GUID& sha256 = EFI_HASH_ALGORITHM_SHA256_GUID;
  // An EFI_CERT_RSA2048 key is a 2048-bit modulus with its top bit set, used with e = 65537: a
  // 4096-bit key, the same modulus cut or with a zero byte in front, and an even modulus are
  // bad arguments, not failed signatures.
  EXPECT_EQ(Verify(Fixture("rsa4096_modulus.bin"), sha256, digest,
                   Fixture("rsa4096_v15_sha256.sig"), 1),
            EFI_INVALID_PARAMETER);
  // 257 bytes with the same numeric value: the length counts, not just the number.
  Bytes zeroInFront = modulus;
  zeroInFront.insert(zeroInFront.begin(), 0x00);
  EXPECT_EQ(Verify(zeroInFront, sha256, digest, v15, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Verify(Bytes(modulus.begin(), modulus.end() - 1), sha256, digest, v15, 1),
            EFI_INVALID_PARAMETER);
  Bytes even = modulus;
  // Clears bit 0. An RSA modulus is a product of odd primes and cannot be even.
  even.back() &= 0xFE;
  EXPECT_EQ(Verify(even, sha256, digest, v15, 1), EFI_INVALID_PARAMETER);
  Bytes topClear = modulus;
  // Still 256 bytes long, but the number now has at most 2047 bits.
  topClear[0] &= 0x7F;
  EXPECT_EQ(Verify(topClear, sha256, digest, v15, 1), EFI_INVALID_PARAMETER);
  // A signature shorter than the modulus.
  Bytes shorter(v15.begin() + 1, v15.end());
  // The 255-byte signature counts as a failed check, while a wrongly sized key above is a bad
  // argument. Callers can tell the two apart by the status.
  EXPECT_EQ(Verify(modulus, sha256, digest, shorter, 1), EFI_SECURITY_VIOLATION);
  // The signature value equal to the modulus passes the range check and then no block check.
  EXPECT_EQ(Verify(modulus, sha256, digest, modulus, 1), EFI_SECURITY_VIOLATION);
  // The key bytes are the good modulus; the type GUID alone causes the refusal.
  EXPECT_EQ(Verify(modulus, sha256, digest, v15, 1, EFI_CERT_X509_GUID), EFI_INVALID_PARAMETER);
}

TEST_F(RawKeySlot, NullArgumentsAndPoolWipe) {
  // Built by hand because the Verify helper cannot pass null pointers.
  CryptoBlob key = Blob(EFI_CERT_RSA2048_GUID, modulus);
  CryptoBlob d = Blob(EFI_HASH_ALGORITHM_SHA256_GUID, digest);
  auto* p = service.protocol();
  EXPECT_EQ(p->VerifyPkcs1Signature(p, nullptr, &d, v15.data(), v15.size(), 1),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->VerifyPkcs1Signature(p, &key, nullptr, v15.data(), v15.size(), 1),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->VerifyPkcs1Signature(p, &key, &d, nullptr, v15.size(), 1), EFI_INVALID_PARAMETER);
  // Has to succeed before the wipe checks, so that they look at memory a complete verification has
  // used.
  ASSERT_EQ(p->VerifyPkcs1Signature(p, &key, &d, v15.data(), v15.size(), 1), EFI_SUCCESS);
  EXPECT_TRUE(AllZero(service.pool().block() + sizeof(WorkPool), POOL_DATA_SIZE - 16));
  // RsaOutput lies in the service state and not in the pool, so wiping the pool would not clear
  // it.
  EXPECT_TRUE(AllZero(service.state()->RsaOutput, sizeof(service.state()->RsaOutput)));
  // Without a pool nothing can be verified.
  service.state()->Pool = nullptr;
  // A missing pool is reported as a failed verification, although the arguments are the same ones
  // that succeeded above.
  EXPECT_EQ(p->VerifyPkcs1Signature(p, &key, &d, v15.data(), v15.size(), 1),
            EFI_SECURITY_VIOLATION);
}

TEST(HashSlot, AlgorithmsFragmentsAndGuids) {
  Service service;
  auto* p = service.protocol();
  Bytes abc = {'a', 'b', 'c'};
  Bytes message = Fixture("content.bin");
  // 55 is not a multiple of the 64- or 128-byte hash blocks, so the second fragment has to
  // continue a partly filled block. The content fixture must hold at least 55 bytes.
  Bytes first(message.begin(), message.begin() + 55), second(message.begin() + 55, message.end());
  UINT8* addresses[] = {first.data(), second.data()};
  UINTN lengths[] = {first.size(), second.size()};
  // Pairs each GUID with the OpenSSL digest it must equal. The NOPAD GUIDs are expected to give
  // the ordinary, padded hash.
  struct Case {
    const EFI_GUID* Guid;
    const EVP_MD* Md;
  } cases[] = {{&EFI_HASH_ALGORITHM_SHA256_GUID, EVP_sha256()},
               {&EFI_HASH_ALGORITHM_SHA256_NOPAD_GUID, EVP_sha256()},
               {&EFI_HASH_ALGORITHM_SHA1_GUID, EVP_sha1()},
               {&EFI_HASH_ALGORITHM_SHA1_NOPAD_GUID, EVP_sha1()},
               {&EFI_HASH_ALGORITHM_SHA384_GUID, EVP_sha384()},
               {&EFI_HASH_ALGORITHM_SHA512_GUID, EVP_sha512()}};
  for (const Case& c : cases) {
    // 64 bytes hold the longest result, SHA-512. Shorter digests fill the front, and only that
    // part is compared.
    Bytes out(64, 0);
    EFI_GUID guid = *c.Guid;
    ASSERT_EQ(p->HashData(p, &guid, 2, addresses, lengths, out.data()), EFI_SUCCESS);
    Bytes expected = OpenSslDigest(c.Md, message);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + expected.size()), expected);
    // With a count of 0 the two arrays may be null, and the result is the hash of the empty
    // message.
    ASSERT_EQ(p->HashData(p, &guid, 0, nullptr, nullptr, out.data()), EFI_SUCCESS);
    expected = OpenSslDigest(c.Md, Bytes{});
    EXPECT_EQ(Bytes(out.begin(), out.begin() + expected.size()), expected);
  }
  EFI_GUID sha256 = EFI_HASH_ALGORITHM_SHA256_GUID;
  UINT8* one[] = {abc.data()};
  // 3 | 0x100000000 is 0x100000003, whose low 32 bits are 3 again, so just "abc" is hashed.
  UINTN oneLength[] = {abc.size() | 0x100000000ull};  // only the low 32 bits count
  Bytes out(32);
  ASSERT_EQ(p->HashData(p, &sha256, 1, one, oneLength, out.data()), EFI_SUCCESS);
  EXPECT_EQ(out, Sha256Of(abc));
  // A null output pointer is accepted and still reports success.
  EXPECT_EQ(p->HashData(p, &sha256, 1, one, oneLength, nullptr), EFI_SUCCESS);
  // The raw-key slot takes this GUID as a digest type; the hash slot does not know it.
  EFI_GUID other = EFI_CERT_SHA256_GUID;
  EXPECT_EQ(p->HashData(p, &other, 1, one, oneLength, out.data()), EFI_UNSUPPORTED);
  // Null addresses are an error once the count is not 0.
  EXPECT_EQ(p->HashData(p, &sha256, 1, nullptr, oneLength, out.data()), EFI_INVALID_PARAMETER);
}

class PlatformKeySlots : public testing::Test {
 protected:
  // The service state stores just a pointer, so the bytes are moved into the fixture's key field,
  // which keeps them alive. A second call replaces the earlier key.
  void Install(const EFI_GUID& type, Bytes bytes) {
    key = std::move(bytes);
    service.state()->PlatformKey = Blob(type, key);
  }
  // blobSize is separate from the vector so that a test can declare fewer bytes than it has. It
  // must not be larger than the vector.
  EFI_STATUS VerifyKey(const EFI_GUID& type, Bytes& bytes, UINT32 blobSize) {
    CryptoBlob k{type, blobSize, bytes.data()};
    EFI_GUID id = PlatformKeyGuid;
    return service.protocol()->VerifyPlatformKey(service.protocol(), &id, &k);
  }
  Service service;
  Bytes key;
};

TEST_F(PlatformKeySlots, AbsentKey) {
  EFI_GUID id = PlatformKeyGuid;
  CryptoBlob k{};
  auto* p = service.protocol();
  // Nothing has been installed, so both slots report a missing key even though their arguments are
  // valid.
  EXPECT_EQ(p->GetPlatformKey(p, &k, &id, 0), EFI_NOT_FOUND);
  Bytes modulus = Fixture("rsa2048_modulus.bin");
  EXPECT_EQ(VerifyKey(EFI_CERT_RSA2048_GUID, modulus, 256), EFI_NOT_FOUND);
}

TEST_F(PlatformKeySlots, GetPlatformKey) {
  Install(EFI_CERT_RSA2048_GUID, Fixture("rsa2048_modulus.bin"));
  auto* p = service.protocol();
  EFI_GUID id = PlatformKeyGuid;
  EFI_GUID wrong = EFI_CERT_X509_GUID;
  // Blob is null here, which asks for a pointer to the key; a non-null Blob, as in `small` below,
  // asks for a copy.
  CryptoBlob k{};
  EXPECT_EQ(p->GetPlatformKey(p, nullptr, &id, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->GetPlatformKey(p, &k, nullptr, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->GetPlatformKey(p, &k, &wrong, 0), EFI_UNSUPPORTED);
  ASSERT_EQ(p->GetPlatformKey(p, &k, &id, 0), EFI_SUCCESS);
  EXPECT_EQ(k.Blob, key.data());  // the service's own copy
  EXPECT_EQ(k.BlobSize, 256u);
  // One byte short of the 256-byte key. The call still fills in the needed size and the key's
  // type, so a caller can allocate and try again.
  Bytes buffer(255, 0);
  CryptoBlob small{};
  small.Blob = buffer.data();
  EXPECT_EQ(p->GetPlatformKey(p, &small, &id, buffer.size()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.BlobSize, 256u);
  EXPECT_EQ(std::memcmp(&small.AlgorithmGuid, &EFI_CERT_RSA2048_GUID, 16), 0);
  buffer.resize(256);
  // resize may have moved the vector's memory, so the pointer is set again.
  small.Blob = buffer.data();
  EXPECT_EQ(p->GetPlatformKey(p, &small, &id, buffer.size()), EFI_SUCCESS);
  EXPECT_EQ(buffer, key);
}

TEST_F(PlatformKeySlots, VerifyAgainstARawKey) {
  Install(EFI_CERT_RSA2048_GUID, Fixture("rsa2048_modulus.bin"));
  // A separate copy, so that success means equal bytes and not an equal address.
  Bytes same = key;
  EXPECT_EQ(VerifyKey(EFI_CERT_RSA2048_GUID, same, 256), EFI_SUCCESS);
  Bytes changed = key;
  changed[200] ^= 1;
  EXPECT_EQ(VerifyKey(EFI_CERT_RSA2048_GUID, changed, 256), EFI_SECURITY_VIOLATION);
  // A blob shorter than the platform key is refused instead of read past its end.
  Bytes shorter(key.begin(), key.begin() + 128);
  // These 128 bytes match the start of the installed key, but a matching prefix is not enough.
  EXPECT_EQ(VerifyKey(EFI_CERT_RSA2048_GUID, shorter, 128), EFI_SECURITY_VIOLATION);
  EFI_GUID id = PlatformKeyGuid, other = EFI_CERT_SHA256_GUID;
  CryptoBlob k{EFI_CERT_RSA2048_GUID, 256, nullptr};
  auto* p = service.protocol();
  EXPECT_EQ(p->VerifyPlatformKey(p, &id, &k), EFI_INVALID_PARAMETER);
  k.Blob = same.data();
  // The blob is complete by now, so the unknown key GUID is what gets refused.
  EXPECT_EQ(p->VerifyPlatformKey(p, &other, &k), EFI_UNSUPPORTED);
  EXPECT_EQ(p->VerifyPlatformKey(p, nullptr, &k), EFI_INVALID_PARAMETER);
}

TEST_F(PlatformKeySlots, VerifyAgainstAKeyDigest) {
  Bytes modulus = Fixture("rsa2048_modulus.bin");
  // What is installed is the 32-byte hash of the modulus, so the slot has to hash the offered key
  // before it can compare.
  Install(EFI_CERT_SHA256_GUID, Sha256Of(modulus));
  EXPECT_EQ(VerifyKey(EFI_CERT_RSA2048_GUID, modulus, 256), EFI_SUCCESS);
  // The vector is unchanged, but declaring 255 bytes offers less than the installed hash covers.
  EXPECT_EQ(VerifyKey(EFI_CERT_RSA2048_GUID, modulus, 255), EFI_SECURITY_VIOLATION);
}

TEST_F(PlatformKeySlots, VerifyAgainstACertificate) {
  Bytes cert = Fixture("leaf.der");
  Install(EFI_CERT_X509_GUID, cert);
  // The leaf's modulus, as the certificate carries it without its sign byte.
  Bytes spki;
  {
    // A pool of the test's own, separate from the service's. The modulus is copied out before this
    // block ends, because it is reached through a record that lives in the pool.
    Pool pool;
    CertificateInfo* info = ParseCertificate(pool, key.data(), key.size());
    ASSERT_NE(info, nullptr);
    const UINT8* m = nullptr;
    UINTN n = 0;
    ASSERT_EQ(GetRsaModulus(info, &m, &n), 0);
    spki.assign(m, m + n);
  }
  ASSERT_EQ(spki.size(), 256u);
  EXPECT_EQ(VerifyKey(EFI_CERT_RSA2048_GUID, spki, 256), EFI_SUCCESS);
  Bytes other = Fixture("rsa2048_modulus.bin");
  // A valid modulus of the right length that belongs to another key.
  EXPECT_EQ(VerifyKey(EFI_CERT_RSA2048_GUID, other, 256), EFI_SECURITY_VIOLATION);
  // Fewer bytes than the modulus has: refused rather than read past the caller's blob.
  Bytes shorter(spki.begin(), spki.begin() + 100);
  EXPECT_EQ(VerifyKey(EFI_CERT_RSA2048_GUID, shorter, 100), EFI_SECURITY_VIOLATION);
  // The call just before was a refusal, so this shows that the pool is wiped on that path too.
  EXPECT_TRUE(AllZero(service.pool().block() + sizeof(WorkPool), POOL_DATA_SIZE - 16));
  // A certificate key that does not parse.
  Install(EFI_CERT_X509_GUID, Bytes{0x30, 0x03, 0x02, 0x01, 0x01});
  // The installed bytes are well-formed DER, a SEQUENCE holding the INTEGER 1, but not a
  // certificate. The offered modulus is the one that matched earlier, so the refusal comes from
  // the installed key.
  EXPECT_EQ(VerifyKey(EFI_CERT_RSA2048_GUID, spki, 256), EFI_SECURITY_VIOLATION);
}

}  // namespace

namespace {

// Fills the pool as a call that never reset it would have left it.
void ExhaustPool(WorkPool* pool) {
  // Takes the largest blocks until none fits; the second loop then uses up what is left in the
  // smallest units. Afterwards an allocation fails unless the pool is reset first.
  while (PoolAllocate(pool, POOL_MAX_ALLOCATION) != nullptr) {
  }
  while (PoolAllocate(pool, POOL_UNIT_SIZE) != nullptr) {
  }
}

// Slots 0, 1 and 4 reset the pool before they start and wipe it when they end.
TEST(PoolAroundCalls, SlotsStartFromAnEmptyPoolAndLeaveItWiped) {
  Service service;
  auto* p = service.protocol();
  Bytes modulus = Fixture("rsa2048_modulus.bin");
  Bytes digest = Sha256Of(Fixture("content.bin"));
  Bytes v15 = Fixture("rsa2048_v15_sha256.sig");
  Bytes p7 = Fixture("leaf_attr_sha256.p7");
  Bytes root = Fixture("root.der");
  Bytes leaf = Fixture("leaf.der");
  // The state borrows leaf's memory, so leaf must stay alive and unchanged until the last call.
  service.state()->PlatformKey = CryptoBlob{EFI_CERT_X509_GUID, static_cast<UINT32>(leaf.size()),
                                            leaf.data()};
  Bytes leafModulus;
  {
    Pool pool;
    const CertificateInfo* cert = ParseCertificate(pool, leaf.data(), leaf.size());
    ASSERT_NE(cert, nullptr);
    const UINT8* m = nullptr;
    UINTN n = 0;
    ASSERT_EQ(GetRsaModulus(cert, &m, &n), 0);
    leafModulus.assign(m, m + n);
  }
  // The lambdas capture by reference and run later, in the loop below, so the locals they use must
  // outlive it. Blobs are built inside them, new for each call.
  const std::vector<std::pair<const char*, std::function<EFI_STATUS()>>> calls = {
      {"VerifyPkcs1Signature",
       [&] {
         CryptoBlob key = Blob(EFI_CERT_RSA2048_GUID, modulus);
         CryptoBlob d = Blob(EFI_HASH_ALGORITHM_SHA256_GUID, digest);
         return p->VerifyPkcs1Signature(p, &key, &d, v15.data(), v15.size(), 1);
       }},
      {"Pkcs7Verify", [&] { return service.Verify(p7, &root, digest); }},
      {"VerifyPlatformKey",
       [&] {
         // The leaf's own modulus: a match needs the certificate parsed in the pool.
         EFI_GUID id = PlatformKeyGuid;
         CryptoBlob k = Blob(EFI_CERT_RSA2048_GUID, leafModulus);
         return p->VerifyPlatformKey(p, &id, &k);
       }},
  };
  for (const auto& [name, call] : calls) {
    // A slot that did not reset the pool would find no room here and could not return success, so
    // EFI_SUCCESS is the proof of the reset.
    ExhaustPool(service.state()->Pool);
    EXPECT_EQ(call(), EFI_SUCCESS) << name;
    EXPECT_TRUE(AllZero(service.pool().block() + sizeof(WorkPool), POOL_DATA_SIZE - 16)) << name;
  }
}

}  // namespace
