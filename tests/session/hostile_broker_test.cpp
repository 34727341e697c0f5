// The broker session against brokers that misbehave: a packet that announces a huge body, a
// packet trickled one byte a second, garbage after the CONNACK, a flood of PINGRESPs, and a
// reset in the middle of a PUBLISH. Whatever the broker sends, the session neither crashes nor
// hangs nor grows: it keeps the connection or gives it up, reconnects, and publications still
// complete.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "session/broker_session.h"
#include "support/fake_broker.h"
#include "support/short_settings.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeBroker;
using testing::FakeConnection;
using testing::kForever;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kTopic = "host/hostile";

SessionConfig shortSettings(const FakeBroker& broker, std::chrono::milliseconds keepAlive = 2s) {
  return testing::shortSettings(broker.url(), keepAlive);
}

// After the CONNACK: a PINGRESP to every PINGREQ, until the client closes.
void serve(FakeConnection& c) {
  while (auto packet = c.readPacket(kForever)) {
    if ((*packet)[0] >> 4 == 12 && !c.send(testing::kPingrespBytes)) return;
  }
}

// Reads the CONNECT and accepts it; false when the client went away first.
bool accept(FakeConnection& c) {
  return c.readPacket(10s) && c.send(testing::connackBytes(0));
}

// A one-shot signal between the test and a broker handler.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitOpen(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// VmRSS from /proc/self/status, read without touching the heap: the sampling must not be what
// grows.
std::size_t residentKb() {
  char buffer[4096];
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buffer[n] = '\0';
  const char* line = std::strstr(buffer, "VmRSS:");
  return line == nullptr ? 0 : std::strtoul(line + 6, nullptr, 10);
}

// Samples the process's resident memory every 10 ms and keeps the peak above the first
// sample, which is taken on the sampling thread once it runs, so that the thread itself is
// not counted.
class ResidentPeak {
 public:
  ResidentPeak() {
    sampler_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      baseline_ = peak_ = residentKb();
      changed_.notify_all();
      while (!stopped_) {
        peak_ = std::max(peak_, residentKb());
        changed_.wait_for(lock, 10ms);  // sampling interval
      }
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return baseline_ != 0; });
  }
  ~ResidentPeak() { stop(); }

  // The peak growth in KB; ends the sampling.
  long growthKb() {
    stop();
    return static_cast<long>(peak_) - static_cast<long>(baseline_);
  }

 private:
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    if (sampler_.joinable()) sampler_.join();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t baseline_ = 0;
  std::size_t peak_ = 0;
  bool stopped_ = false;
  std::thread sampler_;
};

// Watches another thread's progress from the test.
template <class Done>
bool eventually(std::chrono::milliseconds limit, Done done) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool isPublishOf(const Bytes& packet, std::string_view payload) {
  return !packet.empty() && packet[0] >> 4 == 3 && packet.size() >= payload.size() &&
         std::equal(payload.begin(), payload.end(), packet.end() - payload.size());
}

// Whether the broker has received a PUBLISH with `payload` on a connection numbered at least
// `firstConnection`.
bool received(const FakeBroker& broker, std::string_view payload, std::size_t firstConnection = 0) {
  const auto packets = broker.packets();
  return std::ranges::any_of(packets, [&](const FakeBroker::Record& r) {
    return r.connection >= firstConnection && isPublishOf(r.bytes, payload);
  });
}

bool waitReceived(const FakeBroker& broker, std::string_view payload,
                  std::size_t firstConnection = 0) {
  return eventually(10s, [&] { return received(broker, payload, firstConnection); });
}

SessionCompletionPtr publish(BrokerSession& session, std::string_view payload) {
  return session.publish(kTopic, 0, true, payload);
}

void connectOk(BrokerSession& session) {
  auto done = session.connect();
  ASSERT_TRUE(done->waitFor(10s));
  ASSERT_EQ(done->error().text(), "");
}

