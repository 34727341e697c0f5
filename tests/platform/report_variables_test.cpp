// OSTREL_REPORT_ON_CHANGE and OSTREL_INTERFACE as the daemon reads them at start-up.

#include "platform/report_variables.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>

namespace ostrel {
namespace {

// Runs readReportVariables against a table of environments and checks either the two values it
// reads or the exact text and kind of its error. Each row becomes one test, whose body hands the
// reader a lookup over the row's own map, so no test touches the process environment or depends on
// another. The row's error text picks the branch: when it is set, the read must fail and the row's
// expected values are not looked at.
struct VariablesCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // characters GoogleTest accepts there.
  const char* name;
  std::map<std::string, std::string> environment;
  bool onChange = false;
  std::optional<std::string> interface;
  std::string error;  // empty: read
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// VariablesCase; without it, failures would show the row as raw bytes.
void PrintTo(const VariablesCase& test, std::ostream* out) {
  *out << test.name;
}

class ReadReportVariables : public ::testing::TestWithParam<VariablesCase> {};

TEST_P(ReadReportVariables, ReadsOrNamesTheVariableAndTheReason) {
  const VariablesCase& test = GetParam();
  const auto read = readReportVariables([&](std::string_view name) -> std::optional<std::string> {
    const auto found = test.environment.find(std::string(name));
    // Keeps unset apart from set but empty: a missing key gives nullopt, a key mapped to "" gives
    // an empty string.
    if (found == test.environment.end()) return std::nullopt;
    return found->second;
  });
  if (!test.error.empty()) {
    // Must end the test on a mismatch, because the lines below take the error of a read that
    // failed.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text(), test.error);
    EXPECT_EQ(read.error().kind(), ErrorKind::kConfiguration);
    return;
  }
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->onChange, test.onChange);
  // Compares optionals, so for the row InterfaceEmpty an empty string would not pass for nullopt.
  EXPECT_EQ(read->interface, test.interface);
}

// Shared by every refused switch value: "yes", "1 " and "00" must all give this same text, which
// does not repeat the value.
constexpr char kOnChangeError[] = "OSTREL_REPORT_ON_CHANGE: must be 1 (on), or 0 or empty (off)";
constexpr char kBlankError[] =
    "OSTREL_INTERFACE: an interface name holds no '/', ':' or white space";

// The rows meet the length limit from both sides: "enx00e04c680001" is 3 + 12 = 15 bytes and is
// read, one more digit makes 16 and is refused. The closing lambda names tests after their rows,
// where GoogleTest would otherwise number them.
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

}  // namespace
}  // namespace ostrel
