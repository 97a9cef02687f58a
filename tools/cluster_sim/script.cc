#include "tools/cluster_sim/script.h"

#include <algorithm>

namespace vek_sim {

Script::Script(const std::vector<Rule> &rules) : rules_(rules) {}

bool Script::take(const std::string &op, const std::string &host, Rule *out) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Rule &r : rules_) {
    if (r.op != op || (!r.host.empty() && r.host != host) || r.times == 0) continue;
    if (r.times > 0) --r.times;
    *out = r;
    return true;
  }
  return false;
}

std::vector<char> frame(const ORNHeader &hdr, const char *body, size_t len) {
  unsigned int w[4];
  encodeHdr(w, &hdr);
  std::vector<char> out;
  out.reserve(16 + len);
  for (unsigned int word : w) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((word >> s) & 0xff));
  }
  if (len > 0) out.insert(out.end(), body, body + len);
  return out;
}

const std::vector<char> &garbage_header() {
  static const std::vector<char> bytes = [] {
    const char text[] = "GARBAGE-HEADER!!";
    return std::vector<char>(text, text + 16);
  }();
  return bytes;
}

void apply_rule(const Rule &r, const ORNHeader &request, int version, std::vector<char> reply,
                Response *out) {
  ORNHeader h{};
  h.refCode = request.refCode;
  h.version = static_cast<unsigned char>(version);
  switch (r.action) {
    case Action::busy:
    case Action::refuse:
      h.opCode = static_cast<short>(r.code);
      out->sends.push_back(frame(h, nullptr, 0));
      out->outcome = (r.action == Action::busy ? "busy " : "refused ") + std::to_string(r.code);
      return;
    case Action::delay:
      out->delay_ms = r.ms;
      out->sends.push_back(std::move(reply));
      out->outcome = "delayed " + std::to_string(r.ms) + " ms";
      return;
    case Action::cut:
      reply.resize(std::min(reply.size(), static_cast<size_t>(r.bytes)));
      out->sends.push_back(std::move(reply));
      out->close = true;
      out->outcome = "cut after " + std::to_string(r.bytes) + " bytes";
      return;
    case Action::silent:
      out->outcome = "silent";
      return;
    case Action::wrong_refcode: {
      std::vector<char> first = reply;
      if (first.size() >= 4) {
        // refCode is the low half of the first word; the copy carries the
        // number after it (never 0, which no request uses).
        unsigned ref = (static_cast<unsigned char>(first[2]) << 8) | static_cast<unsigned char>(first[3]);
        ref = ref % 32759 + 1;
        first[2] = static_cast<char>((ref >> 8) & 0xff);
        first[3] = static_cast<char>(ref & 0xff);
      }
      out->sends.push_back(std::move(first));
      out->sends.push_back(std::move(reply));
      out->outcome = "wrong refCode first";
      return;
    }
    case Action::garbage_header:
      out->sends.push_back(garbage_header());
      out->close = true;
      out->outcome = "garbage header";
      return;
    case Action::wrong_master:
      out->sends.push_back(std::move(reply));
      out->outcome = "ok";
      return;
  }
}

}  // namespace vek_sim