// After a loss: a new connection is accepted, the session is connected again, and a publication
// goes out on the new connection.
void expectReconnectedAndPublishing(const FakeBroker& broker, BrokerSession& session) {
  ASSERT_TRUE(broker.waitForConnections(2, 15s)) << "no reconnection";
  ASSERT_TRUE(eventually(10s, [&] { return session.state() == ConnectionState::kConnected; }))
      << "state " << stateText(session.state());
  // A publication made just before the new connection's output side runs may be dropped
  // without error (reconnecting state): publish until one arrives.
  const bool arrived = eventually(10s, [&] {
    auto done = publish(session, "10.0.0.2");
    EXPECT_TRUE(done->waitFor(10s));
    return waitReceived(broker, "10.0.0.2", 1);
  });
  EXPECT_TRUE(arrived) << "no publication on the new connection";
}

// The bound on growth: well under the 4 MB that each test sends of a body, which a buffer sized
// by the announced length would hold. ThreadSanitizer's own bookkeeping (a history of every
// thread's memory accesses, the state of every thread started) alone grows by one or two
// megabytes here, so under it the bound only catches gross growth. AddressSanitizer keeps freed
// blocks in quarantine and gives every new thread allocator caches of its own; under load a
// dial's threads alone have cost it more than half a megabyte.
#if defined(__SANITIZE_THREAD__)
constexpr long kGrowthBoundKb = 4096;
#elif defined(__SANITIZE_ADDRESS__)
constexpr long kGrowthBoundKb = 2048;
#else
constexpr long kGrowthBoundKb = 512;
#endif

// Under a user-mode emulator the resident size also holds the emulator's own growing code
// cache, so there the figure is printed but not held to the bound.
void expectBoundedGrowth(long growthKb) {
  if (std::getenv("OSTREL_EMULATOR") != nullptr) return;
  EXPECT_LT(growthKb, kGrowthBoundKb);
}

TEST(HostileBroker, AHugeAnnouncedLengthCostsNoMemoryWhileTheBrokerTricklesAndStalls) {
  Gate start, stalling;
  const Bytes zeros(64 * 1024, 0);  // allocated before the baseline is taken
  FakeBroker broker([&](FakeConnection& c) {
    if (!accept(c)) return;
    if (c.index() > 0) return serve(c);
    if (!start.waitOpen(10s)) return;
    // A PUBLISH announcing 268,435,455 bytes of body, then 4 MB of it at once, then some
    // bytes trickled, then nothing, until the client gives the connection up.
    if (!c.send(Bytes{0x30, 0xff, 0xff, 0xff, 0x7f})) return;
    for (int i = 0; i < 64; ++i) {
      if (!c.send(zeros)) return;
    }
    for (int i = 0; i < 5; ++i) {
      if (!c.send(std::span(zeros).first(1)) || c.waitClosedByPeer(100ms)) return;
    }
    stalling.open();
    c.waitClosedByPeer(kForever);
  });
  BrokerSession session(shortSettings(broker));
  connectOk(session);

  long growth = 0;
  {
    ResidentPeak peak;
    start.open();
    ASSERT_TRUE(stalling.waitOpen(10s));
    // Half a second of the stall, ended early by a loss: the loss handling's and the
    // reconnection's threads are not what is measured.
    eventually(500ms, [&] { return session.state() != ConnectionState::kConnected; });
    growth = peak.growthKb();
  }
  std::cout << "[ memory ] peak VmRSS growth while 4 MB of a 256 MB packet came in: " << growth
            << " kB\n";
  expectBoundedGrowth(growth);
  // The unanswered PINGREQ gives the connection up; the session reconnects.
  expectReconnectedAndPublishing(broker, session);
}

TEST(HostileBroker, AFirstPacketAnnouncingAHugeBodyFailsTheConnectAtItsDeadline) {
  const Bytes zeros(64 * 1024, 0);
  long growth = 0;
  FakeBroker broker([&](FakeConnection& c) {
    // Each try: a CONNACK announcing 268,435,455 bytes of body, 4 MB of it, then nothing.
    if (!c.readPacket(10s) || !c.send(Bytes{0x20, 0xff, 0xff, 0xff, 0x7f})) return;
    for (int i = 0; i < 64; ++i) {
      if (!c.send(zeros)) return;
    }
    c.waitClosedByPeer(kForever);
  });
  BrokerSession session(shortSettings(broker));
  auto done = session.connect();
  {
    ResidentPeak peak;
    ASSERT_TRUE(done->waitFor(15s)) << "the connect hangs";
    growth = peak.growthKb();
  }
  // Both tries (MQTT 3.1.1, then 3.1) end at their deadline, reading the body in vain.
  EXPECT_TRUE(done->error().text().starts_with("network Error : ")) << done->error().text();
  EXPECT_EQ(done->returnCode(), 254);
  EXPECT_EQ(broker.connectionCount(), 2u);
  std::cout << "[ memory ] peak VmRSS growth while the connect read 8 MB of two 256 MB CONNACKs: "
            << growth << " kB\n";
  expectBoundedGrowth(growth);
}

