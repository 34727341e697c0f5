// Home Assistant discovery as Home Assistant reads it: node ids of the allowed characters,
// one per host, and configs that a real JSON parser reads back with every field in place,
// whatever bytes the host name holds.

#include "reporter/discovery.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "support/json_reader.h"

namespace ostrel {
namespace {

using testing::readJsonObject;

TEST(DiscoveryNodeId, AllowedCharactersOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"pi", "ostrel-pi"},
      {"", "ostrel"},
      {"pi.lan", "ostrel-pi_2elan"},
      {"rack/node-3", "ostrel-rack_2fnode-3"},
      {"a_b", "ostrel-a_5fb"},
      {"Node-7", "ostrel-Node-7"},
      {"caf\xc3\xa9", "ostrel-caf_c3_a9"},
  };
  for (const auto& [host, expected] : cases) EXPECT_EQ(discoveryNodeId(host), expected) << host;
}

TEST(DiscoveryNodeId, OnePerHost) {
  // Names whose escapes, dots or hashed forms could meet.
  const std::string longName(200, 'x');
  const std::string names[] = {"",
                               ".",
                               "_",
                               "_2e",
                               "a.b",
                               "a_2eb",
                               "a_b",
                               "a-b",
                               "a%2eb",
                               "ostrel",
                               "-",
                               longName,
                               longName + "y",
                               longName + ".",
                               std::string(60, '.'),
                               std::string(61, '.'),
                               std::string(20, '_') + "h"};
  const std::regex allowed("[a-zA-Z0-9_-]+");
  std::set<std::string> seen;
  for (const std::string& name : names) {
    const std::string node = discoveryNodeId(name);
    EXPECT_TRUE(std::regex_match(node, allowed)) << node;
    EXPECT_TRUE(seen.insert(node).second) << "shared by \"" << name << "\": " << node;
  }
}

class DiscoveryConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testing::jsonReaderUnavailableReason(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
  }
};

TEST_F(DiscoveryConfig, SensorsWithEveryField) {
  const Topics topics{.report = "devices/pi.lan/ip",
                      .status = "devices/pi.lan/status",
                      .ipv6 = "devices/pi.lan/ipv6",
                      .discoveryPrefix = "homeassistant"};
  const auto configs = discoveryConfigs(topics, "pi.lan", "1.4.0");
  ASSERT_EQ(configs.size(), 2u);
  struct Sensor {
    std::string topic, name, id, state;
  };
  const Sensor expected[] = {
      {"homeassistant/sensor/ostrel-pi_2elan/ip/config", "IPv4 address", "ostrel-pi_2elan_ip",
       "devices/pi.lan/ip"},
      {"homeassistant/sensor/ostrel-pi_2elan/ipv6/config", "IPv6 address", "ostrel-pi_2elan_ipv6",
       "devices/pi.lan/ipv6"},
  };
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(configs[i].payload);
    EXPECT_EQ(configs[i].topic, expected[i].topic);
    const auto fields = readJsonObject(configs[i].payload);
    ASSERT_TRUE(fields) << fields.error();
    const auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
    const std::map<std::string, std::string> want{
        {"name", quoted(expected[i].name)},
        {"unique_id", quoted(expected[i].id)},
        {"object_id", quoted(expected[i].id)},
        {"state_topic", quoted(expected[i].state)},
        {"availability_topic", "\"devices/pi.lan/status\""},
        {"payload_available", "\"online\""},
        {"payload_not_available", "\"offline\""},
        {"device.identifiers[0]", "\"ostrel-pi_2elan\""},
        {"device.name", "\"pi.lan\""},
        {"device.model", "\"ostrel\""},
        {"device.sw_version", "\"1.4.0\""},
        {"entity_category", "\"diagnostic\""},
        {"icon", "\"mdi:ip-network\""},
    };
    EXPECT_EQ(*fields, want);
  }
}

TEST_F(DiscoveryConfig, NoIpv6SensorWithoutItsTopicAndNoneWithoutAPrefix) {
  Topics topics{.report = "host/pi", .status = "host/pi/status", .discoveryPrefix = "ha"};
  const auto configs = discoveryConfigs(topics, "pi", "1.4.0");
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].topic, "ha/sensor/ostrel-pi/ip/config");
  topics.discoveryPrefix.clear();
  EXPECT_TRUE(discoveryConfigs(topics, "pi", "1.4.0").empty());
}

TEST_F(DiscoveryConfig, AnyHostNameReadsBack) {
  // The host name as the device's name, as python writes it back in ASCII JSON.
  const std::pair<std::string, std::string> cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"bell\x07tab\tnl\n", R"("bell\u0007tab\tnl\n")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1f\x7f", R"("\u001f\u007f")"},
      {"caf\xc3\xa9", R"("caf\u00e9")"},
      {"line\xe2\x80\xa8sep", R"("line\u2028sep")"},
      {"\xf0\x9f\x8d\x93", R"("\ud83c\udf53")"},
      // Bytes that are no UTF-8 are replaced, one U+FFFD each.
      {"pi\xff", R"("pi\ufffd")"},
      {"\xc3(", R"("\ufffd(")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"", R"("ostrel")"},
  };
  for (const auto& [host, name] : cases) {
    SCOPED_TRACE(name);
    const Topics topics{.report = "host/" + host, .status = "s", .discoveryPrefix = "ha"};
    const auto configs = discoveryConfigs(topics, host, "v\"1");
    ASSERT_EQ(configs.size(), 1u);
    const auto fields = readJsonObject(configs[0].payload);
    ASSERT_TRUE(fields) << fields.error() << configs[0].payload;
    EXPECT_EQ(fields->at("device.name"), name);
    EXPECT_EQ(fields->at("device.sw_version"), R"("v\"1")");
    // The state topic holds the name too.
    if (!host.empty()) {
      EXPECT_EQ(fields->at("state_topic"), "\"host/" + name.substr(1));
    }
  }
}

}  // namespace
}  // namespace ostrel
