// The record writers: field order under failures at every step, the tail bookkeeping, and the
// rules of new records, updates and deletions.
#include <gtest/gtest.h>

#include <optional>

#include "tests/store/store_fixture.h"
#include "tests/support/attributes.h"

namespace {

const Bytes kEng = {0x65, 0x6E, 0x67};
const Bytes kFra = {0x66, 0x72, 0x61};

// A store over a NOR-like memory medium holding "Old" (vendor A) and optionally "Lang".
struct Fixture {
  MemStore M{0x800};
  FaultyOps Ops{M.Image.data()};

  explicit Fixture(bool withLang) {
    M.Store.Ops = &Ops.Ops;
    M.Open();
    EXPECT_EQ(Write(u"Old", kVendorA, kNvBs, {9, 9}), EFI_SUCCESS);
    if (withLang) EXPECT_EQ(Write(u"Lang", kVendorB, kNvBsRt, kEng), EFI_SUCCESS);
    Ops.ProgramCalls = 0;
    Ops.Programs.clear();
  }
  EFI_STATUS Write(const char16_t* name, const EFI_GUID& guid, UINT32 attributes, const Bytes& data) {
    return WriteNewRecord(&M.Store, {.Name = name,
                                     .Guid = &guid,
                                     .Attributes = attributes,
                                     .Data = data.data(),
                                     .DataSize = data.size()});
  }
  EFI_STATUS Update(const char16_t* name, const EFI_GUID& guid, UINT32 attributes,
                    const Bytes& data, const VariableAuthInfo* auth = nullptr) {
    UINTN nameSize = 0;
    NvarRecord* header = FindInStore(name, &guid, &M.Store, &nameSize);
    if (header == nullptr) return EFI_NOT_FOUND;
    return AppendDataRecord(&M.Store, M.Store.Ops,
                            {.Header = header,
                             .StoredNameSize = nameSize,
                             .ChainEnd = LastInChain(header, &M.Store),
                             .Attributes = attributes,
                             .Data = data.data(),
                             .DataSize = data.size(),
                             .AuthInfo = auth});
  }
  std::optional<Bytes> Read(const char16_t* name, const EFI_GUID& guid) {
    Bytes value;
    if (!ReadValue(&M.Store, name, guid, &value)) return std::nullopt;
    return value;
  }
};

int CountProgramCalls(bool withLang, bool update) {
  Fixture f(withLang);
  if (update) {
    EXPECT_EQ(f.Update(u"Lang", kVendorB, kNvBsRt, kFra), EFI_SUCCESS);
  } else {
    EXPECT_EQ(f.Write(u"Lang", kVendorB, kNvBsRt, kEng), EFI_SUCCESS);
  }
  return f.Ops.ProgramCalls;
}

// After a failure and after a restart, the store must keep serving: a write that the tail allows
// succeeds without programming a 0 bit back to 1, and every other variable keeps its value.
void ExpectStoreStillUsable(Fixture& f, const char* what) {
  EXPECT_EQ(f.Read(u"Old", kVendorA), Bytes({9, 9})) << what;
  if (IsStoreTailClean(&f.M.Store)) {
    f.Ops.FailAt = 0;
    EXPECT_EQ(f.Write(u"Next", kVendorA, kNvBs, {4}), EFI_SUCCESS) << what;
    EXPECT_FALSE(f.Ops.OneToZeroViolation) << what;
    EXPECT_EQ(f.Read(u"Next", kVendorA), Bytes{4}) << what;
  }
}

TEST(WriteNewRecordFaults, ReadersNeverSeeAHalfWrittenVariable) {
  constexpr UINT32 kTimeAuth = kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  struct Kind {
    const char* What;
    const EFI_GUID* Guid;
    UINT32 Attributes;
    bool NewSlot;
    int Calls;
  } kinds[] = {
      // header, GUID slot, index, five name characters, data, signature
      {"new GUID", &kVendorB, kNvBsRt, true, 10},
      // header, index, five name characters, data, signature
      {"known GUID", &kVendorA, kNvBsRt, false, 9},
      // and the extension: ExtFlags, Freshness, KeyDigest, ExtSize before the signature
      {"authenticated", &kVendorB, kTimeAuth, true, 14},
  };
  for (const Kind& kind : kinds) {
    {
      Fixture f(false);
      ASSERT_EQ(f.Write(u"Lang", *kind.Guid, kind.Attributes, kEng), EFI_SUCCESS) << kind.What;
      ASSERT_EQ(f.Ops.ProgramCalls, kind.Calls) << kind.What;
    }
    for (int step = 1; step <= kind.Calls; ++step) {
      for (size_t prefix : {size_t{0}, size_t{1}, size_t{5}, size_t{64}}) {
        Fixture f(false);
        std::string what = std::string(kind.What) + " step " + std::to_string(step) + " prefix " +
                           std::to_string(prefix);
        UINT8* freeBefore = f.M.Store.FreePtr;
        INT16 guidsBefore = f.M.Store.GuidCount;
        f.Ops.FailAt = step;
        f.Ops.PrefixBytes = prefix;
        ASSERT_EQ(f.Write(u"Lang", *kind.Guid, kind.Attributes, kEng), EFI_DEVICE_ERROR) << what;
        EXPECT_EQ(f.Ops.EndCalls, f.Ops.BeginCalls) << what;
        // Visible only when the signature itself reached the medium, and then complete.
        bool signatureLanded = step == kind.Calls && prefix >= 4;
        std::optional<Bytes> seen = f.Read(u"Lang", *kind.Guid);
        if (signatureLanded) {
          EXPECT_EQ(seen, kEng) << what;
        } else {
          EXPECT_FALSE(seen.has_value()) << what;
        }
        // The GUID slot counts as used once its programming was attempted.
        EXPECT_EQ(f.M.Store.GuidCount, guidsBefore + (kind.NewSlot && step >= 2 ? 1 : 0)) << what;
        // The header is programmed from its Size field on (its signature stays erased until
        // last). The tail stays clean only when nothing landed or the record is complete: a
        // failure under a half-written record sends the next write of the store to a rewrite.
        bool nothingProgrammed = step == 1 && prefix == 0;
        if (nothingProgrammed) {
          EXPECT_EQ(f.M.Store.FreePtr, freeBefore) << what << ": nothing programmed";
        }
        EXPECT_EQ(IsStoreTailClean(&f.M.Store), nothingProgrammed || signatureLanded) << what;
        ExpectStoreStillUsable(f, what.c_str());

        // After a restart the same holds.
        Fixture restarted(false);
        restarted.M.Image = f.M.Image;
        restarted.Ops.FailAt = 0;
        restarted.M.Open();
        EXPECT_EQ(restarted.Read(u"Lang", *kind.Guid).has_value(), signatureLanded) << what;
        ExpectStoreStillUsable(restarted, (what + " after restart").c_str());
      }
    }
  }
}

TEST(AppendDataRecordFaults, OldValueStaysUntilTheLink) {
  const int calls = CountProgramCalls(true, true);
  // header, data, signature, the link with its pending bit still set, the link's top byte
  ASSERT_EQ(calls, 5);
  const int pendingLink = calls - 1;
  for (int step = 1; step <= calls; ++step) {
    // The pending link: nothing, one, two or all three of its bytes landed; its top byte:
    // nothing or all of it.
    std::vector<size_t> prefixes = step == pendingLink ? std::vector<size_t>{0, 1, 2, 3}
                                   : step == calls     ? std::vector<size_t>{0, 1}
                                                       : std::vector<size_t>{0, 1, 5, 64};
    for (size_t prefix : prefixes) {
      Fixture f(true);
      std::string what = "step " + std::to_string(step) + " prefix " + std::to_string(prefix);
      UINT8* freeBefore = f.M.Store.FreePtr;
      f.Ops.FailAt = step;
      f.Ops.PrefixBytes = prefix;
      ASSERT_EQ(f.Update(u"Lang", kVendorB, kNvBsRt, kFra), EFI_DEVICE_ERROR) << what;
      EXPECT_EQ(f.Ops.EndCalls, f.Ops.BeginCalls) << what;
      bool linked = step == calls && prefix >= 1;
      EXPECT_EQ(f.Read(u"Lang", kVendorB), linked ? kFra : kEng) << what;
      // A complete record whose link is missing (the signature landed, the link did not).
      bool unlinked = step == pendingLink || (step == calls && prefix < 1) ||
                      (step == pendingLink - 1 && prefix >= 4);
      // Clean only when nothing landed or the update took effect (see above).
      bool nothingProgrammed = step == 1 && prefix == 0;
      EXPECT_EQ(IsStoreTailClean(&f.M.Store), nothingProgrammed || linked) << what;
      if (unlinked) {
        EXPECT_EQ(f.M.Store.FreePtr, freeBefore) << what << ": FreePtr stays on the orphan";
        EXPECT_EQ(f.M.Store.LastWriteSize, 13) << what;
      }
      ExpectStoreStillUsable(f, what.c_str());

      Fixture restarted(false);
      restarted.M.Image = f.M.Image;
      restarted.M.Open();
      EXPECT_EQ(restarted.Read(u"Lang", kVendorB), linked ? kFra : kEng) << what;
      if (unlinked) {
        // The orphan is skipped: FreePtr lands after it and the tail is clean again.
        EXPECT_EQ(restarted.M.Used(), static_cast<size_t>(freeBefore - f.M.Store.Base) + 13) << what;
        EXPECT_TRUE(IsStoreTailClean(&restarted.M.Store)) << what;
      }
      ExpectStoreStillUsable(restarted, (what + " after restart").c_str());
    }
  }
}

TEST(WriterFaults, RefusedBeginAccessWritesNothing) {
  Fixture f(true);
  Bytes before = f.M.Image;
  UINT8* freeBefore = f.M.Store.FreePtr;
  f.Ops.RefuseBegin = true;
  EXPECT_EQ(f.Write(u"New", kVendorA, kNvBs, {1}), EFI_DEVICE_ERROR);
  EXPECT_EQ(f.Update(u"Lang", kVendorB, kNvBsRt, kFra), EFI_DEVICE_ERROR);
  NvarRecord* lang = FindInStore(u"Lang", &kVendorB, &f.M.Store, nullptr);
  EXPECT_EQ(MarkRecordDeleted(&f.M.Store, lang), EFI_DEVICE_ERROR);
  EXPECT_EQ(f.Ops.ProgramCalls, 0);
  EXPECT_EQ(f.M.Image, before);
  EXPECT_EQ(f.M.Store.FreePtr, freeBefore);
  EXPECT_TRUE(IsStoreTailClean(&f.M.Store));
}

TEST(WriterFaults, FailedDeleteKeepsTheVariable) {
  Fixture f(true);
  f.Ops.FailAt = 1;
  NvarRecord* lang = FindInStore(u"Lang", &kVendorB, &f.M.Store, nullptr);
  EXPECT_EQ(MarkRecordDeleted(&f.M.Store, lang), EFI_DEVICE_ERROR);
  EXPECT_EQ(f.Read(u"Lang", kVendorB), kEng);
}

TEST(AppendDataRecord, SameValueAppendWriteAndAttributeRules) {
  Fixture f(true);
  UINT8* freeBefore = f.M.Store.FreePtr;
  EXPECT_EQ(f.Update(u"Lang", kVendorB, kNvBsRt, kEng), EFI_SUCCESS);
  EXPECT_EQ(f.Ops.ProgramCalls, 0);
  EXPECT_EQ(f.M.Store.FreePtr, freeBefore);

  EXPECT_EQ(f.Update(u"Lang", kVendorB, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, kFra), EFI_SUCCESS);
  EXPECT_EQ(f.Read(u"Lang", kVendorB), (Bytes{0x65, 0x6E, 0x67, 0x66, 0x72, 0x61}));
  // Appending the same bytes again still appends.
  EXPECT_EQ(f.Update(u"Lang", kVendorB, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, {}), EFI_SUCCESS);
  EXPECT_EQ(f.Read(u"Lang", kVendorB)->size(), 6u);

  struct Case {
    const char* What;
    UINT32 Attributes;
  } cases[] = {
      {"runtime dropped", kNvBs},
      {"non-volatile dropped", EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS},
      {"hardware error added", kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD},
      {"time-based authentication added", kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS},
      {"count-based authentication added", kNvBsRt | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS},
  };
  for (const Case& c : cases) {
    Bytes before = f.M.Image;
    EXPECT_EQ(f.Update(u"Lang", kVendorB, c.Attributes, kFra), EFI_INVALID_PARAMETER) << c.What;
    EXPECT_EQ(f.M.Image, before) << c.What;
  }
}

TEST(AppendDataRecord, ChainEndThatCannotBeLinkedAgainAsksForARewrite) {
  Fixture f(true);
  NvarRecord* lang = FindInStore(u"Lang", &kVendorB, &f.M.Store, nullptr);
  // A link already programmed towards a record that never became valid.
  WriteLe24(lang->Next, static_cast<UINT32>(f.M.Store.FreePtr - reinterpret_cast<UINT8*>(lang)));
  f.M.Store.FreePtr += 11;
  UINTN nameSize = 0;
  ASSERT_EQ(FindInStore(u"Lang", &kVendorB, &f.M.Store, &nameSize), lang);
  EXPECT_EQ(AppendDataRecord(&f.M.Store, f.M.Store.Ops,
                             {.Header = lang,
                              .StoredNameSize = nameSize,
                              .ChainEnd = lang,
                              .Attributes = kNvBsRt,
                              .Data = kFra.data(),
                              .DataSize = 3}),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(f.Ops.ProgramCalls, 0);
}

// Bit 23 of a link marks it as still being programmed, so no link reaches 8 MiB or farther.
TEST(AppendDataRecord, LinkOf8MiBOrMoreIsRefused) {
  MemStore m(0x800200);
  m.Open();
  ASSERT_EQ(
      WriteNewRecord(
          &m.Store,
          {.Name = u"Far", .Guid = &kVendorA, .Attributes = kNvBs, .Data = "x", .DataSize = 1}),
      EFI_SUCCESS);
  NvarRecord* far = m.At(0);
  const DataRecordRequest update = {.Header = far,
                                    .StoredNameSize = 4,
                                    .ChainEnd = far,
                                    .Attributes = kNvBs,
                                    .Data = "y",
                                    .DataSize = 1};
  m.Store.FreePtr = m.Store.Base + 0x800000;  // as if the records between were all there
  EXPECT_EQ(AppendDataRecord(&m.Store, m.Store.Ops, update), EFI_OUT_OF_RESOURCES);
  m.Store.FreePtr = m.Store.Base + 0x7FFFFF;
  EXPECT_EQ(AppendDataRecord(&m.Store, m.Store.Ops, update), EFI_SUCCESS);
  EXPECT_EQ(RecordNext(far), 0x7FFFFFu);
}

TEST(WriteNewRecord, GuidTableHoldsAtMost256Guids) {
  MemStore m(0x8000);
  m.Open();
  for (uint32_t i = 0; i < 257; ++i) {
    EFI_GUID g = MakeGuid(100 + i);
    char16_t name[] = u"V000";
    name[1] = u'0' + i / 100;
    name[2] = u'0' + i / 10 % 10;
    name[3] = u'0' + i % 10;
    NvarRecord* at = reinterpret_cast<NvarRecord*>(m.Store.FreePtr);
    ASSERT_EQ(
        WriteNewRecord(&m.Store,
                       {.Name = name, .Guid = &g, .Attributes = kNvBs, .Data = "d", .DataSize = 1}),
        EFI_SUCCESS);
    if (i < 256) {
      EXPECT_EQ(RecordFlags(at) & NVAR_F_GUID_INLINE, 0) << i;
      EXPECT_EQ(reinterpret_cast<UINT8*>(at)[10], i) << i;
    } else {
      EXPECT_NE(RecordFlags(at) & NVAR_F_GUID_INLINE, 0);
      EXPECT_EQ(Bytes(reinterpret_cast<UINT8*>(at) + 10, reinterpret_cast<UINT8*>(at) + 26),
                GuidBytes(g));
    }
    EXPECT_TRUE(FindInStore(name, &g, &m.Store, nullptr) == at);
  }
  EXPECT_EQ(m.Store.GuidCount, 256);
  // A known GUID keeps using its index.
  EFI_GUID known = MakeGuid(100 + 7);
  NvarRecord* at = reinterpret_cast<NvarRecord*>(m.Store.FreePtr);
  ASSERT_EQ(
      WriteNewRecord(
          &m.Store,
          {.Name = u"Again", .Guid = &known, .Attributes = kNvBs, .Data = "d", .DataSize = 1}),
      EFI_SUCCESS);
  EXPECT_EQ(RecordFlags(at) & NVAR_F_GUID_INLINE, 0);
  EXPECT_EQ(reinterpret_cast<UINT8*>(at)[10], 7);
  // A restart counts the same table.
  m.Open();
  EXPECT_EQ(m.Store.GuidCount, 256);
  EXPECT_TRUE(IsStoreTailClean(&m.Store));
}

TEST(WriteNewRecord, SizeLimitsAndSpaceRule) {
  {
    MemStore m(0x10200);
    m.Open();
    // 10 + index 1 + "X\0" 2 = 13 bytes around the data.
    Bytes data(0xFFFE - 13, 0x11);
    Bytes tooBig(0xFFFE - 12, 0x11);
    EXPECT_EQ(WriteNewRecord(&m.Store, {.Name = u"X",
                                        .Guid = &kVendorA,
                                        .Attributes = kNvBs,
                                        .Data = tooBig.data(),
                                        .DataSize = tooBig.size()}),
              EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(m.Used(), 0u);
    EXPECT_EQ(m.Store.GuidCount, 0);
    ASSERT_EQ(WriteNewRecord(&m.Store, {.Name = u"X",
                                        .Guid = &kVendorA,
                                        .Attributes = kNvBs,
                                        .Data = data.data(),
                                        .DataSize = data.size()}),
              EFI_SUCCESS);
    EXPECT_EQ(RecordSize(m.At(0)), 0xFFFE);
    Bytes value;
    ASSERT_TRUE(ReadValue(&m.Store, U("X"), kVendorA, &value));
    EXPECT_EQ(value, data);
  }
  {
    // 0x100 bytes: records may use up to 0x100 - 16 x (slots + 1) - 10. A first record with a new
    // GUID also needs its slot: 0x100 - 16 - 16 - 10 = 214 bytes.
    MemStore m(0x100);
    m.Open();
    Bytes over(214 - 13 + 1, 0), exact(214 - 13, 0);
    EXPECT_EQ(WriteNewRecord(&m.Store, {.Name = u"X",
                                        .Guid = &kVendorA,
                                        .Attributes = kNvBs,
                                        .Data = over.data(),
                                        .DataSize = over.size()}),
              EFI_OUT_OF_RESOURCES);
    ASSERT_EQ(WriteNewRecord(&m.Store, {.Name = u"X",
                                        .Guid = &kVendorA,
                                        .Attributes = kNvBs,
                                        .Data = exact.data(),
                                        .DataSize = exact.size()}),
              EFI_SUCCESS);
    EXPECT_EQ(m.Used(), 214u);
    EXPECT_TRUE(IsStoreTailClean(&m.Store));
    EXPECT_FALSE(RecordFits(&m.Store, 1, false));
  }
}

TEST(WriteNewRecord, ReadOnlyStoreRefusesWrites) {
  MemStore m(0x200, kDefaultsStoreFlags);
  m.Lay({HeaderRecord("D", 0, {1}).Build()}, {kVendorA});
  m.Store.Ops = nullptr;
  InitStore(&m.Store);
  EXPECT_EQ(WriteNewRecord(
                &m.Store,
                {.Name = u"N", .Guid = &kVendorA, .Attributes = kNvBs, .Data = "x", .DataSize = 1}),
            EFI_UNSUPPORTED);
  EXPECT_EQ(MarkRecordDeleted(&m.Store, m.At(0)), EFI_UNSUPPORTED);
}

TEST(WriteNewRecord, NameFormsTemplatePrefixAndAuthentication) {
  MemStore m(0x800);
  m.Open();
  // UCS-2 name when one character is above 0xFF; single-byte for 0x80..0xFF.
  NvarRecord* wide = reinterpret_cast<NvarRecord*>(m.Store.FreePtr);
  ASSERT_EQ(
      WriteNewRecord(
          &m.Store,
          {.Name = u"A\u0100", .Guid = &kVendorA, .Attributes = kNvBs, .Data = "w", .DataSize = 1}),
      EFI_SUCCESS);
  EXPECT_EQ(RecordFlags(wide) & NVAR_F_ASCII_NAME, 0);
  EXPECT_EQ(RecordSize(wide), 10 + 1 + 6 + 1);
  NvarRecord* latin = reinterpret_cast<NvarRecord*>(m.Store.FreePtr);
  ASSERT_EQ(WriteNewRecord(&m.Store, {.Name = u"\u00E9\u00FF",
                                      .Guid = &kVendorA,
                                      .Attributes = kNvBs,
                                      .Data = nullptr,
                                      .DataSize = 0}),
            EFI_SUCCESS);
  EXPECT_NE(RecordFlags(latin) & NVAR_F_ASCII_NAME, 0);
  EXPECT_EQ(RecordSize(latin), 10 + 1 + 3);
  EXPECT_EQ(FindInStore(u"\u00E9\u00FF", &kVendorA, &m.Store, nullptr), latin);

  // A copy keeps the inline GUID form of its template; prefix comes before the data.
  RecordBytes inl;
  inl.Flags = NVAR_F_VALID | NVAR_F_ASCII_NAME | NVAR_F_GUID_INLINE;
  inl.GuidField = GuidBytes(kVendorB);
  inl.Name = AsciiName("T");
  Bytes templ = inl.Build();
  NvarRecord* copy = reinterpret_cast<NvarRecord*>(m.Store.FreePtr);
  ASSERT_EQ(WriteNewRecord(&m.Store, {.Name = u"T",
                                      .Guid = &kVendorB,
                                      .Attributes = kNvBs,
                                      .Data = "cd",
                                      .DataSize = 2,
                                      .Template = reinterpret_cast<NvarRecord*>(templ.data()),
                                      .Prefix = "ab",
                                      .PrefixSize = 2}),
            EFI_SUCCESS);
  EXPECT_NE(RecordFlags(copy) & NVAR_F_GUID_INLINE, 0);
  Bytes value;
  ASSERT_TRUE(ReadValue(&m.Store, U("T"), kVendorB, &value));
  EXPECT_EQ(value, (Bytes{'a', 'b', 'c', 'd'}));

  // Authenticated: 43-byte extension on the header, 11 bytes on updates.
  VariableAuthInfo auth{};
  auth.Freshness = 0x0102030405060708ull;
  for (int i = 0; i < 32; ++i) auth.KeyDigest[i] = static_cast<UINT8>(0xC0 + i);
  const UINT32 attributes = kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  NvarRecord* header = reinterpret_cast<NvarRecord*>(m.Store.FreePtr);
  ASSERT_EQ(WriteNewRecord(&m.Store, {.Name = u"db",
                                      .Guid = &kVendorA,
                                      .Attributes = attributes,
                                      .Data = "k1",
                                      .DataSize = 2,
                                      .AuthInfo = &auth}),
            EFI_SUCCESS);
  const UINT8* h = reinterpret_cast<const UINT8*>(header);
  ASSERT_EQ(RecordSize(header), 10 + 1 + 3 + 2 + 43);
  EXPECT_EQ(RecordFlags(header), NVAR_F_VALID | NVAR_F_ASCII_NAME | NVAR_F_RUNTIME |
                                     NVAR_F_AUTH_WRITE | NVAR_F_EXT_HEADER);
  EXPECT_EQ(h[16], 0x20);                               // ExtFlags
  EXPECT_EQ(ReadLe64(h + 17), auth.Freshness);          // Freshness
  EXPECT_EQ(Bytes(h + 25, h + 57), Bytes(auth.KeyDigest, auth.KeyDigest + 32));
  EXPECT_EQ(ReadLe16(h + 57), 43);                      // ExtSize
  UINT32 read = 0;
  ASSERT_TRUE(ReadValue(&m.Store, U("db"), kVendorA, &value, &read));
  EXPECT_EQ(value, (Bytes{'k', '1'}));
  EXPECT_EQ(read, attributes);

  VariableAuthInfo next = auth;
  next.Freshness = 0x1111;
  UINTN nameSize = 3;
  NvarRecord* update = reinterpret_cast<NvarRecord*>(m.Store.FreePtr);
  ASSERT_EQ(AppendDataRecord(&m.Store, m.Store.Ops,
                             {.Header = header,
                              .StoredNameSize = nameSize,
                              .ChainEnd = header,
                              .Attributes = attributes,
                              .Data = "k2",
                              .DataSize = 2,
                              .AuthInfo = &next}),
            EFI_SUCCESS);
  const UINT8* u = reinterpret_cast<const UINT8*>(update);
  ASSERT_EQ(RecordSize(update), 10 + 2 + 11);
  EXPECT_EQ(RecordFlags(update), 0xD8);
  EXPECT_EQ(u[12], 0x00);
  EXPECT_EQ(ReadLe64(u + 13), 0x1111u);
  EXPECT_EQ(ReadLe16(u + 21), 11);
  ASSERT_TRUE(ReadValue(&m.Store, U("db"), kVendorA, &value));
  EXPECT_EQ(value, (Bytes{'k', '2'}));

  VariableAuthInfo info{};
  GetAuthInfo(header, &m.Store, &info);
  EXPECT_EQ(info.AuthAttributes,
            EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS);
  EXPECT_EQ(info.Freshness, 0x1111u);
  EXPECT_EQ(Bytes(info.KeyDigest, info.KeyDigest + 32), Bytes(auth.KeyDigest, auth.KeyDigest + 32));
}

TEST(StoreTail, CleanOnlyWhenTheNextWriteCanStartAtFreePtr) {
  struct Case {
    const char* What;
    void (*Spoil)(MemStore&);
    bool Clean;
  } cases[] = {
      {"fresh after a write", [](MemStore&) {}, true},
      {"byte programmed at FreePtr", [](MemStore& m) { m.Store.FreePtr[2] = 0x00; }, false},
      {"size programmed after FreePtr", [](MemStore& m) { m.Store.FreePtr[5] = 0x00; }, false},
      {"next GUID slot programmed",
       [](MemStore& m) { GuidSlotAddress(&m.Store, m.Store.GuidCount)[3] = 0; }, false},
      {"last write size names no record", [](MemStore& m) { m.Store.LastWriteSize = 5; }, false},
      {"last write size unknown", [](MemStore& m) { m.Store.LastWriteSize = 0; }, true},
  };
  for (const Case& c : cases) {
    MemStore m(0x200);
    m.Open();
    ASSERT_EQ(
        WriteNewRecord(
            &m.Store,
            {.Name = u"A", .Guid = &kVendorA, .Attributes = kNvBs, .Data = "a", .DataSize = 1}),
        EFI_SUCCESS);
    c.Spoil(m);
    EXPECT_EQ(IsStoreTailClean(&m.Store), c.Clean) << c.What;
  }
}

TEST(RecoverFreePointer, FollowsHowFarTheWriterGot) {
  MemStore m(0x200);
  m.Open();
  ASSERT_EQ(WriteNewRecord(
                &m.Store,
                {.Name = u"A", .Guid = &kVendorA, .Attributes = kNvBs, .Data = "a", .DataSize = 1}),
            EFI_SUCCESS);
  UINT8* free = m.Store.FreePtr;
  VariableStore saved = m.Store;
  // Nothing programmed up to the position: no change.
  RecoverFreePointer(&m.Store, free + 8, 20, reinterpret_cast<NvarRecord*>(free));
  EXPECT_EQ(m.Store.FreePtr, free);
  EXPECT_EQ(m.Store.LastWriteSize, saved.LastWriteSize);
  // A stray programmed byte: FreePtr moves onto it and the tail is no longer clean.
  free[6] = 0x12;
  RecoverFreePointer(&m.Store, free + 8, 20, reinterpret_cast<NvarRecord*>(free));
  EXPECT_EQ(m.Store.FreePtr, free + 6);
  EXPECT_EQ(m.Store.LastWriteSize, 20);
  EXPECT_FALSE(IsStoreTailClean(&m.Store));
}

}  // namespace
