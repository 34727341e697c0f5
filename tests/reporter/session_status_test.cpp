#include "reporter/session_status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/url.h"
#include "platform/utf8.h"
#include "session/attempt_failure.h"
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

// STATUS= carries at most kStatusTextLimit bytes of text: whatever the brokers, causes and
// outcome hold, each part of its own is cut short, so that every stamp and the next try's time
// still show, in order, at the end.
TEST_F(SessionStatusTest, LongPartsAreCutAndTheEndSurvives) {
  // Four brokers with host names of 243 bytes, the first connected to, and their failures as a
  // failed try gives them.
  std::vector<Url> brokers;
  std::vector<Error> failures;
  for (char c : {'a', 'b', 'c', 'd'}) {
    brokers.push_back(broker("tcp://" + std::string(243, c) + ":1883"));
    failures.emplace_back("network Error : dial tcp: connection refused");
  }
  const Error listFailure = attemptFailure(brokers, failures);
  struct Case {
    const char* label;
    Url connectedTo;
    std::string outcome;
    Error lostCause;
    Error tryCause;
  };
  const std::string huge(5000, 'x');
  const auto euros = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "\xe2\x82\xac";
    return text;
  };
  const Case cases[] = {
      {"FourLongBrokers", brokers[0], "Published IP address: 10.0.0.2",
       Error("pingresp not received, disconnecting"), listFailure},
      {"LongUserInformation",
       broker("tcp://" + std::string(3000, 'u') + ":pw@" + std::string(243, 'h') + ":1883"),
       "Published IP address: 10.0.0.2", Error("end of stream"),
       Error("network Error : connection refused")},
      {"EveryPartHuge", broker("tcp://" + huge + "@" + std::string(243, 'h') + ":1883"),
       "Error getting local IP: " + huge, Error(huge), Error(huge)},
      // Cut among multibyte characters, which stay whole.
      {"MultibyteCauses", brokers[0], "Published IP address: 10.0.0.2", Error("x" + euros(3000)),
       Error(euros(2000))},
  };
  std::size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SessionStatus status(*notifier_, false);
    const auto now = Clock::now();
    status.connected(c.connectedTo, kLostAt - 1h);
    status.reported(c.outcome);
    status.lost(c.lostCause, now + 1s, now, kLostAt);
    status.tryFailed(c.tryCause, now + 4s, now + 2s, kLostAt + 2s);
    status.connected(c.connectedTo, kLostAt + 5s);
    const auto all = sent(before + 4);
    ASSERT_EQ(all.size(), before + 4);
    const std::vector<std::string> datagrams(all.begin() + before, all.end());
    before = all.size();
    for (const std::string& d : datagrams) {
      EXPECT_LE(d.size(), std::string_view("STATUS=").size() + kStatusTextLimit);
      EXPECT_TRUE(d.starts_with("STATUS=" + c.outcome.substr(0, 20))) << d;
    }
    const std::string& lost = datagrams[1];
    EXPECT_TRUE(lost.ends_with("; next try at 2027/01/02 10:15:04")) << lost;
    const std::string& tried = datagrams[2];
    const auto at = tried.find(" lost at 2027/01/02 10:15:03: ");
    ASSERT_NE(at, std::string::npos) << tried;
    EXPECT_NE(tried.find("; try at 2027/01/02 10:15:05 failed: ", at), std::string::npos) << tried;
    EXPECT_TRUE(tried.ends_with("; next try at 2027/01/02 10:15:07")) << tried;
    const std::string& back = datagrams[3];
    EXPECT_NE(back.find(" since 2027/01/02 10:15:08 (connection lost at 2027/01/02 10:15:03: "),
              std::string::npos)
        << back;
    EXPECT_TRUE(back.ends_with(")")) << back;
    for (const std::string& d : datagrams) {
      EXPECT_EQ(checkUtf8Text(d), "") << d;
      EXPECT_EQ(d.find(":pw@"), std::string::npos) << d;
    }
  }
}

}  // namespace
}  // namespace ostrel
