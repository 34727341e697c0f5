// The order in which an open tries a host's addresses.

#include "platform/dial.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstddef>
#include <vector>

namespace ostrel {
namespace {

constexpr int k4 = AF_INET;
constexpr int k6 = AF_INET6;

// The result holds indexes into families. Each family keeps the resolver's order, and once one
// runs out the rest of the other follow. For {k4, k4, k6, k4, k6} the turns are 0 (v4), 2 (v6), 1
// (v4), 4 (v6) and then 3.
TEST(AttemptOrder, TheFamiliesTakeTurnsFromTheFirstAddresssFamilyOn) {
  struct Case {
    std::vector<int> families;  // in the resolver's order
    std::vector<std::size_t> order;
  } cases[] = {
      {{}, {}},
      {{k4}, {0}},
      {{k4, k4, k4}, {0, 1, 2}},
      {{k6, k4}, {0, 1}},
      {{k4, k6}, {0, 1}},
      {{k6, k6, k4, k4}, {0, 2, 1, 3}},
      {{k6, k6, k6, k4}, {0, 3, 1, 2}},
      {{k4, k6, k6, k6}, {0, 1, 2, 3}},
      {{k6, k4, k4, k4}, {0, 1, 2, 3}},
      {{k4, k4, k6, k4, k6}, {0, 2, 1, 4, 3}},
      {{k6, k4, k6, k4}, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(attemptOrder(c.families), c.order) << ::testing::PrintToString(c.families);
  }
}

}  // namespace
}  // namespace ostrel
