#include "base/runtime/hostlist.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/runtime/strutil.h"
#include "base/runtime/vkerrno.h"
#include "base/runtime/vklog.h"
#include "base/runtime/word_scanner.h"

namespace {

// Detail codes handed back beside vkerrno.
constexpr int kDetailBase = 341;  // 341..349 for vkerrno 139..147
constexpr int kDetailTooMany = 375;
constexpr int kDetailNoMem = 55;

// ---- Validation automaton ------------------------------------------------

enum CharClass { kComma, kDash, kOpen, kClose, kDigit, kOther, kNul, kColon };

CharClass classify(char c) {
  switch (c) {
    case ',': return kComma;
    case '-': return kDash;
    case '[': return kOpen;
    case ']': return kClose;
    case '\0': return kNul;
    case ':': return kColon;
    default: return (c >= '0' && c <= '9') ? kDigit : kOther;
  }
}

constexpr int kErr = -1;
constexpr int kAcc = 9;

// State x class -> next state.
constexpr int kTransitions[9][8] = {
    /*         ,     -     [     ]     dig   oth   NUL   :  */
    /* 0 */ {1, 1, 2, kErr, 1, 1, kErr, 1},
    /* 1 */ {1, 1, 2, kErr, 1, 1, kAcc, 1},
    /* 2 */ {kErr, kErr, kErr, kErr, 3, kErr, kErr, kErr},
    /* 3 */ {4, 5, kErr, 7, 3, kErr, kErr, 8},
    /* 4 */ {kErr, kErr, kErr, kErr, 3, kErr, kErr, kErr},
    /* 5 */ {kErr, kErr, kErr, kErr, 6, kErr, kErr, kErr},
    /* 6 */ {4, kErr, kErr, 7, 6, kErr, kErr, kErr},
    /* 7 */ {7, 7, kErr, kErr, 7, 7, kAcc, 7},
    /* 8 */ {kErr, kErr, kErr, kErr, 6, kErr, kErr, kErr},
};

// vkerrno for a failed transition, by the state it left.
constexpr int kErrorOfState[9] = {
    VKE_BAD_CONDENSED_NAME, VKE_BAD_CONDENSED_NAME, VKE_BAD_INT_AFTER_BRACKET,
    VKE_BAD_INDEX,          VKE_BAD_COMMA,          VKE_BAD_END_INDEX,
    VKE_BAD_INDEX,          VKE_BAD_CONDENSED_NAME, VKE_BAD_END_INDEX};

// One index of an item: leading zeros and the digits after them.
struct Index {
  int zeros = 0;
  int digits = 0;
  long long value = 0;
  bool present = false;

  void add(char c) {
    present = true;
    if (value == 0 && c == '0') {
      ++zeros;
      return;
    }
    ++digits;
    // Indexes of 10 or more characters are refused later; stop the value
    // growing long before it could overflow.
    if (digits <= 12) value = value * 10 + (c - '0');
  }
  int chars() const { return zeros + digits; }
  // An all-zero index counts one of its zeros as its digit.
  void settle() {
    if (present && value == 0 && zeros > 0) {
      --zeros;
      ++digits;
    }
  }
};

int fail(int code, int *errCode) {
  vkerrno = code;
  if (errCode != nullptr) {
    *errCode = code == VKE_TOO_MANY_HOSTS ? kDetailTooMany
               : code == VKE_NO_MEM       ? kDetailNoMem
                                          : kDetailBase + (code - VKE_BAD_INT_AFTER_BRACKET);
  }
  return -1;
}

// Checks the item just finished and adds its names to *total. 0 or an
// error number.
int finish_item(Index &start, Index &end, long long *total) {
  if (start.chars() >= 10 || end.chars() >= 10) return VKE_INDEX_TOO_LONG;
  if (!end.present) {
    *total += 1;
  } else {
    if (start.chars() > end.chars()) return VKE_END_SHORTER;
    if (start.value > end.value) return VKE_START_GT_END;
    *total += end.value - start.value + 1;
    start.settle();
    end.settle();
    if (start.zeros < end.zeros) return VKE_END_MORE_ZEROS;
  }
  start = Index{};
  end = Index{};
  return 0;
}

// ---- Generation ------------------------------------------------------------

// A growable array of malloc'd names.
struct NameList {
  char **names = nullptr;
  int count = 0;
  int cap = 0;

