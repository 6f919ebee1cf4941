// Validity, walk, chain, matching and area-header rules of the record format, on hand-written
// images.
#include <gtest/gtest.h>

#include "tests/store/store_fixture.h"

namespace {

// Sets the checksum byte at csPos so the record's sum comes out 0.
void FixChecksum(Bytes& r, size_t csPos) {
  // The checksum byte lies inside the summed range, so it is cleared first; a leftover value would
  // be counted into its own replacement.
  r[csPos] = 0;
  // The size field (4, 5) and the flags (9) are summed here and everything from byte 10 on below.
  // Bytes 0 to 3 and 6 to 8, the signature and Next, stay out because they may be programmed after
  // the checksum is fixed.
  uint8_t sum = static_cast<uint8_t>(r[4] + r[5] + r[9]);
  for (size_t i = 10; i < r.size(); ++i) sum = static_cast<uint8_t>(sum + r[i]);
  // The two's complement brings the total to 0 modulo 256: a sum of 0x30 stores 0xD0. A sum of 0
  // gives 0x100, which the cast turns back into 0.
  r[csPos] = static_cast<uint8_t>(0x100 - sum);
}

// A live record with an extension carrying NVAR_X_CHECKSUM (ExtFlags, checksum byte, ExtSize).
Bytes ChecksummedRecord(const char* name, Bytes data, bool good) {
  RecordBytes rb = HeaderRecord(name, 0, std::move(data),
                                NVAR_F_VALID | NVAR_F_ASCII_NAME | NVAR_F_EXT_HEADER);
  // The last two bytes are the little-endian ExtSize, 4, which counts the whole extension. It ends
  // the record, so the checksum byte is always the third from the end.
  rb.Ext = {NVAR_X_CHECKSUM, 0x00, 0x04, 0x00};
  Bytes r = rb.Build();
  FixChecksum(r, r.size() - 3);
  // Flipping one bit moves the total off 0 by exactly one, while size, flags and layout stay good,
  // so the checksum alone can reject the record.
  if (!good) r[r.size() - 3] ^= 0x01;
  return r;
}

// One record laid at offset 0 of a fresh store, with the verdict IsValidRecord must give for it.
struct ValidityCase {
  const char* What;
  Bytes Record;
  size_t FreeEnd;  // FreePtr offset (record at 0)
  bool Valid;
};

// Takes the record by value, so the caller's template stays unchanged and can serve the next case.
Bytes WithSize(RecordBytes r, int size) {
  r.SizeOverride = size;
  return r.Build();
}
// Next is an offset from the record's own start, not from the start of the store: for an 18-byte
// record, 18 names the record right behind it.
Bytes WithNext(RecordBytes r, uint32_t next) {
  r.Next = next;
  return r.Build();
}

TEST(RecordValidity, TableOfCases) {
  RecordBytes good = HeaderRecord("Abc", 0, {1, 2, 3});  // 10 + 1 + 4 + 3 = 18 bytes
  RecordBytes unsigned_ = good;
  unsigned_.Signed = false;
  RecordBytes noFlags = good;
  // 0xFF is the erased state of the flags byte. It has NVAR_F_VALID set, so testing that bit alone
  // would take an unfinished record for a live one.
  noFlags.Flags = 0xFF;
  RecordBytes deleted = good;
  deleted.Flags = NVAR_F_ASCII_NAME;
  RecordBytes shortExt = good;
  shortExt.Flags |= NVAR_F_EXT_HEADER;
  shortExt.Ext = {0x00, 0x02, 0x00};  // ExtSize 2: smaller than its own two fields
  RecordBytes hugeExt = good;
  // Only the flag and the three extension bytes are added, giving 21 bytes, while ExtSize claims
  // 0xF0 = 240.
  hugeExt.Flags |= NVAR_F_EXT_HEADER;
  hugeExt.Ext = {0x00, 0xF0, 0x00};  // reaches back into the header
  Bytes badSumDeleted = ChecksummedRecord("Abc", {1, 2, 3}, false);
  badSumDeleted[9] &= static_cast<uint8_t>(~NVAR_F_VALID);

  // A header takes 10 bytes, so 11 is the smallest size accepted, and 0xFFFF is what an erased
  // size field reads as. Links are programmed from the low byte up: 0xFFFFFF becomes 0xFFFF12,
  // then 0xFF0012, then 0x000012. Until bit 23 is clear the link counts as absent, which must not
  // make the record invalid.
  const std::vector<ValidityCase> cases = {
      {"complete header record", good.Build(), 0x100, true},
      {"signature still erased", unsigned_.Build(), 0x100, false},
      {"flags never completed", noFlags.Build(), 0x100, false},
      {"deleted record stays valid", deleted.Build(), 0x100, true},
      {"size 10", WithSize(good, 10), 0x100, false},
      {"size 11", DataRecord({7}).Build(), 0x100, true},
      {"size 0xFFFF", WithSize(good, 0xFFFF), 0x100, false},
      {"size one past FreePtr", good.Build(), 17, false},
      {"size ends exactly at FreePtr", good.Build(), 18, true},
      {"next smaller than size", WithNext(good, 17), 0x100, false},
      {"next equal to size", WithNext(good, 18), 0x100, true},
      {"next reaches FreePtr", WithNext(good, 0x100), 0x100, true},
      // A link past the last record ends the chain at this record, which stays valid: its
      // validity must not change when a later write moves FreePtr over the place it names.
      {"next past FreePtr", WithNext(good, 0x101), 0x100, true},
      {"next far past FreePtr", WithNext(good, 0x7FFFFF), 0x100, true},
      {"torn link: one byte landed", WithNext(good, 0xFFFF12), 0x100, true},
      {"torn link: two bytes landed", WithNext(good, 0xFF0012), 0x100, true},
      // A link whose last step (clearing bit 23) has not landed names no successor yet.
      {"pending link: all but bit 23", WithNext(good, 0x800012), 0x100, true},
      {"pending link: top byte partly", WithNext(good, 0xDA0012), 0x100, true},
      {"checksum good", ChecksummedRecord("Abc", {1, 2, 3}, true), 0x100, true},
      {"checksum bad on a live record", ChecksummedRecord("Abc", {1, 2, 3}, false), 0x100, false},
      {"checksum bad on a deleted record", badSumDeleted, 0x100, true},
      {"extension shorter than its fields", shortExt.Build(), 0x100, false},
      {"extension larger than the record body", hugeExt.Build(), 0x100, false},
  };
  for (const ValidityCase& c : cases) {
    MemStore m(0x200);
    m.Lay({c.Record});
    InitStore(&m.Store);
    // FreePtr is placed by hand after InitStore, so each case picks the bound its record is
    // measured against: 17 cuts an 18-byte record by one byte, 18 just holds it.
    m.Store.FreePtr = m.Store.Base + c.FreeEnd;
    EXPECT_EQ(IsValidRecord(m.At(0), &m.Store), c.Valid) << c.What;
  }
}

// 0xFFFF means an erased size field, so 0xFFFE is the largest size a record can have. The image of
// 0x10100 bytes leaves room behind it, so the store's end does not decide the result.
TEST(RecordValidity, LargestRecordSize) {
  MemStore m(0x10100);
  RecordBytes big = DataRecord(Bytes(0xFFFE - 10, 0x5A));
  m.Lay({big.Build()});
  InitStore(&m.Store);
  EXPECT_TRUE(IsValidRecord(m.At(0), &m.Store));
  EXPECT_EQ(RecordSize(m.At(0)), 0xFFFE);
}

TEST(RecordChecksum, RecordsBuiltElsewhere) {
  // Bytes as another producer wrote them: checksum in the middle of a longer extension.
  Bytes r = {'N', 'V', 'A', 'R', 0x16, 0x00, 0xFF, 0xFF, 0xFF, 0x93,  // live, ascii, ext
             0x00, 'D', 'e', 'f', 0x00, 0xAB, 0xCD, 0x01, 0x00, 0x00, 0x05, 0x00};
  // The checksum byte at 18 is still 0 in the array, so it needs no clearing before the sum. The
  // extension is the last five bytes, 17 to 21, with its flags at 17.
  uint8_t sum = static_cast<uint8_t>(r[4] + r[5] + r[9]);
  for (size_t i = 10; i < r.size(); ++i) sum = static_cast<uint8_t>(sum + r[i]);
  r[18] = static_cast<uint8_t>(0x100 - sum);  // producer's checksum byte inside the payload
  EXPECT_EQ(RecordChecksum(reinterpret_cast<NvarRecord*>(r.data())), 0);
  // Signature and Next are outside the sum: programming Next later keeps the record valid.
  WriteLe24(&r[6], 0x16);
  EXPECT_EQ(RecordChecksum(reinterpret_cast<NvarRecord*>(r.data())), 0);
  // Changing 'D' (0x44) to 'X' (0x58) raises the sum by 0x14, so it no longer comes out 0.
  r[11] = 'X';
  EXPECT_NE(RecordChecksum(reinterpret_cast<NvarRecord*>(r.data())), 0);
  // Without NVAR_X_CHECKSUM there is nothing to check.
  r[r.size() - 5] = 0x00;
  // The changed name byte is still there and the bytes now add up to 0x13, so a result of 0 can
  // only mean that the sum was not judged.
  EXPECT_EQ(RecordChecksum(reinterpret_cast<NvarRecord*>(r.data())), 0);
}

// A walk can pass a bad record only if its size field gives a believable step. Without one there
// is no way to find the next record, so the walk ends even though C lies intact behind.
TEST(RecordWalk, StepsOverPlausibleInvalidRecordsAndStopsAtImplausibleOnes) {
  Bytes a = HeaderRecord("A", 0, {1}).Build();
  RecordBytes cut = HeaderRecord("B", 0, {2});
  cut.Signed = false;  // a write cut before its signature
  Bytes c = HeaderRecord("C", 0, {3}).Build();
  struct Case {
    const char* What;
    Bytes Middle;
    bool ReachesC;
  } cases[] = {
      {"erased signature, programmed size", cut.Build(), true},
      {"size field 0xFFFF", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
      {"size field below 11", WithSize(cut, 5), false},
      {"size past FreePtr", WithSize(cut, 0x1F0), false},
  };
  for (const Case& k : cases) {
    MemStore m(0x200);
    // Pad the middle entry to a plausible 13 bytes when the case keeps its real size.
    m.Lay({a, k.Middle, c});
    InitStore(&m.Store);
    m.Store.FreePtr = m.Store.Base + 0x100;
    NvarRecord* next = NextRecord(m.At(0), &m.Store);
    if (k.ReachesC) {
      // A and the unsigned record take 14 bytes each, so C is found at 28: the invalid record
      // lends its size for the step but is not returned itself.
      EXPECT_EQ(next, m.At(a.size() + k.Middle.size())) << k.What;
    } else {
      EXPECT_EQ(next, nullptr) << k.What;
    }
  }
}

TEST(RecordWalk, NextVariableSkipsDeletedAndDataOnlyRecords) {
  RecordBytes dead = HeaderRecord("Dead", 0, {1});
  dead.Flags &= static_cast<uint8_t>(~NVAR_F_VALID);
  Bytes a = HeaderRecord("A", 0, {1}).Build();
  Bytes d = dead.Build();
  // No record links to this one, so it belongs to no variable, yet its size still has to be
  // stepped over.
  Bytes orphan = DataRecord({9}).Build();
  Bytes b = HeaderRecord("B", 0, {2}).Build();
  MemStore m(0x200);
  m.Lay({a, d, orphan, b}, {kVendorA});
  m.Open();
  EXPECT_EQ(FirstVariable(&m.Store), m.At(0));
  // A deleted record is still a valid one, so the plain record walk returns it; leaving it out is
  // the job of NextVariable.
  EXPECT_EQ(NextRecord(m.At(0), &m.Store), m.At(a.size()));
  // The sizes are 14, 17 and 11, so B starts at 42.
  EXPECT_EQ(NextVariable(m.At(0), &m.Store), m.At(a.size() + d.size() + orphan.size()));
  EXPECT_EQ(NextVariable(NextVariable(m.At(0), &m.Store), &m.Store), nullptr);
}

TEST(RecordWalk, FirstRecordMovesToFirstLiveVariable) {
  // Slot 3 lies above the single GUID laid in the table, so the count of 4 expected below can only
  // come from this record's index, 3 + 1.
  RecordBytes dead = HeaderRecord("Dead", 3, {1});
  dead.Flags &= static_cast<uint8_t>(~NVAR_F_VALID);
  Bytes d = dead.Build();
  Bytes live = HeaderRecord("Live", 0, {2}).Build();
  MemStore m(0x200, STORE_NV, 0x20);
  m.Lay({d, live}, {kVendorA});
  m.Open();
  // Offsets given to At count from the start of the image, so the 0x20 header bytes are included:
  // 0x20 + 17 = 49.
  EXPECT_EQ(m.Store.FirstRecord, m.At(0x20 + d.size()));
  // The deleted record before it still owns GUID slot 3: new GUIDs go above it.
  EXPECT_EQ(m.Store.GuidCount, 4);
  EXPECT_EQ(m.Used(), 0x20 + d.size() + live.size());
}

TEST(RecordWalk, BadChecksumOnFirstRecordHidesOnlyThatRecord) {
  Bytes bad = ChecksummedRecord("Bad", {1}, false);
  Bytes live = HeaderRecord("Live", 0, {2}).Build();
  MemStore m(0x200);
  m.Lay({bad, live}, {kVendorA});
  m.Open();
  Bytes value;
  EXPECT_FALSE(ReadValue(&m.Store, U("Bad"), kVendorA, &value));
  ASSERT_TRUE(ReadValue(&m.Store, U("Live"), kVendorA, &value));
  EXPECT_EQ(value, Bytes{2});
  // The rejected record's 20 bytes stay counted as used, together with the 17 of the live one.
  EXPECT_EQ(m.Used(), bad.size() + live.size());
}

TEST(RecordWalk, EmptyAndReadOnlyImages) {
  MemStore empty(0x100, STORE_NV, 0x10);
  empty.Open();
  EXPECT_EQ(empty.Used(), 0x10u);
  EXPECT_EQ(empty.Store.GuidCount, 0);
  // With no GUID stored, the table top stands one 16-byte GUID below the image's end, at 0xF0.
  EXPECT_EQ(empty.Store.GuidTableTop, empty.Image.data() + 0x100 - 16);
  EXPECT_EQ(FirstVariable(&empty.Store), nullptr);
  EXPECT_TRUE(IsStoreTailClean(&empty.Store));

  MemStore readOnly(0x100, kDefaultsStoreFlags);
  readOnly.Store.Ops = nullptr;
  InitStore(&readOnly.Store);
  // Without write operations, InitStore leaves the free pointer at the image's end, so the whole
  // image counts as used.
  EXPECT_EQ(readOnly.Used(), 0x100u);
  EXPECT_EQ(readOnly.Store.GuidCount, 0);
}

TEST(RecordWalk, IncompleteRecordAfterTheLastIsSteppedOverOnce) {
  Bytes a = HeaderRecord("A", 0, {1}).Build();
  RecordBytes cut = HeaderRecord("Cut", 0, {1, 2, 3, 4});
  cut.Signed = false;
  Bytes c = cut.Build();
  MemStore m(0x200);
  m.Lay({a, c}, {kVendorA});
  m.Open();
  // The cut record's 19 bytes count as used although it never became valid: 14 + 19 = 33. Its
  // bytes are already programmed, so the next record has to start behind them.
  EXPECT_EQ(m.Used(), a.size() + c.size());
  EXPECT_EQ(m.Store.LastWriteSize, a.size() + c.size());
  EXPECT_TRUE(IsStoreTailClean(&m.Store));
}

TEST(RecordChain, CurrentValueIsTheLastValidRecord) {
  RecordBytes h = HeaderRecord("V", 0, {1});  // 10 + 1 + 2 + 1 = 14
  h.Next = 14;
  RecordBytes d1 = DataRecord({2});
  // Links are relative to the record holding them: the header at 0 names 14, and this record, at
  // 14, reaches the third at 14 + 11 = 25.
  d1.Next = 11;
  RecordBytes d2 = DataRecord({3});
  struct Case {
    const char* What;
    bool SecondSigned;
    uint32_t SecondNextFromFirst;
    uint8_t Expected;
  } cases[] = {
      {"three-record chain", true, 11, 3},
      {"successor signature not written", false, 11, 2},
      {"successor link points into the middle of a record", true, 12, 2},
      // Past the last record (and past the erased free space that follows it).
      {"successor link points into the free space", true, 0x40, 2},
      {"successor link points past the image", true, 0x7FFFFF, 2},
  };
  // The header's link to the first data record is good in each case and only the step to the
  // second varies, so a failed step must fall back to 2 and not to the header's 1. A link of 12
  // lands on 26, one byte into the third record; 0x40 lands on 78, beyond the 36 bytes in use.
  for (const Case& k : cases) {
    RecordBytes first = d1;
    first.Next = k.SecondNextFromFirst;
    RecordBytes second = d2;
    second.Signed = k.SecondSigned;
    MemStore m(0x200);
    m.Lay({h.Build(), first.Build(), second.Build()}, {kVendorA});
    m.Open();
    Bytes value;
    ASSERT_TRUE(ReadValue(&m.Store, U("V"), kVendorA, &value)) << k.What;
    EXPECT_EQ(value, Bytes{k.Expected}) << k.What;
  }
}

TEST(RecordChain, TornLinkKeepsThePreviousValue) {
  // Both values still have bit 23 set, so neither counts as a link.
  for (uint32_t torn : {0xFFFF0Fu, 0xFF000Fu}) {
    RecordBytes h = HeaderRecord("V", 0, {1});  // 14 bytes
    h.Next = torn;
    MemStore m(0x200);
    m.Lay({h.Build(), DataRecord({2}).Build()}, {kVendorA});
    m.Open();
    EXPECT_EQ(LastInChain(m.At(0), &m.Store), m.At(0));
    EXPECT_FALSE(HasSuccessorLink(m.At(0)));
    Bytes value;
    ASSERT_TRUE(ReadValue(&m.Store, U("V"), kVendorA, &value));
    EXPECT_EQ(value, Bytes{1});
    // The data record cannot be reached by a read, but its 11 bytes after the 14 of the header
    // still count as used.
    EXPECT_EQ(m.Used(), 25u);
  }
}

// Lying directly behind the header is not enough: a read follows links only, and this header has
// none.
TEST(RecordChain, UnlinkedDataRecordIsNeverReached) {
  MemStore m(0x200);
  m.Lay({HeaderRecord("V", 0, {1}).Build(), DataRecord({2}).Build()}, {kVendorA});
  m.Open();
  Bytes value;
  ASSERT_TRUE(ReadValue(&m.Store, U("V"), kVendorA, &value));
  EXPECT_EQ(value, Bytes{1});
}

// Here the link itself is complete, and it is the unsigned target that ends the chain at the
// header.
TEST(RecordChain, HeaderWhoseSuccessorIsInvalidKeepsItsOwnValue) {
  RecordBytes h = HeaderRecord("V", 0, {5, 6});  // 15 bytes
  h.Next = 15;
  RecordBytes cut = DataRecord({7});
  cut.Signed = false;
  MemStore m(0x200);
  m.Lay({h.Build(), cut.Build()}, {kVendorA});
  m.Open();
  EXPECT_EQ(LastInChain(m.At(0), &m.Store), m.At(0));
  Bytes value;
  ASSERT_TRUE(ReadValue(&m.Store, U("V"), kVendorA, &value));
  EXPECT_EQ(value, (Bytes{5, 6}));
}

TEST(RecordMatch, NamesAndGuids) {
  RecordBytes latin = HeaderRecord("\xE9t\xE9", 0, {1});  // single-byte 0xE9
  RecordBytes wide;
  wide.Flags = NVAR_F_VALID;
  wide.GuidField = {1};
  // U+0100 does not fit in a single byte, so this name needs the two-byte form: two characters and
  // the terminator, 6 bytes.
  wide.Name = Ucs2Name(u"\u0100x");
  wide.Data = {2};
  RecordBytes inl;
  inl.Flags = NVAR_F_VALID | NVAR_F_ASCII_NAME | NVAR_F_GUID_INLINE;
  // The full 16-byte GUID stands where the one-byte table index would be, so matching this record
  // does not go through the area's table.
  inl.GuidField = GuidBytes(kVendorB);
  inl.Name = AsciiName("In");
  inl.Data = {};
  RecordBytes unterminated = HeaderRecord("Zz", 0, {});
  unterminated.Name = {'Z', 'z'};  // no terminator before the record ends
  Bytes l = latin.Build(), w = wide.Build(), i = inl.Build(), u = unterminated.Build();
  MemStore m(0x200);
  m.Lay({l, w, i, u}, {kVendorA, kVendorB});
  m.Open();
  UINTN size = 0;
  EXPECT_TRUE(RecordMatches(m.At(0), u"\u00E9t\u00E9", &kVendorA, &m.Store, &size));
  EXPECT_EQ(size, 4u);
  // A name that is only the start of the stored one, or that runs past it, must fail; the
  // comparison has to include the terminator on both sides.
  EXPECT_FALSE(RecordMatches(m.At(0), u"\u00E9t", &kVendorA, &m.Store, nullptr));
  EXPECT_FALSE(RecordMatches(m.At(0), u"\u00E9t\u00E9s", &kVendorA, &m.Store, nullptr));
  EXPECT_FALSE(RecordMatches(m.At(0), u"\u00E9t\u00E9", &kVendorB, &m.Store, nullptr));
  EXPECT_TRUE(RecordMatches(m.At(l.size()), u"\u0100x", &kVendorB, &m.Store, &size));
  EXPECT_EQ(size, 6u);
  EXPECT_TRUE(RecordMatches(m.At(l.size() + w.size()), u"In", &kVendorB, &m.Store, nullptr));
  // Without a terminator inside the record the name size is 0 and nothing matches, rather than the
  // comparison running on into the bytes that follow.
  EXPECT_FALSE(RecordMatches(m.At(l.size() + w.size() + i.size()), u"Zz", &kVendorA, &m.Store,
                             nullptr));
  EXPECT_EQ(StoredNameSize(m.At(l.size() + w.size() + i.size())), 0u);
  // An empty value is still a value.
  UINTN dataSize = 1;
  uint8_t buffer[1];
  // The size is the buffer's capacity going in and the value's length coming out, so it must drop
  // from 1 to 0.
  EXPECT_EQ(ReadFromStore(u"In", &kVendorB, nullptr, &dataSize, buffer, &m.Store, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(dataSize, 0u);
}

TEST(RecordMatch, SameVariableAcrossImages) {
  MemStore a(0x200), b(0x200), v(0x200, 0);
  a.Lay({HeaderRecord("Same", 0, {1}).Build()}, {kVendorA});
  // The GUIDs are laid in the opposite order to the first store, so kVendorA is slot 1 here.
  // Comparing slot numbers instead of the GUIDs would pick the wrong "Same" record.
  b.Lay({HeaderRecord("Other", 0, {1}).Build(), HeaderRecord("Same", 1, {2}).Build(),
         HeaderRecord("Same", 0, {3}).Build()},
        {kVendorB, kVendorA});
  RecordBytes wide;
  wide.Flags = NVAR_F_VALID;
  wide.GuidField = {0};
  wide.Name = Ucs2Name(u"Same");
  wide.Data = {4};
  v.Lay({HeaderRecord("Same", 0, {5}).Build(), wide.Build()}, {kVendorA});
  a.Open();
  b.Open();
  v.Open();
  NvarRecord* inA = a.At(0);
  NvarRecord* sameInB = b.At(18);       // "Other" record: 10 + 1 + 6 + 1
  NvarRecord* otherGuidInB = b.At(35);  // "Same" record: 10 + 1 + 5 + 1
  EXPECT_TRUE(SameVariable(inA, &a.Store, sameInB, &b.Store)) << "same GUID through other slots";
  EXPECT_FALSE(SameVariable(inA, &a.Store, otherGuidInB, &b.Store)) << "different GUID";
  EXPECT_FALSE(SameVariable(inA, &a.Store, b.At(0), &b.Store)) << "different name";
  EXPECT_FALSE(SameVariable(inA, &a.Store, v.At(0), &v.Store)) << "non-volatile vs volatile";
  MemStore nv(0x200);
  nv.Image = v.Image;
  // Assigning the vector may move its buffer, so Base is pointed at the current one before the
  // store is opened.
  nv.Store.Base = nv.Image.data();
  nv.Open();
  // The bytes are those of the volatile store just refused, so the store's kind alone made the
  // difference.
  EXPECT_TRUE(SameVariable(inA, &a.Store, nv.At(0), &nv.Store));
  // The name reads the same in both records, but the stored forms differ, and that is enough to
  // make them different variables.
  EXPECT_FALSE(SameVariable(inA, &a.Store, nv.At(17), &nv.Store)) << "single-byte vs UCS-2 form";
}

TEST(RecordData, AttributesAndMalformedLayouts) {
  RecordBytes auth = HeaderRecord("Auth", 0, {1, 2},
                                  NVAR_F_VALID | NVAR_F_ASCII_NAME | NVAR_F_RUNTIME |
                                      NVAR_F_HW_ERROR | NVAR_F_AUTH_WRITE | NVAR_F_EXT_HEADER);
  auth.Ext = Bytes(43, 0);
  auth.Ext[0] = 0x20;  // time-based
  // The last two bytes of the extension, 41 and 42, hold its size, 43.
  auth.Ext[41] = 43;
  RecordBytes overlap = HeaderRecord("Ov", 0, {1});
  overlap.Flags |= NVAR_F_EXT_HEADER;
  // The record has 18 bytes with the name at 11 to 13. An extension of 6 would start at 12, inside
  // the name, so the read below finds no variable.
  overlap.Ext = {0x00, 0x06, 0x00};  // claims the name's bytes as well
  Bytes a = auth.Build(), o = overlap.Build(), d = DataRecord({1}).Build();
  MemStore m(0x200);
  m.Lay({a, o, d}, {kVendorA});
  m.Open();
  UINT32 attributes = 0;
  ASSERT_EQ(GetRecordAttributes(m.At(0), &m.Store, &attributes), EFI_SUCCESS);
  // Non-volatile and boot-service access have no flag among those set in the record; they are
  // reported all the same.
  EXPECT_EQ(attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                            EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                            EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS);
  Bytes value;
  ASSERT_TRUE(ReadValue(&m.Store, U("Auth"), kVendorA, &value));
  // The 43 extension bytes behind the data are not part of the value.
  EXPECT_EQ(value, (Bytes{1, 2}));
  EXPECT_EQ(GetRecordAttributes(m.At(a.size() + o.size()), &m.Store, &attributes),
            EFI_INVALID_PARAMETER);
  UINTN size = 16;
  uint8_t buffer[16];
  EXPECT_EQ(ReadFromStore(u"Ov", &kVendorA, nullptr, &size, buffer, &m.Store, nullptr),
            EFI_NOT_FOUND);
}

// Builds an erased image with just the volume header fields the tests need: signature at 0x28,
// header length at 0x30, extended header offset at 0x34. The extended header's size follows its
// 16-byte GUID.
Bytes FvImage(uint16_t headerLength, uint16_t extOffset, uint32_t extSize, bool signature = true) {
  Bytes image(0x400, 0xFF);
  if (signature) std::memcpy(&image[0x28], "_FVH", 4);
  WriteLe16(&image[0x30], headerLength);
  WriteLe16(&image[0x34], extOffset);
  if (extOffset != 0) WriteLe32(&image[extOffset + 0x10], extSize);
  return image;
}

// A length of 0 means the header was refused. An extended header moves the end to its offset plus
// its size, rounded up to 8: 72 + 20 = 92 gives 96, and 212 + 160 = 372 gives 376. The refused
// cases sit one step outside the accepted offsets 72 to 212 and sizes 20 to 160.
TEST(AreaHeader, VolumeHeaderLength) {
  struct Case {
    const char* What;
    Bytes Image;
    UINTN Length;
  } cases[] = {
      {"plain header", FvImage(72, 0, 0), 72},
      {"extended header, rounded up", FvImage(72, 72, 20), 96},
      {"largest extended header", FvImage(72, 212, 160), 376},
      {"extended header offset 213", FvImage(72, 213, 20), 0},
      {"extended header offset 71", FvImage(72, 71, 20), 0},
      {"extended header size 19", FvImage(72, 72, 19), 0},
      {"extended header size 161", FvImage(72, 72, 161), 0},
      {"header length 71", FvImage(71, 0, 0), 0},
      {"header length 73", FvImage(73, 0, 0), 0},
      {"no signature", FvImage(72, 0, 0, false), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VolumeHeaderLength(c.Image.data(), c.Image.size()), c.Length) << c.What;
  }
  Bytes small = FvImage(72, 0, 0);
  // The 24-byte file header behind the volume header must fit as well: 72 + 24 = 96.
  EXPECT_EQ(VolumeHeaderLength(small.data(), 95), 0u) << "file header cut off";
  EXPECT_EQ(VolumeHeaderLength(small.data(), 96), 72u);
}

TEST(AreaHeader, AreaStateIsTheComplementOfTheStoredByte) {
  Bytes image = FvImage(72, 0, 0);
  // The complement of an erased 0xFF would be 0, so 0x20 is a value of its own for an area without
  // a state.
  EXPECT_EQ(AreaState(image.data(), image.size()), 0x20) << "erased state byte";
  const std::pair<uint8_t, uint8_t> states[] = {{0xF0, 0x0F}, {0xFC, 0x03}, {0xE0, 0x1F}, {0xF8, 0x07}};
  for (auto [stored, state] : states) {
    // The state is the last byte of the 24-byte file header that follows the 72-byte volume
    // header.
    image[72 + 23] = stored;
    EXPECT_EQ(AreaState(image.data(), image.size()), state);
  }
  Bytes none = FvImage(72, 0, 0, false);
  none[72 + 23] = 0xF0;
  // The stored 0xF0 would read as 0x0F, a usable state, but without the volume signature it is not
  // consulted.
  EXPECT_EQ(AreaState(none.data(), none.size()), 0x20);
  // The three accepted states have bit 0x04 set and bit 0x20 clear; 0x03 lacks the first and 0x2F
  // has the second.
  EXPECT_TRUE(IsUsableAreaState(0x0F));
  EXPECT_TRUE(IsUsableAreaState(0x1F));
  EXPECT_TRUE(IsUsableAreaState(0x07));
  EXPECT_FALSE(IsUsableAreaState(0x03));
  EXPECT_FALSE(IsUsableAreaState(0x2F));
  EXPECT_FALSE(IsUsableAreaState(0x20));
}

}  // namespace
