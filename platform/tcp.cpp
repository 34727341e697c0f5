#include "platform/tcp.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "platform/errno_text.h"
#include "platform/socket_address.h"

namespace ostrel {
namespace {

std::string socketName(int fd, bool peer) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  const int status =
      peer ? ::getpeername(fd, address, &length) : ::getsockname(fd, address, &length);
  return status == 0 ? socketAddressText(address, length) : std::string();
}

// Waits until `fd` is ready for `events` or the deadline passes. Returns an empty text when
// ready (an error or hang-up counts as ready: the next call reports it), else the cause.
std::string waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return std::string(kTimeout);
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, pollMilliseconds(deadline - now));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return errnoText(errno);
  }
}

}  // namespace

TcpSocket::TcpSocket(int fd)
    : fd_(fd), local_(socketName(fd, false)), remote_(socketName(fd, true)) {}

Error TcpSocket::failure(std::string_view op, std::string_view cause) const {
  std::string text(op);
  text.append(" tcp ").append(local_).append("->").append(remote_).append(": ").append(cause);
  return Error(std::move(text));
}

std::optional<Clock::time_point> TcpSocket::deadline() const {
  const Clock::rep ticks = deadline_.load();
  if (ticks == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(ticks));
}

void TcpSocket::setDeadline(Clock::time_point deadline) {
  deadline_.store(deadline.time_since_epoch().count());
}

void TcpSocket::clearDeadline() {
  deadline_.store(0);
}

void TcpSocket::close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
}

Error TcpSocket::readExact(std::span<std::uint8_t> out) {
  if (out.empty()) return closed() ? failure("read", kClosedConnection) : Error();
  std::size_t done = 0;
  while (done < out.size()) {
    if (closed()) return failure("read", kClosedConnection);
    const auto limit = deadline();
    if (limit) {
      const std::string cause = waitReady(fd_.get(), POLLIN, *limit);
      if (!cause.empty()) return failure("read", closed() ? kClosedConnection : cause);
    }
    const ssize_t count =
        ::recv(fd_.get(), out.data() + done, out.size() - done, limit ? MSG_DONTWAIT : 0);
    if (count > 0) {
      done += static_cast<std::size_t>(count);
      continue;
    }
    const int error = errno;
    if (count < 0 && (error == EINTR || (limit && (error == EAGAIN || error == EWOULDBLOCK)))) {
      continue;
    }
    if (closed()) return failure("read", kClosedConnection);
    return failure("read", count == 0 ? std::string(kEndOfStream) : errnoText(error));
  }
  return {};
}

Error TcpSocket::writeAll(std::span<const std::uint8_t> bytes,
                          std::optional<Clock::time_point> limit) {
  std::lock_guard lock(writeMutex_);
  return writeLocked(bytes, limit);
}

Error TcpSocket::tryWriteAll(std::span<const std::uint8_t> bytes, Clock::time_point limit) {
  std::unique_lock lock(writeMutex_, std::try_to_lock);
  if (!lock.owns_lock()) return failure("write", closed() ? kClosedConnection : kBusy);
  return writeLocked(bytes, limit);
}

Error TcpSocket::writeLocked(std::span<const std::uint8_t> bytes,
                             std::optional<Clock::time_point> extraLimit) {
  if (bytes.empty()) return closed() ? failure("write", kClosedConnection) : Error();
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (closed()) return failure("write", kClosedConnection);
    auto limit = deadline();
    if (extraLimit && (!limit || *extraLimit < *limit)) limit = extraLimit;
    // Under a limit the socket is waited for only when it has no room: a packet that fits
    // goes out in one call, and a limit already passed fails without sending anything.
    if (limit && Clock::now() >= *limit) {
      return failure("write", closed() ? kClosedConnection : std::string(kTimeout));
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
      const std::string cause = waitReady(fd_.get(), POLLOUT, *limit);
      if (!cause.empty()) return failure("write", closed() ? kClosedConnection : cause);
      continue;
    }
    if (closed()) return failure("write", kClosedConnection);
    return failure("write", errnoText(error));
  }
  return {};
}

}  // namespace ostrel
