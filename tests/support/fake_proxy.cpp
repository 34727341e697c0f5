/*
 * Plays a fixed script of reads, sends and closes to each client, one connection at a time on a
 * single thread. serve() accepts, runScript() walks the steps and readSome() appends what arrives
 * to that connection's record. Waits for input go through waitReadable(), which also watches a
 * pipe that the destructor writes to. Records are shared with the test under mutex_, and
 * received() sleeps on changed_ until one is marked ended.
 */
#include "support/fake_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace ostrel::testing {

namespace {

// A TCP socket bound to 127.0.0.1 on a port the kernel picks; its port in `port`.
UniqueFd boundLoopbackSocket(std::uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("bind failed");
  }
  // The bind asked for port 0, so the number the kernel chose has to be read back.
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

FakeProxy::FakeProxy(ProxyScript script) : script_(std::move(script)) {
  listener_ = boundLoopbackSocket(port_);
  if (::listen(listener_.get(), 8) != 0) throw std::runtime_error("listen failed");
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  stopRead_ = UniqueFd(pipeFds[0]);
  stopWrite_ = UniqueFd(pipeFds[1]);
  // Started last: the thread uses the listener and the pipe at once, and a constructor that throws
  // earlier has no thread to join.
  thread_ = std::thread([this] { serve(); });
}

FakeProxy::~FakeProxy() {
  // The byte is never read, so the pipe stays readable and every later waitReadable() fails too,
  // which unwinds the script and then serve().
  const char stop = 's';
  while (::write(stopWrite_.get(), &stop, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
}

bool FakeProxy::waitReadable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
  while (true) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // Stopping wins even when the connection has data as well.
    if (ready < 0 || fds[1].revents != 0) return false;
    return true;
  }
}

// Returns 0 for end of stream, an error and a stop alike; callers treat them all as the end of the
// connection.
std::size_t FakeProxy::readSome(int connection, std::size_t index, std::size_t atMost) {
  if (!waitReadable(connection)) return 0;
  std::uint8_t buffer[4096];
  const ssize_t n = ::recv(connection, buffer, std::min(atMost, sizeof buffer), 0);
  if (n <= 0) return 0;
  std::lock_guard lock(mutex_);
  records_[index].bytes.insert(records_[index].bytes.end(), buffer, buffer + n);
  changed_.notify_all();
  return static_cast<std::size_t>(n);
}

void FakeProxy::runScript(int connection, std::size_t index) {
  for (const ProxyStep& step : script_) {
    switch (step.kind) {
      case ProxyStep::Kind::kRead:
        // Asks for no more than the step still needs, leaving later bytes to later steps: for a
        // count of 10 with 6 read, the next call takes at most 4.
        for (std::size_t left = step.count; left > 0;) {
          const std::size_t n = readSome(connection, index, left);
          if (n == 0) return;
          left -= n;
        }
        break;
      case ProxyStep::Kind::kSend:
        if (::send(connection, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(step.bytes.size())) {
          return;
        }
        break;
      case ProxyStep::Kind::kClose:
        return;
    }
  }
  // A script that runs out without kClose keeps recording until the client closes or the proxy
  // stops.
  while (readSome(connection, index, SIZE_MAX) > 0) {
  }
}

void FakeProxy::serve() {
  while (waitReadable(listener_.get())) {
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) continue;
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      index = records_.size();
      records_.emplace_back();
      changed_.notify_all();
    }
    runScript(connection.get(), index);
    // Closes the socket before the record is marked ended, so a test that sees the end knows the
    // connection is gone.
    connection = UniqueFd();
    std::lock_guard lock(mutex_);
    records_[index].ended = true;
    changed_.notify_all();
  }
}

Bytes FakeProxy::received(std::size_t index, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // When the limit passes first, the bytes so far are returned, or none if that connection was
  // never accepted.
  changed_.wait_for(lock, limit, [&] { return index < records_.size() && records_[index].ended; });
  return index < records_.size() ? records_[index].bytes : Bytes{};
}

std::size_t FakeProxy::accepted() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

RefusingPort::RefusingPort() {
  // Bound but never put into listening, so connects are refused while the held socket keeps the
  // port from being handed to another.
  socket_ = boundLoopbackSocket(port_);
}

}  // namespace ostrel::testing
