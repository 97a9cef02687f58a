/*
 * Tests the hash table against an independent statement of its hash, with allocation accounting
 * done by hooks. Hooks records every live block, counts releases and can fail after a set number
 * of allocations. The fixture builds tab_ with these hooks. On teardown it dismantles tab_ with
 * H_KEEP_DATA and expects no live block to remain, so each test must release any data it stored.
 * Standalone tests cover sizing, failed initialisation and iteration of unready tables without the
 * fixture.
 */
#include "base/runtime/hash_table.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/runtime/vkerrno.h"

namespace {

// Independent statement of the key hash: h = h * 33 + byte from 5381.
unsigned int reference_hash(const std::string &key) {
  // Uses 64-bit arithmetic with an explicit modulo 2^32, so it matches the table's wrapping hash
  // without relying on the same overflow.
  unsigned long long h = 5381;
  for (unsigned char c : key) h = (h * 33 + c) % 4294967296ULL;
  return static_cast<unsigned int>(h);
}

// Matches by entry address, not by key, so it proves which bucket the very object sits in; -1
// means it is linked nowhere.
int bucket_index_of(const hTab &tab, const hEnt *ent) {
  for (int i = 0; i < tab.size; ++i) {
    listLinks *head = &tab.buckets[i];
    for (listLinks *l = head->forw; l != head; l = l->forw) {
      if (l == &ent->links) return i;
    }
  }
  return -1;
}

// Allocation hooks that count live blocks and can be told to fail.
struct Hooks {
  static inline std::set<void *> live;
  // zalloc and alloc share this allowance, and dup goes through alloc, so a key copy uses one too.
  static inline int failAfter = -1;  // calls allowed before failing; -1 never
  static inline int released = 0;

  // With failAfter 1 the first allocation succeeds and the next fails; with 0 every call fails
  // until it is set back to -1.
  static bool allowed() {
    if (failAfter == 0) return false;
    if (failAfter > 0) --failAfter;
    return true;
  }
  static void *zalloc(size_t n, size_t s) {
    if (!allowed()) return nullptr;
    void *p = std::calloc(n, s);
    live.insert(p);
    return p;
  }
  static void *alloc(size_t s) {
    if (!allowed()) return nullptr;
    void *p = std::malloc(s);
    live.insert(p);
    return p;
  }
  static void release(void *p) {
    if (p == nullptr) return;
    ++released;
    // Releasing a pointer the hooks never handed out, or the same one twice, fails here.
    EXPECT_EQ(live.erase(p), 1u) << "released a block the hooks never gave";
    std::free(p);
  }
  static char *dup(const char *s) {
    auto *p = static_cast<char *>(alloc(std::strlen(s) + 1));
    if (p != nullptr) std::strcpy(p, s);
    return p;
  }
  static void reset() {
    live.clear();
    failAfter = -1;
    released = 0;
  }
};

class HashTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static state persists across tests, so it is cleared before each table is built.
    Hooks::reset();
    h_initTab2_(&tab_, 0, Hooks::zalloc, Hooks::alloc, Hooks::release,
                Hooks::dup);
    ASSERT_TRUE(h_tabReady_(&tab_));
  }
  void TearDown() override {
    // H_KEEP_DATA because fixture tests may point entryData at stack values. For a tab_ that a
    // test already dismantled, this call does nothing.
    h_freeTab_(&tab_, H_KEEP_DATA);
    // Passes only when every hook block, stored data included, has been released.
    EXPECT_TRUE(Hooks::live.empty()) << Hooks::live.size() << " blocks leaked";
  }
  // Stores a block from the table's own hooks so the table may free it.
  void *hook_data() { return Hooks::alloc(8); }

  hTab tab_{};
};

// Covers both ends: values below 1 give the first size, exact sequence values map to themselves,
// and anything past 1437356741 yields INT_MAX.
TEST(HashTableSize, FollowsTheFixedSequence) {
  struct Case {
    long long n;
    int want;
  } cases[] = {
      {-5, 17},          {0, 17},
      {1, 17},           {17, 17},
      {18, 37},          {2729, 2729},
      {2730, 5471},      {1437356741, 1437356741},
      {1437356742, INT_MAX}, {INT_MAX, INT_MAX},
      {3000000000LL, INT_MAX},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(nextHTabSize(c.n), c.want) << "n=" << c.n;
  }
}

