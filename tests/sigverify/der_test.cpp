// DER elements, OIDs, AlgorithmIdentifier and times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sigverify/asn1_time.h"
#include "sigverify/der_reader.h"
#include "sigverify/oid.h"
#include "tests/sigverify/asn1_test_support.h"

using namespace asn1test;

namespace {

// Appends `contentSize` filler bytes to a header given by value. The count must match what the
// header's length octets state: 04 81 80 with 128 gives an element of 131 bytes.
Bytes WithContent(Bytes header, size_t contentSize) {
  header.resize(header.size() + contentSize, 0xAB);
  return header;
}

// One input and the fields expected from it. `Length` counts the content only, not the identifier
// and length octets. The numbers of a failing row are filler, since the loop leaves such a row
// before comparing them.
struct ElementCase {
  const char* What;
  Bytes Input;
  bool Ok;
  uint8_t Class;
  uint8_t Constructed;
  uint32_t Tag;
  uint32_t Length;
};

TEST(DerElement, HeadersAndLengths) {
  // The identifier octet splits into class (two bits), constructed flag (one bit) and tag (five
  // bits): 0xBF is class 2, constructed, with all five tag bits set, so the tag follows in groups
  // of seven bits. After 0x1F, the octets 81 00 give 1 * 128 + 0 = 128. In the row beyond 32 bits,
  // 9F FF FF FF 7F carries 5 + 28 = 33 significant bits.
  const std::vector<ElementCase> cases = {
      {"short length", {0x02, 0x01, 0x05}, true, 0, 0, 2, 1},
      {"0x81 0x80 is 128", WithContent({0x04, 0x81, 0x80}, 128), true, 0, 0, 4, 128},
      {"two length octets", WithContent({0x04, 0x82, 0x01, 0x00}, 256), true, 0, 0, 4, 256},
      {"four length octets", {0x04, 0x84, 0x00, 0x00, 0x00, 0x01, 0xAA}, true, 0, 0, 4, 1},
      {"five length octets fail", {0x04, 0x85, 0, 0, 0, 0, 1, 0xAA}, false, 0, 0, 0, 0},
      {"0xFF length fails", {0x04, 0xFF, 0x00}, false, 0, 0, 0, 0},
      {"0x80 reads as length 0", {0x04, 0x80}, true, 0, 0, 4, 0},
      {"end-of-contents octets are no element", {0x00, 0x00}, false, 0, 0, 0, 0},
      {"universal tag 0 with content is no element", {0x00, 0x01, 0xAA}, false, 0, 0, 0, 0},
      {"content past the end", {0x04, 0x02, 0xAA}, false, 0, 0, 0, 0},
      {"length octets cut off", {0x04, 0x82, 0x01}, false, 0, 0, 0, 0},
      {"no length octet", {0x04}, false, 0, 0, 0, 0},
      {"nothing at all", {}, false, 0, 0, 0, 0},
      {"constructed SEQUENCE", {0x30, 0x00}, true, 0, 1, 16, 0},
      {"context [0] constructed", {0xA0, 0x00}, true, 2, 1, 0, 0},
      {"private class", {0xC1, 0x00}, true, 3, 0, 1, 0},
      {"application class", {0x41, 0x00}, true, 1, 0, 1, 0},
      {"high tag 128", {0x1F, 0x81, 0x00, 0x00}, true, 0, 0, 128, 0},
      {"high tag 31 context", {0xBF, 0x1F, 0x00}, true, 2, 1, 31, 0},
      {"high tag cut off", {0x1F, 0x81}, false, 0, 0, 0, 0},
      {"high tag beyond 32 bits", {0x1F, 0x9F, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}, false, 0, 0, 0, 0},
      {"BOOLEAN 0xFF", {0x01, 0x01, 0xFF}, true, 0, 0, 1, 1},
      {"BOOLEAN 0x00", {0x01, 0x01, 0x00}, true, 0, 0, 1, 1},
      {"BOOLEAN 0x01 fails", {0x01, 0x01, 0x01}, false, 0, 0, 0, 0},
      {"BOOLEAN of two bytes fails", {0x01, 0x02, 0x00, 0x00}, false, 0, 0, 0, 0},
      {"empty BOOLEAN fails", {0x01, 0x00}, false, 0, 0, 0, 0},
      {"context [1] is no BOOLEAN", {0x81, 0x01, 0x01}, true, 2, 0, 1, 1},
  };
  for (const ElementCase& c : cases) {
    SCOPED_TRACE(c.What);
    // Exactly sized heap copy, so reading one byte too far is caught.
    std::unique_ptr<uint8_t[]> heap(new uint8_t[c.Input.size() ? c.Input.size() : 1]);
    std::copy(c.Input.begin(), c.Input.end(), heap.get());
    DerElement e;
    // The size passed is the row's own, so the empty row passes 0 although one byte was allocated
    // for it.
    int rc = ReadDerElement(heap.get(), c.Input.size(), &e);
    // A fatal check, because the field comparisons below mean nothing when the result is not the
    // expected one.
    ASSERT_EQ(rc, c.Ok ? 0 : -1);
    if (!c.Ok) {
      // A refused element must come back with a null `Content`, so a caller cannot go on with
      // content from an earlier read.
      EXPECT_EQ(e.Content, nullptr);
      continue;
    }
    EXPECT_EQ(e.Identifier, c.Input[0]);
    EXPECT_EQ(e.Class, c.Class);
    EXPECT_EQ(e.Constructed, c.Constructed);
    EXPECT_EQ(e.Tag, c.Tag);
    EXPECT_EQ(e.Length, c.Length);
    // In a passing row the element fills the input exactly, so header and content together must
    // account for every byte: 04 84 00 00 00 01 AA is six header bytes plus one of content.
    EXPECT_EQ(DerElementEnd(&e), heap.get() + c.Input.size());
  }
}

TEST(DerElement, LengthIsCheckedAgainstTheAvailableBytesOnly) {
  // A five-byte element (two of header, three of content) followed by one byte that does not
  // belong to it.
  Bytes b = {0x04, 0x03, 1, 2, 3, 0xEE};
  DerElement e;
  EXPECT_EQ(ReadDerElement(b.data(), 5, &e), 0);
  // With four bytes available only two remain after the header, fewer than the stated three. The
  // read must fail even though the missing byte exists in memory, because only the size passed
  // counts.
  EXPECT_EQ(ReadDerElement(b.data(), 4, &e), -1);
  EXPECT_EQ(ReadDerElement(nullptr, 4, &e), -1);
}

TEST(DerCursor, ErrorIsStickyAndFinishWantsEveryByte) {
  // Three elements in a row, an INTEGER, an OCTET STRING and a NULL, which the cursors below walk
  // in this order.
  Bytes b = Cat({Int({1}), Octets({2, 3}), Null()});
  DerCursor c = DerCursorOver(b.data(), b.size());
  DerElement e;
  EXPECT_EQ(DerExpectUniversal(&c, DER_TAG_INTEGER, &e), 0);
  EXPECT_FALSE(DerAtEnd(&c));
  // This refusal also puts the cursor into its failed state, which the next checks rely on.
  // `DerFinish` is therefore no harmless query: it belongs after the last expected element, and
  // `DerAtEnd` is the way to ask without failing.
  EXPECT_EQ(DerFinish(&c), -1) << "bytes are left";
  // Once failed, a valid next element no longer reads.
  EXPECT_EQ(DerNext(&c, &e), -1);
  // `e` still held the INTEGER from the successful read above, so a null here shows that a failing
  // call clears its output.
  EXPECT_EQ(e.Content, nullptr);
  // Any universal element would match this question and a valid one comes next, so the answer can
  // only be false because the cursor has failed.
  EXPECT_FALSE(DerNextIs(&c, DER_CLASS_UNIVERSAL, DER_ANY_TAG));

  // A failed cursor is not revived. Each further case starts with a new one over the same bytes.
  c = DerCursorOver(b.data(), b.size());
  EXPECT_EQ(DerExpectUniversal(&c, DER_TAG_OCTET_STRING, &e), -1) << "wrong tag fails";
  EXPECT_TRUE(c.Failed);
  c = DerCursorOver(b.data(), b.size());
  EXPECT_EQ(DerExpect(&c, DER_CLASS_CONTEXT, DER_ANY_TAG, &e), -1) << "any tag, but the class counts";

  c = DerCursorOver(b.data(), b.size());
  EXPECT_EQ(DerNext(&c, &e), 0);
  EXPECT_TRUE(DerNextIs(&c, DER_CLASS_UNIVERSAL, DER_TAG_OCTET_STRING));
  // Peeking must not move the cursor: the `DerNext` after it still returns the OCTET STRING.
  EXPECT_EQ(DerPeek(&c, &e), 0);
  EXPECT_EQ(DerNext(&c, &e), 0);
  EXPECT_EQ(e.Tag, DER_TAG_OCTET_STRING);
  // The inner cursor is bounded by the content of the OCTET STRING and has its own failed state.
  // Its failure below leaves `c` usable, as the following read of the NULL shows.
  DerCursor inner = DerCursorInside(&e);
  DerElement x;
  EXPECT_EQ(DerNext(&inner, &x), -1) << "content 02 03 is a header running past its own end";
  EXPECT_EQ(DerExpect(&c, DER_CLASS_UNIVERSAL, DER_ANY_TAG, &e), 0);
  EXPECT_EQ(e.Tag, DER_TAG_NULL);
  EXPECT_EQ(DerFinish(&c), 0);
  // Reading at the end is an error like any other, so a loop over elements has to ask `DerAtEnd`
  // first.
  EXPECT_EQ(DerNext(&c, &e), -1) << "nothing left";
}

// `Content` holds the content octets alone, without tag and length, as `DecodeOid` takes them.
struct OidCase {
  const char* What;
  Bytes Content;
  bool Ok;
  std::vector<uint32_t> Arcs;
};

TEST(Oid, Decoding) {
  Bytes twentyArcs = OidContent({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
  // Appending 21 adds exactly one arc, because a value below 128 is a complete subidentifier in a
  // single octet.
  Bytes twentyOneArcs = twentyArcs;
  twentyOneArcs.push_back(21);
  // Each octet adds seven bits, and a set top bit means more follow: 86 48 is 6 * 128 + 72 = 840.
  // The first subidentifier holds two arcs, as first * 40 + second. From 80 on the first arc is 2,
  // so 88 37 is 8 * 128 + 55 = 1079, and 1079 - 80 = 999. The 32-bit limit lies between 8F FF FF
  // FF 7F, which is 2^32 - 1, and 90 80 80 80 00, which is 16 * 2^28 = 2^32.
  const std::vector<OidCase> cases = {
      {"sha256WithRSAEncryption", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}, true,
       {1, 2, 840, 113549, 1, 1, 11}},
      {"2.999.3 from first subidentifier 1079", {0x88, 0x37, 0x03}, true, {2, 999, 3}},
      {"0.0", {0x00}, true, {0, 0}},
      {"79 is 1.39", {0x4F}, true, {1, 39}},
      {"80 is 2.0", {0x50}, true, {2, 0}},
      {"20 arcs", twentyArcs, true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
      {"21 arcs fail", twentyOneArcs, false, {}},
      {"cut-off subidentifier", {0x2A, 0x86}, false, {}},
      {"largest 32-bit arc", {0x2A, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, true, {1, 2, 0xFFFFFFFFu}},
      {"arc of 2^32 fails", {0x2A, 0x90, 0x80, 0x80, 0x80, 0x00}, false, {}},
  };
  for (const OidCase& c : cases) {
    SCOPED_TRACE(c.What);
    ObjectIdentifier oid;
    ASSERT_EQ(DecodeOid(c.Content.data(), c.Content.size(), &oid), c.Ok ? 0 : -1);
    if (!c.Ok) {
      // The count must be 0 even when arcs were decoded before the error: in 2A 86 the first octet
      // alone is a valid 1.2.
      EXPECT_EQ(oid.Count, 0u);
      continue;
    }
    ASSERT_EQ(oid.Count, c.Arcs.size());
    // The slots beyond `Count` must be zero too, so the whole array is compared and not just the
    // arcs in use.
    for (size_t i = 0; i < OID_MAX_ARCS; ++i) EXPECT_EQ(oid.Arcs[i], i < c.Arcs.size() ? c.Arcs[i] : 0u);
  }
}

TEST(Oid, ElementMustBeANonEmptyUniversalOid) {
  ObjectIdentifier oid;
  const UINT8* end = nullptr;
  DerElement e;
  Bytes good = Oid({1, 3, 14, 3, 2, 26});
  ASSERT_EQ(ReadDerElement(good.data(), good.size(), &e), 0);
  EXPECT_EQ(ReadOidElement(&e, &end, &oid), 0);
  EXPECT_EQ(end, good.data() + good.size());
  EXPECT_TRUE(OidIs(&oid, KnownOid::Sha1));

  // 06 00 is a well-formed element, so the first read succeeds and the refusal has to come from
  // `ReadOidElement`.
  Bytes empty = {0x06, 0x00};
  ASSERT_EQ(ReadDerElement(empty.data(), empty.size(), &e), 0);
  EXPECT_EQ(ReadOidElement(&e, &end, &oid), -1);
  // 0x86 has the same tag number 6 as an OID but the context class, and its content 2A would
  // decode as 1.2. Only the check of the class can refuse it.
  Bytes context = {0x86, 0x01, 0x2A};
  ASSERT_EQ(ReadDerElement(context.data(), context.size(), &e), 0);
  EXPECT_EQ(ReadOidElement(&e, &end, &oid), -1);
}

// Builds an identifier directly from its arcs, without the decoder, so the matching tests do not
// depend on decoding. Unused slots stay zero, as after `DecodeOid`. The caller keeps the list
// within `OID_MAX_ARCS` entries.
ObjectIdentifier Arcs(std::initializer_list<uint32_t> arcs) {
  ObjectIdentifier oid = {};
  for (uint32_t arc : arcs) oid.Arcs[oid.Count++] = arc;
  return oid;
}

// Asks about one identifier and one table entry at a time, because an identifier can match several
// entries: 1.2.840.113549.2.5 is both `PkcsDigestFamily` and `Md5`.
struct KnownCase {
  ObjectIdentifier Oid;
  KnownOid Known;
  bool Expected;
};

TEST(Oid, RecognisedTableAndItsMatchingRules) {
  // Rows with an extra arc tell the two matching rules apart. `PkcsPrefix` and `KeyUsageExtension`
  // match as prefixes, so 2.5.29.15.7 still counts as key usage, while `Sha1`, `Sha256` and
  // `Pkcs7SignedData` refuse a longer identifier. One that is shorter than the entry does not
  // match even under the prefix rule, as 2.5.29 shows.
  const std::vector<KnownCase> cases = {
      {Arcs({1, 2, 840, 113549, 1}), KnownOid::PkcsPrefix, true},
      {Arcs({1, 2, 840, 113549, 1, 7, 2}), KnownOid::PkcsPrefix, true},
      {Arcs({1, 2, 840, 113549}), KnownOid::PkcsPrefix, false},
      {Arcs({1, 2, 840, 113549, 1, 7, 2}), KnownOid::Pkcs7SignedData, true},
      {Arcs({1, 2, 840, 113549, 1, 7, 2, 0}), KnownOid::Pkcs7SignedData, false},
      {Arcs({1, 2, 840, 113549, 1, 7, 1}), KnownOid::Pkcs7Data, true},
      {Arcs({1, 2, 840, 113549, 1, 9, 3}), KnownOid::ContentTypeAttribute, true},
      {Arcs({1, 2, 840, 113549, 1, 9, 4}), KnownOid::MessageDigestAttribute, true},
      {Arcs({1, 2, 840, 113549, 1, 9, 5}), KnownOid::SigningTimeAttribute, true},
      {Arcs({1, 2, 840, 113549, 1, 9, 16, 1, 4}), KnownOid::TimeStampTokenInfo, true},
      {Arcs({1, 2, 840, 113549, 1, 9, 16, 2, 12}), KnownOid::SigningCertificate, true},
      {Arcs({1, 2, 840, 113549, 2, 5}), KnownOid::PkcsDigestFamily, true},
      {Arcs({1, 2, 840, 113549, 2, 5}), KnownOid::Md5, true},
      {Arcs({1, 2, 840, 113549, 2, 2}), KnownOid::Md5, false},
      {Arcs({1, 3, 14, 3, 2, 26}), KnownOid::Sha1, true},
      {Arcs({1, 3, 14, 3, 2, 26, 1}), KnownOid::Sha1, false},
      {Arcs({2, 16, 840, 1, 101, 3, 4, 2, 1}), KnownOid::Sha256, true},
      {Arcs({2, 16, 840, 1, 101, 3, 4, 2, 2}), KnownOid::Sha384, true},
      {Arcs({2, 16, 840, 1, 101, 3, 4, 2, 3}), KnownOid::Sha512, true},
      {Arcs({2, 16, 840, 1, 101, 3, 4, 2, 1, 0}), KnownOid::Sha256, false},
      {Arcs({1, 3, 6, 1, 4, 1, 311, 2, 1, 4}), KnownOid::AuthenticodeIndirectData, true},
      {Arcs({1, 3, 6, 1, 4, 1, 311, 3, 3, 1}), KnownOid::Rfc3161CounterSignature, true},
      {Arcs({1, 3, 6, 1, 4, 1, 601, 10, 3, 1}), KnownOid::TimeStampPolicy, true},
      {Arcs({1, 3, 6, 1, 4, 1, 601, 10, 3, 2}), KnownOid::TimeStampPolicy, false},
      {Arcs({2, 5, 29, 15}), KnownOid::KeyUsageExtension, true},
      {Arcs({2, 5, 29, 15, 7}), KnownOid::KeyUsageExtension, true},
      {Arcs({2, 5, 29}), KnownOid::KeyUsageExtension, false},
      {Arcs({2, 5, 29, 19}), KnownOid::BasicConstraintsExtension, true},
      {Arcs({0, 9, 2342, 19200300, 100, 1, 25}), KnownOid::DomainComponent, true},
      {Arcs({1, 2, 840, 113549, 1, 9, 1}), KnownOid::EmailAddress, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(OidIs(&cases[i].Oid, cases[i].Known), cases[i].Expected) << "row " << i;
  }
}

TEST(Oid, Pkcs1AlgorithmsAndDigestCodes) {
  UINT32 x = 0;
  ObjectIdentifier sha256Rsa = Arcs({1, 2, 840, 113549, 1, 1, 11});
  EXPECT_TRUE(OidIsPkcs1Algorithm(&sha256Rsa, &x));
  EXPECT_EQ(x, PKCS1_SHA256_WITH_RSA);
  // The first seven arcs are those of the accepted identifier, so the extra 0 alone must make it
  // fail: this match is on the exact length.
  ObjectIdentifier eightArcs = Arcs({1, 2, 840, 113549, 1, 1, 11, 0});
  EXPECT_FALSE(OidIsPkcs1Algorithm(&eightArcs, &x));
  // Shares the first five arcs with the PKCS#1 algorithms and differs in the sixth, 7 instead of
  // 1.
  ObjectIdentifier pkcs7 = Arcs({1, 2, 840, 113549, 1, 7, 2});
  EXPECT_FALSE(OidIsPkcs1Algorithm(&pkcs7, &x));

  struct Row {
    ObjectIdentifier Oid;
    int Rc;
    UINT32 Code;
    UINT32 Size;
  };
  // MD5 is recognised but has no digest here: the call succeeds with `OID_DIGEST_NONE` and size 0.
  // A caller must look at the code as well as the return value. The last two rows, SHA-224 and an
  // RSA signature algorithm, are refused outright.
  const std::vector<Row> rows = {
      {Arcs({1, 3, 14, 3, 2, 26}), 0, OID_DIGEST_SHA1, 20},
      {Arcs({2, 16, 840, 1, 101, 3, 4, 2, 1}), 0, OID_DIGEST_SHA256, 32},
      {Arcs({2, 16, 840, 1, 101, 3, 4, 2, 2}), 0, OID_DIGEST_SHA384, 48},
      {Arcs({2, 16, 840, 1, 101, 3, 4, 2, 3}), 0, OID_DIGEST_SHA512, 64},
      {Arcs({1, 2, 840, 113549, 2, 5}), 0, OID_DIGEST_NONE, 0},
      {Arcs({2, 16, 840, 1, 101, 3, 4, 2, 4}), -1, 0, 0},
      {Arcs({1, 2, 840, 113549, 1, 1, 11}), -1, 0, 0},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    // No row expects a size of 77, so a call that reports success without writing the size is
    // caught. After a failure the outputs are not checked.
    UINT32 code = 77, size = 77;
    ASSERT_EQ(DigestCodeFromOid(&rows[i].Oid, &code, &size), rows[i].Rc) << "row " << i;
    if (rows[i].Rc == 0) {
      EXPECT_EQ(code, rows[i].Code) << "row " << i;
      EXPECT_EQ(size, rows[i].Size) << "row " << i;
    }
  }
}

TEST(AlgorithmIdentifier, SequenceWithAnOidFirst) {
  struct Row {
    const char* What;
    Bytes Input;
    bool Ok;
  };
  const std::vector<Row> rows = {
      {"OID and NULL", Seq({Oid({1, 2, 840, 113549, 1, 1, 11}), Null()}), true},
      {"OID alone", Seq({Oid({2, 16, 840, 1, 101, 3, 4, 2, 1})}), true},
      {"parameters are not examined", Seq({Oid({1, 2, 840, 113549, 1, 1, 10}), Seq({Int({1})})}), true},
      {"empty SEQUENCE", Seq({}), false},
      {"SET instead of SEQUENCE", Set({Oid({1, 3, 14, 3, 2, 26})}), false},
      {"INTEGER first", Seq({Int({1}), Oid({1, 3, 14, 3, 2, 26})}), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.What);
    // The NULL behind each input makes the end of the SEQUENCE differ from the end of the buffer,
    // so the position check below can tell whether the cursor stopped at the right place.
    Bytes input = Cat({r.Input, Null()});
    DerCursor c = DerCursorOver(input.data(), input.size());
    ObjectIdentifier oid;
    ASSERT_EQ(ReadAlgorithmIdentifier(&c, &oid), r.Ok ? 0 : -1);
    if (r.Ok) {
      EXPECT_GT(oid.Count, 0u);
      EXPECT_EQ(c.Pos, input.data() + r.Input.size()) << "moves past the whole SEQUENCE";
    } else {
      // The failure must stay in the cursor, so that a caller who reads on gets errors instead of
      // elements from an unclear position.
      EXPECT_TRUE(c.Failed);
    }
  }
}

// `Text` is the content of the time element and `Tag` decides how it is read. `Seconds` counts
// from the start of 1970 as an unsigned 32-bit number.
struct TimeCase {
  const char* Text;
  uint32_t Tag;
  bool Ok;
  uint32_t Seconds;
};

TEST(Asn1Time, UtcAndGeneralizedTime) {
  // Two-digit years from 50 belong to the 1900s and those below to the 2000s, so 49 is 2049 and 50
  // is 1950. Times before 1970 succeed with 0, so 0 can mean the epoch, an earlier time or a
  // wrapped one. Days are checked against 1 to 31 whatever the month, and any surplus runs into
  // the next month. A fraction of a second is dropped: 120000.5Z gives the same value as 120000Z.
  const std::vector<TimeCase> cases = {
      {"700101000000Z", DER_TAG_UTC_TIME, true, 0},
      {"491231235959Z", DER_TAG_UTC_TIME, true, 2524607999u},  // 2049-12-31 23:59:59
      {"500101000000Z", DER_TAG_UTC_TIME, true, 0},            // 1950: before 1970
      {"000229000000Z", DER_TAG_UTC_TIME, true, 951782400u},
      {"010230000000Z", DER_TAG_UTC_TIME, true, 983491200u},  // 30 February 2001 = 2 March
      {"990101000000Z", DER_TAG_UTC_TIME, true, 915148800u},
      {"380119031408Z", DER_TAG_UTC_TIME, true, 2147483648u},
      {"991301000000Z", DER_TAG_UTC_TIME, false, 0},  // month 13
      {"990100000000Z", DER_TAG_UTC_TIME, false, 0},  // day 0
      {"990132000000Z", DER_TAG_UTC_TIME, false, 0},  // day 32
      {"990101240000Z", DER_TAG_UTC_TIME, false, 0},
      {"990101006000Z", DER_TAG_UTC_TIME, false, 0},
      {"990101000060Z", DER_TAG_UTC_TIME, true, 915148860u},  // leap second
      {"990101000061Z", DER_TAG_UTC_TIME, false, 0},
      {"9901010000Z", DER_TAG_UTC_TIME, false, 0},     // no seconds
      {"990101000000+0100", DER_TAG_UTC_TIME, false, 0},
      {"9901010000000", DER_TAG_UTC_TIME, false, 0},   // no Z
      {"99010100000Z0", DER_TAG_UTC_TIME, false, 0},
      {"99 1 1000000Z", DER_TAG_UTC_TIME, true, 915148800u},  // leading blanks in a field
      {"990101000 0Zx", DER_TAG_UTC_TIME, false, 0},
      {"9901010000aZ", DER_TAG_UTC_TIME, false, 0},  // length 12
      {"99010100000aZ", DER_TAG_UTC_TIME, true, 915148800u},  // "0a" reads as 0
      {"20231115120000Z", DER_TAG_GENERALIZED_TIME, true, 1700049600u},
      {"20231115120000.5Z", DER_TAG_GENERALIZED_TIME, true, 1700049600u},
      {"20600101000000Z", DER_TAG_GENERALIZED_TIME, true, 2840140800u},
      {"21060207062816Z", DER_TAG_GENERALIZED_TIME, true, 0},  // 2^32 wraps to 0
      {"19000101000000Z", DER_TAG_GENERALIZED_TIME, true, 0},
      {"2023111512000Z", DER_TAG_GENERALIZED_TIME, false, 0},  // 14 characters
      {"20231115120000", DER_TAG_GENERALIZED_TIME, false, 0},
      {"20231315120000Z", DER_TAG_GENERALIZED_TIME, false, 0},
      {"231115120000Z", DER_TAG_OCTET_STRING, false, 0},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.Text);
    std::string text = c.Text;
    // The copy has no terminating zero, so a reader that looks for one instead of using the length
    // runs off the allocation.
    std::unique_ptr<uint8_t[]> heap(new uint8_t[text.size()]);
    std::copy(text.begin(), text.end(), heap.get());
    // No row expects 12345, so a successful call that leaves the output unwritten fails the
    // comparison.
    UINT32 seconds = 12345;
    ASSERT_EQ(ReadAsn1Time(heap.get(), text.size(), c.Tag, &seconds), c.Ok ? 0 : -1);
    if (c.Ok) EXPECT_EQ(seconds, c.Seconds);
  }
}

TEST(Asn1Time, ElementMustBeUniversal) {
  Bytes utc = Tlv(0x17, Str("000229000000Z"));
  // 0x17 and 0x97 share tag number 23, UTCTime, and differ only in the class bits. With identical
  // text, the class alone decides that the second is refused.
  Bytes context = Tlv(0x97, Str("000229000000Z"));
  DerElement e;
  UINT32 seconds = 0;
  ASSERT_EQ(ReadDerElement(utc.data(), utc.size(), &e), 0);
  EXPECT_EQ(ReadTimeElement(&e, &seconds), 0);
  EXPECT_EQ(seconds, 951782400u);
  ASSERT_EQ(ReadDerElement(context.data(), context.size(), &e), 0);
  EXPECT_EQ(ReadTimeElement(&e, &seconds), -1);
}

}  // namespace
