#include "session/client_id.h"
#include "session/session.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "session/topic_name.h"

namespace ostrel {
namespace {

struct IdCase {
  std::string name;
  std::string id;
};

void PrintTo(const IdCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.name);
}

class ClientIdTable : public ::testing::TestWithParam<IdCase> {};

TEST_P(ClientIdTable, IdentifierOfTheName) {
  EXPECT_EQ(clientIdFor(GetParam().name), GetParam().id);
}

const std::string k45(45, 'n');  // the longest name that appears whole: 19 + 45 = 64 bytes

INSTANTIATE_TEST_SUITE_P(
    Names, ClientIdTable,
    ::testing::Values(
        IdCase{"", "ostrel-host-client"}, IdCase{"pi", "ostrel-host-client-pi"},
        IdCase{"node-17.rack-3.example.net", "ostrel-host-client-node-17.rack-3.example.net"},
        IdCase{"Pi", "ostrel-host-client-Pi"},
        IdCase{"rack/node-3", "ostrel-host-client-rack_2fnode-3"},
        IdCase{"node_3", "ostrel-host-client-node_5f3"},
        IdCase{" pi ", "ostrel-host-client-_20pi_20"},
        IdCase{"a+b#c", "ostrel-host-client-a_2bb_23c"},
        IdCase{std::string("a\0b", 3), "ostrel-host-client-a_00b"},
        IdCase{"caf\xc3\xa9", "ostrel-host-client-caf_c3_a9"},
        IdCase{"\xff", "ostrel-host-client-_ff"}, IdCase{"\n", "ostrel-host-client-_0a"},
        IdCase{k45, "ostrel-host-client-" + k45},
        // One byte too many: the first 27 bytes, then the FNV-1a hash of the whole name (as
        // computed by an independent implementation).
        IdCase{k45 + "n", "ostrel-host-client-" + std::string(27, 'n') + "_h4a7cdff5e48f741d"},
        // The cut never splits an escape: 26 letters and "_2f" would be 29 bytes, so 26 stay.
        IdCase{std::string(26, 'x') + "/" + std::string(40, 'x'),
               "ostrel-host-client-" + std::string(26, 'x') + "_he4e82d6f74721f66"}));

class Level31ClientIdTable : public ::testing::TestWithParam<IdCase> {};

// At MQTT 3.1 an identifier that fits 23 bytes goes as it is; a longer one as "ostrel-" and the
// FNV-1a hash of the whole identifier (as computed by an independent implementation).
TEST_P(Level31ClientIdTable, IdentifierOfTheNameAtLevel3) {
  EXPECT_EQ(level31ClientId(clientIdFor(GetParam().name)), GetParam().id);
}

INSTANTIATE_TEST_SUITE_P(
    Names, Level31ClientIdTable,
    ::testing::Values(IdCase{"", "ostrel-host-client"}, IdCase{"pi", "ostrel-host-client-pi"},
                      IdCase{"abcd", "ostrel-host-client-abcd"},
                      IdCase{"abcde", "ostrel-a9c2e824e855a031"},
                      IdCase{"rack/node-3", "ostrel-a19bbf3806ff568e"},
                      IdCase{"node-17.rack-3.example.net", "ostrel-8f41ec22beab193b"},
                      IdCase{k45 + "n", "ostrel-b0cd161e1c158c84"}));

// Names that look alike, and names whose escaped or hashed forms might meet: all distinct.
TEST(ClientId, DistinctNamesGetDistinctIdentifiers) {
  std::set<std::string> names = {"",
                                 "pi",
                                 "Pi",
                                 "pi ",
                                 "p_69",
                                 "pi_",
                                 "pi_5f",
                                 "rack/node-3",
                                 "rack_2fnode-3",
                                 "rack.node-3",
                                 "a+b",
                                 "a#b",
                                 std::string("a\0b", 3),
                                 std::string(27, 'n') + "_h4a7cdff5e48f741d",
                                 "ostrel-host-client"};
  for (std::size_t length = 40; length < 80; ++length) {
    names.insert(std::string(length, 'n'));
    names.insert(std::string(length, 'n') + "/");
    names.insert(std::string(length - 1, 'n') + "m");
    names.insert(std::string(length / 2, '/'));
  }
  std::set<std::string> ids;
  std::set<std::string> level31Ids;
  for (const std::string& name : names) {
    ids.insert(clientIdFor(name));
    level31Ids.insert(level31ClientId(clientIdFor(name)));
  }
  EXPECT_EQ(ids.size(), names.size());
  EXPECT_EQ(level31Ids.size(), names.size());
}

// Whatever the name, a broker accepts the identifier: it starts with the prefix, is at most
// 64 bytes of letters, digits, '-', '.' and '_', passes the check a topic passes, and is the
// same every time.
TEST(ClientId, EveryNameGivesAnIdentifierABrokerAccepts) {
  std::vector<std::string> names = {std::string(100'000, 'n'), std::string(70'000, '\xff'),
                                    "host/+/#", std::string(1, '\0'), "\x7f\x80\xef\xbf\xbf"};
  for (int byte = 0; byte < 256; ++byte) names.push_back(std::string(3, static_cast<char>(byte)));
  for (const std::string& name : names) {
    const std::string id = clientIdFor(name);
    EXPECT_TRUE(id.starts_with(kClientIdPrefix)) << id;
    EXPECT_LE(id.size(), kMaxClientIdLength) << id;
    EXPECT_FALSE(mqtt::checkTopicName(id).failed()) << id;
    for (char c : id) {
      const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
      EXPECT_TRUE(safe) << id;
    }
    EXPECT_EQ(clientIdFor(name), id);
    // At MQTT 3.1 as well, within that level's 23 bytes.
    const std::string level31 = level31ClientId(id);
    EXPECT_TRUE(level31.starts_with("ostrel-")) << level31;
    EXPECT_LE(level31.size(), kMaxLevel31ClientIdLength) << level31;
    EXPECT_TRUE(level31 == id || level31.find("host-client") == std::string::npos) << level31;
    EXPECT_FALSE(mqtt::checkTopicName(level31).failed()) << level31;
    EXPECT_EQ(level31.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "0123456789-._"),
              std::string::npos)
        << level31;
  }
}

}  // namespace
}  // namespace ostrel