  bool push(char *name) {
    if (count == cap) {
      int ncap = cap == 0 ? 16 : (cap > INT_MAX / 2 ? INT_MAX : cap * 2);
      if (ncap == cap) return false;
      auto **n = static_cast<char **>(
          std::realloc(names, static_cast<size_t>(ncap) * sizeof(char *)));
      if (n == nullptr) return false;
      names = n;
      cap = ncap;
    }
    names[count++] = name;
    return true;
  }
  void truncate(int to) {
    while (count > to) std::free(names[--count]);
  }
};

// Parses one index of a generated list: digit run at *p.
Index parse_index(const char *&p, const char *end) {
  Index idx;
  while (p < end && *p >= '0' && *p <= '9') idx.add(*p++);
  idx.settle();
  return idx;
}

// Expands a validated single-bracket name into out. false on memory failure.
bool generate(const char *name, bool numbersOnly, NameList &out) {
  const char *open = std::strchr(name, '[');
  const char *close = open != nullptr ? std::strchr(open, ']') : nullptr;
  if (open == nullptr || close == nullptr) {
    char *copy = putstr_(name);
    if (copy == nullptr || !out.push(copy)) {
      std::free(copy);
      return false;
    }
    return true;
  }
  int prefixLen = numbersOnly ? 0 : static_cast<int>(open - name);
  const char *suffix = numbersOnly ? "" : close + 1;
  size_t suffixLen = std::strlen(suffix);
  const char *p = open + 1;
  while (p < close) {
    Index start = parse_index(p, close);
    Index end = start;
    if (p < close && (*p == '-' || *p == ':')) {
      ++p;
      end = parse_index(p, close);
    }
    if (p < close && *p == ',') ++p;
    else if (p < close && !(*p >= '0' && *p <= '9')) ++p;  // tolerate junk
    int width = start.zeros + start.digits - end.zeros;
    for (long long v = start.value; v <= end.value; ++v) {
      char num[64];
      int numLen = std::snprintf(num, sizeof num, "%0*lld", width, v);
      size_t total = static_cast<size_t>(prefixLen) +
                     static_cast<size_t>(end.zeros) +
                     static_cast<size_t>(numLen) + suffixLen + 1;
      auto *s = static_cast<char *>(std::malloc(total));
      if (s == nullptr) return false;
      char *w = s;
      std::memcpy(w, name, static_cast<size_t>(prefixLen));
      w += prefixLen;
      std::memset(w, '0', static_cast<size_t>(end.zeros));
      w += end.zeros;
      std::memcpy(w, num, static_cast<size_t>(numLen));
      w += numLen;
      std::memcpy(w, suffix, suffixLen + 1);
      if (!out.push(s)) {
        std::free(s);
        return false;
      }
    }
  }
  return true;
}

// The expander's own result set (see expandCondensedHosts_ext). The names
// belong to the caller once handed out; the array is reused.
NameList g_expanded;

// Validates every bracketed list of name, left to right as the expansion
// meets them, and returns how many names the whole name stands for
// (saturating at LLONG_MAX / 2), or -1 with vkerrno and *errCode set. Doing
// this before anything is generated keeps a name such as
// "a[1-999999999]b[1]" from generating a billion heads before the limit
// is applied.
long long count_chain(const char *name, int *errCode) {
  constexpr long long kCap = LLONG_MAX / 2;
  long long total = 1;
  const char *p = name;
  // One segment at a time, with room for the stand-in prefix.
  char *seg = static_cast<char *>(std::malloc(std::strlen(name) + 2));
  if (seg == nullptr) return fail(VKE_NO_MEM, errCode);
  for (bool first = true;; first = false) {
    const char *close = std::strchr(p, ']');
    size_t headLen = close != nullptr ? static_cast<size_t>(close - p) + 1
                                      : std::strlen(p);
    // Later lists follow a generated name, which is never empty.
    size_t off = first ? 0 : 1;
    seg[0] = 'x';
    std::memcpy(seg + off, p, headLen);
    seg[off + headLen] = '\0';
    int n = checkHostPattern_ext(seg, errCode);
    if (n < 0) {
      std::free(seg);
      return -1;
    }
    total = (n != 0 && total > kCap / n) ? kCap : total * n;
    p += headLen;
    if (std::strpbrk(p, "[]") == nullptr) break;
  }
  std::free(seg);
  return total;
}

// Expands a name whose lists were all validated by count_chain and appends
// the results to g_expanded. 0, or VKE_NO_MEM.
//
// Expanding the lists one at a time (the text up to the first ']' expanded,
// the rest appended to each result and expanded again) gives, for every list,
// the pieces "<text before the list><generated index>" combined in order with
// the first list varying slowest, followed by the text after the last list.
// The names are built that way directly: each list is generated once and each
// name is written once, so the work is linear in the output and does not
// recurse once per list (a name holding many lists must not exhaust the
// stack or re-copy its rest for every list).
int expand_into(const char *name) {
  size_t lists = 0;
  for (const char *q = std::strchr(name, ']'); q != nullptr;
       q = std::strchr(q + 1, ']')) {
    ++lists;
  }
  // Pieces of every list, and the odometer over them.
  auto *pieces = static_cast<NameList *>(
      std::calloc(lists + 1, sizeof(NameList)));
  auto *at = static_cast<size_t *>(std::calloc(lists + 1, sizeof(size_t)));
  int rc = pieces != nullptr && at != nullptr ? 0 : VKE_NO_MEM;
  const char *p = name;
  for (size_t i = 0; rc == 0 && i < lists; ++i) {
    const char *close = std::strchr(p, ']');
    const size_t len = static_cast<size_t>(close - p) + 1;
    char *head = static_cast<char *>(std::malloc(len + 1));
    if (head == nullptr) {
      rc = VKE_NO_MEM;
      break;
    }
    std::memcpy(head, p, len);
    head[len] = '\0';
    // A validated list yields at least one piece; none means memory ran out.
    if (!generate(head, false, pieces[i]) || pieces[i].count == 0) {
      rc = VKE_NO_MEM;
    }
    std::free(head);
    p = close + 1;
  }
  const char *tail = p;
  const size_t tailLen = std::strlen(tail);
  while (rc == 0) {
    size_t total = tailLen + 1;
    for (size_t i = 0; i < lists; ++i) {
      total += std::strlen(pieces[i].names[at[i]]);
    }
    char *full = static_cast<char *>(std::malloc(total));
    if (full == nullptr) {
      rc = VKE_NO_MEM;
      break;
    }
    char *w = full;
    for (size_t i = 0; i < lists; ++i) {
      const char *piece = pieces[i].names[at[i]];
      const size_t l = std::strlen(piece);
      std::memcpy(w, piece, l);
      w += l;
    }
    std::memcpy(w, tail, tailLen + 1);
    if (!g_expanded.push(full)) {
      std::free(full);
      rc = VKE_NO_MEM;
      break;
    }
    // Next combination: the last list varies fastest.
    size_t i = lists;
    while (i > 0 && ++at[i - 1] == static_cast<size_t>(pieces[i - 1].count)) {
      at[--i] = 0;
    }
    if (i == 0) break;
  }
  for (size_t i = 0; pieces != nullptr && i < lists; ++i) {
    pieces[i].truncate(0);
    std::free(pieces[i].names);
  }
  std::free(pieces);
  std::free(at);
  return rc;
}

}  // namespace

