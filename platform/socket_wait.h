#pragma once
// The waits in poll() that both kinds of byte stream (platform/tcp.h, platform/tls_stream.h)
// make on their socket.

#include <optional>

#include "platform/byte_stream.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace ostrel {

// Waits until `fd` is ready for `events` or `limit` passes (none: no limit). No error when
// ready: an error or hang-up counts as ready, the next call on the socket reports it; else
// kTimeout, or the errno text of a failed poll.
Error waitReady(int fd, short events, std::optional<Clock::time_point> limit);

// Waits until `fd` is ready for `events` or `other` is readable, or `deadline` passes (none:
// no limit). A failed poll (only EINTR, or ENOMEM) is a turn with nothing ready; so is a poll
// that ended a millisecond early: the caller looks at the time and waits again.
ByteStream::Readiness waitSocketOrOther(int fd, short events, int other,
                                        std::optional<Clock::time_point> deadline);

}  // namespace ostrel
