#pragma once
// Cutting a text short for a line of bounded length without splitting a UTF-8 sequence.

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel {

// `text` when it holds at most `limit` bytes; else its longest start of at most `limit` bytes
// that ends before a sequence, never inside one (bytes that are no UTF-8 count as sequences of
// their own).
std::string_view utf8Prefix(std::string_view text, std::size_t limit);

// `text` when it holds at most `limit` bytes; else its start cut as utf8Prefix does, followed by
// "...", `limit` bytes at most in all.
std::string utf8Bounded(std::string_view text, std::size_t limit);

}  // namespace ostrel
