#include "tools/differential/differential.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/guids.h"
#include "host/client_machine.h"
#include "host/secure_boot_firmware.h"
#include "host/sigverify_driver.h"
#include "varstore/driver_entry.h"

namespace differential {
namespace {

constexpr uint32_t kTimeAuth = 0x27;  // NV|BS|RT|TIME_BASED_AUTHENTICATED_WRITE_ACCESS
constexpr uint32_t kAppend = 0x40;
// The private authenticated variables of the own platform.
constexpr EFI_GUID kPrivateVendor = {0xD1FFE2E0, 0x7A3C, 0x4B1E, {0x9D, 0x22, 0x51, 0x0C, 0x6E, 0x3B, 0x88, 0x01}};
constexpr EFI_GUID kOwner = {0xD1FFE2E0, 0x0001, 0x4B1E, {0x9D, 0x22, 0x51, 0x0C, 0x6E, 0x3B, 0x88, 0x02}};

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing input " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Append(Bytes& out, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}
void AppendLe32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
void FreeBio(BIO* b) { BIO_free(b); }
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, FreeBio>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;

X509Ptr ParseCertificate(const Bytes& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// ---- the EFI_VARIABLE_AUTHENTICATION_2 layout ----

struct Descriptor {
  bool ok = false;
  size_t cert_offset = 40;
  size_t cert_size = 0;
  size_t payload_offset = 0;
};

// The descriptor as the service reads it: dwLength, the certificate type and the PKCS#7 GUID.
Descriptor ReadDescriptor(const Bytes& data) {
  Descriptor d;
  if (data.size() < 40) return d;
  const uint32_t length = Le32(data.data() + 16);
  if (length < 24 || length > data.size() - 16) return d;
  if (data[22] != 0xF1 || data[23] != 0x0E) return d;
  if (std::memcmp(data.data() + 24, &EFI_CERT_TYPE_PKCS7_GUID, 16) != 0) return d;
  d.ok = true;
  d.cert_size = length - 24;
  d.payload_offset = 16 + size_t{length};
  return d;
}

// What the signature covers: the name without its NUL, the GUID, the attributes, the timestamp
// and the payload.
Bytes SignedMaterial(const Target& t, uint32_t attributes, const uint8_t* time, const uint8_t* payload,
                     size_t payloadSize) {
  Bytes out;
  Append(out, t.name.data(), t.name.size() * 2);
  Append(out, &t.guid, sizeof(t.guid));
  AppendLe32(out, attributes);
  Append(out, time, 16);
  Append(out, payload, payloadSize);
  return out;
}

Bytes AuthDescriptor(const Bytes& time, const Bytes& certData, const Bytes& payload) {
  Bytes out(time.begin(), time.end());
  AppendLe32(out, static_cast<uint32_t>(24 + certData.size()));
  out.insert(out.end(), {0x00, 0x02, 0xF1, 0x0E});  // wRevision 0x0200, WIN_CERT_TYPE_EFI_GUID
  Append(out, &EFI_CERT_TYPE_PKCS7_GUID, 16);
  out.insert(out.end(), certData.begin(), certData.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes EfiTime(uint16_t year, uint8_t month, uint8_t day, uint8_t hour) {
  Bytes t(16, 0);
  t[0] = static_cast<uint8_t>(year);
  t[1] = static_cast<uint8_t>(year >> 8);
  t[2] = month;
  t[3] = day;
  t[4] = hour;
  return t;
}

Bytes SignatureList(const EFI_GUID& type, const std::vector<Bytes>& entries) {
  const uint32_t entrySize = static_cast<uint32_t>(16 + entries.at(0).size());
  Bytes out;
  Append(out, &type, 16);
  AppendLe32(out, static_cast<uint32_t>(28 + entrySize * entries.size()));
  AppendLe32(out, 0);
  AppendLe32(out, entrySize);
  for (const Bytes& e : entries) {
    Append(out, &kOwner, 16);
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

// The X.509 entries of a value made of EFI_SIGNATURE_LISTs (malformed lists end the walk).
std::vector<Bytes> X509Entries(const Bytes& value) {
  std::vector<Bytes> certs;
  size_t at = 0;
  while (value.size() - at >= 28) {
    const uint32_t listSize = Le32(&value[at + 16]), header = Le32(&value[at + 20]),
                   entry = Le32(&value[at + 24]);
    if (listSize < 28 || listSize > value.size() - at || entry <= 16 || header > listSize - 28) break;
    if (std::memcmp(&value[at], &EFI_CERT_X509_GUID, 16) == 0) {
      for (size_t e = at + 28 + header; e + entry <= at + listSize; e += entry) {
        certs.emplace_back(value.begin() + e + 16, value.begin() + e + entry);
      }
    }
    at += listSize;
  }
  return certs;
}

SigningRecipe Recipe(const std::string& signer, std::vector<std::string> extra = {},
                     bool signedAttributes = true, bool contentInfo = false) {
  SigningRecipe r;
  r.signer = signer;
  r.extra_certs = std::move(extra);
  r.signed_attributes = signedAttributes;
  r.content_info = contentInfo;
  return r;
}

const EVP_MD* DigestOf(int digest) {
  switch (digest) {
    case 0: return EVP_sha1();
    case 2: return EVP_sha384();
    case 3: return EVP_sha512();
    default: return EVP_sha256();
  }
}

// ---- a DER tree for structure-aware mutations ----

struct Node {
  Bytes id;  // identifier octets
  bool constructed = false;
  Bytes content;  // primitive content
  std::vector<Node> kids;
  int extra_length_octets = 0;  // non-minimal long form
  long length_delta = 0;        // a length that lies about the content
  bool indefinite = false;
};

size_t IdentifierLength(const uint8_t* p, size_t n) {
  if ((p[0] & 0x1F) != 0x1F) return 1;
  size_t i = 1;
  while (i < n && (p[i] & 0x80)) ++i;
  return std::min(i + 1, n);
}

// Parses DER TLVs with OpenSSL's header reader; false when anything is not definite-length DER.
bool ParseTree(const uint8_t* p, size_t n, std::vector<Node>* out, int depth = 0) {
  if (depth > 24) return false;
  while (n > 0) {
    const unsigned char* q = p;
    long length = 0;
    int tag = 0, cls = 0;
    const int ret = ASN1_get_object(&q, &length, &tag, &cls, static_cast<long>(n));
    if ((ret & 0x80) || (ret & 1)) return false;
    const size_t header = static_cast<size_t>(q - p);
    if (static_cast<size_t>(length) > n - header) return false;
    Node node;
    node.id.assign(p, p + IdentifierLength(p, header));
    node.constructed = (ret & V_ASN1_CONSTRUCTED) != 0;
    if (node.constructed) {
      if (!ParseTree(q, static_cast<size_t>(length), &node.kids, depth + 1)) return false;
    } else {
      node.content.assign(q, q + length);
    }
    out->push_back(std::move(node));
    p = q + length;
    n -= header + static_cast<size_t>(length);
  }
  return true;
}

void EncodeLength(Bytes& out, size_t n, int extra) {
  if (n < 128 && extra == 0) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  Bytes digits;
  for (size_t v = n; v != 0; v >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(v));
  digits.insert(digits.begin(), static_cast<size_t>(extra), 0);
  out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
  out.insert(out.end(), digits.begin(), digits.end());
}

void Serialize(const Node& node, Bytes& out) {
  out.insert(out.end(), node.id.begin(), node.id.end());
  Bytes body;
  if (node.constructed) {
    for (const Node& k : node.kids) Serialize(k, body);
  } else {
    body = node.content;
  }
  if (node.indefinite) {
    out.push_back(0x80);
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), {0, 0});
    return;
  }
  long length = static_cast<long>(body.size()) + node.length_delta;
  EncodeLength(out, static_cast<size_t>(std::max(0L, length)), node.extra_length_octets);
  out.insert(out.end(), body.begin(), body.end());
}

Bytes SerializeAll(const std::vector<Node>& nodes) {
  Bytes out;
  for (const Node& n : nodes) Serialize(n, out);
  return out;
}

enum Region { kStructure, kCertificate, kSignerInfo };

struct NodeRef {
  std::vector<Node>* siblings;
  size_t pos;
  Region region;
  Node& node() const { return (*siblings)[pos]; }
};

void Collect(std::vector<Node>& list, Region region, std::vector<NodeRef>* refs) {
  for (size_t i = 0; i < list.size(); ++i) {
    refs->push_back({&list, i, region});
    Collect(list[i].kids, region, refs);
  }
}

// The SignedData node: the top element, or the content of a ContentInfo.
Node* SignedDataNode(std::vector<Node>& top) {
  if (top.empty()) return nullptr;
  Node& outer = top[0];
  if (outer.kids.size() >= 2 && outer.kids[0].id == Bytes{0x06} && !outer.kids[1].kids.empty()) {
    return &outer.kids[1].kids[0];
  }
  return &outer;
}

// Every node with its region: inside an embedded certificate, inside the first SignerInfo, or
// elsewhere.
std::vector<NodeRef> CollectRegions(std::vector<Node>& top) {
  std::vector<NodeRef> refs;
  Node* sd = SignedDataNode(top);
  if (sd == nullptr) return refs;
  if (sd != &top[0]) {
    refs.push_back({&top, 0, kStructure});
    refs.push_back({&top[0].kids, 0, kStructure});
    if (top[0].kids.size() > 1) refs.push_back({&top[0].kids, 1, kStructure});
    refs.push_back({&top[0].kids[1].kids, 0, kStructure});
  } else {
    refs.push_back({&top, 0, kStructure});
  }
  for (size_t i = 0; i < sd->kids.size(); ++i) {
    Node& k = sd->kids[i];
    refs.push_back({&sd->kids, i, kStructure});
    if (k.id == Bytes{0xA0}) {
      for (size_t c = 0; c < k.kids.size(); ++c) {
        refs.push_back({&k.kids, c, kCertificate});
        Collect(k.kids[c].kids, kCertificate, &refs);
      }
    } else if (k.id == Bytes{0x31} && i + 1 == sd->kids.size()) {
      Collect(k.kids, kSignerInfo, &refs);
    } else {
      Collect(k.kids, kStructure, &refs);
    }
  }
  return refs;
}

const std::vector<Bytes>& KnownOids() {
  static const std::vector<Bytes> oids = {
      {0x2B, 0x0E, 0x03, 0x02, 0x1A},                                // sha1
      {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01},        // sha256
      {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02},        // sha384
      {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03},        // sha512
      {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05},              // md5
      {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01},        // rsaEncryption
      {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05},        // sha1WithRSAEncryption
      {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A},        // RSASSA-PSS
      {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B},        // sha256WithRSAEncryption
      {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01},        // data
      {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02},        // signedData
      {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03},        // contentType
      {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04},        // messageDigest
      {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x05},        // signingTime
      {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04},  // SPC indirect data
      {0x55, 0x04, 0x03},                                            // commonName
      {0x55, 0x1D, 0x13},                                            // basicConstraints
      {0x55, 0x1D, 0x0F},                                            // keyUsage
      {0x55, 0x1D, 0x25},                                            // extKeyUsage
  };
  return oids;
}

const uint8_t kTags[] = {0x30, 0x31, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0C, 0x13, 0x17, 0x18,
                         0xA0, 0xA1, 0xA2, 0xA3, 0x80, 0x81, 0x01, 0x00, 0x1F};

using Rng = std::mt19937_64;

size_t Below(Rng& rng, size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); }

void MutateBytes(Rng& rng, Bytes& b, std::string* what) {
  if (b.empty()) {
    b.push_back(static_cast<uint8_t>(rng()));
    *what = "insert";
    return;
  }
  const size_t at = Below(rng, b.size());
  switch (Below(rng, 7)) {
    case 0: b[at] ^= static_cast<uint8_t>(1u << Below(rng, 8)); *what = "bit"; break;
    case 1: b[at] = static_cast<uint8_t>(rng()); *what = "set"; break;
    case 2: b[at] = Below(rng, 2) ? 0x00 : 0xFF; *what = "extreme"; break;
    case 3: b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); *what = "insert"; break;
    case 4: b.erase(b.begin() + static_cast<long>(at)); *what = "erase"; break;
    case 5: b[at] = static_cast<uint8_t>(b[at] + (Below(rng, 2) ? 1 : -1)); *what = "step"; break;
    default: {
      const size_t n = std::min(b.size() - at, 1 + Below(rng, 8));
      for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(rng());
      *what = "run";
    }
  }
}

// One structural change of a node; the tree is serialised right after (refs do not survive).
std::string MutateNode(Rng& rng, const NodeRef& ref, const std::vector<std::vector<Node>>& donors) {
  Node& n = ref.node();
  const size_t op = Below(rng, 12);
  switch (op) {
    case 0:
      n.id = {kTags[Below(rng, sizeof(kTags))]};
      return "tag";
    case 1:
      n.id[0] ^= Below(rng, 2) ? 0x20 : 0x80;  // constructed bit or class
      return "tag-bit";
    case 2:
      n.extra_length_octets = 1 + static_cast<int>(Below(rng, 3));
      return "length-long";
    case 3: {
      static const long kDeltas[] = {-1, 1, -2, 2, -4, 4, -128, 128, 1 << 20};
      n.length_delta = kDeltas[Below(rng, std::size(kDeltas))];
      return "length-wrong";
    }
    case 4:
      if (!n.constructed) break;
      n.indefinite = true;
      return "length-indefinite";
    case 5:
      ref.siblings->erase(ref.siblings->begin() + static_cast<long>(ref.pos));
      return "delete";
    case 6:
    {
      const Node copy = n;
      ref.siblings->insert(ref.siblings->begin() + static_cast<long>(ref.pos), copy);
      return "duplicate";
    }
    case 7: {
      const size_t other = Below(rng, ref.siblings->size());
      std::swap((*ref.siblings)[ref.pos], (*ref.siblings)[other]);
      return "swap";
    }
    case 8:
      if (n.id != Bytes{0x06}) break;
      n.content = KnownOids()[Below(rng, KnownOids().size())];
      return "oid";
    case 9: {
      // A node of the same identifier from another object (certificates, names, attributes...).
      std::vector<const Node*> same;
      std::vector<const std::vector<Node>*> stack;
      for (const auto& d : donors) stack.push_back(&d);
      while (!stack.empty() && same.size() < 64) {
        const std::vector<Node>* list = stack.back();
        stack.pop_back();
        for (const Node& d : *list) {
          if (d.id == n.id) same.push_back(&d);
          stack.push_back(&d.kids);
        }
      }
      if (same.empty()) break;
      n = *same[Below(rng, same.size())];
      return "splice";
    }
    case 10: {
      static const Bytes kInserts[] = {{0x05, 0x00}, {0x02, 0x01, 0x01}, {0x31, 0x00}, {0x30, 0x00},
                                       {0xA0, 0x03, 0x04, 0x01, 0x78}, {0x04, 0x00}};
      std::vector<Node> parsed;
      const Bytes& pick = kInserts[Below(rng, std::size(kInserts))];
      ParseTree(pick.data(), pick.size(), &parsed);
      ref.siblings->insert(ref.siblings->begin() + static_cast<long>(ref.pos), parsed[0]);
      return "insert";
    }
    default:
      break;
  }
  if (n.constructed) {
    n.kids.clear();
    n.constructed = Below(rng, 2);
    if (!n.constructed) n.content = {static_cast<uint8_t>(rng())};
    return "empty";
  }
  std::string what;
  if (n.id == Bytes{0x02} && Below(rng, 3) == 0) {
    n.content.insert(n.content.begin(), Below(rng, 2) ? 0x00 : 0xFF);  // non-minimal or negative
    return "integer-pad";
  }
  MutateBytes(rng, n.content, &what);
  return "content-" + what;
}

}  // namespace

const char* VerdictName(Verdict v) {
  static const char* kNames[] = {"accepted by both", "refused by both", "accepted by the service only",
                                 "accepted by OpenSSL only"};
  return kNames[static_cast<int>(v)];
}

std::string Family(const std::string& kind) {
  const size_t plus = kind.find('+');
  return plus == std::string::npos ? kind : kind.substr(0, plus);
}

void Tally::Add(const Mutation& m, const Outcome& o) {
  ++count[static_cast<int>(o.verdict)];
  if (o.verdict == Verdict::OpensslOnly) {
    const char* status = StatusName(o.service);
    ++openssl_only_reasons[std::string(status ? status : "?") + " after " + Family(m.kind)];
  }
}

Bytes EncodeFinding(const std::string& object, const Bytes& data) {
  Bytes out(object.begin(), object.end());
  out.push_back('\n');
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

bool DecodeFinding(const Bytes& file, std::string* object, Bytes* data) {
  auto nl = std::find(file.begin(), file.end(), '\n');
  if (nl == file.end()) return false;
  object->assign(file.begin(), nl);
  data->assign(nl + 1, file.end());
  return true;
}

// ---- the rig ----

struct Rig::Signers {
  struct Key {
    X509Ptr cert;
    KeyPtr key;
    Bytes der;
  };
  std::map<std::string, Key> keys;
  std::string dir;

  const Key& Get(const std::string& name) {
    auto it = keys.find(name);
    if (it != keys.end()) return it->second;
    Key k;
    k.der = ReadFile(dir + "/" + name + ".der");
    k.cert = ParseCertificate(k.der);
    Bytes pem = ReadFile(dir + "/" + name + ".key");
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    k.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!k.cert || !k.key) throw std::runtime_error("unreadable fixture key " + name);
    return keys.emplace(name, std::move(k)).first->second;
  }
};

struct Rig::Platform {
  std::string name;
  Bytes flash;
  Bytes pk_modulus;    // a PK held as an EFI_CERT_RSA2048 key
  StorePtr pk_store;   // the PK certificate
  StorePtr kek_store;  // KEK's X.509 entries and the PK certificate
};

struct Rig::MachineHolder : host::ClientMachine {
  MachineHolder() : ClientMachine(host::TwoAreaConfig(0x20000)) {
    host::AddSecureBootFirmware(machine());
    machine().AddDriver("varstore_smm", VarstoreSmmEntry);
    host::AddSigverifyDriver(machine());
  }
  void BootChecked() {
    for (const host::DriverResult& r : Boot()) {
      if (r.status != EFI_SUCCESS) throw std::runtime_error(r.name + " did not start");
    }
  }
  void Restore(const Bytes& image) {
    Reset();
    flash().Load(0, image.data(), image.size());
    BootChecked();
  }
  uint64_t Writes() { return flash().counters().programs + flash().counters().erases; }
};

Rig::Rig(const std::string& source_dir)
    : source_dir_(source_dir), signers_(new Signers), machine_(new MachineHolder) {
  signers_->dir = source_dir + "/tests/fixtures/auth";
  BuildPublisherPlatform();
  BuildOwnPlatform(false);
  BuildOwnPlatform(true);
}

Rig::~Rig() = default;

size_t Rig::FindObject(const std::string& name) const {
  for (size_t i = 0; i < objects_.size(); ++i) {
    if (objects_[i].name == name) return i;
  }
  return SIZE_MAX;
}

namespace {

StorePtr AnchorStore(const std::vector<Bytes>& anchors) {
  StorePtr store(X509_STORE_new());
  for (const Bytes& der : anchors) {
    X509Ptr cert = ParseCertificate(der);
    if (!cert || !X509_STORE_add_cert(store.get(), cert.get())) {
      throw std::runtime_error("an enrolled anchor that OpenSSL cannot read");
    }
  }
  // What the service does not check: UEFI ignores certificate expiry and purpose, and an anchor
  // need not be self-signed (KEK CA 2011 is issued by a root the platform does not hold).
  X509_VERIFY_PARAM* param = X509_STORE_get0_param(store.get());
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_ANY);
  return store;
}

// PKCS7_verify takes an RSA signature with any public exponent, 1 included (every block is then
// its own signature); OpenSSL's own public-key check (SP 800-56B: odd exponent, 65537 or more)
// decides whether the signer's key is a key at all.
bool SignerKeyPassesPublicCheck(PKCS7* p7) {
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
  if (signers == nullptr) return false;
  bool good = sk_X509_num(signers) > 0;
  for (int i = 0; good && i < sk_X509_num(signers); ++i) {
    EVP_PKEY* key = X509_get0_pubkey(sk_X509_value(signers, i));
    EVP_PKEY_CTX* ctx = key != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr;
    good = ctx != nullptr && EVP_PKEY_public_check(ctx) == 1;
    EVP_PKEY_CTX_free(ctx);
  }
  sk_X509_free(signers);
  return good;
}

// The signer's key is RSA with exactly this modulus and the exponent 65537.
bool SignerKeyIs(PKCS7* p7, const Bytes& modulus) {
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
  if (signers == nullptr) return false;
  bool same = false;
  if (sk_X509_num(signers) == 1) {
    EVP_PKEY* key = X509_get0_pubkey(sk_X509_value(signers, 0));
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    BIGNUM* expected = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    if (key != nullptr && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) &&
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e)) {
      same = BN_cmp(n, expected) == 0 && BN_is_word(e, 65537);
    }
    BN_free(n);
    BN_free(e);
    BN_free(expected);
  }
  sk_X509_free(signers);
  return same;
}

}  // namespace

