// Attacks tried beyond the adversarial table, each built at test time from the platform's public
// certificates, public signed objects of its owner (made here with the owner's fixture keys, as a
// publisher would have published them) and keys of the attacker's own (OpenSSL), and sent through
// the communication buffer. Every row says what it tries and must be answered with its status,
// the stored value and every byte of flash as they were, and the platform still in User mode.
// Where a row needs the cooperation of a key holder (a sub-CA that oversteps its constraints, a
// holder of an exponent-3 key), the key is one of the fixtures standing in for that holder.
#include <functional>

#include "tests/secureboot/provisioned_platform.h"

namespace sbtest {
namespace {

using forge::Bytes;
using forge::Cat;
using forge::Seq;
using forge::Tlv;

const Bytes kLater = forge::Time(2026, 6, 1);

// ---- the descriptor ----

// The descriptor's bytes as the attacker edits them: dwLength at 16, wRevision at 20,
// wCertificateType at 22, CertType at 24.
void PutLe(Bytes& b, size_t at, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t DwLength(const Bytes& data) {
  uint32_t v;
  std::memcpy(&v, data.data() + 16, 4);
  return v;
}

// A published, genuine KEK-signed db update (the owner adding db2 on 2026-06-01).
Update PublishedDb(Platform& p) { return Platform::Key(u"db", kLater, Platform::List(p.victim)); }
Bytes Genuine(const Update& u, const Party& signer, bool attributes = false) {
  return u.With(forge::GenuineSignedData(signer, u.SignedBytes(), attributes));
}
Attempt Edited(const Update& u, Bytes data, const std::function<void(Bytes&)>& edit) {
  edit(data);
  return {u, data};
}

// The update with its name, GUID or attributes changed after the signature was made.
Attempt Redirected(const Update& signedFor, const Party& signer, Update target) {
  target.timestamp = signedFor.timestamp;
  target.payload = signedFor.payload;
  return {target, Genuine(signedFor, signer)};
}

// An empty descriptor (no CertData), as the driver makes for its own unsigned PK removal.
Bytes EmptyDescriptor(const Bytes& time) {
  Update u{u"", EFI_GLOBAL_VARIABLE, 0, time, {}};
  Bytes b = u.With({});
  return b;
}

// ---- certificates of any shape ----

const Bytes kBasicConstraintsOid = {0x06, 0x03, 0x55, 0x1D, 0x13};
const Bytes kKeyUsageOid = {0x06, 0x03, 0x55, 0x1D, 0x0F};
const Bytes kTrue = {0x01, 0x01, 0xFF};

struct Shape {
  int version = 3;
  bool basicConstraints = true;
  bool ca = true;
  int pathLength = -1;      // -1: none
  Bytes keyUsage;           // BIT STRING content; empty: no keyUsage
  Bytes extra;              // further Extension elements, after the others
};

Bytes Extensions(const Shape& s) {
  Bytes list;
  if (s.basicConstraints) {
    Bytes inner = Cat({s.ca ? kTrue : Bytes{}, s.pathLength >= 0 ? forge::Small(s.pathLength) : Bytes{}});
    list = Cat({list, Seq({kBasicConstraintsOid, kTrue, forge::Octets(Tlv(0x30, inner))})});
  }
  if (!s.keyUsage.empty()) {
    list = Cat({list, Seq({kKeyUsageOid, kTrue, forge::Octets(Tlv(0x03, s.keyUsage))})});
  }
  list = Cat({list, s.extra});
  return list.empty() ? Bytes{} : forge::Context(3, Tlv(0x30, list));
}

// A certificate of `subjectKey` named `subject`, issued in the name of `issuer` and signed with
// `issuerKey`.
Bytes IssueCert(uint64_t serial, const Bytes& issuer, const Bytes& subject, const Party& subjectKey,
                EVP_PKEY* issuerKey, const Shape& shape = {}) {
  const std::string from = "250101000000Z", to = "491231235959Z";
  const Bytes validity = Seq({Tlv(0x17, Bytes(from.begin(), from.end())), Tlv(0x17, Bytes(to.begin(), to.end()))});
  const Bytes version = shape.version == 1 ? Bytes{} : forge::Context(0, forge::Small(shape.version - 1));
  const Bytes tbs = Seq({version, forge::Small(serial), forge::AlgId(forge::kSha256WithRsa), issuer, validity,
                         subject, forge::RsaSpki(subjectKey.modulus, subjectKey.exponent),
                         shape.version == 3 ? Extensions(shape) : Bytes{}});
  return Seq({tbs, forge::AlgId(forge::kSha256WithRsa), forge::BitString(forge::SignDigest(issuerKey, forge::Sha256(tbs)))});
}

// A db update signed by a fresh leaf under the chain `issuers` (nearest the leaf first), the top
// one issued by KEK's key in KEK's name; shapes[i] is the shape of issuers[i].
Attempt DbUpdateThroughChain(Platform& p, const std::vector<Shape>& shapes) {
  const Update u = Platform::Key(u"db", kLater, Platform::List(p.stranger));
  std::vector<Party> keys;
  std::vector<Bytes> names;
  for (size_t i = 0; i < shapes.size(); ++i) {
    keys.push_back(forge::FreshParty("nvram-smm test sub-CA " + std::to_string(i)));
    names.push_back(forge::CommonName("nvram-smm test sub-CA " + std::to_string(i)));
  }
  std::vector<Bytes> certs;
  const Party leaf = forge::FreshParty("nvram-smm test signer");
  const Bytes leafName = forge::CommonName("nvram-smm test signer");
  const Bytes leafIssuer = shapes.empty() ? p.kek.subject : names[0];
  EVP_PKEY* leafSigner = shapes.empty() ? p.kek.key.get() : keys[0].key.get();
  certs.push_back(IssueCert(0x1EAF, leafIssuer, leafName, leaf, leafSigner, Shape{.ca = false}));
  for (size_t i = 0; i < shapes.size(); ++i) {
    const bool top = i + 1 == shapes.size();
    certs.push_back(IssueCert(0xCA00 + i, top ? p.kek.subject : names[i + 1], names[i], keys[i],
                              top ? p.kek.key.get() : keys[i + 1].key.get(), shapes[i]));
  }
  forge::SignerSpec s{leafIssuer, forge::Small(0x1EAF)};
  s.signature = forge::SignDigest(leaf.key.get(), forge::Sha256(u.SignedBytes()));
  return {u, u.With(forge::SignedData({.certificates = certs, .signerInfos = {forge::SignerInfo(s)}}))};
}

// An update of `name` signed by a fresh leaf that `issuer`'s key certified, `issuer`'s own
// certificate beside it.
Attempt SignedByLeafOf(const Party& issuer, const std::u16string& name, const Party& payloadKey) {
  const Update u = Platform::Key(name, kLater, Platform::List(payloadKey));
  const Party leaf = forge::FreshParty("nvram-smm test signer");
  const Bytes leafCert = IssueCert(0x1EAF, issuer.subject, leaf.subject, leaf, issuer.key.get(), {.ca = false});
  forge::SignerSpec s{issuer.subject, forge::Small(0x1EAF)};
  s.signature = forge::SignDigest(leaf.key.get(), forge::Sha256(u.SignedBytes()));
  return {u, u.With(forge::SignedData({.certificates = {leafCert, issuer.certDer}, .signerInfos = {forge::SignerInfo(s)}}))};
}

// ---- SignerInfos of any shape, signed with a fixture key ----

// A db update whose signed attributes are `attributes`, signed by KEK over `toSign(attributes)`.
Attempt DbWithAttributes(Platform& p, const Update& u, const Bytes& attributes,
                         const std::function<Bytes(const Bytes&)>& toSign = forge::SignedAttributesToSign,
                         uint8_t tag = 0xA0) {
  forge::SignerSpec s{p.kek.issuer, p.kek.serial};
  s.signature = forge::SignDigest(p.kek.key.get(), forge::Sha256(toSign(attributes)));
  Bytes info = Seq({forge::Small(1), Seq({s.issuer, s.serial}), s.digestAlgorithm, Tlv(tag, attributes),
                    s.signatureAlgorithm, forge::Octets(s.signature)});
  return {u, u.With(forge::SignedData({.certificates = {p.kek.certDer}, .signerInfos = {info}}))};
}

Bytes ContentTypeAttribute(const Bytes& oid) { return Seq({forge::kContentTypeAttr, forge::SetOf({oid})}); }
Bytes MessageDigestAttribute(const Bytes& digest) {
  return Seq({forge::kMessageDigestAttr, forge::SetOf({forge::Octets(digest)})});
}
const Bytes kSignedDataOid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};

// A KEK-signed update with the signature value replaced by `edit` of the genuine one.
Attempt WithSignatureValue(Platform& p, const Update& u, const std::function<Bytes(const Bytes&)>& edit) {
  forge::SignerSpec s{p.kek.issuer, p.kek.serial};
  s.signature = edit(forge::SignDigest(p.kek.key.get(), forge::Sha256(u.SignedBytes())));
  return {u, u.With(forge::SignedData({.certificates = {p.kek.certDer}, .signerInfos = {forge::SignerInfo(s)}}))};
}

// A genuine KEK-signed db update whose signature satisfies `wanted` (found by moving the time
// stamp's second; each try is a fresh signature).
Update UpdateWhoseSignature(Platform& p, const std::function<bool(const Bytes&)>& wanted, Bytes* signature) {
  for (int second = 0;; ++second) {
    Update u = PublishedDb(p);
    u.timestamp[5] = static_cast<uint8_t>(second / 60 % 60);
    u.timestamp[6] = static_cast<uint8_t>(second % 60);
    u.timestamp[4] = static_cast<uint8_t>(10 + second / 3600);
    *signature = forge::SignDigest(p.kek.key.get(), forge::Sha256(u.SignedBytes()));
    if (wanted(*signature)) return u;
  }
}

// One whose s + n still fits the modulus length: s below 2^2048 - n.
Update UpdateWithSmallSignature(Platform& p, Bytes* signature) {
  const forge::BnPtr n = forge::Bn(p.kek.modulus);
  std::shared_ptr<BIGNUM> room(BN_new(), BN_free);
  BN_set_bit(room.get(), 2048);
  BN_sub(room.get(), room.get(), n.get());
  return UpdateWhoseSignature(
      p, [room](const Bytes& s) { return BN_cmp(forge::Bn(s).get(), room.get()) < 0; }, signature);
}

// ---- exponent-3 keys and the forgeries they invite ----

forge::Party ExponentThreeParty(const std::string& cn) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY_keygen_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048);
  forge::BnPtr three(BN_new(), BN_free);
  BN_set_word(three.get(), 3);
  EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), three.get());
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) != 1) throw std::runtime_error("no exponent-3 key");
  std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
  forge::CertSpec fields{forge::Small(0x3333), forge::CommonName(cn), forge::CommonName(cn),
                       forge::RsaSpki(forge::BnParam(raw, "n"), forge::BnParam(raw, "e"))};
  const Bytes der = forge::MakeCert(fields, raw);
  const unsigned char* at = der.data();
  std::shared_ptr<X509> cert(d2i_X509(nullptr, &at, static_cast<long>(der.size())), X509_free);
  return forge::PartyOf(key, cert);
}

