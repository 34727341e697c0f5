/*
 * Checks a topic name one code point at a time and reports the first that may not be published.
 * The length is checked before any decoding, and the loop stops at the first refusal, so the
 * offset in the error is that of the earliest offender.
 */
#include "session/topic_name.h"

#include <cstdio>
#include <string>

#include "platform/utf8.h"

namespace ostrel::mqtt {

namespace {

bool isControl(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

// U+FDD0 to U+FDEF, and the last two code points of every plane.
bool isNonCharacter(char32_t c) {
  // The mask drops the plane and the lowest bit, so 0x1FFFF and 0x1FFFE both become 0xFFFE.
  return (c >= 0xfdd0 && c <= 0xfdef) || (c & 0xfffe) == 0xfffe;
}

// "000A", "FDD0", "1FFFF": at least four upper-case hex digits, as code points are written.
std::string upperHex(char32_t value) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04X", static_cast<unsigned>(value));
  return digits;
}

}  // namespace

Error checkTopicName(std::string_view topic) {
  if (topic.size() > kMaxStringLength) {
    return Error("topic name too long: " + std::to_string(topic.size()) +
                 " bytes, an MQTT string holds at most 65535");
  }
  for (std::size_t at = 0; at < topic.size();) {
    const auto refused = [at](std::string what, std::string_view after = {}) {
      return Error("topic name " + what + " at offset " + std::to_string(at) + std::string(after));
    };
    const auto c = decodeUtf8At(topic, at);
    if (!c) return refused("is not valid UTF-8");
    // Tested before isControl, which would also match zero and give the other message.
    if (c->value == 0) return refused("contains U+0000");
    if (isControl(c->value))
      return refused("contains the control character U+" + upperHex(c->value));
    if (isNonCharacter(c->value))
      return refused("contains the non-character U+" + upperHex(c->value));
    if (c->value == '+' || c->value == '#') {
      return refused(std::string("contains the wildcard '") + static_cast<char>(c->value) + "'",
                     ", which only a subscription may use");
    }
    // Steps by encoded bytes, not characters: in "é+" the é takes two, so the wildcard is reported
    // at offset 2.
    at += c->length;
  }
  return Error();
}

}  // namespace ostrel::mqtt
