#ifndef VEK_TOOLS_CLUSTER_SIM_SIM_CLIENT_H
#define VEK_TOOLS_CLUSTER_SIM_SIM_CLIENT_H

// A minimal client of the simulated daemons, built from the library's
// encoders and decoders: `vek-sim probe` uses it to check that a simulator
// answers, and the simulator's tests use it to talk to one byte by byte.

#include <string>
#include <vector>

#include "base/protocol/header.h"

namespace vek_sim {

// A request framed as the library frames one: header with opCode, refCode
// and reserved2, the credential of a fixed test user when with_auth, and
// the body when proc is given.
std::vector<char> encode_request(short opCode, unsigned short refCode, bool with_auth, vekXdrProc proc = nullptr,
                                 void *body = nullptr, short reserved2 = 0);

// A stream connection to addr:port, or -1.
int connect_tcp(const std::string &addr, int port);

// Reads one message (header, then exactly its length in bytes, at most
// 16 MB) waiting at most timeout_ms for each part. False when the peer
// closes first, the time runs out or the header is unusable.
bool read_message(int fd, int timeout_ms, ORNHeader *hdr, std::vector<char> *body);

// Sends req to addr:port over UDP and collects up to `want` datagrams, each
// awaited at most timeout_ms.
std::vector<std::vector<char>> udp_exchange(const std::string &addr, int port, const std::vector<char> &req,
                                            int timeout_ms, size_t want = 1);

// Checks a running simulator from its ports file: the local load
// information daemon's cluster name, then handshake, service class and pool
// queries against the master. Returns true with a one-line *summary, or
// false with *summary saying what failed.
bool probe(const std::string &ports_file, std::string *summary);

}  // namespace vek_sim

#endif
