// The name index must never change an answer of FindVariable: every lookup agrees with the
// linear search, and a conclusive miss only happens for a variable that exists nowhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "store/name_index.h"
#include "test_store_set.h"

namespace {

// Checks the name index against the linear search it speeds up. Find asks FindVariable with the
// store set as it is, FindLinear asks the same with the index detached, and Lookup asks the index
// directly to expose its verdict: hit, conclusive miss or inconclusive miss. The randomized test
// mixes writes, deletes and lookups over a pool of awkward names; the tests after it build single
// situations such as a full node pool or a store changed without telling the index. An
// inconclusive miss leads to the linear search, so it costs time but no variable.
struct Answer {
  bool Found = false;
  VariableLocation Primary = {};
  VariableLocation Writable = {};
};

Answer Find(StoreSet* set, const std::u16string& name, const EFI_GUID& guid) {
  Answer a;
  a.Found = FindVariable(set, name.c_str(), &guid, &a.Primary, &a.Writable);
  return a;
}

// A null Index makes FindVariable search linearly. The pointer is put back before returning, so
// the comparison leaves the store set as it was for the next operation.
Answer FindLinear(StoreSet* set, const std::u16string& name, const EFI_GUID& guid) {
  NameIndex* saved = set->Index;
  set->Index = nullptr;
  Answer a = Find(set, name, guid);
  set->Index = saved;
  return a;
}

// ChainEnd and NameSize are compared for a found record alone; after a miss the two searches may
// leave them different.
void ExpectSameLocation(const VariableLocation& a, const VariableLocation& b, const char* what) {
  EXPECT_EQ(a.Record, b.Record) << what;
  EXPECT_EQ(a.Store, b.Store) << what;
  if (a.Record != nullptr) {
    EXPECT_EQ(a.ChainEnd, b.ChainEnd) << what;
    EXPECT_EQ(a.NameSize, b.NameSize) << what;
  }
}

IndexVerdict Lookup(TestStoreSet& t, const std::u16string& name, const EFI_GUID& guid,
                    VariableLocation* hit = nullptr) {
  // Stands in when the caller wants just the verdict, so IndexLookup gets a valid pointer either
  // way.
  VariableLocation unused = {};
  return IndexLookup(&t.index, &t.set, name.c_str(), &guid, hit ? hit : &unused);
}

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) { return b; }

// A few hundred names: case-folded initial pairs (Alpha/alpha), characters 0x80-0xFF inside the
// cached prefix, names that share all eight cached characters, UCS-2 names and non-letter initials.
std::vector<std::u16string> WorkloadNames() {
  // The groups below add up to 120 + 60 + 40 + 20 + 2 = 242 names: more than the 120 nodes of the
  // small pool, far fewer than the 1170 of the full one.
  std::vector<std::u16string> names;
  const char16_t initials[] = u"AaBbKkZz_9";
  for (int i = 0; i < 10; ++i) {
    for (int j = 0; j < 12; ++j) {
      std::u16string n;
      n.push_back(initials[i]);
      n += U16("ar");
      n.push_back(static_cast<char16_t>(0x80 + j * 10));  // 0x80..0xEE, stored single-byte
      n += U16("iable");
      n += std::u16string(1, static_cast<char16_t>(u'0' + j % 10));
      names.push_back(n);
    }
  }
  for (int j = 0; j < 60; ++j) {
    // Share "LongPrefix" (more than the cached characters) and differ afterwards.
    std::u16string n = U16("LongPrefixName");
    // "LongPrefixName" has 14 characters, so the names differ from the fifteenth on, past the
    // initial and the eight cached characters. Just the full stored name can tell them apart. For
    // example, j = 27 ends in "Bb".
    n.push_back(static_cast<char16_t>(u'A' + j % 26));
    n.push_back(static_cast<char16_t>(u'a' + j / 26));
    names.push_back(n);
  }
  for (int j = 0; j < 40; ++j) {
    std::u16string n = U16("Uni");
    n.push_back(static_cast<char16_t>(0x3040 + j));  // forces the UCS-2 form
    n.push_back(static_cast<char16_t>(0x100 + j));
    names.push_back(n);
  }
  for (int j = 0; j < 20; ++j) {
    std::u16string n(1, static_cast<char16_t>(0xE0 + j));  // initial 0x80-0xFF: bucket 26
    n += U16("x");
    names.push_back(n);
  }
  names.push_back(U16("Q"));  // one-character name: empty cached prefix
  names.push_back(U16("q"));
  return names;
}