TEST(HostileBroker, APacketTrickledOneByteASecondLeavesNoPublicationStuck) {
  FakeBroker broker([](FakeConnection& c) {
    if (!accept(c)) return;
    if (c.index() == 0) {
      // A six-byte PUBLISH (topic "a", payload "x"), one byte a second; meanwhile whatever the
      // client sends is read and recorded.
      const Bytes slow{0x30, 0x04, 0x00, 0x01, 'a', 'x'};
      for (const std::uint8_t b : slow) {
        if (!c.send(Bytes{b})) return;
        const auto until = Clock::now() + 1s;
        while (Clock::now() < until) {
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
          if (!c.readPacket(std::max(left, 1ms))) break;
        }
      }
    }
    serve(c);
  });
  BrokerSession session(shortSettings(broker));
  connectOk(session);

  // Publications all along the trickle: each one completes, none hangs.
  for (int i = 0; i < 14; ++i) {
    auto done = publish(session, "10.0.0." + std::to_string(i));
    ASSERT_TRUE(done->waitFor(10s)) << "publication " << i << " never completed";
    std::this_thread::sleep_for(500ms);  // spreads the publications over the trickle
  }
  // Kept or given up by the ping time-out: either way the session publishes again.
  ASSERT_TRUE(eventually(10s, [&] { return session.state() == ConnectionState::kConnected; }));
  const bool arrived = eventually(10s, [&] {
    auto done = publish(session, "10.0.1.1");
    EXPECT_TRUE(done->waitFor(10s));
    return waitReceived(broker, "10.0.1.1");
  });
  EXPECT_TRUE(arrived);
}

struct GarbageCase {
  const char* name;
  Bytes bytes;
  bool thenClose = false;  // the broker closes the connection after the bytes
};

// Names the case when GoogleTest prints a parameter.
void PrintTo(const GarbageCase& c, std::ostream* out) {
  *out << c.name;
}

class HostileBrokerGarbage : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(HostileBrokerGarbage, IsALossFollowedByAReconnection) {
  const Bytes garbage = GetParam().bytes;
  FakeBroker broker([&](FakeConnection& c) {
    if (!accept(c)) return;
    if (c.index() == 0) {
      if (!c.send(garbage)) return;
      if (GetParam().thenClose) return c.close();
    }
    serve(c);
  });
  // Without keep-alive no unanswered PINGREQ can stand in for the loss the garbage must cause.
  BrokerSession session(shortSettings(broker, 0s));
  connectOk(session);
  expectReconnectedAndPublishing(broker, session);
}

INSTANTIATE_TEST_SUITE_P(
    AfterTheConnack, HostileBrokerGarbage,
    ::testing::Values(GarbageCase{"Type15", {0xf0, 0x00}}, GarbageCase{"Type0", {0x00, 0x00}},
                      GarbageCase{"Type15WithLength", {0xff, 0x7f}},
                      GarbageCase{"PublishTopicLongerThanPacket", {0x30, 0x02, 0xff, 0xff}},
                      GarbageCase{"PublishWithoutTopicLength", {0x30, 0x01, 0x00}},
                      GarbageCase{"Qos1PublishWithoutPacketId", {0x32, 0x03, 0x00, 0x01, 'a'}},
                      GarbageCase{"PacketCutShortByClose", {0x30, 0x10, 0x00, 0x01}, true},
                      GarbageCase{"HeaderCutShortByClose", {0x30, 0x80}, true}),
    [](const ::testing::TestParamInfo<GarbageCase>& info) { return info.param.name; });

