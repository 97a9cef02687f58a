#ifndef VEK_BATCH_QUERY_CALL_H
#define VEK_BATCH_QUERY_CALL_H

// One request/reply exchange of a batch query with the master batch daemon:
// header, credential, request body, callmaster, answer check.

#include "base/protocol/header.h"

namespace vkb_query {

// What the query sends: the operation, feature bits for the request header's
// reserved2, and a body (null for none) with its encoder and an upper bound
// of its encoded size.
struct Request {
  short opCode;
  short features;
  void *body;
  vekXdrProc bodyProc;
  int bodySize;
};

// Returned when the master call itself failed; vkberrno and vkerrno are as
// callmaster left them.
constexpr int kCallFailed = -2;

// Encodes req with a credential, calls the master for the local cluster and
// checks its answer. Returns the number of reply body bytes to decode: the
// body length the header announces, but never more than was received. Then
// *reply is the heap body (the caller frees it; null when empty), *replyHdr
// the reply header and vkberrno VKBE_NO_ERROR. Returns -1 when the credential
// cannot be made (its error number set), memory runs out (vkberrno
// VKBE_NO_MEM, vkerrno VKE_MALLOC), the request does not encode (VKBE_XDR) or
// the master answers with a non-zero code (vkberrno is that code); returns
// kCallFailed when the call fails. On failure *reply is null.
int round_trip(const Request &req, char **reply, struct ORNHeader *replyHdr);

}  // namespace vkb_query

#endif