// How the index gets its memory: a fixed pool alone; a pool that grows (with the fingerprint
// table); the table but no chunk to grow by (SMRAM short after the table).
enum class IndexMemory { Fixed, Growing, TableOnly };

class RandomizedIndexTest
    : public ::testing::TestWithParam<std::tuple<bool, bool, IndexMemory>> {};

TEST_P(RandomizedIndexTest, AgreesWithLinearSearchOnEveryLookup) {
  const bool defaultsFirst = std::get<0>(GetParam());
  const bool smallPool = std::get<1>(GetParam());
  const IndexMemory memory = std::get<2>(GetParam());
  const unsigned seed = std::random_device{}();
  std::printf("name index workload seed %u (defaults first: %d, small pool: %d)\n", seed,
              defaultsFirst, smallPool);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);

  std::vector<std::u16string> names = WorkloadNames();
  const EFI_GUID guids[] = {kVendorGuidA, kVendorGuidB};
  std::vector<TestDefault> defaults;
  for (size_t i = 0; i < names.size(); i += 4) {
    defaults.push_back({names[i], guids[i % 2], kNvBsRt, {static_cast<uint8_t>(i), 0xD0}});
  }
  TestStoreSetOptions options;
  options.MainSize = 1 << 20;
  options.VolatileSize = 256 * 1024;
  options.DefaultsSize = 32 * 1024;
  options.WithDefaults = true;
  options.DefaultsFirst = defaultsFirst;
  options.WithIndex = true;
  // A small pool has fewer nodes than variables, so that buckets go incomplete and freed nodes
  // get reused.
  options.IndexPoolSize = smallPool ? 120 * sizeof(NameIndexNode) : kNameIndexPoolSize;
  if (memory != IndexMemory::Fixed) options.IndexGrowthChunks = 4;
  if (memory == IndexMemory::TableOnly) options.IndexAllocationsAllowed = 1;
  TestStoreSet t(options, defaults);

  int conclusive = 0, hits = 0, inconclusive = 0;
  for (int op = 0; op < 6000; ++op) {
    size_t n = rng() % names.size();
    const EFI_GUID& guid = guids[(n + (rng() % 8 == 0 ? 1 : 0)) % 2];
    // Each name keeps its store: names of the volatile store never collide with defaults.
    bool nonVolatile = (n % 3) != 1 || (n % 4) == 0;
    UINT32 attributes = nonVolatile ? kNvBsRt : kBsRt;
    int kind = rng() % 10;
    if (kind < 4) {
      std::vector<uint8_t> value(1 + rng() % 24, static_cast<uint8_t>(op));
      ASSERT_FALSE(EFI_ERROR(t.Set(names[n], guid, attributes, value))) << "op " << op;
    } else if (kind < 6) {
      t.Delete(names[n], guid);
    } else if (kind == 6 && rng() % 50 == 0) {
      IndexRebuild(&t.index);
    } else {
      Answer indexed = Find(&t.set, names[n], guid);
      Answer linear = FindLinear(&t.set, names[n], guid);
      ASSERT_EQ(indexed.Found, linear.Found) << "op " << op;
      ExpectSameLocation(indexed.Primary, linear.Primary, "primary");
      ExpectSameLocation(indexed.Writable, linear.Writable, "writable");
      IndexVerdict v = Lookup(t, names[n], guid);
      if (v == INDEX_MISS_CONCLUSIVE) {
        ASSERT_FALSE(linear.Found) << "conclusive miss for an existing variable, op " << op;
        ++conclusive;
      } else if (v == INDEX_HIT) {
        ++hits;
      } else {
        ++inconclusive;
      }
    }
  }
  std::printf("hits %d, conclusive misses %d, inconclusive misses %d\n", hits, conclusive,
              inconclusive);
  EXPECT_GT(hits, 0);
  EXPECT_GT(conclusive, 0);
  if (smallPool && memory != IndexMemory::Growing) EXPECT_GT(inconclusive, 0);
  if (memory == IndexMemory::Growing) {
    EXPECT_EQ(inconclusive, 0);  // every variable has a node: every miss is conclusive
    if (smallPool) EXPECT_GT(t.index.ChunkCount, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(OrdersAndPools, RandomizedIndexTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(),
                                            ::testing::Values(IndexMemory::Fixed,
                                                              IndexMemory::Growing,
                                                              IndexMemory::TableOnly)));

// 1170 nodes of 56 bytes take 65520 bytes. A larger node would lower the number and with it the
// count that MoreVariablesThanNodesStayFindable expects.
TEST(NameIndex, NodeLayoutFillsThePoolWith1170Nodes) {
  EXPECT_EQ(sizeof(NameIndexNode), 56u);
  EXPECT_EQ(kNameIndexPoolSize / sizeof(NameIndexNode), 1170u);
}

TEST(NameIndex, BucketsFoldCaseOfTheInitialOnly) {
  EXPECT_EQ(IndexBucketOf(u'A'), 0u);
  EXPECT_EQ(IndexBucketOf(u'a'), 0u);
  EXPECT_EQ(IndexBucketOf(u'Z'), 25u);
  EXPECT_EQ(IndexBucketOf(u'z'), 25u);
  // '@' and '[' are the direct neighbours of the upper-case letters. 0xC1 and 0x0141 are 0x41
  // ('A') with one higher bit set, so they catch a fold that looks at the low bits alone.
  EXPECT_EQ(IndexBucketOf(u'@'), 26u);
  EXPECT_EQ(IndexBucketOf(u'['), 26u);
  EXPECT_EQ(IndexBucketOf(0xC1), 26u);
  EXPECT_EQ(IndexBucketOf(0x0141), 26u);
}

// Both names fall into bucket 11 and agree after the initial, so a hit has to depend on the exact
// case of the initial as well.
TEST(NameIndex, InitialsDifferingInCaseAreToldApart) {
  TestStoreSetOptions o;
  o.WithIndex = true;
  TestStoreSet t(o);
  ASSERT_EQ(t.Set(U16("Lang"), kVendorGuidA, kNvBsRt, Bytes({1})), EFI_SUCCESS);
  ASSERT_EQ(t.Set(U16("lang"), kVendorGuidA, kNvBsRt, Bytes({2})), EFI_SUCCESS);
  VariableLocation upper = {}, lower = {};
  ASSERT_EQ(Lookup(t, U16("Lang"), kVendorGuidA, &upper), INDEX_HIT);
  ASSERT_EQ(Lookup(t, U16("lang"), kVendorGuidA, &lower), INDEX_HIT);
  EXPECT_NE(upper.Record, lower.Record);
  EXPECT_EQ(Lookup(t, U16("LANG"), kVendorGuidA), INDEX_MISS_CONCLUSIVE);
  EXPECT_EQ(Lookup(t, U16("Lang"), kVendorGuidB), INDEX_MISS_CONCLUSIVE);
}

// Single-byte names have to be widened as unsigned values when the prefix is compared: 0xE9 taken
// as a signed char would become 0xFFE9 and no longer match.
TEST(NameIndex, HighLatinCharactersInThePrefixAreFoundThroughTheIndex) {
  TestStoreSetOptions o;
  o.WithIndex = true;
  TestStoreSet t(o);
  std::u16string name = U16("S");
  name += u"\u00e9\u00ff\u0080tup";
  ASSERT_EQ(t.Set(name, kVendorGuidA, kNvBsRt, Bytes({7})), EFI_SUCCESS);
  // FindInStore searches the store itself and so gives a reference that does not depend on the
  // index.
  NvarRecord* record = FindInStore(name.c_str(), &kVendorGuidA, t.Main(), nullptr);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(RecordFlags(record) & NVAR_F_ASCII_NAME);  // stored one byte per character
  VariableLocation hit = {};
  ASSERT_EQ(Lookup(t, name, kVendorGuidA, &hit), INDEX_HIT);
  EXPECT_EQ(hit.Record, record);
  std::u16string other = U16("S");
  other += u"\u00e9\u00fe\u0080tup";
  EXPECT_EQ(Lookup(t, other, kVendorGuidA), INDEX_MISS_CONCLUSIVE);
}

// 1300 variables compete for 1170 nodes, so 130 of them go without one and are found through the
// linear search behind the index.
TEST(NameIndex, MoreVariablesThanNodesStayFindable) {
  TestStoreSetOptions o;
  o.MainSize = 256 * 1024;
  o.WithIndex = true;
  TestStoreSet t(o);
  const int count = 1300;
  for (int i = 0; i < count; ++i) {
    std::u16string name = U16("Var") + U16(std::to_string(i).c_str());
    ASSERT_EQ(t.Set(name, kVendorGuidA, kNvBsRt, Bytes({static_cast<uint8_t>(i)})), EFI_SUCCESS);
  }
  int withNode = 0;
  for (int i = 0; i < count; ++i) {
    std::u16string name = U16("Var") + U16(std::to_string(i).c_str());
    Answer a = Find(&t.set, name, kVendorGuidA);
    ASSERT_TRUE(a.Found) << i;
    if (Lookup(t, name, kVendorGuidA) == INDEX_HIT) ++withNode;
  }
  EXPECT_EQ(withNode, 1170);
  // The bucket of V is incomplete, so its misses prove nothing; other buckets still do.
  EXPECT_EQ(Lookup(t, U16("Var99999"), kVendorGuidA), INDEX_MISS_INCONCLUSIVE);
  EXPECT_FALSE(Find(&t.set, U16("Var99999"), kVendorGuidA).Found);
  // A removed node goes to the freed list and is reused by the next variable.
  ASSERT_EQ(t.Delete(U16("Var0"), kVendorGuidA), EFI_SUCCESS);
  ASSERT_EQ(t.Set(U16("Fresh"), kVendorGuidA, kNvBsRt, Bytes({1})), EFI_SUCCESS);
  EXPECT_EQ(Lookup(t, U16("Fresh"), kVendorGuidA), INDEX_HIT);
}

std::u16string NumberedName(int i) { return U16("Var") + U16(std::to_string(i).c_str()); }

// 5,000 variables in one bucket: the pool grows past its 1,170 nodes, every variable keeps a
// node, and misses stay conclusive through deletes, re-adds and a rebuild.
TEST(NameIndex, AGrowingPoolKeepsEveryAnswerPast1170Variables) {
  TestStoreSetOptions o;
  o.MainSize = 512 * 1024;
  o.WithIndex = true;
  o.IndexGrowthChunks = kNameIndexMaxChunks;
  TestStoreSet t(o);
  const int count = 5000;
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(t.Set(NumberedName(i), kVendorGuidA, kNvBsRt, Bytes({static_cast<uint8_t>(i)})),
              EFI_SUCCESS);
  }
  EXPECT_EQ(t.index.ChunkCount, 4u);  // 1,170 + 4 x 1,170 nodes hold 5,000
  auto expectEveryAnswer = [&](const char* when) {
    SCOPED_TRACE(when);
    for (int i = 0; i < count; ++i) {
      VariableLocation hit = {};
      ASSERT_EQ(Lookup(t, NumberedName(i), kVendorGuidA, &hit), INDEX_HIT) << i;
      EXPECT_EQ(hit.Record, FindInStore(NumberedName(i).c_str(), &kVendorGuidA, t.Main(), nullptr));
    }
    for (int i = count; i < count + 200; ++i) {
      ASSERT_EQ(Lookup(t, NumberedName(i), kVendorGuidA), INDEX_MISS_CONCLUSIVE) << i;
      EXPECT_FALSE(FindLinear(&t.set, NumberedName(i), kVendorGuidA).Found);
    }
    EXPECT_EQ(Lookup(t, NumberedName(7), kVendorGuidB), INDEX_MISS_CONCLUSIVE);
  };
  expectEveryAnswer("after the writes");
  for (int i = 0; i < count; i += 50) {
    ASSERT_EQ(t.Delete(NumberedName(i), kVendorGuidA), EFI_SUCCESS);
    EXPECT_EQ(Lookup(t, NumberedName(i), kVendorGuidA), INDEX_MISS_CONCLUSIVE) << i;
  }
  for (int i = 0; i < count; i += 50) {
    ASSERT_EQ(t.Set(NumberedName(i), kVendorGuidA, kNvBsRt, Bytes({1, 2})), EFI_SUCCESS);
  }
  expectEveryAnswer("after deletes and re-adds");
  IndexRebuild(&t.index);
  expectEveryAnswer("after a rebuild");
  EXPECT_EQ(t.index.ChunkCount, 4u);  // the rebuild reuses the chunks it has
}

