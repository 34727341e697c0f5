#pragma once
// Reading UTF-8 as MQTT 3.1.1 takes it in its strings: well-formed sequences only.

#include <cstddef>
#include <optional>
#include <string_view>

namespace ostrel::mqtt {

struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;  // in bytes
};

// The code point that starts at byte `at` of `text` (at < text.size()), or nullopt for a byte
// sequence that is not well-formed UTF-8: a stray continuation byte, a sequence cut short, an
// overlong form, a surrogate, or a value above U+10FFFF.
std::optional<CodePoint> decodeUtf8At(std::string_view text, std::size_t at);

// Empty when `text` is well-formed UTF-8 without U+0000, as an MQTT user name must be;
// otherwise "is not valid UTF-8 at offset <i>" or "holds U+0000 at offset <i>", the offset
// counted in bytes from 0. The text itself is not quoted.
std::string checkMqttText(std::string_view text);

}  // namespace ostrel::mqtt