// The platform of the fuzz target's enrolment (Debian's OVMF KEK, db and dbx, then the Red Hat
// PK), against which the publishers' own updates are replayed.
void Rig::BuildPublisherPlatform() {
  MachineHolder& m = *machine_;
  m.Reset();
  m.flash().Load(0, Bytes(m.flash().size(), 0xFF).data(), m.flash().size());
  m.BootChecked();
  const std::string fixtures = source_dir_ + "/fuzz/fixtures/secure_boot/";
  const std::pair<std::u16string, EFI_GUID> enrol[] = {{u"KEK", EFI_GLOBAL_VARIABLE},
                                                       {u"db", EFI_IMAGE_SECURITY_DATABASE_GUID},
                                                       {u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID},
                                                       {u"PK", EFI_GLOBAL_VARIABLE}};
  for (const auto& [name, guid] : enrol) {
    const std::string file(name.begin(), name.end());
    if (m.client().SetVariable(name, guid, kTimeAuth, ReadFile(fixtures + file + ".auth")) != EFI_SUCCESS) {
      throw std::runtime_error("the publisher platform's enrolment of " + file + " was refused");
    }
  }
  m.Reset();
  m.BootChecked();
  auto p = std::make_unique<Platform>();
  p->name = "publisher";
  p->flash.assign(m.flash().data(), m.flash().data() + m.flash().size());
  std::vector<Bytes> pk = X509Entries(m.client().GetVariable(u"PK", EFI_GLOBAL_VARIABLE, 0x10000).data);
  std::vector<Bytes> kek = X509Entries(m.client().GetVariable(u"KEK", EFI_GLOBAL_VARIABLE, 0x10000).data);
  if (pk.size() != 1 || kek.empty()) throw std::runtime_error("the publisher platform has no PK or KEK");
  p->pk_store = AnchorStore(pk);
  kek.push_back(pk[0]);
  p->kek_store = AnchorStore(kek);
  const size_t index = platforms_.size();
  platforms_.push_back(std::move(p));
  current_ = index;

  const std::string dir = source_dir_ + "/tests/data/realworld/secureboot-objects/auth/";
  static const char* kNames[] = {
      "kek_update_redhat_pk1", "kek_update_windows_oem_devices_pk", "kek_update_dell_pk1",
      "kek_update_hp_pk1", "db_windows_uefi_ca_2023", "db_ms_uefi_ca_2023",
      "db_ms_option_rom_uefi_ca_2023", "dbx_x64_2024_07", "dbx_x64_latest", "dbx_x64_kek2011_pr448",
      "dbx_x64_single_2EA557C4_pr448", "dbx_2024_optional", "dbx_svn", "dbx_x64_kek2023_pr448"};
  for (const char* name : kNames) {
    BaseObject o;
    o.name = name;
    o.platform = index;
    const std::string n = name;
    if (n.rfind("kek", 0) == 0) {
      o.target = {u"KEK", EFI_GLOBAL_VARIABLE, kTimeAuth | kAppend, Trust::Pk};
    } else {
      o.target = {n.rfind("dbx", 0) == 0 ? u"dbx" : u"db", EFI_IMAGE_SECURITY_DATABASE_GUID,
                  kTimeAuth | kAppend, Trust::KekOrPk};
    }
    o.data = ReadFile(dir + n + ".auth");
    objects_.push_back(std::move(o));
  }
}

