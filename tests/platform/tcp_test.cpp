#include "platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dial.h"
#include "platform/resolver.h"
#include "platform/wakeup.h"

extern char** environ;

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// Receive buffer of the peers that must not read: small, so a writer blocks soon.
constexpr int kSmallBuffer = 4096;
// More than the kernel buffers on both sides can hold.
constexpr std::size_t kOverfill = 16 << 20;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

std::string ipText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                sizeof text);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
                sizeof text);
  }
  return text;
}

std::uint16_t portOf(const sockaddr_storage& address) {
  return ntohs(address.ss_family == AF_INET
                   ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                   : reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

// The peer's own view of a connection end, as the socket layer writes addresses.
std::string endpointText(const sockaddr_storage& address) {
  const std::string ip = ipText(address);
  const std::string port = std::to_string(portOf(address));
  return address.ss_family == AF_INET6 ? "[" + ip + "]:" + port : ip + ":" + port;
}

std::string nameOf(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) return {};
  return endpointText(address);
}

// A TCP socket bound to `ip` at `port` ("0": an ephemeral one): listening with `backlog`, or, with
// kRefuse, bound only, so that connections to its port are refused for as long as it lives.
class LoopbackPort {
 public:
  static constexpr int kRefuse = -1;

  explicit LoopbackPort(const std::string& ip = "127.0.0.1", int backlog = 16,
                        int receiveBuffer = 0, const std::string& port = "0") {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ip.find(':') == std::string::npos) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
      ::inet_pton(AF_INET, ip.c_str(), &v4.sin_addr);
      length = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
      ::inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr);
      length = sizeof v6;
    }
    fd_ = Fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (receiveBuffer > 0) {
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if (fd_.get() < 0 || ::bind(fd_.get(), raw, length) != 0 ||
        (backlog != kRefuse && ::listen(fd_.get(), backlog) != 0) ||
        ::getsockname(fd_.get(), raw, &length) != 0) {
      ADD_FAILURE() << "cannot set up a socket on " << ip << ": " << std::strerror(errno);
      return;
    }
    port_ = std::to_string(portOf(address));
  }

  const std::string& port() const { return port_; }
  int fd() const { return fd_.get(); }

  // The next connection; the peer's own reads and writes on it give up after 20 s, so that a
  // broken socket fails a test instead of hanging it.
  Fd accept() const {
    Fd connection(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) ADD_FAILURE() << "accept: " << std::strerror(errno);
    const timeval limit{20, 0};
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
      ::setsockopt(connection.get(), SOL_SOCKET, option, &limit, sizeof limit);
    }
    return connection;
  }

  bool hasPendingConnection() const {
    pollfd entry{fd_.get(), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
  }

 private:
  Fd fd_;
  std::string port_;
};

struct Connection {
  SocketPtr client;
  Fd peer;
};

Connection connectTo(const LoopbackPort& listener, const std::string& ip = "127.0.0.1") {
  Resolver resolver;
  Connection connection;
  auto dialed = dialTcp(resolver, ip, listener.port(), std::nullopt);
  if (!dialed) {
    ADD_FAILURE() << dialed.error().text();
    return connection;
  }
  connection.client = *dialed;
  connection.peer = listener.accept();
  return connection;
}

std::vector<std::uint8_t> bytesOf(std::string_view text) {
  return {text.begin(), text.end()};
}

void sendAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      ADD_FAILURE() << "peer send: " << std::strerror(errno);
      return;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(count));
  }
}

std::vector<std::uint8_t> receiveExactly(int fd, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::recv(fd, bytes.data() + done, size - done, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      ADD_FAILURE() << "peer recv ended after " << done << " of " << size << " bytes";
      bytes.resize(done);
      break;
    }
    done += static_cast<std::size_t>(count);
  }
  return bytes;
}

// The text a failed read or write of `socket` carries.
std::string failureText(const TcpSocket& socket, std::string_view op, std::string_view cause) {
  return std::string(op) + " tcp " + socket.localAddress() + "->" + socket.remoteAddress() + ": " +
         std::string(cause);
}

// The descriptor behind `socket`, found among this process's descriptors by its addresses.
int descriptorOf(const TcpSocket& socket) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    if (nameOf(fd, false) == socket.localAddress() && nameOf(fd, true) == socket.remoteAddress()) {
      return fd;
    }
  }
  return -1;
}

// What descriptor `fd` refers to ("socket:[inode]"), empty when it is not open.
std::string linkOf(int fd) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

bool anyDescriptorLinksTo(const std::string& target) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() == target) return true;
  }
  return false;
}

#ifdef SYS_poll
constexpr long kPollCall = SYS_poll;
#else
constexpr long kPollCall = SYS_ppoll;
#endif

// The system call that thread `tid` of this process is blocked in, if it is blocked.
std::optional<long> blockedCall(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long call = 0;
  if (!(file >> call)) return std::nullopt;  // "running"
  return call;
}

// Waits until `condition` holds; false when it does not within ten seconds. This is how a
// test knows that threads really wait in the socket before it acts on them.
template <class Condition>
bool eventually(Condition condition) {
  for (const auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(1ms)) {
    if (condition()) return true;
  }
  return false;
}

// On a thread of its own, one read that no byte will satisfy, or one write that the peer,
// not reading, will never take in full.
class BlockingOperation {
 public:
  BlockingOperation(TcpSocket& socket, std::string_view op)
      : thread_([this, &socket, op] {
          tid_.set_value(::gettid());
          result_.set_value(run(socket, op));
        }) {}
  ~BlockingOperation() { thread_.join(); }
  BlockingOperation(const BlockingOperation&) = delete;
  BlockingOperation& operator=(const BlockingOperation&) = delete;

  pid_t tid() const { return tidFuture_.get(); }

