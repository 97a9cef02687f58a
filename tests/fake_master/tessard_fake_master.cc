// A test build of tessard: the whole program, with the master batch daemon
// replaced by canned answers, so the end-to-end tests can walk the run paths
// that need a master (empty clusters, refused queries, a complete run)
// without a cluster. It differs from tessard only in what main sets up
// before the run; production code is untouched.
//
// Environment, read here only:
//   TESSARD_TEST_MASTER_DIR  directory with one file per operation code
//                            (decimal name, e.g. "135"): int32 answer code,
//                            int32 reply version, int32 reply reserved2
//                            bits, then the reply body, all big-endian.
//                            A call without its file aborts the run: the
//                            test forgot an answer.
//   TESSARD_TEST_SYSTEM_CONF_DIR  searched for vorn.conf instead of /etc/.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/protocol/header.h"
#include "batch/callmaster_testing.h"
#include "collector/tessard.h"
#include "collector_runtime/collector_config_testing.h"

namespace {

uint32_t word_at(const std::vector<char> &bytes, size_t at) {
  uint32_t w = 0;
  std::memcpy(&w, bytes.data() + at, sizeof w);
  return ntohl(w);
}

int canned_master(char *, char *request, int requestLength, char **reply, struct ORNHeader *replyHdr, int *,
                  vkbPostSendProc, void *) {
  // The request starts with its header: the operation code is the upper
  // half of the first word.
  if (requestLength < 4) std::abort();
  uint32_t first = 0;
  std::memcpy(&first, request, sizeof first);
  const unsigned op = ntohl(first) >> 16;
  const char *dir = std::getenv("TESSARD_TEST_MASTER_DIR");
  const std::string path = std::string(dir != nullptr ? dir : ".") + "/" + std::to_string(op);
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    std::fprintf(stderr, "fake master: no answer for operation %u in %s\n", op, path.c_str());
    std::abort();
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12) {
    std::fprintf(stderr, "fake master: %s is shorter than its three header words\n", path.c_str());
    std::abort();
  }
  std::memset(replyHdr, 0, sizeof *replyHdr);
  initORNHeader_(replyHdr);
  replyHdr->opCode = static_cast<short>(word_at(bytes, 0));
  replyHdr->version = static_cast<unsigned char>(word_at(bytes, 4));
  replyHdr->reserved2 = static_cast<short>(word_at(bytes, 8));
  const size_t body = bytes.size() - 12;
  replyHdr->length = static_cast<unsigned int>(body);
  *reply = nullptr;
  if (body > 0) {
    *reply = static_cast<char *>(std::malloc(body));
    if (*reply == nullptr) std::abort();
    std::memcpy(*reply, bytes.data() + 12, body);
  }
  return static_cast<int>(body);
}

}  // namespace

int main(int argc, char **argv) {
  vkb_set_callmaster_for_testing(canned_master);
  if (const char *etc = std::getenv("TESSARD_TEST_SYSTEM_CONF_DIR")) vorn_set_system_conf_dir_for_testing(etc);
  return tessard_main(argc, argv);
}
