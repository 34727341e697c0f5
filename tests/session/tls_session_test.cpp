// The broker session over TLS, against a TLS broker of the test's own that answers one way
// each, with short settings: publications and pings crossing on two threads while the broker
// asks for key updates, a PINGRESP that arrives in one record behind a large packet, an
// unanswered ping, and handshakes that fail.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/tls.h"
#include "session/broker_session.h"
#include "support/fake_broker.h"
#include "support/huge_publication.h"
#include "support/short_settings.h"
#include "support/test_pki.h"
#include "support/tls_peer.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::TlsPeer;

constexpr std::uint8_t kPublish = 3;
constexpr std::uint8_t kPingreq = 12;

// An MQTT broker over TLS: CONNACK 0 to each CONNECT, then every packet recorded and each
// PINGREQ answered by `answerPing` (a PINGRESP by default). It serves up to `connections`
// connections, one after the other.
class TlsBroker {
 public:
  using PingAnswer = std::function<bool(SSL* ssl, std::size_t connection)>;
  struct Record {
    std::size_t connection;
    Bytes bytes;
    Clock::time_point at;
  };

  struct Options {
    int connections = 4;
    int keyUpdateEvery = 0;   // asks for a key update after every so many packets; 0: never
    bool stallFirst = false;  // the first connection reads nothing after the CONNECT
  };
  TlsBroker(const testing::CertAndKey& identity, PingAnswer answerPing, Options options)
      : answerPing_(std::move(answerPing)),
        keyUpdateEvery_(options.keyUpdateEvery),
        stallFirst_(options.stallFirst) {
    start(identity, options.connections);
  }
  TlsBroker(const testing::CertAndKey& identity, PingAnswer answerPing)
      : answerPing_(std::move(answerPing)) {
    start(identity, Options{}.connections);
  }

 private:
  void start(const testing::CertAndKey& identity, int connections) {
    auto peer = TlsPeer::start({.identity = identity, .connections = connections},
                               [this](SSL* ssl, int) { serve(ssl); });
    EXPECT_TRUE(peer.has_value()) << peer.error();
    if (peer) peer_ = std::move(*peer);
  }

 public:
  std::string url() const { return "mqtts://localhost:" + std::to_string(peer_->port()); }

  std::vector<Record> packetsOfType(std::uint8_t type) const {
    std::lock_guard lock(mutex_);
    std::vector<Record> found;
    for (const auto& record : records_) {
      if (record.bytes[0] >> 4 == type) found.push_back(record);
    }
    return found;
  }
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  // Waits until `n` connections have sent their CONNECT.
  bool waitForConnections(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return connections_ >= n; });
  }

 private:
  void serve(SSL* ssl) {
    auto connect = testing::peerReadPacket(ssl);
    if (!connect) return;
    std::size_t connection;
    {
      std::lock_guard lock(mutex_);
      connection = connections_++;
    }
    changed_.notify_all();
    const Bytes connack = testing::connackBytes(0);
    if (!testing::peerWrite(ssl, connack.data(), connack.size())) return;
    if (stallFirst_ && connection == 0) {
      // Until the client gives the connection up.
      pollfd entry{SSL_get_fd(ssl), POLLRDHUP, 0};
      (void)::poll(&entry, 1, 30000);
      return;
    }
    for (int n = 1;; ++n) {
      auto packet = testing::peerReadPacket(ssl);
      if (!packet) return;
      {
        std::lock_guard lock(mutex_);
        records_.push_back({connection, *packet, Clock::now()});
      }
      if (keyUpdateEvery_ > 0 && n % keyUpdateEvery_ == 0) {
        SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
      }
      if ((*packet)[0] >> 4 == kPingreq && !answerPing_(ssl, connection)) return;
    }
  }

  PingAnswer answerPing_;
  int keyUpdateEvery_ = 0;
  bool stallFirst_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t connections_ = 0;
  std::vector<Record> records_;
  std::unique_ptr<TlsPeer> peer_;  // last: its thread ends before the rest goes
};