  // The operation's result. When it has not come within ten seconds the test fails, and the
  // peer's end is closed to end the wait rather than hang the test program.
  Error outcome(Fd& peer) {
    if (resultFuture_.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the operation is still waiting after ten seconds";
      peer = Fd();
    }
    return resultFuture_.get();
  }

 private:
  static Error run(TcpSocket& socket, std::string_view op) {
    if (op == "read") {
      std::array<std::uint8_t, 16> buffer{};
      return socket.readExact(buffer);
    }
    const std::vector<std::uint8_t> bytes(kOverfill, 0x5a);
    return socket.writeAll(bytes);
  }

  std::promise<pid_t> tid_;
  std::shared_future<pid_t> tidFuture_ = tid_.get_future().share();
  std::promise<Error> result_;
  std::future<Error> resultFuture_ = result_.get_future();
  std::thread thread_;
};

TEST(TcpSocket, ExchangesBytesExactly) {
  LoopbackPort listener;
  auto [client, peer] = connectTo(listener);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->remoteAddress(), "127.0.0.1:" + listener.port());
  EXPECT_EQ(client->localAddress(), nameOf(peer.get(), true));
  EXPECT_FALSE(client->closed());

  // Both ways at once, more than the socket buffers hold, so that reads and writes take
  // several system calls each.
  std::vector<std::uint8_t> up(3 << 20);
  std::vector<std::uint8_t> down(3 << 20);
  for (std::size_t i = 0; i < up.size(); ++i) {
    up[i] = static_cast<std::uint8_t>(i * 31 % 251);
    down[i] = static_cast<std::uint8_t>(i * 17 % 241);
  }
  Error written;
  std::thread writer([&] { written = client->writeAll(up); });
  std::thread peerWriter([&] { sendAll(peer.get(), down); });
  std::vector<std::uint8_t> read(down.size());
  const Error readResult = client->readExact(read);
  const std::vector<std::uint8_t> received = receiveExactly(peer.get(), up.size());
  writer.join();
  peerWriter.join();
  EXPECT_FALSE(written.failed()) << written.text();
  EXPECT_FALSE(readResult.failed()) << readResult.text();
  EXPECT_TRUE(received == up);
  EXPECT_TRUE(read == down);

  // Small reads take exactly their share of what arrived.
  sendAll(peer.get(), bytesOf("0123456789"));
  std::array<std::uint8_t, 3> head{};
  std::array<std::uint8_t, 7> tail{};
  ASSERT_FALSE(client->readExact(head).failed());
  ASSERT_FALSE(client->readExact(tail).failed());
  EXPECT_EQ(std::string(head.begin(), head.end()), "012");
  EXPECT_EQ(std::string(tail.begin(), tail.end()), "3456789");
}

TEST(TcpSocket, PeerThatEndsTheStreamEarly) {
  LoopbackPort listener;
  auto [client, peer] = connectTo(listener);
  ASSERT_TRUE(client);
  sendAll(peer.get(), bytesOf("abc"));
  peer = Fd();
  std::array<std::uint8_t, 5> buffer{};
  const Error ended = client->readExact(buffer);
  EXPECT_EQ(ended.text(), failureText(*client, "read", kEndOfStream));
  EXPECT_EQ(ended.kind(), ErrorKind::kEndOfStream);
}

// A reset peer: the read reports it, of its own kind, and the write after it fails with a
// text instead of raising SIGPIPE (which would end this test program).
TEST(TcpSocket, PeerThatResetsTheConnection) {
  LoopbackPort listener;
  auto [client, peer] = connectTo(listener);
  ASSERT_TRUE(client);
  const linger abort{1, 0};
  ASSERT_EQ(::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  peer = Fd();

  std::array<std::uint8_t, 1> byte{};
  const Error reset = client->readExact(byte);
  EXPECT_EQ(reset.text(), failureText(*client, "read", "connection reset by peer"));
  EXPECT_EQ(reset.kind(), ErrorKind::kReset);
  EXPECT_EQ(client->writeAll(bytesOf("x")).text(), failureText(*client, "write", "broken pipe"));
}

class TcpSocketDeadline : public ::testing::TestWithParam<const char*> {};

TEST_P(TcpSocketDeadline, PendingOperationFailsWhenItPasses) {
  const std::string_view op = GetParam();
  LoopbackPort listener("127.0.0.1", 16, kSmallBuffer);
  auto [client, peer] = connectTo(listener);
  ASSERT_TRUE(client);
  const auto start = Clock::now();
  client->setDeadline(start + 200ms);
  BlockingOperation operation(*client, op);
  const Error timedOut = operation.outcome(peer);
  EXPECT_EQ(timedOut.text(), failureText(*client, op, kTimeout));
  EXPECT_EQ(timedOut.kind(), ErrorKind::kTimeout);
  EXPECT_GE(Clock::now() - start, 200ms) << "the deadline fired early";
  EXPECT_FALSE(client->closed());
}

INSTANTIATE_TEST_SUITE_P(ReadAndWrite, TcpSocketDeadline, ::testing::Values("read", "write"));

// A deadline that has passed fails reads and writes before they touch the stream; once it is
// cleared, the socket waits without limit again.
TEST(TcpSocket, ClearedDeadlineLetsOperationsWaitAgain) {
  LoopbackPort listener;
  auto [client, peer] = connectTo(listener);
  ASSERT_TRUE(client);
  client->setDeadline(Clock::now() - 1s);
  std::array<std::uint8_t, 4> buffer{};
  EXPECT_EQ(client->readExact(buffer).text(), failureText(*client, "read", kTimeout));
  EXPECT_EQ(client->writeAll(bytesOf("lost")).text(), failureText(*client, "write", kTimeout));

  client->clearDeadline();
  std::thread peerSide([&] {
    EXPECT_EQ(receiveExactly(peer.get(), 4), bytesOf("pong"));
    sendAll(peer.get(), bytesOf("ping"));
  });
  EXPECT_FALSE(client->writeAll(bytesOf("pong")).failed());
  EXPECT_FALSE(client->readExact(buffer).failed());
  peerSide.join();
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "ping");
}