TEST(HashTableSize, RequestedSizesMapToSequenceValues) {
  struct Case {
    int requested;
    int want;
  } cases[] = {{-1, 17}, {0, 17}, {16, 17}, {100, 163}, {700, 1361}};
  for (const Case &c : cases) {
    hTab t{};
    h_initTab_(&t, c.requested);
    EXPECT_EQ(t.size, c.want) << c.requested;
    EXPECT_EQ(t.entryCount, 0);
    // Each fresh bucket is an empty circular list whose head points at itself.
    for (int i = 0; i < t.size; ++i) {
      EXPECT_EQ(t.buckets[i].forw, &t.buckets[i]);
    }
    h_delTab_(&t);
    EXPECT_FALSE(h_tabReady_(&t));
    EXPECT_EQ(t.size, 0);
  }
}

TEST_F(HashTableTest, EntriesLandInTheBucketOfTheirHash) {
  // The bytes above 127 check that characters are hashed unsigned; with 17 buckets "a" (hash
  // 177670) must sit in bucket 3.
  const char *keys[] = {"", "a", "hostA", "node0001", "\xff\xfe"};
  for (const char *k : keys) {
    hEnt *e = h_addEnt_(&tab_, k, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(bucket_index_of(tab_, e),
              static_cast<int>(reference_hash(k) % 17u))
        << k;
  }
}

TEST_F(HashTableTest, GrowsOnlyPastOneAndAHalfEntriesPerBucket) {
  std::vector<hEnt *> ents;
  // With 17 buckets the growth point is 25.5 entries, so 26 entries still fit; the 27th add grows
  // to nextHTabSize(34) = 37.
  for (int i = 0; i < 26; ++i) {
    ents.push_back(h_addEnt_(&tab_, std::to_string(i).c_str(), nullptr));
  }
  EXPECT_EQ(tab_.size, 17);
  EXPECT_EQ(tab_.entryCount, 26);
  hEnt *e27 = h_addEnt_(&tab_, "26", nullptr);
  ents.push_back(e27);
  EXPECT_EQ(tab_.size, 37);
  EXPECT_EQ(tab_.entryCount, 27);
  // Entries were moved, not copied: the same objects are found again, each in
  // its new bucket.
  for (int i = 0; i < 27; ++i) {
    hEnt *e = h_getEnt_(&tab_, std::to_string(i).c_str());
    EXPECT_EQ(e, ents[static_cast<size_t>(i)]);
    EXPECT_EQ(bucket_index_of(tab_, e),
              static_cast<int>(reference_hash(std::to_string(i)) % 37u));
  }
}

TEST_F(HashTableTest, ExistingKeyIsReturnedUnchanged) {
  int isNew = -1;
  hEnt *e = h_addEnt_(&tab_, "k", &isNew);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(isNew, 1);
  EXPECT_EQ(e->entryData, nullptr);
  EXPECT_STREQ(e->key, "k");
  int payload = 5;
  e->entryData = &payload;
  hEnt *again = h_addEnt_(&tab_, "k", &isNew);
  EXPECT_EQ(again, e);
  EXPECT_EQ(isNew, 0);
  EXPECT_EQ(again->entryData, &payload);
  EXPECT_EQ(tab_.entryCount, 1);
  EXPECT_EQ(h_addEnt_(&tab_, "k", nullptr), e);  // newFlag optional
}

TEST_F(HashTableTest, LookupMissesAndNullKeys) {
  EXPECT_EQ(h_getEnt_(&tab_, "absent"), nullptr);
  h_addEnt_(&tab_, "present", nullptr);
  EXPECT_EQ(h_getEnt_(&tab_, "absent"), nullptr);
  EXPECT_EQ(h_getEnt_(&tab_, "presen"), nullptr);
  EXPECT_NE(h_getEnt_(&tab_, "present"), nullptr);
  vkerrno = VKE_NO_ERR;
  EXPECT_EQ(h_addEnt_(&tab_, nullptr, nullptr), nullptr);
  EXPECT_EQ(vkerrno, VKE_BAD_ARGS);
}

TEST_F(HashTableTest, NumberKeysAreTheirDecimalText) {
  const unsigned long long numbers[] = {0, 42, 4294967296ULL,
                                        18446744073709551615ULL};
  for (unsigned long long n : numbers) {
    hEnt *e = h_addEntByNumber(&tab_, n, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->key), std::to_string(n));
    EXPECT_EQ(h_getEntByNumber(&tab_, n), e);
    EXPECT_EQ(h_getEnt_(&tab_, std::to_string(n).c_str()), e);
  }
  EXPECT_EQ(h_getEntByNumber(&tab_, 43), nullptr);
}

