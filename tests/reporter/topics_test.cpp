// The topics a host writes, as start-up reads them from the environment: templates expanded for
// the host, defaults kept, the status topic handed to the session, and every topic a broker
// would refuse, reserve or confuse with another refused before any connection, with the
// variable named.

#include "reporter/topics.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "reporter/variables.h"
#include "support/fixed_environment.h"

namespace ostrel {
namespace {

using Variables = std::map<std::string, std::string>;

using testing::fixedEnvironment;

constexpr std::string_view kBuiltIn = "tcp://localhost:1883";

std::string shown(const Variables& variables) {
  std::string text;
  for (const auto& [name, value] : variables) text += name + "=" + value + " ";
  return text;
}

struct Accepted {
  Variables environment;
  Topics expected;
};

TEST(Topics, TemplatesAndDefaults) {
  const Accepted cases[] = {
      // Nothing set: the report as it always was, nothing else.
      {{{"OSTREL_HOSTNAME", "pi"}}, {.report = "host/pi"}},
      {{}, {.report = "host/"}},
      {{{"OSTREL_HOSTNAME", "pi"}, {"OSTREL_TOPIC", ""}, {"OSTREL_STATUS_TOPIC", ""}},
       {.report = "host/pi"}},
      // The default report topic is not checked here: the report says why a broker refuses it.
      {{{"OSTREL_HOSTNAME", "a+b"}}, {.report = "host/a+b"}},
      {{{"OSTREL_HOSTNAME", "pi"},
        {"OSTREL_TOPIC", "devices/%h/ip"},
        {"OSTREL_STATUS_TOPIC", "devices/%h/status"},
        {"OSTREL_IPV6_TOPIC", "devices/%h/ipv6"},
        {"OSTREL_HA_DISCOVERY", "homeassistant"}},
       {.report = "devices/pi/ip",
        .status = "devices/pi/status",
        .ipv6 = "devices/pi/ipv6",
        .discoveryPrefix = "homeassistant"}},
      {{{"OSTREL_HOSTNAME", "pi"}, {"OSTREL_STATUS_TOPIC", "fleet/%h/status"}},
       {.report = "host/pi", .status = "fleet/pi/status"}},
      {{{"OSTREL_HOSTNAME", "pi"}, {"OSTREL_STATUS_TOPIC", "load/100%%"}},
       {.report = "host/pi", .status = "load/100%"}},
      // Used as written: blanks kept, any UTF-8, up to the longest MQTT string.
      {{{"OSTREL_STATUS_TOPIC", " host/p\xc3\xa9/status "}},
       {.report = "host/", .status = " host/p\xc3\xa9/status "}},
      {{{"OSTREL_STATUS_TOPIC", std::string(65'535, 's')}},
       {.report = "host/", .status = std::string(65'535, 's')}},
      // A '$' further in is an ordinary character.
      {{{"OSTREL_HOSTNAME", "pi"}, {"OSTREL_TOPIC", "a/$SYS"}}, {.report = "a/$SYS"}},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(shown(c.environment));
    const auto settings = readDaemonSettings(fixedEnvironment(c.environment), kBuiltIn);
    ASSERT_TRUE(settings) << settings.error().text();
    const Topics* topics = &settings->topics;
    EXPECT_EQ(settings->reportTopic(), c.expected.report);
    EXPECT_EQ(settings->session.statusTopic, c.expected.status);
    EXPECT_EQ(topics->status, c.expected.status);
    EXPECT_EQ(topics->ipv6, c.expected.ipv6);
    EXPECT_EQ(topics->discoveryPrefix, c.expected.discoveryPrefix);
  }
}

struct Refused {
  Variables environment;
  std::string error;
};

TEST(Topics, RefusedWithTheVariableNamed) {
  const Refused cases[] = {
      {{{"OSTREL_STATUS_TOPIC", "$SYS/x"}},
       "OSTREL_STATUS_TOPIC: the topic starts with '$', which brokers keep for their own topics"},
      {{{"OSTREL_TOPIC", "$aws/things/%h"}},
       "OSTREL_TOPIC: the topic starts with '$', which brokers keep for their own topics"},
      {{{"OSTREL_HOSTNAME", "$pi"}, {"OSTREL_IPV6_TOPIC", "%h/ipv6"}},
       "OSTREL_IPV6_TOPIC: the topic starts with '$', which brokers keep for their own topics"},
      // The status topic on the report's: a stop would replace the retained address.
      {{{"OSTREL_HOSTNAME", "pi"}, {"OSTREL_STATUS_TOPIC", "host/pi"}},
       "OSTREL_STATUS_TOPIC: the same topic as the report's (host/$OSTREL_HOSTNAME): each topic "
       "the host writes must be its own"},
      {{{"OSTREL_HOSTNAME", "pi"}, {"OSTREL_STATUS_TOPIC", "host/%h"}},
       "OSTREL_STATUS_TOPIC: the same topic as the report's (host/$OSTREL_HOSTNAME): each topic "
       "the host writes must be its own"},
      {{{"OSTREL_HOSTNAME", "pi"}, {"OSTREL_TOPIC", "d/%h"}, {"OSTREL_STATUS_TOPIC", "d/pi"}},
       "OSTREL_STATUS_TOPIC: the same topic as OSTREL_TOPIC's: each topic the host writes must be "
       "its own"},
      {{{"OSTREL_HOSTNAME", "pi"}, {"OSTREL_IPV6_TOPIC", "host/pi"}},
       "OSTREL_IPV6_TOPIC: the same topic as the report's (host/$OSTREL_HOSTNAME): each topic the "
       "host writes must be its own"},
      {{{"OSTREL_STATUS_TOPIC", "s/%h"}, {"OSTREL_IPV6_TOPIC", "s/"}},
       "OSTREL_IPV6_TOPIC: the same topic as OSTREL_STATUS_TOPIC's: each topic the host writes "
       "must be its own"},
      // Templates that do not expand, or expand to a topic no broker takes.
      {{{"OSTREL_STATUS_TOPIC", "load/100%"}},
       "OSTREL_STATUS_TOPIC: a lone '%' at the end: write %% for %"},
      {{{"OSTREL_TOPIC", "d/%n"}},
       "OSTREL_TOPIC: unknown sequence \"%n\" at offset 2: write %h for the host name, %% for %"},
      {{{"OSTREL_TOPIC", "%h"}},
       "OSTREL_TOPIC: the topic is empty once %h is replaced by OSTREL_HOSTNAME"},
      {{{"OSTREL_HOSTNAME", "a+b"}, {"OSTREL_TOPIC", "d/%h"}},
       "OSTREL_TOPIC: topic name contains the wildcard '+' at offset 3, which only a subscription "
       "may use"},
      {{{"OSTREL_HOSTNAME", "pi\xff"}, {"OSTREL_STATUS_TOPIC", "s/%h"}},
       "OSTREL_STATUS_TOPIC: topic name is not valid UTF-8 at offset 4"},
      // Each held to what a broker accepts in a PUBLISH: the status topic's will and "online"
      // would be refused with every connection.
      {{{"OSTREL_STATUS_TOPIC", "host/+/status"}},
       "OSTREL_STATUS_TOPIC: topic name contains the wildcard '+' at offset 5, which only a "
       "subscription may use"},
      {{{"OSTREL_STATUS_TOPIC", "host/pi/#"}},
       "OSTREL_STATUS_TOPIC: topic name contains the wildcard '#' at offset 8, which only a "
       "subscription may use"},
      {{{"OSTREL_STATUS_TOPIC", std::string("host/\0x", 7)}},
       "OSTREL_STATUS_TOPIC: topic name contains U+0000 at offset 5"},
      {{{"OSTREL_STATUS_TOPIC", "host/\xc3("}},
       "OSTREL_STATUS_TOPIC: topic name is not valid UTF-8 at offset 5"},
      {{{"OSTREL_STATUS_TOPIC", std::string(65'536, 's')}},
       "OSTREL_STATUS_TOPIC: topic name too long: 65536 bytes, an MQTT string holds at most "
       "65535"},
      {{{"OSTREL_IPV6_TOPIC", "v6/#"}},
       "OSTREL_IPV6_TOPIC: topic name contains the wildcard '#' at offset 3, which only a "
       "subscription may use"},
      // Discovery: a prefix of one level, and a status topic for the sensors' availability.
      {{{"OSTREL_HA_DISCOVERY", "homeassistant"}},
       "OSTREL_HA_DISCOVERY: needs OSTREL_STATUS_TOPIC, which tells Home Assistant whether the "
       "host is online"},
      {{{"OSTREL_STATUS_TOPIC", "s"}, {"OSTREL_HA_DISCOVERY", "home/assistant"}},
       "OSTREL_HA_DISCOVERY: the prefix holds '/': it is one topic level, as Home Assistant's "
       "discovery prefix"},
      {{{"OSTREL_STATUS_TOPIC", "s"}, {"OSTREL_HA_DISCOVERY", "$ha"}},
       "OSTREL_HA_DISCOVERY: the prefix starts with '$', which brokers keep for their own topics"},
      {{{"OSTREL_STATUS_TOPIC", "s"}, {"OSTREL_HA_DISCOVERY", "ha+"}},
       "OSTREL_HA_DISCOVERY: topic name contains the wildcard '+' at offset 2, which only a "
       "subscription may use"},
      {{{"OSTREL_HOSTNAME", "pi"},
        {"OSTREL_TOPIC", "ha/sensor/ostrel-pi/ip/config"},
        {"OSTREL_STATUS_TOPIC", "s"},
        {"OSTREL_HA_DISCOVERY", "ha"}},
       "OSTREL_TOPIC: the same topic as a discovery config of OSTREL_HA_DISCOVERY"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(shown(c.environment));
    const auto settings = readDaemonSettings(fixedEnvironment(c.environment), kBuiltIn);
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().kind(), ErrorKind::kConfiguration);
    EXPECT_EQ(settings.error().text(), c.error);
  }
}

}  // namespace
}  // namespace ostrel
