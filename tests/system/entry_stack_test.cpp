// Every protocol function of both drivers called by an SMM caller, on the SMM stack, with the
// heaviest input at hand (the largest revocation-list update, an RSA-2048 check, 16 KiB hashed,
// a merge with commit). Run on the driver images with NVRAM_STACK_REPORT set, the marks it leaves
// are the worst case per function (scripts/stack-report); here it checks each answers right.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "host/driver_images.h"
#include "host/secure_boot_firmware.h"
#include "host/sigverify_driver.h"
#include "nvram_area.h"
#include "sigverify/protocol.h"
#include "system_fixture.h"
#include "varstore/driver_entry.h"

namespace system_test {
namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened marks the test failed but does not end it. ADD_FAILURE only
// records, and the ASSERT macros cannot be used in a function that returns a value. The unopened
// stream gives the iterators nothing, so the caller goes on with empty bytes.
Bytes Realworld(const std::string& relative) {
  std::string path = std::string(NVRAM_TEST_DATA_DIR) + "/realworld/secureboot-objects/" + relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "missing test data " << path;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The buffer must hold the whole digest before the call, because EVP_Digest is given no capacity.
// SHA-256 writes exactly 32 bytes.
Bytes Sha256(const Bytes& data) {
  Bytes out(32);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr);
  return out;
}

// A fresh RSA-2048 key: its modulus, and a PKCS#1 v1.5 signature over digest.
struct RsaCase {
  Bytes modulus;
  Bytes signature;
};
// The digest is signed as it stands and is not hashed again. EVP_PKEY_sign expects a finished
// digest, and the SHA-256 setting only selects the algorithm identifier placed in the padding, so
// digest must be 32 bytes long.
RsaCase SignWithFreshKey(const Bytes& digest) {
  RsaCase r;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  BIGNUM* n = nullptr;
  // OpenSSL allocates the number because n is null on entry, so it belongs to this function and is
  // freed once its bytes are copied out.
  EVP_PKEY_get_bn_param(key.get(), "n", &n);
  // BN_num_bytes counts no leading zeros. A 2048-bit modulus has its top bit set, so this gives
  // the full 256 bytes, which BN_bn2bin fills most significant byte first.
  r.modulus.resize(BN_num_bytes(n));
  BN_bn2bin(n, r.modulus.data());
  BN_free(n);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
  // The context has to be initialised for signing before padding and digest can be set on it.
  EVP_PKEY_sign_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
  size_t length = 0;
  // With no output buffer this call only reports the room needed, which is 256 bytes for this key.
  // The second call then writes the signature into a buffer of that size.
  EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size());
  r.signature.resize(length);
  EVP_PKEY_sign(ctx.get(), r.signature.data(), &length, digest.data(), digest.size());
  return r;
}

