/*
 * Moves bytes over one connected socket with blocking calls or, when a deadline is set,
 * non-blocking calls and poll. Reads and writes loop until the whole span is through, checking the
 * closed mark and the deadline anew each round. Closing sets that mark and shuts the socket down
 * but keeps the descriptor, so a call blocked in another thread wakes, finds the mark and reports
 * the close instead of the socket's own result.
 */
#include "platform/tcp.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "platform/errno_text.h"
#include "platform/socket_abort.h"
#include "platform/socket_address.h"
#include "platform/socket_wait.h"

namespace ostrel {
TcpSocket::TcpSocket(int fd)
    : fd_(fd), local_(boundAddressText(fd, false)), remote_(boundAddressText(fd, true)) {}

void TcpSocket::close() {
  // The mark is set before the shutdown, so a thread this wakes already finds closed() true; a
  // second close() does nothing.
  if (markClosed()) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
}

void TcpSocket::abort() {
  if (markClosed()) return;
  abortSocket(fd_.get());
}

OwnedFd TcpSocket::release() {
  // No shutdown here: the connection lives on with the new owner.
  markClosed();
  return std::move(fd_);
}

Error TcpSocket::readExact(std::span<std::uint8_t> out) {
  if (out.empty()) return closed() ? closedFailure("read") : Error();
  std::size_t done = 0;
  while (done < out.size()) {
    if (closed()) return closedFailure("read");
    const auto limit = deadline();
    if (limit) {
      const Error cause = waitReady(fd_.get(), POLLIN, *limit);
      if (cause.failed()) {
        return closed() ? closedFailure("read") : failure("read", cause.text(), cause.kind());
      }
    }
    // Under a limit the call must not block even after poll() reported data, as readiness can be
    // stale; EAGAIN then leads to another wait.
    const ssize_t count =
        ::recv(fd_.get(), out.data() + done, out.size() - done, limit ? MSG_DONTWAIT : 0);
    if (count > 0) {
      done += static_cast<std::size_t>(count);
      continue;
    }
    const int error = errno;
    // A count of 0 leaves errno stale, so errno is consulted only for a negative count.
    if (count < 0 && (error == EINTR || (limit && (error == EAGAIN || error == EWOULDBLOCK)))) {
      continue;
    }
    return readFailure(count, error);
  }
  return {};
}

Error TcpSocket::readFailure(ssize_t count, int error) const {
  // Asked first because a local shutdown also makes recv() return 0, which would otherwise pass
  // for the peer's end of stream.
  if (closed()) return closedFailure("read");
  if (count == 0) return failure("read", kEndOfStream, ErrorKind::kEndOfStream);
  return failure("read", errnoText(error),
                 error == ECONNRESET ? ErrorKind::kReset : ErrorKind::kOther);
}

Result<std::size_t> TcpSocket::readAvailable(std::span<std::uint8_t> out) {
  for (;;) {
    if (closed()) return std::unexpected(closedFailure("read"));
    // `out` must not be empty: a zero-length recv() returns 0, which is reported as end of stream.
    const ssize_t count = ::recv(fd_.get(), out.data(), out.size(), MSG_DONTWAIT);
    if (count > 0) return static_cast<std::size_t>(count);
    const int error = errno;
    if (count < 0 && error == EINTR) continue;
    if (count < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return 0;
    return std::unexpected(readFailure(count, error));
  }
}

ByteStream::Readiness TcpSocket::waitReadable(int other,
                                              std::optional<Clock::time_point> deadline) {
  return waitSocketOrOther(fd_.get(), POLLIN, other, deadline);
}

Error TcpSocket::write(WriteTurn& turn, std::span<const std::uint8_t> bytes,
                       std::optional<Clock::time_point> extraLimit) {
  if (auto refused = writeRefusal()) return *refused;
  std::size_t done = 0;
  // Once part of the packet has gone out, a following packet would land in its middle, so the
  // stream is torn; with nothing sent it stays usable.
  const auto failed = [&](Error error) {
    if (done > 0) tear(turn);
    return error;
  };
  while (done < bytes.size()) {
    if (closed()) return failed(closedFailure("write"));
    auto limit = deadline();
    // The earlier limit wins: a deadline 5 s away and an extra limit 2 s away give 2 s.
    if (extraLimit && (!limit || *extraLimit < *limit)) limit = extraLimit;
    // Under a limit the socket is waited for only when it has no room: a packet that fits
    // goes out in one call, and a limit already passed fails without sending anything.
    if (limit && Clock::now() >= *limit) {
      return failed(closed() ? closedFailure("write")
                             : failure("write", kTimeout, ErrorKind::kTimeout));
    }
    const ssize_t count = ::send(fd_.get(), bytes.data() + done, bytes.size() - done,
                                 MSG_NOSIGNAL | (limit ? MSG_DONTWAIT : 0));
    if (count >= 0) {
      done += static_cast<std::size_t>(count);
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (limit && (error == EAGAIN || error == EWOULDBLOCK)) {
      const Error cause = waitReady(fd_.get(), POLLOUT, *limit);
      if (cause.failed()) {
        return failed(closed() ? closedFailure("write")
                               : failure("write", cause.text(), cause.kind()));
      }
      continue;
    }
    if (closed()) return failed(closedFailure("write"));
    return failed(failure("write", errnoText(error), ErrorKind::kOther));
  }
  return {};
}

}  // namespace ostrel
