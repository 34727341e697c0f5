// The error of an attempt that no broker accepted: one broker's failure as it is, a list's
// failures on one line, and both bounded whatever the hosts and failures hold.

#include "session/attempt_failure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel {
namespace {

Url broker(std::string host, std::string port = "1883", std::string password = "") {
  Url url;
  url.scheme = "mqtt";
  url.host = std::move(host);
  url.port = std::move(port);
  if (!password.empty()) {
    url.hasUserInfo = true;
    url.user = "reporter";
    url.hasPassword = true;
    url.password = std::move(password);
  }
  return url;
}

// Whether `text` is well-formed UTF-8 as far as sequence boundaries go: no sequence cut short.
bool endsOnASequence(const std::string& text) {
  std::size_t i = text.size();
  std::size_t continuation = 0;
  while (i > 0 && (static_cast<unsigned char>(text[i - 1]) & 0xc0) == 0x80) {
    --i;
    ++continuation;
  }
  if (i == 0) return continuation == 0;
  const auto lead = static_cast<unsigned char>(text[i - 1]);
  const std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
  return continuation == length - 1;
}

TEST(AttemptFailure, OneBrokersFailureIsItsTextAndKindUnchanged) {
  const std::vector<Url> brokers{broker("broker.example")};
  const std::vector<Error> failures{Error("not Authorized", ErrorKind::kClosed)};
  const Error error = attemptFailure(brokers, failures);
  EXPECT_EQ(error.text(), "not Authorized");
  EXPECT_EQ(error.kind(), ErrorKind::kClosed);
}

TEST(AttemptFailure, AListGivesEachBrokerWithItsFailureInOrderPasswordsMasked) {
  const std::vector<Url> brokers{broker("a.example", "8883", "s3cret"), broker("127.0.0.1", "9")};
  const std::vector<Error> failures{
      Error("network Error : tls: certificate verify failed"),
      Error("network Error : dial tcp 127.0.0.1:9: connection refused")};
  const std::string text = attemptFailure(brokers, failures).text();
  EXPECT_EQ(text,
            "mqtt://reporter:****@a.example:8883: network Error : tls: certificate verify failed; "
            "mqtt://127.0.0.1:9: network Error : dial tcp 127.0.0.1:9: connection refused");
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

// A host of 100 KB, and its echo in the failure, make neither a part nor the whole line long;
// nor do a hundred brokers. Cuts keep UTF-8 sequences whole and are marked.
TEST(AttemptFailure, HugeHostsAndLongListsAreCutShort) {
  const std::string huge(100 * 1024, 'h');
  const std::string wide = std::string(2000, 'x') + "\xc3\xa9\xe2\x82\xac" + std::string(3000, 'y');
  struct Case {
    const char* name;
    std::vector<Url> brokers;
    std::vector<Error> failures;
    std::size_t limit;
  };
  std::vector<Case> cases;
  cases.push_back({"one broker, huge host",
                   {broker(huge)},
                   {Error("network Error : dial tcp: lookup " + huge + ": no such host")},
                   kAttemptFailureLimit});
  cases.push_back({"a list with one huge host",
                   {broker(huge), broker("127.0.0.1", "9")},
                   {Error("network Error : dial tcp: lookup " + huge + ": no such host"),
                    Error("network Error : dial tcp 127.0.0.1:9: connection refused")},
                   kAttemptFailureLimit});
  for (std::size_t cut = 0; cut < 8; ++cut) {
    // A multi-byte sequence at every offset around the cut of one broker's part.
    cases.push_back(
        {"a part cut near a multi-byte sequence",
         {broker(std::string(kBrokerFailureLimit - 30 + cut, 'n') + "\xe2\x82\xac"), broker("b")},
         {Error("refused"), Error("refused")},
         kAttemptFailureLimit});
  }
  Case many{"a hundred brokers", {}, {}, kAttemptFailureLimit};
  for (int i = 0; i < 100; ++i) {
    many.brokers.push_back(broker(wide));
    many.failures.push_back(Error("refused"));
  }
  cases.push_back(many);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = attemptFailure(c.brokers, c.failures).text();
    EXPECT_LE(text.size(), c.limit);
    EXPECT_TRUE(text.ends_with("...") || c.brokers.size() > 1) << text.substr(text.size() - 20);
    EXPECT_TRUE(endsOnASequence(text.substr(0, text.size() - 3)));
    if (c.brokers.size() > 1) {
      // Every part of the list is bounded on its own, the last one (not cut) included.
      std::size_t start = 0;
      for (;;) {
        const std::size_t end = text.find("; mqtt://", start);
        const std::string part = text.substr(start, end - start);
        EXPECT_LE(part.size(), kBrokerFailureLimit);
        // Whole, or cut and marked.
        EXPECT_TRUE(part.ends_with("refused") || part.ends_with("...")) << part;
        if (part.ends_with("...")) {
          EXPECT_TRUE(endsOnASequence(part.substr(0, part.size() - 3))) << part;
        }
        if (end == std::string::npos) break;
        start = end + 2;
      }
    }
  }
}

}  // namespace
}  // namespace ostrel
