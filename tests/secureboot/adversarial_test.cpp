// The signature checks tried as an attacker tries them: with the platform's public certificates,
// public signed objects of its owner (made here with the owner's fixture keys, as a publisher
// would have published them) and keys of the attacker's own, each row builds an update that a
// naive verifier would take, sends it through the communication buffer, and must be refused with
// the stored value and every byte of flash as they were. The positive controls show that the
// genuine updates of the same platform are taken.
#include <functional>

#include "tests/secureboot/provisioned_platform.h"

namespace sbtest {
namespace {


// ---- the forged signers ----

// A certificate with `like`'s names and serial and the key (modulus, exponent), signed by the
// attacker (no verifier that checks the chain takes it; the PKCS#7 signature is what is forged).
Bytes CertWithKey(const Party& like, const Bytes& modulus, const Bytes& exponent, const Party& attacker) {
  forge::CertSpec fields{like.serial, like.issuer, like.subject, forge::RsaSpki(modulus, exponent)};
  return forge::MakeCert(fields, attacker.key.get());
}

// The SignedData of a signer certificate `cert` naming `like` as the signer, with `signature`
// over the update's signed bytes (no signed attributes).
Bytes SignedWith(const Bytes& cert, const Party& like, const Bytes& signature) {
  forge::SignerSpec s{like.issuer, like.serial};
  s.signature = signature;
  return forge::SignedData({.certificates = {cert}, .signerInfos = {forge::SignerInfo(s)}});
}

// e = 1: the signature is the encoded block itself.
Attempt ExponentOne(Platform& p, const Update& u, const Party& owner) {
  const Bytes cert = CertWithKey(owner, owner.modulus, {0x01}, p.stranger);
  const Bytes block = forge::V15Block(256, forge::DigestInfoSha256(forge::Sha256(u.SignedBytes())));
  return {u, u.With(SignedWith(cert, owner, block))};
}

// e = 2 or 3: Bleichenbacher's root with garbage after the DigestInfo.
Attempt SmallExponentRoot(Platform& p, const Update& u, const Party& owner, unsigned e) {
  const Bytes cert = CertWithKey(owner, owner.modulus, {static_cast<uint8_t>(e)}, p.stranger);
  const Bytes sig = forge::RootForgery(256, forge::DigestInfoSha256(forge::Sha256(u.SignedBytes())), e);
  return {u, u.With(SignedWith(cert, owner, sig))};
}

const Bytes kEvil = Text("evil-payload");
const Bytes kLater = forge::Time(2026, 6, 1);

Update EvilKek(Platform& p) { return Platform::Key(u"KEK", kLater, Platform::List(p.stranger)); }
Update EvilDb(Platform& p) { return Platform::Key(u"db", kLater, Platform::List(p.stranger)); }
Update EvilDiary() { return Platform::DiaryUpdate(kLater, "evil-payload"); }

struct Row {
  const char* name;
  const char* attempt;
  Setting setting;
  std::function<Attempt(Platform&)> build;
};

// A published, genuine KEK-signed db update (with signed attributes) of another payload: the
// owner adding db2 on 2026-06-01. The attacker keeps its SignerInfo and swaps what it can.
Update PublishedDbUpdate(Platform& p) { return Platform::Key(u"db", kLater, Platform::List(p.victim)); }

const Row kRows[] = {
    {"ExponentOne", "overwrite the victim's private variable: signer certificate with the victim's "
     "modulus and e = 1, the signature is the PKCS#1 block itself",
     {}, [](Platform& p) { return ExponentOne(p, EvilDiary(), p.victim); }},
    {"ExponentThreeCraftedBlock", "KEK update under an RSA2048 PK: the PK modulus with e = 3 and "
     "Bleichenbacher's cube root (garbage after the DigestInfo)",
     {PkForm::Rsa2048}, [](Platform& p) { return SmallExponentRoot(p, EvilKek(p), p.pk, 3); }},
    {"EvenExponent", "overwrite the private variable: the victim's modulus with e = 2 and a square "
     "root with garbage after the DigestInfo",
     {}, [](Platform& p) { return SmallExponentRoot(p, EvilDiary(), p.victim, 2); }},
    {"AnchorModulusOtherExponent", "db update: KEK's own certificate re-encoded with e = 1 "
     "(names, serial, modulus and KEK's signature kept), signature = the block",
     {}, [](Platform& p) {
       // KEK's TBS with only the exponent changed, carrying KEK's own signature value.
       forge::CertSpec fields{p.kek.serial, p.kek.issuer, p.kek.subject,
                            forge::RsaSpki(p.kek.modulus, {0x01})};
       const Bytes kekSignature(p.kek.certDer.end() - 256, p.kek.certDer.end());
       const Bytes cert = forge::MakeCert(fields, nullptr, kekSignature);
       Update u = EvilDb(p);
       const Bytes block = forge::V15Block(256, forge::DigestInfoSha256(forge::Sha256(u.SignedBytes())));
       return Attempt{u, u.With(SignedWith(cert, p.kek, block))};
     }},
    {"AnchorSubjectAndSerialOtherKey", "db update signed by the attacker's key in a certificate with "
     "KEK's subject, issuer and serial (self-signed by the attacker)",
     {}, [](Platform& p) {
       Update u = EvilDb(p);
       const Bytes cert = CertWithKey(p.kek, p.stranger.modulus, p.stranger.exponent, p.stranger);
       return Attempt{u, u.With(SignedWith(cert, p.kek, forge::SignDigest(p.stranger.key.get(),
                                                                           forge::Sha256(u.SignedBytes()))))};
     }},
    {"UnverifiedIntermediate", "db update: an intermediate CA certificate naming KEK as its issuer "
     "but signed by the attacker, and a leaf under it that signs",
     {}, [](Platform& p) {
       Update u = EvilDb(p);
       const Party leaf = forge::FreshParty("nvram-smm test leaf");
       const Bytes intermediateName = forge::CommonName("nvram-smm test intermediate");
       const Bytes intermediate = forge::MakeCert(
           {forge::Small(0x1A7E), p.kek.subject, intermediateName,
            forge::RsaSpki(p.stranger.modulus, p.stranger.exponent)},
           p.stranger.key.get());
       const Bytes leafCert = forge::MakeCert(
           {leaf.serial, intermediateName, leaf.subject, forge::RsaSpki(leaf.modulus, leaf.exponent), false},
           p.stranger.key.get());
       forge::SignerSpec s{intermediateName, leaf.serial};
       s.signature = forge::SignDigest(leaf.key.get(), forge::Sha256(u.SignedBytes()));
       return Attempt{u, u.With(forge::SignedData({.certificates = {leafCert, intermediate},
                                                   .signerInfos = {forge::SignerInfo(s)}}))};
     }},
    {"TwoSignerInfos", "db update with two SignerInfos: KEK's genuine one from a published update "
     "of other data first, the attacker's over this payload second",
     {}, [](Platform& p) {
       Update u = EvilDb(p);
       const Bytes published = forge::GenuineSignerInfo(p.kek, PublishedDbUpdate(p).SignedBytes());
       const Bytes own = forge::GenuineSignerInfo(p.stranger, u.SignedBytes());
       return Attempt{u, u.With(forge::SignedData({.certificates = {p.kek.certDer, p.stranger.certDer},
                                                   .signerInfos = {published, own}}))};
     }},
    {"TwoSignerInfosAttackerFirst", "the same two SignerInfos, the attacker's first",
     {}, [](Platform& p) {
       Update u = EvilDb(p);
       const Bytes published = forge::GenuineSignerInfo(p.kek, PublishedDbUpdate(p).SignedBytes());
       const Bytes own = forge::GenuineSignerInfo(p.stranger, u.SignedBytes());
       return Attempt{u, u.With(forge::SignedData({.certificates = {p.stranger.certDer, p.kek.certDer},
                                                   .signerInfos = {own, published}}))};
     }},
    {"SignerDigestAlgorithmOtherThanContent", "a published KEK-signed db update whose SignerInfo is "
     "relabelled SHA-512 while the SignedData and the signature say SHA-256",
     {}, [](Platform& p) {
       Update u = PublishedDbUpdate(p);
       forge::SignerSpec s{p.kek.issuer, p.kek.serial, forge::AlgId(forge::kSha512)};
       s.signedAttributes = forge::SignedAttributes(forge::Sha256(u.SignedBytes()));
       s.signature = forge::SignDigest(p.kek.key.get(),
                                       forge::Sha256(forge::SignedAttributesToSign(s.signedAttributes)));
       return Attempt{u, u.With(forge::SignedData({.certificates = {p.kek.certDer},
                                                   .signerInfos = {forge::SignerInfo(s)}}))};
     }},
    {"MessageDigestMismatch", "a published KEK-signed db update (signed attributes) with the payload "
     "swapped for the attacker's list: messageDigest no longer matches",
     {}, [](Platform& p) {
       const Bytes signedData = forge::GenuineSignedData(p.kek, PublishedDbUpdate(p).SignedBytes(), true);
       Update u = EvilDb(p);
       return Attempt{u, u.With(signedData)};
     }},
    {"EmbeddedContentDiffersFromPayload", "the published KEK signature with its signed bytes embedded "
     "as the SignedData's content, and the attacker's payload after the descriptor",
     {}, [](Platform& p) {
       const Update published = PublishedDbUpdate(p);
       Update u = EvilDb(p);
       return Attempt{u, u.With(forge::SignedData(
                             {.embeddedContent = published.SignedBytes(),
                              .certificates = {p.kek.certDer},
                              .signerInfos = {forge::GenuineSignerInfo(p.kek, published.SignedBytes(), true)}}))};
     }},
    {"TimestampEqualToStored", "replay of the applied db update: same bytes, same time stamp",
     {}, [](Platform& p) {
       Update u = Platform::Key(u"db", forge::Time(2025, 1, 3), Platform::List(p.db));
       return Attempt{u, u.With(forge::GenuineSignedData(p.kek, u.SignedBytes()))};
     }},
    {"TimestampOlderThanStored", "a genuine KEK-signed db update dated before the stored one",
     {}, [](Platform& p) {
       Update u = Platform::Key(u"db", forge::Time(2025, 1, 2), Platform::List(p.victim));
       return Attempt{u, u.With(forge::GenuineSignedData(p.kek, u.SignedBytes()))};
     }},
    {"DbKeySignsKek", "a KEK update signed by the holder of the db key",
     {}, [](Platform& p) {
       Update u = EvilKek(p);
       return Attempt{u, u.With(forge::GenuineSignedData(p.db, u.SignedBytes()))};
     }},
    {"KekKeySignsPk", "a PK update signed by the holder of the KEK key",
     {}, [](Platform& p) {
       Update u = Platform::Key(u"PK", kLater, Platform::List(p.stranger));
       return Attempt{u, u.With(forge::GenuineSignedData(p.kek, u.SignedBytes()))};
     }},
    {"Rsa2048PkForgedSigner", "KEK update under an RSA2048 PK: signer certificate with the PK modulus "
     "and e = 1, the signature is the block",
     {PkForm::Rsa2048}, [](Platform& p) { return ExponentOne(p, EvilKek(p), p.pk); }},
    {"Rsa2048PkForgedDelete", "PK deletion (empty payload) under an RSA2048 PK by the same e = 1 signer",
     {PkForm::Rsa2048}, [](Platform& p) { return ExponentOne(p, Platform::Key(u"PK", kLater, {}), p.pk); }},
    {"PrivateVariableForgery", "overwrite a private variable bound (by an older image) to the SHA-256 "
     "of its signer's modulus: the victim's modulus with e = 1",
     {PkForm::X509, DiaryBinding::ModulusOnly},
     [](Platform& p) { return ExponentOne(p, EvilDiary(), p.victim); }},
    {"PrivateVariableOtherExponentSameModulus", "the same modulus-bound variable: the victim's modulus "
     "with e = 3 and the cube root",
     {PkForm::X509, DiaryBinding::ModulusOnly},
     [](Platform& p) { return SmallExponentRoot(p, EvilDiary(), p.victim, 3); }},
    {"AnchorCertificateSignedByOtherKey", "db update carrying KEK's own certificate, its SignerInfo "
     "naming KEK, the signature made with the attacker's key",
     {}, [](Platform& p) {
       Update u = EvilDb(p);
       return Attempt{u, u.With(SignedWith(p.kek.certDer, p.kek,
                                           forge::SignDigest(p.stranger.key.get(), forge::Sha256(u.SignedBytes()))))};
     }},
    {"UntrustedSelfSigned", "db update signed by the attacker's own self-signed certificate",
     {}, [](Platform& p) {
       Update u = EvilDb(p);
       return Attempt{u, u.With(forge::GenuineSignedData(p.stranger, u.SignedBytes()))};
     }},
    {"DbSignsDbUpdate", "db append signed by the db key itself (db is no trust source for db)",
     {}, [](Platform& p) {
       Update u = Platform::Key(u"db", kLater, Platform::List(p.stranger), kTimeAuthAppend);
       return Attempt{u, u.With(forge::GenuineSignedData(p.db, u.SignedBytes()))};
     }},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class Adversarial : public ::testing::TestWithParam<Row> {};

TEST_P(Adversarial, IsRefusedAndChangesNothing) {
  const Row& row = GetParam();
  SCOPED_TRACE(row.attempt);
  Platform p;
  p.Provision(row.setting);
  if (HasFatalFailure()) return;
  ExpectRefusedAndUnchanged(p, row.build(p), EFI_SECURITY_VIOLATION);
}

INSTANTIATE_TEST_SUITE_P(Table, Adversarial, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// ---- the positive controls: the owner's genuine updates on the same platforms ----

struct Genuine {
  const char* name;
  Setting setting;
  std::function<Update(Platform&)> update;
  std::function<const Party&(Platform&)> signer;
};

const Genuine kGenuine[] = {
    {"KekSignedByX509Pk", {}, [](Platform& p) { return EvilKek(p); }, [](Platform& p) -> const Party& { return p.pk; }},
    {"KekSignedByRsa2048Pk", {PkForm::Rsa2048}, [](Platform& p) { return EvilKek(p); },
     [](Platform& p) -> const Party& { return p.pk; }},
    {"DbSignedByKek", {}, [](Platform& p) { return PublishedDbUpdate(p); },
     [](Platform& p) -> const Party& { return p.kek; }},
    {"DiaryByItsSigner", {}, [](Platform&) { return Platform::DiaryUpdate(kLater, "second entry"); },
     [](Platform& p) -> const Party& { return p.victim; }},
    {"ModulusBoundDiaryByItsSigner", {PkForm::X509, DiaryBinding::ModulusOnly},
     [](Platform&) { return Platform::DiaryUpdate(kLater, "second entry"); },
     [](Platform& p) -> const Party& { return p.victim; }},
};

void PrintTo(const Genuine& g, std::ostream* os) { *os << g.name; }

class GenuineUpdate : public ::testing::TestWithParam<Genuine> {};

TEST_P(GenuineUpdate, IsTaken) {
  const Genuine& g = GetParam();
  Platform p;
  p.Provision(g.setting);
  if (HasFatalFailure()) return;
  const Update u = g.update(p);
  ASSERT_EQ(StatusText(p.Apply(u, g.signer(p))), StatusText(EFI_SUCCESS));
  EXPECT_EQ(p.m.Get(u.name, u.guid), u.payload);
  p.m.Reboot();
  EXPECT_EQ(p.m.Get(u.name, u.guid), u.payload);
}

INSTANTIATE_TEST_SUITE_P(Controls, GenuineUpdate, ::testing::ValuesIn(kGenuine),
                         [](const ::testing::TestParamInfo<Genuine>& info) { return info.param.name; });

// A variable bound to the modulus alone moves to the whole key at its signer's first update: the
// exponent-1 forgery that the modulus alone could not tell apart stays refused after it, and the
// binding, kept in the record, survives a reboot.
TEST(PrivateVariableBinding, MovesToTheWholeKeyAndKeepsItAcrossAReboot) {
  Platform p;
  p.Provision({PkForm::X509, DiaryBinding::ModulusOnly});
  ASSERT_EQ(p.Apply(Platform::DiaryUpdate(forge::Time(2026, 1, 1), "second entry"), p.victim), EFI_SUCCESS);
  p.m.Reboot();
  Attempt a = ExponentOne(p, EvilDiary(), p.victim);
  EXPECT_EQ(p.Send(a.target, a.data), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(p.Apply(Platform::DiaryUpdate(kLater, "by another key"), p.stranger), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(p.Apply(Platform::DiaryUpdate(forge::Time(2025, 12, 1), "older"), p.victim), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(p.Apply(Platform::DiaryUpdate(kLater, "third entry"), p.victim), EFI_SUCCESS);
  EXPECT_EQ(p.m.Get(kDiary, kDiaryGuid), Text("third entry"));
}

// A new private variable takes any signer the policy lets through, and binds to it: deleted by
// its signer, it can be created again by another.
TEST(PrivateVariableBinding, CreateUpdateDeleteAndRecreate) {
  Platform p;
  p.Provision({});
  EXPECT_EQ(p.Apply(Platform::DiaryUpdate(kLater, "by another key"), p.stranger), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(p.Apply(Platform::DiaryUpdate(forge::Time(2026, 1, 1), ""), p.victim), EFI_SUCCESS);
  EXPECT_EQ(p.m.Read(kDiary, kDiaryGuid).status, EFI_NOT_FOUND);
  ASSERT_EQ(p.Apply(Platform::DiaryUpdate(forge::Time(2026, 1, 2), "the stranger's"), p.stranger), EFI_SUCCESS);
  EXPECT_EQ(p.Apply(Platform::DiaryUpdate(kLater, "victim again"), p.victim), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(p.m.Get(kDiary, kDiaryGuid), Text("the stranger's"));
}

}  // namespace
}  // namespace sbtest

namespace sbtest {
namespace {

// ---- what PK may hold ----

// A PK value that is not one list of one X.509 certificate or 2048-bit modulus would leave User
// mode with a PK that verifies nothing (a hash) or with two owners: refused when enrolled in
// Setup mode (unsigned) and when replacing PK in User mode (signed by PK), with PK as it was.
struct PkValue {
  const char* name;
  std::function<Bytes(Platform&)> value;
};

Bytes Twice(const Bytes& list) { return forge::Cat({list, list}); }

// One X.509 list holding two certificates (SignatureSize of the longer, the shorter padded is not
// a certificate of the list format, so both are the same size: the PK certificate twice).
Bytes TwoEntryList(const Party& a) {
  Bytes list = forge::SignatureList(EFI_CERT_X509_GUID, a.certDer);
  const Bytes entry(list.begin() + 28, list.end());
  list.insert(list.end(), entry.begin(), entry.end());
  const uint32_t size = static_cast<uint32_t>(list.size());
  std::memcpy(list.data() + 16, &size, 4);
  return list;
}

const PkValue kRefusedPkValues[] = {
    {"Sha256Hash", [](Platform& p) { return forge::SignatureList(EFI_CERT_SHA256_GUID, forge::Sha256(p.stranger.certDer)); }},
    {"TwoCertificatesInOneList", [](Platform& p) { return TwoEntryList(p.stranger); }},
    {"TwoLists", [](Platform& p) { return Twice(Platform::List(p.stranger)); }},
    {"ListThenStrayBytes", [](Platform& p) { return forge::Cat({Platform::List(p.stranger), Bytes(40, 0xA5)}); }},
    {"Rsa2048Of255Bytes", [](Platform& p) {
       return forge::SignatureList(EFI_CERT_RSA2048_GUID, Bytes(p.stranger.modulus.begin() + 1, p.stranger.modulus.end()));
     }},
    {"Rsa2048Of512Bytes", [](Platform& p) {
       return forge::SignatureList(EFI_CERT_RSA2048_GUID, forge::Cat({p.stranger.modulus, p.stranger.modulus}));
     }},
    {"X509Sha256Digest", [](Platform& p) {
       return forge::SignatureList(EFI_CERT_X509_SHA256_GUID, forge::Cat({forge::Sha256(p.stranger.certDer), Bytes(16, 0)}));
     }},
};

void PrintTo(const PkValue& v, std::ostream* os) { *os << v.name; }

class PlatformKeyValue : public ::testing::TestWithParam<PkValue> {};

TEST_P(PlatformKeyValue, IsRefusedInSetupMode) {
  Platform p;
  p.m.BootFactorySetupMode();
  const Update u = Platform::Key(u"PK", forge::Time(2025, 1, 1), GetParam().value(p));
  const Bytes flash = p.FlashImage();
  EXPECT_EQ(StatusText(p.Apply(u, p.stranger)), StatusText(EFI_SECURITY_VIOLATION));
  EXPECT_EQ(p.m.Read(u"PK", EFI_GLOBAL_VARIABLE).status, EFI_NOT_FOUND);
  EXPECT_EQ(p.m.Byte(u"SetupMode"), 1);
  EXPECT_TRUE(p.FlashImage() == flash);
}

TEST_P(PlatformKeyValue, IsRefusedAsASignedReplacement) {
  Platform p;
  p.Provision({});
  const Update u = Platform::Key(u"PK", kLater, GetParam().value(p));
  const Bytes before = *p.m.Get(u"PK", EFI_GLOBAL_VARIABLE);
  const Bytes flash = p.FlashImage();
  EXPECT_EQ(StatusText(p.Apply(u, p.pk)), StatusText(EFI_SECURITY_VIOLATION));
  EXPECT_EQ(p.m.Get(u"PK", EFI_GLOBAL_VARIABLE), before);
  EXPECT_TRUE(p.FlashImage() == flash);
}

INSTANTIATE_TEST_SUITE_P(Shapes, PlatformKeyValue, ::testing::ValuesIn(kRefusedPkValues),
                         [](const ::testing::TestParamInfo<PkValue>& info) { return info.param.name; });

// A signed append to PK of a second key is refused; an append of the key PK already holds adds
// nothing and is answered EFI_SUCCESS; a signed replacement with another single key is taken.
TEST(PlatformKeyValue, OneKeyThroughAppendAndReplacement) {
  Platform p;
  p.Provision({});
  const Bytes pkValue = *p.m.Get(u"PK", EFI_GLOBAL_VARIABLE);
  EXPECT_EQ(p.Apply(Platform::Key(u"PK", kLater, Platform::List(p.stranger), kTimeAuthAppend), p.pk),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(p.Apply(Platform::Key(u"PK", kLater, pkValue, kTimeAuthAppend), p.pk), EFI_SUCCESS);
  EXPECT_EQ(p.m.Get(u"PK", EFI_GLOBAL_VARIABLE), pkValue);
  const Bytes rsa = forge::SignatureList(EFI_CERT_RSA2048_GUID, p.stranger.modulus);
  ASSERT_EQ(p.Apply(Platform::Key(u"PK", forge::Time(2026, 7, 1), rsa), p.pk), EFI_SUCCESS);
  EXPECT_EQ(p.m.Get(u"PK", EFI_GLOBAL_VARIABLE), rsa);
  EXPECT_EQ(p.m.Byte(u"SetupMode"), 0);
}

// ---- bytes after the SignedData ----

// The descriptor's CertData is the SignedData and nothing more: the genuine update with bytes
// after it (still inside dwLength) is refused, the same update without them is taken.
TEST(SignedDataFraming, BytesAfterTheSignedDataAreRefused) {
  Platform p;
  p.Provision({});
  const Update u = Platform::Key(u"db", kLater, Platform::List(p.victim));
  const Bytes signedData = forge::GenuineSignedData(p.kek, u.SignedBytes());
  for (const Bytes& tail : {Bytes{0x00}, Bytes(8, 0x00), Bytes{0x30, 0x00}}) {
    const Bytes flash = p.FlashImage();
    EXPECT_EQ(p.Send(u, u.With(forge::Cat({signedData, tail}))), EFI_SECURITY_VIOLATION)
        << tail.size() << " bytes after it";
    EXPECT_TRUE(p.FlashImage() == flash);
  }
  EXPECT_EQ(p.m.Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), Platform::List(p.db));
  ASSERT_EQ(p.Send(u, u.With(signedData)), EFI_SUCCESS);
  EXPECT_EQ(p.m.Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), Platform::List(p.victim));
}

}  // namespace
}  // namespace sbtest