Bytes Rig::SignObject(const Target& target, const Bytes& time, const Bytes& payload,
                      const SigningRecipe& recipe, uint32_t signedAttributes, int digest) {
  const Signers::Key& key = signers_->Get(recipe.signer);
  const Bytes content = SignedMaterial(target, signedAttributes, time.data(), payload.data(), payload.size());
  BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  int flags = PKCS7_BINARY | PKCS7_DETACHED | PKCS7_NOSMIMECAP | PKCS7_PARTIAL;
  if (!recipe.signed_attributes) flags |= PKCS7_NOATTR;
  Pkcs7Ptr p7(PKCS7_sign(nullptr, nullptr, nullptr, in.get(), flags));
  PKCS7_SIGNER_INFO* si =
      p7 ? PKCS7_sign_add_signer(p7.get(), key.cert.get(), key.key.get(), DigestOf(digest), flags) : nullptr;
  if (si == nullptr) throw std::runtime_error("OpenSSL could not sign with " + recipe.signer);
  if (recipe.signed_attributes) {
    // A fixed signing time keeps every object of a seed the same bytes.
    ASN1_TIME* when = ASN1_TIME_set(nullptr, 1767225600);  // 2026-01-01
    if (!when || !PKCS7_add0_attrib_signing_time(si, when)) throw std::runtime_error("signing time");
  }
  for (const std::string& extra : recipe.extra_certs) {
    PKCS7_add_certificate(p7.get(), signers_->Get(extra).cert.get());
  }
  if (!PKCS7_final(p7.get(), in.get(), flags)) throw std::runtime_error("OpenSSL could not sign");
  unsigned char* der = nullptr;
  const int n = recipe.content_info ? i2d_PKCS7(p7.get(), &der) : i2d_PKCS7_SIGNED(p7->d.sign, &der);
  if (n <= 0) throw std::runtime_error("OpenSSL could not encode a SignedData");
  Bytes certData(der, der + n);
  OPENSSL_free(der);
  return AuthDescriptor(time, certData, payload);
}

