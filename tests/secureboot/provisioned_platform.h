// The platform the attacks are tried on: a machine provisioned as its owner sets it up (PK, KEK
// signed by PK, db signed by KEK, a private variable of a db2 key holder), with the fixture keys
// of tests/fixtures/secureboot and "stranger" as the attacker's own key.
#pragma once

#include <string>

#include "tests/secureboot/forgery_kit.h"

namespace sbtest {

using forge::Party;
using forge::Update;

// The vendor GUID of the private variable the victim (the db2 key's holder) keeps.
inline constexpr EFI_GUID kDiaryGuid = {0x0D1A0D1A, 0x5EC0, 0x4B00, {0x80, 0x00, 0xD1, 0xA4, 0x1E, 0x5A, 0x00, 0x01}};
inline const std::u16string kDiary = u"Diary";
// 2025-01-04 10:00:00, when the victim wrote the diary.
inline constexpr uint64_t kDiaryWritten = 1735984800;

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

enum class PkForm { X509, Rsa2048 };
enum class DiaryBinding { WholeKey, ModulusOnly };

struct Setting {
  PkForm pk = PkForm::X509;
  DiaryBinding diary = DiaryBinding::WholeKey;
};

// What the attacker sends: the update (name, GUID, attributes) and its whole data.
struct Attempt {
  Update target;
  Bytes data;
};

class Platform {
 public:
  Party pk = forge::Fixture("pk");
  Party kek = forge::Fixture("kek");
  Party db = forge::Fixture("db");
  Party victim = forge::Fixture("db2");
  Party stranger = forge::Fixture("stranger");  // the attacker's own key
  SecureBootMachine m;

  // A platform in User mode: PK, KEK signed by PK, db signed by KEK, and the victim's private
  // variable, as its owner set it up.
  void Provision(const Setting& setting) {
    m.BootFactorySetupMode();
    const Bytes pkList = setting.pk == PkForm::X509
                             ? forge::SignatureList(EFI_CERT_X509_GUID, pk.certDer)
                             : forge::SignatureList(EFI_CERT_RSA2048_GUID, pk.modulus);
    ASSERT_EQ(Apply(Key(u"PK", forge::Time(2025, 1, 1), pkList), pk), EFI_SUCCESS);
    ASSERT_EQ(Apply(Key(u"KEK", forge::Time(2025, 1, 2), List(kek)), pk), EFI_SUCCESS);
    ASSERT_EQ(Apply(Key(u"db", forge::Time(2025, 1, 3), List(db)), kek), EFI_SUCCESS);
    if (setting.diary == DiaryBinding::WholeKey) {
      ASSERT_EQ(Apply(DiaryUpdate(forge::Time(2025, 1, 4), "genuine-payload"), victim), EFI_SUCCESS);
    } else {
      ProgramModulusBoundDiary();
    }
  }

  // The update of a secure-boot key variable with a time stamp and a payload.
  static Update Key(const std::u16string& name, const Bytes& time, const Bytes& payload,
                    uint32_t attributes = kTimeAuth) {
    const EFI_GUID& guid =
        name == u"PK" || name == u"KEK" ? EFI_GLOBAL_VARIABLE : EFI_IMAGE_SECURITY_DATABASE_GUID;
    return Update{name, guid, attributes, time, payload};
  }
  static Update DiaryUpdate(const Bytes& time, const std::string& text) {
    return Update{kDiary, kDiaryGuid, kTimeAuth, time, Text(text)};
  }
  static Bytes List(const Party& p) { return forge::SignatureList(EFI_CERT_X509_GUID, p.certDer); }

  EFI_STATUS Send(const Update& u, const Bytes& data) { return m.Set(u.name, u.guid, u.attributes, data); }
  EFI_STATUS Apply(const Update& u, const Party& signer) {
    return Send(u, u.With(forge::GenuineSignedData(signer, u.SignedBytes())));
  }

  Bytes FlashImage() { return Bytes(m.flash().data(), m.flash().data() + m.flash().size()); }

 private:
  // The diary as an image written before private variables were bound to the whole key leaves
  // it: KeyDigest = SHA-256 of the victim's modulus alone.
  void ProgramModulusBoundDiary() {
    m.Reset();
    VariableAuthInfo auth = {};
    auth.AuthAttributes = kTimeAuth;
    auth.Freshness = kDiaryWritten;
    const Bytes digest = forge::Sha256(victim.modulus);
    std::memcpy(auth.KeyDigest, digest.data(), sizeof(auth.KeyDigest));
    ProgramFactoryVariable(m.machine(), kDiary, kDiaryGuid, kTimeAuth, Text("genuine-payload"), &auth);
    m.Boot();
    ASSERT_EQ(m.Get(kDiary, kDiaryGuid), Text("genuine-payload"));
  }
};

// Sends the attempt and expects `expected`, the target's value, PK and every byte of flash as
// they were, and the platform still in User mode.
inline void ExpectRefusedAndUnchanged(SecureBootMachine& m, const Attempt& a, EFI_STATUS expected) {
  auto flashImage = [&m] { return Bytes(m.flash().data(), m.flash().data() + m.flash().size()); };
  const host::VariableValue before = m.Read(a.target.name, a.target.guid);
  const std::optional<Bytes> pk = m.Get(u"PK", EFI_GLOBAL_VARIABLE);
  const Bytes flash = flashImage();
  EXPECT_EQ(StatusText(m.Set(a.target.name, a.target.guid, a.target.attributes, a.data)), StatusText(expected));
  const host::VariableValue after = m.Read(a.target.name, a.target.guid);
  EXPECT_EQ(after.status, before.status);
  EXPECT_EQ(after.data, before.data);
  EXPECT_TRUE(flashImage() == flash) << "the refused write changed the flash";
  EXPECT_TRUE(pk.has_value()) << "no PK before the attempt";
  EXPECT_EQ(m.Get(u"PK", EFI_GLOBAL_VARIABLE), pk);
  EXPECT_EQ(m.Byte(u"SetupMode"), 0) << "the platform left User mode";
}
inline void ExpectRefusedAndUnchanged(Platform& p, const Attempt& a, EFI_STATUS expected) {
  ExpectRefusedAndUnchanged(p.m, a, expected);
}

}  // namespace sbtest
