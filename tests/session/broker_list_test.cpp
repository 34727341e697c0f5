#include "session/broker_list.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace ostrel {
namespace {

struct ListCase {
  const char* label;
  std::string list;
  bool tlsBuilt;
  // The brokers as brokerText shows them, or empty when the list is refused.
  std::vector<std::string> brokers;
  std::string error;  // the refusal's exact text
};

void PrintTo(const ListCase& c, std::ostream* os) {
  *os << c.label;
}

class BrokerListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(BrokerListTest, ParsedOrRefusedWithItsReason) {
  const ListCase& c = GetParam();
  const auto parsed = parseBrokerList(c.list, "OSTREL_BROKER", c.tlsBuilt);
  if (c.brokers.empty()) {
    ASSERT_FALSE(parsed) << "accepted";
    EXPECT_EQ(parsed.error().text(), c.error);
    EXPECT_EQ(parsed.error().text().find("s3cret"), std::string::npos);
    return;
  }
  ASSERT_TRUE(parsed) << parsed.error().text();
  std::vector<std::string> shown;
  for (const Url& broker : *parsed) shown.push_back(brokerText(broker));
  EXPECT_EQ(shown, c.brokers);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokerListTest,
    ::testing::Values(
        ListCase{"PlainDefaultPort", "tcp://broker.lan", false, {"tcp://broker.lan:1883"}, ""},
        ListCase{"MqttDefaultPort", "mqtt://broker.lan", false, {"mqtt://broker.lan:1883"}, ""},
        ListCase{"TlsDefaultPorts",
                 "ssl://a,tls://b,mqtts://c",
                 true,
                 {"ssl://a:8883", "tls://b:8883", "mqtts://c:8883"},
                 ""},
        ListCase{
            "SchemeInCapitals", "MQTT://Broker.lan:1884", false, {"mqtt://Broker.lan:1884"}, ""},
        ListCase{"Ipv4AndBracketedIpv6",
                 "tcp://10.0.0.1:1884, tcp://[fd00::1]",
                 false,
                 {"tcp://10.0.0.1:1884", "tcp://[fd00::1]:1883"},
                 ""},
        ListCase{"BlanksAndTrailingSlash",
                 " tcp://a:1 ,\tmqtt://b/ ",
                 false,
                 {"tcp://a:1", "mqtt://b:1883"},
                 ""},
        ListCase{"PortWithLeadingZeros", "tcp://a:065535", false, {"tcp://a:65535"}, ""},
        ListCase{"UserInformationMasked",
                 "mqtts://host%2f1:s3cret@b",
                 true,
                 {"mqtts://host%2F1:****@b:8883"},
                 ""},
        // A user name is shown as it would be written in the list: reserved bytes, blanks,
        // commas and bytes outside ASCII percent-encoded, so that ':' cannot be taken for the
        // start of a password.
        ListCase{"UserNameWithReservedBytesEncoded",
                 "mqtt://a%3Ab%40c%2C%20%25%C3%A9!$&'()*+;=-._~@h,tcp://:@h,tcp://@h",
                 false,
                 {"mqtt://a%3Ab%40c%2C%20%25%C3%A9!$&'()*+;=-._~@h:1883", "tcp://:****@h:1883",
                  "tcp://@h:1883"},
                 ""},
        ListCase{"Empty", "", false, {}, "OSTREL_BROKER: empty"},
        ListCase{"Blank", "  ", false, {}, "OSTREL_BROKER: empty"},
        ListCase{
            "EmptyEntry", "tcp://a,,tcp://b", false, {}, "OSTREL_BROKER: broker 2: empty entry"},
        ListCase{"TrailingComma", "tcp://a,", false, {}, "OSTREL_BROKER: broker 2: empty entry"},
        ListCase{"NoScheme",
                 "broker.lan:1883",
                 false,
                 {},
                 "OSTREL_BROKER: broker 1: missing scheme: write tcp://, mqtt://, ssl://, tls:// "
                 "or mqtts:// before the host"},
        ListCase{"OtherScheme",
                 "tcp://a,ws://u:s3cret@b",
                 false,
                 {},
                 "OSTREL_BROKER: broker 2: unsupported scheme \"ws\": use tcp, mqtt (plain) or "
                 "ssl, tls, mqtts (TLS)"},
        ListCase{
            "NoHost", "tcp://:1883", false, {}, "OSTREL_BROKER: broker 1: missing host in tcp://"},
        ListCase{"PortZero",
                 "tcp://a:0",
                 false,
                 {},
                 "OSTREL_BROKER: broker 1: port 0 out of range 1 to 65535"},
        ListCase{"PortTooLarge",
                 "tcp://a:65536",
                 false,
                 {},
                 "OSTREL_BROKER: broker 1: port 65536 out of range 1 to 65535"},
        ListCase{"PortHuge",
                 "tcp://a:99999999999999999999",
                 false,
                 {},
                 "OSTREL_BROKER: broker 1: port 99999999999999999999 out of range 1 to 65535"},
        ListCase{"PortNotDigits",
                 "tcp://a:x1",
                 false,
                 {},
                 "OSTREL_BROKER: broker 1: invalid port in URL"},
        ListCase{"BadIpv6",
                 "tcp://[fd00::g]",
                 false,
                 {},
                 "OSTREL_BROKER: broker 1: invalid IPv6 address in URL host"},
        ListCase{"BadCharacterInPassword",
                 "mqtt://u:s3c ret@b",
                 false,
                 {},
                 "OSTREL_BROKER: broker 1: invalid character in URL user information"},
        ListCase{"Path",
                 "mqtt://u:s3cret@b/topic",
                 false,
                 {},
                 "OSTREL_BROKER: broker 1: a path, query or fragment after the host in "
                 "mqtt://****@b:1883"},
        // A ',' of a password left as it is ends the entry early, wherever the '@' falls after
        // it; the entry's own failure (here a port out of range) would show pieces of the
        // password.
        ListCase{"CommaInPassword",
                 "tcp://bob:s3cr/et,x@b",
                 false,
                 {},
                 "OSTREL_BROKER: broker 1: an '@' after the ',' that ends this entry: "
                 "percent-encode ',' in the user information (%2C)"},
        ListCase{"CommasInPasswordOfTheSecond",
                 "tcp://a,tcp://u:99999,x,y@b,tcp://c",
                 false,
                 {},
                 "OSTREL_BROKER: broker 2: an '@' after the ',' that ends this entry: "
                 "percent-encode ',' in the user information (%2C)"},
        // The part before the ',' parses as a broker: the rest has no scheme.
        ListCase{"CommaInPasswordAfterPortDigits",
                 "tcp://u:1234,x@b",
                 false,
                 {},
                 "OSTREL_BROKER: broker 2: an '@' in an entry without a scheme: percent-encode "
                 "',' in the user information of broker 1 (%2C), or write a scheme"},
        // An '@' in the next entry, with a scheme of its own, is that entry's.
        ListCase{"NextEntryWithUserInformation",
                 "tcp://a:x1,tcp://u:p@b",
                 false,
                 {},
                 "OSTREL_BROKER: broker 1: invalid port in URL"},
        ListCase{"TlsWithoutTls",
                 "tcp://a,mqtts://u:s3cret@b",
                 false,
                 {},
                 "OSTREL_BROKER: broker 2: mqtts://****@b:8883 is a TLS broker, and this ostrel "
                 "was built without TLS"}),
    [](const auto& info) { return std::string(info.param.label); });

struct HiddenCase {
  const char* label;
  std::string entry;
  bool tlsBuilt;
  // Pieces of the entry before its last '@' that the error must not show.
  std::vector<std::string> hidden;
};

void PrintTo(const HiddenCase& c, std::ostream* os) {
  *os << c.label;
}

class BrokerListHiddenTest : public ::testing::TestWithParam<HiddenCase> {};

// An entry with an '@' is refused without a word of what stands before its last '@': the user
// information, or what the user meant as such when a '/', '?' or '#' in it ended the host
// early. The error still names the entry's place in the list.
TEST_P(BrokerListHiddenTest, RefusedWithoutTheUserInformation) {
  const HiddenCase& c = GetParam();
  const auto parsed = parseBrokerList("tcp://a," + c.entry, "OSTREL_BROKER", c.tlsBuilt);
  ASSERT_FALSE(parsed) << "accepted";
  const std::string& error = parsed.error().text();
  EXPECT_TRUE(error.starts_with("OSTREL_BROKER") && error.find(" broker 2: ") != std::string::npos)
      << error;
  for (const std::string& piece : c.hidden) {
    EXPECT_EQ(error.find(piece), std::string::npos) << piece << " in " << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokerListHiddenTest,
    ::testing::Values(
        // Digits before a '/': by RFC 3986 the authority is "usr9q:1234", a host and a port.
        HiddenCase{"DigitsBeforeSlash",
                   "mqtt://usr9q:1234/5678@broker.example",
                   false,
                   {"usr9q", "1234", "5678"}},
        HiddenCase{"PortOutOfRangeBeforeSlash",
                   "mqtt://usr9q:99999/abc@broker.example",
                   false,
                   {"usr9q", "99999", "abc"}},
        HiddenCase{"DigitsBeforeQuestionMark",
                   "mqtt://usr9q:4321?x9y@broker.example",
                   false,
                   {"usr9q", "4321", "x9y"}},
        HiddenCase{"DigitsBeforeHash",
                   "mqtt://usr9q:4321#x9y@broker.example",
                   false,
                   {"usr9q", "4321", "x9y"}},
        HiddenCase{
            "NoPortBeforeSlash", "tcp://usr9q/pw7x@broker.example", false, {"usr9q", "pw7x"}},
        // The last '@' after the authority's: the host may be part of the password.
        HiddenCase{"AtInThePath",
                   "mqtt://usr9q:s3cret@hst7k/x9y@broker.example",
                   false,
                   {"usr9q", "hst7k", "x9y"}},
        HiddenCase{"PathAfterUserInformation", "mqtt://usr9q:s3cret@b/topic", false, {"usr9q"}},
        HiddenCase{"QueryAfterUserInformation", "mqtt://usr9q:s3cret@b?q", false, {"usr9q"}},
        HiddenCase{"TlsWithoutTls", "mqtts://usr9q:s3cret@b", false, {"usr9q"}},
        HiddenCase{"BadHost", "mqtt://usr9q:s3cret@b^", false, {"usr9q"}},
        HiddenCase{"PortOutOfRange", "mqtt://usr9q:s3cret@b:65536", false, {"usr9q"}},
        HiddenCase{"NoScheme", "usr9q:1234@broker.example", false, {"usr9q", "1234"}},
        HiddenCase{"CommaAfterDigits",
                   "mqtt://usr9q:99999,x9y@broker.example",
                   false,
                   {"usr9q", "99999", "x9y"}},
        HiddenCase{"CommaAfterSlash",
                   "mqtt://usr9q:s3cr/et7,x9y@broker.example",
                   false,
                   {"usr9q", "s3cr", "et7", "x9y"}},
        HiddenCase{"SchemeAfterThePasswordsColon",
                   "usr9q:pw7x://broker.example@b",
                   false,
                   {"usr9q", "pw7x"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(BrokerList, TlsSchemes) {
  for (const char* tls : {"ssl://a", "tls://a", "mqtts://a", "MQTTS://a"}) {
    const auto parsed = parseBrokerList(tls, "OSTREL_BROKER", true);
    ASSERT_TRUE(parsed) << tls;
    EXPECT_TRUE(isTlsBroker(parsed->front())) << tls;
  }
  for (const char* plain : {"tcp://a", "mqtt://a"}) {
    const auto parsed = parseBrokerList(plain, "OSTREL_BROKER", true);
    ASSERT_TRUE(parsed) << plain;
    EXPECT_FALSE(isTlsBroker(parsed->front())) << plain;
  }
}

}  // namespace
}  // namespace ostrel
