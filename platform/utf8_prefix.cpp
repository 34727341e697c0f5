#include "platform/utf8_prefix.h"

namespace ostrel {

std::string_view utf8Prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  // Back over continuation bytes (10xxxxxx) to the start of the sequence cut through.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string utf8Bounded(std::string_view text, std::size_t limit) {
  constexpr std::string_view kCutMark = "...";
  if (text.size() <= limit) return std::string(text);
  return std::string(utf8Prefix(text, limit - kCutMark.size())) + std::string(kCutMark);
}

}  // namespace ostrel
