#include "session/topic_name.h"

#include <gtest/gtest.h>

#include <string>

#include "session/packet.h"

namespace ostrel::mqtt {
namespace {

struct TopicCase {
  const char* label;
  std::string topic;
  std::string refusal;  // empty: accepted
};

void PrintTo(const TopicCase& c, std::ostream* os) {
  *os << c.label;
}

class TopicNameTable : public ::testing::TestWithParam<TopicCase> {};

// The check, and the PUBLISH that encodePublish builds or refuses with the same text.
TEST_P(TopicNameTable, CheckedAsABrokerChecksIt) {
  const TopicCase& c = GetParam();
  EXPECT_EQ(checkTopicName(c.topic).text(), c.refusal);
  const std::uint8_t payload[] = {'1', '0', '.', '0', '.', '0', '.', '1'};
  auto packet = encodePublish(c.topic, payload, true);
  if (c.refusal.empty()) {
    ASSERT_TRUE(packet) << packet.error().text();
    EXPECT_EQ(packet->size(), 1 + (c.topic.size() + 10 < 128 ? 1 : 2) + 2 + c.topic.size() + 8);
  } else {
    ASSERT_FALSE(packet);
    EXPECT_EQ(packet.error().text(), c.refusal);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Topics, TopicNameTable,
    ::testing::Values(
        TopicCase{"Plain", "host/pi", ""}, TopicCase{"Bare", "host/", ""},
        TopicCase{"Levels", "host/rack/node-3", ""}, TopicCase{"Blanks", "host/ pi ", ""},
        TopicCase{"TwoByteUtf8", "host/caf\xc3\xa9", ""},
        TopicCase{"FourByteUtf8", "host/\xf0\x9f\x98\x80", ""},
        TopicCase{"ByteOrderMark", "host/\xef\xbb\xbf", ""},
        TopicCase{"LastCharacterBeforeNonCharacters", "host/\xef\xbf\xbd", ""},
        TopicCase{"HighestCodePoint", "host/\xf4\x8f\xbf\xbd", ""},
        TopicCase{"Plus", "host/a+b",
                  "topic name contains the wildcard '+' at offset 6, which only a subscription "
                  "may use"},
        TopicCase{"Hash", "host/#",
                  "topic name contains the wildcard '#' at offset 5, which only a subscription "
                  "may use"},
        TopicCase{"Nul", std::string("host/a\0b", 8), "topic name contains U+0000 at offset 6"},
        TopicCase{"StrayContinuation", "host/\x80", "topic name is not valid UTF-8 at offset 5"},
        TopicCase{"Byte0xff", "host/pi\xff", "topic name is not valid UTF-8 at offset 7"},
        TopicCase{"CutShort", "host/\xe2\x82", "topic name is not valid UTF-8 at offset 5"},
        TopicCase{"LeadWithoutContinuation", "host/\xc3z",
                  "topic name is not valid UTF-8 at offset 5"},
        TopicCase{"OverlongSlash", "host/\xc0\xaf", "topic name is not valid UTF-8 at offset 5"},
        TopicCase{"OverlongNul", "host/\xe0\x80\x80", "topic name is not valid UTF-8 at offset 5"},
        TopicCase{"Surrogate", "host/\xed\xa0\x80", "topic name is not valid UTF-8 at offset 5"},
        TopicCase{"AboveU10FFFF", "host/\xf4\x90\x80\x80",
                  "topic name is not valid UTF-8 at offset 5"},
        TopicCase{"LineFeed", "host/pi\n",
                  "topic name contains the control character U+000A at offset 7"},
        TopicCase{"Delete", "host/\x7f",
                  "topic name contains the control character U+007F at offset 5"},
        TopicCase{"C1Control", "host/\xc2\x9f",
                  "topic name contains the control character U+009F at offset 5"},
        TopicCase{"NonCharacterFdd0", "host/\xef\xb7\x90",
                  "topic name contains the non-character U+FDD0 at offset 5"},
        TopicCase{"NonCharacterFffe", "host/\xef\xbf\xbe",
                  "topic name contains the non-character U+FFFE at offset 5"},
        TopicCase{"NonCharacter1ffff", "host/\xf0\x9f\xbf\xbf",
                  "topic name contains the non-character U+1FFFF at offset 5"},
        // The first fault is the one named.
        TopicCase{"FirstFaultNamed", "host/\xc3\xa9+\xff",
                  "topic name contains the wildcard '+' at offset 7, which only a subscription "
                  "may use"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(TopicName, LengthLimitComesFirst) {
  EXPECT_EQ(checkTopicName(std::string(65536, '+')).text(),
            "topic name too long: 65536 bytes, an MQTT string holds at most 65535");
  EXPECT_FALSE(checkTopicName(std::string(65535, 'a')).failed());
}

}  // namespace
}  // namespace ostrel::mqtt
