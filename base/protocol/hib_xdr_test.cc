/*
 * Tests the XDR routines of the protocol. Replies and requests are checked against golden bytes,
 * through encode and decode round trips, and with over-long strings, every truncation of a valid
 * message, counts larger than the bytes received, and unknown trailing fields inside a
 * length-prefixed element. Encode and Decode each wrap one memory XDR stream and a zeroed
 * ORNHeader. Wire builds the expected bytes as big-endian four-byte words.
 */
#include "base/protocol/hib_xdr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Encodes body with proc into a fresh buffer and returns the bytes.
std::vector<char> Encode(vekXdrProc proc, void *body) {
  // The buffer holds 64 KiB, and a record that does not fit fails the expectation below; the
  // buffer is then cut to the stream position, which is the encoded length.
  std::vector<char> buf(1 << 16);
  XDR x;
  xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
  ORNHeader hdr{};
  EXPECT_TRUE(proc(&x, body, &hdr));
  buf.resize(XDR_GETPOS(&x));
  xdr_destroy(&x);
  return buf;
}

// Takes the bytes by value, so the stream gets a writable buffer and the caller's vector stays
// untouched. Returns whether proc succeeded and frees nothing it allocated.
bool Decode(vekXdrProc proc, std::vector<char> bytes, void *body) {
  XDR x;
  xdrmem_create(&x, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
  ORNHeader hdr{};
  const bool ok = proc(&x, body, &hdr) != 0;
  xdr_destroy(&x);
  return ok;
}

// Builds wire bytes word by word.
struct Wire {
  std::vector<char> bytes;
  // Appends v in network order, the big-endian four-byte unit of XDR; for example 1 becomes 00 00
  // 00 01.
  Wire &Int(uint32_t v) {
    const uint32_t n = htonl(v);
    const char *p = reinterpret_cast<const char *>(&n);
    bytes.insert(bytes.end(), p, p + 4);
    return *this;
  }
  // Writes a length word, then the bytes, then zero padding to a multiple of four. "hostA" becomes
  // 4 + 5 + 3 = 12 bytes.
  Wire &Str(const std::string &s) {
    Int(static_cast<uint32_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
    while (bytes.size() % 4 != 0) bytes.push_back('\0');
    return *this;
  }
  // Appends bytes that were already built, such as an element built in a separate Wire, unchanged.
  Wire &Raw(const std::vector<char> &b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
};

TEST(HibXdr, MasterInfoGoldenBytesAndRoundTrip) {
  masterInfo in{};
  std::strcpy(in.hostName, "hostA");
  in.addr.s_addr = htonl(0x7f000102);
  in.portno = htons(36001);
  const auto bytes = Encode(xdr_masterInfo, &in);
  // The expected port word is 36001 << 16, so its two high bytes are the port in network order and
  // its two low bytes are zero.
  const std::vector<char> want = Wire{}.Str("hostA").Int(0x7f000102).Int(36001u << 16).bytes;
  EXPECT_EQ(bytes, want);

  masterInfo out{};
  ASSERT_TRUE(Decode(xdr_masterInfo, bytes, &out));
  EXPECT_STREQ(out.hostName, "hostA");
  EXPECT_EQ(out.addr.s_addr, in.addr.s_addr);
  EXPECT_EQ(out.portno, in.portno);
}

// For each routine, a string of exactly the longest accepted length must decode and one more
// character must be refused; the limits differ by field, for example one below the buffer size for
// the cluster name.
TEST(HibXdr, StringsLongerThanTheirFieldAreRefused) {
  struct Case {
    const char *what;
    vekXdrProc proc;
    size_t max;  // longest accepted
  } cases[] = {
      {"cluster name", xdr_hibClusterName, HIB_CLUSTERNAME_BUF - 1},
      {"master host", xdr_masterInfo, HIB_HOSTNAME_MAX},
      {"conf file name", xdr_hibConfRequest, HIB_CONFNAME_MAX},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> body(1024, '\x55');
    // The longest accepted, then one more, each followed by enough bytes for
    // the rest of the record.
    for (size_t len : {c.max, c.max + 1}) {
      Wire w;
      w.Str(std::string(len, 'n')).Int(0).Int(0);
      // The body is refilled with 0x55 before each decode, so a string that lacks its terminator
      // gives a wrong strlen below.
      std::fill(body.begin(), body.end(), '\x55');
      const bool ok = Decode(c.proc, w.bytes, body.data());
      EXPECT_EQ(ok, len == c.max) << len;
      if (ok) {
        // Reads the decoded string from the start of body.
        EXPECT_EQ(std::strlen(body.data()), len);
      }
    }
  }
}

// Encodes sample records and decodes every prefix, from zero bytes to the full message; only the
// full message may decode. The cluster info and load reply each carry arrays, so their truncations
// also cut inside elements.
TEST(HibXdr, TruncatedRepliesFailAtEveryLength) {
  masterInfo m{};
  std::strcpy(m.hostName, "master.example");
  m.addr.s_addr = htonl(0x7f000001);
  m.portno = htons(7);
  hibClusterInfoReply ci{};
  clusterInfo clusters[2]{};
  std::strcpy(clusters[0].clusterName, "c1");
  std::strcpy(clusters[0].masterName, "m1");
  clusters[0].status = HIB_CLUSTER_STATUS_OK;
  std::strcpy(clusters[1].clusterName, "c2");
  char res[2][HIB_CLUSTERNAME_MAX + 1] = {"mem", "swp"};
  ci.count = 2;
  ci.clusters = clusters;
  ci.numResources = 2;
  ci.resources = res;
  hibClusterList cl{};
  char names[2][HIB_CLUSTERNAME_MAX + 1] = {"alpha", "beta"};
  cl.count = 2;
  cl.names = names;
  hostLoad hosts[1]{};
  std::strcpy(hosts[0].hostName, "h1");
  hosts[0].numStatus = 1;
  hosts[0].numIndices = 2;
  // One host, stored in hosts.
  hibLoadReply lr{1, hosts};

  struct Case {
    const char *what;
    vekXdrProc proc;
    void *body;
    void (*release)(void *);
  } cases[] = {
      {"masterInfo", xdr_masterInfo, &m, nullptr},
      {"cluster info", xdr_hibClusterInfoReply, &ci,
       [](void *p) { freeHibClusterInfoReply(static_cast<hibClusterInfoReply *>(p)); }},
      {"cluster list", xdr_hibClusterList, &cl,
       [](void *p) { freeHibClusterList(static_cast<hibClusterList *>(p)); }},
      {"load reply", xdr_hibLoadReply, &lr,
       [](void *p) { freeHibLoadReply(static_cast<hibLoadReply *>(p)); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const auto full = Encode(c.proc, c.body);
    for (size_t n = 0; n <= full.size(); ++n) {
      std::vector<char> part(full.begin(), full.begin() + static_cast<long>(n));
      // The aligned scratch buffer is as large as two records together, so it holds any of the
      // four cases; it is freed only when decoding succeeded.
      alignas(8) char out[sizeof(hibClusterInfoReply) + sizeof(masterInfo)] = {};
      const bool ok = Decode(c.proc, part, out);
      EXPECT_EQ(ok, n == full.size()) << n;
      if (ok && c.release != nullptr) c.release(out);
    }
  }
}

// The reply is a cluster count, then the resource element, then one element per cluster. Each
// element starts with a length word that counts itself: the resource body here is 4 + 8 = 12
// bytes, so its length is 16.
TEST(HibXdr, ClusterInfoRoundTripSkipsNewerFields) {
  // A record with two more ints than this library knows, inside its element.
  Wire rec;
  rec.Str("c1").Str("master1").Str("mgr");
  for (int i = 1; i <= 12; ++i) rec.Int(static_cast<uint32_t>(i));
  Wire res;
  res.Int(1).Str("mem");
  Wire w;
  w.Int(1)
      .Int(static_cast<uint32_t>(res.bytes.size() + 4)).Raw(res.bytes)
      .Int(static_cast<uint32_t>(rec.bytes.size() + 4)).Raw(rec.bytes);
  hibClusterInfoReply out{};
  ASSERT_TRUE(Decode(xdr_hibClusterInfoReply, w.bytes, &out));
  ASSERT_EQ(out.count, 1);
  ASSERT_EQ(out.numResources, 1);
  EXPECT_STREQ(out.resources[0], "mem");
  EXPECT_STREQ(out.clusters[0].clusterName, "c1");
  EXPECT_STREQ(out.clusters[0].masterName, "master1");
  EXPECT_STREQ(out.clusters[0].managerName, "mgr");
  // The known ints are read in order: status from the first and reserved from the tenth. The
  // element length lets the decoder step over ints 11 and 12.
  EXPECT_EQ(out.clusters[0].status, 1);
  EXPECT_EQ(out.clusters[0].reserved, 10);

  // The re-encoding carries only the fields this library knows, yet it must decode to the same
  // cluster record.
  const auto again = Encode(xdr_hibClusterInfoReply, &out);
  hibClusterInfoReply back{};
  ASSERT_TRUE(Decode(xdr_hibClusterInfoReply, again, &back));
  EXPECT_EQ(std::memcmp(back.clusters, out.clusters, sizeof(clusterInfo)), 0);
  freeHibClusterInfoReply(&back);
  freeHibClusterInfoReply(&out);
  // Freeing the reply must leave its cluster pointer null.
  EXPECT_EQ(out.clusters, nullptr);
}

// In each case a count or length claims more than the message holds: for example 0x7fffffff names
// followed by one string, 0xffffffff (negative as a signed count), an element of 4000 bytes in a
// 12-byte message, or more status words or indices than the load limits allow. Every decode must
// fail.
TEST(HibXdr, CountsBeyondTheReceivedBytesAreRefused) {
  struct Case {
    const char *what;
    vekXdrProc proc;
    std::vector<char> bytes;
  } cases[] = {
      {"cluster list count", xdr_hibClusterList, Wire{}.Int(0x7fffffff).Str("a").bytes},
      {"negative cluster list count", xdr_hibClusterList, Wire{}.Int(0xffffffff).bytes},
      {"cluster info count", xdr_hibClusterInfoReply,
       Wire{}.Int(1000000).Int(8).Int(0).bytes},
      {"resource count", xdr_hibClusterInfoReply, Wire{}.Int(0).Int(8).Int(50).bytes},
      {"element longer than the message", xdr_hibClusterInfoReply,
       Wire{}.Int(0).Int(4000).Int(0).bytes},
      {"load hosts", xdr_hibLoadReply, Wire{}.Int(0x40000000).bytes},
      {"load status words", xdr_hibLoadReply,
       Wire{}.Int(1).Int(20).Str("h").Int(HIB_LOAD_MAX_STATUS + 1).Int(0).bytes},
      {"load indices", xdr_hibLoadReply,
       Wire{}.Int(1).Int(24).Str("h").Int(1).Int(0).Int(HIB_LOAD_MAX_INDICES + 1).bytes},
      {"conf contents", xdr_hibConfReply, Wire{}.Int(100).Str("x").bytes},
      {"load request hosts", xdr_hibLoadReq, Wire{}.Int(0).Str("").Int(9).Str("h").bytes},
      {"cluster request names", xdr_hibClusterInfoReq,
       Wire{}.Str("").Int(3).Int(0).Str("c").bytes},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Scratch space large enough for any of the decoded structures, zeroed before each case.
    alignas(8) char out[sizeof(hibClusterInfoReply) + sizeof(hibLoadReq)] = {};
    EXPECT_FALSE(Decode(c.proc, c.bytes, out));
  }
}

TEST(HibXdr, RequestsRoundTrip) {
  char h1[] = "hostA", h2[] = "hostB";
  char *hosts[] = {h1, h2};
  // The load request has options 2080, a null resource requirement and two hosts.
  hibLoadReq lq{2080, nullptr, 2, hosts};
  const auto lbytes = Encode(xdr_hibLoadReq, &lq);
  // hibLoadReqSize must be at least the actual encoded size.
  EXPECT_LE(lbytes.size(), static_cast<size_t>(hibLoadReqSize(&lq)));
  hibLoadReq lback{};
  ASSERT_TRUE(Decode(xdr_hibLoadReq, lbytes, &lback));
  EXPECT_EQ(lback.options, 2080);
  // A null resource requirement decodes as the empty string.
  EXPECT_STREQ(lback.resReq, "");
  ASSERT_EQ(lback.numHosts, 2);
  EXPECT_STREQ(lback.hostNames[1], "hostB");
  freeHibLoadReq(&lback);

  char rr[] = "mem>10";
  char c1[] = "clusterOne";
  char *cl[] = {c1};
  hibClusterInfoReq cq{rr, 1, 3, cl};
  // The cluster request is encoded as the requirement string, then the name count (1), then the
  // options (3), then the names.
  const std::vector<char> want = Wire{}.Str("mem>10").Int(1).Int(3).Str("clusterOne").bytes;
  EXPECT_EQ(Encode(xdr_hibClusterInfoReq, &cq), want);
  hibClusterInfoReq cback{};
  ASSERT_TRUE(Decode(xdr_hibClusterInfoReq, want, &cback));
  EXPECT_STREQ(cback.resReq, "mem>10");
  EXPECT_EQ(cback.options, 3);
  EXPECT_STREQ(cback.clusterNames[0], "clusterOne");
  freeHibClusterInfoReq(&cback);

  hibConfRequest fq{};
  std::strcpy(fq.fileName, "vek.conf");
  // A conf request is encoded as its file name string alone.
  EXPECT_EQ(Encode(xdr_hibConfRequest, &fq), Wire{}.Str("vek.conf").bytes);
  hibConfReply fr{};
  ASSERT_TRUE(Decode(xdr_hibConfReply, Wire{}.Str("A=1\n").bytes, &fr));
  EXPECT_STREQ(fr.contents, "A=1\n");
  freeHibConfReply(&fr);
}

}  // namespace