struct BlockedCase {
  const char* name;
  const char* op;
  bool deadline;  // a far deadline: the wait happens in poll() instead of recv()/send()
  long call;      // the system call the operation blocks in
};

class TcpSocketClose : public ::testing::TestWithParam<BlockedCase> {};

TEST_P(TcpSocketClose, WakesABlockedOperationInAnotherThread) {
  if (std::getenv("OSTREL_EMULATOR") != nullptr) {
    GTEST_SKIP() << "under an emulator /proc shows the host's system calls, not this program's";
  }
  const BlockedCase& c = GetParam();
  LoopbackPort listener("127.0.0.1", 16, kSmallBuffer);
  auto [client, peer] = connectTo(listener);
  ASSERT_TRUE(client);
  if (c.deadline) client->setDeadline(Clock::now() + 1h);

  BlockingOperation operation(*client, c.op);
  const bool parked = eventually([&] { return blockedCall(operation.tid()) == c.call; });
  client->close();
  EXPECT_TRUE(parked) << "the " << c.op << " never blocked in system call " << c.call;
  const Error closed = operation.outcome(peer);
  EXPECT_EQ(closed.text(), failureText(*client, c.op, kClosedConnection));
  EXPECT_EQ(closed.kind(), ErrorKind::kClosed);
  EXPECT_TRUE(client->closed());

  // Every later read and write fails the same way; closing again changes nothing.
  client->close();
  std::array<std::uint8_t, 1> byte{};
  EXPECT_EQ(client->readExact(byte).text(), failureText(*client, "read", kClosedConnection));
  EXPECT_EQ(client->writeAll(byte).text(), failureText(*client, "write", kClosedConnection));
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpSocketClose,
                         ::testing::Values(BlockedCase{"Read", "read", false, SYS_recvfrom},
                                           BlockedCase{"ReadWithDeadline", "read", true, kPollCall},
                                           BlockedCase{"Write", "write", false, SYS_sendto},
                                           BlockedCase{"WriteWithDeadline", "write", true,
                                                       kPollCall}),
                         [](const auto& info) { return std::string(info.param.name); });

// What has arrived is taken without waiting; the wait for more ends for the socket, for the
// other descriptor, or at the deadline.
TEST(TcpSocket, ReadsWhatHasArrivedAndWaitsBesideAnotherDescriptor) {
  LoopbackPort listener;
  auto [client, peer] = connectTo(listener);
  ASSERT_TRUE(client);
  auto wakeUp = WakeUp::create();
  ASSERT_TRUE(wakeUp) << wakeUp.error().text();
  std::array<std::uint8_t, 8> buffer{};
  EXPECT_EQ(client->readAvailable(buffer), 0u);

  const auto start = Clock::now();
  auto ready = client->waitReadable(wakeUp->descriptor(), start + 100ms);
  EXPECT_FALSE(ready.stream || ready.other);
  EXPECT_GE(Clock::now() - start, 99ms);

  wakeUp->signal();
  ready = client->waitReadable(wakeUp->descriptor(), std::nullopt);
  EXPECT_TRUE(ready.other);
  EXPECT_FALSE(ready.stream);
  wakeUp->drain();

  sendAll(peer.get(), bytesOf("abc"));
  ready = client->waitReadable(wakeUp->descriptor(), std::nullopt);
  EXPECT_TRUE(ready.stream);
  EXPECT_FALSE(ready.other);
  EXPECT_EQ(client->readAvailable(buffer), 3u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 3), "abc");

  peer = Fd();
  ASSERT_TRUE(client->waitReadable(wakeUp->descriptor(), std::nullopt).stream);
  const auto ended = client->readAvailable(buffer);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), failureText(*client, "read", kEndOfStream));
  EXPECT_EQ(ended.error().kind(), ErrorKind::kEndOfStream);
  client->close();
  EXPECT_EQ(client->readAvailable(buffer).error().kind(), ErrorKind::kClosed);
}

// One writer at a time holds the turn; the others wait for it up to their limit, or, trying,
// not at all.
TEST(TcpSocket, OneWriterAtATimeHoldsTheTurn) {
  LoopbackPort listener;
  auto [client, peer] = connectTo(listener);
  ASSERT_TRUE(client);
  auto held = std::make_optional(client->awaitWriteTurn(std::nullopt));
  ASSERT_TRUE(*held);
  EXPECT_FALSE(client->tryWriteTurn());
  EXPECT_EQ(client->tryWriteAll(bytesOf("x"), Clock::now() + 1s).text(),
            failureText(*client, "write", kBusy));
  const auto start = Clock::now();
  EXPECT_FALSE(client->awaitWriteTurn(start + 100ms));
  EXPECT_GE(Clock::now() - start, 100ms);

  std::thread release([&] {
    std::this_thread::sleep_for(50ms);  // lets the writer below start waiting
    held.reset();
  });
  auto next = client->awaitWriteTurn(Clock::now() + 10s);
  release.join();
  ASSERT_TRUE(next);
  EXPECT_FALSE(client->write(next, bytesOf("ping")).failed());
  EXPECT_EQ(receiveExactly(peer.get(), 4), bytesOf("ping"));
}

