// Fuzz target: the five entries of the booted signature-verification driver, called as the
// variable driver calls them, with every argument taken from the input: Pkcs7Verify with any
// operation code and trusted input (none, a certificate, a digest anchor), VerifyPkcs1Signature
// with any key and digest blob, HashData with any algorithm and fragments, and the two
// platform-key calls. Each buffer the call gets is its own heap block of exactly its size. The
// service must answer without touching memory it was not given, hand back only SMM pool blocks
// for the two certificate lists, and leave its pool as it found it or wiped.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/guids.h"
#include "fuzz/fuzz_input.h"
#include "host/machine.h"
#include "host/sigverify_driver.h"
#include "sigverify/protocol.h"
#include "sigverify/service_state.h"
#include "sigverify/work_pool.h"

namespace {

using fuzz_input::Exact;
using fuzz_input::Input;

struct Booted {
  Booted() : machine(Config()) {
    host::AddSigverifyDriver(machine);
    machine.Boot();
    protocol = host::LocateSignatureVerification(machine.platform());
  }
  static host::MachineConfig Config() {
    host::MachineConfig config;
    config.platform_key = host::PlatformKeyConfig{EFI_CERT_RSA2048_GUID, std::vector<uint8_t>(256, 0x9D)};
    return config;
  }
  host::Machine machine;
  SignatureVerificationProtocol* protocol = nullptr;
};

const EFI_GUID kGuids[] = {EFI_CERT_RSA2048_GUID,          EFI_CERT_X509_GUID,
                           EFI_HASH_ALGORITHM_SHA256_GUID, EFI_HASH_ALGORITHM_SHA1_GUID,
                           EFI_HASH_ALGORITHM_SHA384_GUID, EFI_HASH_ALGORITHM_SHA512_GUID,
                           EFI_CERT_SHA256_GUID,           PlatformKeyGuid};

EFI_GUID PickGuid(Input& in) {
  uint8_t pick = in.Byte();
  if (pick < 0xF0) return kGuids[pick % (sizeof(kGuids) / sizeof(kGuids[0]))];
  EFI_GUID any;
  std::vector<uint8_t> raw = in.Bytes(sizeof(any));
  raw.resize(sizeof(any), 0);
  std::memcpy(&any, raw.data(), sizeof(any));
  return any;
}

// A call leaves the pool as it found it or wiped: never with bytes of what it worked on.
const uint8_t* PoolData(const SignatureVerificationProtocol* protocol) {
  const auto* state = reinterpret_cast<const SigverifyState*>(protocol);
  if (state->Pool == nullptr) return nullptr;
  return reinterpret_cast<const uint8_t*>(state->Pool) + sizeof(WorkPool);
}

void CheckPoolLeftClean(const SignatureVerificationProtocol* protocol,
                        const std::vector<uint8_t>& before) {
  const uint8_t* data = PoolData(protocol);
  if (data == nullptr || std::memcmp(data, before.data(), before.size()) == 0) return;
  for (size_t i = 0; i < before.size(); ++i) {
    if (data[i] != 0) __builtin_trap();
  }
}

void CallPkcs7Verify(Booted& b, Input& in) {
  const uint8_t operation = in.Byte() % (Pkcs7OpCount + 1);
  const uint8_t trustedKind = in.Byte() % 4;
  const size_t trustedLength = trustedKind == 2 ? 32 : trustedKind == 3 ? 48 : in.Length();
  const size_t dataLength = in.Length();
  Exact trusted(trustedKind == 0 ? std::vector<uint8_t>{} : in.Bytes(trustedLength));
  Exact data(in.Bytes(dataLength));
  Exact p7(in.Rest());
  UINT8* dataPointer = data.size() != 0 ? data.data() : nullptr;
  UINTN dataSize = data.size();
  EFI_STATUS status = b.protocol->Pkcs7Verify(
      b.protocol, p7.data(), p7.size(), trustedKind == 0 ? nullptr : trusted.data(), trusted.size(),
      &dataPointer, &dataSize, operation, 1);
  const bool listed = operation == Pkcs7OpListChainCertificates ||
                      operation == Pkcs7OpListOtherCertificates;
  if (status == EFI_SUCCESS && listed && dataPointer != nullptr) {
    if (!b.machine.platform().smram().IsPoolBlock(dataPointer)) __builtin_trap();
    if (b.machine.platform().smm().smst()->SmmFreePool(dataPointer) != EFI_SUCCESS) __builtin_trap();
  }
}

void CallVerifyPkcs1(Booted& b, Input& in) {
  const EFI_GUID keyGuid = PickGuid(in);
  const EFI_GUID digestGuid = PickGuid(in);
  const UINT32 flags = in.Byte() & 7;
  Exact key(in.Bytes(in.Length()));
  Exact digest(in.Bytes(in.Length()));
  Exact signature(in.Rest());
  CryptoBlob keyBlob{keyGuid, static_cast<UINT32>(key.size()), key.data()};
  CryptoBlob digestBlob{digestGuid, static_cast<UINT32>(digest.size()), digest.data()};
  (void)b.protocol->VerifyPkcs1Signature(b.protocol, &keyBlob, &digestBlob, signature.data(),
                                         signature.size(), flags);
}

void CallHashData(Booted& b, Input& in) {
  EFI_GUID algorithm = PickGuid(in);
  const size_t count = in.Byte() % 5;
  std::vector<std::unique_ptr<Exact>> fragments;
  std::vector<UINT8*> addresses;
  std::vector<UINTN> lengths;
  for (size_t i = 0; i < count; ++i) {
    fragments.push_back(std::make_unique<Exact>(i + 1 == count ? in.Rest() : in.Bytes(in.Length())));
    addresses.push_back(fragments.back()->data());
    lengths.push_back(fragments.back()->size());
  }
  Exact digest(std::vector<uint8_t>(64, 0));
  (void)b.protocol->HashData(b.protocol, &algorithm, count, count ? addresses.data() : nullptr,
                             count ? lengths.data() : nullptr, digest.data());
}

void CallPlatformKey(Booted& b, Input& in, bool verify) {
  EFI_GUID keyId = PickGuid(in);
  const EFI_GUID keyType = PickGuid(in);
  if (verify) {
    Exact key(in.Rest());
    CryptoBlob blob{keyType, static_cast<UINT32>(key.size()), key.data()};
    (void)b.protocol->VerifyPlatformKey(b.protocol, &keyId, &blob);
    return;
  }
  Exact room(std::vector<uint8_t>(in.Length(), 0));
  CryptoBlob blob{keyType, 0, room.data()};
  (void)b.protocol->GetPlatformKey(b.protocol, &blob, &keyId, room.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Booted* booted = new Booted();
  if (booted->protocol == nullptr) __builtin_trap();
  Input in(data, size);
  const uint8_t* pool = PoolData(booted->protocol);
  // The last 16 bytes hold the allocator's own end marker.
  std::vector<uint8_t> before(pool, pool + (pool != nullptr ? POOL_DATA_SIZE - 16 : 0));
  switch (in.Byte() % 5) {
    case 0: CallPkcs7Verify(*booted, in); break;
    case 1: CallVerifyPkcs1(*booted, in); break;
    case 2: CallHashData(*booted, in); break;
    case 3: CallPlatformKey(*booted, in, false); break;
    default: CallPlatformKey(*booted, in, true); break;
  }
  CheckPoolLeftClean(booted->protocol, before);
  return 0;
}