// A platform of our own keys (tests/fixtures/auth): PK, KEK, db, dbx and a private variable
// bound to owner_a, enrolled before PK at the same timestamp. PK holds the pk certificate, or with
// bareKeyPk its bare modulus (an EFI_CERT_RSA2048 entry).
void Rig::BuildOwnPlatform(bool bareKeyPk) {
  MachineHolder& m = *machine_;
  m.Reset();
  m.flash().Load(0, Bytes(m.flash().size(), 0xFF).data(), m.flash().size());
  m.BootChecked();
  const Bytes t0 = EfiTime(2025, 1, 1, 0);
  const Bytes hashes = SignatureList(EFI_CERT_SHA256_GUID, {Bytes(32, 0x11), Bytes(32, 0x22)});
  const Target kek{u"KEK", EFI_GLOBAL_VARIABLE, kTimeAuth, Trust::Pk};
  const Target db{u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kTimeAuth, Trust::KekOrPk};
  const Target dbx{u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, kTimeAuth, Trust::KekOrPk};
  const Target priv{u"DiffPrivate", kPrivateVendor, kTimeAuth, Trust::SignatureOnly};
  const Target pk{u"PK", EFI_GLOBAL_VARIABLE, kTimeAuth, Trust::Pk};
  const SigningRecipe byPk = Recipe("pk");
  const std::pair<Target, Bytes> enrol[] = {
      {kek, SignObject(kek, t0, SignatureList(EFI_CERT_X509_GUID, {signers_->Get("kek").der}), byPk, kTimeAuth, 1)},
      {db, SignObject(db, t0, SignatureList(EFI_CERT_X509_GUID, {signers_->Get("db").der}), byPk, kTimeAuth, 1)},
      {dbx, SignObject(dbx, t0, hashes, byPk, kTimeAuth, 1)},
      {priv, SignObject(priv, t0, {'o', 'l', 'd'}, Recipe("owner_a"), kTimeAuth, 1)},
      {pk, SignObject(pk, t0,
                      bareKeyPk ? SignatureList(EFI_CERT_RSA2048_GUID, {ReadFile(signers_->dir + "/pk_modulus.bin")})
                                : SignatureList(EFI_CERT_X509_GUID, {signers_->Get("pk").der}),
                      byPk, kTimeAuth, 1)},
  };
  for (const auto& [target, data] : enrol) {
    if (m.client().SetVariable(target.name, target.guid, target.attributes, data) != EFI_SUCCESS) {
      throw std::runtime_error("the own platform's enrolment was refused");
    }
  }
  m.Reset();
  m.BootChecked();
  if (m.client().GetVariable(u"PK", EFI_GLOBAL_VARIABLE, 0x10000).status != EFI_SUCCESS) {
    throw std::runtime_error("the own platform has no PK");
  }
  auto p = std::make_unique<Platform>();
  p->name = bareKeyPk ? "own-rsa2048-pk" : "own";
  p->flash.assign(m.flash().data(), m.flash().data() + m.flash().size());
  p->pk_store = AnchorStore({signers_->Get("pk").der});
  p->kek_store = AnchorStore({signers_->Get("kek").der, signers_->Get("pk").der});
  if (bareKeyPk) p->pk_modulus = ReadFile(signers_->dir + "/pk_modulus.bin");
  platforms_.push_back(std::move(p));
  current_ = platforms_.size() - 1;
  if (bareKeyPk) {
    AddBareKeyPkObjects();
  } else {
    AddOwnObjects();
  }
}