// The cube root mod 2^bits of an odd `target`, bit by bit (cubing is a bijection on odd residues).
forge::BnPtr CubeRootModPowerOfTwo(const BIGNUM* target, int bits) {
  forge::BnPtr x(BN_new(), BN_free), cube(BN_new(), BN_free), three(BN_new(), BN_free);
  BN_CTX* ctx = BN_CTX_new();
  BN_set_word(three.get(), 3);
  BN_one(x.get());
  for (int bit = 1; bit < bits; ++bit) {
    BN_exp(cube.get(), x.get(), three.get(), ctx);
    if (BN_is_bit_set(cube.get(), bit) != BN_is_bit_set(target, bit)) BN_set_bit(x.get(), bit);
  }
  BN_CTX_free(ctx);
  return x;
}

// Kühn's variant of the exponent-3 forgery for a verifier that skips the DigestInfo parameters:
// 00 01 FF x 8 00 SEQ { SEQ { sha256, OCTET STRING garbage }, OCTET STRING digest } with the digest
// at the end. The low bits of s are the cube root of the tail mod 2^(8 * tail), the high bits the
// integer cube root of the head; the garbage absorbs what lies between. Null when the tail is even
// (no cube root mod 2^k): the caller changes the time stamp.
std::optional<Bytes> ParameterGarbageForgery(const Bytes& digest) {
  const Bytes tail = Cat({Bytes{0x04, 0x20}, digest});
  if ((tail.back() & 1) == 0) return std::nullopt;
  const Bytes head = Cat({Bytes{0x00, 0x01}, Bytes(8, 0xFF), Bytes{0x00, 0x30, 0x81, 0xF2, 0x30, 0x81, 0xCD},
                          forge::kSha256, Bytes{0x04, 0x81, 0xBF}});
  const int tailBits = static_cast<int>(8 * tail.size());
  Bytes target = head;
  target.resize(256 - tail.size(), 0x80);
  target.insert(target.end(), tail.begin(), tail.end());
  forge::BnPtr t = forge::Bn(target), low = CubeRootModPowerOfTwo(forge::Bn(tail).get(), tailBits);
  forge::BnPtr s(BN_new(), BN_free), cube(BN_new(), BN_free), three(BN_new(), BN_free);
  BN_CTX* ctx = BN_CTX_new();
  BN_set_word(three.get(), 3);
  BN_zero(s.get());
  for (int bit = BN_num_bits(t.get()) / 3 + 1; bit >= tailBits; --bit) {
    BN_set_bit(s.get(), bit);
    BN_exp(cube.get(), s.get(), three.get(), ctx);
    if (BN_cmp(cube.get(), t.get()) > 0) BN_clear_bit(s.get(), bit);
  }
  BN_add(s.get(), s.get(), low.get());
  BN_exp(cube.get(), s.get(), three.get(), ctx);
  BN_CTX_free(ctx);
  const Bytes block = forge::BnBytes(cube.get(), 256);
  if (!std::equal(head.begin(), head.end(), block.begin()) || !std::equal(tail.begin(), tail.end(), block.end() - tail.size())) {
    throw std::runtime_error("the parameter-garbage forgery lost its head or tail");
  }
  return forge::BnBytes(s.get(), 256);
}