// SMRAM runs short after the table, its enlargement and one chunk: the index keeps the nodes it has, counts the
// rest, and its misses in the incomplete bucket prove nothing, as with the fixed pool.
TEST(NameIndex, ShortSmramStopsTheGrowthAndEveryAnswerStaysRight) {
  TestStoreSetOptions o;
  o.MainSize = 512 * 1024;
  o.WithIndex = true;
  o.IndexGrowthChunks = kNameIndexMaxChunks;
  o.IndexAllocationsAllowed = 3;
  TestStoreSet t(o);
  const int count = 3000;
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(t.Set(NumberedName(i), kVendorGuidA, kNvBsRt, Bytes({static_cast<uint8_t>(i)})),
              EFI_SUCCESS);
  }
  EXPECT_EQ(t.index.ChunkCount, 1u);
  int withNode = 0;
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(Find(&t.set, NumberedName(i), kVendorGuidA).Found) << i;
    if (Lookup(t, NumberedName(i), kVendorGuidA) == INDEX_HIT) ++withNode;
  }
  EXPECT_EQ(withNode, 2 * 1170);
  EXPECT_EQ(Lookup(t, NumberedName(99999), kVendorGuidA), INDEX_MISS_INCONCLUSIVE);
  EXPECT_FALSE(Find(&t.set, NumberedName(99999), kVendorGuidA).Found);
  EXPECT_EQ(Lookup(t, U16("Other"), kVendorGuidA), INDEX_MISS_CONCLUSIVE);  // a complete bucket
}