// A write whose limit passes after part of its packet went out marks its turn cut short, also
// once the turn is moved; one whose limit had passed before it sent anything does not.
TEST(TcpSocket, AWriteCutShortIsMarkedOnItsTurn) {
  LoopbackPort listener("127.0.0.1", 16, kSmallBuffer);
  auto [client, peer] = connectTo(listener);
  ASSERT_TRUE(client);
  const std::vector<std::uint8_t> bytes(kOverfill, 0x5a);
  {
    auto turn = client->awaitWriteTurn(std::nullopt);
    const Error cut = client->write(turn, bytes, Clock::now() + 200ms);
    EXPECT_EQ(cut.kind(), ErrorKind::kTimeout) << cut.text();
    EXPECT_TRUE(turn.cutShort());
    const TcpSocket::WriteTurn moved(std::move(turn));
    EXPECT_TRUE(moved.cutShort());
  }
  auto [untorn, untornPeer] = connectTo(listener);
  ASSERT_TRUE(untorn);
  auto turn = untorn->awaitWriteTurn(std::nullopt);
  const Error none = untorn->write(turn, bytesOf("x"), Clock::now() - 1ms);
  EXPECT_EQ(none.kind(), ErrorKind::kTimeout) << none.text();
  EXPECT_FALSE(turn.cutShort());
  EXPECT_FALSE(untorn->torn());
  EXPECT_FALSE(untorn->closed());
}

// After a write cut short, every later write on the socket, in any turn and under any limit,
// fails at once and sends nothing: a PINGREQ written then would become the end of the torn
// packet's body.
TEST(TcpSocket, AfterAWriteCutShortEveryLaterWriteFailsAtOnce) {
  LoopbackPort listener("127.0.0.1", 16, kSmallBuffer);
  auto [client, peer] = connectTo(listener);
  ASSERT_TRUE(client);
  {
    auto turn = client->awaitWriteTurn(std::nullopt);
    const std::vector<std::uint8_t> bytes(kOverfill, 0x5a);
    ASSERT_EQ(client->write(turn, bytes, Clock::now() + 200ms).kind(), ErrorKind::kTimeout);
  }
  EXPECT_TRUE(client->torn());
  const std::vector<std::uint8_t> ping{0xc0, 0x00};
  const auto torn = failureText(*client, "write", kTornStream);
  const auto start = Clock::now();
  {
    auto turn = client->awaitWriteTurn(std::nullopt);
    const Error later = client->write(turn, ping, Clock::now() + 10s);
    EXPECT_EQ(later.kind(), ErrorKind::kTorn) << later.text();
    EXPECT_EQ(later.text(), torn);
  }
  EXPECT_EQ(client->writeAll(ping, Clock::now() + 10s).kind(), ErrorKind::kTorn);
  EXPECT_EQ(client->tryWriteAll(ping, Clock::now() + 10s).kind(), ErrorKind::kTorn);
  EXPECT_LT(Clock::now() - start, 5s);  // none waited for room
  client->close();
  EXPECT_EQ(client->writeAll(ping, Clock::now() + 10s).kind(), ErrorKind::kClosed);

  // What reached the peer: the torn packet's first part, and nothing after it.
  std::vector<std::uint8_t> received;
  std::array<std::uint8_t, 65536> chunk;
  for (ssize_t n; (n = ::recv(peer.get(), chunk.data(), chunk.size(), 0)) > 0;) {
    received.insert(received.end(), chunk.begin(), chunk.begin() + n);
  }
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(std::count(received.begin(), received.end(), 0x5a), std::ssize(received));
}

// Two threads write packets of many sizes at once; the peer reads them back whole, each
// writer's in its order. With a deadline every send takes what fits and the rest follows
// under the same lock.
class TcpSocketWriters : public ::testing::TestWithParam<bool> {};

TEST_P(TcpSocketWriters, PacketsOfTwoThreadsNeverInterleave) {
  if (std::getenv("OSTREL_EMULATOR") != nullptr) {
    GTEST_SKIP() << "under an emulator /proc shows the host's system calls, not this program's";
  }
  constexpr int kWriters = 2;
  constexpr std::uint32_t kPackets = 30;
  constexpr std::size_t kHeader = 9;  // length (4), writer (1), sequence number (4)
  LoopbackPort listener("127.0.0.1", 16, kSmallBuffer);
  auto [client, peer] = connectTo(listener);
  ASSERT_TRUE(client);
  if (GetParam()) client->setDeadline(Clock::now() + 10min);
  // A small send buffer, so that every packet takes many sends.
  const int sendBuffer = kSmallBuffer;
  ASSERT_EQ(
      ::setsockopt(descriptorOf(*client), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer),
      0);

  const auto packet = [](std::uint8_t writer, std::uint32_t sequence) {
    const std::uint32_t size =
        static_cast<std::uint32_t>(kHeader + 1 + (sequence * 7919 + writer * 104729) % 65536);
    std::vector<std::uint8_t> bytes(size, static_cast<std::uint8_t>(writer * 64 + sequence));
    for (int i = 0; i < 4; ++i) {
      bytes[i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
      bytes[5 + i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));
    }
    bytes[4] = writer;
    return bytes;
  };
  std::array<Error, kWriters> failures;
  std::array<std::promise<pid_t>, kWriters> tids;
  std::vector<std::thread> writers;
  for (std::uint8_t writer = 0; writer < kWriters; ++writer) {
    writers.emplace_back([&, writer] {
      tids[writer].set_value(::gettid());
      for (std::uint32_t sequence = 0; sequence < kPackets && !failures[writer].failed();
           ++sequence) {
        failures[writer] = client->writeAll(packet(writer, sequence));
      }
    });
  }

  // The peer starts reading only once the buffers are full, one writer waits in the middle
  // of a packet and the other waits too: from then on both compete for every byte of room.
  const pid_t first = tids[0].get_future().get();
  const pid_t second = tids[1].get_future().get();
  const long sendCall = GetParam() ? kPollCall : SYS_sendto;
  EXPECT_TRUE(eventually([&] {
    const auto a = blockedCall(first);
    const auto b = blockedCall(second);
    return a && b && (*a == sendCall || *b == sendCall);
  })) << "the writers never waited for room";

  std::array<std::uint32_t, kWriters> next{};
  bool whole = true;
  for (std::uint32_t i = 0; whole && i < kWriters * kPackets; ++i) {
    const std::vector<std::uint8_t> header = receiveExactly(peer.get(), kHeader);
    if (header.size() != kHeader) break;
    std::uint32_t size = 0;
    std::uint32_t sequence = 0;
    for (int b = 0; b < 4; ++b) {
      size = size << 8 | header[b];
      sequence = sequence << 8 | header[5 + b];
    }
    const std::uint8_t writer = header[4];
    whole = writer < kWriters && sequence == next[writer] && size > kHeader && size < (1u << 20);
    EXPECT_TRUE(whole) << "packet " << i << ": writer " << int(writer) << ", sequence " << sequence
                       << ", size " << size;
    if (!whole) break;
    ++next[writer];
    const std::vector<std::uint8_t> body = receiveExactly(peer.get(), size - kHeader);
    const std::vector<std::uint8_t> expected = packet(writer, sequence);
    whole = std::equal(body.begin(), body.end(), expected.begin() + kHeader, expected.end());
    EXPECT_TRUE(whole) << "body of packet " << i << " is not that of writer " << int(writer);
  }
  peer = Fd();  // lets writers stuck after a failure end
  for (auto& writer : writers) writer.join();
  for (const Error& failure : failures) EXPECT_FALSE(failure.failed()) << failure.text();
  EXPECT_EQ(next, (std::array<std::uint32_t, kWriters>{kPackets, kPackets}));
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutDeadline, TcpSocketWriters, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "WithDeadline" : "WithoutDeadline");
                         });