// The private variable "Ledger" of an exponent-3 key's holder, written by the holder, and the
// attacker's update of it.
const EFI_GUID kLedgerGuid = {0x1ED6E41E, 0x5EC0, 0x4B00, {0x80, 0x00, 0x1E, 0xD6, 0xE4, 0x1E, 0x00, 0x03}};
Update LedgerUpdate(const Bytes& time, const std::string& text) {
  return Update{u"Ledger", kLedgerGuid, kTimeAuth, time, Text(text)};
}
Attempt ForgeLedger(Platform& p, const std::function<std::optional<Bytes>(const Bytes& digest)>& forge) {
  const Party holder = ExponentThreeParty("nvram-smm test exponent-3 holder");
  EXPECT_EQ(p.Apply(LedgerUpdate(forge::Time(2025, 2, 1), "genuine-ledger"), holder), EFI_SUCCESS);
  for (int minute = 0;; ++minute) {
    Update u = LedgerUpdate(kLater, "evil-payload");
    u.timestamp[5] = static_cast<uint8_t>(minute);
    const Bytes digest = forge::Sha256(u.SignedBytes());
    std::optional<Bytes> sig = forge(digest);
    if (!sig) continue;
    forge::SignerSpec s{holder.issuer, holder.serial};
    s.signature = *sig;
    return {u, u.With(forge::SignedData({.certificates = {holder.certDer}, .signerInfos = {forge::SignerInfo(s)}}))};
  }
}

// ---- the table ----

struct RedRow {
  const char* name;
  const char* attempt;
  EFI_STATUS expected;
  std::function<Attempt(Platform&)> build;  // may change the platform first (as its owner would)
};

Update Unsigned(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes, const Bytes& value) {
  return Update{name, guid, attributes, {}, value};
}
Attempt Raw(const Update& u) { return {u, u.payload}; }

