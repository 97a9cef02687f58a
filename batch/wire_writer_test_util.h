#ifndef VEK_BATCH_WIRE_WRITER_TEST_UTIL_H
#define VEK_BATCH_WIRE_WRITER_TEST_UTIL_H

// Hand-built XDR bodies for malformed-input tests: words and strings in
// big-endian order, and frames whose length can be given or computed.

#include <cstdint>
#include <string>
#include <vector>

namespace vkb_wire {

class Writer {
 public:
  Writer &i32(int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int s = 24; s >= 0; s -= 8) buf_.push_back(static_cast<char>((u >> s) & 0xff));
    return *this;
  }
  Writer &str(const std::string &s) {
    i32(static_cast<int32_t>(s.size()));
    buf_.insert(buf_.end(), s.begin(), s.end());
    while (buf_.size() % 4) buf_.push_back(0);
    return *this;
  }
  // Opens a frame; close() writes its length (counting the length word)
  // unless a forced length was given.
  Writer &open() {
    frames_.push_back(buf_.size());
    return i32(0);
  }
  Writer &close(int32_t forced = -1) {
    const size_t at = frames_.back();
    frames_.pop_back();
    const uint32_t len = forced >= 0 ? static_cast<uint32_t>(forced) : static_cast<uint32_t>(buf_.size() - at);
    for (int k = 0; k < 4; ++k) buf_[at + k] = static_cast<char>((len >> (24 - 8 * k)) & 0xff);
    return *this;
  }
  std::vector<char> &bytes() { return buf_; }

 private:
  std::vector<char> buf_;
  std::vector<size_t> frames_;
};

}  // namespace vkb_wire

#endif