TEST(TcpSocket, DescriptorLivesUntilTheLastOwnerLetsGo) {
  LoopbackPort listener;
  auto [client, peer] = connectTo(listener);
  ASSERT_TRUE(client);
  const int fd = descriptorOf(*client);
  ASSERT_GE(fd, 0);
  const std::string socketLink = linkOf(fd);
  ASSERT_TRUE(socketLink.starts_with("socket:")) << socketLink;

  SocketPtr otherOwner = client;
  client->close();
  EXPECT_EQ(linkOf(fd), socketLink) << "close() released the descriptor";
  client.reset();
  EXPECT_EQ(linkOf(fd), socketLink) << "released while an owner is left";
  otherOwner.reset();
  EXPECT_FALSE(anyDescriptorLinksTo(socketLink)) << "the last owner left the descriptor open";
}

TEST(DialTcp, SetsStreamOptions) {
  LoopbackPort listener;
  auto [client, peer] = connectTo(listener);
  ASSERT_TRUE(client);
  const int fd = descriptorOf(*client);
  ASSERT_GE(fd, 0);
  const struct {
    const char* name;
    int level;
    int option;
    int value;
  } options[] = {
      {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1},
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 15},
      {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 15},
  };
  for (const auto& option : options) {
    int value = -1;
    socklen_t length = sizeof value;
    ASSERT_EQ(::getsockopt(fd, option.level, option.option, &value, &length), 0) << option.name;
    EXPECT_EQ(value, option.value) << option.name;
  }
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "the descriptor leaks into child programs";
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the socket is left non-blocking";
}

TEST(DialTcp, RefusedPortNamesTheAddress) {
  Resolver resolver;
  LoopbackPort refusing("127.0.0.1", LoopbackPort::kRefuse);
  for (const auto& deadline :
       {std::optional<Clock::time_point>(), std::optional(Clock::now() + 30s)}) {
    SCOPED_TRACE(deadline ? "with a deadline" : "without a deadline");
    const auto dialed = dialTcp(resolver, "127.0.0.1", refusing.port(), deadline);
    ASSERT_FALSE(dialed.has_value());
    EXPECT_EQ(dialed.error().text(),
              "dial tcp 127.0.0.1:" + refusing.port() + ": connection refused");
  }
}

// A name with an empty label fails in the resolver itself, before any query leaves the host.
TEST(DialTcp, UnresolvableNameNamesTheLookup) {
  Resolver resolver;
  for (const auto& deadline :
       {std::optional<Clock::time_point>(), std::optional(Clock::now() + 30s)}) {
    SCOPED_TRACE(deadline ? "with a deadline" : "without a deadline");
    const auto dialed = dialTcp(resolver, "no-such-host..invalid", "1883", deadline);
    ASSERT_FALSE(dialed.has_value());
    EXPECT_EQ(dialed.error().text(),
              "dial tcp: lookup no-such-host..invalid: name or service not known");
  }
}

// The accept queue of a listener with backlog 0 holds one connection; the kernel drops the
// SYNs of further ones, so their connects cannot complete.
TEST(DialTcp, DeadlineEndsAConnectThatCannotComplete) {
  Resolver resolver;
  LoopbackPort full("127.0.0.1", 0);
  const auto first = dialTcp(resolver, "127.0.0.1", full.port(), Clock::now() + 10s);
  ASSERT_TRUE(first.has_value()) << first.error().text();

  const auto start = Clock::now();
  const auto second = dialTcp(resolver, "127.0.0.1", full.port(), start + 300ms);
  if (second.has_value()) GTEST_SKIP() << "this kernel completes connects past a full queue";
  EXPECT_EQ(second.error().text(), "dial tcp 127.0.0.1:" + full.port() + ": i/o timeout");
  EXPECT_GE(Clock::now() - start, 300ms) << "the deadline fired early";
}