// Updates of KEK and PK on the platform whose PK is a bare RSA-2048 key: signed with the pk key.
void Rig::AddBareKeyPkObjects() {
  const size_t index = platforms_.size() - 1;
  const Bytes t1 = EfiTime(2026, 2, 2, 10);
  const Target kek{u"KEK", EFI_GLOBAL_VARIABLE, kTimeAuth | kAppend, Trust::PkRsaKey};
  const Target pk{u"PK", EFI_GLOBAL_VARIABLE, kTimeAuth, Trust::PkRsaKey};
  const std::pair<std::string, std::pair<Target, Bytes>> own[] = {
      {"own_rsa2048pk_kek_append", {kek, SignatureList(EFI_CERT_X509_GUID, {signers_->Get("kek_leaf").der})}},
      {"own_rsa2048pk_pk_replace", {pk, SignatureList(EFI_CERT_RSA2048_GUID, {ReadFile(signers_->dir + "/pk_modulus.bin")})}},
  };
  for (const auto& [name, what] : own) {
    BaseObject b;
    b.name = name;
    b.platform = index;
    b.target = what.first;
    b.has_recipe = true;
    b.recipe = Recipe("pk");
    b.data = SignObject(b.target, t1, what.second, b.recipe, b.target.attributes, 1);
    objects_.push_back(std::move(b));
  }
}

