// The SMI communication handler over a small memory store set: the buffer rules of every function
// code, what reaches the services, and a caller that rewrites its buffer while a request runs.
// Requests come through the SMM core's dispatch from a buffer outside SMRAM, as in the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../store/test_store_set.h"
#include "common/guids.h"
#include "host/counterpart/comm_client.h"
#include "host/machine.h"
#include "platform/platform_context.h"
#include "platform/smm_protocols.h"
#include "platform/smram_ranges.h"
#include "services/comm_buffer.h"
#include "services/comm_handler.h"
#include "tests/services/comm_layout_cases.h"

namespace {

using host::CommClient;
using host::RawRequest;

// What the write service was handed, seen from inside the call.
struct SeenWrite {
  std::u16string name;
  EFI_GUID guid;
  UINT32 attributes;
  std::vector<uint8_t> data;
  bool nameInSmram;
  bool dataInSmram;
  bool commActive;
  bool unchangedAfterRewrite;
};

struct Harness;
Harness* active = nullptr;

struct Harness {
  Harness() : machine(Config()), stores(Options()) {
    active = this;
    stores.Set(u"Lang", EFI_GLOBAL_VARIABLE, kNvBsRt, {'e', 'n', 'g'});
    stores.Set(u"Empty", kVendorGuidA, kNvBsRt, {});
    stores.Set(u"Scratch", kVendorGuidB, kBsRt, {7});
    machine.AddDriver("comm-test", Entry);
    auto results = machine.Boot();
    EXPECT_EQ(results.at(0).status, EFI_SUCCESS);
    comm.Services = &stores.service;
    comm.Platform = platform;
    comm.SetVariable = RecordWrite;
    comm.RequestVariableLock = RecordLock;
    client = std::make_unique<CommClient>(machine.platform().smm());
  }
  ~Harness() { active = nullptr; }

