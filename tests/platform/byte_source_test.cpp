#include "platform/byte_source.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace ostrel {
namespace {

TEST(MemorySource, ReadsTheBytesInOrder) {
  const std::vector<std::uint8_t> bytes = {0x10, 0x1e, 0x00, 0x04, 'M', 'Q', 'T', 'T'};
  MemorySource source(bytes);

  std::array<std::uint8_t, 1> type{};
  ASSERT_FALSE(source.readExact(type).failed());
  EXPECT_EQ(type[0], 0x10);
  EXPECT_EQ(source.remaining(), 7u);

  std::array<std::uint8_t, 3> middle{};
  ASSERT_FALSE(source.readExact(middle).failed());
  EXPECT_EQ(middle, (std::array<std::uint8_t, 3>{0x1e, 0x00, 0x04}));

  std::array<std::uint8_t, 4> name{};
  ASSERT_FALSE(source.readExact(name).failed());
  EXPECT_EQ(name, (std::array<std::uint8_t, 4>{'M', 'Q', 'T', 'T'}));
  EXPECT_EQ(source.remaining(), 0u);

  // An empty read is always filled, even at the end.
  EXPECT_FALSE(source.readExact({}).failed());
}

// A read that needs more than is left fails with exactly the end-of-stream text, leaves its
// buffer and the remaining bytes alone, and the bytes can still be read by smaller reads.
TEST(MemorySource, ShortReadFailsWithoutConsuming) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  MemorySource source(bytes);

  std::array<std::uint8_t, 4> tooMany = {9, 9, 9, 9};
  EXPECT_EQ(source.readExact(tooMany), Error(std::string(kEndOfStream), ErrorKind::kEndOfStream));
  EXPECT_EQ(tooMany, (std::array<std::uint8_t, 4>{9, 9, 9, 9}));
  EXPECT_EQ(source.remaining(), 3u);

  std::array<std::uint8_t, 3> all{};
  ASSERT_FALSE(source.readExact(all).failed());
  EXPECT_EQ(all, (std::array<std::uint8_t, 3>{1, 2, 3}));

  std::array<std::uint8_t, 1> past{};
  for (int i = 0; i < 2; ++i) EXPECT_EQ(source.readExact(past).text(), kEndOfStream);
}

TEST(MemorySource, EmptySourceEndsAtOnce) {
  MemorySource source({});
  std::array<std::uint8_t, 1> one{};
  EXPECT_EQ(source.readExact(one).text(), kEndOfStream);
  EXPECT_EQ(source.remaining(), 0u);
}

}  // namespace
}  // namespace ostrel
