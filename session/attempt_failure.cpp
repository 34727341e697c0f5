#include "session/attempt_failure.h"

#include <string>
#include <string_view>

#include "platform/utf8.h"
#include "session/broker_list.h"

namespace ostrel {

Error attemptFailure(std::span<const Url> brokers, std::span<const Error> failures) {
  if (brokers.size() == 1) {
    return Error(utf8Bounded(failures[0].text(), kAttemptFailureLimit), failures[0].kind());
  }
  std::string text;
  for (std::size_t i = 0; i < brokers.size(); ++i) {
    if (i > 0) text += "; ";
    text += utf8Bounded(brokerText(brokers[i]) + ": " + failures[i].text(), kBrokerFailureLimit);
  }
  return Error(utf8Bounded(text, kAttemptFailureLimit));
}

}  // namespace ostrel
