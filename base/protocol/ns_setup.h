#ifndef VEK_BASE_PROTOCOL_NS_SETUP_H
#define VEK_BASE_PROTOCOL_NS_SETUP_H

#ifdef __cplusplus
extern "C" {
#endif

/* The configuration values that initialise the host name service, gathered
 * by initenv_ once the parameter tables are final. Texts point into the base
 * parameter table and stay valid for the process. */
struct confenvNsParams {
  const char *hostsDir;          /* directory of the cluster's hosts file */
  const char *positiveTtl;       /* ORN_HOST_CACHE_PTTL */
  const char *negativeTtl;       /* ORN_HOST_CACHE_NTTL */
  const char *hostCacheDisable;  /* ORN_HOST_CACHE_DISABLE */
  const char *dhcp;              /* ORN_DHCP_ENV */
  const char *stripDomain;       /* ORN_STRIP_DOMAIN */
  const char *preferIpv6;        /* ORN_DUALSTACK_PREFER_IPV6, null without IPv6 */
  const char *preferredNetworks; /* ORN_PREFERRED_IP_MASK */
  unsigned int logClass;         /* the library log class word */
  const char *shareDir;          /* VKB_SHAREDIR */
  const char *regHostCache;      /* VEK_REG_HOSTCACHE */
  const char *regFloatHosts;     /* VEK_REG_FLOAT_HOSTS */
  int confFromHib;               /* configuration came from the daemon */
  const char *tempDir;           /* the library's temporary directory */
  int dnsCache;                  /* VEK_DNS_CACHE is "y" */
  int ipv6;                      /* IPv6 support is on */
};

/* Builds the name service's list of preferred networks from the text of
 * ORN_PREFERRED_IP_MASK (null for none). initenv_ calls it whether or not
 * the host name cache is initialised afterwards. Returns 0, or -1 when
 * memory runs out. */
int confenvSetPreferredNetworks_(const char *masks);

/* Hands the configuration to the name service and refreshes the library's
 * copy of the domain suffix to strip. Returns 0, or -1 with vkerrno set. */
int confenvInitNameService_(const struct confenvNsParams *params);

#ifdef __cplusplus
}
#endif

#endif
