// The publisher's dbx update of 443 SHA-256 revocations (tests/data/realworld/secureboot-objects,
// dbx_x64_latest.auth), sent through the SMI buffer to varstore_smm with sigverify_smm beside it,
// on a machine holding the production KEK and dbx of a virtual firmware and the Red Hat PK: the
// time of one update (verification against KEK, merge, flash write) and the flash it programs;
// then the same update once more, when every revocation is already there and nothing is written.
// OpenSSL's check of the same signature against the same anchor is measured beside it.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/guids.h"
#include "host/counterpart/comm_client.h"
#include "host/machine.h"
#include "host/sigverify_driver.h"
#include "varstore/driver_entry.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kTimeAuth = 0x27;
constexpr uint32_t kTimeAuthAppend = 0x67;

Bytes ReadData(const std::string& relative) {
  std::string path = std::string(NVRAM_TEST_DATA_DIR) + "/" + relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "missing benchmark data: %s\n", path.c_str());
    std::exit(1);
  }
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An EFI_VARIABLE_AUTHENTICATION_2 without a signature, then the payload: what an owner sends
// while no PK is enrolled (nothing is verified then).
Bytes Unsigned(const Bytes& payload) {
  constexpr uint8_t kHeader[24] = {0xE9, 0x07, 3, 10, 2, 53, 39, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 2025-03-10 02:53:39
                                   24,   0,    0, 0,  0, 0x02, 0xF1, 0x0E};
  Bytes update(sizeof(kHeader) + sizeof(EFI_GUID) + payload.size());
  std::memcpy(update.data(), kHeader, sizeof(kHeader));
  std::memcpy(update.data() + sizeof(kHeader), &EFI_CERT_TYPE_PKCS7_GUID, sizeof(EFI_GUID));
  if (!payload.empty()) std::memcpy(update.data() + 40, payload.data(), payload.size());
  return update;
}

// One EFI_SIGNATURE_LIST holding one X.509 certificate.
Bytes X509List(const Bytes& der) {
  Bytes list(28 + 16, 0);
  std::memcpy(list.data(), &EFI_CERT_X509_GUID, 16);
  uint32_t listSize = static_cast<uint32_t>(list.size() + der.size());
  uint32_t signatureSize = static_cast<uint32_t>(16 + der.size());
  std::memcpy(list.data() + 16, &listSize, 4);
  std::memcpy(list.data() + 24, &signatureSize, 4);
  list.insert(list.end(), der.begin(), der.end());
  return list;
}

class DbxBench {
 public:
  DbxBench() : update_(ReadData("realworld/secureboot-objects/auth/dbx_x64_latest.auth")) {
    machine_.AddDriver("varstore_smm", VarstoreSmmEntry);
    host::AddSigverifyDriver(machine_);
    Boot();
    // Enrolled without a PK, PK last: from then on every update is verified.
    Enrol(u"KEK", EFI_GLOBAL_VARIABLE, ReadData("realworld/ovmf-ms-vars/KEK.esl"));
    Enrol(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, ReadData("realworld/ovmf-ms-vars/dbx.esl"));
    Enrol(u"PK", EFI_GLOBAL_VARIABLE,
          X509List(ReadData("realworld/secureboot-objects/certs/pk_redhat_pk1_from_p7.der")));
    machine_.Reset();
    start_ = machine_.flash().Snapshot();
  }