TEST(HostileBroker, AFloodOfPingrespsNeitherGrowsNorBreaksTheConnection) {
  constexpr int kPingresps = 100'000;
  Gate start, published;
  std::atomic<bool> flooded{false};
  Bytes batch;
  for (int i = 0; i < 1000; ++i) batch.insert(batch.end(), {0xd0, 0x00});
  FakeBroker broker([&](FakeConnection& c) {
    if (c.index() > 0) {
      if (accept(c)) serve(c);
      return;
    }
    // The flooding thread starts before the CONNACK, so before the baseline is taken. Once the
    // test has published, the broker closes: the client sees the end of the stream only after
    // reading every PINGRESP before it.
    std::thread flood([&] {
      if (!start.waitOpen(10s)) return;
      for (int sent = 0; sent < kPingresps; sent += 1000) {
        if (!c.send(batch)) return;
      }
      flooded.store(true);
      if (published.waitOpen(20s)) c.close();
    });
    if (accept(c)) serve(c);
    flood.join();
  });
  BrokerSession session(shortSettings(broker));
  connectOk(session);

  long growth = 0;
  {
    ResidentPeak peak;
    start.open();
    // Publications go out while the flood comes in.
    for (int i = 0; i < 10; ++i) {
      auto done = publish(session, "10.0.2." + std::to_string(i));
      ASSERT_TRUE(done->waitFor(10s));
      EXPECT_EQ(done->error().text(), "");
    }
    ASSERT_TRUE(eventually(20s, [&] { return flooded.load(); }));
    // All of them arrive on the flooded connection.
    for (int i = 0; i < 10; ++i) {
      const std::string payload = "10.0.2." + std::to_string(i);
      EXPECT_TRUE(eventually(10s, [&] {
        return std::ranges::any_of(broker.packets(), [&](const FakeBroker::Record& r) {
          return r.connection == 0 && isPublishOf(r.bytes, payload);
        });
      })) << payload;
    }
    EXPECT_EQ(session.state(), ConnectionState::kConnected);
    EXPECT_EQ(broker.connectionCount(), 1u);
    published.open();
    // Until the reader has worked through the flood to the broker's close and the session has
    // given the connection up.
    EXPECT_TRUE(eventually(30s, [&] {
      return broker.connectionCount() > 1 || session.state() != ConnectionState::kConnected;
    }));
    growth = peak.growthKb();
  }
  std::cout << "[ memory ] peak VmRSS growth during " << kPingresps << " PINGRESPs: " << growth
            << " kB\n";
  expectBoundedGrowth(growth);
  expectReconnectedAndPublishing(broker, session);
}

// A listener whose accepted connections inherit SO_LINGER 0: closing one resets it.
testing::UniqueFd resettingListener() {
  testing::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const linger reset{1, 0};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.valid() || ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    ADD_FAILURE() << "cannot listen";
  }
  return fd;
}

class HostileBrokerReset : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HostileBrokerReset, MidPublishCompletesThePublicationAndReconnects) {
  const std::string payload(GetParam(), 'p');
  Gate handedOver;
  FakeBroker broker(
      [&](FakeConnection& c) {
        if (!accept(c)) return;
        if (c.index() > 0) return serve(c);
        // The PUBLISH is on its way, unread: closing now resets the connection under it.
        if (handedOver.waitOpen(10s)) c.close();
      },
      resettingListener());
  // Without keep-alive the loss can come from the reset alone.
  BrokerSession session(shortSettings(broker, 0s));
  connectOk(session);

  auto done = publish(session, payload);
  handedOver.open();
  ASSERT_TRUE(done->waitFor(15s)) << "the publication hangs";
  std::cout << "[ reset ] " << payload.size() << "-byte publication: \"" << done->error().text()
            << "\"\n";
  expectReconnectedAndPublishing(broker, session);
}

INSTANTIATE_TEST_SUITE_P(Payloads, HostileBrokerReset,
                         ::testing::Values(std::size_t{12}, std::size_t{16} << 20),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::to_string(info.param) + "Bytes";
                         });

}  // namespace
}  // namespace ostrel