TEST_F(HashTableTest, IterationOrderIsBucketThenNewestFirst) {
  // Keys chosen so that at least two share a bucket.
  std::map<int, std::vector<std::string>> byBucket;
  // 20 keys stay below the growth point, so reference_hash % 17 still names each bucket; std::map
  // orders buckets ascending, as the iterator does.
  for (int i = 0; i < 20; ++i) {
    std::string k = "key" + std::to_string(i);
    h_addEnt_(&tab_, k.c_str(), nullptr);
    auto &v = byBucket[static_cast<int>(reference_hash(k) % 17u)];
    v.insert(v.begin(), k);  // newest first
  }
  std::vector<std::string> want;
  for (auto &[b, ks] : byBucket) want.insert(want.end(), ks.begin(), ks.end());
  std::vector<std::string> got;
  hIter it;
  for (hEnt *e = h_firstEnt_(&tab_, &it); e != nullptr; e = h_nextEnt_(&it)) {
    got.push_back(e->key);
  }
  EXPECT_EQ(got, want);
}

TEST_F(HashTableTest, RemovingTheReturnedEntryDuringIterationVisitsAllOnce) {
  // Mode 0 releases the data itself and unlinks with h_rmEnt_, while mode 1 lets h_delEnt_ release
  // it. The 1000 keys force the table through five growths, to 673 buckets. The multiset would
  // expose an entry handed out twice.
  for (int mode = 0; mode < 2; ++mode) {
    std::set<std::string> added;
    for (int i = 0; i < 1000; ++i) {
      std::string k = "h" + std::to_string(i);
      hEnt *e = h_addEnt_(&tab_, k.c_str(), nullptr);
      e->entryData = hook_data();
      added.insert(k);
    }
    std::multiset<std::string> seen;
    hIter it;
    for (hEnt *e = h_firstEnt_(&tab_, &it); e != nullptr; e = h_nextEnt_(&it)) {
      seen.insert(e->key);
      if (mode == 0) {
        Hooks::release(e->entryData);
        h_rmEnt_(&tab_, e);
      } else {
        h_delEnt_(&tab_, e);  // releases the data too
      }
    }
    EXPECT_EQ(seen.size(), added.size());
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), added);
    EXPECT_EQ(tab_.entryCount, 0);
    EXPECT_TRUE(h_TabEmpty_(&tab_));
    // Despite several rebuilds only the current array is live, so grow released each old one; the
    // table keeps its 673 buckets for mode 1.
    EXPECT_EQ(Hooks::live.size(), 1u);  // only the bucket array is left
  }
}

TEST_F(HashTableTest, RemoveVariantsTreatDataAsDocumented) {
  int keep = 0;
  hEnt *a = h_addEnt_(&tab_, "a", nullptr);
  a->entryData = &keep;
  // &keep is not a hook block, so Hooks::release would flag it if the data were touched.
  h_rmEnt_(&tab_, a);  // must not touch &keep (not a hook block)
  hEnt *b = h_addEnt_(&tab_, "b", nullptr);
  b->entryData = &keep;
  h_delRef_(&tab_, b);
  hEnt *c = h_addEnt_(&tab_, "c", nullptr);
  c->entryData = hook_data();
  h_delEnt_(&tab_, c);
  h_delEnt_(&tab_, nullptr);
  h_rmEnt_(&tab_, nullptr);
  EXPECT_EQ(tab_.entryCount, 0);
  // The one live block is the bucket array; every key and entry has been released.
  EXPECT_EQ(Hooks::live.size(), 1u);
}