// The write moves the node to the record in the main store, which is searched before the defaults
// here. Deleting that record must not lose the node: it goes back to the default, which is what
// FindVariable now answers.
TEST(NameIndex, DeletingAVariableWithADefaultRetargetsToTheDefault) {
  TestStoreSetOptions o;
  o.WithIndex = true;
  o.WithDefaults = true;
  TestStoreSet t(o, {{U16("Timeout"), EFI_GLOBAL_VARIABLE, kNvBsRt, {5, 0}}});
  ASSERT_EQ(t.Set(U16("Timeout"), EFI_GLOBAL_VARIABLE, kNvBsRt, Bytes({9, 0})), EFI_SUCCESS);
  VariableLocation hit = {};
  ASSERT_EQ(Lookup(t, U16("Timeout"), EFI_GLOBAL_VARIABLE, &hit), INDEX_HIT);
  EXPECT_EQ(hit.Store, t.Main());
  ASSERT_EQ(t.Delete(U16("Timeout"), EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  ASSERT_EQ(Lookup(t, U16("Timeout"), EFI_GLOBAL_VARIABLE, &hit), INDEX_HIT);
  EXPECT_EQ(hit.Store, t.Defaults());
  Answer a = Find(&t.set, U16("Timeout"), EFI_GLOBAL_VARIABLE);
  EXPECT_TRUE(a.Found);
  // The default can be read but is no target for a write, so with the main store's record gone no
  // writable location remains.
  EXPECT_EQ(a.Writable.Record, nullptr);
}

// The node has to name the store that is searched first, not the one written last. With defaults
// first the default keeps the node although the write came later.
TEST(NameIndex, WritingOverADefaultKeepsTheEarliestStoreInEitherOrder) {
  for (bool defaultsFirst : {false, true}) {
    TestStoreSetOptions o;
    o.WithIndex = true;
    o.WithDefaults = true;
    o.DefaultsFirst = defaultsFirst;
    TestStoreSet t(o, {{U16("Setup"), kVendorGuidA, kNvBsRt, {1}}});
    ASSERT_EQ(t.Set(U16("Setup"), kVendorGuidA, kNvBsRt, Bytes({2})), EFI_SUCCESS);
    VariableLocation hit = {};
    ASSERT_EQ(Lookup(t, U16("Setup"), kVendorGuidA, &hit), INDEX_HIT);
    EXPECT_EQ(hit.Store, defaultsFirst ? t.Defaults() : t.Main()) << defaultsFirst;
  }
}

// With manufacturing defaults first the order is Mfg, Main, Std: a write over a standard default
// lands in a store before the default's, and IndexSet moves the node there. (Skipping IndexSet
// in that order would leave lookups answering the default instead of the written value.)
TEST(NameIndex, InManufacturingOrderAWriteOverAStandardDefaultTakesTheNode) {
  TestStoreSetOptions o;
  o.WithIndex = true;
  o.WithDefaults = true;
  o.MfgFirst = true;
  TestStoreSet t(o, {{U16("Late"), kVendorGuidA, kNvBsRt, {1}}});
  VariableLocation hit = {};
  // The default is the sole copy so far, so the node starts out there.
  ASSERT_EQ(Lookup(t, U16("Late"), kVendorGuidA, &hit), INDEX_HIT);
  EXPECT_EQ(hit.Store, t.Defaults());
  ASSERT_EQ(t.Set(U16("Late"), kVendorGuidA, kNvBsRt, Bytes({2})), EFI_SUCCESS);
  ASSERT_EQ(Lookup(t, U16("Late"), kVendorGuidA, &hit), INDEX_HIT);
  EXPECT_EQ(hit.Store, t.Main());
  Answer linear = FindLinear(&t.set, U16("Late"), kVendorGuidA);
  EXPECT_EQ(linear.Primary.Record, hit.Record);
}

// A node on a deleted record cannot give a hit, but it does not prove that the variable exists
// nowhere either, so the verdict stays inconclusive. The rebuild finds no live record in the
// stores, and after that a miss is proof again.
TEST(NameIndex, AStoreOfDeletedRecordsMissesConclusivelyAfterARebuild) {
  TestStoreSetOptions o;
  o.WithIndex = true;
  TestStoreSet t(o);
  for (const char* n : {"Alpha", "Beta", "Gamma"}) {
    ASSERT_EQ(t.Set(U16(n), kVendorGuidA, kNvBsRt, Bytes({1})), EFI_SUCCESS);
  }
  for (const char* n : {"Alpha", "Beta", "Gamma"}) {
    NvarRecord* r = FindInStore(U16(n).c_str(), &kVendorGuidA, t.Main(), nullptr);
    ASSERT_EQ(MarkRecordDeleted(t.Main(), r), EFI_SUCCESS);  // behind the index's back
  }
  EXPECT_EQ(Lookup(t, U16("Alpha"), kVendorGuidA), INDEX_MISS_INCONCLUSIVE);  // stale node
  EXPECT_FALSE(Find(&t.set, U16("Alpha"), kVendorGuidA).Found);
  IndexRebuild(&t.index);
  for (const char* n : {"Alpha", "Beta", "Gamma"}) {
    EXPECT_EQ(Lookup(t, U16(n), kVendorGuidA), INDEX_MISS_CONCLUSIVE) << n;
  }
}

TEST(NameIndex, ANodeWhoseRecordMovedIsNeverTrusted) {
  TestStoreSetOptions o;
  o.WithIndex = true;
  TestStoreSet t(o);
  ASSERT_EQ(t.Set(U16("Moved"), kVendorGuidA, kNvBsRt, Bytes({1, 2, 3})), EFI_SUCCESS);
  ASSERT_EQ(t.Set(U16("Other"), kVendorGuidA, kNvBsRt, Bytes({4})), EFI_SUCCESS);
  ASSERT_EQ(Lookup(t, U16("Moved"), kVendorGuidA), INDEX_HIT);
  // Rewrite the store in place with the records in another order, without telling the index.
  VariableStore* main = t.Main();
  // Erased flash reads 0xFF, and InitStore needs the store in that state to start it empty. Moved
  // was the first record and now comes after Other, so its node holds an outdated address.
  std::fill(main->Base, main->Base + main->Size, 0xFF);
  InitStore(main);
  ASSERT_EQ(t.Write(main, U16("Other"), kVendorGuidA, kNvBsRt, Bytes({4})), EFI_SUCCESS);
  ASSERT_EQ(t.Write(main, U16("Moved"), kVendorGuidA, kNvBsRt, Bytes({1, 2, 3})), EFI_SUCCESS);
  VariableLocation hit = {};
  IndexVerdict v = Lookup(t, U16("Moved"), kVendorGuidA, &hit);
  // Both verdicts are acceptable for an outdated node, but a hit has to carry the record's present
  // address.
  if (v == INDEX_HIT) {
    EXPECT_EQ(hit.Record, FindInStore(U16("Moved").c_str(), &kVendorGuidA, main, nullptr));
  }
  Answer a = Find(&t.set, U16("Moved"), kVendorGuidA);
  ASSERT_TRUE(a.Found);
  EXPECT_EQ(a.Primary.Record, FindInStore(U16("Moved").c_str(), &kVendorGuidA, main, nullptr));
  IndexRebuild(&t.index);
  ASSERT_EQ(Lookup(t, U16("Moved"), kVendorGuidA, &hit), INDEX_HIT);
  EXPECT_EQ(hit.Record, a.Primary.Record);
}

TEST(NameIndex, ADroppedIndexAnswersNothingAndLookupsGoLinear) {
  TestStoreSetOptions o;
  o.WithIndex = true;
  TestStoreSet t(o);
  ASSERT_EQ(t.Set(U16("Kept"), kVendorGuidA, kNvBsRt, Bytes({1})), EFI_SUCCESS);
  IndexDrop(&t.index);
  EXPECT_EQ(Lookup(t, U16("Kept"), kVendorGuidA), INDEX_MISS_INCONCLUSIVE);
  EXPECT_TRUE(Find(&t.set, U16("Kept"), kVendorGuidA).Found);
  // A write after the drop must still succeed and be found, so the update path has to cope with a
  // dropped index too.
  ASSERT_EQ(t.Set(U16("Later"), kVendorGuidA, kNvBsRt, Bytes({1})), EFI_SUCCESS);
  EXPECT_TRUE(Find(&t.set, U16("Later"), kVendorGuidA).Found);
}

}  // namespace
