#ifndef VEK_BASE_RUNTIME_LINE_READER_H
#define VEK_BASE_RUNTIME_LINE_READER_H

/* Logical line readers for configuration text.
 *
 * A logical line ends at a newline or at the end of the input. Double quotes
 * toggle a quoted state. With confFormat non-zero, '#' outside quotes starts
 * a comment that runs to the end of the physical line, and a backslash takes
 * the next character literally: backslash-newline continues the line (the
 * newline becomes a blank), backslash-blank drops the backslash, any other
 * pair is kept as it is. In the returned line every white-space character is
 * a single blank and trailing blanks are removed.
 *
 * *lineNum is advanced by one for every newline consumed; the stream readers
 * also count a last line that ends without a newline.
 *
 * The returned text lives in a buffer owned by the reader family (stream or
 * memory) and stays valid until the next call of that family; it must not be
 * freed. Not reentrant. On allocation failure the result is null with
 * vkerrno 23. */

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The next logical line of fp, or null at end of file or on failure. */
char *getNextLineD_(FILE *fp, int *lineNum, int confFormat);

/* As getNextLineD_; when wantRaw is non-zero *rawLine is also set to the raw
 * text of the logical line: the same characters without white-space folding
 * or trimming (a continuation keeps its newline, comments are left out).
 * It lives and dies with the returned line. */
char *getNextLineD2_(FILE *fp, int *lineNum, int confFormat, char **rawLine,
                     int wantRaw);

/* As getNextLineD_, but lines that are empty or hold only blanks are
 * skipped. */
char *getNextLineC_(FILE *fp, int *lineNum, int confFormat);

/* getNextLineC_ with a private line counter. */
char *getNextLine_(FILE *fp, int confFormat);

/* The same two readers over a NUL-terminated text in memory; *cursor is
 * advanced past what was read. No raw copy; a last line without newline is
 * not counted in *lineNum. */
char *getBufNextLineD_(char **cursor, int *lineNum, int confFormat);
char *getBufNextLineC_(char **cursor, int *lineNum, int confFormat);

/* The next byte of *cursor as an unsigned value, advancing the cursor; -1 at
 * the terminating NUL (the cursor is then left on it). */
int getbufc(char **cursor);

#ifdef __cplusplus
}
#endif

#endif
