#ifndef VEK_BASE_RUNTIME_STRUTIL_H
#define VEK_BASE_RUNTIME_STRUTIL_H

/* Small string and number utilities. */

#ifdef __cplusplus
extern "C" {
#endif

/* Appends src to dest, never writing past destSize bytes. 0 when all of src
 * fit; -1 when it did not (dest is then cut and NUL-terminated at
 * destSize - 1); -1 without change when src is null or destSize is smaller
 * than the current length of dest. */
int vk_strcat(char *dest, int destSize, const char *src);

/* A newly allocated copy of s (of "" when s is null); null when memory runs
 * out. */
char *putstr_(const char *s);

/* True when s is a non-empty decimal integer that strtol consumes whole
 * (leading blanks and a sign allowed) without range error; its value is
 * then stored in *value. errno is left as it was. */
int vk_parseLong(const char *s, long *value);

/* True when s is a non-empty decimal integer that strtol consumes whole
 * without range error and that lies in -2147483646 .. 2147483647. */
int isint_(const char *s);

/* True when s is non-empty and holds only decimal digits. */
int isdigitstr_(const char *s);

/* The value of s when isint_ accepts it and lower < value < upper; otherwise
 * 2147483647. */
int my_atoi(const char *s, int upper, int lower);

/* True for the white-space characters of the configuration and text readers:
 * space, tab, newline, vertical tab, form feed and carriage return (any
 * locale). */
int vk_isWhite(int c);

/* True when s is non-null and equals want ignoring case (ASCII). */
int vk_equalsNoCase(const char *s, const char *want);

#ifdef __cplusplus
}
#endif

#endif
