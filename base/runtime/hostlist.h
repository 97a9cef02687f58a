#ifndef VEK_BASE_RUNTIME_HOSTLIST_H
#define VEK_BASE_RUNTIME_HOSTLIST_H

/* Expansion of host lists holding condensed names: prefix[index-list]suffix,
 * where the index list is a comma-separated list of indexes and ranges
 * start-end (or start:end), e.g. node[01-16], rack[1-3,7]. Leading zeros of
 * the indexes fix the width of the generated numbers. A name may hold several
 * bracketed lists; they are expanded left to right.
 *
 * Failures set vkerrno and a detail code in *errCode:
 *   139/341 an integer must follow '['      140/342 end index after - or :
 *   141/343 integers around ','             142/344 malformed name
 *   143/345 start greater than end          144/346 index of 10+ digits
 *   145/347 end shorter than start          146/348 end has more leading 0s
 *   147/349 index must be integer or range  148/375 more names than allowed
 *   98/55   out of memory */

#ifdef __cplusplus
extern "C" {
#endif

/* Expands count names (a name holding '[' is condensed; blanks inside its
 * brackets are ignored) into *result, a newly allocated array of newly
 * allocated names (a null input name stays a null entry), and returns the
 * number of names, or -1. A negative count: -1, vkerrno 3. A count of 0 or a
 * null array: 0 and *result null. When a name fails to expand everything
 * built is released, *badIndex is its index, *result is null and -1 is
 * returned. The caller frees each name and the array. */
int expandHostlist(char **names, int count, char ***result, int *badIndex,
                   int *errCode);

/* Expands one condensed name. The returned array is the expander's own,
 * valid until the next call; its names are newly allocated and become the
 * caller's. *count 0 on entry starts a new result set; a non-zero *count
 * appends to the current one. *count is set to the total. More than maxCount
 * names fail with 148. Null on failure (names of the failed set released). */
char **expandCondensedHosts_ext(const char *name, int *count, int maxCount,
                                int *errCode);

/* One expansion step for a name with a single bracketed list. Returns a
 * newly allocated array of *count newly allocated names (the caller frees
 * both), or null. With numbersOnly non-zero only the zero-padded numbers are
 * produced, without prefix and suffix. A name without both brackets expands
 * to itself. A list that checkHostPattern_ext refuses gives null with its
 * vkerrno; memory failure gives vkerrno 98. */
char **expandCondensedHostName(const char *name, int *count, int numbersOnly);

/* Validates a name with at most one bracketed list and returns how many
 * names it expands to (1 for a plain name), or -1 with vkerrno and *errCode
 * set. */
int checkHostPattern_ext(const char *name, int *errCode);

#ifdef __cplusplus
}
#endif

#endif