bool pingresp(SSL* ssl, std::size_t) {
  return testing::peerWrite(ssl, testing::kPingrespBytes.data(), testing::kPingrespBytes.size());
}

class TlsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    pki_ = testing::sharedTestPki(&whyNot);
    if (pki_ == nullptr) GTEST_SKIP() << "no test certificates: " << whyNot;
  }

  SessionConfig settings(const std::string& url,
                         std::chrono::milliseconds keepAlive = std::chrono::seconds(2)) const {
    SessionConfig config = testing::shortSettings(url, keepAlive);
    auto context = makeTlsContext({.ca = pki_->caFile});
    EXPECT_TRUE(context.has_value()) << context.error().text();
    if (context) config.tlsContext = *context;
    return config;
  }

  const testing::TestPki* pki_ = nullptr;
};

// Publications written on their own thread while the supervisor reads PINGRESPs and writes
// PINGREQs, and the broker asks for a key update every few packets, so that TLS itself writes
// while the session reads: under ThreadSanitizer no two threads are ever in OpenSSL for the
// connection at once, and the packets arrive whole, in order, on one connection.
TEST_F(TlsSessionTest, PublicationsAndPingsCrossOverTls) {
  TlsBroker broker(pki_->broker, pingresp, {.keyUpdateEvery = 7});
  BrokerSession session(
      settings(broker.url(), 1s));  // pings every second while the broker is quiet
  auto connected = session.connect();
  ASSERT_TRUE(connected->waitFor(10s));
  ASSERT_EQ(connected->error().text(), "");

  constexpr int kPublications = 300;
  const auto start = Clock::now();
  std::thread publisher([&] {
    for (int i = 0; i < kPublications; ++i) {
      auto done = session.publish("host/pi", 0, true, "report " + std::to_string(i));
      done->wait();
      EXPECT_EQ(done->error().text(), "") << "publication " << i;
      // Spread over three seconds, so that pings fall between and beside them.
      std::this_thread::sleep_until(start + (i + 1) * 10ms);
    }
  });
  publisher.join();
  std::this_thread::sleep_for(1500ms);  // a last quiet keep-alive interval

  const auto publishes = broker.packetsOfType(kPublish);
  ASSERT_EQ(publishes.size(), static_cast<std::size_t>(kPublications));
  for (int i = 0; i < kPublications; ++i) {
    const std::string payload = "report " + std::to_string(i);
    const Bytes& bytes = publishes[i].bytes;
    ASSERT_GE(bytes.size(), payload.size());
    EXPECT_EQ(std::string(bytes.end() - payload.size(), bytes.end()), payload);
  }
  EXPECT_GE(broker.packetsOfType(kPingreq).size(), 3u);
  EXPECT_EQ(broker.connections(), 1u);
  EXPECT_EQ(session.state(), ConnectionState::kConnected);
}

// Each PINGRESP comes in one record behind a PUBLISH larger than the session's read buffer:
// the session reads the record only in part, and the PINGRESP waits in OpenSSL, where poll()
// never sees it. The session still takes it in time, ping after ping.
TEST_F(TlsSessionTest, APingrespBehindALargePacketInOneRecordCounts) {
  const auto bigRecord = [](SSL* ssl, std::size_t) {
    // PUBLISH to "x" with 6000 bytes of payload: remaining length 6003 (two bytes), then the
    // PINGRESP.
    constexpr std::size_t kBody = 2 + 1 + 6000;
    Bytes record = {0x30,
                    static_cast<std::uint8_t>(0x80 | (kBody & 0x7f)),
                    static_cast<std::uint8_t>(kBody >> 7),
                    0x00,
                    0x01,
                    'x'};
    record.resize(record.size() + 6000, 'p');
    record.push_back(0xd0);
    record.push_back(0x00);
    return testing::peerWrite(ssl, record.data(), record.size());
  };
  TlsBroker broker(pki_->broker, bigRecord);
  BrokerSession session(settings(broker.url(), 1s));
  auto connected = session.connect();
  ASSERT_TRUE(connected->waitFor(10s));
  ASSERT_EQ(connected->error().text(), "");
  std::this_thread::sleep_for(5s);
  EXPECT_GE(broker.packetsOfType(kPingreq).size(), 3u);
  EXPECT_EQ(broker.connections(), 1u) << "a PINGRESP held in OpenSSL was taken for a lost one";
  EXPECT_EQ(session.state(), ConnectionState::kConnected);
}

