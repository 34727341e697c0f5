#include "reporter/topic_template.h"

#include "platform/utf8.h"

namespace ostrel {

namespace {

// The '%' at `at` and the character after it, quoted as they are when that character is a
// printable one; else the '%' quoted and the byte after it in hex, so that the text stays
// one line of UTF-8.
std::string shownSequence(std::string_view text, std::size_t at) {
  const auto next = decodeUtf8At(text, at + 1);
  if (next && next->value > 0x20 && next->value != 0x7f &&
      !(next->value >= 0x80 && next->value <= 0x9f)) {
    std::string shown = "\"";
    shown.append(text.substr(at, 1 + next->length));
    shown += '"';
    return shown;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(text[at + 1]);
  std::string shown = "\"%\" followed by the byte 0x";
  shown += kHex[byte >> 4];
  shown += kHex[byte & 0x0f];
  return shown;
}

}  // namespace

Result<std::string> expandTopicTemplate(std::string_view topicTemplate, std::string_view hostName) {
  std::string out;
  out.reserve(topicTemplate.size());
  for (std::size_t at = 0; at < topicTemplate.size(); ++at) {
    const char c = topicTemplate[at];
    if (c != '%') {
      out += c;
      continue;
    }
    if (at + 1 == topicTemplate.size())
      return std::unexpected(Error("a lone '%' at the end: write %% for %"));
    const char next = topicTemplate[at + 1];
    if (next == 'h') {
      out += hostName;
    } else if (next == '%') {
      out += '%';
    } else {
      return std::unexpected(Error("unknown sequence " + shownSequence(topicTemplate, at) +
                                   " at offset " + std::to_string(at) +
                                   ": write %h for the host name, %% for %"));
    }
    ++at;
  }
  return out;
}

}  // namespace ostrel
