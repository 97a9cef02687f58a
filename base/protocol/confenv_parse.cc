// Configuration lines and parameter tables: one "KEY=value" line into a key
// and a value, and the storing and looking up of values in the tables.
#include "base/protocol/confenv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/protocol/confenv_internal.h"
#include "base/runtime/mbtext.h"
#include "base/runtime/strutil.h"
#include "base/runtime/word_scanner.h"

using namespace vek::confenv_detail;

namespace {

// A line of 4095 or more characters fails with VKE_NO_ENV before any parsing, so the longest
// accepted line has 4094 characters and any key or value taken from it fits, with its terminator,
// in the 4096-byte buffers below.
constexpr size_t kMaxLine = 4095;  // a line this long or longer is refused
constexpr size_t kWordBuf = 4096;  // static key and value buffers

}  // namespace

namespace vek::confenv_detail {

// A null s gives false. substr clips to the string's length, so "OR" against "ORN_" compares "OR"
// with "ORN_" and is false rather than running past the end.
bool starts_with(const char *s, std::string_view prefix) {
  return s != nullptr && std::string_view(s).substr(0, prefix.size()) == prefix;
}

bool has_value(const char *s) { return s != nullptr && s[0] != '\0'; }

// Returns null when malloc fails. s must not be null, since its length is taken first.
char *dup_text(const char *s) {
  const size_t len = std::strlen(s);
  char *copy = static_cast<char *>(std::malloc(len + 1));
  if (copy != nullptr) std::memcpy(copy, s, len + 1);
  return copy;
}

// The copy is made before the old value is freed, so text may be the slot's own value, and on
// failure the slot keeps its old value.
bool replace_value(char *&slot, const char *text) {
  char *copy = dup_text(text);
  if (copy == nullptr) {
    vkerrno = VKE_MALLOC;
    return false;
  }
  std::free(slot);
  slot = copy;
  return true;
}

// A linear scan of a null-terminated table that returns the first entry whose name matches
// exactly. A null table or key gives null, which is why matchEnv(nullptr, table) is 0.
struct config_param *find_entry(struct config_param *table, const char *key) {
  if (table == nullptr || key == nullptr) return nullptr;
  for (struct config_param *p = table; p->name != nullptr; ++p) {
    if (std::strcmp(p->name, key) == 0) return p;
  }
  return nullptr;
}

void clear_values(struct config_param *table) {
  if (table == nullptr) return;
  for (struct config_param *p = table; p->name != nullptr; ++p) {
    std::free(p->value);
    p->value = nullptr;
  }
}

}  // namespace vek::confenv_detail

extern "C" {

// key and value are set to point into the static buffers, which the next call overwrites, so
// callers must copy them before parsing another line. The function is not reentrant.
int parseLine(char *line, char **key, char **value) {
  static char keyBuf[kWordBuf];
  static char valueBuf[kWordBuf];
  if (line == nullptr || key == nullptr || value == nullptr) {
    vkerrno = VKE_BAD_ARGS;
    return -1;
  }
  if (std::strlen(line) >= kMaxLine) {
    vkerrno = VKE_NO_ENV;
    return -1;
  }
  char *cursor = line;
  // A blank-delimited word, so "KEY =value" yields "KEY", which has no "=" and is a syntax error.
  // An empty line yields no word at all.
  const char *word = getNextWord_(&cursor);
  if (word == nullptr) {
    vkerrno = VKE_CONF_SYNTAX;
    return -1;
  }
  std::snprintf(keyBuf, sizeof keyBuf, "%s", word);
  // The first "=" splits the word, so "KEY=a=b" gives key "KEY" and value "a=b".
  char *eq = vk_mbschr(keyBuf, '=');
  if (eq == nullptr) {
    vkerrno = VKE_CONF_SYNTAX;
    return -1;
  }
  *eq = '\0';
  // The same "=" in the line itself: the word starts at the first character
  // that is not white space (the word reader's definition).
  char *start = line;
  while (vk_isWhite(*start)) ++start;
  // The offset of "=" in keyBuf maps back onto the line. For "  KEY=value", start is at index 2
  // and the offset is 3, so after lands on index 6, the "v".
  char *after = start + (eq - keyBuf) + 1;
  // A blank straight after "=" is refused ("KEY= value") rather than read as an empty value
  // followed by a stray word.
  if (*after == ' ' || *after == '\t') {
    vkerrno = VKE_CONF_SYNTAX;
    return -1;
  }
  if (*after == '\0') {
    valueBuf[0] = '\0';
  } else {
    cursor = after;
    // "KEY=\"a b c\"" reads as "a b c". An unclosed quote fails here.
    const char *read = getNextValueQ_(&cursor, '"', '"');
    if (read == nullptr) {
      // Keeps the reader's own code when it set one, and falls back to a syntax error otherwise.
      if (vkerrno == 0) vkerrno = VKE_CONF_SYNTAX;
      return -1;
    }
    std::snprintf(valueBuf, sizeof valueBuf, "%s", read);
    // Anything left after the value is an error, for example "KEY=one two".
    if (getNextWord_(&cursor) != nullptr) {
      vkerrno = VKE_CONF_SYNTAX;
      return -1;
    }
  }
  *key = keyBuf;
  *value = valueBuf;
  return 0;
}

int matchEnv(const char *key, struct config_param *table) {
  return find_entry(table, key) != nullptr ? 1 : 0;
}

// Returns 1 both when the key is absent and when an existing value is kept because overwrite is 0.
// Only an allocation failure gives 0. A null value is stored as "", not as null.
int setConfEnvOv(const char *key, const char *value, struct config_param *table,
                 int overwrite) {
  struct config_param *entry = find_entry(table, key);
  if (entry == nullptr) return 1;
  if (entry->value != nullptr && overwrite == 0) return 1;
  return replace_value(entry->value, value != nullptr ? value : "") ? 1 : 0;
}

int setConfEnv(const char *key, const char *value, struct config_param *table) {
  return setConfEnvOv(key, value, table, 1);
}

// Returns 1 when the key exists even if its value is null, in which case the buffer gets "". The
// value is cut to size-1 characters. A null buffer or a size of 0 or less only reports whether the
// key exists.
int getConfParam(const char *key, char *buffer, int size) {
  const struct config_param *entry = find_entry(vekParams, key);
  if (entry == nullptr) return 0;
  if (buffer != nullptr && size > 0) {
    std::snprintf(buffer, static_cast<size_t>(size), "%s",
                  entry->value != nullptr ? entry->value : "");
  }
  return 1;
}

// Unlike setConfEnv, a null value clears the entry to null, and an unknown key is an error (-1
// with VKE_BAD_ARGS).
int setConfParam(const char *key, const char *value) {
  struct config_param *entry = find_entry(vekParams, key);
  if (entry == nullptr) {
    vkerrno = VKE_BAD_ARGS;
    return -1;
  }
  if (value == nullptr) {
    std::free(entry->value);
    entry->value = nullptr;
    return 0;
  }
  return replace_value(entry->value, value) ? 0 : -1;
}

}  // extern "C"
