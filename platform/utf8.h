#pragma once
// Reading UTF-8: one sequence at a time, a whole text's check, and cutting a text short for a
// line of bounded length without splitting a sequence.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;  // in bytes
};

// The code point that starts at byte `at` of `text` (at < text.size()), or nullopt for a byte
// sequence that is not well-formed UTF-8: a stray continuation byte, a sequence cut short, an
// overlong form, a surrogate, or a value above U+10FFFF.
std::optional<CodePoint> decodeUtf8At(std::string_view text, std::size_t at);

// Empty when `text` is well-formed UTF-8 without U+0000; otherwise "is not valid UTF-8 at
// offset <i>" or "holds U+0000 at offset <i>", the offset counted in bytes from 0. The text
// itself is not quoted.
std::string checkUtf8Text(std::string_view text);

// `text` when it holds at most `limit` bytes; else its longest start of at most `limit` bytes
// that does not end inside a well-formed sequence. Bytes that are no UTF-8 (a stray
// continuation byte, a sequence cut short in `text` itself) count as sequences of their own.
std::string_view utf8Prefix(std::string_view text, std::size_t limit);

// `text` when it holds at most `limit` bytes; else its start cut as utf8Prefix does, followed by
// "...", `limit` bytes at most in all.
std::string utf8Bounded(std::string_view text, std::size_t limit);

}  // namespace ostrel