void Rig::AddOwnObjects() {
  const size_t index = platforms_.size() - 1;
  const Bytes t1 = EfiTime(2026, 2, 2, 10);
  const Bytes hashes = SignatureList(EFI_CERT_SHA256_GUID, {Bytes(32, 0x33), Bytes(32, 0x44), Bytes(32, 0x55)});
  const Bytes leafList = SignatureList(EFI_CERT_X509_GUID, {signers_->Get("kek_leaf").der});
  struct Own {
    const char* name;
    Target target;
    Bytes payload;
    SigningRecipe recipe;
  };
  const Own own[] = {
      {"own_pk_replace", {u"PK", EFI_GLOBAL_VARIABLE, kTimeAuth, Trust::Pk},
       SignatureList(EFI_CERT_X509_GUID, {signers_->Get("pk2").der}), Recipe("pk")},
      {"own_kek_append", {u"KEK", EFI_GLOBAL_VARIABLE, kTimeAuth | kAppend, Trust::Pk}, leafList, Recipe("pk")},
      {"own_kek_replace_noattr", {u"KEK", EFI_GLOBAL_VARIABLE, kTimeAuth, Trust::Pk}, leafList,
       Recipe("pk", {}, false)},
      {"own_db_append_by_kek", {u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kTimeAuth | kAppend, Trust::KekOrPk},
       hashes, Recipe("kek")},
      {"own_db_append_by_kek_leaf", {u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kTimeAuth | kAppend, Trust::KekOrPk},
       hashes, Recipe("kek_leaf")},
      {"own_db_append_by_kek_leaf_chain",
       {u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kTimeAuth | kAppend, Trust::KekOrPk}, hashes,
       Recipe("kek_leaf", {"kek"}, false)},
      {"own_db_append_content_info",
       {u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kTimeAuth | kAppend, Trust::KekOrPk}, hashes,
       Recipe("kek", {}, true, true)},
      {"own_dbx_replace_noattr", {u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, kTimeAuth, Trust::KekOrPk}, hashes,
       Recipe("kek", {}, false)},
      {"own_private_update", {u"DiffPrivate", kPrivateVendor, kTimeAuth, Trust::SignatureOnly},
       {'n', 'e', 'w', ' ', 'v', 'a', 'l', 'u', 'e'}, Recipe("owner_a")},
      {"own_private_new", {u"DiffFresh", kPrivateVendor, kTimeAuth, Trust::SignatureOnly},
       {'f', 'i', 'r', 's', 't'}, Recipe("owner_b", {}, false)},
  };
  for (const Own& o : own) {
    BaseObject b;
    b.name = o.name;
    b.platform = index;
    b.target = o.target;
    b.has_recipe = true;
    b.recipe = o.recipe;
    b.data = SignObject(o.target, t1, o.payload, o.recipe, o.target.attributes, 1);
    objects_.push_back(std::move(b));
  }
}

void Rig::SwitchTo(size_t platform) {
  machine_->Restore(platforms_[platform]->flash);
  current_ = platform;
  ++restores_;
}

bool Rig::OpensslAccepts(size_t object, const Bytes& data, std::string* reason) {
  const BaseObject& o = objects_.at(object);
  const Descriptor d = ReadDescriptor(data);
  if (!d.ok) {
    *reason = "no well-formed EFI_VARIABLE_AUTHENTICATION_2 descriptor";
    return false;
  }
  const uint8_t* cert = data.data() + d.cert_offset;
  const long certSize = static_cast<long>(d.cert_size);
  // The service takes a ContentInfo or the bare SignedData (as sign-efi-sig-list writes it);
  // OpenSSL reads the first as a PKCS7 and the second as a PKCS7_SIGNED put into one.
  Pkcs7Ptr p7;
  {
    const unsigned char* p = cert;
    long length = 0;
    int tag = 0, cls = 0;
    const int ret = certSize > 0 ? ASN1_get_object(&p, &length, &tag, &cls, certSize) : 0x80;
    const unsigned char* q = p;
    long innerLength = 0;
    int innerTag = -1;
    if (!(ret & 0x80) && (ret & V_ASN1_CONSTRUCTED)) {
      const int inner = ASN1_get_object(&q, &innerLength, &innerTag, &cls, certSize - (p - cert));
      if (inner & 0x80) innerTag = -1;
    }
    const unsigned char* in = cert;
    if (innerTag == V_ASN1_OBJECT) {
      p7.reset(d2i_PKCS7(nullptr, &in, certSize));
    } else {
      PKCS7_SIGNED* sd = d2i_PKCS7_SIGNED(nullptr, &in, certSize);
      if (sd != nullptr) {
        p7.reset(PKCS7_new());
        if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_signed)) {
          PKCS7_SIGNED_free(sd);
          throw std::runtime_error("out of memory");
        }
        PKCS7_SIGNED_free(p7->d.sign);
        p7->d.sign = sd;
      }
    }
  }
  bool ok = false;
  if (!p7) {
    *reason = "PKCS#7 does not decode";
  } else if (!PKCS7_type_is_signed(p7.get())) {
    *reason = "not a SignedData";
  } else {
    const Bytes tbs = SignedMaterial(o.target, o.target.attributes, data.data(), data.data() + d.payload_offset,
                                     data.size() - d.payload_offset);
    BioPtr content(BIO_new_mem_buf(tbs.data(), static_cast<int>(tbs.size())));
    const Platform& platform = *platforms_[o.platform];
    X509_STORE* store = o.target.trust == Trust::Pk ? platform.pk_store.get() : platform.kek_store.get();
    int flags = PKCS7_BINARY;
    if (o.target.trust == Trust::SignatureOnly || o.target.trust == Trust::PkRsaKey) flags |= PKCS7_NOVERIFY;
    ok = PKCS7_verify(p7.get(), nullptr, store, content.get(), nullptr, flags) == 1;
    if (ok && !SignerKeyPassesPublicCheck(p7.get())) {
      ERR_clear_error();
      *reason = "the signer's key fails OpenSSL's public-key check";
      return false;
    }
    if (ok && o.target.trust == Trust::PkRsaKey && !SignerKeyIs(p7.get(), platform.pk_modulus)) {
      ERR_clear_error();
      *reason = "the signer's key is not the PK modulus with exponent 65537";
      return false;
    }
    if (!ok) {
      const unsigned long e = ERR_peek_last_error();
      const char* r = ERR_reason_error_string(e);
      *reason = r ? r : "PKCS7_verify failed";
    }
  }
  ERR_clear_error();
  if (ok) reason->clear();
  return ok;
}

Outcome Rig::Run(size_t object, const Bytes& data) {
  const BaseObject& o = objects_.at(object);
  if (current_ != o.platform) SwitchTo(o.platform);
  Outcome out;
  const uint64_t before = machine_->Writes();
  out.service = machine_->client().SetVariable(o.target.name, o.target.guid, o.target.attributes, data);
  if (machine_->Writes() != before || out.service == EFI_SUCCESS) SwitchTo(o.platform);
  out.openssl = OpensslAccepts(object, data, &out.openssl_reason);
  const bool service = out.service == EFI_SUCCESS;
  out.verdict = service ? (out.openssl ? Verdict::BothAccept : Verdict::ServiceOnly)
                        : (out.openssl ? Verdict::OpensslOnly : Verdict::BothRefuse);
  return out;
}

