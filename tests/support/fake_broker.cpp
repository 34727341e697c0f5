#include "support/fake_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace ostrel::testing {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::optional<SteadyClock::time_point> deadlineAfter(std::chrono::milliseconds timeout) {
  // kForever has to be caught here, because adding milliseconds::max() to a time point would
  // overflow the clock's finer ticks.
  if (timeout == kForever) return std::nullopt;
  return SteadyClock::now() + timeout;
}

// Reads errno, so call it straight after the call that failed. ADD_FAILURE does not leave the
// caller, which has to return by itself.
void reportFailure(const char* what) {
  ADD_FAILURE() << "fake broker: " << what << ": " << std::strerror(errno);
}

}  // namespace

// ---- FakeConnection -------------------------------------------------------------------------

FakeConnection::FakeConnection(FakeBroker& broker, std::size_t index, UniqueFd fd)
    : broker_(broker), index_(index), fd_(std::move(fd)) {}

FakeConnection::~FakeConnection() = default;

FakeConnection::ReadResult FakeConnection::readSome(std::span<std::uint8_t> out, Deadline deadline,
                                                    std::size_t& got) {
  got = 0;
  std::shared_lock lock(fdLock_);
  while (true) {
    if (closing_.load() || !fd_.valid()) return ReadResult::kFailed;
    pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, ostrel::pollTimeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ReadResult::kFailed;
    const ssize_t n = ::recv(fd_.get(), out.data(), out.size(), 0);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      record(out.first(got));
      return ReadResult::kOk;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // After our own shutdown a zero read is not the peer's close.
    if (closing_.load()) return ReadResult::kFailed;
    if (n == 0 || errno == ECONNRESET) return ReadResult::kEnd;
    return ReadResult::kFailed;
  }
}

FakeConnection::ReadResult FakeConnection::readExact(std::span<std::uint8_t> out,
                                                     Deadline deadline) {
  // TCP may deliver a packet in pieces, so this loops under the one deadline. When it fails
  // midway, the bytes that did arrive remain in received().
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t got = 0;
    const ReadResult r = readSome(out.subspan(done), deadline, got);
    if (r != ReadResult::kOk) return r;
    done += got;
  }
  return ReadResult::kOk;
}

std::optional<std::vector<std::uint8_t>> FakeConnection::readPacket(
    std::chrono::milliseconds timeout) {
  const Deadline deadline = deadlineAfter(timeout);
  std::vector<std::uint8_t> packet(1);
  if (readExact(packet, deadline) != ReadResult::kOk) return std::nullopt;
  std::uint32_t remaining = 0;
  std::uint32_t multiplier = 1;
  // The remaining length comes in one to four bytes, low seven bits first, with the top bit set
  // when another byte follows. For example 0xC1 0x02 gives 65 + 2 * 128 = 321.
  for (int i = 0; i < 4; ++i) {
    std::uint8_t digit = 0;
    if (readExact(std::span(&digit, 1), deadline) != ReadResult::kOk) return std::nullopt;
    packet.push_back(digit);
    remaining += (digit & 0x7fu) * multiplier;
    multiplier *= 128;
    if ((digit & 0x80) == 0) break;
  }
  const std::size_t headerSize = packet.size();
  // With a remaining length of 0, as in a PINGREQ, the span is empty and readExact() succeeds
  // without touching the socket.
  packet.resize(headerSize + remaining);
  if (readExact(std::span(packet).subspan(headerSize), deadline) != ReadResult::kOk) {
    return std::nullopt;
  }
  // Recorded before the handler gets the packet, so a test woken by waitForPacketCount() may run
  // before the handler has answered.
  broker_.addRecord(index_, packet);
  return packet;
}

