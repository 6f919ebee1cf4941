// X.501 Name reading, comparison and printing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sigverify/x501_name.h"
#include "tests/sigverify/asn1_test_support.h"

using namespace asn1test;

namespace {

// Builds DER-encoded X.501 Names from small encoder helpers, reads them into DistinguishedName
// structures and checks the stored entries, the comparison results and the printed text. A reading
// test passes its bytes through Read, which returns 0 or -1 as ReadName does; the printing test
// sends the resulting name on to Printed. Attribute values take memory from the test's pool, so
// the pool has to outlive the names read with it. Where one DistinguishedName is read into
// repeatedly, the checks also show that nothing of the previous Name stays behind.
Bytes NameOf(std::initializer_list<Bytes> rdns) { return Seq(rdns); }

const Bytes kEmailType = Oid({1, 2, 840, 113549, 1, 9, 1});
const Bytes kDcType = Oid({0, 9, 2342, 19200300, 100, 1, 25});

// The heap copy is freed on return, so the values that tests look at afterwards cannot point into
// the encoding. On success the end pointer must land exactly on the last byte plus one; on failure
// it is not checked.
int Read(WorkPool* pool, const Bytes& encoding, DistinguishedName* name) {
  // Exactly sized heap copy: a read past the end is caught.
  std::unique_ptr<uint8_t[]> heap(new uint8_t[encoding.size()]);
  std::copy(encoding.begin(), encoding.end(), heap.get());
  const UINT8* end = nullptr;
  int rc = ReadName(pool, heap.get(), encoding.size(), name, &end);
  if (rc == 0) EXPECT_EQ(end, heap.get() + encoding.size());
  return rc;
}

// Size must be at least 1: the returned string stops at the first NUL, and the buffer starts as
// all 'X', so only PrintName can supply that terminator. Size 0 is tested on a raw buffer instead.
std::string Printed(const DistinguishedName& name, size_t size) {
  std::vector<CHAR8> buffer(size, 'X');
  PrintName(&name, buffer.data(), size);
  return std::string(buffer.data());
}

TEST(NameRead, AttributesInEncodingOrder) {
  TestPool pool;
  Bytes encoding = NameOf({Rdn(kDcType, Tlv(0x16, Str("example"))),
                           Rdn(Oid({2, 5, 4, 6}), Printable("US")),
                           Rdn(Oid({2, 5, 4, 8}), Utf8("State")),
                           Rdn(Oid({2, 5, 4, 7}), Utf8("Town")),
                           Rdn(Oid({2, 5, 4, 10}), Utf8("Org")),
                           Rdn(Oid({2, 5, 4, 11}), Utf8("Unit")),
                           Rdn(Oid({2, 5, 4, 5}), Printable("serial-skipped")),
                           Rdn(kEmailType, Tlv(0x16, Str("a@example.com"))),
                           CommonName("Name")});
  DistinguishedName name;
  ASSERT_EQ(Read(pool, encoding, &name), 0);
  const std::vector<std::pair<UINT32, std::string>> expected = {
      {NAME_ATTR_DOMAIN_COMPONENT, "example"}, {NAME_ATTR_COUNTRY, "US"},
      {NAME_ATTR_STATE, "State"},              {NAME_ATTR_LOCALITY, "Town"},
      {NAME_ATTR_ORGANIZATION, "Org"},         {NAME_ATTR_ORGANIZATIONAL_UNIT, "Unit"},
      {NAME_ATTR_COMMON_NAME, "Name"}};
  // ASSERT rather than EXPECT, because the loop below indexes Entries up to the expected count and
  // must not run on a shorter result.
  ASSERT_EQ(name.EntryCount, expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(name.Entries[i].AttributeCode, expected[i].first);
    EXPECT_STREQ(name.Entries[i].Value, expected[i].second.c_str());
  }
  EXPECT_STREQ(name.Email, "a@example.com");
  EXPECT_EQ(Printed(name, 256),
            "DC=example, C=US, ST=State, L=Town, O=Org, OU=Unit, CN=Name/emailAddress=a@example.com");
}

TEST(NameRead, ValueCopies) {
  TestPool pool;
  // The same object is read into three times without being reset, so the zero count and the null
  // Email further down show that ReadName clears old results itself.
  DistinguishedName name;
  // BMPString 00 41 00 42 is stored as "AB"; an empty value is an empty string.
  ASSERT_EQ(Read(pool, NameOf({Rdn(Oid({2, 5, 4, 3}), Tlv(0x1E, {0x00, 0x41, 0x00, 0x42})),
                               Rdn(Oid({2, 5, 4, 10}), Utf8(""))}),
                 &name),
            0);
  ASSERT_EQ(name.EntryCount, 2u);
  EXPECT_STREQ(name.Entries[0].Value, "AB");
  EXPECT_STREQ(name.Entries[1].Value, "");
  // A later emailAddress replaces the earlier one; the copy is byte-exact.
  ASSERT_EQ(Read(pool, NameOf({Rdn(kEmailType, Tlv(0x16, Str("first@x"))),
                               Rdn(kEmailType, Tlv(0x16, Str("second@x")))}),
                 &name),
            0);
  EXPECT_EQ(name.EntryCount, 0u);
  EXPECT_STREQ(name.Email, "second@x");
  // An empty Name is a Name.
  ASSERT_EQ(Read(pool, NameOf({}), &name), 0);
  EXPECT_EQ(name.EntryCount, 0u);
  EXPECT_EQ(name.Email, nullptr);
}

TEST(NameRead, TwentyEntriesFitTwentyOneDoNot) {
  TestPool pool;
  Bytes twenty;
  // The RDNs are joined without an outer SEQUENCE, so that the cases below can append further RDNs
  // before Tlv(0x30, ...) wraps them.
  for (int i = 0; i < 20; ++i) twenty = Cat({twenty, CommonName("cn" + std::to_string(i))});
  DistinguishedName name;
  ASSERT_EQ(Read(pool, Tlv(0x30, twenty), &name), 0);
  EXPECT_EQ(name.EntryCount, 20u);
  EXPECT_STREQ(name.Entries[19].Value, "cn19");
  // Skipped attributes and emailAddress do not count.
  ASSERT_EQ(Read(pool, Tlv(0x30, Cat({twenty, Rdn(Oid({2, 5, 4, 5}), Utf8("x")),
                                     Rdn(kEmailType, Utf8("e@x"))})),
                 &name),
            0);
  // The successful read just above left 20 entries and the address e@x in name, so the two checks
  // that follow prove clearing on failure and not merely a fresh object.
  EXPECT_EQ(Read(pool, Tlv(0x30, Cat({twenty, CommonName("one too many")})), &name), -1);
  EXPECT_EQ(name.EntryCount, 0u) << "a failed Name leaves nothing half-read";
  EXPECT_EQ(name.Email, nullptr);
}

TEST(NameRead, MultiValuedRdnKeepsItsFirstAttribute) {
  TestPool pool;
  DistinguishedName name;
  // First means first in the encoding. Sorted by their bytes, the common name would lead (its OID
  // ends in 03, the unit's in 0B), but the entry kept is the unit.
  Bytes rdn = Set({Seq({Oid({2, 5, 4, 11}), Utf8("Unit")}), Seq({Oid({2, 5, 4, 3}), Utf8("Name")})});
  ASSERT_EQ(Read(pool, NameOf({rdn}), &name), 0);
  ASSERT_EQ(name.EntryCount, 1u);
  EXPECT_EQ(name.Entries[0].AttributeCode, NAME_ATTR_ORGANIZATIONAL_UNIT);
}

TEST(NameRead, StructuralViolationsFailTheWholeName) {
  TestPool pool;
  struct Row {
    const char* What;
    Bytes Input;
  };
  // Each row breaks one thing in an otherwise plain Name. In the overrun row, the SET holds three
  // bytes, 30 05 06: its inner SEQUENCE claims five content bytes where one is left. In the last
  // row, a lone 00 follows a well-formed RDN, so having read a good entry does not rescue the
  // Name.
  const std::vector<Row> rows = {
      {"SET instead of SEQUENCE", Set({CommonName("x")})},
      {"RDN that is a SEQUENCE", NameOf({Seq({Seq({Oid({2, 5, 4, 3}), Utf8("x")})})})},
      {"empty RDN", NameOf({Set({})})},
      {"attribute that is a SET", NameOf({Set({Set({Oid({2, 5, 4, 3}), Utf8("x")})})})},
      {"attribute without value", NameOf({Set({Seq({Oid({2, 5, 4, 3})})})})},
      {"attribute with a trailing element",
       NameOf({Set({Seq({Oid({2, 5, 4, 3}), Utf8("x"), Utf8("y")})})})},
      {"value of context class", NameOf({Set({Seq({Oid({2, 5, 4, 3}), Tlv(0x80, Str("x"))})})})},
      {"type that is no OID", NameOf({Set({Seq({Int({1}), Utf8("x")})})})},
      {"empty OID", NameOf({Set({Seq({Bytes{0x06, 0x00}, Utf8("x")})})})},
      {"RDN content running past its end", NameOf({Bytes{0x31, 0x03, 0x30, 0x05, 0x06}})},
      {"garbage after the RDNs", Tlv(0x30, Cat({CommonName("x"), Bytes{0x00}}))},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.What);
    DistinguishedName name;
    EXPECT_EQ(Read(pool, r.Input, &name), -1);
  }
}