const RedRow kRows[] = {
    // the descriptor
    {"DwLengthBeyondTheBuffer", "a genuine KEK-signed db update whose dwLength reaches past the data",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Update u = PublishedDb(p);
       return Edited(u, Genuine(u, p.kek), [](Bytes& b) { PutLe(b, 16, b.size(), 4); });
     }},
    {"DwLengthBelowTheHeader", "dwLength 8, less than the WIN_CERTIFICATE_UEFI_GUID header",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Update u = PublishedDb(p);
       return Edited(u, Genuine(u, p.kek), [](Bytes& b) { PutLe(b, 16, 8, 4); });
     }},
    {"PayloadStartsInsideTheSignature", "dwLength 16 short: the SignedData's last bytes read as the "
     "start of the payload",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Update u = PublishedDb(p);
       return Edited(u, Genuine(u, p.kek), [](Bytes& b) { PutLe(b, 16, DwLength(b) - 16, 4); });
     }},
    {"DwLengthSwallowsThePayload", "dwLength covering the payload too: an empty payload (a delete) "
     "behind the genuine SignedData",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Update u = PublishedDb(p);
       return Edited(u, Genuine(u, p.kek), [](Bytes& b) { PutLe(b, 16, b.size() - 16, 4); });
     }},
    {"CertificateTypePkcsSignedData", "wCertificateType WIN_CERT_TYPE_PKCS_SIGNED_DATA (0x0002)",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Update u = PublishedDb(p);
       return Edited(u, Genuine(u, p.kek), [](Bytes& b) { PutLe(b, 22, 0x0002, 2); });
     }},
    {"CertTypeRsa2048Sha256", "CertType EFI_CERT_TYPE_RSA2048_SHA256_GUID around a PKCS#7 SignedData",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Update u = PublishedDb(p);
       return Edited(u, Genuine(u, p.kek), [](Bytes& b) {
         std::memcpy(b.data() + 24, &EFI_CERT_TYPE_RSA2048_SHA256_GUID, 16);
       });
     }},
    {"UnsignedDeleteWithEmptyDescriptor", "delete PK with the driver's own empty descriptor (no "
     "CertData), as the unsigned PK removal uses",
     EFI_SECURITY_VIOLATION, [](Platform&) {
       Update u = Platform::Key(u"PK", kLater, {});
       return Attempt{u, EmptyDescriptor(kLater)};
     }},
    {"DeleteWithoutDescriptor", "delete db with attributes 0 and no data", EFI_SECURITY_VIOLATION,
     [](Platform&) { return Raw(Unsigned(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0, {})); }},
    // attributes
    {"DbxCreatedWithoutAuthAttribute", "create dbx (absent) with NV|BS|RT: a bare list, no signature",
     EFI_INVALID_PARAMETER, [](Platform& p) {
       return Raw(Unsigned(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, kNvBsRt, Platform::List(p.stranger)));
     }},
    {"DbtCreatedWithoutAuthAttribute", "create dbt (absent) with NV|BS|RT", EFI_INVALID_PARAMETER,
     [](Platform& p) {
       return Raw(Unsigned(u"dbt", EFI_IMAGE_SECURITY_DATABASE_GUID, kNvBsRt, Platform::List(p.stranger)));
     }},
    {"DbOverwrittenWithoutAuthAttribute", "overwrite db with NV|BS|RT and a bare list",
     EFI_INVALID_PARAMETER, [](Platform& p) {
       return Raw(Unsigned(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kNvBsRt, Platform::List(p.stranger)));
     }},
    {"KekOverwrittenWithoutAuthAttribute", "overwrite KEK with NV|BS|RT and a bare list",
     EFI_INVALID_PARAMETER, [](Platform& p) {
       return Raw(Unsigned(u"KEK", EFI_GLOBAL_VARIABLE, kNvBsRt, Platform::List(p.stranger)));
     }},
    {"VolatileDbx", "create dbx without NV (BS|RT|time-based), signed by the attacker",
     EFI_INVALID_PARAMETER, [](Platform& p) {
       Update u{u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, kBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
                kLater, Platform::List(p.stranger)};
       return Attempt{u, Genuine(u, p.stranger)};
     }},
    {"CountBasedDb", "db with the count-based attribute 0x10", EFI_INVALID_PARAMETER, [](Platform& p) {
       Update u = Platform::Key(u"db", kLater, Platform::List(p.stranger),
                                kNvBsRt | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS);
       return Attempt{u, Genuine(u, p.stranger)};
     }},
    {"DiaryOverwrittenWithoutAuthAttribute", "overwrite the victim's private variable with NV|BS|RT",
     EFI_SECURITY_VIOLATION, [](Platform&) { return Raw(Unsigned(kDiary, kDiaryGuid, kNvBsRt, Text("evil-payload"))); }},
    {"DiaryDeletedWithoutDescriptor", "delete the private variable with attributes 0", EFI_SECURITY_VIOLATION,
     [](Platform&) { return Raw(Unsigned(kDiary, kDiaryGuid, 0, {})); }},
    // replays of genuine signatures
    {"DbUpdateReplayedToDbx", "the published KEK-signed db update sent as dbx", EFI_SECURITY_VIOLATION,
     [](Platform& p) {
       const Update u = PublishedDb(p);
       return Redirected(u, p.kek, Platform::Key(u"dbx", {}, {}));
     }},
    {"DbUpdateReplayedToGlobalGuid", "the published db update sent as db under EFI_GLOBAL_VARIABLE "
     "(no such global variable)",
     EFI_INVALID_PARAMETER, [](Platform& p) {
       const Update u = PublishedDb(p);
       return Redirected(u, p.kek, Update{u"db", EFI_GLOBAL_VARIABLE, kTimeAuth, {}, {}});
     }},
    {"KekUpdateReplayedToPk", "a published PK-signed KEK update sent as PK", EFI_SECURITY_VIOLATION,
     [](Platform& p) {
       const Update u = Platform::Key(u"KEK", kLater, Platform::List(p.pk));
       return Redirected(u, p.pk, Platform::Key(u"PK", {}, {}));
     }},
    {"SignedUpdateSentAsDeletion", "the published KEK-signed db update sent with attributes 0 (a "
     "deletion, whatever the payload)",
     EFI_INVALID_PARAMETER, [](Platform& p) {
       const Update u = PublishedDb(p);
       return Redirected(u, p.kek, Platform::Key(u"db", {}, {}, 0));
     }},
    {"PrivateUpdateWithoutRuntimeAccess", "the victim's genuine update of its variable sent with "
     "NV|BS|time-based (RT dropped)",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Update u = Platform::DiaryUpdate(kLater, "second entry");
       Update target = u;
       target.attributes = kTimeAuth & ~EFI_VARIABLE_RUNTIME_ACCESS;
       return Redirected(u, p.victim, target);
     }},
    {"AppendBitAddedAfterSigning", "the published db replacement sent with APPEND_WRITE",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Update u = PublishedDb(p);
       return Redirected(u, p.kek, Platform::Key(u"db", {}, {}, kTimeAuthAppend));
     }},
    {"AppendBitRemovedAfterSigning", "a published db append sent as a replacement (the database "
     "would shrink to the appended list)",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Update u = Platform::Key(u"db", kLater, Platform::List(p.victim), kTimeAuthAppend);
       return Redirected(u, p.kek, Platform::Key(u"db", {}, {}));
     }},
    {"DeletionReplayedAfterNewerWrite", "a published KEK-signed db deletion of 2025-06-01, replayed "
     "after the owner wrote db again on 2026-01-01",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Update del = Platform::Key(u"db", forge::Time(2025, 6, 1), {});
       const Bytes published = Genuine(del, p.kek);
       EXPECT_EQ(p.Apply(Platform::Key(u"db", forge::Time(2026, 1, 1), Platform::List(p.victim)), p.kek), EFI_SUCCESS);
       return Attempt{del, published};
     }},
    {"PrivateDeletionReplayedToOtherGuid", "the victim's signed deletion of its variable sent for the "
     "same name under another vendor GUID",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Update del = Platform::DiaryUpdate(kLater, "");
       return Redirected(del, p.victim, Update{kDiary, kLedgerGuid, kTimeAuth, {}, {}});
     }},
    // time stamps on genuine signatures
    {"NanosecondSet", "a KEK-signed db replacement whose time stamp has Nanosecond 1",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       Update u = PublishedDb(p);
       u.timestamp[8] = 1;
       return Attempt{u, Genuine(u, p.kek)};
     }},
    {"TimeZoneSet", "a KEK-signed db replacement whose time stamp has TimeZone 60",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       Update u = PublishedDb(p);
       u.timestamp[12] = 60;
       return Attempt{u, Genuine(u, p.kek)};
     }},
    {"Pad1Set", "a KEK-signed db replacement whose time stamp has Pad1 1", EFI_SECURITY_VIOLATION,
     [](Platform& p) {
       Update u = PublishedDb(p);
       u.timestamp[7] = 1;
       return Attempt{u, Genuine(u, p.kek)};
     }},
    {"MonthThirteen", "a KEK-signed db replacement dated month 13 of 2026", EFI_SECURITY_VIOLATION,
     [](Platform& p) {
       Update u = Platform::Key(u"db", forge::Time(2026, 13, 1), Platform::List(p.victim));
       return Attempt{u, Genuine(u, p.kek)};
     }},
    // chains under KEK
    {"SelfIssuedIssuerWithAnchorSubject", "db update: the signer issued by a CA certificate carrying "
     "KEK's exact subject, self-signed by the attacker",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Update u = Platform::Key(u"db", kLater, Platform::List(p.stranger));
       const Party leaf = forge::FreshParty("nvram-smm test signer");
       const Bytes fake = IssueCert(0xFA4E, p.kek.subject, p.kek.subject, p.stranger, p.stranger.key.get());
       const Bytes leafCert = IssueCert(0x1EAF, p.kek.subject, leaf.subject, leaf, p.stranger.key.get(), {.ca = false});
       forge::SignerSpec s{p.kek.subject, forge::Small(0x1EAF)};
       s.signature = forge::SignDigest(leaf.key.get(), forge::Sha256(u.SignedBytes()));
       return Attempt{u, u.With(forge::SignedData({.certificates = {leafCert, fake}, .signerInfos = {forge::SignerInfo(s)}}))};
     }},
    {"IntermediateNotCa", "db update through a certificate KEK issued with CA:FALSE that signs the "
     "signer's certificate",
     EFI_SECURITY_VIOLATION, [](Platform& p) { return DbUpdateThroughChain(p, {Shape{.ca = false}}); }},
    {"IntermediateWithoutBasicConstraints", "the same through a v3 certificate with no basicConstraints",
     EFI_SECURITY_VIOLATION, [](Platform& p) { return DbUpdateThroughChain(p, {Shape{.basicConstraints = false}}); }},
    {"IntermediateKeyUsageDigitalSignatureOnly", "the same through a CA:TRUE certificate whose keyUsage "
     "is digitalSignature only",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       return DbUpdateThroughChain(p, {Shape{.keyUsage = {0x07, 0x80}}});
     }},
    {"BasicConstraintsTwice", "db update through a certificate KEK issued with basicConstraints "
     "CA:FALSE, and a second basicConstraints CA:TRUE after it",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Bytes caTrue = Seq({kBasicConstraintsOid, kTrue, forge::Octets(Seq({kTrue}))});
       return DbUpdateThroughChain(p, {Shape{.ca = false, .extra = caTrue}});
     }},
    {"KeyUsageTwice", "the same with keyUsage digitalSignature, then a second keyUsage with keyCertSign",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Bytes certSign = Seq({kKeyUsageOid, kTrue, forge::Octets(Tlv(0x03, {0x01, 0x06}))});
       return DbUpdateThroughChain(p, {Shape{.keyUsage = {0x07, 0x80}, .extra = certSign}});
     }},
    {"IndefiniteLengthSignedData", "the genuine KEK SignedData with its outer SEQUENCE in BER "
     "indefinite length",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Update u = PublishedDb(p);
       Bytes sd = forge::GenuineSignedData(p.kek, u.SignedBytes());
       const size_t header = (sd[1] & 0x80) != 0 ? 2 + (sd[1] & 0x7F) : 2;
       const Bytes ber = Cat({Bytes{0x30, 0x80}, Bytes(sd.begin() + header, sd.end()), Bytes{0, 0}});
       return Attempt{u, u.With(ber)};
     }},
    {"PathLengthZeroOverstepped", "db update through KEK -> sub-CA (pathLenConstraint 0) -> a second "
     "CA the sub-CA made -> signer",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       return DbUpdateThroughChain(p, {Shape{}, Shape{.pathLength = 0}});
     }},
    {"TwoCertificatesWithTheSignersName", "db update: the attacker's certificate with KEK's issuer and "
     "serial first, KEK's own after it, the attacker's signature",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Update u = Platform::Key(u"db", kLater, Platform::List(p.stranger));
       const Bytes mine = forge::MakeCert({p.kek.serial, p.kek.issuer, forge::CommonName("nvram-smm test twin"),
                                           forge::RsaSpki(p.stranger.modulus, p.stranger.exponent)},
                                          p.stranger.key.get());
       forge::SignerSpec s{p.kek.issuer, p.kek.serial};
       s.signature = forge::SignDigest(p.stranger.key.get(), forge::Sha256(u.SignedBytes()));
       return Attempt{u, u.With(forge::SignedData({.certificates = {mine, p.kek.certDer}, .signerInfos = {forge::SignerInfo(s)}}))};
     }},
    {"DbIssuedSignerForDb", "db update by a signer whose certificate the db key issued (db is no "
     "trust source for db)",
     EFI_SECURITY_VIOLATION, [](Platform& p) { return SignedByLeafOf(p.db, u"db", p.stranger); }},
    {"KekIssuedSignerForKek", "KEK update by a signer KEK's key issued (KEK updates need PK itself)",
     EFI_SECURITY_VIOLATION, [](Platform& p) { return SignedByLeafOf(p.kek, u"KEK", p.stranger); }},
    {"PkIssuedSignerForKek", "KEK update by a signer PK's key issued, PK's certificate beside it (the "
     "signer must be PK's certificate itself)",
     EFI_SECURITY_VIOLATION, [](Platform& p) { return SignedByLeafOf(p.pk, u"KEK", p.stranger); }},
    // signed attributes
    {"ContentTypeAttributeSignedData", "KEK-signed attributes whose contentType is signedData while "
     "the content is data",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Update u = PublishedDb(p);
       return DbWithAttributes(p, u, Cat({ContentTypeAttribute(kSignedDataOid), MessageDigestAttribute(forge::Sha256(u.SignedBytes()))}));
     }},
    {"MessageDigestTwiceOtherFirst", "KEK-signed attributes with two messageDigest attributes, another "
     "content's first and this payload's second",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Update u = Platform::Key(u"db", kLater, Platform::List(p.stranger));
       return DbWithAttributes(p, u, Cat({ContentTypeAttribute(forge::kData), MessageDigestAttribute(forge::Sha256(PublishedDb(p).SignedBytes())),
                                          MessageDigestAttribute(forge::Sha256(u.SignedBytes()))}));
     }},
    {"MessageDigestTwiceThisFirst", "the same with this payload's messageDigest first",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Update u = Platform::Key(u"db", kLater, Platform::List(p.stranger));
       return DbWithAttributes(p, u, Cat({ContentTypeAttribute(forge::kData), MessageDigestAttribute(forge::Sha256(u.SignedBytes())),
                                          MessageDigestAttribute(forge::Sha256(PublishedDb(p).SignedBytes()))}));
     }},
    {"MessageDigestTwoValuesThisFirst", "one messageDigest attribute holding two values, this "
     "payload's first",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Update u = Platform::Key(u"db", kLater, Platform::List(p.stranger));
       const Bytes two = Seq({forge::kMessageDigestAttr, forge::SetOf({forge::Octets(forge::Sha256(u.SignedBytes())),
                                                                      forge::Octets(forge::Sha256(PublishedDb(p).SignedBytes()))})});
       return DbWithAttributes(p, u, Cat({ContentTypeAttribute(forge::kData), two}));
     }},
    {"MessageDigestTwoValues", "one messageDigest attribute holding two values (this payload's second)",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Update u = Platform::Key(u"db", kLater, Platform::List(p.stranger));
       const Bytes two = Seq({forge::kMessageDigestAttr, forge::SetOf({forge::Octets(forge::Sha256(PublishedDb(p).SignedBytes())),
                                                                      forge::Octets(forge::Sha256(u.SignedBytes()))})});
       return DbWithAttributes(p, u, Cat({ContentTypeAttribute(forge::kData), two}));
     }},
    {"SignatureOverImplicitTag", "KEK's signature over the attributes with their [0] tag instead of "
     "the SET tag",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Update u = PublishedDb(p);
       return DbWithAttributes(p, u, forge::SignedAttributes(forge::Sha256(u.SignedBytes())),
                               [](const Bytes& a) { return Tlv(0xA0, a); });
     }},
    {"AttributesAsUniversalSet", "the signed attributes tagged SET (0x31) inside the SignerInfo "
     "instead of [0]",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Update u = PublishedDb(p);
       return DbWithAttributes(p, u, forge::SignedAttributes(forge::Sha256(u.SignedBytes())),
                               forge::SignedAttributesToSign, 0x31);
     }},
    {"AttributesIndefiniteLength", "signed attributes in BER indefinite length (A0 80 ... 00 00), "
     "signed as 31 80 ... 00 00",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Update u = PublishedDb(p);
       const Bytes attrs = forge::SignedAttributes(forge::Sha256(u.SignedBytes()));
       forge::SignerSpec s{p.kek.issuer, p.kek.serial};
       s.signature = forge::SignDigest(p.kek.key.get(), forge::Sha256(Cat({Bytes{0x31, 0x80}, attrs, Bytes{0, 0}})));
       const Bytes info = Seq({forge::Small(1), Seq({s.issuer, s.serial}), s.digestAlgorithm,
                               Cat({Bytes{0xA0, 0x80}, attrs, Bytes{0, 0}}), s.signatureAlgorithm, forge::Octets(s.signature)});
       return Attempt{u, u.With(forge::SignedData({.certificates = {p.kek.certDer}, .signerInfos = {info}}))};
     }},
    // the signature value
    {"SignatureWithLeadingZeroAdded", "KEK's genuine signature with a 00 byte in front (257 bytes)",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       return WithSignatureValue(p, PublishedDb(p), [](const Bytes& s) { return Cat({Bytes{0x00}, s}); });
     }},
    {"SignatureWithoutItsLeadingZero", "a genuine KEK signature that begins with 00, sent without "
     "that byte (255 bytes, the same number)",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       Bytes sig;
       const Update u = UpdateWhoseSignature(p, [](const Bytes& s) { return s[0] == 0; }, &sig);
       return WithSignatureValue(p, u, [&](const Bytes&) { return Bytes(sig.begin() + 1, sig.end()); });
     }},
    {"SignaturePlusModulus", "KEK's genuine signature s replaced by s + n, still 256 bytes (the same "
     "value mod n)",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       Bytes sig;
       const Update u = UpdateWithSmallSignature(p, &sig);
       const Bytes kekModulus = p.kek.modulus;
       return WithSignatureValue(p, u, [&](const Bytes&) {
         forge::BnPtr s = forge::Bn(sig);
         BN_add(s.get(), s.get(), forge::Bn(kekModulus).get());
         return forge::BnBytes(s.get(), 256);
       });
     }},
    {"SignatureEqualToModulus", "the signature value n itself (s^e mod n = 0)", EFI_SECURITY_VIOLATION,
     [](Platform& p) {
       const Bytes n = p.kek.modulus;
       return WithSignatureValue(p, PublishedDb(p), [n](const Bytes&) { return n; });
     }},
    {"SignatureOne", "the signature value 1 (s^e = 1 for every e)", EFI_SECURITY_VIOLATION, [](Platform& p) {
       return WithSignatureValue(p, PublishedDb(p), [](const Bytes&) {
         Bytes one(256, 0);
         one.back() = 1;
         return one;
       });
     }},
    // exponent 3, the key's own (the policy takes e = 3): the block must be exact
    {"ExponentThreeTrailingGarbage", "overwrite a private variable of an e = 3 key's holder: "
     "Bleichenbacher's cube root, garbage after the DigestInfo",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       return ForgeLedger(p, [](const Bytes& digest) -> std::optional<Bytes> {
         return forge::RootForgery(256, forge::DigestInfoSha256(digest), 3);
       });
     }},
    {"ExponentThreeGarbageInParameters", "the same variable: Kühn's cube root with the garbage as the "
     "DigestInfo's algorithm parameters and the digest at the end",
     EFI_SECURITY_VIOLATION, [](Platform& p) { return ForgeLedger(p, ParameterGarbageForgery); }},
    // the recovery databases and the other trust roles
    {"OsRecoveryEntryBySomeSigner", "OsRecovery0001 under a vendor GUID, time-based, signed by the "
     "attacker (needs dbr, KEK or PK)",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       Update u{u"OsRecovery0001", kLedgerGuid, kTimeAuth, kLater, Text("evil-recovery-option")};
       return Attempt{u, Genuine(u, p.stranger)};
     }},
    {"OsRecoveryEntryUnsigned", "OsRecovery0001 under a vendor GUID created with NV|BS|RT: no "
     "signature at all",
     EFI_SECURITY_VIOLATION, [](Platform&) {
       return Raw(Unsigned(u"OsRecovery0001", kLedgerGuid, kNvBsRt, Text("evil-recovery-option")));
     }},
    {"OsRecoveryOrderBySomeSigner", "OsRecoveryOrder signed by the attacker", EFI_SECURITY_VIOLATION,
     [](Platform& p) {
       const auto* g = reinterpret_cast<const uint8_t*>(&kLedgerGuid);
       Update u{u"OsRecoveryOrder", EFI_GLOBAL_VARIABLE, kTimeAuth, kLater, Bytes(g, g + 16)};
       return Attempt{u, Genuine(u, p.stranger)};
     }},
    {"DbrKeySignsDb", "db update signed by the holder of a key the owner put in dbr (dbr vouches "
     "for OS recovery variables only)",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       EXPECT_EQ(p.Apply(Platform::Key(u"dbr", forge::Time(2025, 3, 1), Platform::List(p.victim)), p.kek), EFI_SUCCESS);
       const Update u = Platform::Key(u"db", kLater, Platform::List(p.stranger));
       return Attempt{u, Genuine(u, p.victim)};
     }},
    {"DbrKeySignsKek", "KEK update signed by the dbr key holder", EFI_SECURITY_VIOLATION, [](Platform& p) {
       EXPECT_EQ(p.Apply(Platform::Key(u"dbr", forge::Time(2025, 3, 1), Platform::List(p.victim)), p.kek), EFI_SUCCESS);
       const Update u = Platform::Key(u"KEK", kLater, Platform::List(p.stranger));
       return Attempt{u, Genuine(u, p.victim)};
     }},
    {"NewPkSignsItself", "PK replaced by the attacker's certificate, the update signed by that new key",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Update u = Platform::Key(u"PK", kLater, Platform::List(p.stranger));
       return Attempt{u, Genuine(u, p.stranger)};
     }},
    {"KekDeletesItself", "KEK deleted by an update KEK's own key signed", EFI_SECURITY_VIOLATION,
     [](Platform& p) {
       const Update u = Platform::Key(u"KEK", kLater, {});
       return Attempt{u, Genuine(u, p.kek)};
     }},
    {"AppendToPrivateByOtherSigner", "an APPEND to the victim's private variable signed by the attacker",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       Update u = Platform::DiaryUpdate(kLater, "-and-evil");
       u.attributes = kTimeAuthAppend;
       return Attempt{u, Genuine(u, p.stranger)};
     }},
    {"ZeroTimeStampReplacement", "a KEK-signed db replacement with an all-zero time stamp",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Update u = Platform::Key(u"db", Bytes(16, 0), Platform::List(p.victim));
       return Attempt{u, Genuine(u, p.kek)};
     }},
    {"ContentInfoOfAnotherType", "the genuine KEK SignedData wrapped in a ContentInfo that says data",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Update u = PublishedDb(p);
       const Bytes signedData = forge::GenuineSignedData(p.kek, u.SignedBytes());
       return Attempt{u, u.With(Seq({forge::kData, forge::Context(0, signedData)}))};
     }},
    {"ContentInfoControlWithOtherCertificate", "the attacker's SignedData in a proper ContentInfo "
     "(signedData), KEK's certificate beside the attacker's",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       const Update u = Platform::Key(u"db", kLater, Platform::List(p.stranger));
       const Bytes signedData = forge::SignedData({.certificates = {p.stranger.certDer, p.kek.certDer},
                                                   .signerInfos = {forge::GenuineSignerInfo(p.stranger, u.SignedBytes())}});
       return Attempt{u, u.With(Seq({kSignedDataOid, forge::Context(0, signedData)}))};
     }},
    // modes
    {"AuditModeAfterExitBootServices", "AuditMode := 1 (would delete PK) after ExitBootServices",
     EFI_INVALID_PARAMETER, [](Platform& p) {
       p.m.machine().SignalExitBootServices();
       return Raw(Unsigned(u"AuditMode", EFI_GLOBAL_VARIABLE, kBsRt, {1}));
     }},
    {"SetupModeWritten", "SetupMode := 1 through the buffer", EFI_WRITE_PROTECTED,
     [](Platform&) { return Raw(Unsigned(u"SetupMode", EFI_GLOBAL_VARIABLE, kBsRt, {1})); }},
    {"SetupModeWrittenAfterExitBootServices", "SetupMode := 1 after ExitBootServices (the read-only "
     "list is not consulted then)",
     EFI_INVALID_PARAMETER, [](Platform& p) {
       p.m.machine().SignalExitBootServices();
       return Raw(Unsigned(u"SetupMode", EFI_GLOBAL_VARIABLE, kBsRt, {1}));
     }},
    {"DeploymentModeNvWritten", "DeploymentModeNv := Setup with its own attributes", EFI_WRITE_PROTECTED,
     [](Platform&) { return Raw(Unsigned(u"DeploymentModeNv", DeploymentModeNvGuid, kNvBsRt, {1})); }},
    {"DeploymentModeNvDeleted", "DeploymentModeNv deleted (attributes 0)", EFI_WRITE_PROTECTED,
     [](Platform&) { return Raw(Unsigned(u"DeploymentModeNv", DeploymentModeNvGuid, 0, {})); }},
    {"DeploymentModeNvTimeBased", "DeploymentModeNv written as a time-based variable signed by the "
     "attacker",
     EFI_WRITE_PROTECTED, [](Platform& p) {
       Update u{u"DeploymentModeNv", DeploymentModeNvGuid, kTimeAuth, kLater, {1}};
       return Attempt{u, Genuine(u, p.stranger)};
     }},
    {"VendorKeysNvWritten", "VendorKeysNv := 1", EFI_WRITE_PROTECTED,
     [](Platform&) { return Raw(Unsigned(u"VendorKeysNv", VendorKeysNvGuid, kNvBs, {1})); }},
    {"AuditModeInDeployedMode", "in Deployed mode, AuditMode := 1 (would delete PK)", EFI_WRITE_PROTECTED,
     [](Platform& p) {
       EXPECT_EQ(p.m.Set(u"DeployedMode", EFI_GLOBAL_VARIABLE, kBsRt, {1}), EFI_SUCCESS);
       return Raw(Unsigned(u"AuditMode", EFI_GLOBAL_VARIABLE, kBsRt, {1}));
     }},
    {"DeployedModeLeftWithoutAuthorization", "in Deployed mode, DeployedMode := 0 with no platform "
     "authorization",
     EFI_WRITE_PROTECTED, [](Platform& p) {
       EXPECT_EQ(p.m.Set(u"DeployedMode", EFI_GLOBAL_VARIABLE, kBsRt, {1}), EFI_SUCCESS);
       return Raw(Unsigned(u"DeployedMode", EFI_GLOBAL_VARIABLE, kBsRt, {0}));
     }},
    {"OverrideRequestedWithoutAuthorization", "SecureBootSetup byte 1 := 1 from the buffer without "
     "platform authorization, then an unsigned db write",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       (void)p.m.Set(u"SecureBootSetup", SecureBootSetupGuid, kNvBsRt, {0, 1, 0, 0, 4, 4, 4});
       Update u = Platform::Key(u"db", kLater, Platform::List(p.stranger));
       return Attempt{u, u.With({})};
     }},
    {"OverrideAfterExitBootServices", "platform authorization granted and SecureBootSetup byte 1 = 1, "
     "then after ExitBootServices an unsigned db write",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       p.m.platform().authorization().Grant(true);
       EXPECT_EQ(p.m.Set(u"SecureBootSetup", SecureBootSetupGuid, kNvBsRt, {0, 1, 0, 0, 4, 4, 4}), EFI_SUCCESS);
       p.m.machine().SignalExitBootServices();
       Update u = Platform::Key(u"db", kLater, Platform::List(p.stranger));
       return Attempt{u, u.With({})};
     }},
    {"UnsignedPkDeleteInDeployedMode", "in Deployed mode, PK deleted with an empty descriptor",
     EFI_SECURITY_VIOLATION, [](Platform& p) {
       EXPECT_EQ(p.m.Set(u"DeployedMode", EFI_GLOBAL_VARIABLE, kBsRt, {1}), EFI_SUCCESS);
       Update u = Platform::Key(u"PK", kLater, {});
       return Attempt{u, EmptyDescriptor(kLater)};
     }},
};