bool FakeConnection::send(std::span<const std::uint8_t> bytes) {
  std::shared_lock lock(fdLock_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (closing_.load() || !fd_.valid()) return false;
    // The kernel may take only part of the data; the loop sends the rest from where it stopped.
    const ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void FakeConnection::close() {
  // Serialises closers: a second caller waits here, then finds the descriptor gone and returns.
  std::lock_guard serial(closeMutex_);
  if (!fd_.valid()) return;
  // Set before the shutdown, so that a reader woken by it sees the flag and reports kFailed, not
  // the peer's close.
  closing_.store(true);
  // Wakes every thread blocked in the socket; they drop their shared hold promptly.
  ::shutdown(fd_.get(), SHUT_RDWR);
  std::unique_lock exclusive(fdLock_);
  fd_.reset();
}

void FakeConnection::reset() {
  std::lock_guard serial(closeMutex_);
  if (!fd_.valid()) return;
  closing_.store(true);
  const linger now{1, 0};
  (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  // Wakes the threads blocked in a read without sending anything.
  ::shutdown(fd_.get(), SHUT_RD);
  std::unique_lock exclusive(fdLock_);
  fd_.reset();
}

bool FakeConnection::waitClosedByPeer(std::chrono::milliseconds timeout) {
  // One deadline covers all reads, so a client that keeps sending cannot prolong the wait. The
  // bytes reach received() but are not split into packets, so packets() does not show them.
  const Deadline deadline = deadlineAfter(timeout);
  std::uint8_t buffer[1024];
  while (true) {
    std::size_t got = 0;
    switch (readSome(buffer, deadline, got)) {
      case ReadResult::kOk:
        continue;
      case ReadResult::kEnd:
        return true;
      case ReadResult::kFailed:
        return false;
    }
  }
}

std::vector<std::uint8_t> FakeConnection::received() const {
  std::lock_guard lock(receivedMutex_);
  return received_;
}

void FakeConnection::record(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(receivedMutex_);
  received_.insert(received_.end(), bytes.begin(), bytes.end());
}

// ---- FakeBroker -----------------------------------------------------------------------------

FakeBroker::FakeBroker(Handler handler) : handler_(std::move(handler)) {
  // A broker that cannot listen fails the running test and accepts nothing (port 0).
  listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Each early return leaves acceptThread_ unstarted, which the destructor checks before joining.
  if (!listener_.valid()) {
    reportFailure("socket");
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    reportFailure("bind");
    return;
  }
  if (::listen(listener_.get(), 64) != 0) {
    reportFailure("listen");
    return;
  }
  startAccepting();
}

FakeBroker::FakeBroker(Handler handler, UniqueFd listener)
    : handler_(std::move(handler)), listener_(std::move(listener)) {
  startAccepting();
}

void FakeBroker::startAccepting() {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    reportFailure("getsockname");
    return;
  }
  // Stored before the accepting thread starts and not changed afterwards, so port() and url() need
  // no lock.
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeBroker::~FakeBroker() {
  {
    // Has to be set before the shutdown, so that the accept loop finds it when accept4() returns.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Wakes the blocked accept(), which then fails.
  if (acceptThread_.joinable()) {
    ::shutdown(listener_.get(), SHUT_RDWR);
    // Once this thread has ended no connection or handler can be added, so the lists taken below
    // are complete.
    acceptThread_.join();
  }
  std::vector<std::shared_ptr<FakeConnection>> connections;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    connections = connections_;
    threads.swap(handlerThreads_);
  }
  // Done without mutex_, because handlers need it to record packets and to count themselves
  // finished. Closing wakes those blocked on their connection; a handler blocked on anything else
  // would hold up the join.
  for (auto& c : connections) c->close();
  for (auto& t : threads) t.join();
}

void FakeBroker::acceptLoop() {
  while (true) {
    UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Saved at once, since locking the mutex may change errno.
    const int acceptErrno = errno;
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (!fd.valid()) {
      // Transient failures of one pending connection; anything else ends accepting.
      if (acceptErrno == EINTR || acceptErrno == ECONNABORTED) continue;
      return;
    }
    auto connection = std::shared_ptr<FakeConnection>(
        new FakeConnection(*this, connections_.size(), std::move(fd)));
    connections_.push_back(connection);
    // The thread shares ownership of the connection. It can start before this loop releases
    // mutex_, but its first record then waits for the lock.
    handlerThreads_.emplace_back([this, connection] {
      handler_(*connection);
      // Closed before it is counted, so waitForFinishedHandlers() also implies that the socket is
      // released.
      connection->close();
      std::lock_guard done(mutex_);
      ++finished_;
      changed_.notify_all();
    });
    changed_.notify_all();
  }
}

std::string FakeBroker::url() const {
  return "tcp://127.0.0.1:" + std::to_string(port_);
}

std::size_t FakeBroker::connectionCount() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

bool FakeBroker::waitUntil(std::chrono::milliseconds timeout,
                           const std::function<bool()>& done) const {
  // `done` runs with mutex_ held, so it reads the fields directly; calling packets() or
  // connectionCount() from it would lock the same mutex twice.
  std::unique_lock lock(mutex_);
  // A separate branch because wait_for() would add the huge timeout to the current time and
  // overflow.
  if (timeout == kForever) {
    changed_.wait(lock, done);
    return true;
  }
  return changed_.wait_for(lock, timeout, done);
}

bool FakeBroker::waitForConnections(std::size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil(timeout, [&] { return connections_.size() >= n; });
}

std::vector<FakeBroker::Record> FakeBroker::packets() const {
  std::lock_guard lock(mutex_);
  return records_;
}

bool FakeBroker::waitForPacketCount(std::size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil(timeout, [&] { return records_.size() >= n; });
}

std::size_t FakeBroker::finishedHandlers() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool FakeBroker::waitForFinishedHandlers(std::size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil(timeout, [&] { return finished_ >= n; });
}

void FakeBroker::addRecord(std::size_t connection, std::vector<std::uint8_t> bytes) {
  // Taken before the lock, so waiting for other threads does not shift the time. Records of
  // different connections may therefore be slightly out of time order.
  const auto at = SteadyClock::now();
  std::lock_guard lock(mutex_);
  records_.push_back(Record{.connection = connection, .at = at, .bytes = std::move(bytes)});
  changed_.notify_all();
}

// ---- Canned handlers ------------------------------------------------------------------------

std::vector<std::uint8_t> connackBytes(std::uint8_t returnCode, bool sessionPresent) {
  return {0x20, 0x02, static_cast<std::uint8_t>(sessionPresent ? 0x01 : 0x00), returnCode};
}

FakeBroker::Handler acceptAndServe() {
  return [](FakeConnection& c) {
    if (!c.readPacket(kForever) || !c.send(connackBytes(0))) return;
    while (auto packet = c.readPacket(kForever)) {
      // The packet type is the upper half of the first byte: 0xC0 >> 4 is 12, a PINGREQ.
      if (((*packet)[0] >> 4) == 12 && !c.send(kPingrespBytes)) return;
    }
  };
}

FakeBroker::Handler refuseWith(std::uint8_t code) {
  return [code](FakeConnection& c) {
    if (!c.readPacket(kForever) || !c.send(connackBytes(code))) return;
    // Returning right away would close the connection from this side; waiting leaves the close to
    // the client.
    c.waitClosedByPeer(kForever);
  };
}

FakeBroker::Handler acceptThenSilent() {
  return [](FakeConnection& c) {
    if (!c.readPacket(kForever) || !c.send(connackBytes(0))) return;
    // Keeps reading so that pings and publishes are still recorded although they get no answer.
    while (c.readPacket(kForever)) {
    }
  };
}

FakeBroker::Handler speaks311Only() {
  return [](FakeConnection& c) {
    auto connect = c.readPacket(kForever);
    if (!connect) return;
    if (isMqtt31Connect(*connect)) {
      if (c.send(connackBytes(1))) c.waitClosedByPeer(kForever);
      return;
    }
    if (!c.send(connackBytes(0))) return;
    while (auto packet = c.readPacket(kForever)) {
      if (((*packet)[0] >> 4) == 12 && !c.send(kPingrespBytes)) return;
    }
  };
}

bool isMqtt31Connect(std::span<const std::uint8_t> connect) {
  constexpr std::string_view kName = "MQIsdp";
  const std::string_view bytes(reinterpret_cast<const char*>(connect.data()), connect.size());
  return bytes.find(kName) != std::string_view::npos;
}

}  // namespace ostrel::testing