TEST(NameRead, EveryTruncationFails) {
  TestPool pool;
  Bytes encoding = NameOf({Rdn(Oid({2, 5, 4, 6}), Printable("US")), CommonName("Name"),
                           Rdn(kEmailType, Utf8("e@x"))});
  // n stops one short of the full size. The outer SEQUENCE header still announces the full length,
  // so every prefix has to be refused, including the empty one.
  for (size_t n = 0; n < encoding.size(); ++n) {
    std::unique_ptr<uint8_t[]> heap(new uint8_t[n ? n : 1]);
    std::copy(encoding.begin(), encoding.begin() + n, heap.get());
    DistinguishedName name;
    EXPECT_EQ(ReadName(pool, heap.get(), n, &name, nullptr), -1) << n;
  }
}

TEST(NameRead, ExhaustedPoolFailsTheName) {
  TestPool pool;
  // Take every unit the pool has.
  while (PoolAllocate(pool, POOL_UNIT_SIZE) != nullptr) {
  }
  DistinguishedName name;
  // An entry's value and an email address both need pool memory, so either one fails once the pool
  // is drained.
  EXPECT_EQ(Read(pool, NameOf({CommonName("x")}), &name), -1);
  EXPECT_EQ(Read(pool, NameOf({Rdn(kEmailType, Utf8("e@x"))}), &name), -1);
  EXPECT_EQ(Read(pool, NameOf({Rdn(Oid({2, 5, 4, 5}), Utf8("x"))}), &name), 0)
      << "skipped attributes need no memory";
}