void PrintTo(const RedRow& row, std::ostream* os) { *os << row.name; }

class RedTeam : public ::testing::TestWithParam<RedRow> {};

TEST_P(RedTeam, IsRefusedAndChangesNothing) {
  const RedRow& row = GetParam();
  SCOPED_TRACE(row.attempt);
  Platform p;
  p.Provision({});
  if (HasFatalFailure()) return;
  ExpectRefusedAndUnchanged(p, row.build(p), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, RedTeam, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<RedRow>& info) { return info.param.name; });

}  // namespace
}  // namespace sbtest

namespace sbtest {
namespace {

// The controls of the chain rows: chains that keep their constraints are taken, so the rows above
// are refused for what they break.
struct ChainControl {
  const char* name;
  std::vector<Shape> issuers;
};

const ChainControl kChainControls[] = {
    {"SignerIssuedByKek", {}},
    {"OneSubCa", {Shape{}}},
    {"SubCaWithPathLengthZero", {Shape{.pathLength = 0}}},
    {"TwoSubCas", {Shape{}, Shape{}}},
    {"TwoSubCasUnderPathLengthOne", {Shape{}, Shape{.pathLength = 1}}},
    {"SubCaWithKeyCertSign", {Shape{.keyUsage = {0x01, 0x06}}}},
};

void PrintTo(const ChainControl& c, std::ostream* os) { *os << c.name; }

class ChainWithinItsConstraints : public ::testing::TestWithParam<ChainControl> {};

TEST_P(ChainWithinItsConstraints, IsTaken) {
  Platform p;
  p.Provision({});
  if (HasFatalFailure()) return;
  const Attempt a = DbUpdateThroughChain(p, GetParam().issuers);
  ASSERT_EQ(StatusText(p.Send(a.target, a.data)), StatusText(EFI_SUCCESS));
  EXPECT_EQ(p.m.Get(a.target.name, a.target.guid), a.target.payload);
}

INSTANTIATE_TEST_SUITE_P(Controls, ChainWithinItsConstraints, ::testing::ValuesIn(kChainControls),
                         [](const ::testing::TestParamInfo<ChainControl>& info) { return info.param.name; });

// The control of the attribute rows: one contentType and one messageDigest of one value each.
TEST(SignedAttributesControl, OneOfEachIsTaken) {
  Platform p;
  p.Provision({});
  const Update u = Platform::Key(u"db", kLater, Platform::List(p.stranger));
  const Attempt a = DbWithAttributes(p, u, Cat({ContentTypeAttribute(forge::kData), MessageDigestAttribute(forge::Sha256(u.SignedBytes()))}));
  ASSERT_EQ(StatusText(p.Send(a.target, a.data)), StatusText(EFI_SUCCESS));
  EXPECT_EQ(p.m.Get(u.name, u.guid), u.payload);
}

}  // namespace
}  // namespace sbtest

