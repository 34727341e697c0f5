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
                 {"mqtts://host/1:****@b:8883"},
                 ""},
        ListCase{"Empty", "", false, {}, "OSTREL_BROKER: empty"},
        ListCase{"Blank", "  ", false, {}, "OSTREL_BROKER: empty"},
        ListCase{
            "EmptyEntry", "tcp://a,,tcp://b", false, {}, "OSTREL_BROKER broker 2: empty entry"},
        ListCase{"TrailingComma", "tcp://a,", false, {}, "OSTREL_BROKER broker 2: empty entry"},
        ListCase{"NoScheme",
                 "broker.lan:1883",
                 false,
                 {},
                 "OSTREL_BROKER broker 1: missing scheme: write tcp://, mqtt://, ssl://, tls:// "
                 "or mqtts:// before the host"},
        ListCase{"OtherScheme",
                 "tcp://a,ws://u:s3cret@b",
                 false,
                 {},
                 "OSTREL_BROKER broker 2: unsupported scheme \"ws\": use tcp, mqtt (plain) or "
                 "ssl, tls, mqtts (TLS)"},
        ListCase{
            "NoHost", "tcp://:1883", false, {}, "OSTREL_BROKER broker 1: missing host in tcp://"},
        ListCase{"PortZero",
                 "tcp://a:0",
                 false,
                 {},
                 "OSTREL_BROKER broker 1: port 0 out of range 1 to 65535"},
        ListCase{"PortTooLarge",
                 "tcp://a:65536",
                 false,
                 {},
                 "OSTREL_BROKER broker 1: port 65536 out of range 1 to 65535"},
        ListCase{"PortHuge",
                 "tcp://a:99999999999999999999",
                 false,
                 {},
                 "OSTREL_BROKER broker 1: port 99999999999999999999 out of range 1 to 65535"},
        ListCase{"PortNotDigits",
                 "tcp://a:x1",
                 false,
                 {},
                 "OSTREL_BROKER broker 1: invalid port in URL"},
        ListCase{"BadIpv6",
                 "tcp://[fd00::g]",
                 false,
                 {},
                 "OSTREL_BROKER broker 1: invalid IPv6 address in URL host"},
        ListCase{"BadCharacterInPassword",
                 "mqtt://u:s3c ret@b",
                 false,
                 {},
                 "OSTREL_BROKER broker 1: invalid character in URL user information"},
        ListCase{"Path",
                 "mqtt://u:s3cret@b/topic",
                 false,
                 {},
                 "OSTREL_BROKER broker 1: a path, query or fragment after the host in "
                 "mqtt://u:****@b:1883"},
        ListCase{"TlsWithoutTls",
                 "tcp://a,mqtts://u:s3cret@b",
                 false,
                 {},
                 "OSTREL_BROKER broker 2: mqtts://u:****@b:8883 is a TLS broker, and this ostrel "
                 "was built without TLS"}),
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