TEST(DialTcp, PassedDeadlineFailsWithoutConnecting) {
  Resolver resolver;
  LoopbackPort listener;
  const auto dialed = dialTcp(resolver, "127.0.0.1", listener.port(), Clock::now() - 1ms);
  ASSERT_FALSE(dialed.has_value());
  EXPECT_EQ(dialed.error().text(), "dial tcp 127.0.0.1:" + listener.port() + ": i/o timeout");
  EXPECT_FALSE(listener.hasPendingConnection());
}

// --- Scenarios in namespaces of their own ---------------------------------------------------
//
// Names with several addresses, a resolver that never answers and IPv6 loopback need a hosts
// file, a resolver configuration and a network of their own. These scenarios run in a child
// process of this program, started in new network and mount namespaces, where they are
// registered as tests of their own.

constexpr const char* kNamespaceMarker = "OSTREL_TCP_TEST_IN_NAMESPACE";
constexpr int kCannotUnshare = 77;

// Puts `content` in place of the file at `target`, for this mount namespace only.
std::string replaceFile(const char* target, std::string_view content) {
  char path[] = "/tmp/ostrel-tcp-test-XXXXXX";
  Fd file(::mkstemp(path));
  if (file.get() < 0) return std::string("mkstemp: ") + std::strerror(errno);
  const bool written =
      ::write(file.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size());
  const bool mounted = written && ::mount(path, target, nullptr, MS_BIND, nullptr) == 0;
  const std::string error = mounted ? "" : std::string(target) + ": " + std::strerror(errno);
  ::unlink(path);
  return error;
}

std::string prepareNamespace() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("private mounts: ") + std::strerror(errno);
  }
  for (const auto& [target, content] :
       {std::pair{"/etc/nsswitch.conf", "hosts: files dns\n"},
        std::pair{"/etc/hosts",
                  "127.0.0.1 localhost\n127.0.0.2 two.test\n127.0.0.3 two.test\n"
                  "127.0.0.4 race.test\n127.0.0.5 race.test\n"
                  "127.0.0.4 dropped.test\n127.0.0.6 dropped.test\n"
                  "fd00::4 mixed.test\nfd00::6 mixed.test\n127.0.0.5 mixed.test\n"},
        std::pair{"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"}}) {
    if (std::string error = replaceFile(target, content); !error.empty()) return error;
  }
  Fd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  if (::ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) return "lo flags";
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(control.get(), SIOCSIFFLAGS, &request) != 0) return "lo up";
  return {};
}

// The addresses of `name` in the resolver's order.
std::vector<std::string> addressesOf(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::vector<std::string> ips;
  if (::getaddrinfo(name, "1", &hints, &list) != 0) return ips;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    sockaddr_storage address{};
    std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
    ips.push_back(ipText(address));
  }
  ::freeaddrinfo(list);
  return ips;
}

// A name server on 127.0.0.1 that takes queries and never answers.
Fd silentNameServer() {
  Fd server(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "name server: " << std::strerror(errno);
  }
  return server;
}

bool receivesWithin(int fd, std::chrono::milliseconds limit) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
}

void dialsTheNextAddressWhenTheFirstRefuses() {
  Resolver resolver;
  const std::vector<std::string> ips = addressesOf("two.test");
  ASSERT_EQ(ips.size(), 2u);
  LoopbackPort listener(ips[1]);
  // A dial that waited the attempt delay after the refusal takes that long every time; a
  // loaded machine holds up some dials but not all of them: the quickest of a few tells.
  auto quickest = Clock::duration::max();
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    const auto dialed = dialTcp(resolver, "two.test", listener.port(), start + 30s);
    quickest = std::min(quickest, Clock::now() - start);
    ASSERT_TRUE(dialed.has_value()) << dialed.error().text();
    EXPECT_EQ((*dialed)->remoteAddress(), ips[1] + ":" + listener.port());
  }
  EXPECT_LT(quickest, kAttemptDelay) << "a refusal did not move on at once";
}

// The failure of the address tried last is the one that ends the open.
void reportsTheLastAddressWhenAllRefuse() {
  Resolver resolver;
  const std::vector<std::string> ips = addressesOf("two.test");
  ASSERT_EQ(ips.size(), 2u);
  LoopbackPort refusing(ips[1], LoopbackPort::kRefuse);
  const auto dialed = dialTcp(resolver, "two.test", refusing.port(), std::nullopt);
  ASSERT_FALSE(dialed.has_value());
  EXPECT_EQ(dialed.error().text(),
            "dial tcp " + ips[1] + ":" + refusing.port() + ": connection refused");
}

void deadlineBoundsAResolverThatNeverAnswers() {
  Resolver resolver;
  const Fd server = silentNameServer();
  const auto start = Clock::now();
  const auto dialed = dialTcp(resolver, "broker.test", "1883", start + 300ms);
  ASSERT_FALSE(dialed.has_value());
  EXPECT_EQ(dialed.error().text(), "dial tcp broker.test:1883: i/o timeout");
  EXPECT_GE(Clock::now() - start, 300ms) << "the deadline fired early";
  EXPECT_TRUE(receivesWithin(server.get(), 5s)) << "the resolver was never asked";
}

void resolverThatNeverAnswersGivesTheResolverText() {
  Resolver resolver;
  const Fd server = silentNameServer();
  const auto dialed = dialTcp(resolver, "broker.test", "1883", std::nullopt);
  ASSERT_FALSE(dialed.has_value());
  EXPECT_EQ(dialed.error().text(),
            "dial tcp: lookup broker.test: temporary failure in name resolution");
  EXPECT_TRUE(receivesWithin(server.get(), 0ms)) << "the resolver was never asked";
}

