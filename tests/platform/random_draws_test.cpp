#include "platform/random_draws.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrel {
namespace {

std::vector<double> firstDraws(RandomDraws& draws, int count) {
  std::vector<double> got;
  for (int i = 0; i < count; ++i) got.push_back(draws.next());
  return got;
}

// Two generators made one after the other, as two processes of one host name would make them,
// draw different sequences: their seeds come from the kernel, not from anything they share.
TEST(RandomDraws, TwoGeneratorsDrawApart) {
  RandomDraws one;
  RandomDraws two;
  EXPECT_NE(firstDraws(one, 8), firstDraws(two, 8));
}

// Every draw lies in [0, 1), and they spread over it: each tenth of the range gets some of
// 10,000 draws, also from seeds that differ in one bit.
TEST(RandomDraws, DrawsCoverTheUnitRange) {
  for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{1}, ~std::uint64_t{0}}) {
    RandomDraws draws(seed);
    std::vector<int> tenths(10);
    for (int i = 0; i < 10000; ++i) {
      const double d = draws.next();
      ASSERT_GE(d, 0.0);
      ASSERT_LT(d, 1.0);
      ++tenths[static_cast<int>(d * 10)];
    }
    for (int t = 0; t < 10; ++t) EXPECT_GT(tenths[t], 800) << "seed " << seed << " tenth " << t;
  }
}

}  // namespace
}  // namespace ostrel