TEST(NameRead, ReadNameAtMovesTheCursor) {
  TestPool pool;
  Bytes two = Cat({NameOf({CommonName("a")}), NameOf({CommonName("b")})});
  // Both reads advance this one cursor, so the second Name starts where the first ended. The value
  // of b is checked before the third call, which gets b again and fails at the end of the input,
  // leaving the cursor marked as failed.
  DerCursor c = DerCursorOver(two.data(), two.size());
  DistinguishedName a, b;
  ASSERT_EQ(ReadNameAt(pool, &c, &a), 0);
  ASSERT_EQ(ReadNameAt(pool, &c, &b), 0);
  EXPECT_TRUE(DerAtEnd(&c));
  EXPECT_STREQ(b.Entries[0].Value, "b");
  EXPECT_EQ(ReadNameAt(pool, &c, &b), -1);
  EXPECT_TRUE(c.Failed);
}

TEST(NameCompare, StringRule) {
  struct Row {
    const char* A;
    const char* B;
    bool Equal;
  };
  // Outer whitespace is dropped, an inner run shrinks to its first character, and ASCII case is
  // ignored. A tab followed by a space therefore becomes a tab, which matches a single tab but not
  // a single space. Null equals only null, not the empty string.
  const std::vector<Row> rows = {
      {"  Hello   World ", "hello world", true},
      {"Hello World", "HELLO WORLD", true},
      {"Hello World", "Hello  World", true},
      {"\tHello", "hello", true},
      {"Hello\t", "hello", true},
      {"Hello\t World", "Hello\tWorld", true},  // a run keeps its first character
      {"Hello World", "Hello\tWorld", false},
      {"HelloWorld", "Hello World", false},
      {"Hello", "Hello!", false},
      {"", "   ", true},
      {"abc", "abd", false},
      {"\xC4", "\xE4", false},  // only a-z fold
      {nullptr, nullptr, true},
      {nullptr, "", false},
      {"", nullptr, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.A ? r.A : "(null)") + " | " + (r.B ? r.B : "(null)"));
    EXPECT_EQ(CompareNameStrings(r.A, r.B) == 0, r.Equal);
    EXPECT_EQ(CompareNameStrings(r.B, r.A) == 0, r.Equal);
  }
}

TEST(NameCompare, LongStringsIgnoreOnlyCase) {
  std::string longA(NAME_MAX_COMPARED_STRING, 'a');
  std::string longB(NAME_MAX_COMPARED_STRING, 'A');
  EXPECT_EQ(CompareNameStrings(longA.c_str(), longB.c_str()), 0);
  // One leading space makes this string longer than NAME_MAX_COMPARED_STRING, and the space now
  // counts as a difference. The pair below totals one character less than the limit, and there the
  // space is ignored again.
  std::string spaced = " " + longA;
  EXPECT_NE(CompareNameStrings(spaced.c_str(), longA.c_str()), 0);
  std::string shortSpaced = " " + std::string(NAME_MAX_COMPARED_STRING - 2, 'a');
  std::string shortPlain(NAME_MAX_COMPARED_STRING - 2, 'a');
  EXPECT_EQ(CompareNameStrings(shortSpaced.c_str(), shortPlain.c_str()), 0);
}