int g_dataFreeCalls = 0;
void count_and_free(void *p) {
  ++g_dataFreeCalls;
  Hooks::release(p);
}

TEST_F(HashTableTest, FreeModes) {
  struct Case {
    const char *name;
    void (*mode)(void *);
    // wantCalls counts calls of count_and_free; dataSurvives says whether the three data blocks
    // are still live afterwards.
    bool ref;  // h_freeRefTab_
    int wantCalls;
    bool dataSurvives;
  } cases[] = {
      {"release hook", nullptr, false, 0, false},
      {"keep", H_KEEP_DATA, false, 0, true},
      {"function", count_and_free, false, 3, false},
      {"reference table", nullptr, true, 0, true},
  };
  for (const Case &c : cases) {
    hTab t{};
    h_initTab2_(&t, 0, Hooks::zalloc, Hooks::alloc, Hooks::release, Hooks::dup);
    std::vector<void *> data;
    for (int i = 0; i < 4; ++i) {
      hEnt *e = h_addEnt_(&t, std::to_string(i).c_str(), nullptr);
      // The fourth entry keeps null data, so a count of 3 shows that null data is skipped.
      if (i < 3) {  // the fourth entry has no data
        e->entryData = hook_data();
        data.push_back(e->entryData);
      }
    }
    g_dataFreeCalls = 0;
    if (c.ref) h_freeRefTab_(&t); else h_freeTab_(&t, c.mode);
    EXPECT_EQ(g_dataFreeCalls, c.wantCalls) << c.name;
    EXPECT_EQ(t.buckets, nullptr) << c.name;
    EXPECT_EQ(t.size, 0);
    EXPECT_EQ(t.entryCount, 0);
    for (void *d : data) {
      EXPECT_EQ(Hooks::live.count(d), c.dataSurvives ? 1u : 0u) << c.name;
      // Surviving data is released by hand so the teardown leak check passes.
      if (c.dataSurvives) Hooks::release(d);
    }
    h_freeTab_(&t, nullptr);  // a dismantled table is ignored
  }
  h_freeTab_(nullptr, nullptr);
}

TEST_F(HashTableTest, AllocationFailureLeavesTheTableUsable) {
  h_addEnt_(&tab_, "before", nullptr);
  // With 0, the entry allocation fails. With 1, the entry succeeds and its key copy fails in dup.
  // A single entry keeps the table below the growth point, so grow takes no allowance.
  for (int allowed : {0, 1}) {  // fail the entry, then the key copy
    Hooks::failAfter = allowed;
    vkerrno = VKE_NO_ERR;
    EXPECT_EQ(h_addEnt_(&tab_, "new", nullptr), nullptr);
    EXPECT_EQ(vkerrno, VKE_MALLOC);
    Hooks::failAfter = -1;
    EXPECT_EQ(tab_.entryCount, 1);
    EXPECT_EQ(h_getEnt_(&tab_, "new"), nullptr);
  }
  EXPECT_NE(h_addEnt_(&tab_, "new", nullptr), nullptr);
  EXPECT_EQ(tab_.entryCount, 2);
}

TEST_F(HashTableTest, FailedGrowthKeepsEveryEntry) {
  for (int i = 0; i < 26; ++i) h_addEnt_(&tab_, std::to_string(i).c_str(), nullptr);
  // Both grow's array and the following entry allocation fail; the add returns null while the
  // 17-bucket table keeps its 26 entries.
  Hooks::failAfter = 0;  // the new bucket array cannot be had
  EXPECT_EQ(h_addEnt_(&tab_, "x", nullptr), nullptr);
  Hooks::failAfter = -1;
  EXPECT_EQ(tab_.size, 17);
  for (int i = 0; i < 26; ++i) {
    EXPECT_NE(h_getEnt_(&tab_, std::to_string(i).c_str()), nullptr);
  }
}

