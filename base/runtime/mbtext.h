#ifndef VEK_BASE_RUNTIME_MBTEXT_H
#define VEK_BASE_RUNTIME_MBTEXT_H

/* Character search that respects the input encoding of configuration text.
 * In Shift-JIS mode the second byte of a double-byte character (which may
 * equal an ASCII sign such as ']' or '\') is never taken for a character of
 * its own. Otherwise bytes are characters. */

#ifdef __cplusplus
extern "C" {
#endif

/* Switches the text readers to Shift-JIS input (non-zero) or back. */
void vk_setShiftJisInput(int on);
int vk_shiftJisInput(void);

/* First / last occurrence of c in s, as strchr/strrchr but skipping the
 * trailing bytes of double-byte characters in Shift-JIS mode. */
char *vk_mbschr(const char *s, char c);
char *vk_mbsrchr(const char *s, char c);

#ifdef __cplusplus
}
#endif

#endif
