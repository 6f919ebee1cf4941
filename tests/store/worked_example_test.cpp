// The "Lang" example of the record format, byte for byte, written through the real writers.
#include <gtest/gtest.h>

#include "tests/store/store_fixture.h"
#include "tests/support/attributes.h"

namespace {

const char16_t kLang[] = u"Lang";

TEST(WorkedExample, NewVariableUpdateAndDeleteAreByteExact) {
  MemStore m(0x400);
  FaultyOps ops(m.Image.data());
  m.Store.Ops = &ops.Ops;
  m.Open();
  ASSERT_EQ(m.Used(), 0u);

  const uint8_t eng[] = {0x65, 0x6E, 0x67};
  ASSERT_EQ(WriteNewRecord(&m.Store, {.Name = kLang,
                                      .Guid = &EFI_GLOBAL_VARIABLE,
                                      .Attributes = kNvBsRt,
                                      .Data = eng,
                                      .DataSize = 3}),
            EFI_SUCCESS);
  const Bytes first = {0x4E, 0x56, 0x41, 0x52, 0x13, 0x00, 0xFF, 0xFF, 0xFF, 0x83,
                       0x00, 0x4C, 0x61, 0x6E, 0x67, 0x00, 0x65, 0x6E, 0x67};
  EXPECT_EQ(Bytes(m.Image.begin(), m.Image.begin() + 19), first);
  const Bytes slot0 = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                       0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
  EXPECT_EQ(Bytes(m.Image.end() - 16, m.Image.end()), slot0);
  EXPECT_EQ(m.Store.GuidCount, 1);
  EXPECT_EQ(m.Used(), 19u);
  EXPECT_EQ(m.Store.LastWriteSize, 19);
  EXPECT_EQ(m.Image[19], 0xFF);
  EXPECT_FALSE(ops.OneToZeroViolation);
  // Field order: the header without its signature, the GUID slot, then the index byte, the name
  // one character at a time, the data, and the signature last.
  using Range = std::pair<size_t, size_t>;
  const std::vector<Range> order = {{4, 6},  {0x3F0, 16}, {10, 1}, {11, 1}, {12, 1}, {13, 1},
                                    {14, 1}, {15, 1},     {16, 3}, {0, 4}};
  EXPECT_EQ(ops.Programs, order);
  ops.Programs.clear();

  UINTN nameSize = 0;
  NvarRecord* header = FindInStore(kLang, &EFI_GLOBAL_VARIABLE, &m.Store, &nameSize);
  ASSERT_EQ(header, m.At(0));
  EXPECT_EQ(nameSize, 5u);
  UINT32 attributes = 0;
  EXPECT_EQ(GetRecordAttributes(header, &m.Store, &attributes), EFI_SUCCESS);
  EXPECT_EQ(attributes, kNvBsRt);

  const uint8_t fra[] = {0x66, 0x72, 0x61};
  ASSERT_EQ(AppendDataRecord(&m.Store, m.Store.Ops,
                             {.Header = header,
                              .StoredNameSize = nameSize,
                              .ChainEnd = header,
                              .Attributes = kNvBsRt,
                              .Data = fra,
                              .DataSize = 3}),
            EFI_SUCCESS);
  const Bytes update = {0x4E, 0x56, 0x41, 0x52, 0x0D, 0x00, 0xFF, 0xFF, 0xFF, 0x88, 0x66, 0x72, 0x61};
  EXPECT_EQ(Bytes(m.Image.begin() + 19, m.Image.begin() + 32), update);
  EXPECT_EQ(Bytes(m.Image.begin() + 6, m.Image.begin() + 9), (Bytes{0x13, 0x00, 0x00}));
  EXPECT_EQ(m.Used(), 32u);
  // The header without its signature, the data, the signature, and the link last: its three
  // bytes with the pending bit 23 still set, then its top byte alone.
  EXPECT_EQ(ops.Programs, (std::vector<Range>{{23, 6}, {29, 3}, {19, 4}, {6, 3}, {8, 1}}));
  Bytes value;
  ASSERT_TRUE(ReadValue(&m.Store, kLang, EFI_GLOBAL_VARIABLE, &value));
  EXPECT_EQ(value, Bytes(fra, fra + 3));

  Bytes before = m.Image;
  ops.Programs.clear();
  ASSERT_EQ(MarkRecordDeleted(&m.Store, header), EFI_SUCCESS);
  ASSERT_EQ(ops.Programs.size(), 1u);
  EXPECT_EQ(ops.Programs[0], std::make_pair(size_t{9}, size_t{1}));
  EXPECT_EQ(before[9], 0x83);
  EXPECT_EQ(m.Image[9], 0x03);
  before[9] = 0x03;
  EXPECT_EQ(m.Image, before);  // exactly one byte changed
  EXPECT_FALSE(ReadValue(&m.Store, kLang, EFI_GLOBAL_VARIABLE, &value));
  EXPECT_FALSE(ops.OneToZeroViolation);
}

TEST(WorkedExample, HandWrittenImageReadsBack) {
  // The same image, written by hand: readers find the updated value through the link.
  MemStore m(0x400);
  RecordBytes lang = HeaderRecord("Lang", 0, {0x65, 0x6E, 0x67},
                                  NVAR_F_VALID | NVAR_F_ASCII_NAME | NVAR_F_RUNTIME);
  lang.Next = 19;
  m.Lay({lang.Build(), DataRecord({0x66, 0x72, 0x61}).Build()}, {EFI_GLOBAL_VARIABLE});
  m.Open();
  EXPECT_EQ(m.Used(), 32u);
  EXPECT_EQ(m.Store.GuidCount, 1);
  EXPECT_EQ(m.Store.LastWriteSize, 13);
  EXPECT_TRUE(IsStoreTailClean(&m.Store));
  Bytes value;
  ASSERT_TRUE(ReadValue(&m.Store, kLang, EFI_GLOBAL_VARIABLE, &value));
  EXPECT_EQ(value, (Bytes{0x66, 0x72, 0x61}));
}

}  // namespace
