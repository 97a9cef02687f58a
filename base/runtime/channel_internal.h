#ifndef VEK_BASE_RUNTIME_CHANNEL_INTERNAL_H
#define VEK_BASE_RUNTIME_CHANNEL_INTERNAL_H

// Pieces shared by the files of the channel table (channel.cc,
// channel_io.cc). Not part of the library's interface.

#include "base/runtime/channel.h"

namespace vek::chan {

// The slot of an open channel: in the table, not free, with a descriptor.
// Null with vkerrno VKE_BAD_CHAN otherwise.
chanData *open_slot(int chfd);

// Waits up to timeoutMs (> 0) or without limit for fd to be readable.
// > 0 ready, 0 time-out, < 0 failure (errno kept).
int wait_readable(int fd, int timeoutMs);

// As wait_readable for a reply: 0 ready, or -1 with vkerrno VKE_SELECT_SYS
// (the wait failed, errno kept) or VKE_TIME_OUT.
int await_reply(int fd, int timeoutMs);

}  // namespace vek::chan

#endif  // VEK_BASE_RUNTIME_CHANNEL_INTERNAL_H
