// Codecs of the load information daemon's request and reply bodies. The
// grammar of each message is drawn above its declaration in hib_xdr.h.
//
// Decoding is bounded by the bytes received: every count is checked against
// the remaining bytes (at the smallest wire size of one entry) before
// anything is allocated, every string against its field, and a failure
// releases whatever the routine allocated and names the broken field in the
// debug log.
#include "base/protocol/hib_xdr.h"

#include <cstdlib>
#include <cstring>

#include "base/protocol/xdr_frame.h"
#include "base/runtime/vklog.h"

namespace {

// Smallest wire size of one XDR string (its length word).
constexpr unsigned int kMinString = 4;
// Smallest wire size of a length-prefixed element (its length word).
constexpr unsigned int kMinElement = 4;

// Logs only when LC_XDR is set in logclass. It always returns FALSE, so callers can return its
// result directly; encode failures are logged with the same wording.
bool_t decode_failed(const char *codec, const char *field) {
  if (logclass & LC_XDR) vk_syslog(LOG_DEBUG, "%s: failed to decode %s", codec, field);
  return FALSE;
}

// A heap string of at most max characters. Encoding takes null as "".
bool_t xdr_heapString(XDR *xdrs, char **text, unsigned int max) {
  if (xdrs->x_op == XDR_ENCODE) {
    char empty[1] = {'\0'};
    // Encoding sends "" for a null pointer, that is, a 0 length word.
    char *p = *text != nullptr ? *text : empty;
    return xdr_string(xdrs, &p, max);
  }
  if (xdrs->x_op == XDR_DECODE) {
    *text = nullptr;
    u_int len = 0;
    if (!xdr_u_int(xdrs, &len)) return FALSE;
    // Both limits are checked before malloc, so a length word of 4000000 in a 100-byte reply fails
    // without allocating.
    if (len > max || len > xdr_bytes_left(xdrs)) return FALSE;
    // One extra byte holds the terminator added below.
    char *buf = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
    if (buf == nullptr) return FALSE;
    // xdr_opaque also consumes the padding that rounds the string up to a multiple of 4 bytes.
    if (!xdr_opaque(xdrs, buf, len)) {
      std::free(buf);
      return FALSE;
    }
    buf[len] = '\0';
    *text = buf;
    return TRUE;
  }
  // The remaining operation, XDR_FREE, releases the string and clears the pointer.
  std::free(*text);
  *text = nullptr;
  return TRUE;
}

// Frees the first count entries and then the array; a null array is ignored.
void free_text_array(char **texts, int count) {
  if (texts == nullptr) return;
  for (int i = 0; i < count; ++i) std::free(texts[i]);
  std::free(texts);
}

// count heap strings of at most max characters each. Decoding allocates the
// array; on failure nothing stays allocated.
bool_t xdr_textArray(XDR *xdrs, char ***texts, int count, unsigned int max) {
  if (xdrs->x_op == XDR_DECODE) {
    *texts = nullptr;
    // Each string needs at least its 4-byte length word, so a count of 1000 needs 4000 bytes left
    // before the array is allocated.
    if (!xdr_count_fits(xdrs, count, kMinString)) return FALSE;
    if (count == 0) return TRUE;
    // Zeroed so every slot not yet filled is null.
    auto *arr = static_cast<char **>(std::calloc(static_cast<size_t>(count), sizeof(char *)));
    if (arr == nullptr) return FALSE;
    for (int i = 0; i < count; ++i) {
      if (!xdr_heapString(xdrs, &arr[i], max)) {
        // Only the i strings already decoded are released; the failing one was cleared by
        // xdr_heapString itself.
        free_text_array(arr, i);
        return FALSE;
      }
    }
    *texts = arr;
    return TRUE;
  }
  if (xdrs->x_op == XDR_ENCODE) {
    // Encoding needs a non-negative count, and an array when count is positive.
    if (count < 0 || (count > 0 && *texts == nullptr)) return FALSE;
    for (int i = 0; i < count; ++i) {
      if (!xdr_heapString(xdrs, &(*texts)[i], max)) return FALSE;
    }
    return TRUE;
  }
  // XDR_FREE releases count strings and then the array.
  free_text_array(*texts, count);
  *texts = nullptr;
  return TRUE;
}

// count fixed fields of N + 1 bytes, each a string of at most N characters.
template <unsigned int N>
bool_t xdr_nameArray(XDR *xdrs, char (**names)[N + 1], int count) {
  if (xdrs->x_op == XDR_DECODE) {
    *names = nullptr;
    if (!xdr_count_fits(xdrs, count, kMinString)) return FALSE;
    if (count == 0) return TRUE;
    // All entries share one calloc block of count * (N + 1) bytes. For example, 3 names of at most
    // 40 characters take 123 bytes, and a failure frees that single block.
    auto *arr = static_cast<char(*)[N + 1]>(std::calloc(static_cast<size_t>(count), N + 1));
    if (arr == nullptr) return FALSE;
    for (int i = 0; i < count; ++i) {
      if (!xdr_boundedString(xdrs, arr[i], N)) {
        std::free(arr);
        return FALSE;
      }
    }
    *names = arr;
    return TRUE;
  }
  // Encoding and XDR_FREE both take this path. For XDR_FREE, xdr_boundedString does nothing, so
  // the array is released by the caller's free function, not here.
  if (count < 0 || (count > 0 && *names == nullptr)) return FALSE;
  for (int i = 0; i < count; ++i) {
    if (!xdr_boundedString(xdrs, (*names)[i], N)) return FALSE;
  }
  return TRUE;
}

bool_t xdr_clusterInfoElem(XDR *xdrs, void *elem, struct ORNHeader *, void *) {
  auto *c = static_cast<struct clusterInfo *>(elem);
  // Fields are coded in wire order, three strings and then ten ints. This is not the struct's
  // order, where status sits between clusterName and masterName.
  if (!xdr_boundedString(xdrs, c->clusterName, HIB_CLUSTERNAME_MAX) ||
      !xdr_boundedString(xdrs, c->masterName, HIB_HOSTNAME_MAX) ||
      !xdr_boundedString(xdrs, c->managerName, HIB_CLUSTERNAME_MAX)) {
    return FALSE;
  }
  int *ints[] = {&c->status,       &c->numServers, &c->numClients, &c->managerId, &c->numResources,
                 &c->numTypes,     &c->numModels,  &c->numAdmins,  &c->flags,     &c->reserved};
  for (int *v : ints) {
    if (!xdr_int(xdrs, v)) return FALSE;
  }
  return TRUE;
}

bool_t xdr_resourcesElem(XDR *xdrs, void *elem, struct ORNHeader *, void *) {
  auto *r = static_cast<struct hibClusterInfoReply *>(elem);
  if (!xdr_int(xdrs, &r->numResources)) return FALSE;
  // numResources comes from the wire and is checked against the remaining bytes inside
  // xdr_nameArray.
  return xdr_nameArray<HIB_CLUSTERNAME_MAX>(xdrs, &r->resources, r->numResources);
}

bool_t xdr_hostLoadElem(XDR *xdrs, void *elem, struct ORNHeader *, void *) {
  auto *h = static_cast<struct hostLoad *>(elem);
  if (!xdr_boundedString(xdrs, h->hostName, HIB_HOSTNAME_MAX)) return FALSE;
  // The count is checked before any status word is read, so status[] cannot overrun. For example,
  // numStatus 9 fails with nothing read.
  if (!xdr_int(xdrs, &h->numStatus) || h->numStatus < 1 || h->numStatus > HIB_LOAD_MAX_STATUS) {
    return FALSE;
  }
  for (int i = 0; i < h->numStatus; ++i) {
    if (!xdr_u_int(xdrs, &h->status[i])) return FALSE;
  }
  // The load indices are limited the same way, to 0 through HIB_LOAD_MAX_INDICES, before li is
  // written.
  if (!xdr_int(xdrs, &h->numIndices) || h->numIndices < 0 ||
      h->numIndices > HIB_LOAD_MAX_INDICES) {
    return FALSE;
  }
  for (int i = 0; i < h->numIndices; ++i) {
    if (!xdr_float(xdrs, &h->li[i])) return FALSE;
  }
  return TRUE;
}

// Element records of a reply: count length-prefixed elements of type T.
// Decoding allocates the array; on failure nothing stays allocated.
template <typename T>
bool_t xdr_elementArray(XDR *xdrs, T **items, int count, struct ORNHeader *hdr,
                        vekXdrElemProc proc) {
  if (xdrs->x_op == XDR_DECODE) {
    *items = nullptr;
    // Each element goes through xdr_arrayElement, which reads its length prefix; that 4-byte word
    // is the smallest size of an element.
    if (!xdr_count_fits(xdrs, count, kMinElement)) return FALSE;
    if (count == 0) return TRUE;
    // Zeroed so the fields of a partly decoded element hold no garbage.
    auto *arr = static_cast<T *>(std::calloc(static_cast<size_t>(count), sizeof(T)));
    if (arr == nullptr) return FALSE;
    for (int i = 0; i < count; ++i) {
      if (!xdr_arrayElement(xdrs, &arr[i], hdr, proc, nullptr)) {
        // clusterInfo and hostLoad, the element types decoded here, hold only fixed fields, so
        // freeing the array releases everything.
        std::free(arr);
        return FALSE;
      }
    }
    *items = arr;
    return TRUE;
  }
  if (count < 0 || (count > 0 && *items == nullptr)) return FALSE;
  for (int i = 0; i < count; ++i) {
    if (!xdr_arrayElement(xdrs, &(*items)[i], hdr, proc, nullptr)) return FALSE;
  }
  return TRUE;
}

}  // namespace

