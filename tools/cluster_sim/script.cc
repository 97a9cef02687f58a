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
  // The words are written here rather than by xdr_ORNHeader, which would
  // put the library's own version in place of the simulated daemon's.
  std::vector<unsigned int> w(4);
  encodeHdr(w.data(), &hdr);
  if (isVekSecureDaemon()) {
    w.push_back(hdr.extra);
    w.push_back(crtCheckSum(&hdr));
  }
  std::vector<char> out;
  out.reserve(4 * w.size() + len);
  for (unsigned int word : w) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((word >> s) & 0xff));
  }
  if (len > 0) out.insert(out.end(), body, body + len);
  return out;
}

namespace {

// The same message under another reference number (and, in strict-checking
// mode, the checksum that goes with it).
std::vector<char> with_refcode(const std::vector<char> &msg, unsigned short ref) {
  const size_t hlen = static_cast<size_t>(getVekHeaderLen());
  if (msg.size() < hlen) return msg;
  ORNHeader h{};
  XDR x;
  xdrmem_create(&x, const_cast<char *>(msg.data()), static_cast<u_int>(hlen), XDR_DECODE);
  const bool ok = xdr_ORNHeader(&x, &h) != 0;
  XDR_DESTROY(&x);
  if (!ok) return msg;
  h.refCode = ref;
  return frame(h, msg.data() + hlen, msg.size() - hlen);
}

}  // namespace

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
      // The copy carries the number after the request's (never 0, which no
      // request uses).
      out->sends.push_back(with_refcode(reply, static_cast<unsigned short>(request.refCode % 32759 + 1)));
      out->sends.push_back(std::move(reply));
      out->outcome = "wrong refCode first";
      return;
    }
    case Action::garbage_header:
      out->sends.push_back(garbage_header());
      out->close = true;
      out->outcome = "garbage header";
      return;
    case Action::bad_checksum:
      // Strict headers only (the cluster file insists): the checksum is the
      // header's last word.
      if (reply.size() >= static_cast<size_t>(getVekHeaderLen())) reply[getVekHeaderLen() - 1] ^= 1;
      out->sends.push_back(std::move(reply));
      out->outcome = "bad checksum";
      return;
    case Action::wrong_master:
      out->sends.push_back(std::move(reply));
      out->outcome = "ok";
      return;
  }
}

}  // namespace vek_sim
