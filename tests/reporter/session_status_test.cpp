#include "reporter/session_status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/url.h"
#include "support/notify_socket.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::NotifySocket;
using Wall = std::chrono::system_clock;

// 2027/01/02 10:15:03 UTC
const Wall::time_point kLostAt = Wall::from_time_t(1798884903);

class SessionStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    auto socket = NotifySocket::bind(nullptr);
    ASSERT_TRUE(socket) << socket.error();
    socket_ = std::move(*socket);
    notifier_.emplace(socket_->name(), "", "", ::getpid());
  }

  Url broker(std::string_view text) {
    auto url = parseUrl(text);
    EXPECT_TRUE(url) << text;
    return *url;
  }

  // The datagrams sent so far, once `n` have come.
  std::vector<std::string> sent(std::size_t n) {
    EXPECT_TRUE(socket_->waitForCount(n, 5s));
    std::vector<std::string> texts;
    for (const auto& d : socket_->datagrams()) texts.push_back(d.text);
    return texts;
  }

  std::unique_ptr<NotifySocket> socket_;
  std::optional<ServiceNotifier> notifier_;
};

TEST_F(SessionStatusTest, TheReportAloneUntilTheFirstLoss) {
  SessionStatus status(*notifier_, false);
  status.connected(broker("tcp://broker:1883"), kLostAt);
  status.reported("Published IP address: 10.0.0.2");
  EXPECT_EQ(sent(1), std::vector<std::string>{"STATUS=Published IP address: 10.0.0.2"});
}

// The loss, each failed try and the reconnection each send STATUS= at once, and the next report
// keeps the session's part beside its outcome; the password never shows.
TEST_F(SessionStatusTest, LossTriesAndReconnectionBesideTheReport) {
  SessionStatus status(*notifier_, false);
  const auto now = Clock::now();
  status.connected(broker("mqtts://pi:s3cret@broker.example:8883"), kLostAt - 1h);
  status.reported("Published IP address: 10.0.0.2");
  status.lost(Error("pingresp not received, disconnecting"), now + 1s, now, kLostAt);
  status.tryFailed(Error("network Error : tls: certificate verify failed: certificate has expired"),
                   now + 2s + 2s, now + 2s, kLostAt + 2s);
  status.reported("Error publishing IP address: not Connected");
  status.connected(broker("mqtts://pi:s3cret@broker2.example:8883"), kLostAt + 5s);
  status.reported("Published IP address: 10.0.0.2");

  const std::string lost =
      "connection to mqtts://pi:****@broker.example:8883 lost at 2027/01/02 10:15:03: pingresp "
      "not received, disconnecting";
  const std::string tried =
      lost +
      "; try at 2027/01/02 10:15:05 failed: network Error : tls: certificate verify failed: "
      "certificate has expired; next try at 2027/01/02 10:15:07";
  const std::string back =
      "connected to mqtts://pi:****@broker2.example:8883 since 2027/01/02 10:15:08 (connection "
      "lost at 2027/01/02 10:15:03: pingresp not received, disconnecting)";
  EXPECT_EQ(sent(6), (std::vector<std::string>{
                         "STATUS=Published IP address: 10.0.0.2",
                         "STATUS=Published IP address: 10.0.0.2; " + lost +
                             "; next try at 2027/01/02 10:15:04",
                         "STATUS=Published IP address: 10.0.0.2; " + tried,
                         "STATUS=Error publishing IP address: not Connected; " + tried,
                         "STATUS=Error publishing IP address: not Connected; " + back,
                         "STATUS=Published IP address: 10.0.0.2; " + back,
                     }));
  EXPECT_EQ(status.text(), "Published IP address: 10.0.0.2; " + back);
}

}  // namespace
}  // namespace ostrel