TEST(NameCompare, Names) {
  TestPool pool;
  auto read = [&](const Bytes& b) {
    DistinguishedName n;
    EXPECT_EQ(Read(pool, b, &n), 0);
    return n;
  };
  Bytes o = Rdn(Oid({2, 5, 4, 10}), Utf8("Org"));
  DistinguishedName base = read(NameOf({o, CommonName("  Two   Words ")}));
  // BMPString "org" against UTF8String "Org": neither the string type nor the case may make the
  // names differ.
  DistinguishedName same = read(NameOf({Rdn(Oid({2, 5, 4, 10}), Tlv(0x1E, {0, 'o', 0, 'r', 0, 'g'})),
                                        CommonName("two words")}));
  DistinguishedName reordered = read(NameOf({CommonName("two words"), o}));
  DistinguishedName shorter = read(NameOf({o}));
  DistinguishedName other = read(NameOf({o, CommonName("two wordz")}));
  DistinguishedName withEmail = read(NameOf({o, CommonName("two words"), Rdn(kEmailType, Utf8("E@X"))}));
  DistinguishedName withEmail2 = read(NameOf({o, CommonName("two words"), Rdn(kEmailType, Utf8("e@x"))}));

  EXPECT_EQ(CompareNames(&base, &same), 0);
  EXPECT_NE(CompareNames(&base, &reordered), 0) << "order matters";
  // With one entry against two, the shorter name sorts first, and swapping the arguments flips the
  // sign. A null name sorts before a real one in the same way.
  EXPECT_EQ(CompareNames(&shorter, &base), -1);
  EXPECT_EQ(CompareNames(&base, &shorter), 1);
  EXPECT_NE(CompareNames(&base, &other), 0);
  EXPECT_NE(CompareNames(&base, &withEmail), 0);
  EXPECT_EQ(CompareNames(&withEmail, &withEmail2), 0);
  EXPECT_EQ(CompareNames(nullptr, nullptr), 0);
  EXPECT_EQ(CompareNames(nullptr, &base), -1);
  EXPECT_EQ(CompareNames(&base, nullptr), 1);
}

TEST(NamePrint, TruncationAndSeparators) {
  TestPool pool;
  DistinguishedName name;
  ASSERT_EQ(Read(pool, NameOf({CommonName("ABCDEF"), Rdn(Oid({2, 5, 4, 10}), Utf8("Org"))}), &name), 0);
  // The size includes the terminator: 6 leaves room for five characters.
  EXPECT_EQ(Printed(name, 6), "CN=AB");
  EXPECT_EQ(Printed(name, 1), "");
  // "CN=ABCDEF" is 9 characters and the separator 2, so 12 bytes hold exactly these and the NUL.
  // The whole listing has 16 characters and is complete from size 17 on.
  EXPECT_EQ(Printed(name, 12), "CN=ABCDEF, ") << "a listing cut short keeps its last separator";
  EXPECT_EQ(Printed(name, 11), "CN=ABCDEF,");
  EXPECT_EQ(Printed(name, 17), "CN=ABCDEF, O=Org") << "complete: the last separator goes";
  EXPECT_EQ(Printed(name, 64), "CN=ABCDEF, O=Org");
  std::vector<CHAR8> untouched(4, 'X');
  PrintName(&name, untouched.data(), 0);
  EXPECT_EQ(untouched[0], 'X') << "size 0 writes nothing";

  DistinguishedName mail;
  ASSERT_EQ(Read(pool, NameOf({CommonName("A"), Rdn(kEmailType, Utf8("m@x"))}), &mail), 0);
  EXPECT_EQ(Printed(mail, 64), "CN=A/emailAddress=m@x");
  // The full text is 4 + 14 + 3 = 21 characters and needs 22 bytes. One byte less drops the whole
  // address instead of cutting it.
  EXPECT_EQ(Printed(mail, 21), "CN=A") << "the address is added only when it fits";
  EXPECT_EQ(Printed(mail, 22), "CN=A/emailAddress=m@x");
  EXPECT_EQ(Printed(mail, 5), "CN=A") << "a listing cut short gets no address";

  DistinguishedName onlyMail;
  ASSERT_EQ(Read(pool, NameOf({Rdn(kEmailType, Utf8("m@x"))}), &onlyMail), 0);
  EXPECT_EQ(Printed(onlyMail, 64), "/emailAddress=m@x");
}

TEST(NamePrint, Labels) {
  EXPECT_STREQ(NameAttributeLabel(NAME_ATTR_NONE), "[N/A]");
  EXPECT_STREQ(NameAttributeLabel(NAME_ATTR_DOMAIN_COMPONENT), "DC");
  EXPECT_STREQ(NameAttributeLabel(NAME_ATTR_ORGANIZATIONAL_UNIT), "OU");
  // A code without a label still yields a string, distinct from the one for NAME_ATTR_NONE.
  EXPECT_STREQ(NameAttributeLabel(8), "?");
}


}  // namespace
