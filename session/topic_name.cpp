#include "session/topic_name.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace ostrel::mqtt {

namespace {

struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
};

// The code point that starts at `at`, or nullopt for a byte sequence that is not well-formed
// UTF-8: a stray continuation byte, a sequence cut short, an overlong form, a surrogate, or a
// value above U+10FFFF.
std::optional<CodePoint> decodeAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return CodePoint{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;
  if ((lead & 0xe0) == 0xc0) {
    length = 2, value = lead & 0x1f, smallest = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, value = lead & 0x0f, smallest = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i) & 0x3f);
  }
  if (value < smallest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
    return std::nullopt;
  }
  return CodePoint{value, length};
}

bool isControl(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

// U+FDD0 to U+FDEF, and the last two code points of every plane.
bool isNonCharacter(char32_t c) {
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
    const auto c = decodeAt(topic, at);
    if (!c) return refused("is not valid UTF-8");
    if (c->value == 0) return refused("contains U+0000");
    if (isControl(c->value))
      return refused("contains the control character U+" + upperHex(c->value));
    if (isNonCharacter(c->value))
      return refused("contains the non-character U+" + upperHex(c->value));
    if (c->value == '+' || c->value == '#') {
      return refused(std::string("contains the wildcard '") + static_cast<char>(c->value) + "'",
                     ", which only a subscription may use");
    }
    at += c->length;
  }
  return Error();
}

}  // namespace ostrel::mqtt
