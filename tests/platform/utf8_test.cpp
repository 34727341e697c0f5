#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>

namespace ostrel {
namespace {

struct CutCase {
  const char* label;
  std::string text;
  std::size_t limit;
  std::string prefix;
};

void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.label;
}

class Utf8PrefixTable : public ::testing::TestWithParam<CutCase> {};

TEST_P(Utf8PrefixTable, CutsBeforeASequenceItWouldSplit) {
  const CutCase& c = GetParam();
  EXPECT_EQ(std::string(utf8Prefix(c.text, c.limit)), c.prefix);
}

const std::string kEuro = "\xe2\x82\xac";      // U+20AC, 3 bytes
const std::string kGrin = "\xf0\x9f\x98\x80";  // U+1F600, 4 bytes
const std::string kRun(5000, '\x80');          // continuation bytes of no sequence

INSTANTIATE_TEST_SUITE_P(
    Cuts, Utf8PrefixTable,
    ::testing::Values(
        CutCase{"ShortEnough", "Error: x", 8, "Error: x"},
        CutCase{"Ascii", "Error: xyz", 8, "Error: x"}, CutCase{"ZeroLimit", "abc", 0, ""},
        CutCase{"TwoByteWhole", "caf\xc3\xa9!", 5, "caf\xc3\xa9"},
        CutCase{"TwoByteSplit", "caf\xc3\xa9", 4, "caf"},
        CutCase{"ThreeByteAfterOne", "a" + kEuro, 2, "a"},
        CutCase{"ThreeByteAfterTwo", "a" + kEuro, 3, "a"},
        CutCase{"FourByteAfterOne", "ab" + kGrin, 3, "ab"},
        CutCase{"FourByteAfterThree", "ab" + kGrin, 5, "ab"},
        CutCase{"FourByteWhole", "ab" + kGrin + "c", 6, "ab" + kGrin},
        CutCase{"SequencesBackToBack", kEuro + kEuro + kEuro, 8, kEuro + kEuro},
        // Continuation bytes that follow no lead are bytes of their own: the cut keeps them all.
        CutCase{"StrayContinuationRun", "Error: " + kRun, 100, "Error: " + std::string(93, '\x80')},
        CutCase{"OnlyContinuationBytes", kRun, 64, std::string(64, '\x80')},
        CutCase{"StrayAfterASequence", "a\xc3\xa9\x80\x80\x80", 4, "a\xc3\xa9\x80"},
        CutCase{"StrayBeforeASequence", "\x80\x80" + kEuro, 4, "\x80\x80"},
        // A sequence already cut short in the text is no sequence: nothing to keep whole.
        CutCase{"TruncatedThreeByte",
                "ab\xe2\x82"
                "cd",
                4, "ab\xe2\x82"},
        CutCase{"TruncatedFourByte", "\xf0\x9f\x98x", 2, "\xf0\x9f"},
        CutCase{"LeadAtTheEnd", "ab\xe2", 2, "ab"},
        CutCase{"LeadWithoutContinuations", "ab\xe2xyz", 3, "ab\xe2"},
        CutCase{"Overlong", "a\xc0\x80z", 2, "a\xc0"},
        CutCase{"Surrogate", "a\xed\xa0\x80z", 3, "a\xed\xa0"},
        CutCase{"AboveU10FFFF", "a\xf4\x90\x80\x80z", 3, "a\xf4\x90"},
        CutCase{"ByteFF", "a\xff\xff", 2, "a\xff"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Utf8Bounded, MarksTheCutAndStaysWithinTheLimit) {
  EXPECT_EQ(utf8Bounded("short", 5), "short");
  EXPECT_EQ(utf8Bounded("caf\xc3\xa9 au lait", 7), "caf...");
  const std::string bounded = utf8Bounded("Error: " + kRun, 64);
  EXPECT_EQ(bounded, "Error: " + std::string(54, '\x80') + "...");
  EXPECT_EQ(utf8Bounded("abcdef", 2), "ab");
}

TEST(Utf8Check, NamesTheFirstOffenceByItsOffset) {
  EXPECT_EQ(checkUtf8Text(""), "");
  EXPECT_EQ(checkUtf8Text("pi-" + kEuro + kGrin), "");
  EXPECT_EQ(checkUtf8Text("pi\xff"), "is not valid UTF-8 at offset 2");
  EXPECT_EQ(checkUtf8Text("p" + kEuro.substr(0, 2)), "is not valid UTF-8 at offset 1");
  EXPECT_EQ(checkUtf8Text(std::string("a\0b", 3)), "holds U+0000 at offset 1");
}

}  // namespace
}  // namespace ostrel
