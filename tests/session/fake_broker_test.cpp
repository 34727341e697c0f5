#include "support/fake_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <vector>

#include "session/packet.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const Bytes kConnect = mqtt::encodeConnect(
    {.level = mqtt::kLevel311, .clientId = "ostrel-host-client", .keepAliveSeconds = 30});
const Bytes kPingreq = mqtt::encodePingreq();

// A plain client socket; every read gives up after 10 s so that a broken broker fails the
// test instead of hanging it.
UniqueFd connectTo(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect to port " << port << " failed";
    return UniqueFd();
  }
  return fd;
}

void sendAll(const UniqueFd& fd, const Bytes& bytes) {
  ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// Exactly `n` bytes, or fewer when the stream ends (or the 10 s limit passes) first.
Bytes receive(const UniqueFd& fd, std::size_t n) {
  Bytes out(n);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::recv(fd.get(), out.data() + done, n - done, 0);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  out.resize(done);
  return out;
}

// True when the broker's side has closed: the next read finds the end of the stream.
bool endOfStream(const UniqueFd& fd) {
  std::uint8_t byte;
  return ::recv(fd.get(), &byte, 1, 0) == 0;
}

TEST(FakeBroker, AcceptAndServeAnswersConnectAndPings) {
  FakeBroker broker(acceptAndServe());
  EXPECT_EQ(broker.url(), "tcp://127.0.0.1:" + std::to_string(broker.port()));
  UniqueFd client = connectTo(broker.port());
  sendAll(client, kConnect);
  EXPECT_EQ(receive(client, 4), (Bytes{0x20, 0x02, 0x00, 0x00}));
  sendAll(client, kPingreq);
  EXPECT_EQ(receive(client, 2), (Bytes{0xd0, 0x00}));
  sendAll(client, kPingreq);
  EXPECT_EQ(receive(client, 2), (Bytes{0xd0, 0x00}));

  ASSERT_TRUE(broker.waitForPacketCount(3, 10s));
  const auto packets = broker.packets();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].bytes, kConnect);
  EXPECT_EQ(packets[1].bytes, kPingreq);
  EXPECT_EQ(packets[2].bytes, kPingreq);
  for (const auto& p : packets) EXPECT_EQ(p.connection, 0u);
  EXPECT_LE(packets[0].at, packets[1].at);
  EXPECT_LE(packets[1].at, packets[2].at);

  // The client's close ends the handler, which closes the broker's side.
  client.reset();
  EXPECT_TRUE(broker.waitForFinishedHandlers(1, 10s));
}

TEST(FakeBroker, RefuseWithSendsTheCodeAndWaitsForTheClientToClose) {
  FakeBroker broker(refuseWith(5));
  UniqueFd client = connectTo(broker.port());
  sendAll(client, kConnect);
  EXPECT_EQ(receive(client, 4), (Bytes{0x20, 0x02, 0x00, 0x05}));
  EXPECT_EQ(broker.finishedHandlers(), 0u);
  client.reset();
  EXPECT_TRUE(broker.waitForFinishedHandlers(1, 10s));
}

TEST(FakeBroker, AcceptThenSilentNeverAnswers) {
  FakeBroker broker(acceptThenSilent());
  UniqueFd client = connectTo(broker.port());
  sendAll(client, kConnect);
  EXPECT_EQ(receive(client, 4), (Bytes{0x20, 0x02, 0x00, 0x00}));
  sendAll(client, kPingreq);
  ASSERT_TRUE(broker.waitForPacketCount(2, 10s));
  // Once the handler has seen the end of our stream it closes; nothing was sent meanwhile.
  ::shutdown(client.get(), SHUT_WR);
  ASSERT_TRUE(broker.waitForFinishedHandlers(1, 10s));
  EXPECT_TRUE(endOfStream(client));
}

// Packets arrive whole however the client splits its writes, also with a remaining length of
// two bytes; everything read is recorded.
TEST(FakeBroker, ReadsWholePacketsAndRecordsEveryByte) {
  std::promise<Bytes> received;
  FakeBroker broker([&](FakeConnection& c) {
    auto first = c.readPacket(10s);
    auto second = c.readPacket(10s);
    EXPECT_TRUE(first && second);
    received.set_value(c.received());
  });
  auto publish = mqtt::encodePublish("host/pi", Bytes(200, '1'), true);
  ASSERT_TRUE(publish);
  UniqueFd client = connectTo(broker.port());
  const Bytes head(kConnect.begin(), kConnect.begin() + 5);
  const Bytes tail(kConnect.begin() + 5, kConnect.end());
  sendAll(client, head);
  sendAll(client, tail);
  sendAll(client, *publish);

  Bytes all = kConnect;
  all.insert(all.end(), publish->begin(), publish->end());
  EXPECT_EQ(received.get_future().get(), all);
  const auto packets = broker.packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].bytes, kConnect);
  EXPECT_EQ(packets[1].bytes, *publish);
}

TEST(FakeBroker, ReadPacketGivesUpAtItsTimeout) {
  std::promise<bool> gotPacket;
  FakeBroker broker(
      [&](FakeConnection& c) { gotPacket.set_value(c.readPacket(50ms).has_value()); });
  UniqueFd client = connectTo(broker.port());
  EXPECT_FALSE(gotPacket.get_future().get());
  EXPECT_TRUE(broker.packets().empty());
}

TEST(FakeBroker, CountsConnectionsInAcceptOrder) {
  FakeBroker broker(acceptAndServe());
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connectTo(broker.port()));
    ASSERT_TRUE(broker.waitForConnections(i + 1, 10s));
    sendAll(clients.back(), kConnect);
    ASSERT_TRUE(broker.waitForPacketCount(i + 1, 10s));
  }
  EXPECT_EQ(broker.connectionCount(), 3u);
  const auto packets = broker.packets();
  for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i].connection, i);
}

// close() from another thread wakes the handler blocked in a read; the client sees the end.
TEST(FakeBroker, CloseFromTheTestThreadWakesTheHandler) {
  std::promise<FakeConnection*> connection;
  std::promise<bool> readResult;
  FakeBroker broker([&](FakeConnection& c) {
    connection.set_value(&c);
    readResult.set_value(c.readPacket(kForever).has_value());
  });
  UniqueFd client = connectTo(broker.port());
  connection.get_future().get()->close();
  EXPECT_FALSE(readResult.get_future().get());
  EXPECT_TRUE(endOfStream(client));
}

// The destructor shuts down connections whose handlers block without a time limit, and the
// listening socket, and returns.
TEST(FakeBroker, DestructorWakesEveryBlockedThread) {
  UniqueFd reading, waiting;
  {
    FakeBroker broker([](FakeConnection& c) {
      if (c.index() == 0) {
        c.readPacket(kForever);
      } else {
        c.waitClosedByPeer(kForever);
      }
    });
    reading = connectTo(broker.port());
    ASSERT_TRUE(broker.waitForConnections(1, 10s));
    waiting = connectTo(broker.port());
    ASSERT_TRUE(broker.waitForConnections(2, 10s));
  }
  EXPECT_TRUE(endOfStream(reading));
  EXPECT_TRUE(endOfStream(waiting));
}

}  // namespace
}  // namespace ostrel::testing