extern "C" {

bool_t xdr_boundedString(XDR *xdrs, char *buf, unsigned int max) {
  if (xdrs->x_op == XDR_ENCODE) {
    // strnlen looks at no more than max + 1 bytes, which is enough to spot a text that is too
    // long. With max 40, a 41-character text gives 41 and fails.
    const size_t n = strnlen(buf, static_cast<size_t>(max) + 1);
    if (n > max) return FALSE;
    u_int len = static_cast<u_int>(n);
    return xdr_u_int(xdrs, &len) && xdr_opaque(xdrs, buf, len);
  }
  if (xdrs->x_op == XDR_DECODE) {
    // Cleared first so every failure leaves an empty, terminated string.
    buf[0] = '\0';
    u_int len = 0;
    if (!xdr_u_int(xdrs, &len)) return FALSE;
    // With len at most max, the terminator at buf[len] stays within the max + 1 bytes.
    if (len > max || len > xdr_bytes_left(xdrs)) return FALSE;
    if (!xdr_opaque(xdrs, buf, len)) {
      buf[0] = '\0';
      return FALSE;
    }
    buf[len] = '\0';
    return TRUE;
  }
  // The buffer belongs to the caller, so XDR_FREE has nothing to release.
  return TRUE;
}

bool_t xdr_hibClusterName(XDR *xdrs, void *name, struct ORNHeader *) {
  // The limit of 39 characters lets the text and its terminator fit in HIB_CLUSTERNAME_BUF.
  if (!xdr_boundedString(xdrs, static_cast<char *>(name), HIB_CLUSTERNAME_BUF - 1)) {
    return decode_failed("xdr_hibClusterName", "name");
  }
  return TRUE;
}

bool_t xdr_masterInfo(XDR *xdrs, void *info, struct ORNHeader *) {
  auto *m = static_cast<struct masterInfo *>(info);
  if (!xdr_boundedString(xdrs, m->hostName, HIB_HOSTNAME_MAX)) {
    return decode_failed("xdr_masterInfo", "hostName");
  }
  if (!xdr_address(xdrs, &m->addr)) return decode_failed("xdr_masterInfo", "addr");
  if (!xdr_portno(xdrs, &m->portno)) return decode_failed("xdr_masterInfo", "portno");
  return TRUE;
}

bool_t xdr_hibClusterList(XDR *xdrs, void *body, struct ORNHeader *) {
  auto *list = static_cast<struct hibClusterList *>(body);
  // XDR_FREE is handled first because xdr_nameArray releases nothing on that path.
  if (xdrs->x_op == XDR_FREE) {
    freeHibClusterList(list);
    return TRUE;
  }
  if (xdrs->x_op == XDR_DECODE) list->names = nullptr;
  if (!xdr_int(xdrs, &list->count)) return decode_failed("xdr_hibClusterList", "count");
  if (!xdr_nameArray<HIB_CLUSTERNAME_MAX>(xdrs, &list->names, list->count)) {
    // Zeroing count keeps it consistent with the null names array that the failed decode leaves.
    if (xdrs->x_op == XDR_DECODE) list->count = 0;
    return decode_failed("xdr_hibClusterList", "names");
  }
  return TRUE;
}

void freeHibClusterList(struct hibClusterList *list) {
  if (list == nullptr) return;
  std::free(list->names);
  list->names = nullptr;
  list->count = 0;
}

bool_t xdr_hibClusterInfoReq(XDR *xdrs, void *body, struct ORNHeader *) {
  auto *req = static_cast<struct hibClusterInfoReq *>(body);
  if (xdrs->x_op == XDR_FREE) {
    freeHibClusterInfoReq(req);
    return TRUE;
  }
  // Nulled first so the free on failure never releases pointers that were never allocated.
  if (xdrs->x_op == XDR_DECODE) {
    req->resReq = nullptr;
    req->clusterNames = nullptr;
  }
  if (!xdr_heapString(xdrs, &req->resReq, HIB_RESREQ_MAX)) {
    return decode_failed("xdr_hibClusterInfoReq", "resReq");
  }
  if (!xdr_int(xdrs, &req->numClusters) || !xdr_int(xdrs, &req->options) ||
      !xdr_textArray(xdrs, &req->clusterNames, req->numClusters, HIB_CLUSTERNAME_MAX)) {
    // resReq was allocated before this step and would otherwise leak. numClusters is zeroed
    // because xdr_textArray has already released any names it decoded. The log names clusterNames
    // even when numClusters or options failed.
    if (xdrs->x_op == XDR_DECODE) {
      req->numClusters = 0;
      freeHibClusterInfoReq(req);
    }
    return decode_failed("xdr_hibClusterInfoReq", "clusterNames");
  }
  return TRUE;
}

// Leaves every pointer null and every count zero, so a second call finds nothing to free.
void freeHibClusterInfoReq(struct hibClusterInfoReq *req) {
  if (req == nullptr) return;
  std::free(req->resReq);
  req->resReq = nullptr;
  free_text_array(req->clusterNames, req->numClusters);
  req->clusterNames = nullptr;
  req->numClusters = 0;
}

bool_t xdr_hibClusterInfoReply(XDR *xdrs, void *body, struct ORNHeader *hdr) {
  auto *rep = static_cast<struct hibClusterInfoReply *>(body);
  if (xdrs->x_op == XDR_FREE) {
    freeHibClusterInfoReply(rep);
    return TRUE;
  }
  if (xdrs->x_op == XDR_DECODE) {
    rep->numResources = 0;
    rep->resources = nullptr;
    rep->clusters = nullptr;
  }
  if (!xdr_int(xdrs, &rep->count)) return decode_failed("xdr_hibClusterInfoReply", "count");
  // count is read first but used only after this single length-prefixed resources element.
  if (!xdr_arrayElement(xdrs, rep, hdr, xdr_resourcesElem, nullptr)) {
    if (xdrs->x_op == XDR_DECODE) rep->count = 0;
    return decode_failed("xdr_hibClusterInfoReply", "resources");
  }
  if (!xdr_elementArray(xdrs, &rep->clusters, rep->count, hdr, xdr_clusterInfoElem)) {
    if (xdrs->x_op == XDR_DECODE) {
      rep->count = 0;
      // Releases the resources decoded by the previous step.
      freeHibClusterInfoReply(rep);
    }
    return decode_failed("xdr_hibClusterInfoReply", "clusters");
  }
  return TRUE;
}

void freeHibClusterInfoReply(struct hibClusterInfoReply *reply) {
  if (reply == nullptr) return;
  std::free(reply->resources);
  std::free(reply->clusters);
  reply->resources = nullptr;
  reply->clusters = nullptr;
  reply->numResources = 0;
  reply->count = 0;
}

bool_t xdr_hibLoadReq(XDR *xdrs, void *body, struct ORNHeader *) {
  auto *req = static_cast<struct hibLoadReq *>(body);
  if (xdrs->x_op == XDR_FREE) {
    freeHibLoadReq(req);
    return TRUE;
  }
  if (xdrs->x_op == XDR_DECODE) {
    req->resReq = nullptr;
    req->hostNames = nullptr;
  }
  // Wire order is options, resReq, numHosts and then hostNames, unlike the cluster information
  // request, where resReq comes first.
  if (!xdr_int(xdrs, &req->options)) return decode_failed("xdr_hibLoadReq", "options");
  if (!xdr_heapString(xdrs, &req->resReq, HIB_RESREQ_MAX)) {
    return decode_failed("xdr_hibLoadReq", "resReq");
  }
  if (!xdr_int(xdrs, &req->numHosts) ||
      !xdr_textArray(xdrs, &req->hostNames, req->numHosts, HIB_HOSTNAME_MAX)) {
    if (xdrs->x_op == XDR_DECODE) {
      req->numHosts = 0;
      // Releases resReq decoded earlier; xdr_textArray has already released any host names.
      freeHibLoadReq(req);
    }
    return decode_failed("xdr_hibLoadReq", "hostNames");
  }
  return TRUE;
}

void freeHibLoadReq(struct hibLoadReq *req) {
  if (req == nullptr) return;
  std::free(req->resReq);
  req->resReq = nullptr;
  free_text_array(req->hostNames, req->numHosts);
  req->hostNames = nullptr;
  req->numHosts = 0;
}

int hibLoadReqSize(void *body) {
  const auto *req = static_cast<const struct hibLoadReq *>(body);
  // Each string: its length word, its bytes, up to 3 bytes of padding.
  long long size = 3 * 4 + 4 + HIB_RESREQ_MAX + 3;
  if (req != nullptr && req->numHosts > 0) size += req->numHosts * (4LL + HIB_HOSTNAME_MAX + 3);
  // The size is computed in long long and clamped, so a huge numHosts such as 2^30 yields
  // 0x7fffffff instead of wrapping.
  return size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
}

bool_t xdr_hibLoadReply(XDR *xdrs, void *body, struct ORNHeader *hdr) {
  auto *rep = static_cast<struct hibLoadReply *>(body);
  if (xdrs->x_op == XDR_FREE) {
    freeHibLoadReply(rep);
    return TRUE;
  }
  if (xdrs->x_op == XDR_DECODE) rep->hosts = nullptr;
  if (!xdr_int(xdrs, &rep->numHosts)) return decode_failed("xdr_hibLoadReply", "numHosts");
  if (!xdr_elementArray(xdrs, &rep->hosts, rep->numHosts, hdr, xdr_hostLoadElem)) {
    // On failure xdr_elementArray has already freed the array; zeroing numHosts keeps the count
    // matching the null pointer.
    if (xdrs->x_op == XDR_DECODE) rep->numHosts = 0;
    return decode_failed("xdr_hibLoadReply", "hosts");
  }
  return TRUE;
}

void freeHibLoadReply(struct hibLoadReply *reply) {
  if (reply == nullptr) return;
  std::free(reply->hosts);
  reply->hosts = nullptr;
  reply->numHosts = 0;
}

bool_t xdr_hibConfRequest(XDR *xdrs, void *request, struct ORNHeader *) {
  auto *req = static_cast<struct hibConfRequest *>(request);
  // fileName is a 256-byte buffer, so names of up to 255 characters pass.
  if (!xdr_boundedString(xdrs, req->fileName, HIB_CONFNAME_MAX)) {
    return decode_failed("xdr_hibConfRequest", "fileName");
  }
  return TRUE;
}

bool_t xdr_hibConfReply(XDR *xdrs, void *reply, struct ORNHeader *) {
  auto *rep = static_cast<struct hibConfReply *>(reply);
  // xdr_var_string checks the announced length against the bytes received
  // before it allocates.
  if (!xdr_var_string(xdrs, &rep->contents)) return decode_failed("xdr_hibConfReply", "contents");
  return TRUE;
}

// Leaves contents null, so a second call finds nothing to free.
void freeHibConfReply(struct hibConfReply *reply) {
  if (reply == nullptr) return;
  std::free(reply->contents);
  reply->contents = nullptr;
}

}  // extern "C"
