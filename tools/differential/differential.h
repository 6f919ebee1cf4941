// The differential check of the authenticated-variable writes: a signed update, or a mutation of
// one, goes to the variable service through the communication buffer of a booted machine and to
// OpenSSL's PKCS7_verify with the same trust anchors over the same signed bytes. A write the
// service accepts and OpenSSL refuses is a failure; the other disagreements are the service's own
// stricter rules (timestamps, signature lists, the signer that must be PK itself, SHA-256 only).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/efi_status.h"
#include "common/efi_types.h"

namespace differential {

using Bytes = std::vector<uint8_t>;

// How OpenSSL is told whom to trust for a variable, as the service picks its keys: PK and KEK
// updates trust the PK certificate; the image databases the X.509 entries of KEK and the PK
// certificate; a private variable trusts no anchor (the signature alone; the service binds the
// variable to its first signer, which OpenSSL cannot know). A PK held as an EFI_CERT_RSA2048 key
// trusts the signature alone from a signer whose key is that modulus with the exponent 65537, as
// UEFI defines that type.
enum class Trust { Pk, KekOrPk, SignatureOnly, PkRsaKey };

struct Target {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  Trust trust;
};

// How an object of our own was signed, so that a mutated timestamp or payload can be signed again.
struct SigningRecipe {
  std::string signer;                    // fixture key under tests/fixtures/auth
  std::vector<std::string> extra_certs;  // further certificates embedded in the SignedData
  bool signed_attributes = true;
  bool content_info = false;  // the whole ContentInfo rather than the bare SignedData
};

struct BaseObject {
  std::string name;
  size_t platform;  // index into the rig's platforms
  Target target;
  Bytes data;  // the SetVariable Data: EFI_VARIABLE_AUTHENTICATION_2 and the payload
  bool has_recipe = false;
  SigningRecipe recipe;
};

enum class Verdict { BothAccept, BothRefuse, ServiceOnly, OpensslOnly };
const char* VerdictName(Verdict v);

struct Outcome {
  EFI_STATUS service = EFI_SUCCESS;
  bool openssl = false;
  std::string openssl_reason;  // why OpenSSL refused, empty when it accepted
  Verdict verdict = Verdict::BothRefuse;
};

struct Mutation {
  size_t object;     // index into the rig's objects
  Bytes data;        // what goes to SetVariable
  std::string kind;  // the mutations applied, joined by '+'
};

class Rig {
 public:
  // source_dir: the repository root (fixtures and publishers' objects are read from it).
  explicit Rig(const std::string& source_dir);
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  const std::vector<BaseObject>& objects() const { return objects_; }
  size_t FindObject(const std::string& name) const;  // SIZE_MAX when unknown

  // The mutation number `index` of the run seeded `seed`: the same pair gives the same bytes.
  Mutation Mutate(uint64_t seed, uint64_t index);
  // Sends the data to the service (on the object's platform, restored from its snapshot after
  // every write that touched the flash) and to OpenSSL, and compares.
  Outcome Run(size_t object, const Bytes& data);
  // OpenSSL's answer alone.
  bool OpensslAccepts(size_t object, const Bytes& data, std::string* reason);

  // Boots between runs and full restores; for the report.
  uint64_t restores() const { return restores_; }

 private:
  struct Platform;
  struct Signers;
  void BuildPublisherPlatform();
  void BuildOwnPlatform(bool bareKeyPk);
  void AddOwnObjects();
  void AddBareKeyPkObjects();
  Bytes ForgeWithExponentOne(const BaseObject& o, const Bytes& data, std::string* kind);
  void SwitchTo(size_t platform);
  Bytes SignObject(const Target& target, const Bytes& time, const Bytes& payload,
                   const SigningRecipe& recipe, uint32_t signedAttributes, int digest);

  std::string source_dir_;
  std::unique_ptr<Signers> signers_;
  std::vector<std::unique_ptr<Platform>> platforms_;
  std::vector<BaseObject> objects_;
  size_t current_ = SIZE_MAX;
  uint64_t restores_ = 0;
  struct MachineHolder;
  std::unique_ptr<MachineHolder> machine_;
};

// Tallies of a run and the service-only inputs it met.
struct Tally {
  uint64_t count[4] = {0, 0, 0, 0};
  // "service status after mutation family" -> count, for the writes only OpenSSL accepts.
  std::map<std::string, uint64_t> openssl_only_reasons;
  void Add(const Mutation& m, const Outcome& o);
};

// The mutation family of a kind string ("der-tag+payload-byte" -> "der-tag").
std::string Family(const std::string& kind);

// A service-only input as a file: a text line naming the object, then the data.
Bytes EncodeFinding(const std::string& object, const Bytes& data);
bool DecodeFinding(const Bytes& file, std::string* object, Bytes* data);

}  // namespace differential