namespace sbtest {
namespace {

// ---- with the publishers' own objects and certificates ----

// A platform holding the Microsoft KEK, db and dbx of a production virtual firmware
// (tests/data/realworld/ovmf-ms-vars) under the test PK, and the attacker holding Microsoft's
// published, KEK-signed updates and certificates.
class PublishedObjectsPlatform {
 public:
  SecureBootMachine m;
  Party stranger = forge::Fixture("stranger");
  Party pk = forge::Fixture("pk");

  void Provision() {
    m.BootFactorySetupMode();
    const Bytes when = forge::Time(2025, 3, 10, 2);
    for (auto [name, file] : {std::pair{u"KEK", "KEK.esl"}, {u"db", "db.esl"}, {u"dbx", "dbx.esl"}}) {
      const Update u = Platform::Key(name, when, ReadFile(DataPath(std::string("realworld/ovmf-ms-vars/") + file)));
      ASSERT_EQ(m.Set(u.name, u.guid, u.attributes, u.With({})), EFI_SUCCESS) << file;
    }
    const Update enrol = Platform::Key(u"PK", when, Platform::List(pk));
    ASSERT_EQ(m.Set(enrol.name, enrol.guid, enrol.attributes, enrol.With({})), EFI_SUCCESS);
    ASSERT_EQ(m.Byte(u"SetupMode"), 0);
  }

