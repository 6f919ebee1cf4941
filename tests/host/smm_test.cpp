/*
 * Exercises the simulated SMRAM allocator, the check that keeps communication buffers out of
 * SMRAM, and the SMM core built on top of them. Tests create an arena first and hand it to the
 * validator or core, which work on that arena and so must not outlive it. Callbacks keep no global
 * state: a notification gets its counter as the protocol interface, and an SMI handler gets a
 * pointer to it inside the buffer. The last tests need AddressSanitizer and expect it to stop
 * reads outside live blocks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/guids.h"
#include "host/firmware/outside_services.h"
#include "host/smm/smm_core.h"
#include "host/smm/smram_arena.h"

using host::SmramArena;
using host::SmmCore;

namespace {

// The pool is 64 KiB and the page area is 16 pages of 4 KiB, small enough for requests such as
// 0x10001 bytes or 0x11 pages to exceed them by just one.
host::SmramLayout SmallLayout() {
  host::SmramLayout layout;
  layout.pool_bytes = 0x10000;
  layout.page_bytes = 0x10000;
  return layout;
}

constexpr EFI_GUID kTestProtocol = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};
// Differs from kTestProtocol in the last byte only, so a comparison that stopped early would mix
// the two up.
constexpr EFI_GUID kOtherProtocol = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 8}};

// Notifications and handlers receive what they need through their arguments.
struct Counter {
  int notifications = 0;
  int smis = 0;
};

// The interface pointer is the counter itself, so tests must install a Counter under the protocol
// they watch.
EFI_STATUS EFIAPI CountNotification(const EFI_GUID*, VOID* interface, EFI_HANDLE) {
  ++static_cast<Counter*>(interface)->notifications;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CountingHandler(EFI_HANDLE, const VOID*, VOID* buffer, UINTN* size) {
  Counter* counter = nullptr;
  // The buffer is plain bytes with no promised alignment, so the pointer is copied out. The caller
  // must have put a valid one at its start.
  std::memcpy(&counter, buffer, sizeof(counter));
  ++counter->smis;
  *size = sizeof(counter);
  return EFI_SUCCESS;
}

}  // namespace

TEST(SmramArena, PoolAndPagesComeFromInsideTheRegionAndAreReused) {
  SmramArena arena(SmallLayout());
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(arena.AllocatePool(100, &a), EFI_SUCCESS);
  ASSERT_EQ(arena.AllocatePool(100, &b), EFI_SUCCESS);
  EXPECT_TRUE(arena.Contains(a));
  EXPECT_TRUE(arena.Contains(static_cast<uint8_t*>(b) + 99));
  // The distance is taken as an absolute value because the arena may place the second block below
  // the first.
  EXPECT_GE(std::abs(static_cast<uint8_t*>(b) - static_cast<uint8_t*>(a)), 100);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  uint64_t pages = 0;
  ASSERT_EQ(arena.AllocatePages(3, &pages), EFI_SUCCESS);
  EXPECT_EQ(pages % 0x1000, 0u);
  // The last byte of the third page, at pages + 0x2FFF.
  EXPECT_TRUE(arena.Contains(reinterpret_cast<void*>(pages + 3 * 0x1000 - 1)));
  EXPECT_EQ(arena.pages_in_use(), 3u);

  EXPECT_EQ(arena.FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(arena.FreePool(b), EFI_SUCCESS);
  EXPECT_EQ(arena.FreePages(pages, 3), EFI_SUCCESS);
  // Freed space coalesces: the whole pool area can be taken again in one block.
  void* all = nullptr;
  EXPECT_EQ(arena.AllocatePool(0x10000 - 16, &all), EFI_SUCCESS);
  uint64_t allPages = 0;
  // All 16 pages at once, which works only if the three freed ones have joined the rest again.
  EXPECT_EQ(arena.AllocatePages(0x10, &allPages), EFI_SUCCESS);
  EXPECT_EQ(arena.bad_frees(), 0u);
}

TEST(SmramArena, ExhaustionAndOversizedRequestsFail) {
  SmramArena arena(SmallLayout());
  void* block = nullptr;
  EXPECT_EQ(arena.AllocatePool(0x10001, &block), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(block, nullptr);
  uint64_t pages = 0;
  EXPECT_EQ(arena.AllocatePages(0x11, &pages), EFI_OUT_OF_RESOURCES);

  // The limit counts from this call: two requests succeed and the third fails, although the pool
  // still has room.
  arena.ExhaustPoolAfter(2);
  EXPECT_EQ(arena.AllocatePool(8, &block), EFI_SUCCESS);
  EXPECT_EQ(arena.AllocatePool(8, &block), EFI_SUCCESS);
  EXPECT_EQ(arena.AllocatePool(8, &block), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(block, nullptr);
  arena.ExhaustPagesAfter(0);
  EXPECT_EQ(arena.AllocatePages(1, &pages), EFI_OUT_OF_RESOURCES);
  // Lifts both limits, the pool's and the pages'.
  arena.ClearExhaustion();
  EXPECT_EQ(arena.AllocatePool(8, &block), EFI_SUCCESS);
  EXPECT_EQ(arena.AllocatePages(1, &pages), EFI_SUCCESS);
}

TEST(SmramArena, FreesOfUnknownMemoryAreRefusedAndCounted) {
  SmramArena arena(SmallLayout());
  void* block = nullptr;
  ASSERT_EQ(arena.AllocatePool(32, &block), EFI_SUCCESS);
  int outside = 0;
  EXPECT_EQ(arena.FreePool(&outside), EFI_INVALID_PARAMETER);
  // An address inside a live block is refused too; only the block's start frees it, as the next
  // line shows.
  EXPECT_EQ(arena.FreePool(static_cast<uint8_t*>(block) + 16), EFI_INVALID_PARAMETER);
  EXPECT_EQ(arena.FreePool(block), EFI_SUCCESS);
  EXPECT_EQ(arena.FreePool(block), EFI_INVALID_PARAMETER);  // twice
  uint64_t pages = 0;
  ASSERT_EQ(arena.AllocatePages(2, &pages), EFI_SUCCESS);
  EXPECT_EQ(arena.FreePages(pages, 1), EFI_NOT_FOUND);  // not the allocation's size
  // The four are the stack address, the address inside the block, the second free and the wrong
  // page count.
  EXPECT_EQ(arena.bad_frees(), 4u);
}

TEST(SmramArena, DescriptorsCoverTheRegionContiguously) {
  host::SmramLayout layout = SmallLayout();
  layout.range_count = 3;
  SmramArena arena(layout);
  auto ranges = arena.Descriptors();
  ASSERT_EQ(ranges.size(), 3u);
  // The address at which the next range must begin. It moves on by each range's size, so a gap or
  // an overlap fails at the range after it, and the total catches a short end.
  uint64_t next = reinterpret_cast<uintptr_t>(arena.base());
  uint64_t total = 0;
  for (const auto& r : ranges) {
    EXPECT_EQ(r.CpuStart, next);
    EXPECT_EQ(r.PhysicalStart, r.CpuStart);
    next += r.PhysicalSize;
    total += r.PhysicalSize;
  }
  EXPECT_EQ(total, arena.size());
}

TEST(CommBufferValidation, RefusesAnyByteOfSmramAndAcceptsJustOutside) {
  SmramArena arena(SmallLayout());
  host::CommBufferValidator validator(arena);
  // Takes the address as a number, so that cases can name places where no object exists. The
  // buffers are judged by address and size.
  auto validate = [&](uint64_t address, UINTN size) {
    return validator.protocol()->ValidateBuffer(reinterpret_cast<const VOID*>(address), size);
  };
  const uint64_t start = reinterpret_cast<uintptr_t>(arena.base());
  const uint64_t end = start + arena.size();
  struct Case {
    uint64_t address;
    UINTN size;
    bool accepted;
    const char* what;
  } cases[] = {
      {start - 64, 64, true, "ends right below SMRAM"},
      {start - 64, 65, false, "last byte is SMRAM's first"},
      {end, 64, true, "starts right after SMRAM"},
      {end - 1, 64, false, "first byte is SMRAM's last"},
      {start + 0x100, 16, false, "inside"},
      {start - 64, arena.size() + 128, false, "covers SMRAM"},
      {~0ull - 8, 64, false, "wraps around the address space"},
      {0, 16, false, "NULL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!EFI_ERROR(validate(c.address, c.size)), c.accepted) << c.what;
  }
  // Refused buffers count as calls as well, one for each case above.
  EXPECT_EQ(validator.calls(), 8u);
}

TEST(SmmCore, ProtocolNotificationFiresOnInstallationOfItsProtocolOnly) {
  SmramArena arena(SmallLayout());
  SmmCore core(arena);
  EFI_SMM_SYSTEM_TABLE2* smst = core.smst();
  VOID* registration = nullptr;
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&kTestProtocol, CountNotification, &registration),
            EFI_SUCCESS);
  Counter counter;
  // Null for the first installation, which fills it in; the second protocol then goes on the same
  // handle.
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&handle, &kOtherProtocol, EFI_NATIVE_INTERFACE,
                                              &counter),
            EFI_SUCCESS);
  EXPECT_EQ(counter.notifications, 0);
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&handle, &kTestProtocol, EFI_NATIVE_INTERFACE,
                                              &counter),
            EFI_SUCCESS);
  EXPECT_EQ(counter.notifications, 1);
  VOID* found = nullptr;
  EXPECT_EQ(smst->SmmLocateProtocol(&kTestProtocol, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &counter);
  // The same protocol twice on one handle is refused.
  EXPECT_EQ(smst->SmmInstallProtocolInterface(&handle, &kTestProtocol, EFI_NATIVE_INTERFACE,
                                              &counter),
            EFI_INVALID_PARAMETER);
  // Unregistered: no more calls.
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&kTestProtocol, nullptr, &registration), EFI_SUCCESS);
  // A new handle is needed because the first one already carries this protocol and would refuse
  // it. The count would then stay at 1 for the wrong reason.
  EFI_HANDLE second = nullptr;
  smst->SmmInstallProtocolInterface(&second, &kTestProtocol, EFI_NATIVE_INTERFACE, &counter);
  EXPECT_EQ(counter.notifications, 1);
}

TEST(SmmCore, SmiDispatchGoesToTheHandlersOfTheType) {
  SmramArena arena(SmallLayout());
  SmmCore core(arena);
  EFI_HANDLE dispatch = nullptr;
  ASSERT_EQ(core.smst()->SmiHandlerRegister(CountingHandler, &VariableSmmGuid, &dispatch),
            EFI_SUCCESS);
  Counter counter;
  std::vector<uint8_t> buffer(16);
  Counter* pointer = &counter;
  // Places the counter's address at the start of the buffer, where CountingHandler looks for it.
  std::memcpy(buffer.data(), &pointer, sizeof(pointer));
  UINTN size = buffer.size();
  EXPECT_EQ(core.TriggerSmi(VariableSmmGuid, buffer.data(), &size), EFI_SUCCESS);
  EXPECT_EQ(counter.smis, 1);
  // The handler wrote back the size of a pointer, replacing the 16 passed in.
  EXPECT_EQ(size, sizeof(pointer));
  ASSERT_EQ(core.last_handler_statuses().size(), 1u);
  // No handler is registered for this type, so nothing runs and the counter stays at 1.
  EXPECT_EQ(core.TriggerSmi(kTestProtocol, buffer.data(), &size), EFI_NOT_FOUND);
  EXPECT_EQ(counter.smis, 1);
  EXPECT_EQ(core.smst()->SmiHandlerUnRegister(dispatch), EFI_SUCCESS);
  EXPECT_EQ(core.TriggerSmi(VariableSmmGuid, buffer.data(), &size), EFI_NOT_FOUND);
}

TEST(SmmCore, PoolServicesServeOnlyRuntimeDataAndStayInSmram) {
  SmramArena arena(SmallLayout());
  SmmCore core(arena);
  VOID* block = nullptr;
  EXPECT_EQ(core.smst()->SmmAllocatePool(EfiBootServicesData, 16, &block), EFI_INVALID_PARAMETER);
  ASSERT_EQ(core.smst()->SmmAllocatePool(EfiRuntimeServicesData, 16, &block), EFI_SUCCESS);
  EXPECT_TRUE(arena.Contains(block));
  EXPECT_EQ(core.smst()->SmmFreePool(block), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS pages = 0;
  // The SMM core does not serve requests for a fixed address; only AllocateAnyPages is used with
  // success here.
  EXPECT_EQ(core.smst()->SmmAllocatePages(AllocateAddress, EfiRuntimeServicesData, 1, &pages),
            EFI_UNSUPPORTED);
  ASSERT_EQ(core.smst()->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &pages),
            EFI_SUCCESS);
  EXPECT_EQ(core.smst()->SmmFreePages(pages, 1), EFI_SUCCESS);
}

TEST(SmmCore, AccessProtocolAnswersTheSizeFirst) {
  SmramArena arena(SmallLayout());
  SmmCore core(arena);
  UINTN size = 0;
  // With size 0 the call only reports the bytes needed, here two descriptors. That size is passed
  // on unchanged to the second call, which fills them in.
  EXPECT_EQ(core.access2()->GetCapabilities(core.access2(), &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_SMRAM_DESCRIPTOR));
  std::vector<EFI_SMRAM_DESCRIPTOR> ranges(2);
  EXPECT_EQ(core.access2()->GetCapabilities(core.access2(), &size, ranges.data()), EFI_SUCCESS);
  EXPECT_EQ(ranges[0].CpuStart, reinterpret_cast<uintptr_t>(arena.base()));
  EXPECT_EQ(ranges[0].PhysicalSize + ranges[1].PhysicalSize, arena.size());
}

#if defined(__SANITIZE_ADDRESS__)
// SMRAM outside live blocks is poisoned, so a driver reading past its block or using a freed
// one is stopped by AddressSanitizer even though all of SMRAM is one mapping.
TEST(SmramArenaDeathTest, ReadsPastABlockOrAfterFreeAreCaught) {
  // Runs the test program anew for each death test instead of continuing in a forked copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto readPastEnd = [] {
    SmramArena arena(SmallLayout());
    void* block = nullptr;
    arena.AllocatePool(24, &block);
    // The block has bytes 0 to 23, so index 24 is the first one past it. Volatile keeps the
    // compiler from dropping a read whose value goes nowhere.
    volatile uint8_t* bytes = static_cast<uint8_t*>(block);
    (void)bytes[24];
  };
  EXPECT_DEATH(readPastEnd(), "AddressSanitizer");
  auto useAfterFree = [] {
    SmramArena arena(SmallLayout());
    uint64_t pages = 0;
    arena.AllocatePages(1, &pages);
    // The address stays mapped after this, so only the poisoning can make the read below fail.
    arena.FreePages(pages, 1);
    volatile uint8_t* bytes = reinterpret_cast<uint8_t*>(pages);
    (void)bytes[0];
  };
  EXPECT_DEATH(useAfterFree(), "AddressSanitizer");
}
#endif
