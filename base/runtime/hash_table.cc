/*
 * Implements a chained, string-keyed hash table whose memory all goes through the four hooks
 * stored in the hTab. A lookup hashes the key with hash_key, picks a bucket by taking the hash
 * modulo the current bucket count, and scans that circular list with h_findEnt. h_addEnt_ returns
 * a match if one exists; otherwise it may call grow, then allocates an entry and a key copy and
 * pushes the entry on the bucket front. grow and dismantle move or release whole chains, and the
 * iterator walks buckets by index while caching each successor. A table must pass through
 * h_initTab_ or h_initTab2_ before any other call uses its buckets.
 */
#include "base/runtime/hash_table.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/runtime/vkerrno.h"

namespace {

// The only bucket counts a table ever has. Each is about twice the previous
// one, so growing keeps the load below 1.5 entries per bucket on average
// while the rebuild cost stays amortised constant per insertion.
constexpr int kSizes[] = {
    17,        37,        79,        163,        331,        673,
    1361,      2729,      5471,      10949,      21911,      43853,
    87719,     175447,    350899,    701819,     1403641,    2807303,
    5614657,   11229331,  22458671,  44917381,   89834777,   179669557,
    359339171, 718678369, 1437356741, 2147483647};

// Computes h = h * 33 + byte starting from 5381, wrapping modulo 2^32 through unsigned overflow,
// with bytes read as unsigned. For "a": 5381 * 33 + 97 = 177670, which modulo 17 is bucket 3.
unsigned int hash_key(const char *key) {
  unsigned int h = 5381;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key);
       *p != '\0'; ++p) {
    h = (h << 5) + h + *p;
  }
  return h;
}

// The bucket depends on tab->size, so it must be recomputed after grow replaces the array.
listLinks *bucket_of(const hTab *tab, const char *key) {
  return &tab->buckets[hash_key(key) % static_cast<unsigned int>(tab->size)];
}

char *c_strdup(const char *s) { return strdup(s); }

// Allocates and initialises a bucket array of n heads; null on failure.
listLinks *new_buckets(const hTab *tab, int n) {
  // The rest of the file treats a head whose forw is itself as an empty bucket.
  auto *b = static_cast<listLinks *>(
      tab->zallocHook(static_cast<size_t>(n), sizeof(listLinks)));
  if (b == nullptr) return nullptr;
  for (int i = 0; i < n; ++i) initList_(&b[i]);
  return b;
}

// Rebuilds the table with the next size at or above twice the current one.
// Entries and their keys are moved, not copied. On allocation failure the
// table is left as it was (still correct, only more loaded).
void grow(hTab *tab) {
  // At the top size, doubling still maps to INT_MAX, so this return stops a rebuild into the same
  // count.
  int newSize = nextHTabSize(2LL * tab->size);
  if (newSize == tab->size) return;
  listLinks *nb = new_buckets(tab, newSize);
  if (nb == nullptr) return;
  // entryCount is recounted from the chains actually moved.
  int count = 0;
  for (int i = 0; i < tab->size; ++i) {
    listLinks *head = &tab->buckets[i];
    // Always detaches the current front until the head points at itself, so no successor has to be
    // kept across the move.
    while (head->forw != head) {
      listLinks *l = head->forw;
      remList_(l);
      // The cast relies on links being the first field of hEnt, so the node address is the entry
      // address.
      hEnt *e = reinterpret_cast<hEnt *>(l);
      insList_(l, &nb[hash_key(e->key) % static_cast<unsigned int>(newSize)]);
      ++count;
    }
  }
  // The old array is released only after every chain it held has been drained into nb.
  tab->releaseHook(tab->buckets);
  tab->buckets = nb;
  tab->size = newSize;
  tab->entryCount = count;
}

// Shared by the three removal calls; it releases the key and the entry but never entryData.
void unlink_entry(hTab *tab, hEnt *ent) {
  remList_(&ent->links);
  tab->releaseHook(ent->key);
  tab->releaseHook(ent);
  --tab->entryCount;
}

