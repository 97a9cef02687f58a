#ifndef VEK_BASE_PROTOCOL_HIB_STATE_H
#define VEK_BASE_PROTOCOL_HIB_STATE_H

// Process-wide state of the load information daemon client, shared by the
// request engine (hib_client.cc) and the name lookups (hib_names.cc). Owned
// by the request engine; created by initHibSock_ on the first call and kept
// for the process.
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace vek::hib {

struct State {
  bool sockInit = false;
  int family = AF_INET;
  in_port_t port = 0;                // network order
  struct sockaddr_storage slot[4]{}; // HIB_SLOT_*
  int chan[4] = {-1, -1, -1, -1};    // -1 while closed
  bool masterKnown = false;
  bool tcpAddrKnown = false;         // the TCP slot holds an address
  int connTimeout = 5;               // seconds
  int recvTimeout = 20;              // seconds
  bool candidatesRead = false;
  std::string candidates;            // empty: no candidate list
  bool enforceMulticast = false;
  bool udpOptimize = false;
  bool loadinfoUseTcp = false;
};
extern State state;

// Resolves name to an address of the client's family with the given port
// (network order). refresh bypasses cached answers. 0, or -1.
int resolve(const char *name, struct sockaddr_storage *out, in_port_t port, bool refresh);

// Closes the channel of a slot when it is open.
void close_slot(int slot);

// Remembers addr (any port) as the master's address: the MASTER slot with
// the HIB port and the TCP slot with tcpPort (network order). Closes the
// MASTER and TCP channels when the address changes.
void set_master(const struct sockaddr_storage &addr, in_port_t tcpPort);

// True when a and b hold the same address (ports not compared).
bool same_address(const struct sockaddr_storage &a, const struct sockaddr_storage &b);

}  // namespace vek::hib

#endif
