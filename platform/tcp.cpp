#include "platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/errno_text.h"
#include "platform/owned_fd.h"
#include "platform/url.h"

namespace ostrel {
namespace {

constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;

struct AddressListDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListDeleter>;

// "ip:port", or "[ip]:port" for IPv6; empty for other families.
std::string addressText(const sockaddr* address, socklen_t length) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    ::inet_ntop(AF_INET, &v4.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, ip, sizeof ip);
    std::string host = ip;
    if (v6.sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      host += '%';
      host += ::if_indextoname(v6.sin6_scope_id, name) != nullptr
                  ? std::string(name)
                  : std::to_string(v6.sin6_scope_id);
    }
    return "[" + host + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  return {};
}

std::string socketName(int fd, bool peer) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  const int status =
      peer ? ::getpeername(fd, address, &length) : ::getsockname(fd, address, &length);
  return status == 0 ? addressText(address, length) : std::string();
}

int pollMilliseconds(Clock::duration left) {
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<decltype(milliseconds)>(milliseconds, 0, INT_MAX));
}

// Waits until `fd` is ready for `events` or the deadline passes. Returns no error when ready
// (an error or hang-up counts as ready: the next call reports it), else the cause.
Error waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return Error(std::string(kTimeout), ErrorKind::kTimeout);
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, pollMilliseconds(deadline - now));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return Error(errnoText(errno));
  }
}

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

struct Resolution {
  int status = 0;       // getaddrinfo's result
  int systemError = 0;  // errno, when status is EAI_SYSTEM
  AddressList addresses;
};

Resolution resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  Resolution resolution;
  resolution.status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (resolution.status == EAI_SYSTEM) resolution.systemError = errno;
  if (resolution.status == 0) resolution.addresses.reset(list);
  return resolution;
}

// The state a resolution on a helper thread shares with the caller, who may stop waiting for
// it; whichever of the two lets go last frees it.
struct PendingResolution {
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<Resolution> result;
};

// Resolves on a helper thread so that the wait ends at the deadline even when the resolver
// does not; nullopt when the deadline passes first.
std::optional<Resolution> resolveBefore(std::string_view host, std::string_view port,
                                        Clock::time_point deadline) {
  if (Clock::now() >= deadline) return std::nullopt;
  auto pending = std::make_shared<PendingResolution>();
  try {
    std::thread([pending, host = std::string(host), port = std::string(port)] {
      Resolution resolution = resolve(host, port);
      std::lock_guard lock(pending->mutex);
      pending->result = std::move(resolution);
      pending->finished.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    Resolution failed;
    failed.status = EAI_SYSTEM;
    failed.systemError = error.code().value();
    return failed;
  }
  std::unique_lock lock(pending->mutex);
  if (!pending->finished.wait_until(lock, deadline, [&] { return pending->result.has_value(); })) {
    return std::nullopt;
  }
  return std::move(pending->result);
}

int setOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

int setStreamOptions(int fd) {
  if (int error = setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1)) return error;
  if (int error = setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return error;
  if (int error = setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds)) return error;
  return setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
}

struct Attempt {
  OwnedFd socket;  // connected and blocking when error is 0 and timedOut is false
  int error = 0;
  bool timedOut = false;
};

Attempt connectTo(const addrinfo& address, std::optional<Clock::time_point> deadline) {
  Attempt attempt;
  attempt.socket = OwnedFd(::socket(
      address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol));
  const int fd = attempt.socket.get();
  if (fd < 0) {
    attempt.error = errno;
    return attempt;
  }
  if ((attempt.error = setStreamOptions(fd)) != 0) return attempt;
  if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      attempt.error = errno;
      return attempt;
    }
    for (;;) {
      int timeout = -1;
      if (deadline) {
        const auto now = Clock::now();
        if (now >= *deadline) {
          attempt.timedOut = true;
          return attempt;
        }
        timeout = pollMilliseconds(*deadline - now);
      }
      pollfd entry{fd, POLLOUT, 0};
      const int ready = ::poll(&entry, 1, timeout);
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) {
        attempt.error = errno;
        return attempt;
      }
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
      attempt.error = error;
      return attempt;
    }
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) attempt.error = errno;
  return attempt;
}

}  // namespace

TcpSocket::TcpSocket(int fd)
    : fd_(fd), local_(socketName(fd, false)), remote_(socketName(fd, true)) {}

Error TcpSocket::failure(std::string_view op, std::string_view cause, ErrorKind kind) const {
  std::string text(op);
  text.append(" tcp ").append(local_).append("->").append(remote_).append(": ").append(cause);
  return Error(std::move(text), kind);
}

Error TcpSocket::closedFailure(std::string_view op) const {
  return failure(op, kClosedConnection, ErrorKind::kClosed);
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
    return readFailure(count, error);
  }
  return {};
}

Error TcpSocket::readFailure(ssize_t count, int error) const {
  if (closed()) return closedFailure("read");
  if (count == 0) return failure("read", kEndOfStream, ErrorKind::kEndOfStream);
  return failure("read", errnoText(error), ErrorKind::kOther);
}