  // Updates a filler variable until the dbx update needs a reclaim; that flash becomes the start.
  void FillUntilTheUpdateReclaims() {
    const EFI_GUID vendor = {0x5A1E5A1E, 0xBE0C, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
    for (uint8_t round = 0; round < 60; ++round) {
      Restart();
      const uint64_t erases = counters().erases;
      if (Update() != EFI_SUCCESS) break;
      if (counters().erases != erases) return;
      Restart();
      if (client_->SetVariable(u"Filler", vendor, 7, Bytes(0x2000, round)) != EFI_SUCCESS) break;
      machine_.Reset();
      start_ = machine_.flash().Snapshot();
    }
    std::fprintf(stderr, "the dbx update never needed a reclaim\n");
    std::exit(1);
  }

  // Back to the flash before the update, booted.
  void Restart() {
    client_.reset();
    machine_.Reset();
    machine_.flash().Restore(start_);
    Boot();
  }
  EFI_STATUS Update() {
    return client_->SetVariable(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, kTimeAuthAppend, update_);
  }
  const host::FlashCounters& counters() { return machine_.flash().counters(); }

 private:
  void Boot() {
    for (const host::DriverResult& r : machine_.Boot()) {
      if (r.status != EFI_SUCCESS) {
        std::fprintf(stderr, "%s did not start\n", r.name.c_str());
        std::exit(1);
      }
    }
    client_ = std::make_unique<host::CommClient>(machine_.platform().smm());
  }
  void Enrol(const std::u16string& name, const EFI_GUID& guid, const Bytes& list) {
    if (client_->SetVariable(name, guid, kTimeAuth, Unsigned(list)) != EFI_SUCCESS) {
      std::fprintf(stderr, "enrolment of a key variable failed\n");
      std::exit(1);
    }
  }

  host::Machine machine_;
  std::unique_ptr<host::CommClient> client_;
  Bytes update_;
  host::FlashSnapshot start_;
};

void Report(benchmark::State& state, uint64_t programmed, uint64_t programs, uint64_t erased) {
  const double n = static_cast<double>(state.iterations());
  state.counters["flash_bytes_programmed"] = static_cast<double>(programmed) / n;
  state.counters["flash_programs"] = static_cast<double>(programs) / n;
  state.counters["flash_bytes_erased"] = static_cast<double>(erased) / n;
}

// Times the update from the bench's start, booted afresh before each one (not timed).
void TimeUpdates(benchmark::State& state, DbxBench& bench) {
  uint64_t programmed = 0, programs = 0, erased = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench.Restart();
    const host::FlashCounters before = bench.counters();
    state.ResumeTiming();
    if (bench.Update() != EFI_SUCCESS) {
      state.SkipWithError("the dbx update was refused");
      return;
    }
    state.PauseTiming();
    programmed += bench.counters().bytes_programmed - before.bytes_programmed;
    programs += bench.counters().programs - before.programs;
    erased += bench.counters().bytes_erased - before.bytes_erased;
    state.ResumeTiming();
  }
  Report(state, programmed, programs, erased);
}

// 443 revocations merged into a dbx of one other entry: all 443 are written.
void BM_DbxUpdate443(benchmark::State& state) {
  DbxBench bench;
  TimeUpdates(state, bench);
}
BENCHMARK(BM_DbxUpdate443)->Unit(benchmark::kMillisecond);

// The same update when the store is full: it is written into the spare area (a reclaim).
void BM_DbxUpdate443WithReclaim(benchmark::State& state) {
  DbxBench bench;
  bench.FillUntilTheUpdateReclaims();
  TimeUpdates(state, bench);
}
BENCHMARK(BM_DbxUpdate443WithReclaim)->Unit(benchmark::kMillisecond);

// The same update when it is already applied: verified, found to add nothing, not written.
void BM_DbxUpdate443AlreadyApplied(benchmark::State& state) {
  DbxBench bench;
  bench.Restart();
  if (bench.Update() != EFI_SUCCESS) {
    state.SkipWithError("the dbx update was refused");
    return;
  }
  const host::FlashCounters before = bench.counters();
  for (auto _ : state) {
    if (bench.Update() != EFI_SUCCESS) {
      state.SkipWithError("the repeated dbx update was refused");
      return;
    }
  }
  Report(state, bench.counters().bytes_programmed - before.bytes_programmed,
         bench.counters().programs - before.programs,
         bench.counters().bytes_erased - before.bytes_erased);
}
BENCHMARK(BM_DbxUpdate443AlreadyApplied)->Unit(benchmark::kMillisecond);

// The peer: OpenSSL verifies the update's PKCS#7 over the signed string, trusting the KEK CA 2011
// as the firmware does (an anchor that is not self-signed; the signer certificates have expired).
void BM_OpenSslVerifyOfTheSameUpdate(benchmark::State& state) {
  const Bytes p7 = ReadData("realworld/secureboot-objects/p7/dbx_x64_latest.ci.p7");
  const Bytes content = ReadData("realworld/secureboot-objects/signed/dbx_x64_latest.tbs");
  const Bytes anchor = ReadData("realworld/secureboot-objects/certs/kek_ms_ca_2011.der");
  const unsigned char* at = p7.data();
  PKCS7* signedData = d2i_PKCS7(nullptr, &at, static_cast<long>(p7.size()));
  at = anchor.data();
  X509* kek = d2i_X509(nullptr, &at, static_cast<long>(anchor.size()));
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, kek);
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
  for (auto _ : state) {
    BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    if (PKCS7_verify(signedData, nullptr, store, data, nullptr, PKCS7_BINARY) != 1) {
      state.SkipWithError("OpenSSL refused the update");
      BIO_free(data);
      break;
    }
    BIO_free(data);
  }
  X509_STORE_free(store);
  X509_free(kek);
  PKCS7_free(signedData);
}
BENCHMARK(BM_OpenSslVerifyOfTheSameUpdate)->Unit(benchmark::kMillisecond);

}  // namespace