TEST(HashTableInit, FailedBucketAllocationLeavesTableNotReady) {
  // There is no fixture here, so the Hooks state is reset by hand.
  Hooks::reset();
  Hooks::failAfter = 0;
  hTab t{};
  vkerrno = VKE_NO_ERR;
  h_initTab2_(&t, 10, Hooks::zalloc, Hooks::alloc, Hooks::release, Hooks::dup);
  Hooks::failAfter = -1;
  EXPECT_FALSE(h_tabReady_(&t));
  EXPECT_EQ(vkerrno, VKE_MALLOC);
  EXPECT_EQ(h_addEnt_(&t, "a", nullptr), nullptr);
  hIter it;
  EXPECT_EQ(h_firstEnt_(&t, &it), nullptr);
  // Dismantling an unready table is ignored.
  h_delTab_(&t);
}

// Returns a new hook block holding ten times the source value, so copies can be told from
// originals.
void *copy_int(void *p) {
  auto *c = static_cast<int *>(Hooks::alloc(sizeof(int)));
  *c = *static_cast<int *>(p) * 10;
  return c;
}

TEST_F(HashTableTest, DupIntoNewAndExistingTables) {
  for (int i = 1; i <= 30; ++i) {
    hEnt *e = h_addEnt_(&tab_, std::to_string(i).c_str(), nullptr);
    auto *v = static_cast<int *>(Hooks::alloc(sizeof(int)));
    *v = i;
    e->entryData = v;
  }
  hTab *copy = nullptr;
  // copy starts null, so h_dupTab_ allocates it with src's zeroing hook and gives it src's hooks.
  ASSERT_EQ(h_dupTab_(&copy, &tab_, copy_int), 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->entryCount, 30);
  EXPECT_EQ(copy->releaseHook, Hooks::release);
  for (int i = 1; i <= 30; ++i) {
    hEnt *e = h_getEnt_(copy, std::to_string(i).c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(*static_cast<int *>(e->entryData), i * 10);
  }

  // Into an existing table: an old value is released before it is replaced,
  // and without dataCopy the same pointers are shared.
  hTab *shared = nullptr;
  ASSERT_EQ(h_dupTab_(&shared, copy, nullptr), 0);
  hEnt *five = h_getEnt_(shared, "5");
  EXPECT_EQ(five->entryData, h_getEnt_(copy, "5")->entryData);
  // shared holds copy's data pointers, so only its entries are dismantled; the hTab came from
  // zalloc and is released separately.
  h_freeTab_(shared, H_KEEP_DATA);
  Hooks::release(shared);

  int before = Hooks::released;
  ASSERT_EQ(h_dupTab_(&copy, &tab_, copy_int), 0);
  // All 30 keys already exist in copy, so each old value is released before its replacement is
  // stored.
  EXPECT_EQ(Hooks::released - before, 30);  // the 30 old copies
  EXPECT_EQ(copy->entryCount, 30);
  // Self-copy returns before iterating, so "7" keeps 70.
  EXPECT_EQ(h_dupTab_(&copy, copy, nullptr), 0);  // onto itself: no change
  EXPECT_EQ(*static_cast<int *>(h_getEnt_(copy, "7")->entryData), 70);

  hTab *none = nullptr;
  EXPECT_EQ(h_dupTab_(nullptr, &tab_, nullptr), -1);
  hTab unready{};
  // A zero-initialised table has no buckets and counts as bad arguments.
  EXPECT_EQ(h_dupTab_(&none, &unready, nullptr), -1);

  h_delTab_(copy);
  Hooks::release(copy);
  // Releases tab_'s int data through the table's hook; the teardown call then meets a dismantled
  // table.
  h_freeTab_(&tab_, nullptr);
}

TEST(HashTableIter, NullAndEmptyTables) {
  hIter it;
  hTab t{};
  // A zeroed table has null buckets, so iteration ends at once; after init an empty table also
  // yields null.
  EXPECT_EQ(h_firstEnt_(&t, &it), nullptr);
  h_initTab_(&t, 0);
  EXPECT_EQ(h_firstEnt_(&t, &it), nullptr);
  EXPECT_EQ(h_nextEnt_(&it), nullptr);
  EXPECT_FALSE(h_tabReady_(nullptr));
  h_delTab_(&t);
}

}  // namespace
