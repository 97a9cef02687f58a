#ifndef VEK_BASE_RUNTIME_MSGCODES_H
#define VEK_BASE_RUNTIME_MSGCODES_H

/* Numbers shared by the encoders and decoders of daemon messages: the
 * protocol version this library speaks, header lengths, the operation codes
 * of the requests it sends and the feature bits carried in the header's
 * reserved2 field. One place, so that both directions agree. */

/* XDR version written into every message this library sends. */
#define VEK_XDR_VERSION 34

/* Header length on the wire: four words, six in strict-checking mode. */
#define VEK_HDR_LEN_NORMAL 16
#define VEK_HDR_LEN_STRICT 24

/* Batch operation codes. */
#define VKB_OP_SERVICE_CLASS_INFO 97
#define VKB_OP_GUAR_POOL_INFO 135

/* Feature bits of reserved2. In a reply: pool entries carry an extension
 * block (1), consumer entries carry key-value lists (2). In a service class
 * request, 2 announces that the client understands key-value lists. */
#define VEK_FEAT_POOL_EXTINFO 0x1
#define VEK_FEAT_CONSUMER_KVS 0x2

/* Option bits of xdr_encodeMsg_ORN: the caller has filled length itself. */
#define VEK_ENCMSG_KEEP_LENGTH 0x1

/* Versions at which fields were added to the replies decoded here. */
#define VEK_VER_AUTH_OPTIONS 6
#define VEK_VER_SLA_MINCONFIG 15
#define VEK_VER_SLA_CONTROL 17
#define VEK_VER_SLA_CTRLEXT_INTS 18
#define VEK_VER_SLA_MORE_COUNTERS 19
#define VEK_VER_SLA_ACCESS 24
#define VEK_VER_GPOOL_HOSTS 25
#define VEK_VER_GPOOL_REQ_OPTIONS 26
#define VEK_VER_SLA_CTRLEXT_TEXT 30
#define VEK_VER_GPOOL_EXTINFO 34

#endif
