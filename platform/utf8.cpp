#include "platform/utf8.h"

#include <cstdint>

namespace ostrel {

namespace {

bool isContinuation(char c) {
  return (static_cast<std::uint8_t>(c) & 0xc0) == 0x80;
}

}  // namespace

std::optional<CodePoint> decodeUtf8At(std::string_view text, std::size_t at) {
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
    if (!isContinuation(text[at + i])) return std::nullopt;
    value = (value << 6) | (byte(i) & 0x3f);
  }
  if (value < smallest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
    return std::nullopt;
  }
  return CodePoint{value, length};
}

std::string checkUtf8Text(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto c = decodeUtf8At(text, at);
    if (!c) return "is not valid UTF-8 at offset " + std::to_string(at);
    if (c->value == 0) return "holds U+0000 at offset " + std::to_string(at);
    at += c->length;
  }
  return {};
}

std::string_view utf8Prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // A sequence is at most 4 bytes long, so only one that starts in the last 3 bytes before the
  // cut can reach over it, and its lead is the last byte there that is no continuation byte.
  // Continuation bytes before it that belong to no sequence stand for themselves and are kept.
  for (std::size_t lead = limit; lead > 0 && limit - lead < 3;) {
    --lead;
    if (isContinuation(text[lead])) continue;
    const auto sequence = decodeUtf8At(text, lead);
    if (sequence && lead + sequence->length > limit) return text.substr(0, lead);
    break;
  }
  return text.substr(0, limit);
}

std::string utf8Bounded(std::string_view text, std::size_t limit) {
  constexpr std::string_view kCutMark = "...";
  if (text.size() <= limit) return std::string(text);
  if (limit < kCutMark.size()) return std::string(utf8Prefix(text, limit));
  return std::string(utf8Prefix(text, limit - kCutMark.size())) + std::string(kCutMark);
}

}  // namespace ostrel
