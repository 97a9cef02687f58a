// Buffers and queues of the channels (event-driven use) and the diagnostic
// dump of a channel.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/runtime/channel.h"
#include "base/runtime/vkerrno.h"
#include "base/runtime/vklog.h"

extern "C" {

// Allocates a Buffer node and a zeroed data block of size bytes. A size of 0 still gets one byte,
// so data is never null while len stays 0. If either allocation fails, both blocks are freed,
// vkerrno is VKE_MALLOC and *buf is left as it was.
int chanAllocBuf_(struct Buffer **buf, int size) {
  if (buf == nullptr || size < 0) {
    vkerrno = VKE_BAD_ARGS;
    return -1;
  }
  auto *b = static_cast<Buffer *>(std::calloc(1, sizeof(Buffer)));
  char *data = static_cast<char *>(std::calloc(size > 0 ? static_cast<size_t>(size) : 1, 1));
  if (b == nullptr || data == nullptr) {
    std::free(b);
    std::free(data);
    vkerrno = VKE_MALLOC;
    return -1;
  }
  // The self-links make the node a valid empty queue head as well as a node ready to be spliced.
  b->forw = b->back = b;
  b->data = data;
  b->len = size;
  *buf = b;
  return 0;
}

// Frees the data and the node without touching forw or back, so a queued buffer must be unlinked
// from its queue first.
int chanFreeBuf_(struct Buffer *buf) {
  if (buf != nullptr) {
    std::free(buf->data);
    std::free(buf);
  }
  return 0;
}

// Makes a node without data to serve as a queue head; an empty queue is a head whose forw and back
// point to itself.
struct Buffer *newBuf(void) {
  auto *b = static_cast<Buffer *>(std::calloc(1, sizeof(Buffer)));
  if (b == nullptr) {
    vkerrno = VKE_MALLOC;
    return nullptr;
  }
  b->forw = b->back = b;
  return b;
}

// Splices buf right after head, so it becomes the first element reached by walking forw. On an
// empty head H this sets H.forw and H.back to buf, and buf.forw and buf.back to H.
void chanEnqueue_(struct Buffer *head, struct Buffer *buf) {
  if (head == nullptr || buf == nullptr) return;
  buf->forw = head->forw;
  buf->back = head;
  head->forw->back = buf;
  head->forw = buf;
}

// The arguments come in the reverse order of chanEnqueue_: buf is spliced just before head, which
// makes it the last element.
void enqueueTail_(struct Buffer *buf, struct Buffer *head) {
  if (head == nullptr || buf == nullptr) return;
  buf->back = head->back;
  buf->forw = head;
  head->back->forw = buf;
  head->back = buf;
}

int chanQueueOk_(int chfd) {
  const chanData *c = chanGetData_(chfd);
  return c != nullptr && c->send != nullptr && c->recv != nullptr;
}

void chanDumpChannel_(const char *caller, int chfd) {
  const chanData *slot = chanGetData_(chfd);
  if (slot == nullptr) return;
  // Pointers are shown by their low 32 bits, as the dump has always done.
  auto low = [](const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); };
  const chanData &c = *slot;
  vk_syslog(LOG_DEBUG,
            "%s/%s: Dumping channel %d (handle %d type %d state %d prestate %d chanerr %d send %#x "
            "recv %#x revents2 %d flag %#x)",
            "chanDumpChannel_", caller != nullptr ? caller : "", chfd, c.handle, c.type, c.state,
            c.prestate, c.chanerr, low(c.send), low(c.recv), c.revents2, static_cast<unsigned>(c.flag));
  for (Buffer *head : {c.send, c.recv}) {
    if (head == nullptr) continue;
    for (Buffer *b = head->forw; b != head; b = b->forw) {
      vk_syslog(LOG_DEBUG, "%s: Dumping buffer %#x (forw %#x back %#x data %#x pos %d len %d stashed %d)",
                "chanDumpChannel_", low(b), low(b->forw), low(b->back), low(b->data), b->pos, b->len,
                b->stashed);
      // Headers are decoded only from 16 bytes on. A buffer of 16 to 23 bytes gives four words and
      // leaves the last two at zero, so reserved2 and checkSum print 0.
      if (b->data == nullptr || b->len < 16) continue;
      uint32_t w[6] = {};
      const int words = b->len >= 24 ? 6 : 4;
      for (int i = 0; i < words; ++i) {
        std::memcpy(&w[i], b->data + 4 * i, 4);
        w[i] = ntohl(w[i]);
      }
      // Word 0 holds opcode in its high 16 bits (signed) and refcode in its low 16. Word 1 holds
      // version, pktnum and reserved0, from the top byte down. Words 2 to 5 are length, reserved1,
      // reserved2 and checkSum.
      vk_syslog(LOG_DEBUG,
                "%s: Dumping header of data %#x (opcode %d refcode %d version %d pktnum %d reserved0 "
                "%#x length %d, reserved1 %#x reserved2 %#x checkSum %d)",
                "chanDumpChannel_", low(b->data), static_cast<short>(w[0] >> 16),
                static_cast<int>(w[0] & 0xffff), static_cast<int>(w[1] >> 24),
                static_cast<int>((w[1] >> 16) & 0xff), w[1] & 0xffff, static_cast<int>(w[2]), w[3], w[4],
                static_cast<int>(w[5]));
    }
  }
}

}  // extern "C"
