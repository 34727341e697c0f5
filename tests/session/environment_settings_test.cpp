#include "session/environment_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "platform/tls.h"
#include "session/broker_list.h"
#include "session/connect_credentials.h"
#include "support/fixed_environment.h"

namespace ostrel {
namespace {

constexpr std::string_view kBuiltIn = "tcp://localhost:1883";

using ::ostrel::testing::fixedEnvironment;

TEST(EnvironmentSettings, NothingSetIsTheBuiltInBrokerWithoutCredentials) {
  for (const auto& environment :
       {fixedEnvironment({}), fixedEnvironment({{"OSTREL_BROKER", ""}})}) {
    const auto settings = settingsFromEnvironment(environment, kBuiltIn);
    ASSERT_TRUE(settings) << settings.error().text();
    ASSERT_EQ(settings->brokers.size(), 1u);
    EXPECT_EQ(brokerText(settings->brokers[0]), "tcp://localhost:1883");
    EXPECT_FALSE(settings->username);
    EXPECT_FALSE(settings->password);
    EXPECT_FALSE(settings->tlsContext);
    const auto connect = connectCredentials(*settings, settings->brokers[0]);
    EXPECT_FALSE(connect.username);
    EXPECT_FALSE(connect.password);
  }
}

struct CredentialsCase {
  const char* label;
  std::map<std::string, std::string> environment;
  // The user name and password of each broker's CONNECT, "-" for none.
  std::vector<std::pair<std::string, std::string>> connects;
};

void PrintTo(const CredentialsCase& c, std::ostream* os) {
  *os << c.label;
}

class EnvironmentCredentialsTest : public ::testing::TestWithParam<CredentialsCase> {};

// Which user name and password go to which broker: a URL's user information is used whole, and
// only a URL's user without a password takes the password of the settings; the variables serve
// the brokers whose URL has none. The two never come from two sources.
TEST_P(EnvironmentCredentialsTest, EachBrokersConnect) {
  const auto settings = settingsFromEnvironment(fixedEnvironment(GetParam().environment), kBuiltIn);
  ASSERT_TRUE(settings) << settings.error().text();
  std::vector<std::pair<std::string, std::string>> connects;
  for (const Url& broker : settings->brokers) {
    const auto connect = connectCredentials(*settings, broker);
    connects.emplace_back(connect.username ? std::string(*connect.username) : "-",
                          connect.password ? std::string(*connect.password) : "-");
  }
  EXPECT_EQ(connects, GetParam().connects);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EnvironmentCredentialsTest,
    ::testing::Values(
        CredentialsCase{
            "Variables", {{"OSTREL_USERNAME", "pi"}, {"OSTREL_PASSWORD", "pw"}}, {{"pi", "pw"}}},
        CredentialsCase{"UserWithoutPassword", {{"OSTREL_USERNAME", "pi"}}, {{"pi", "-"}}},
        CredentialsCase{"FromEachUrl",
                        {{"OSTREL_BROKER", "tcp://a%40b:p%3aw@one,tcp://two,tcp://u@three"}},
                        {{"a@b", "p:w"}, {"-", "-"}, {"u", "-"}}},
        CredentialsCase{"UrlsWinOverVariables",
                        {{"OSTREL_BROKER", "tcp://a:b@one,tcp://c@two,tcp://three"},
                         {"OSTREL_USERNAME", "pi"},
                         {"OSTREL_PASSWORD", "pw"}},
                        {{"a", "b"}, {"c", "pw"}, {"pi", "pw"}}},
        CredentialsCase{"UserVariableLeavesTheUrlsUserAndPassword",
                        {{"OSTREL_BROKER", "tcp://bob:bobpw@one"}, {"OSTREL_USERNAME", "alice"}},
                        {{"bob", "bobpw"}}},
        CredentialsCase{"UserVariableLeavesTheUrlsUserWithoutPassword",
                        {{"OSTREL_BROKER", "tcp://bob@one"}, {"OSTREL_USERNAME", "alice"}},
                        {{"bob", "-"}}},
        // An empty user information is the broker's own too: nothing is sent to it.
        CredentialsCase{"EmptyUserInformation",
                        {{"OSTREL_BROKER", "tcp://@one,tcp://two"},
                         {"OSTREL_USERNAME", "pi"},
                         {"OSTREL_PASSWORD", "pw"}},
                        {{"-", "-"}, {"pi", "pw"}}},
        CredentialsCase{"PasswordVariableWithTheUrlsUser",
                        {{"OSTREL_BROKER", "tcp://a@one"}, {"OSTREL_PASSWORD", "pw"}},
                        {{"a", "pw"}}}),
    [](const auto& info) { return std::string(info.param.label); });

struct RefusalCase {
  const char* label;
  std::map<std::string, std::string> environment;
  std::string error;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.label;
}

class EnvironmentRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(EnvironmentRefusalTest, RefusedWithItsReason) {
  const auto settings = settingsFromEnvironment(fixedEnvironment(GetParam().environment), kBuiltIn);
  ASSERT_FALSE(settings) << "accepted";
  EXPECT_EQ(settings.error().text(), GetParam().error);
  EXPECT_EQ(settings.error().kind(), ErrorKind::kConfiguration);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EnvironmentRefusalTest,
    ::testing::Values(
        RefusalCase{"PasswordWithoutUser",
                    {{"OSTREL_PASSWORD", "pw"}},
                    "OSTREL_PASSWORD: a password without a user name: set OSTREL_USERNAME too"},
        // One broker of the list with a user of its own is not enough: the other has none.
        RefusalCase{"PasswordWithoutUserForOneBroker",
                    {{"OSTREL_BROKER", "tcp://u@one,tcp://two"}, {"OSTREL_PASSWORD", "pw"}},
                    "OSTREL_PASSWORD: a password without a user name: set OSTREL_USERNAME too"},
        RefusalCase{"UrlPasswordWithoutUser",
                    {{"OSTREL_BROKER", "tcp://one,tcp://:pw@two"}},
                    "OSTREL_BROKER: broker 2: a password without a user name in "
                    "tcp://:****@two:1883"},
        // The user name of the variable is not lent to a URL's password.
        RefusalCase{"UrlPasswordWithoutUserBesideTheVariables",
                    {{"OSTREL_BROKER", "tcp://:pw@two"},
                     {"OSTREL_USERNAME", "pi"},
                     {"OSTREL_PASSWORD", "x"}},
                    "OSTREL_BROKER: broker 1: a password without a user name in "
                    "tcp://:****@two:1883"},
        // A ',' left as it is in a URL's password: nothing of the entry shows.
        RefusalCase{"CommaInTheUrlsPassword",
                    {{"OSTREL_BROKER", "tcp://bob:s3cr/et,x@one"}},
                    "OSTREL_BROKER: broker 1: an '@' after the ',' that ends this entry: "
                    "percent-encode ',' in the user information (%2C)"},
        RefusalCase{"CertWithoutKey",
                    {{"OSTREL_TLS_CERT", "/etc/ostrel/host.pem"}},
                    "OSTREL_TLS_CERT: set without OSTREL_TLS_KEY: give the client certificate "
                    "and its key together"},
        RefusalCase{"KeyWithoutCert",
                    {{"OSTREL_TLS_KEY", "/etc/ostrel/host.key"}},
                    "OSTREL_TLS_KEY: set without OSTREL_TLS_CERT: give the client certificate "
                    "and its key together"},
        RefusalCase{"BadUrl",
                    {{"OSTREL_BROKER", "tcp://one,tcp://two:0"}},
                    "OSTREL_BROKER: broker 2: port 0 out of range 1 to 65535"},
        // MQTT 3.1.1 takes a user name of well-formed UTF-8 without U+0000 only; the variable's
        // user name is refused even where a URL's own would be sent.
        RefusalCase{"UserNameNotUtf8",
                    {{"OSTREL_USERNAME", "pi\xff"}},
                    "OSTREL_USERNAME: the user name is not valid UTF-8 at offset 2"},
        RefusalCase{"UserNameSurrogate",
                    {{"OSTREL_USERNAME", "\xed\xa0\x80"}},
                    "OSTREL_USERNAME: the user name is not valid UTF-8 at offset 0"},
        RefusalCase{"UrlUserNameNotUtf8",
                    {{"OSTREL_BROKER", "tcp://pi%C3@one"}},
                    "OSTREL_BROKER: broker 1: its user name is not valid UTF-8 at offset 2"},
        RefusalCase{"UrlUserNameNul",
                    {{"OSTREL_BROKER", "tcp://one,tcp://p%00i:pw@two"}, {"OSTREL_USERNAME", "pi"}},
                    "OSTREL_BROKER: broker 2: its user name holds U+0000 at offset 1"}),
    [](const auto& info) { return std::string(info.param.label); });

// A TLS broker's files are read at start-up; a list without TLS brokers reads none of them.
TEST(EnvironmentSettings, TlsFilesReadOnlyForTlsBrokers) {
  const std::map<std::string, std::string> missingCa{{"OSTREL_TLS_CA", "/nonexistent/ca.pem"}};
  auto settings = settingsFromEnvironment(fixedEnvironment(missingCa), kBuiltIn);
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_FALSE(settings->tlsContext);
  if (!kHaveTls) GTEST_SKIP() << "built without TLS";
  auto tls = missingCa;
  tls["OSTREL_BROKER"] = "tcp://a,mqtts://b";
  settings = settingsFromEnvironment(fixedEnvironment(tls), kBuiltIn);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().text(),
            "OSTREL_TLS_CA: /nonexistent/ca.pem: no such file or directory");
  EXPECT_EQ(settings.error().kind(), ErrorKind::kConfiguration);
  tls.erase("OSTREL_TLS_CA");  // the system's trust store
  settings = settingsFromEnvironment(fixedEnvironment(tls), kBuiltIn);
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_TRUE(settings->tlsContext);
}

struct JitterCase {
  const char* label;
  std::optional<std::string> value;  // OSTREL_RECONNECT_JITTER, none: unset
  double share;                      // the share the settings carry, -1: refused
};

void PrintTo(const JitterCase& c, std::ostream* os) {
  *os << c.label;
}

class ReconnectJitterTest : public ::testing::TestWithParam<JitterCase> {};

// Unset and empty keep the pauses exact, "1" and "on" turn the default share on, a number
// from 0 to 1 is the share itself, and anything else is refused naming the variable.
TEST_P(ReconnectJitterTest, ShareOrRefusal) {
  std::map<std::string, std::string> environment;
  if (GetParam().value) environment["OSTREL_RECONNECT_JITTER"] = *GetParam().value;
  const auto settings = settingsFromEnvironment(fixedEnvironment(environment), kBuiltIn);
  if (GetParam().share < 0) {
    ASSERT_FALSE(settings) << "share " << settings->reconnectJitter;
    EXPECT_EQ(settings.error().text(),
              "OSTREL_RECONNECT_JITTER: must be on or 1 (a share of 0.5), a number from 0 to 1, or "
              "0 or empty (off)");
    return;
  }
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_EQ(settings->reconnectJitter, GetParam().share);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReconnectJitterTest,
    ::testing::Values(JitterCase{"Unset", std::nullopt, 0}, JitterCase{"Empty", "", 0},
                      JitterCase{"One", "1", 0.5}, JitterCase{"On", "on", 0.5},
                      JitterCase{"Zero", "0", 0}, JitterCase{"Quarter", "0.25", 0.25},
                      JitterCase{"NoLeadingZero", ".3", 0.3},
                      JitterCase{"OnePointZeroIsTheWholePause", "1.0", 1},
                      JitterCase{"AboveOne", "1.5", -1}, JitterCase{"Two", "2", -1},
                      JitterCase{"Negative", "-0.5", -1}, JitterCase{"Exponent", "5e-1", -1},
                      JitterCase{"Blank", " 0.5", -1}, JitterCase{"TrailingBlank", "0.5 ", -1},
                      JitterCase{"Comma", "0,5", -1}, JitterCase{"Point", ".", -1},
                      JitterCase{"TwoPoints", "0.2.5", -1}, JitterCase{"Word", "yes", -1},
                      JitterCase{"UpperCaseOn", "ON", -1}, JitterCase{"Nan", "nan", -1},
                      JitterCase{"Infinity", "inf", -1}),
    [](const auto& info) { return std::string(info.param.label); });

// A built-in list that does not parse is named as such, not as OSTREL_BROKER.
TEST(EnvironmentSettings, BadBuiltInListIsNamed) {
  const auto settings = settingsFromEnvironment(fixedEnvironment({}), "tcp://a:0");
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().text(),
            "the built-in broker list: broker 1: port 0 out of range 1 to 65535");
  EXPECT_EQ(settings.error().kind(), ErrorKind::kConfiguration);
}

}  // namespace
}  // namespace ostrel
