// Guaranteed resource pool query: request, reply codec (both directions),
// release, and the query itself.
//
// Reply body (version = reply header's version, bits = its reserved2):
//   int   numEnts; numEnts < 1 ends the reply
//   numEnts x element (xdr_arrayElement) holding one pool:
//     string name, string extraText1, int type, string rsrcName,
//     int slotsPerHost, int status, int total, int free, int guarConfig,
//     int guarFree,
//     int numConsumers, numConsumers x element holding one consumer:
//       string name, int alloc, int allocType, int guarConfig, int guarUsed,
//       int totalUsed,
//       [bits & 2]   int numkvs, numkvs x (string key, string value)
//     string extraText2, string resSelect,
//     int numHosts, numHosts x string,
//     int policies, int loanDuration,
//     int numLoanQueues, numLoanQueues x string,
//     [version >= 25]
//       int numGuarHosts, numGuarHosts x element holding
//         (string host, int hostInt1..hostInt5),
//       int numExtraPairs, numExtraPairs x (string name, int value),
//       int retain,
//     [version >= 34, read when bits & 1, always written]
//       extension block: the rest of the pool's element, layout unspecified
#include "batch/pool_query.h"

#include <cstdlib>
#include <cstring>

#include "base/protocol/header.h"
#include "base/runtime/vkerrno.h"
#include "base/runtime/vklog.h"
#include "batch/codec_util.h"
#include "batch/errors.h"
#include "batch/init.h"
#include "batch/query_call.h"

using vkb_codec::counted_array;
using vkb_codec::string;
using vkb_codec::string_list;
using vkb_codec::xdr_int_ref;

namespace {

// Smallest wire size of each element, used to bound counts before
// allocating: the frame's length word plus the fields every version sends.
constexpr unsigned int kMinPoolWire = 4 + 4 * 4 + 6 * 4 + 4 + 2 * 4 + 4 + 2 * 4 + 4;
constexpr unsigned int kMinConsumerWire = 4 + 4 + 5 * 4;
constexpr unsigned int kMinGuarHostWire = 4 + 4 + 5 * 4;
constexpr unsigned int kMinKeyValWire = 8;
constexpr unsigned int kMinPairWire = 8;

// The extension block. Its inner layout is the master's business, so the
// decoder keeps every byte left in the pool's element window (whatever its
// first word says) and the encoder writes those bytes back unchanged. Only
// called inside the pool's element, whose window ends where the block does.
bool_t xdr_extrainfo(XDR *xdrs, struct gpoolExtraInfo *info) {
  if (xdrs->x_op == XDR_DECODE) {
    info->len = static_cast<int>(xdr_bytes_left(xdrs));
    info->data = nullptr;
    if (info->len == 0) return TRUE;
    info->data = static_cast<char *>(decode_calloc(static_cast<size_t>(info->len), 1));
    if (info->data == nullptr) return FALSE;
    // Byte for byte, without XDR padding: the window need not be a multiple
    // of four.
    return XDR_GETBYTES(xdrs, info->data, static_cast<u_int>(info->len));
  }
  if (info->len <= 0) return TRUE;
  if (info->data == nullptr) return FALSE;
  return XDR_PUTBYTES(xdrs, info->data, static_cast<u_int>(info->len));
}

void free_consumer(struct guarConsumer *c) {
  std::free(c->name);
  if (c->kvs != nullptr) {
    for (int i = 0; i < c->numkvs; ++i) {
      std::free(c->kvs[i].key);
      std::free(c->kvs[i].value);
    }
    std::free(c->kvs);
  }
}

void free_pool(struct guaranteedResourcePoolEnt *e) {
  std::free(e->name);
  std::free(e->extraText1);
  std::free(e->rsrcName);
  if (e->consumers != nullptr) {
    for (int i = 0; i < e->numConsumers; ++i) free_consumer(&e->consumers[i]);
    std::free(e->consumers);
  }
  std::free(e->extraText2);
  std::free(e->resSelect);
  vkb_codec::free_string_list(&e->numHosts, &e->hosts);
  vkb_codec::free_string_list(&e->numLoanQueues, &e->loanQueues);
  if (e->guarHosts != nullptr) {
    for (int i = 0; i < e->numGuarHosts; ++i) std::free(e->guarHosts[i].host);
    std::free(e->guarHosts);
  }
  if (e->extraPairNames != nullptr) {
    for (int i = 0; i < e->numExtraPairs; ++i) std::free(e->extraPairNames[i]);
    std::free(e->extraPairNames);
  }
  std::free(e->extraPairValues);
  vkb_free_extrainfo_gpoolent(e);
}

bool_t xdr_req_body(XDR *xdrs, void *req, struct ORNHeader *hdr) {
  return xdr_guaranteedResourcePoolInfoReq(xdrs, static_cast<struct guaranteedResourcePoolInfoReq *>(req),
                                           hdr);
}

// F(x) + 8 for a string of length len: its share of the request estimate.
int string_estimate(const char *s) {
  const int len = s != nullptr ? static_cast<int>(std::strlen(s)) : 0;
  return (len + 1) / 4 * 4 + 8;
}

}  // namespace

