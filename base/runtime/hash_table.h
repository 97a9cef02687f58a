#ifndef VEK_BASE_RUNTIME_HASH_TABLE_H
#define VEK_BASE_RUNTIME_HASH_TABLE_H

/* Chained, string-keyed hash table with pluggable allocation.
 *
 * Buckets are circular lists (list.h); an entry is inserted at the front of
 * its bucket. The number of buckets is always a value of a fixed prime-like
 * sequence 17, 37, 79, ... 2147483647; the table grows (never shrinks) to the
 * next size at or above twice the current one when, before adding a new key,
 * it already holds 1.5 entries per bucket. Keys are hashed with the 33-fold
 * multiplicative string hash seeded with 5381.
 *
 * All memory of a table (bucket array, entries, key copies and data that the
 * table releases) goes through the four hooks stored in it. On allocation
 * failure the functions set vkerrno 23 and return null/-1. */

#include <stddef.h>

#include "base/runtime/list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void *(*hZallocHook)(size_t count, size_t size);
typedef void *(*hAllocHook)(size_t size);
typedef void (*hReleaseHook)(void *ptr);
typedef char *(*hStrdupHook)(const char *s);

typedef struct hTab {
  listLinks *buckets; /* size list heads; null before init and after free */
  int entryCount;
  int size;
  hZallocHook zallocHook;
  hAllocHook allocHook;
  hReleaseHook releaseHook;
  hStrdupHook strdupHook;
} hTab;

typedef struct hEnt {
  listLinks links; /* first field: chains the entry into its bucket */
  void *entryData; /* the caller's data; null when the entry is created */
  char *key;       /* the table's own copy of the key */
} hEnt;

/* Iteration cursor, owned by the caller (usually on its stack). */
typedef struct hIter {
  hTab *tab;
  int nextBucket;         /* index of the next bucket to walk */
  listLinks *nextEnt;     /* next entry to hand out in the current bucket */
  listLinks *bucketHead;  /* head of the bucket being walked */
} hIter;

/* dataFree mode of h_freeTab_ that leaves every entry's data alone. */
#define H_KEEP_DATA ((void (*)(void *))1)

/* First value of the size sequence >= n; 2147483647 when none is. */
int nextHTabSize(long long n);

/* Initialise tab with nextHTabSize(requestedSize) buckets (a request below 1
 * counts as 16, giving 17). h_initTab_ uses calloc/malloc/free/strdup; the
 * second form takes the hooks from the caller. On allocation failure the
 * bucket array stays null (h_tabReady_ is false) and vkerrno is 23. */
void h_initTab_(hTab *tab, int requestedSize);
void h_initTab2_(hTab *tab, int requestedSize, hZallocHook zallocHook,
                 hAllocHook allocHook, hReleaseHook releaseHook,
                 hStrdupHook strdupHook);

/* Returns the entry for key, creating it (entryData null, *newFlag 1) when
 * absent; an existing entry is returned unchanged with *newFlag 0. newFlag
 * may be null. Null with vkerrno 3 for a null key or an uninitialised table,
 * null with vkerrno 23 when memory runs out (the table is then unchanged). */
hEnt *h_addEnt_(hTab *tab, const char *key, int *newFlag);

/* The entry for key, or null. */
hEnt *h_getEnt_(hTab *tab, const char *key);

/* Walks one bucket from its front; first entry whose key equals key. */
hEnt *h_findEnt(const char *key, listLinks *bucketHead);

/* Same as h_addEnt_/h_getEnt_ with the number's "%llu" text as key. */
hEnt *h_addEntByNumber(hTab *tab, unsigned long long number, int *newFlag);
hEnt *h_getEntByNumber(hTab *tab, unsigned long long number);

/* Remove one entry: unlink it and release its key and the entry. h_rmEnt_
 * and h_delRef_ leave entryData to the caller; h_delEnt_ releases a non-null
 * entryData with the table's release hook. A null entry is ignored. */
void h_rmEnt_(hTab *tab, hEnt *ent);
void h_delRef_(hTab *tab, hEnt *ent);
void h_delEnt_(hTab *tab, hEnt *ent);

/* Empties and dismantles the table. Each entry's data is treated by
 * dataFree: null releases it with the table's release hook, H_KEEP_DATA
 * leaves it alone, any other value is called with the data pointer (only for
 * non-null data). Afterwards buckets is null and entryCount/size are 0. A
 * null table or one without buckets is ignored. */
void h_freeTab_(hTab *tab, void (*dataFree)(void *));
/* h_freeTab_(tab, null). */
void h_delTab_(hTab *tab);
/* Dismantles the table without ever touching entry data. */
void h_freeRefTab_(hTab *tab);

/* True when tab is not null and has its bucket array. */
int h_tabReady_(const hTab *tab);
/* True when tab holds no entry. */
int h_TabEmpty_(const hTab *tab);

/* Iteration: buckets in index order, most recent insertion first within a
 * bucket. The successor is remembered before an entry is handed out, so the
 * caller may remove (h_rmEnt_/h_delEnt_) the entry just returned. Null at
 * the end, and at once for a table without buckets. */
hEnt *h_firstEnt_(hTab *tab, hIter *iter);
hEnt *h_nextEnt_(hIter *iter);

/* Adds every key of src to *dest. When *dest is null a table is allocated
 * with src's zeroing hook, given src's hooks and initialised to src's size,
 * and stored in *dest. Each copied entry's data is dataCopy(srcData) when
 * dataCopy is given, else the same pointer; an entry that already existed in
 * the destination has its previous non-null data released with the
 * destination's release hook first. Returns 0, or -1 with vkerrno 3 (bad
 * arguments) or 23 (memory; the entries copied so far stay). */
int h_dupTab_(hTab **dest, hTab *src, void *(*dataCopy)(void *));

#ifdef __cplusplus
}
#endif

#endif