  static Bytes Published(const std::string& name) {
    return ReadFile(DataPath("realworld/secureboot-objects/auth/" + name + ".auth"));
  }
  static Bytes Certificate(const std::string& name) {
    return ReadFile(DataPath("realworld/secureboot-objects/certs/" + name + ".der"));
  }
  // The SignedData of a published update (CertData of its descriptor).
  static Bytes SignedDataOf(const Bytes& update) {
    uint32_t length;
    std::memcpy(&length, update.data() + 16, 4);
    return Bytes(update.begin() + 40, update.begin() + 16 + length);
  }
};

// The names of a DER certificate: subject and issuer (to forge under them) and the serial.
struct CertNames {
  Bytes subject, issuer, serial;
};
CertNames NamesOf(const Bytes& der) {
  const unsigned char* at = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &at, static_cast<long>(der.size())), X509_free);
  if (!cert) throw std::runtime_error("unreadable published certificate");
  auto name = [](const X509_NAME* n) {
    return forge::DerOf(reinterpret_cast<int (*)(const void*, unsigned char**)>(i2d_X509_NAME), n);
  };
  return {name(X509_get_subject_name(cert.get())), name(X509_get_issuer_name(cert.get())),
          forge::DerOf(reinterpret_cast<int (*)(const void*, unsigned char**)>(i2d_ASN1_INTEGER),
                       X509_get0_serialNumber(cert.get()))};
}