// A broker that stops answering on the first connection (as a frozen one does): the ping
// time-out gives the TLS connection up and the session makes a new one, as over TCP.
TEST_F(TlsSessionTest, AnUnansweredPingLosesTheConnectionAndTheSessionReconnects) {
  TlsBroker broker(pki_->broker, [](SSL* ssl, std::size_t connection) {
    return connection > 0 ? pingresp(ssl, connection) : true;
  });
  BrokerSession session(settings(broker.url()));
  auto connected = session.connect();
  ASSERT_TRUE(connected->waitFor(10s));
  ASSERT_EQ(connected->error().text(), "");
  ASSERT_TRUE(broker.waitForConnections(2, 10s));
  const auto pings = broker.packetsOfType(kPingreq);
  ASSERT_GE(pings.size(), 1u);
  EXPECT_EQ(pings[0].connection, 0u);
}

// A broker that stops reading: a publication too large for the socket buffers waits in its
// write, outside OpenSSL's lock, holding the write turn; the ping that cannot be written in
// time gives the connection up, which frees the stuck write, and the next publication goes out
// on the new connection.
TEST_F(TlsSessionTest, AWriteStuckOnABrokerThatStopsReadingIsFreedByThePingTimeout) {
  TlsBroker broker(pki_->broker, pingresp, {.stallFirst = true});
  BrokerSession session(settings(broker.url()));
  auto connected = session.connect();
  ASSERT_TRUE(connected->waitFor(10s));
  ASSERT_EQ(connected->error().text(), "");
  testing::HugePublication huge(session);  // stuck in its write
  auto next = session.publish("host/x", 0, true, "10.0.0.1");
  ASSERT_NO_FATAL_FAILURE(testing::expectFreedThenNextSent(huge, *next));
  ASSERT_TRUE(broker.waitForConnections(2, 5s));
  const auto deadline = Clock::now() + 5s;
  while (broker.packetsOfType(kPublish).empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);  // observing the broker's thread from the test
  }
  const auto publishes = broker.packetsOfType(kPublish);
  ASSERT_EQ(publishes.size(), 1u);
  EXPECT_EQ(publishes[0].connection, 1u);
}

// A broker whose certificate fails verification, and one that never answers the ClientHello:
// each try fails with the TLS text as a network error (254), the silent one at the try's
// deadline.
TEST_F(TlsSessionTest, AFailedHandshakeIsANetworkErrorOfTheTry) {
  {
    TlsBroker broker(pki_->otherName, pingresp);
    BrokerSession session(settings(broker.url()));
    auto connected = session.connect();
    ASSERT_TRUE(connected->waitFor(10s));
    EXPECT_EQ(connected->error().text(),
              "network Error : tls: certificate verify failed: hostname mismatch: the "
              "certificate is not for localhost");
    EXPECT_EQ(connected->returnCode(), 254);
    EXPECT_EQ(broker.connections(), 0u);
  }
  testing::FakeBroker silent([](testing::FakeConnection& c) { c.waitClosedByPeer(10s); });
  const SessionConfig config =
      settings("mqtts://localhost:" + silent.url().substr(silent.url().rfind(':') + 1));
  BrokerSession session(config);
  const auto start = Clock::now();
  auto connected = session.connect();
  ASSERT_TRUE(connected->waitFor(20s));
  const auto took = Clock::now() - start;
  EXPECT_EQ(connected->error().text(), "network Error : tls: handshake: i/o timeout");
  EXPECT_EQ(connected->returnCode(), 254);
  EXPECT_GE(took, config.connectTimeout);
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace ostrel