extern "C" {

int checkHostPattern_ext(const char *name, int *errCode) {
  if (name == nullptr) return fail(VKE_BAD_CONDENSED_NAME, errCode);
  int state = 0;
  bool bracketed = false;
  bool suffixEntered = false;
  Index start, end;
  long long total = 0;
  for (const char *p = name;; ++p) {
    CharClass cls = classify(*p);
    int next = kTransitions[state][cls];
    if (next == kErr) {
      return fail(cls == kNul ? VKE_BAD_CONDENSED_NAME : kErrorOfState[state],
                  errCode);
    }
    if (next == kAcc) break;
    if (next == 3 && cls == kDigit) start.add(*p);
    if (next == 6 && cls == kDigit) end.add(*p);
    if (next == 2) bracketed = true;
    if (next == 4 || (next == 7 && !suffixEntered)) {
      if (next == 7) suffixEntered = true;
      if (int e = finish_item(start, end, &total); e != 0) {
        return fail(e, errCode);
      }
    }
    state = next;
  }
  if (!bracketed) return 1;
  return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

char **expandCondensedHostName(const char *name, int *count, int numbersOnly) {
  if (count != nullptr) *count = 0;
  if (name == nullptr || count == nullptr) {
    vkerrno = VKE_BAD_ARGS;
    return nullptr;
  }
  // Only a name with both brackets is a condensed one; it must be valid
  // before anything is generated from it.
  const char *open = std::strchr(name, '[');
  if (open != nullptr && std::strchr(open, ']') != nullptr) {
    int errCode = 0;
    if (checkHostPattern_ext(name, &errCode) < 0) return nullptr;
  }
  NameList out;
  if (!generate(name, numbersOnly != 0, out)) {
    out.truncate(0);
    std::free(out.names);
    vkerrno = VKE_NO_MEM;
    return nullptr;
  }
  *count = out.count;
  return out.names;
}

char **expandCondensedHosts_ext(const char *name, int *count, int maxCount,
                                int *errCode) {
  if (name == nullptr || count == nullptr) {
    vkerrno = VKE_BAD_ARGS;
    return nullptr;
  }
  if (*count == 0) g_expanded.count = 0;  // the caller owns the old names
  int before = g_expanded.count;
  long long total = count_chain(name, errCode);
  if (total < 0) return nullptr;
  if (static_cast<long long>(before) + total > maxCount) {
    fail(VKE_TOO_MANY_HOSTS, errCode);
    return nullptr;
  }
  int rc = expand_into(name);
  if (rc != 0) {
    g_expanded.truncate(before);
    fail(rc, errCode);
    return nullptr;
  }
  *count = g_expanded.count;
  return g_expanded.names;
}

int expandHostlist(char **names, int count, char ***result, int *badIndex,
                   int *errCode) {
  if (result != nullptr) *result = nullptr;
  if (count < 0) {
    vkerrno = VKE_BAD_ARGS;
    return -1;
  }
  if (count == 0 || names == nullptr || result == nullptr) return 0;

  int localErr = 0;
  if (errCode == nullptr) errCode = &localErr;
  long long cap = static_cast<long long>(count) + 10;
  auto **out = static_cast<char **>(
      std::calloc(static_cast<size_t>(cap), sizeof(char *)));
  if (out == nullptr) {
    vkerrno = VKE_MALLOC;
    return -1;
  }
  int n = 0;
  auto release_all = [&] {
    for (int i = 0; i < n; ++i) std::free(out[i]);
    std::free(out);
  };
  for (int i = 0; i < count; ++i) {
    const char *name = names[i];
    if (name == nullptr || std::strchr(name, '[') == nullptr) {
      char *copy = nullptr;
      if (name != nullptr && (copy = putstr_(name)) == nullptr) {
        release_all();
        vkerrno = VKE_MALLOC;
        return -1;
      }
      if (n >= cap) {  // names appended by expansions may have filled it
        long long ncap = cap + 10;
        auto **g = static_cast<char **>(std::realloc(
            out, static_cast<size_t>(ncap) * sizeof(char *)));
        if (g == nullptr) {
          std::free(copy);
          release_all();
          vkerrno = VKE_MALLOC;
          return -1;
        }
        out = g;
        cap = ncap;
      }
      out[n++] = copy;
      continue;
    }
    // Blanks inside the brackets are dropped; the word may be as long as
    // the name itself.
    size_t wsize = std::strlen(name) + 1;
    char *word = static_cast<char *>(std::malloc(wsize));
    if (word == nullptr) {
      release_all();
      vkerrno = VKE_MALLOC;
      return -1;
    }
    char *cursor = const_cast<char *>(name);
    int got = 0;
    char **exp = nullptr;
    if (getNextWord2_r(&cursor, word, wsize) != nullptr) {
      exp = expandCondensedHosts_ext(word, &got, INT_MAX, errCode);
    } else {
      fail(VKE_BAD_CONDENSED_NAME, errCode);
    }
    if (exp == nullptr) {
      if (logclass & LC_TRACE) {
        vk_syslog(LOG_DEBUG, "%s: expand %s failed, result=%d, vkerrno=%d",
                  "expandHostlist", word, *errCode, vkerrno);
      }
      std::free(word);
      release_all();
      if (badIndex != nullptr) *badIndex = i;
      return -1;
    }
    std::free(word);
    if (static_cast<long long>(n) + got > cap) {
      long long ncap = cap + got + 10;
      if (ncap > INT_MAX) ncap = INT_MAX;
      auto **g = static_cast<char **>(
          std::realloc(out, static_cast<size_t>(ncap) * sizeof(char *)));
      if (g == nullptr || static_cast<long long>(n) + got > ncap) {
        for (int k = 0; k < got; ++k) std::free(exp[k]);
        if (g != nullptr) out = g;
        release_all();
        vkerrno = VKE_MALLOC;
        return -1;
      }
      out = g;
      cap = ncap;
    }
    for (int k = 0; k < got; ++k) out[n++] = exp[k];
  }
  *result = out;
  return n;
}

}  // extern "C"