class EntryStack : public ::testing::Test {
 protected:
  void SetUp() override {
    host::MachineConfig config;
    // VerifyPlatformKey is later given a candidate of the same 256 bytes of 0xC5, so the two fills
    // must change together.
    config.platform_key = host::PlatformKeyConfig{EFI_CERT_RSA2048_GUID, Bytes(256, 0xC5)};
    machine_ = std::make_unique<host::Machine>(config);
    host::AddSigverifyDriver(*machine_);
    host::AddVarstoreDriver(*machine_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the
    // interface pointers without checking them for null.
    for (const host::DriverResult& r : machine_->Boot()) ASSERT_EQ(r.status, EFI_SUCCESS) << r.name;
    platform_ = &machine_->platform();
    sigverify_ = host::LocateSignatureVerification(*platform_);
    ASSERT_NE(sigverify_, nullptr);
    VOID* interface = nullptr;
    ASSERT_EQ(platform_->smm().protocols().Locate(&EFI_SMM_VARIABLE_PROTOCOL_GUID, &interface),
              EFI_SUCCESS);
    variables_ = static_cast<SmmVariableInterface*>(interface);
    ASSERT_EQ(platform_->smm().protocols().Locate(&NvramUpdateProtocolGuid, &interface),
              EFI_SUCCESS);
    update_ = static_cast<NvramUpdateProtocol*>(interface);
  }
  // Runs an SMM caller's call on the SMM stack under the protocol function's name.
  EFI_STATUS OnSmmStack(const std::string& function, const std::function<EFI_STATUS()>& call) {
    return platform_->smm_stack().Run("protocol " + function, call);
  }

  // This owns the machine, and the raw pointers below are borrowed from it, so they must not be
  // used once it is gone.
  std::unique_ptr<host::Machine> machine_;
  host::Platform* platform_ = nullptr;
  SignatureVerificationProtocol* sigverify_ = nullptr;
  SmmVariableInterface* variables_ = nullptr;
  NvramUpdateProtocol* update_ = nullptr;
};

TEST_F(EntryStack, SignatureVerificationFunctions) {
  SignatureVerificationProtocol* p = sigverify_;
  Bytes p7 = Realworld("p7/dbx_x64_latest.p7");
  Bytes kek = Realworld("certs/kek_ms_ca_2011.der");
  // The verifier receives the SHA-256 of the signed content rather than the content itself. The
  // same digest is signed again with a fresh key for the PKCS#1 check further down.
  Bytes digest = Sha256(Realworld("signed/dbx_x64_latest.tbs"));
  EXPECT_EQ(OnSmmStack("Pkcs7Verify", [&] {
              UINT8* data = digest.data();
              UINTN size = digest.size();
              return p->Pkcs7Verify(p, p7.data(), p7.size(), kek.data(), kek.size(), &data, &size,
                                    Pkcs7OpVerify, 1);
            }),
            EFI_SUCCESS);
  RsaCase rsa = SignWithFreshKey(digest);
  EXPECT_EQ(OnSmmStack("VerifyPkcs1Signature", [&] {
              CryptoBlob key{EFI_CERT_RSA2048_GUID, static_cast<UINT32>(rsa.modulus.size()),
                             rsa.modulus.data()};
              CryptoBlob d{EFI_HASH_ALGORITHM_SHA256_GUID, 32, digest.data()};
              return p->VerifyPkcs1Signature(p, &key, &d, rsa.signature.data(),
                                             rsa.signature.size(), PKCS1_FLAG_V15);
            }),
            EFI_SUCCESS);
  Bytes message(16384, 0x5A);
  Bytes out(64);
  EXPECT_EQ(OnSmmStack("HashData", [&] {
              EFI_GUID sha512 = EFI_HASH_ALGORITHM_SHA512_GUID;
              UINT8* addresses[] = {message.data(), message.data() + 1000};
              // The pieces are 1000 and 15384 bytes and lie next to each other, so together they
              // cover the message once. 1000 is no multiple of SHA-512's 128-byte block, so the
              // first piece leaves 104 bytes to be carried into the second.
              UINTN lengths[] = {1000, message.size() - 1000};
              return p->HashData(p, &sha512, 2, addresses, lengths, out.data());
            }),
            EFI_SUCCESS);
  Bytes keyBuffer(512);
  EXPECT_EQ(OnSmmStack("GetPlatformKey", [&] {
              // The blob starts with size 0, and the room in its buffer is passed separately as
              // the last argument. 512 bytes leave ample space for the 256-byte key.
              CryptoBlob key{EFI_CERT_RSA2048_GUID, 0, keyBuffer.data()};
              EFI_GUID id = PlatformKeyGuid;
              return p->GetPlatformKey(p, &key, &id, keyBuffer.size());
            }),
            EFI_SUCCESS);
  Bytes candidate(256, 0xC5);
  EXPECT_EQ(OnSmmStack("VerifyPlatformKey", [&] {
              CryptoBlob key{EFI_CERT_RSA2048_GUID, static_cast<UINT32>(candidate.size()),
                             candidate.data()};
              EFI_GUID id = PlatformKeyGuid;
              return p->VerifyPlatformKey(p, &id, &key);
            }),
            EFI_SUCCESS);
}

TEST_F(EntryStack, VariableAndUpdateFunctions) {
  SmmVariableInterface* v = variables_;
  std::u16string name = u"StackProbe";
  EFI_GUID guid = kVendor;
  Bytes value(2048, 0x42);
  // This write comes first so that the read below finds its value and the enumeration has at least
  // one variable to return.
  EXPECT_EQ(OnSmmStack("SmmSetVariable", [&] {
              return v->SmmSetVariable(name.data(), &guid, kNvBsRt, value.size(), value.data());
            }),
            EFI_SUCCESS);
  Bytes read(4096);
  EXPECT_EQ(OnSmmStack("SmmGetVariable", [&] {
              UINT32 attributes = 0;
              UINTN size = read.size();
              return v->SmmGetVariable(name.data(), &guid, &attributes, &size, read.data());
            }),
            EFI_SUCCESS);
  EXPECT_EQ(OnSmmStack("SmmGetNextVariableName", [&] {
              // The name buffer is a vector, so its 1024 bytes lie on the heap and do not add to
              // the measured stack depth. The size passed is in bytes, hence the doubling.
              std::vector<CHAR16> next(512, 0);
              EFI_GUID nextGuid{};
              UINTN size = next.size() * 2;
              return v->SmmGetNextVariableName(&size, next.data(), &nextGuid);
            }),
            EFI_SUCCESS);
  EXPECT_EQ(OnSmmStack("SmmQueryVariableInfo", [&] {
              UINT64 maximum = 0, remaining = 0, largest = 0;
              return v->SmmQueryVariableInfo(kNvBsRt, &maximum, &remaining, &largest);
            }),
            EFI_SUCCESS);
  // The merge runs last so that the calls above work on the store as the write left it, whatever
  // the merge changes.
  Bytes area = nvram_area::MakeArea(machine_->config().nvram_size, {});
  EXPECT_EQ(OnSmmStack("MergeImage", [&] {
              return update_->MergeImage(update_, area.data(), area.size(), 1);
            }),
            EFI_SUCCESS);
}

// The deepest SMI of all: an authenticated dbx update through the buffer, which runs the whole
// write path with the signature check of the verifier nested in it. Keys enrolled as the
// secure-boot fuzz target enrols them (Debian's OVMF KEK, db and dbx, then the Red Hat PK).
TEST(EntryStackSignedWrite, PublishersDbxUpdateThroughTheBuffer) {
  host::MachineConfig config;
  config.nvram_size = 0x20000;
  // The store takes 0x20000 bytes, and the spare starting at 0x20000 has the same amount up to the
  // end of the flash at 0x40000.
  config.spare_offset = 0x20000;
  config.flash_size = 0x40000;
  host::Machine machine(config);
  host::AddSecureBootFirmware(machine);
  host::AddVarstoreDriver(machine);
  host::AddSigverifyDriver(machine);
  auto boot = [&] {
    // An ASSERT inside a lambda returns from the lambda only, so after a failed boot the test body
    // still continues.
    for (const host::DriverResult& r : machine.Boot()) ASSERT_EQ(r.status, EFI_SUCCESS) << r.name;
  };
  boot();
  auto enrol = [&](const char16_t* name, const EFI_GUID& guid, const std::string& file) {
    std::string path = std::string(NVRAM_SOURCE_DIR) + "/fuzz/fixtures/secure_boot/" + file;
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing fixture " << path;
    Bytes update((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(host::CommClient(machine.platform().smm()).SetVariable(name, guid, 0x27, update),
              EFI_SUCCESS)
        << file;
  };
  enrol(u"KEK", EFI_GLOBAL_VARIABLE, "KEK.auth");
  enrol(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, "db.auth");
  enrol(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, "dbx.auth");
  // PK comes last because enrolling it ends setup mode, after which the other key variables accept
  // only updates signed by an enrolled key.
  enrol(u"PK", EFI_GLOBAL_VARIABLE, "PK.auth");
  machine.Reset();
  boot();
  host::CommClient client(machine.platform().smm());
  // SetupMode 0 after the restart shows that the platform key was kept, so the update below has to
  // pass a real signature check.
  EXPECT_EQ(client.GetVariable(u"SetupMode", EFI_GLOBAL_VARIABLE).data, Bytes{0});
  EXPECT_EQ(client.SetVariable(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x67,
                               Realworld("auth/dbx_x64_latest.auth")),
            EFI_SUCCESS);
}

}  // namespace
}  // namespace system_test
