// The daemon's variables as it reads them at start-up: the report's own (OSTREL_REPORT_ON_CHANGE,
// OSTREL_INTERFACE, OSTREL_LOG_SESSION), the proxy's as the session gets them, and the table
// itself: nothing read outside it, every variable of it documented and in --help.

#include "reporter/variables.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>

#include "support/fixed_environment.h"

namespace ostrel {
namespace {

struct VariablesCase {
  const char* name;
  std::map<std::string, std::string> environment;
  bool onChange = false;
  std::optional<std::string> interface;
  std::string error;  // empty: read
};

void PrintTo(const VariablesCase& test, std::ostream* out) {
  *out << test.name;
}

using ::ostrel::testing::fixedEnvironment;

constexpr std::string_view kBuiltIn = "tcp://localhost:1883";

class ReadReportVariables : public ::testing::TestWithParam<VariablesCase> {};

TEST_P(ReadReportVariables, ReadsOrNamesTheVariableAndTheReason) {
  const VariablesCase& test = GetParam();
  const auto read = readDaemonSettings(fixedEnvironment(test.environment), kBuiltIn);
  if (!test.error.empty()) {
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text(), test.error);
    EXPECT_EQ(read.error().kind(), ErrorKind::kConfiguration);
    return;
  }
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->onChange, test.onChange);
  EXPECT_EQ(read->interface, test.interface);
}

constexpr char kOnChangeError[] = "OSTREL_REPORT_ON_CHANGE: must be 1 (on), or 0 or empty (off)";
constexpr char kBlankError[] =
    "OSTREL_INTERFACE: an interface name holds no '/', ':' or white space";

