/*
 * Sends one batch query to the master batch daemon and returns the reply body. round_trip puts the
 * query's opcode and feature bits into a fresh request header, encodes it with a credential and
 * the body into one heap buffer, and calls callmaster. It then rejects failed calls and non-zero
 * answer codes.
 */
#include "batch/query_call.h"

#include <cstdlib>
#include <cstring>

#include "base/protocol/auth.h"
#include "base/runtime/vkerrno.h"
#include "batch/callmaster.h"
#include "batch/errors.h"

namespace vkb_query {

int round_trip(const Request &req, char **reply, struct ORNHeader *replyHdr) {
  *reply = nullptr;
  std::memset(replyHdr, 0, sizeof *replyHdr);

  struct ORNHeader hdr;
  std::memset(&hdr, 0, sizeof hdr);
  initORNHeader_(&hdr);
  hdr.opCode = req.opCode;
  hdr.reserved2 = static_cast<short>(hdr.reserved2 | req.features);
  struct vekAuth auth;
  if (authWithoutQverify_(&auth) < 0) return -1;

  // The buffer size is an upper bound: header length plus the body's size bound plus the
  // credential's encoded size. Only XDR_GETPOS bytes are actually sent.
  const int size = getVekHeaderLen() + req.bodySize + xdr_vekAuthSize(&auth);
  char *request = static_cast<char *>(std::calloc(static_cast<size_t>(size), 1));
  if (request == nullptr) {
    free_vek_auth_data(&auth);
    vkerrno = VKE_MALLOC;
    vkberrno = VKBE_NO_MEM;
    return -1;
  }
  XDR x;
  xdrmem_create(&x, request, static_cast<u_int>(size), XDR_ENCODE);
  const bool_t encoded = xdr_encodeMsg_ORN(&x, req.body, &hdr, req.bodyProc, 0, &auth);
  const int requestLen = static_cast<int>(XDR_GETPOS(&x));
  XDR_DESTROY(&x);
  free_vek_auth_data(&auth);
  if (!encoded) {
    std::free(request);
    vkberrno = VKBE_XDR;
    return -1;
  }

  const int got = callmaster(nullptr, request, requestLen, reply, replyHdr, nullptr, nullptr, nullptr);
  std::free(request);
  // A failed call and a non-zero answer both free any reply body, so the caller has nothing to
  // free on failure.
  if (got < 0 || replyHdr->opCode != 0) {
    std::free(*reply);
    *reply = nullptr;
    if (got < 0) return kCallFailed;
    vkberrno = replyHdr->opCode;  // the master's answer code
    return -1;
  }
  vkberrno = VKBE_NO_ERROR;
  // Decode no more than was actually received, whatever the header says.
  return replyHdr->length < static_cast<unsigned int>(got) ? static_cast<int>(replyHdr->length) : got;
}

}  // namespace vkb_query
