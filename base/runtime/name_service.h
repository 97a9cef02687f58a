#ifndef VEK_BASE_RUNTIME_NAME_SERVICE_H
#define VEK_BASE_RUNTIME_NAME_SERVICE_H

/* The base library's name service: host names to address lists and back.
 *
 * A forward lookup consults, in this order, the registered-hosts cache file
 * (when registered floating hosts are on), the in-memory host cache (filled
 * from the cluster's "hosts" file and from earlier answers), the "hosts" file
 * itself when the cache is disabled, and the system resolver. Names are
 * unified before they are looked up: the first configured strip-domain
 * suffix is cut off and letters are lower-cased, so every spelling of a
 * cluster host compares equal. Every answer is ordered: a first address on a
 * preferred network goes to the front, then the preferred family.
 *
 * Settings reach the service once per process through ns_init_; until then
 * the defaults apply (positive time to live 86400 s, negative 60 s, cache on,
 * no hosts directory, IPv4 only).
 *
 * Lookups run on one thread; the service keeps its caches for the life of
 * the process. Address lists returned here are the caller's and are released
 * with ns_freeaddrinfo (never with freeaddrinfo). */

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Receives every debug and error message of the name service. */
typedef void (*nsLogHook)(int level, const char *text);

/* The configuration handed to ns_init_, in the order the configuration
 * environment gathers it. Texts are read during the call only. Flag texts
 * count as on when they begin with 'y' or 'Y'. */
struct nsInitParams {
  const char *hostsDir;          /* directory of the cluster's "hosts" file */
  const char *positiveTtl;       /* seconds, decimal; null: 86400 */
  const char *negativeTtl;       /* seconds, decimal; null: 60 */
  const char *hostCacheDisable;  /* flag text */
  const char *dhcp;              /* flag text: DHCP environment */
  const char *stripDomain;       /* ":"-separated domain suffixes */
  const char *preferIpv6;        /* flag text; null when IPv6 support is off */
  const char *preferredNetworks; /* blank-separated "address/prefix" items */
  nsLogHook logHook;             /* null: messages are dropped */
  unsigned int logClass;         /* class word for the service's debug
                                    output (setNsLogClass_, vklog.h) */
  const char *shareDir;          /* directory of the registered-hosts file */
  const char *regHostCache;      /* flag text */
  const char *regFloatHosts;     /* flag text */
  int confFromDaemon;            /* configuration came from the daemon */
  const char *tempDir;           /* the library's temporary directory */
  int dnsCache;                  /* non-zero: use the DNS cache file */
};

/* Flag bits of ns_getAddrinfoByNameEx_. */
#define NS_REFRESH 0x1 /* bypass cached resolver answers and negative answers */

/* Kinds of sockaddr_isaddrspecial / sockaddr_setaddrspecial. */
#define SOCKADDR_LOOPBACK 1
#define SOCKADDR_ANY 2

/* Longest host name the service stores (without the NUL). */
#define NS_MAXHOSTNAMELEN 1024

/* ---- initialisation ------------------------------------------------------ */

/* Takes the settings (see struct nsInitParams), then prepares the
 * registered-hosts map, loads the hosts file into the host cache (unless the
 * cache is disabled) and, in daemon mode, the DNS cache file. A time-to-live
 * text that is not a non-negative decimal number keeps the current value; a
 * null one restores the default. An invalid preferred network list is
 * discarded. Runs once per process: later calls return 0 and change
 * nothing. Returns 0, or -1 with vkerrno VKE_MALLOC. */
int ns_init_(const struct nsInitParams *params);

/* Replaces the preferred network list (null or empty: none). An invalid
 * list is discarded (the result is still 0). -1 with vkerrno VKE_MALLOC when
 * memory runs out. */
int ns_setPreferredNetworks_(const char *text);

/* Process-wide switches outside the parameter record. */
void ns_setIPv6Support_(int on);        /* IPv6 support [off] */
int ns_getIPv6Support_(void);
void ns_setDaemonMode_(int on);         /* daemon mode [off] */
/* Lookup time-out in milliseconds for the resolver child; negative (the
 * default) means no child, and terminates a running one. */
void ns_setLookupTimeout_(int timeoutMs);
void ns_setIgnoreHostNameCheck_(int on); /* [off] */
/* Sub-directory name below the shared directory for the registered-hosts
 * cache file when only the registered-hosts cache flag is on. */
void ns_setP4RegHostsCache(const char *name);
/* Host attribute callback (flags of a host record); null: attributes 0. */
void ns_setGetHostAttribFuncPointer_(int (*func)(const char *hostName));

/* ---- lookups ------------------------------------------------------------- */