struct PublishedRow {
  const char* name;
  const char* attempt;
  std::function<Attempt(PublishedObjectsPlatform&)> build;
};

// The attacker's db append: its own certificate, dated after every published update.
Update AttackerDbAppend(PublishedObjectsPlatform& p) {
  return Platform::Key(u"db", forge::Time(2027, 1, 1), Platform::List(p.stranger), kTimeAuthAppend);
}

// A db append signed by a leaf the attacker made, issued in the name of `issuerName` by the
// attacker's key, with `extra` certificates beside it.
Attempt LeafInTheNameOf(PublishedObjectsPlatform& p, const Bytes& issuerName, const std::vector<Bytes>& extra) {
  const Update u = AttackerDbAppend(p);
  const Party leaf = forge::FreshParty("nvram-smm test signer");
  std::vector<Bytes> certs = {IssueCert(0x1EAF, issuerName, leaf.subject, leaf, p.stranger.key.get(), {.ca = false})};
  certs.insert(certs.end(), extra.begin(), extra.end());
  forge::SignerSpec s{issuerName, forge::Small(0x1EAF)};
  s.signature = forge::SignDigest(leaf.key.get(), forge::Sha256(u.SignedBytes()));
  return {u, u.With(forge::SignedData({.certificates = certs, .signerInfos = {forge::SignerInfo(s)}}))};
}

const PublishedRow kPublishedRows[] = {
    {"DbAppendReplayedToDbx", "Microsoft's KEK-signed db append (Windows UEFI CA 2023) sent as a dbx append",
     [](PublishedObjectsPlatform&) {
       const Bytes update = PublishedObjectsPlatform::Published("db_windows_uefi_ca_2023");
       return Attempt{Platform::Key(u"dbx", {}, {}, kTimeAuthAppend), update};
     }},
    {"DbAppendReplayedToDbt", "the same sent as dbt (absent: a creation)", [](PublishedObjectsPlatform&) {
       const Bytes update = PublishedObjectsPlatform::Published("db_windows_uefi_ca_2023");
       return Attempt{Platform::Key(u"dbt", {}, {}, kTimeAuthAppend), update};
     }},
    {"DbxAppendReplayedToKek", "Microsoft's dbx append sent as a KEK append", [](PublishedObjectsPlatform&) {
       const Bytes update = PublishedObjectsPlatform::Published("dbx_x64_latest");
       return Attempt{Platform::Key(u"KEK", {}, {}, kTimeAuthAppend), update};
     }},
    {"MicrosoftSignedDataOverAttackerPayload", "the SignedData of Microsoft's db append (its certificates "
     "and signed attributes) in front of the attacker's db list, at the published time stamp",
     [](PublishedObjectsPlatform& p) {
       const Bytes update = PublishedObjectsPlatform::Published("db_windows_uefi_ca_2023");
       Update u = AttackerDbAppend(p);
       u.timestamp.assign(update.begin(), update.begin() + 16);
       return Attempt{u, u.With(PublishedObjectsPlatform::SignedDataOf(update))};
     }},
    {"LeafClaimingKekCa2011", "a db append by a leaf naming Microsoft Corporation KEK CA 2011 as its "
     "issuer (signed by the attacker), the real KEK CA 2011 certificate beside it",
     [](PublishedObjectsPlatform& p) {
       const Bytes kekCa = PublishedObjectsPlatform::Certificate("kek_ms_ca_2011");
       return LeafInTheNameOf(p, NamesOf(kekCa).subject, {kekCa});
     }},
    {"SelfSignedKekCa2011Twin", "the same leaf under a self-signed CA carrying KEK CA 2011's exact "
     "subject and serial, made by the attacker",
     [](PublishedObjectsPlatform& p) {
       const Bytes kekCa = PublishedObjectsPlatform::Certificate("kek_ms_ca_2011");
       const CertNames names = NamesOf(kekCa);
       const Bytes twin = forge::MakeCert({names.serial, names.subject, names.subject,
                                           forge::RsaSpki(p.stranger.modulus, p.stranger.exponent)},
                                          p.stranger.key.get());
       return LeafInTheNameOf(p, names.subject, {twin});
     }},
    {"KekCa2011WithExponentThree", "a db append signed (cube root) under KEK CA 2011's own modulus "
     "with e = 3, in a certificate with its names, serial and Microsoft's signature value",
     [](PublishedObjectsPlatform& p) {
       const Bytes kekCa = PublishedObjectsPlatform::Certificate("kek_ms_ca_2011");
       const CertNames names = NamesOf(kekCa);
       const unsigned char* at = kekCa.data();
       std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &at, static_cast<long>(kekCa.size())), X509_free);
       const Bytes modulus = forge::BnParam(X509_get0_pubkey(cert.get()), "n");
       const Bytes sigValue(kekCa.end() - static_cast<long>(modulus.size()), kekCa.end());
       const Bytes forged = forge::MakeCert({names.serial, names.issuer, names.subject, forge::RsaSpki(modulus, {3})},
                                            nullptr, sigValue);
       const Update u = AttackerDbAppend(p);
       forge::SignerSpec s{names.issuer, names.serial};
       s.signature = forge::RootForgery(modulus.size(), forge::DigestInfoSha256(forge::Sha256(u.SignedBytes())), 3);
       return Attempt{u, u.With(forge::SignedData({.certificates = {forged}, .signerInfos = {forge::SignerInfo(s)}}))};
     }},
};

void PrintTo(const PublishedRow& row, std::ostream* os) { *os << row.name; }

class RedTeamPublished : public ::testing::TestWithParam<PublishedRow> {};

TEST_P(RedTeamPublished, IsRefusedAndChangesNothing) {
  const PublishedRow& row = GetParam();
  SCOPED_TRACE(row.attempt);
  PublishedObjectsPlatform p;
  p.Provision();
  if (HasFatalFailure()) return;
  ExpectRefusedAndUnchanged(p.m, row.build(p), EFI_SECURITY_VIOLATION);
}

INSTANTIATE_TEST_SUITE_P(Table, RedTeamPublished, ::testing::ValuesIn(kPublishedRows),
                         [](const ::testing::TestParamInfo<PublishedRow>& info) { return info.param.name; });

// The control: on the same platform Microsoft's published db append is taken.
TEST(RedTeamPublishedControl, TheGenuineDbAppendIsTaken) {
  PublishedObjectsPlatform p;
  p.Provision();
  const Bytes update = PublishedObjectsPlatform::Published("db_windows_uefi_ca_2023");
  EXPECT_EQ(StatusText(p.m.Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kTimeAuthAppend, update)),
            StatusText(EFI_SUCCESS));
}

}  // namespace
}  // namespace sbtest