Result<std::size_t> TcpSocket::readAvailable(std::span<std::uint8_t> out) {
  for (;;) {
    if (closed()) return std::unexpected(closedFailure("read"));
    const ssize_t count = ::recv(fd_.get(), out.data(), out.size(), MSG_DONTWAIT);
    if (count > 0) return static_cast<std::size_t>(count);
    const int error = errno;
    if (count < 0 && error == EINTR) continue;
    if (count < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return 0;
    return std::unexpected(readFailure(count, error));
  }
}

TcpSocket::Readiness TcpSocket::waitReadable(int other, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) timeout = pollMilliseconds(*deadline - Clock::now());
    pollfd entries[2] = {{fd_.get(), POLLIN, 0}, {other, POLLIN, 0}};
    const int ready = ::poll(entries, 2, timeout);
    if (ready > 0) return {entries[0].revents != 0, entries[1].revents != 0};
    // A failed poll (only EINTR, or ENOMEM) is a turn with nothing ready; so is a poll that
    // ended a millisecond early: the caller looks at the time and waits again.
    if (ready == 0 || errno != EINTR) return {};
  }
}

TcpSocket::WriteTurn::~WriteTurn() {
  if (socket_ == nullptr) return;
  {
    std::lock_guard lock(socket_->turnMutex_);
    socket_->writing_ = false;
  }
  socket_->turnFree_.notify_one();
}

TcpSocket::WriteTurn TcpSocket::awaitWriteTurn(std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(turnMutex_);
  const auto free = [this] { return !writing_; };
  if (!deadline) {
    turnFree_.wait(lock, free);
  } else if (!turnFree_.wait_until(lock, *deadline, free)) {
    return WriteTurn();
  }
  writing_ = true;
  return WriteTurn(this);
}

TcpSocket::WriteTurn TcpSocket::tryWriteTurn() {
  std::lock_guard lock(turnMutex_);
  if (writing_) return WriteTurn();
  writing_ = true;
  return WriteTurn(this);
}

Error TcpSocket::writeAll(std::span<const std::uint8_t> bytes,
                          std::optional<Clock::time_point> limit) {
  auto turn = awaitWriteTurn(std::nullopt);
  return write(turn, bytes, limit);
}

Error TcpSocket::tryWriteAll(std::span<const std::uint8_t> bytes, Clock::time_point limit) {
  auto turn = tryWriteTurn();
  if (!turn) return closed() ? closedFailure("write") : failure("write", kBusy, ErrorKind::kOther);
  return write(turn, bytes, limit);
}

Error TcpSocket::write(WriteTurn& turn, std::span<const std::uint8_t> bytes,
                       std::optional<Clock::time_point> extraLimit) {
  if (bytes.empty()) return closed() ? closedFailure("write") : Error();
  std::size_t done = 0;
  const auto failed = [&](Error error) {
    if (done > 0) turn.cutShort_ = true;
    return error;
  };
  while (done < bytes.size()) {
    if (closed()) return failed(closedFailure("write"));
    auto limit = deadline();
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

Result<SocketPtr> dialTcp(std::string_view host, std::string_view port,
                          std::optional<Clock::time_point> deadline) {
  const std::string endpoint = joinHostPort(host, port);
  const auto timedOut = [&] {
    return std::unexpected(Error("dial tcp " + endpoint + ": " + std::string(kTimeout)));
  };

  // A name with a NUL byte in it (a percent-escaped "%00" in a URL) names no host; handed to
  // the resolver it would be cut short at the NUL and name another one.
  if (host.find('\0') != std::string_view::npos) {
    return std::unexpected(Error("dial tcp: lookup " + std::string(host) + ": no such host"));
  }

  std::optional<Resolution> resolution;
  if (deadline) {
    resolution = resolveBefore(host, port, *deadline);
    if (!resolution) return timedOut();
  } else {
    resolution = resolve(std::string(host), std::string(port));
  }
  if (resolution->status != 0 || !resolution->addresses) {
    const std::string cause = resolution->status == 0 ? std::string("no such host")
                              : resolution->status == EAI_SYSTEM
                                  ? errnoText(resolution->systemError)
                                  : lowerCase(::gai_strerror(resolution->status));
    return std::unexpected(Error("dial tcp: lookup " + std::string(host) + ": " + cause));
  }

  std::string firstFailure;
  for (const addrinfo* address = resolution->addresses.get(); address != nullptr;
       address = address->ai_next) {
    if (deadline && Clock::now() >= *deadline) return timedOut();
    Attempt attempt = connectTo(*address, deadline);
    if (attempt.timedOut) return timedOut();
    if (attempt.error == 0) return std::make_shared<TcpSocket>(attempt.socket.release());
    if (firstFailure.empty()) {
      firstFailure = "dial tcp " + addressText(address->ai_addr, address->ai_addrlen) + ": " +
                     errnoText(attempt.error);
    }
  }
  return std::unexpected(Error(std::move(firstFailure)));
}

}  // namespace ostrel
