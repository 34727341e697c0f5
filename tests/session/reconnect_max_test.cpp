/*
 * Runs reconnectMax over a table of values for one variable, each in a fixed environment built for
 * that row. The sign of a row's `seconds` picks the checks: negative expects a configuration error
 * with its exact text, 0 a success without a cap, positive that cap.
 */
#include "session/reconnect_max.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "support/fixed_environment.h"

namespace ostrel {
namespace {

struct MaxCase {
  const char* label;
  std::optional<std::string> value;  // OSTREL_RECONNECT_MAX, none: unset
  int seconds;                       // the cap, 0: none, -1: refused
};

// Found by argument-dependent lookup, so it must stay in MaxCase's namespace.
void PrintTo(const MaxCase& c, std::ostream* os) {
  *os << c.label;
}

class ReconnectMaxTest : public ::testing::TestWithParam<MaxCase> {};

TEST_P(ReconnectMaxTest, CapOrRefusal) {
  std::map<std::string, std::string> environment;
  // "Unset" leaves the key out while "Empty" stores an empty string.
  if (GetParam().value) environment["OSTREL_RECONNECT_MAX"] = *GetParam().value;
  const auto cap = reconnectMax(testing::fixedEnvironment(environment));
  if (GetParam().seconds < 0) {
    // Stops before error() is read on a success; a success without a cap prints 0.
    ASSERT_FALSE(cap) << "took " << (cap->has_value() ? (*cap)->count() : 0);
    EXPECT_EQ(cap.error().kind(), ErrorKind::kConfiguration);
    EXPECT_EQ(cap.error().text(),
              "OSTREL_RECONNECT_MAX: must be whole seconds from 1 to 600, or empty (none)");
    return;
  }
  ASSERT_TRUE(cap) << cap.error().text();
  if (GetParam().seconds == 0) {
    EXPECT_FALSE(cap->has_value());
  } else {
    ASSERT_TRUE(cap->has_value());
    EXPECT_EQ((*cap)->count(), GetParam().seconds);
  }
}

// Labels become test names, so they must be unique and alphanumeric. "030" must give 30, not octal
// 24.
INSTANTIATE_TEST_SUITE_P(
    Table, ReconnectMaxTest,
    ::testing::Values(MaxCase{"Unset", std::nullopt, 0}, MaxCase{"Empty", "", 0},
                      MaxCase{"One", "1", 1}, MaxCase{"Thirty", "30", 30},
                      MaxCase{"LeadingZero", "030", 30}, MaxCase{"Longest", "600", 600},
                      MaxCase{"Zero", "0", -1}, MaxCase{"AboveTheLongest", "601", -1},
                      MaxCase{"Huge", "99999999999999999999", -1}, MaxCase{"Negative", "-5", -1},
                      MaxCase{"Plus", "+5", -1}, MaxCase{"Unit", "30s", -1},
                      MaxCase{"Fraction", "1.5", -1}, MaxCase{"Blank", " 30", -1},
                      MaxCase{"Word", "max", -1}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ostrel