namespace {

// The parts of an update that mutations work on.
struct Parts {
  Bytes time;
  Bytes header;  // dwLength .. CertType
  Bytes cert;
  Bytes payload;
  bool ok = false;
};

Parts Split(const Bytes& data) {
  Parts p;
  const Descriptor d = ReadDescriptor(data);
  if (!d.ok) return p;
  p.time.assign(data.begin(), data.begin() + 16);
  p.header.assign(data.begin() + 16, data.begin() + 40);
  p.cert.assign(data.begin() + 40, data.begin() + static_cast<long>(d.payload_offset));
  p.payload.assign(data.begin() + static_cast<long>(d.payload_offset), data.end());
  p.ok = true;
  return p;
}

Bytes Join(Parts p) {
  const uint32_t length = static_cast<uint32_t>(24 + p.cert.size());
  for (int i = 0; i < 4; ++i) p.header[i] = static_cast<uint8_t>(length >> (8 * i));
  Bytes out = p.time;
  out.insert(out.end(), p.header.begin(), p.header.end());
  out.insert(out.end(), p.cert.begin(), p.cert.end());
  out.insert(out.end(), p.payload.begin(), p.payload.end());
  return out;
}

void MutateTime(Rng& rng, Bytes& t, std::string* what) {
  const uint16_t year = static_cast<uint16_t>(t[0] | t[1] << 8);
  switch (Below(rng, 9)) {
    case 0: { uint16_t y = static_cast<uint16_t>(year + (Below(rng, 2) ? 1 : -1)); t[0] = y & 0xFF; t[1] = y >> 8; *what = "year"; break; }
    case 1: std::fill(t.begin(), t.end(), 0); *what = "zero"; break;
    case 2: t[2] = static_cast<uint8_t>(Below(rng, 2) ? 13 : 0); *what = "month"; break;
    case 3: t[5] = static_cast<uint8_t>(t[5] + 1); *what = "minute"; break;
    case 4: t[8 + Below(rng, 4)] = static_cast<uint8_t>(1 + Below(rng, 255)); *what = "nanosecond"; break;
    case 5: t[12] = static_cast<uint8_t>(rng()); *what = "timezone"; break;
    case 6: t[14] = 1; *what = "daylight"; break;
    case 7: { const Bytes stored = EfiTime(2025, 1, 1, 0); t = stored; *what = "stored"; break; }
    default: MutateBytes(rng, t, what); *what = "byte-" + *what;
  }
}

void MutatePayload(Rng& rng, Bytes& p, std::string* what) {
  switch (Below(rng, 6)) {
    case 0: p.clear(); *what = "empty"; break;
    case 1: p.resize(Below(rng, p.size() + 1)); *what = "truncate"; break;
    case 2: { Bytes copy = p; p.insert(p.end(), copy.begin(), copy.end()); *what = "twice"; break; }
    case 3:
      if (p.size() >= 28) {
        p[16 + Below(rng, 12)] = static_cast<uint8_t>(rng());  // a list header size
        *what = "list-header";
        break;
      }
      [[fallthrough]];
    default: MutateBytes(rng, p, what); *what = "byte-" + *what;
  }
}

// The node of a certificate's SubjectPublicKeyInfo BIT STRING, or null.
Node* PublicKeyBits(Node& certificate) {
  if (certificate.kids.empty()) return nullptr;
  for (Node& field : certificate.kids[0].kids) {
    if (field.kids.size() == 2 && field.kids[0].id == Bytes{0x30} && field.kids[1].id == Bytes{0x03}) {
      return &field.kids[1];
    }
  }
  return nullptr;
}

// The forgery of a key taken with any exponent: the signer certificate's exponent becomes 1 and
// the signature becomes its own EMSA-PKCS1-v1_5 block over the digest it must match, so that
// s^1 mod n "verifies". Only a verifier that takes e = 1 accepts it.
bool ForgeExponentOne(const Target& target, Parts& parts) {
  std::vector<Node> tree;
  if (!ParseTree(parts.cert.data(), parts.cert.size(), &tree)) return false;
  Node* sd = SignedDataNode(tree);
  if (sd == nullptr) return false;
  Node* certs = nullptr;
  Node* signerInfos = nullptr;
  for (Node& k : sd->kids) {
    if (k.id == Bytes{0xA0} && certs == nullptr) certs = &k;
    if (k.id == Bytes{0x31}) signerInfos = &k;
  }
  if (certs == nullptr || certs->kids.empty() || signerInfos == nullptr || signerInfos->kids.empty()) return false;
  Node* bits = PublicKeyBits(certs->kids[0]);
  if (bits == nullptr || bits->content.size() < 2) return false;
  std::vector<Node> key;
  if (!ParseTree(bits->content.data() + 1, bits->content.size() - 1, &key) || key.size() != 1 ||
      key[0].kids.size() != 2) {
    return false;
  }
  Bytes modulus = key[0].kids[0].content;
  while (!modulus.empty() && modulus[0] == 0) modulus.erase(modulus.begin());
  key[0].kids[1].content = {0x01};
  bits->content = Bytes{0x00};
  Bytes encoded = SerializeAll(key);
  bits->content.insert(bits->content.end(), encoded.begin(), encoded.end());

  Node& signer = signerInfos->kids[0];
  Bytes digested;
  for (const Node& k : signer.kids) {
    if (k.id == Bytes{0xA0}) {
      Node set = k;
      set.id = {0x31};
      Serialize(set, digested);
    }
  }
  if (digested.empty()) {
    digested = SignedMaterial(target, target.attributes, parts.time.data(), parts.payload.data(),
                              parts.payload.size());
  }
  uint8_t digest[32];
  SHA256(digested.data(), digested.size(), digest);
  static const Bytes kSha256DigestInfo = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  const size_t t = kSha256DigestInfo.size() + 32;
  if (modulus.size() < t + 11) return false;
  Bytes block = {0x00, 0x01};
  block.insert(block.end(), modulus.size() - t - 3, 0xFF);
  block.push_back(0x00);
  block.insert(block.end(), kSha256DigestInfo.begin(), kSha256DigestInfo.end());
  block.insert(block.end(), digest, digest + 32);
  Node* value = nullptr;
  for (Node& k : signer.kids) {
    if (k.id == Bytes{0x04}) value = &k;
  }
  if (value == nullptr) return false;
  value->content = block;
  parts.cert = SerializeAll(tree);
  return true;
}

}  // namespace

