#ifndef VEK_BASE_RUNTIME_WORD_SCANNER_H
#define VEK_BASE_RUNTIME_WORD_SCANNER_H

/* Word scanners. A cursor is a pointer to a string pointer; each call
 * advances it past what it consumed. Results of the forms without _r live in
 * static storage valid until the next call of the same function. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Skips white space and returns the following run of non-white characters,
 * at most 4095 of them (the rest of a longer word comes with the next call).
 * Null when no character was copied, or for a null cursor or string. */
char *getNextWord_(char **line);

/* As getNextWord_, into buf, at most bufSize - 1 characters. Null when buf is
 * null or bufSize is 0. */
char *getNextWord_r(char **line, char *buf, size_t bufSize);

/* As above, but '[' opens and ']' closes a bracketed section inside which
 * white space neither ends the word nor is copied: "host[1 - 4, 7]" yields
 * "host[1-4,7]". */
char *getNextWord2_(char **line);
char *getNextWord2_r(char **line, char *buf, size_t bufSize);

/* Reads one value that may be enclosed between open and close and may then
 * span several words: "(a b c) rest" gives "a b c" with '(' and ')'. A word
 * not beginning with open is returned as it is. Null when there is no word;
 * null with vkerrno 68 on a missing or misplaced close, 98 or 23 when memory
 * runs out. The result is static, valid until the next call. */
char *getNextValueQ_(char **line, char open, char close);

/* Joins a null-terminated array of names into one static string in which
 * every name is followed by ':' ("a", "b" give "a:b:"). The previous result
 * is released on each call. Null with vkerrno 23 when memory runs out. */
char *namestofilter_(char **names);

#ifdef __cplusplus
}
#endif

#endif