extern "C" {

void vkb_free_extrainfo_gpoolent(struct guaranteedResourcePoolEnt *ent) {
  if (ent == nullptr || ent->extraInfo == nullptr) return;
  std::free(ent->extraInfo->data);
  std::free(ent->extraInfo);
  ent->extraInfo = nullptr;
}

void vkb_freeGuaranteedResourcePoolEntArray(struct guaranteedResourcePoolEnt *ents, int numEnts) {
  if (ents == nullptr || numEnts <= 0) return;
  for (int i = 0; i < numEnts; ++i) free_pool(&ents[i]);
  std::free(ents);
}

bool_t xdr_guarConsumer(XDR *xdrs, void *p, struct ORNHeader *hdr, void *) {
  auto *c = static_cast<struct guarConsumer *>(p);
  if (!string(xdrs, &c->name) || !xdr_int_ref(xdrs, c->alloc) || !xdr_int_ref(xdrs, c->allocType) ||
      !xdr_int_ref(xdrs, c->guarConfig) || !xdr_int_ref(xdrs, c->guarUsed) ||
      !xdr_int_ref(xdrs, c->totalUsed)) {
    return FALSE;
  }
  if (!(hdr->reserved2 & VEK_FEAT_CONSUMER_KVS)) {
    if (xdrs->x_op == XDR_DECODE) {
      c->numkvs = 0;
      c->kvs = nullptr;
    }
    return TRUE;
  }
  if (xdrs->x_op != XDR_DECODE) {
    if (!counted_array(xdrs, &c->numkvs, &c->kvs, kMinKeyValWire)) return FALSE;
  } else {
    c->kvs = nullptr;
    if (!xdr_int(xdrs, &c->numkvs)) {
      vk_syslog(LOG_ERR, "%s: %s() failed, %s.", "xdr_guarConsumer", "xdr_int", "numkvs");
      return FALSE;
    }
    if (c->numkvs <= 0) {
      // Nothing to allocate: a negative count reads as an empty list.
      c->numkvs = 0;
      return TRUE;
    }
    if (xdr_count_fits(xdrs, c->numkvs, kMinKeyValWire)) {
      c->kvs = static_cast<struct keyVal *>(decode_calloc(static_cast<size_t>(c->numkvs), sizeof(struct keyVal)));
    }
    if (c->kvs == nullptr) {
      vk_syslog(LOG_ERR, "%s: %s() failed, %s.", "xdr_guarConsumer", "xdr_kvs", "kvs/NULL");
      return FALSE;
    }
  }
  for (int i = 0; i < c->numkvs; ++i) {
    if (!string(xdrs, &c->kvs[i].key) || !string(xdrs, &c->kvs[i].value)) {
      if (xdrs->x_op == XDR_DECODE) {
        vk_syslog(LOG_ERR, "%s: %s() failed, %s.", "xdr_guarConsumer", "xdr_kvs", "kvs");
      }
      return FALSE;
    }
  }
  return TRUE;
}

bool_t xdr_guarHost(XDR *xdrs, void *p, struct ORNHeader *, void *) {
  auto *h = static_cast<struct guarHost *>(p);
  return string(xdrs, &h->host) && xdr_int_ref(xdrs, h->hostInt1) && xdr_int_ref(xdrs, h->hostInt2) &&
         xdr_int_ref(xdrs, h->hostInt3) && xdr_int_ref(xdrs, h->hostInt4) &&
         xdr_int_ref(xdrs, h->hostInt5);
}

bool_t xdr_guaranteedResourcePoolEnt(XDR *xdrs, void *p, struct ORNHeader *hdr, void *) {
  auto *e = static_cast<struct guaranteedResourcePoolEnt *>(p);
  const bool decoding = xdrs->x_op == XDR_DECODE;
  if (decoding) {
    std::free(e->name);
    e->name = nullptr;
    std::free(e->extraText1);
    e->extraText1 = nullptr;
  }
  if (!string(xdrs, &e->name) || !string(xdrs, &e->extraText1) || !xdr_int_ref(xdrs, e->type) ||
      !string(xdrs, &e->rsrcName) || !xdr_int_ref(xdrs, e->slotsPerHost) ||
      !xdr_int_ref(xdrs, e->status) || !xdr_int_ref(xdrs, e->total) || !xdr_int_ref(xdrs, e->free) ||
      !xdr_int_ref(xdrs, e->guarConfig) || !xdr_int_ref(xdrs, e->guarFree)) {
    return FALSE;
  }
  if (!counted_array(xdrs, &e->numConsumers, &e->consumers, kMinConsumerWire)) {
    if (decoding && e->consumers == nullptr && e->numConsumers > 0 && decode_alloc_failed()) vkerrno = VKE_MALLOC;
    return FALSE;
  }
  for (int i = 0; i < e->numConsumers; ++i) {
    if (!xdr_arrayElement(xdrs, &e->consumers[i], hdr, xdr_guarConsumer, nullptr)) return FALSE;
  }
  if (!string(xdrs, &e->extraText2) || !string(xdrs, &e->resSelect) ||
      !string_list(xdrs, &e->numHosts, &e->hosts) || !xdr_int_ref(xdrs, e->policies) ||
      !xdr_int_ref(xdrs, e->loanDuration) || !string_list(xdrs, &e->numLoanQueues, &e->loanQueues)) {
    return FALSE;
  }
  if (hdr->version < VEK_VER_GPOOL_HOSTS) return TRUE;

  if (!counted_array(xdrs, &e->numGuarHosts, &e->guarHosts, kMinGuarHostWire)) return FALSE;
  for (int i = 0; i < e->numGuarHosts; ++i) {
    if (!xdr_arrayElement(xdrs, &e->guarHosts[i], hdr, xdr_guarHost, nullptr)) return FALSE;
  }
  // Pairs are interleaved on the wire and split into two arrays in memory.
  if (!counted_array(xdrs, &e->numExtraPairs, &e->extraPairNames, kMinPairWire)) return FALSE;
  if (decoding && e->numExtraPairs > 0) {
    e->extraPairValues = static_cast<int *>(decode_calloc(static_cast<size_t>(e->numExtraPairs), sizeof(int)));
    if (e->extraPairValues == nullptr) return FALSE;
  } else if (!decoding && e->numExtraPairs > 0 && e->extraPairValues == nullptr) {
    return FALSE;
  }
  for (int i = 0; i < e->numExtraPairs; ++i) {
    if (!string(xdrs, &e->extraPairNames[i]) || !xdr_int_ref(xdrs, e->extraPairValues[i])) return FALSE;
  }
  if (!xdr_int_ref(xdrs, e->retain)) return FALSE;
  if (hdr->version < VEK_VER_GPOOL_EXTINFO) return TRUE;

  if (decoding) {
    if (!(hdr->reserved2 & VEK_FEAT_POOL_EXTINFO)) return TRUE;
    e->extraInfo = static_cast<struct gpoolExtraInfo *>(decode_calloc(1, sizeof(struct gpoolExtraInfo)));
    if (e->extraInfo == nullptr) return FALSE;
    return xdr_extrainfo(xdrs, e->extraInfo);
  }
  struct gpoolExtraInfo none = {0, nullptr};
  return xdr_extrainfo(xdrs, e->extraInfo != nullptr ? e->extraInfo : &none);
}

bool_t xdr_guaranteedResourcePoolInfoReply(XDR *xdrs, struct guaranteedResourcePoolInfoReply *reply,
                                           struct ORNHeader *hdr) {
  if (xdrs->x_op == XDR_FREE) {
    vkb_freeGuaranteedResourcePoolEntArray(reply->ents, reply->numEnts);
    reply->ents = nullptr;
    reply->numEnts = 0;
    return TRUE;
  }
  if (xdrs->x_op == XDR_ENCODE) {
    int n = reply->numEnts > 0 ? reply->numEnts : 0;
    if (!xdr_int(xdrs, &n)) return FALSE;
    if (n > 0 && reply->ents == nullptr) return FALSE;
    for (int i = 0; i < n; ++i) {
      if (!xdr_arrayElement(xdrs, &reply->ents[i], hdr, xdr_guaranteedResourcePoolEnt, nullptr)) {
        return FALSE;
      }
    }
    return TRUE;
  }
  reply->numEnts = 0;
  reply->ents = nullptr;
  int n = 0;
  if (!xdr_int(xdrs, &n)) return FALSE;
  if (n < 1) return TRUE;  // no pools
  if (!xdr_count_fits(xdrs, n, kMinPoolWire)) return FALSE;
  auto *ents = static_cast<struct guaranteedResourcePoolEnt *>(
      decode_calloc(static_cast<size_t>(n), sizeof(struct guaranteedResourcePoolEnt)));
  if (ents == nullptr) {
    vkerrno = VKE_MALLOC;
    return FALSE;
  }
  for (int i = 0; i < n; ++i) {
    if (!xdr_arrayElement(xdrs, &ents[i], hdr, xdr_guaranteedResourcePoolEnt, nullptr)) {
      if (logclass & LC_XDR) {
        vk_syslog(LOG_DEBUG, "%s: pool entry %d of %d failed to decode", "xdr_guaranteedResourcePoolInfoReply",
                  i, n);
      }
      vkb_freeGuaranteedResourcePoolEntArray(ents, n);
      return FALSE;
    }
  }
  reply->numEnts = n;
  reply->ents = ents;
  return TRUE;
}

bool_t xdr_guaranteedResourcePoolInfoReq(XDR *xdrs, struct guaranteedResourcePoolInfoReq *req,
                                         struct ORNHeader *hdr) {
  if (xdrs->x_op == XDR_ENCODE) {
    if (req->numPools < 0 || (req->numPools > 0 && req->poolNames == nullptr)) return FALSE;
    if (!xdr_int(xdrs, &req->numPools)) return FALSE;
    for (int i = 0; i < req->numPools; ++i) {
      if (!string(xdrs, &req->poolNames[i])) return FALSE;
    }
    return string(xdrs, &req->options);  // null goes out as ""
  }
  if (xdrs->x_op == XDR_FREE) {
    vkb_codec::free_string_list(&req->numPools, &req->poolNames);
    std::free(req->options);
    req->options = nullptr;
    return TRUE;
  }
  req->options = nullptr;
  if (!string_list(xdrs, &req->numPools, &req->poolNames)) {
    vkb_codec::free_string_list(&req->numPools, &req->poolNames);
    return FALSE;
  }
  if (hdr->version >= VEK_VER_GPOOL_REQ_OPTIONS && !string(xdrs, &req->options)) {
    vkb_codec::free_string_list(&req->numPools, &req->poolNames);
    return FALSE;
  }
  return TRUE;
}

int guar_pool_req_size(const struct guaranteedResourcePoolInfoReq *req) {
  // An absent name is sent as the empty string, so it is counted as one.
  int size = 4;
  for (int i = 0; i < req->numPools; ++i) {
    size += string_estimate(req->poolNames != nullptr ? req->poolNames[i] : nullptr);
  }
  return size + string_estimate(req->options);
}

int encode_guar_pool_reply(struct ORNHeader *hdr, const struct guaranteedResourcePoolInfoReply *reply,
                           char **body, int *bodyLen) {
  if (hdr->version >= VEK_VER_GPOOL_EXTINFO) hdr->reserved2 |= VEK_FEAT_POOL_EXTINFO;
  auto *r = const_cast<struct guaranteedResourcePoolInfoReply *>(reply);
  auto encode = [&](XDR *x) -> bool { return xdr_guaranteedResourcePoolInfoReply(x, r, hdr); };
  if (vkb_codec::encode_growing(encode, body, bodyLen) < 0) return -1;
  hdr->length = static_cast<unsigned int>(*bodyLen);
  return 0;
}

int decode_guar_pool_reply(char *body, int len, struct ORNHeader *hdr,
                           struct guaranteedResourcePoolInfoReply *reply) {
  reply->numEnts = 0;
  reply->ents = nullptr;
  if (len < 0) return -1;
  decode_alloc_reset();  // only a failure of this decode may report memory
  XDR x;
  xdrmem_create(&x, body, static_cast<u_int>(len), XDR_DECODE);
  const bool_t ok = xdr_guaranteedResourcePoolInfoReply(&x, reply, hdr);
  XDR_DESTROY(&x);
  return ok ? 0 : -1;
}

int vkb_guaranteedResourcePoolInfo(struct guaranteedResourcePoolInfoReq *req,
                                   struct guaranteedResourcePoolEnt **ents, int *numEnts) {
  if (req == nullptr || ents == nullptr || numEnts == nullptr) {
    if (logclass & (LC_EXEC | LC_TRACE)) {
      vk_syslog(LOG_DEBUG, "%s: Bad argument for guaranteedResourcePoolInfo call. ",
                "vkb_guaranteedResourcePoolInfo");
    }
    vkberrno = VKBE_BAD_ARG;
    return -1;
  }
  char *reply = nullptr;
  struct ORNHeader replyHdr;
  const vkb_query::Request call = {VKB_OP_GUAR_POOL_INFO, 0, req, xdr_req_body, guar_pool_req_size(req)};
  const int len = vkb_query::round_trip(call, &reply, &replyHdr);
  if (len < 0) return -1;
  if (len > 0) {
    struct guaranteedResourcePoolInfoReply decoded;
    if (decode_guar_pool_reply(reply, len, &replyHdr, &decoded) == 0) {
      *numEnts = decoded.numEnts;
      *ents = decoded.numEnts > 0 ? decoded.ents : nullptr;
    } else {
      vkberrno = VKBE_XDR;
    }
  }
  std::free(reply);
  return vkberrno != 0 ? -1 : 0;
}

}  // extern "C"
