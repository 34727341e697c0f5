#include "platform/switch_variable.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "support/fixed_environment.h"

namespace ostrel {
namespace {

using ::ostrel::testing::fixedEnvironment;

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
    const auto on = readSwitch(fixedEnvironment(environment), "OSTREL_LOG_SESSION");
    const std::string shown = c.value ? "\"" + *c.value + "\"" : "unset";
    if (c.on) {
      ASSERT_TRUE(on) << shown << ": " << on.error().text();
      EXPECT_EQ(*on, *c.on) << shown;
    } else {
      ASSERT_FALSE(on) << shown << " accepted";
      EXPECT_EQ(on.error().text(), "OSTREL_LOG_SESSION: must be 1 (on), or 0 or empty (off)");
      EXPECT_EQ(on.error().kind(), ErrorKind::kConfiguration);
    }
  }
}

}  // namespace
}  // namespace ostrel