// touchData false serves h_freeRefTab_. buckets is nulled and size and entryCount are zeroed, so a
// second call is ignored and h_tabReady_ reports false.
void dismantle(hTab *tab, void (*dataFree)(void *), bool touchData) {
  if (tab == nullptr || tab->buckets == nullptr) return;
  for (int i = 0; i < tab->size; ++i) {
    listLinks *head = &tab->buckets[i];
    while (head->forw != head) {
      hEnt *e = reinterpret_cast<hEnt *>(head->forw);
      remList_(&e->links);
      tab->releaseHook(e->key);
      // Null data is skipped in every mode, so a dataFree function only ever sees non-null
      // pointers.
      if (touchData && e->entryData != nullptr) {
        if (dataFree == nullptr) {
          tab->releaseHook(e->entryData);
        } else if (dataFree != H_KEEP_DATA) {
          dataFree(e->entryData);
        }
      }
      tab->releaseHook(e);
    }
  }
  tab->releaseHook(tab->buckets);
  tab->buckets = nullptr;
  tab->entryCount = 0;
  tab->size = 0;
}

}  // namespace

extern "C" {

int nextHTabSize(long long n) {
  for (int s : kSizes) {
    if (s >= n) return s;
  }
  return INT_MAX;
}

void h_initTab2_(hTab *tab, int requestedSize, hZallocHook zallocHook,
                 hAllocHook allocHook, hReleaseHook releaseHook,
                 hStrdupHook strdupHook) {
  if (tab == nullptr) return;
  tab->entryCount = 0;
  // Each null hook falls back to the C library routine.
  tab->zallocHook = zallocHook != nullptr ? zallocHook : calloc;
  tab->allocHook = allocHook != nullptr ? allocHook : malloc;
  tab->releaseHook = releaseHook != nullptr ? releaseHook : free;
  tab->strdupHook = strdupHook != nullptr ? strdupHook : c_strdup;
  // Sizes below 1 become 16, which rounds up to 17; a request of 100 gives 163.
  tab->size = nextHTabSize(requestedSize < 1 ? 16 : requestedSize);
  tab->buckets = new_buckets(tab, tab->size);
  if (tab->buckets == nullptr) {
    // size is zeroed so an unready table never claims buckets; the failure shows through
    // h_tabReady_ and vkerrno.
    tab->size = 0;
    vkerrno = VKE_MALLOC;
  }
}

void h_initTab_(hTab *tab, int requestedSize) {
  h_initTab2_(tab, requestedSize, calloc, malloc, free, c_strdup);
}

// The caller has already chosen the bucket; comparison is full strcmp, so "presen" never matches
// "present".
hEnt *h_findEnt(const char *key, listLinks *bucketHead) {
  if (key == nullptr || bucketHead == nullptr) return nullptr;
  for (listLinks *l = bucketHead->forw; l != bucketHead; l = l->forw) {
    hEnt *e = reinterpret_cast<hEnt *>(l);
    if (std::strcmp(e->key, key) == 0) return e;
  }
  return nullptr;
}

hEnt *h_getEnt_(hTab *tab, const char *key) {
  if (tab == nullptr || tab->entryCount == 0 || tab->buckets == nullptr ||
      key == nullptr) {
    return nullptr;
  }
  return h_findEnt(key, bucket_of(tab, key));
}

hEnt *h_addEnt_(hTab *tab, const char *key, int *newFlag) {
  if (tab == nullptr || tab->buckets == nullptr || key == nullptr) {
    vkerrno = VKE_BAD_ARGS;
    return nullptr;
  }
  // The duplicate check comes first, so an existing key never triggers growth or allocation.
  if (tab->entryCount > 0) {
    if (hEnt *e = h_findEnt(key, bucket_of(tab, key)); e != nullptr) {
      if (newFlag != nullptr) *newFlag = 0;
      return e;
    }
  }
  // Growth is decided before the new key counts. With 17 buckets, the 26th key sees 25 < 25.5 and
  // is added without growth. The 27th key sees 26 >= 25.5, and the table moves to 37 buckets. A
  // failed grow is silent.
  if (static_cast<double>(tab->entryCount) >=
      static_cast<double>(tab->size) * 1.5) {
    grow(tab);
  }
  auto *e = static_cast<hEnt *>(tab->allocHook(sizeof(hEnt)));
  if (e == nullptr) {
    vkerrno = VKE_MALLOC;
    return nullptr;
  }
  // On a failed key copy the entry block is handed back, leaving entryCount and every bucket
  // unchanged.
  e->key = tab->strdupHook(key);
  if (e->key == nullptr) {
    tab->releaseHook(e);
    vkerrno = VKE_MALLOC;
    return nullptr;
  }
  e->entryData = nullptr;
  // Recomputed because grow may have changed size since the duplicate check.
  insList_(&e->links, bucket_of(tab, key));
  ++tab->entryCount;
  if (newFlag != nullptr) *newFlag = 1;
  return e;
}

hEnt *h_addEntByNumber(hTab *tab, unsigned long long number, int *newFlag) {
  char key[32];
  // 32 bytes hold the 20 digits of the largest unsigned long long plus the terminator.
  std::snprintf(key, sizeof key, "%llu", number);
  return h_addEnt_(tab, key, newFlag);
}

hEnt *h_getEntByNumber(hTab *tab, unsigned long long number) {
  char key[32];
  std::snprintf(key, sizeof key, "%llu", number);
  return h_getEnt_(tab, key);
}

void h_rmEnt_(hTab *tab, hEnt *ent) {
  if (tab == nullptr || ent == nullptr) return;
  unlink_entry(tab, ent);
}

void h_delRef_(hTab *tab, hEnt *ent) { h_rmEnt_(tab, ent); }

void h_delEnt_(hTab *tab, hEnt *ent) {
  if (tab == nullptr || ent == nullptr) return;
  // Data is released with the table's hook, so it must come from that allocator.
  if (ent->entryData != nullptr) tab->releaseHook(ent->entryData);
  unlink_entry(tab, ent);
}

void h_freeTab_(hTab *tab, void (*dataFree)(void *)) {
  dismantle(tab, dataFree, true);
}

void h_delTab_(hTab *tab) { h_freeTab_(tab, nullptr); }

void h_freeRefTab_(hTab *tab) { dismantle(tab, nullptr, false); }

int h_tabReady_(const hTab *tab) {
  return tab != nullptr && tab->buckets != nullptr;
}

int h_TabEmpty_(const hTab *tab) { return tab == nullptr || tab->entryCount == 0; }

hEnt *h_firstEnt_(hTab *tab, hIter *iter) {
  if (iter == nullptr) return nullptr;
  iter->tab = tab;
  iter->nextBucket = 0;
  iter->nextEnt = nullptr;
  iter->bucketHead = nullptr;
  return h_nextEnt_(iter);
}

hEnt *h_nextEnt_(hIter *iter) {
  if (iter == nullptr || iter->tab == nullptr || iter->tab->buckets == nullptr) {
    return nullptr;
  }
  hTab *tab = iter->tab;
  // Hands out the cached successor until it wraps round to the bucket head. The successor is read
  // before returning, so removing the returned entry leaves the walk intact.
  if (iter->nextEnt != nullptr && iter->nextEnt != iter->bucketHead) {
    listLinks *l = iter->nextEnt;
    iter->nextEnt = l->forw;
    return reinterpret_cast<hEnt *>(l);
  }
  // Skips empty buckets; the post-increment makes the next scan resume after the bucket just
  // entered.
  while (iter->nextBucket < tab->size) {
    listLinks *head = &tab->buckets[iter->nextBucket++];
    if (head->forw != head) {
      listLinks *l = head->forw;
      iter->bucketHead = head;
      iter->nextEnt = l->forw;
      return reinterpret_cast<hEnt *>(l);
    }
  }
  // nextBucket already equals size, so further calls keep returning null.
  iter->nextEnt = nullptr;
  iter->bucketHead = nullptr;
  return nullptr;
}

int h_dupTab_(hTab **dest, hTab *src, void *(*dataCopy)(void *)) {
  if (dest == nullptr || !h_tabReady_(src)) {
    vkerrno = VKE_BAD_ARGS;
    return -1;
  }
  if (*dest == nullptr) {
    auto *t = static_cast<hTab *>(src->zallocHook(1, sizeof(hTab)));
    if (t == nullptr) {
      vkerrno = VKE_MALLOC;
      return -1;
    }
    h_initTab2_(t, src->size, src->zallocHook, src->allocHook,
                src->releaseHook, src->strdupHook);
    // On bucket failure the half-built table is released and *dest stays null; h_initTab2_ already
    // set vkerrno.
    if (t->buckets == nullptr) {
      src->releaseHook(t);
      return -1;
    }
    *dest = t;
  }
  hTab *d = *dest;
  if (d == src) return 0;  // copying a table onto itself changes nothing
  hIter it;
  for (hEnt *e = h_firstEnt_(src, &it); e != nullptr; e = h_nextEnt_(&it)) {
    int isNew = 0;
    hEnt *de = h_addEnt_(d, e->key, &isNew);
    if (de == nullptr) return -1;
    // An existing key's previous non-null data is released before being overwritten.
    if (!isNew && de->entryData != nullptr) d->releaseHook(de->entryData);
    // Without dataCopy both tables point at the same data, so only one of them may later release
    // it.
    de->entryData = dataCopy != nullptr ? dataCopy(e->entryData) : e->entryData;
  }
  return 0;
}

}  // extern "C"