/* Address list of a host name, ordered as described above, with the unified
 * official name as ai_canonname of the first element. Null when the name is
 * null, empty or unknown; ns_getLastEAI_() then tells the resolver error. */
struct addrinfo *ns_getAddrinfoByName_(const char *name);
struct addrinfo *ns_getAddrinfoByNameEx_(const char *name, int flags);
/* Releases a list returned by this service. A null list is ignored. */
void ns_freeaddrinfo(struct addrinfo *ai);

/* Official (unified) name of a host into buf: at most bufLen - 1 characters,
 * always terminated. Returns buf, or null when name is null or empty, buf is
 * null, bufLen is not positive or the host is unknown. With the
 * ignore-host-name-check switch on, name is copied without any lookup. */
char *ns_getHostNameByName_(const char *name, char *buf, int bufLen);

/* Reverse lookups: the address cache, the hosts file, then the system
 * resolver. The name is unified. Null when the address is unknown. */
char *ns_getHostNameBySockaddr_(const struct sockaddr *addr, char *buf,
                                int bufLen);
/* The address (one element) with the official name as ai_canonname. */
struct addrinfo *ns_getAddrinfoBySockaddr_(const struct sockaddr *addr);

/* The local host's official name: $VIRTUAL_HOSTNAME when set, otherwise the
 * system host name resolved once with ns_getHostNameByName_ and remembered.
 * Static storage; null when the name cannot be resolved. */
const char *vk_getmyhostname2(void);

/* getaddrinfo error code of the most recent lookup (0 after a success;
 * EAI_AGAIN-like -2 after a resolver child time-out). */
int ns_getLastEAI_(void);

/* True when the names are equal, case ignored, over the length of the
 * shorter one, and the longer continues with "." or ends there: "hostA"
 * equals "HOSTA.example.com", "hostA.x" does not equal "hostA.y". */
int equalHost_(const char *a, const char *b);

/* A newly allocated copy of name with the first matching strip-domain
 * suffix (and the "." before it) removed and letters lower-cased. Null when
 * name is null or memory runs out. The caller frees it with free(). */
char *unifyOfficialName(const char *name);

/* ---- address operations --------------------------------------------------- */
/* Socket addresses handed to these are struct sockaddr_storage (or at least
 * struct sockaddr_in6) sized; families AF_INET and AF_INET6. */

/* Address text to socket address (port 0). IPv4 text always; IPv6 text only
 * with IPv6 support on. 0, or -1. */
int sockaddr_pton(const char *text, struct sockaddr *addr);
/* Address to text in static storage ("" for another family). */
const char *sockaddr_ntop_address(const struct sockaddr *addr);
/* sizeof the family's address structure; 0 for another family. */
socklen_t sockaddr_size(const struct sockaddr *addr);
/* Port in host order; 0 for another family. */
unsigned short sockaddr_getport(const struct sockaddr *addr);
void sockaddr_setport(struct sockaddr *addr, unsigned short port);
/* 0 when the ports are equal, non-zero otherwise. */
int sockaddr_cmpport(const struct sockaddr *a, const struct sockaddr *b);
/* 0 when family and address are equal, non-zero otherwise (ports are not
 * compared). The second form also matches an IPv4 address with its
 * IPv4-mapped IPv6 form. */
int sockaddr_cmpaddr(const struct sockaddr *a, const struct sockaddr *b);
int sockaddr_cmpaddr2(const struct sockaddr *a, const struct sockaddr *b);
/* kind SOCKADDR_LOOPBACK: 127.0.0.1, ::ffff:127.0.0.1 or ::1; kind
 * SOCKADDR_ANY: 0.0.0.0 or ::. 1 or 0. */
int sockaddr_isaddrspecial(const struct sockaddr *addr, int kind);
/* Stores the loopback or any-address of addr's family; 0, or -1 for another
 * family or kind. The port is left alone. */
int sockaddr_setaddrspecial(struct sockaddr *addr, int kind);
/* Between an IPv4 address and its ::ffff:a.b.c.d form (port kept). 0, or -1
 * when the input has the wrong family or is not a mapped address. */
int convertToIPv4MappedIPv6(const struct sockaddr_in *in,
                            struct sockaddr_in6 *out);
int convertFromIPv4MappedIPv6(const struct sockaddr_in6 *in,
                              struct sockaddr_in *out);
/* Whether text is an IPv4 dotted address / an IPv6 address. 1 or 0. */
int straddr_isIPv4(const char *text);
int straddr_isIPv6(const char *text);
/* Whether the host can use each family (decided on first success). */
int ipv4enabled(void);
int ipv6enabled(void);

#ifdef __cplusplus
}
#endif

#endif
