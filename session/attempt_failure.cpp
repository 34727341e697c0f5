#include "session/attempt_failure.h"

#include <string>
#include <string_view>

#include "platform/utf8_prefix.h"
#include "session/broker_list.h"

namespace ostrel {

namespace {

constexpr std::string_view kCutMark = "...";

// `text`, or its start of at most `limit` bytes with the mark after it.
std::string bounded(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(utf8Prefix(text, limit - kCutMark.size())) + std::string(kCutMark);
}

}  // namespace

Error attemptFailure(std::span<const Url> brokers, std::span<const Error> failures) {
  if (brokers.size() == 1) {
    return Error(bounded(failures[0].text(), kAttemptFailureLimit), failures[0].kind());
  }
  std::string text;
  for (std::size_t i = 0; i < brokers.size(); ++i) {
    if (i > 0) text += "; ";
    text += bounded(brokerText(brokers[i]) + ": " + failures[i].text(), kBrokerFailureLimit);
  }
  return Error(bounded(text, kAttemptFailureLimit));
}

}  // namespace ostrel