INSTANTIATE_TEST_SUITE_P(
    Values, ReadReportVariables,
    ::testing::Values(
        VariablesCase{"NeitherSet", {}, false, {}, ""},
        VariablesCase{"OnChangeEmpty", {{"OSTREL_REPORT_ON_CHANGE", ""}}, false, {}, ""},
        VariablesCase{"OnChangeZero", {{"OSTREL_REPORT_ON_CHANGE", "0"}}, false, {}, ""},
        VariablesCase{"OnChangeOne", {{"OSTREL_REPORT_ON_CHANGE", "1"}}, true, {}, ""},
        VariablesCase{
            "OnChangeYes", {{"OSTREL_REPORT_ON_CHANGE", "yes"}}, false, {}, kOnChangeError},
        VariablesCase{
            "OnChangeTrue", {{"OSTREL_REPORT_ON_CHANGE", "true"}}, false, {}, kOnChangeError},
        VariablesCase{
            "OnChangeOneWithBlank", {{"OSTREL_REPORT_ON_CHANGE", "1 "}}, false, {}, kOnChangeError},
        VariablesCase{"OnChangeTwo", {{"OSTREL_REPORT_ON_CHANGE", "2"}}, false, {}, kOnChangeError},
        VariablesCase{
            "OnChangeZeroZero", {{"OSTREL_REPORT_ON_CHANGE", "00"}}, false, {}, kOnChangeError},
        VariablesCase{"InterfaceEmpty", {{"OSTREL_INTERFACE", ""}}, false, {}, ""},
        VariablesCase{"Interface", {{"OSTREL_INTERFACE", "wlan0"}}, false, "wlan0", ""},
        VariablesCase{"InterfaceOfFifteenBytes",
                      {{"OSTREL_INTERFACE", "enx00e04c680001"}},
                      false,
                      "enx00e04c680001",
                      ""},
        VariablesCase{"InterfaceOfSixteenBytes",
                      {{"OSTREL_INTERFACE", "enx00e04c6800012"}},
                      false,
                      {},
                      "OSTREL_INTERFACE: longer than the 15 bytes of an interface name"},
        VariablesCase{
            "InterfaceWithSlash", {{"OSTREL_INTERFACE", "eth0/1"}}, false, {}, kBlankError},
        VariablesCase{
            "InterfaceWithBlank", {{"OSTREL_INTERFACE", "eth 0"}}, false, {}, kBlankError},
        VariablesCase{"InterfaceWithTab", {{"OSTREL_INTERFACE", "eth0\t"}}, false, {}, kBlankError},
        VariablesCase{
            "InterfaceWithNewline", {{"OSTREL_INTERFACE", "eth0\n"}}, false, {}, kBlankError},
        VariablesCase{"AliasLabel", {{"OSTREL_INTERFACE", "eth0:1"}}, false, {}, kBlankError},
        VariablesCase{"Dot",
                      {{"OSTREL_INTERFACE", "."}},
                      false,
                      {},
                      "OSTREL_INTERFACE: \".\" is no interface name"},
        VariablesCase{"DotDot",
                      {{"OSTREL_INTERFACE", ".."}},
                      false,
                      {},
                      "OSTREL_INTERFACE: \"..\" is no interface name"},
        VariablesCase{"Both",
                      {{"OSTREL_REPORT_ON_CHANGE", "1"}, {"OSTREL_INTERFACE", "usb0"}},
                      true,
                      "usb0",
                      ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Unset, empty and "0" are off, "1" is on; every other value is refused, whatever its
// likeness to a yes or a no, and the error does not repeat it.
TEST(SwitchVariable, OnOffOrRefused) {
  struct Case {
    std::optional<std::string> value;
    std::optional<bool> on;  // nullopt: refused
  };
  for (const Case& c :
       {Case{std::nullopt, false}, Case{"", false}, Case{"0", false}, Case{"1", true},
        Case{"yes", std::nullopt}, Case{"true", std::nullopt}, Case{" 1", std::nullopt},
        Case{"1\n", std::nullopt}, Case{"01", std::nullopt}, Case{"2", std::nullopt},
        Case{"off", std::nullopt}}) {
    std::map<std::string, std::string> environment;
    if (c.value) environment["OSTREL_LOG_SESSION"] = *c.value;
    const auto read = readDaemonSettings(fixedEnvironment(environment), kBuiltIn);
    const std::string shown = c.value ? "\"" + *c.value + "\"" : "unset";
    if (c.on) {
      ASSERT_TRUE(read) << shown << ": " << read.error().text();
      EXPECT_EQ(read->logSession, *c.on) << shown;
    } else {
      ASSERT_FALSE(read) << shown << " accepted";
      EXPECT_EQ(read.error().text(), "OSTREL_LOG_SESSION: must be 1 (on), or 0 or empty (off)");
      EXPECT_EQ(read.error().kind(), ErrorKind::kConfiguration);
    }
  }
}

// The proxy's variables reach the session as the route needs them: all_proxy alone turns the
// proxy on, ALL_PROXY's URL goes before all_proxy's, NO_PROXY's list before no_proxy's, and an
// empty variable counts as unset.
TEST(ProxyVariables, ReachTheSessionAsTheRouteNeedsThem) {
  struct Case {
    std::map<std::string, std::string> environment;
    ProxyVariables proxy;
  };
  for (const Case& c : {
           Case{{}, {}},
           Case{{{"ALL_PROXY", "socks5://p:1081"}}, {"", "socks5://p:1081", ""}},
           Case{{{"all_proxy", "socks5://l:1082"}, {"ALL_PROXY", "socks5://u:1081"}},
                {"socks5://l:1082", "socks5://u:1081", ""}},
           Case{{{"all_proxy", "socks5://l:1082"}, {"ALL_PROXY", ""}},
                {"socks5://l:1082", "socks5://l:1082", ""}},
           Case{{{"all_proxy", "x"}, {"NO_PROXY", ""}, {"no_proxy", "localhost"}},
                {"x", "x", "localhost"}},
           Case{{{"all_proxy", "x"}, {"NO_PROXY", "*.lan"}, {"no_proxy", "localhost"}},
                {"x", "x", "*.lan"}},
       }) {
    const auto read = readDaemonSettings(fixedEnvironment(c.environment), kBuiltIn);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->session.proxy.allProxyLower, c.proxy.allProxyLower);
    EXPECT_EQ(read->session.proxy.proxyUrl, c.proxy.proxyUrl);
    EXPECT_EQ(read->session.proxy.noProxy, c.proxy.noProxy);
  }
}

// Start-up reads the table's variables and no other, each once: a variable read elsewhere
// would be missing from --help and from the documents.
TEST(VariableTable, NothingIsReadOutsideTheTableAndEachVariableOnce) {
  std::map<std::string, int> asked;
  const auto recorded = [&](std::string_view name) -> std::optional<std::string> {
    ++asked[std::string(name)];
    if (name == "OSTREL_HOSTNAME") return "rack-1";
    return std::nullopt;
  };
  const auto read = readDaemonSettings(recorded, kBuiltIn);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->session.clientId, "ostrel-host-client-rack-1");
  EXPECT_EQ(read->reportTopic(), "host/rack-1");
  std::map<std::string, int> expected;
  for (const Variable& variable : daemonVariables()) expected[std::string(variable.name)] = 1;
  EXPECT_EQ(asked, expected);
}

std::string sourceFile(const std::string& path) {
  std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/" + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A user looks a variable up in the README's table, in ostrel(8) and in --help.
TEST(VariableTable, EveryVariableIsInTheReadmeTheManualPageAndTheHelp) {
  const std::string readme = sourceFile("README.md");
  const std::string manual = sourceFile("doc/ostrel.8");
  ASSERT_FALSE(readme.empty());
  ASSERT_FALSE(manual.empty());
  const std::string help = variablesHelp();
  for (const Variable& variable : daemonVariables()) {
    const std::string name(variable.name);
    EXPECT_NE(readme.find("`" + name + "`"), std::string::npos) << name << " not in README.md";
    // roff may escape the underscores' neighbours, never the name itself.
    EXPECT_NE(manual.find(name), std::string::npos) << name << " not in doc/ostrel.8";
    EXPECT_NE(help.find(name), std::string::npos) << name << " not in --help";
  }
}

// Names that share a text are listed together; a long name stands on a line of its own; each
// text line starts at the same column.
TEST(VariableTable, HelpLinesLineUp) {
  const std::string help = variablesHelp();
  EXPECT_NE(help.find("\n  OSTREL_TLS_CERT, OSTREL_TLS_KEY\n                         a client "),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("  OSTREL_HOSTNAME        the name in the topic"), std::string::npos) << help;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_GE(line.size(), 3u) << line;
    EXPECT_EQ(line.substr(0, 2), "  ") << line;
    if (line[2] == ' ') {
      EXPECT_EQ(line.find_first_not_of(' '), 25u) << line;
    }
    EXPECT_LE(line.size(), 90u) << line;
  }
}

}  // namespace
}  // namespace ostrel
