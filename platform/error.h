#pragma once
// Errors travel as values: a text, empty on success, and the kind of failure beside it, so
// that callers decide on the kind and never by reading the text.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel {

enum class ErrorKind {
  kOther,
  kClosed,         // the socket had been closed by this process
  kEndOfStream,    // the peer ended the stream before the bytes asked for
  kTimeout,        // a deadline or time limit passed
  kTorn,           // an earlier write on the stream was cut short: the stream has lost its framing
  kReset,          // the peer reset a plain TCP connection while it was read
  kConfiguration,  // a setting is refused: the text is "<setting>: <reason>" (configurationError)
  kNoAnswer,       // the peer ended or reset the connection before it sent a single byte
  kWrongProtocol,  // the peer's bytes are of another protocol than the one spoken to it
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kOther)
      : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  bool failed() const { return !text_.empty(); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kOther;
};

template <class T>
using Result = std::expected<T, Error>;

// A setting refused before any connection: `setting` names it as the user sets it (a variable,
// "credential mqtt-password", "the built-in broker list"), `reason` says why, never with a
// secret in it. The daemon ends with "Error in configuration: <setting>: <reason>".
inline Error configurationError(std::string_view setting, std::string_view reason) {
  std::string text(setting);
  text += ": ";
  text += reason;
  return Error(std::move(text), ErrorKind::kConfiguration);
}

}  // namespace ostrel
