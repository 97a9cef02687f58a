// Codec of the configuration-file request and reply (operation 19).
#include <cstdlib>

#include "base/protocol/hib.h"

namespace {
constexpr u_int kMaxContents = 524288;  // the daemon client's reply buffer
}  // namespace

extern "C" {

bool_t xdr_hibConfRequest(XDR *xdrs, void *request, struct ORNHeader *) {
  auto *req = static_cast<struct hibConfRequest *>(request);
  char *name = req->fileName;
  return xdr_string(xdrs, &name, sizeof req->fileName - 1);
}

bool_t xdr_hibConfReply(XDR *xdrs, void *reply, struct ORNHeader *) {
  auto *rep = static_cast<struct hibConfReply *>(reply);
  // xdr_string allocates the announced length before reading the bytes, so
  // the length is bounded by the largest reply a daemon call can receive.
  return xdr_string(xdrs, &rep->contents, kMaxContents);
}

void freeHibConfReply(struct hibConfReply *reply) {
  if (reply == nullptr) return;
  std::free(reply->contents);
  reply->contents = nullptr;
}

}  // extern "C"
