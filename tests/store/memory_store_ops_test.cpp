// The memory implementation of StoreOps.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/store/store_fixture.h"

namespace {

// Drives the memory store's operations through their function table on plain byte vectors, then
// checks the flags that decide the runtime view. The recorder is the context of the status code
// callback, so a progress report becomes a pair that the test can count. Flags and callback are
// handed over once at initialisation, yet flipping AtRuntime later still silences the next
// rewrite.
struct Recorder {
  std::vector<std::pair<UINT32, UINT32>> Codes;
  static void EFIAPI Report(void* context, UINT32 type, UINT32 value) {
    static_cast<Recorder*>(context)->Codes.emplace_back(type, value);
  }
};

TEST(MemoryStoreOps, ProgramEraseAndRewrite) {
  Recorder recorder;
  StoreStatusCodes codes{&recorder, Recorder::Report};
  ServiceFlags flags;
  InitServiceFlags(&flags);
  MemoryStoreOps ops;
  InitMemoryStoreOps(&ops, &flags, &codes);
  StoreOps* t = &ops.Ops;
  // The table must sit at the start of MemoryStoreOps: the operations are handed the StoreOps
  // pointer, and equal addresses let them get back to the whole object.
  EXPECT_EQ(reinterpret_cast<void*>(&ops), reinterpret_cast<void*>(t));

  Bytes image(0x200, 0xFF);
  // A 72-byte volume header without an extended header puts the 24-byte area header at 72 to 95.
  // Its state byte is at 72 + 23 = 95, and the part that a rewrite empties starts at 96.
  std::memcpy(&image[0x28], "_FVH", 4);
  WriteLe16(&image[0x30], 72);
  WriteLe16(&image[0x34], 0);
  image[72 + 23] = 0xF0;
  EXPECT_TRUE(t->BeginAccess(t, image.data(), image.size()));
  EXPECT_TRUE(t->ProgramRange(t, &image[0x100], 3, "abc"));
  EXPECT_EQ(image[0x101], 'b');
  EXPECT_TRUE(t->EraseRange(t, &image[0x100], 2));
  EXPECT_EQ(image[0x100], 0xFF);
  EXPECT_EQ(image[0x102], 'c');
  EXPECT_TRUE(t->EndAccess(t, image.data(), image.size()));

  // A rewrite empties everything above the area header and reports its start.
  image[96] = 0x00;
  ASSERT_EQ(t->PrepareRewrite(t, image.data(), image.size()), EFI_SUCCESS);
  EXPECT_EQ(image[72 + 23], 0xF0);
  EXPECT_EQ(std::count(image.begin() + 96, image.end(), 0xFF), 0x200 - 96);
  ASSERT_EQ(recorder.Codes.size(), 1u);
  EXPECT_EQ(recorder.Codes[0], std::make_pair(kStatusCodeProgress, kStatusValueStoreRewrite));

  // At runtime the progress code stays quiet; an image without a header is emptied whole.
  flags.AtRuntime = TRUE;
  Bytes bare(0x100, 0x00);
  ASSERT_EQ(t->PrepareRewrite(t, bare.data(), bare.size()), EFI_SUCCESS);
  EXPECT_EQ(std::count(bare.begin(), bare.end(), 0xFF), 0x100);
  EXPECT_EQ(recorder.Codes.size(), 1u);

  UINT32 headerSize = 7;
  // On plain memory the remaining steps just succeed; the 7 is a marker showing that OpenAreas
  // leaves the output alone.
  EXPECT_EQ(t->FinishRewrite(t, FALSE, image.data()), EFI_SUCCESS);
  EXPECT_EQ(t->ConvertPointers(t, image.data()), EFI_SUCCESS);
  EXPECT_EQ(t->CheckAreaState(t, image.data()), EFI_SUCCESS);
  EXPECT_EQ(t->OpenAreas(t, image.data(), image.size(), FALSE, &headerSize), EFI_SUCCESS);
  EXPECT_EQ(headerSize, 7u);
}

TEST(ServiceEdge, InitialFlagsAndRuntimeView) {
  ServiceFlags flags;
  InitServiceFlags(&flags);
  EXPECT_FALSE(AtRuntime(&flags));
  EXPECT_FALSE(RuntimeOnlyView(&flags));
  EXPECT_TRUE(flags.RuntimeVisibility);
  EXPECT_TRUE(flags.LockListEnforced);
  flags.AtRuntime = TRUE;
  EXPECT_TRUE(RuntimeOnlyView(&flags));
  flags.RuntimeVisibility = FALSE;
  // AtRuntime is still set here, so the runtime-only view needs both flags.
  EXPECT_FALSE(RuntimeOnlyView(&flags));
  EXPECT_FALSE(AtRuntime(nullptr));
}

}  // namespace