Mutation Rig::Mutate(uint64_t seed, uint64_t index) {
  Rng rng(seed * 0x9E3779B97F4A7C15ull ^ (index + 0x632BE59BD9B4E019ull));
  rng.discard(4);
  // Runs of cases on one object keep the platform switches rare.
  Mutation m;
  m.object = (index / 64) % objects_.size();
  const BaseObject& o = objects_[m.object];
  Bytes data = o.data;
  const size_t steps = Below(rng, 10) < 7 ? 1 : 2 + Below(rng, 2);
  std::vector<std::vector<Node>> donors;
  for (size_t step = 0; step < steps; ++step) {
    Parts parts = Split(data);
    std::string kind;
    const size_t family = Below(rng, 100);
    if (!parts.ok || family < 8) {
      std::string what;
      MutateBytes(rng, data, &what);
      kind = "byte-" + what;
    } else if (family < 16) {
      std::string what;
      MutateBytes(rng, parts.cert, &what);
      kind = "pkcs7-byte-" + what;
      data = Join(parts);
    } else if (family < 66) {
      std::vector<Node> tree;
      if (!ParseTree(parts.cert.data(), parts.cert.size(), &tree) || tree.empty()) {
        std::string what;
        MutateBytes(rng, parts.cert, &what);
        kind = "pkcs7-byte-" + what;
      } else {
        if (donors.empty()) {
          for (size_t k = 0; k < 3; ++k) {
            Parts other = Split(objects_[Below(rng, objects_.size())].data);
            donors.emplace_back();
            ParseTree(other.cert.data(), other.cert.size(), &donors.back());
          }
        }
        std::vector<NodeRef> refs = CollectRegions(tree);
        // Half of the tree mutations go to the certificates and the SignerInfo.
        const Region want = family < 41 ? kStructure : family < 56 ? kCertificate : kSignerInfo;
        std::vector<size_t> pick;
        for (size_t i = 0; i < refs.size(); ++i) {
          if (family < 41 || refs[i].region == want) pick.push_back(i);
        }
        if (pick.empty() || refs.empty()) {
          std::string what;
          MutateBytes(rng, parts.cert, &what);
          kind = "pkcs7-byte-" + what;
        } else {
          const NodeRef ref = refs[pick[Below(rng, pick.size())]];
          static const char* kRegion[] = {"der-", "cert-", "signer-"};
          kind = kRegion[family < 41 ? 0 : ref.region] + MutateNode(rng, ref, donors);
          parts.cert = SerializeAll(tree);
        }
      }
      data = Join(parts);
    } else if (family < 71) {
      // The signature value of the SignerInfo or of an embedded certificate.
      std::vector<Node> tree;
      Node* target = nullptr;
      if (ParseTree(parts.cert.data(), parts.cert.size(), &tree)) {
        std::vector<NodeRef> refs = CollectRegions(tree);
        std::vector<Node*> values;
        for (const NodeRef& r : refs) {
          Node& n = r.node();
          if ((n.id == Bytes{0x04} && r.region == kSignerInfo && n.content.size() >= 128) ||
              (n.id == Bytes{0x03} && r.region == kCertificate && n.content.size() >= 128)) {
            values.push_back(&n);
          }
        }
        if (!values.empty()) target = values[Below(rng, values.size())];
      }
      if (target != nullptr) {
        std::string what;
        MutateBytes(rng, target->content, &what);
        kind = "signature-" + what;
        parts.cert = SerializeAll(tree);
      } else {
        std::string what;
        MutateBytes(rng, parts.cert, &what);
        kind = "pkcs7-byte-" + what;
      }
      data = Join(parts);
    } else if (family < 76) {
      std::string what;
      MutateTime(rng, parts.time, &what);
      kind = "time-" + what;
      data = Join(parts);
    } else if (family < 81) {
      std::string what;
      MutatePayload(rng, parts.payload, &what);
      kind = "payload-" + what;
      data = Join(parts);
    } else if (family < 84) {
      // The descriptor's own fields, on the joined bytes (a lying dwLength stays a lie).
      const size_t at = 16 + Below(rng, 24);
      data[at] = static_cast<uint8_t>(Below(rng, 2) ? data[at] + 1 : rng());
      kind = at < 20 ? "descriptor-length" : at < 24 ? "descriptor-type" : "descriptor-guid";
    } else if (family < 87) {
      const size_t n = 1 + Below(rng, 16);
      for (size_t i = 0; i < n; ++i) parts.cert.push_back(Below(rng, 2) ? 0 : static_cast<uint8_t>(rng()));
      kind = "pkcs7-trailing";
      data = Join(parts);
    } else if (family < 89) {
      parts.cert.resize(Below(rng, parts.cert.size()));
      kind = "pkcs7-truncate";
      data = Join(parts);
    } else if (family < 91 && ForgeExponentOne(o.target, parts)) {
      kind = "forge-exponent-1";
      data = Join(parts);
    } else if (!o.has_recipe) {
      std::string what;
      MutateBytes(rng, parts.cert, &what);
      kind = "pkcs7-byte-" + what;
      data = Join(parts);
    } else {
      // Signed again after the change, so the service's own rules decide.
      SigningRecipe recipe = o.recipe;
      uint32_t signedAttributes = o.target.attributes;
      int digest = 1;
      std::string what;
      switch (Below(rng, 6)) {
        case 0: MutateTime(rng, parts.time, &what); kind = "resign-time-" + what; break;
        case 1: MutatePayload(rng, parts.payload, &what); kind = "resign-payload-" + what; break;
        case 2: {
          static const char* kKeys[] = {"pk", "pk2", "kek", "kek_leaf", "db", "dbr", "owner_a", "owner_b"};
          recipe.signer = kKeys[Below(rng, std::size(kKeys))];
          if (Below(rng, 2)) recipe.extra_certs = {kKeys[Below(rng, std::size(kKeys))]};
          kind = "resign-key-" + recipe.signer;
          break;
        }
        case 3: digest = static_cast<int>(Below(rng, 4)); kind = "resign-digest-" + std::to_string(digest); break;
        case 4: signedAttributes ^= 1u << Below(rng, 7); kind = "resign-attributes"; break;
        default: recipe.signed_attributes = !recipe.signed_attributes; recipe.content_info = Below(rng, 2);
          kind = "resign-form"; break;
      }
      data = SignObject(o.target, parts.time, parts.payload, recipe, signedAttributes, digest);
    }
    m.kind += (m.kind.empty() ? "" : "+") + kind;
  }
  m.data = std::move(data);
  return m;
}

}  // namespace differential