void ipv6AddressesAreBracketed() {
  Resolver resolver;
  if (Fd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)); probe.get() < 0) {
    GTEST_SKIP() << "no IPv6 in this kernel";
  }
  LoopbackPort listener("::1");
  auto [client, peer] = connectTo(listener, "::1");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->remoteAddress(), "[::1]:" + listener.port());
  EXPECT_EQ(client->localAddress(), nameOf(peer.get(), true));
  EXPECT_TRUE(client->localAddress().starts_with("[::1]:")) << client->localAddress();

  LoopbackPort refusing("::1", LoopbackPort::kRefuse);
  const auto refused = dialTcp(resolver, "::1", refusing.port(), std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "dial tcp [::1]:" + refusing.port() + ": connection refused");
  const auto late = dialTcp(resolver, "::1", listener.port(), Clock::now() - 1s);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "dial tcp [::1]:" + listener.port() + ": i/o timeout");
}

// Addresses that never answer: nftables drops every packet to 127.0.0.4, 127.0.0.6 and
// fd00::4 (on loopback beside fd00::6). An error text when that cannot be set up here.
std::string blackholes() {
  static const std::string error = [] {
    if (std::system("ip -6 address add fd00::4/128 dev lo nodad && "
                    "ip -6 address add fd00::6/128 dev lo nodad") != 0) {
      return std::string("cannot add IPv6 addresses to lo");
    }
    const int status = std::system(
        "nft -f - > /dev/null 2>&1 <<'EOF'\n"
        "table inet ostrel_blackholes {\n"
        "  chain output {\n"
        "    type filter hook output priority 0;\n"
        "    ip daddr { 127.0.0.4, 127.0.0.6 } drop\n"
        "    ip6 daddr fd00::4 drop\n"
        "  }\n"
        "}\n"
        "EOF\n");
    return status == 0 ? std::string() : std::string("nft cannot drop packets here");
  }();
  return error;
}

int openDescriptors() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator()));
}

// The next attempt starts when the one before has neither connected nor failed after the
// attempt delay; the first to connect wins and the one still under way is closed.
void racesPastAnAddressThatNeverAnswers() {
  if (const std::string error = blackholes(); !error.empty()) GTEST_SKIP() << error;
  Resolver resolver;
  ASSERT_EQ(addressesOf("race.test"), (std::vector<std::string>{"127.0.0.4", "127.0.0.5"}));
  LoopbackPort listener("127.0.0.5");
  const int before = openDescriptors();
  const auto start = Clock::now();
  const auto dialed = dialTcp(resolver, "race.test", listener.port(), start + 30s);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(dialed.has_value()) << dialed.error().text();
  EXPECT_EQ((*dialed)->remoteAddress(), "127.0.0.5:" + listener.port());
  EXPECT_GE(took, kAttemptDelay);
  EXPECT_LT(took, 30s);
  EXPECT_EQ(openDescriptors(), before + 1) << "the attempt that lost is still open";
}

// The families take turns: after an IPv6 address that never answers comes the IPv4 one,
// before the second IPv6 address, which would have answered too.
void interleavesTheFamilies() {
  if (const std::string error = blackholes(); !error.empty()) GTEST_SKIP() << error;
  Resolver resolver;
  ASSERT_EQ(addressesOf("mixed.test"),
            (std::vector<std::string>{"fd00::4", "fd00::6", "127.0.0.5"}));
  LoopbackPort v4("127.0.0.5");
  LoopbackPort v6("fd00::6", 16, 0, v4.port());
  const auto dialed = dialTcp(resolver, "mixed.test", v4.port(), Clock::now() + 30s);
  ASSERT_TRUE(dialed.has_value()) << dialed.error().text();
  EXPECT_EQ((*dialed)->remoteAddress(), "127.0.0.5:" + v4.port());
}

void addressesThatNeverAnswerEndAtTheDeadline() {
  if (const std::string error = blackholes(); !error.empty()) GTEST_SKIP() << error;
  Resolver resolver;
  const auto start = Clock::now();
  const auto dialed = dialTcp(resolver, "dropped.test", "1883", start + 700ms);
  ASSERT_FALSE(dialed.has_value());
  EXPECT_EQ(dialed.error().text(), "dial tcp dropped.test:1883: i/o timeout");
  EXPECT_GE(Clock::now() - start, 700ms) << "the deadline fired early";
}

// A list of hosts races on from one host's addresses to the next host's: a host whose packets
// are all dropped costs the next one an attempt delay per address, and its attempts are closed.
void racesPastAHostOfAListThatNeverAnswers() {
  if (const std::string error = blackholes(); !error.empty()) GTEST_SKIP() << error;
  Resolver resolver;
  LoopbackPort listener("127.0.0.5");
  const DialTarget targets[] = {{"dropped.test", listener.port()}, {"127.0.0.5", listener.port()}};
  const int before = openDescriptors();
  const auto start = Clock::now();
  const auto dialed = dialFirstOf(resolver, targets, start + 30s);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(dialed.has_value()) << dialed.error().text();
  EXPECT_EQ(dialed->target, 1u);
  EXPECT_EQ(dialed->socket->remoteAddress(), "127.0.0.5:" + listener.port());
  EXPECT_GE(took, 2 * kAttemptDelay);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(openDescriptors(), before + 1) << "an attempt that lost is still open";
}

// A list whose every host fails tells each host's own failure: a lookup's, a refusal, and the
// deadline for a host whose addresses never answer; the race's error names the first host.
void eachHostOfAFailedListHasItsOwnFailure() {
  if (const std::string error = blackholes(); !error.empty()) GTEST_SKIP() << error;
  Resolver resolver;
  LoopbackPort refusing("127.0.0.1", LoopbackPort::kRefuse);
  const DialTarget targets[] = {
      {"no-such-host..invalid", "1883"}, {"127.0.0.1", refusing.port()}, {"dropped.test", "1883"}};
  std::vector<Error> each;
  const auto dialed = dialFirstOf(resolver, targets, Clock::now() + 700ms, &each);
  ASSERT_FALSE(dialed.has_value());
  EXPECT_EQ(dialed.error().text(), "dial tcp no-such-host..invalid:1883: i/o timeout");
  ASSERT_EQ(each.size(), 3u);
  EXPECT_TRUE(each[0].text().starts_with("dial tcp: lookup no-such-host..invalid: "))
      << each[0].text();
  EXPECT_EQ(each[1].text(), "dial tcp 127.0.0.1:" + refusing.port() + ": connection refused");
  EXPECT_EQ(each[2].text(), "dial tcp dropped.test:1883: i/o timeout");
}

