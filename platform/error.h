#pragma once
// Errors travel as values: a text, empty on success.

#include <expected>
#include <string>
#include <utility>

namespace ostrel {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  bool failed() const { return !text_.empty(); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace ostrel