  static host::MachineConfig Config() {
    host::MachineConfig c;
    c.counterpart = false;
    return c;
  }
  static TestStoreSetOptions Options() {
    TestStoreSetOptions o;
    o.WithIndex = true;
    return o;
  }
  static EFI_STATUS EFIAPI Entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system) {
    EFI_STATUS status = PlatformStart(image, system, &active->platform);
    if (EFI_ERROR(status)) return status;
    EFI_HANDLE handle = nullptr;
    return RegisterSmiHandler(active->platform, Smi, VariableSmmGuid, &handle);
  }
  static EFI_STATUS EFIAPI Smi(EFI_HANDLE, const VOID*, VOID* buffer, UINTN* size) {
    HandleCommRequest(&active->comm, buffer, size);
    return EFI_SUCCESS;
  }
  static std::u16string NameOf(const CHAR16* name) {
    return std::u16string(reinterpret_cast<const char16_t*>(name));
  }
  static EFI_STATUS RecordWrite(ServiceContext* context, CHAR16* name, EFI_GUID* guid,
                                UINT32 attributes, UINTN size, VOID* data) {
    Harness* h = active;
    SeenWrite seen{NameOf(name), *guid, attributes,
                   std::vector<uint8_t>(static_cast<uint8_t*>(data),
                                        static_cast<uint8_t*>(data) + size),
                   IsInSmram(h->platform, name),
                   data == nullptr || IsInSmram(h->platform, data),
                   context->Flags->CommSetVariableActive != FALSE, false};
    h->client->RunDuringRequest();
    std::vector<uint8_t> after(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    seen.unchangedAfterRewrite = NameOf(name) == seen.name && after == seen.data &&
                                 std::memcmp(guid, &seen.guid, sizeof(EFI_GUID)) == 0;
    h->writes.push_back(seen);
    if (attributes == 0 || size == 0) return h->stores.Delete(seen.name, seen.guid);
    return h->stores.Set(seen.name, seen.guid, attributes, seen.data);
  }
  static EFI_STATUS RecordLock(ServiceContext*, const CHAR16* name, const EFI_GUID* guid) {
    active->locks.push_back({NameOf(name), *guid});
    return EFI_SUCCESS;
  }

  EFI_STATUS Raw(RawRequest& r) { return client->Raw(r); }

  host::Machine machine;
  TestStoreSet stores;
  PlatformContext* platform = nullptr;
  CommHandlerContext comm{};
  std::unique_ptr<CommClient> client;
  std::vector<SeenWrite> writes;
  std::vector<std::pair<std::u16string, EFI_GUID>> locks;
};

using comm_layout::GetAt;
using comm_layout::PutAt;

std::vector<uint8_t> GetRequest(const std::u16string& name, const EFI_GUID& guid, size_t room) {
  return host::BuildVariableRequest(kCommGetVariable, name, guid, 0,
                                    std::vector<uint8_t>(room, 0));
}

class CommHandlerTest : public ::testing::Test {
 protected:
  Harness h;
};

TEST_F(CommHandlerTest, MalformedRequestsAreRefusedAndReachNoService) {
  const size_t poolBlocks = h.machine.platform().smram().pool_blocks();
  for (const comm_layout::LayoutCase& c :
       comm_layout::MalformedRequests(u"Lang", EFI_GLOBAL_VARIABLE)) {
    RawRequest r(c.bytes);
    EXPECT_EQ(h.Raw(r), EFI_INVALID_PARAMETER) << c.what;
  }
  EXPECT_TRUE(h.writes.empty());
  EXPECT_TRUE(h.locks.empty());
  EXPECT_FALSE(h.stores.flags.AtRuntime) << "a 16-byte exit-boot-services request changes nothing";
  EXPECT_TRUE(IndexExists(&h.stores.index));
  EXPECT_EQ(h.machine.platform().smram().pool_blocks(), poolBlocks) << "a copy was not released";
}

TEST_F(CommHandlerTest, BuffersTheHandlerMustNotTouch) {
  // Shorter than 8 bytes, before and after alignment: the function code stays.
  RawRequest tiny(std::vector<uint8_t>(7, 0));
  PutAt<uint32_t>(tiny.bytes, 0, 0x12345678);
  h.Raw(tiny);
  EXPECT_EQ(GetAt<uint32_t>(tiny.bytes, 0), 0x12345678u);
  // 11 bytes starting 4 bytes before a boundary leave 7 after it.
  RawRequest skipped(std::vector<uint8_t>(8, 0));
  PutAt<uint64_t>(skipped.bytes, 0, kCommExitBootServices);
  skipped.misalignment = 4;
  skipped.declared_size = 11;
  EXPECT_EQ(h.Raw(skipped), kCommExitBootServices);
  EXPECT_FALSE(h.stores.flags.AtRuntime);

  // A buffer inside SMRAM is refused by the validation protocol and left as it is.
  VOID* inside = nullptr;
  ASSERT_EQ(h.machine.platform().smram().AllocatePool(64, &inside), EFI_SUCCESS);
  std::vector<uint8_t> request(40, 0);
  PutAt(request, 0, kCommQueryVariableInfo);
  PutAt<uint32_t>(request, 8, kNvBsRt);
  std::memcpy(inside, request.data(), request.size());
  UINTN size = request.size();
  h.machine.platform().smm().TriggerSmi(VariableSmmGuid, inside, &size);
  EXPECT_EQ(std::memcmp(inside, request.data(), request.size()), 0);
  // So is a buffer that starts outside and runs one byte into SMRAM.
  uint8_t* smram = h.machine.platform().smram().base();
  size = 41;
  std::memcpy(smram, request.data(), 1);
  h.machine.platform().smm().TriggerSmi(VariableSmmGuid, smram - 40, &size);
  EXPECT_GT(h.machine.platform().comm_validator().refusals(), 1u);
  // No buffer or no size: nothing happens.
  size = 40;
  h.machine.platform().smm().TriggerSmi(VariableSmmGuid, nullptr, &size);
  h.machine.platform().smm().TriggerSmi(VariableSmmGuid, request.data(), nullptr);
  EXPECT_EQ(GetAt<uint64_t>(request, 0), kCommQueryVariableInfo);
}

TEST(CommHandlerWithoutValidation, LeavesEveryRequestUnanswered) {
  // Without the validation protocol the handler cannot tell a buffer outside SMRAM from one
  // inside, so it answers nothing at all.
  TestStoreSet stores(TestStoreSetOptions{});
  host::MachineConfig config;
  config.counterpart = false;
  config.comm_buffer_validation = false;
  host::Machine machine(config);
  static PlatformContext* platform;
  static CommHandlerContext comm;
  comm = {&stores.service, nullptr, nullptr, nullptr};
  machine.AddDriver("comm-test", [](EFI_HANDLE image, EFI_SYSTEM_TABLE* system) EFIAPI {
    EFI_STATUS status = PlatformStart(image, system, &platform);
    comm.Platform = platform;
    EFI_HANDLE handle = nullptr;
    if (EFI_ERROR(status)) return status;
    return RegisterSmiHandler(platform, [](EFI_HANDLE, const VOID*, VOID* b, UINTN* s) EFIAPI {
      HandleCommRequest(&comm, b, s);
      return EFI_SUCCESS;
    }, VariableSmmGuid, &handle);
  });
  ASSERT_EQ(machine.Boot().at(0).status, EFI_SUCCESS);
  CommClient client(machine.platform().smm());
  EXPECT_EQ(client.QueryVariableInfo(kNvBsRt).status, kCommQueryVariableInfo);
  EXPECT_EQ(client.ExitBootServices(), kCommExitBootServices);
  EXPECT_FALSE(stores.flags.AtRuntime);
}

TEST_F(CommHandlerTest, MisalignedBufferIsReadFromTheNextBoundary) {
  RawRequest r(GetRequest(u"Lang", EFI_GLOBAL_VARIABLE, 3));
  r.misalignment = 4;
  ASSERT_EQ(h.Raw(r), EFI_SUCCESS);
  EXPECT_EQ(GetAt<uint64_t>(r.bytes, offsetof(CommVariableHeader, DataSize)), 3u);
  EXPECT_EQ(r.bytes[48 + 10], 'e');
  // The skipped bytes do not count: the same request declared with the bare size is four bytes
  // short after alignment, and its DataSize no longer matches.
  RawRequest shortened(GetRequest(u"Lang", EFI_GLOBAL_VARIABLE, 3));
  shortened.misalignment = 4;
  shortened.declared_size = shortened.bytes.size();
  EXPECT_EQ(h.Raw(shortened), EFI_INVALID_PARAMETER);
  // QueryVariableInfo at +4 needs exactly 40 bytes after the boundary.
  RawRequest query(std::vector<uint8_t>(40, 0));
  PutAt(query.bytes, 0, kCommQueryVariableInfo);
  PutAt<uint32_t>(query.bytes, 8, kNvBsRt);
  query.misalignment = 4;
  EXPECT_EQ(h.Raw(query), EFI_SUCCESS);
  EXPECT_EQ(GetAt<uint64_t>(query.bytes, 0x10), 64u * 1024);
  query.declared_size = 40;
  PutAt(query.bytes, 0, kCommQueryVariableInfo);
  EXPECT_EQ(h.Raw(query), EFI_INVALID_PARAMETER);
}

TEST_F(CommHandlerTest, GetVariableAnswersInTheBuffer) {
  // A size query: the size needed and the attributes, nothing copied.
  RawRequest query(GetRequest(u"Lang", EFI_GLOBAL_VARIABLE, 0));
  EXPECT_EQ(h.Raw(query), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(GetAt<uint64_t>(query.bytes, offsetof(CommVariableHeader, DataSize)), 3u);
  EXPECT_EQ(GetAt<uint32_t>(query.bytes, offsetof(CommVariableHeader, Attributes)), kNvBsRt);
  // Too small a room reports the size too; a large one gets the value and its size.
  host::VariableValue small = h.client->GetVariable(u"Lang", EFI_GLOBAL_VARIABLE, 2);
  EXPECT_EQ(small.status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.data_size, 3u);
  host::VariableValue value = h.client->GetVariable(u"Lang", EFI_GLOBAL_VARIABLE, 64);
  EXPECT_EQ(value.status, EFI_SUCCESS);
  EXPECT_EQ(value.data, (std::vector<uint8_t>{'e', 'n', 'g'}));
  EXPECT_EQ(value.attributes, kNvBsRt);
  EXPECT_EQ(h.client->GetVariable(u"Empty", kVendorGuidA, 0).status, EFI_SUCCESS);
  EXPECT_EQ(h.client->GetVariable(u"Lang", kVendorGuidA).status, EFI_NOT_FOUND);
}

TEST_F(CommHandlerTest, AnswersStayInsideTheDeclaredBuffer) {
  // Guard bytes follow each request in memory but not in its declared size.
  const std::vector<uint8_t> guard(16, 0xAB);
  auto withGuard = [&](std::vector<uint8_t> bytes) {
    RawRequest r(bytes);
    r.bytes.insert(r.bytes.end(), guard.begin(), guard.end());
    r.declared_size = bytes.size();
    return r;
  };
  RawRequest get = withGuard(GetRequest(u"Lang", EFI_GLOBAL_VARIABLE, 3));
  EXPECT_EQ(h.Raw(get), EFI_SUCCESS);
  RawRequest next = withGuard(
      host::BuildNameRequest(kCommGetNextVariableName, u"Lang", EFI_GLOBAL_VARIABLE, 12));
  EXPECT_EQ(h.Raw(next), EFI_SUCCESS);
  std::vector<uint8_t> query(40, 0);
  PutAt(query, 0, kCommQueryVariableInfo);
  PutAt<uint32_t>(query, 8, kNvBsRt);
  RawRequest info = withGuard(query);
  EXPECT_EQ(h.Raw(info), EFI_SUCCESS);
  for (RawRequest* r : {&get, &next, &info}) {
    EXPECT_TRUE(std::equal(guard.begin(), guard.end(), r->bytes.end() - guard.size()));
  }
}

TEST_F(CommHandlerTest, GetNextVariableNameWalksAndReportsTheSizeNeeded) {
  std::vector<host::NextName> names = h.client->AllNames();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].name, u"Lang");
  EXPECT_EQ(names[2].name, u"Scratch");
  EXPECT_EQ(names[2].guid.Data1, kVendorGuidB.Data1);
  EXPECT_EQ(h.client->GetNextVariableName(u"Scratch", kVendorGuidB).status, EFI_NOT_FOUND);
  // Room for "Lang" only: "Empty" needs 12 bytes, and the name field is left as it was.
  RawRequest r(host::BuildNameRequest(kCommGetNextVariableName, u"Lang", EFI_GLOBAL_VARIABLE, 10));
  EXPECT_EQ(h.Raw(r), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(GetAt<uint64_t>(r.bytes, 8), 12u);
  EXPECT_EQ(r.bytes[32], 'L');
  // An odd room is accepted when a NUL lies within it.
  RawRequest odd(host::BuildNameRequest(kCommGetNextVariableName, u"", kVendorGuidA, 15));
  EXPECT_EQ(h.Raw(odd), EFI_SUCCESS);
  EXPECT_EQ(odd.bytes[32], 'L');
}

TEST_F(CommHandlerTest, SetVariableWorksOnSmramCopies) {
  EXPECT_EQ(h.client->SetVariable(u"New", kVendorGuidA, kNvBsRt, {1, 2, 3}), EFI_SUCCESS);
  ASSERT_EQ(h.writes.size(), 1u);
  const SeenWrite& w = h.writes[0];
  EXPECT_EQ(w.name, u"New");
  EXPECT_EQ(w.attributes, kNvBsRt);
  EXPECT_EQ(w.data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(w.nameInSmram);
  EXPECT_TRUE(w.dataInSmram);
  EXPECT_TRUE(w.commActive);
  EXPECT_FALSE(h.stores.flags.CommSetVariableActive);
  EXPECT_EQ(h.client->GetVariable(u"New", kVendorGuidA).data, (std::vector<uint8_t>{1, 2, 3}));
  // A delete carries no data: the service gets no data pointer.
  EXPECT_EQ(h.client->SetVariable(u"New", kVendorGuidA, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(h.client->GetVariable(u"New", kVendorGuidA).status, EFI_NOT_FOUND);
}

TEST_F(CommHandlerTest, CallerRewritingTheBufferMidRequestChangesNothingThatPassedTheChecks) {
  // While the write runs, the caller swaps in another name, GUID, attributes and sizes, and
  // overwrites the data.
  h.client->set_during_request([](uint8_t* request, size_t size) {
    auto* header = reinterpret_cast<CommVariableHeader*>(request);
    header->VendorGuid.Data1 ^= 0xFFFFFFFF;
    header->Attributes = 0;
    header->NameSize = 0x7FFFFFFFFFFFFFFEull;
    header->DataSize = ~0ull;
    for (size_t i = sizeof(CommVariableHeader); i < size; ++i) request[i] = 'Z';
  });
  EXPECT_EQ(h.client->SetVariable(u"Victim", kVendorGuidA, kNvBsRt, {9, 8, 7, 6}), EFI_SUCCESS);
  ASSERT_EQ(h.writes.size(), 1u);
  EXPECT_TRUE(h.writes[0].unchangedAfterRewrite);
  EXPECT_EQ(h.writes[0].name, u"Victim");
  h.client->set_during_request(nullptr);
  host::VariableValue stored = h.client->GetVariable(u"Victim", kVendorGuidA);
  EXPECT_EQ(stored.data, (std::vector<uint8_t>{9, 8, 7, 6}));
  EXPECT_EQ(stored.attributes, kNvBsRt);
}

TEST_F(CommHandlerTest, QueryLockAndExitBootServices) {
  host::VariableInfo info = h.client->QueryVariableInfo(kNvBsRt);
  EXPECT_EQ(info.status, EFI_SUCCESS);
  EXPECT_EQ(info.maximum_storage, 64u * 1024);
  EXPECT_GT(info.remaining_storage, 0u);
  EXPECT_EQ(h.client->QueryVariableInfo(0).status, EFI_INVALID_PARAMETER);

  EXPECT_EQ(h.client->RequestVariableLock(u"Lang", EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  ASSERT_EQ(h.locks.size(), 1u);
  EXPECT_EQ(h.locks[0].first, u"Lang");

  EXPECT_EQ(h.client->ExitBootServices(), EFI_SUCCESS);
  EXPECT_TRUE(h.stores.flags.AtRuntime);
  EXPECT_FALSE(IndexExists(&h.stores.index));
  EXPECT_EQ(h.client->ExitBootServices(), EFI_SUCCESS);
  // Lookups now walk the stores and still find everything.
  EXPECT_EQ(h.client->GetVariable(u"Lang", EFI_GLOBAL_VARIABLE).status, EFI_SUCCESS);
}

TEST_F(CommHandlerTest, NoPoolForACopyIsOutOfResources) {
  h.machine.platform().smram().ExhaustPoolAfter(0);
  EXPECT_EQ(h.client->GetVariable(u"Lang", EFI_GLOBAL_VARIABLE).status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(h.client->SetVariable(u"New", kVendorGuidA, kNvBsRt, {1}), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(h.client->RequestVariableLock(u"Lang", EFI_GLOBAL_VARIABLE), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(h.client->GetNextVariableName(u"", kVendorGuidA).status, EFI_OUT_OF_RESOURCES);
  // The name copy succeeds, the data copy does not: the name copy is given back.
  h.machine.platform().smram().ClearExhaustion();
  const size_t blocks = h.machine.platform().smram().pool_blocks();
  h.machine.platform().smram().ExhaustPoolAfter(1);
  EXPECT_EQ(h.client->SetVariable(u"New", kVendorGuidA, kNvBsRt, {1}), EFI_OUT_OF_RESOURCES);
  h.machine.platform().smram().ClearExhaustion();
  EXPECT_EQ(h.machine.platform().smram().pool_blocks(), blocks);
  EXPECT_TRUE(h.writes.empty());
}

}  // namespace