struct NamespaceScenario {
  const char* name;
  void (*run)();
};

constexpr NamespaceScenario kNamespaceScenarios[] = {
    {"DialsTheNextAddressWhenTheFirstRefuses", dialsTheNextAddressWhenTheFirstRefuses},
    {"ReportsTheLastAddressWhenAllRefuse", reportsTheLastAddressWhenAllRefuse},
    {"DeadlineBoundsAResolverThatNeverAnswers", deadlineBoundsAResolverThatNeverAnswers},
    {"ResolverThatNeverAnswersGivesTheResolverText", resolverThatNeverAnswersGivesTheResolverText},
    {"Ipv6AddressesAreBracketed", ipv6AddressesAreBracketed},
    {"RacesPastAnAddressThatNeverAnswers", racesPastAnAddressThatNeverAnswers},
    {"InterleavesTheFamilies", interleavesTheFamilies},
    {"AddressesThatNeverAnswerEndAtTheDeadline", addressesThatNeverAnswerEndAtTheDeadline},
    {"RacesPastAHostOfAListThatNeverAnswers", racesPastAHostOfAListThatNeverAnswers},
    {"EachHostOfAFailedListHasItsOwnFailure", eachHostOfAFailedListHasItsOwnFailure},
};

class NamespaceScenarioTest : public ::testing::Test {
 public:
  explicit NamespaceScenarioTest(void (*run)()) : run_(run) {}
  void TestBody() override {
    static const std::string setupError = prepareNamespace();
    ASSERT_EQ(setupError, "") << "cannot prepare the namespace";
    run_();
  }

 private:
  void (*run_)();
};

[[maybe_unused]] const bool kNamespaceScenariosRegistered = [] {
  if (std::getenv(kNamespaceMarker) == nullptr) return false;
  for (const NamespaceScenario& scenario : kNamespaceScenarios) {
    ::testing::RegisterTest("TcpNamespaceScenario", scenario.name, nullptr, nullptr, __FILE__,
                            __LINE__, [run = scenario.run]() -> NamespaceScenarioTest* {
                              return new NamespaceScenarioTest(run);
                            });
  }
  return true;
}();

TEST(DialTcp, ScenariosInNamespacesOfTheirOwn) {
  if (std::getenv("OSTREL_EMULATOR") != nullptr) {
    GTEST_SKIP() << "runs this program afresh, which execve cannot do under an emulator";
  }
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  Fd readEnd(pipe[0]);
  Fd writeEnd(pipe[1]);

  // Everything the child needs is built before fork: after it, the child only makes system
  // calls until it runs this program afresh.
  std::string marker = std::string(kNamespaceMarker) + "=1";
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
  environment.push_back(marker.data());
  environment.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=TcpNamespaceScenario.*";
  std::string color = "--gtest_color=no";
  std::array<char*, 4> arguments = {program.data(), filter.data(), color.data(), nullptr};

  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    ::dup2(writeEnd.get(), STDOUT_FILENO);
    ::dup2(writeEnd.get(), STDERR_FILENO);
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) ::_exit(kCannotUnshare);
    ::execve(program.c_str(), arguments.data(), environment.data());
    ::_exit(127);
  }
  writeEnd = Fd();
  std::string output;
  std::array<char, 4096> chunk;
  for (ssize_t count; (count = ::read(readEnd.get(), chunk.data(), chunk.size())) != 0;) {
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) break;
    output.append(chunk.data(), static_cast<std::size_t>(count));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotUnshare) {
    GTEST_SKIP() << "needs the right to make network and mount namespaces (root)";
  }
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  const std::string ran = "Running " + std::to_string(std::size(kNamespaceScenarios)) + " tests";
  EXPECT_NE(output.find(ran), std::string::npos) << output;
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

// What the peer gets of bytes still queued in a socket, its receive window full, when the
// socket is closed, or aborted, and released: after a close every byte and then the end; after
// an abort the connection is reset and nothing more of it arrives.
TEST(TcpSocket, AbortDropsWhatIsStillQueued) {
  for (const bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort" : "close");
    LoopbackPort listener("127.0.0.1", 16, kSmallBuffer);
    auto [client, peer] = connectTo(listener);
    ASSERT_TRUE(client);
    const int fd = descriptorOf(*client);
    ASSERT_GE(fd, 0);
    const std::vector<std::uint8_t> chunk(4096, 'x');
    std::size_t queued = 0;
    for (;;) {
      const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      queued += static_cast<std::size_t>(n);
    }
    ASSERT_GT(queued, 0u);
    if (abort) {
      client->abort();
    } else {
      client->close();
    }
    client.reset();  // the last owner: the descriptor is released

    std::size_t received = 0;
    int error = 0;
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      const ssize_t n = ::recv(peer.get(), buffer.data(), buffer.size(), 0);
      if (n > 0) {
        received += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0) error = errno;
      break;
    }
    if (abort) {
      EXPECT_EQ(error, ECONNRESET);
      EXPECT_LT(received, queued);
    } else {
      EXPECT_EQ(error, 0);
      EXPECT_EQ(received, queued);
    }
  }
}

}  // namespace
}  // namespace ostrel
