#pragma once
// The error of an establishment attempt that no broker accepted, as the connect completion, and
// from there the daemon's fatal line, shows it. With one broker it is that broker's failure as
// it is; with a list, each broker's failure after its URL (password masked), in list order, on
// one line:
//   "<url>: <failure>; <url>: <failure>"
// Both are bounded, so that a broker with a huge host name cannot make a huge line: a broker's
// part of a list at kBrokerFailureLimit bytes, the whole text at kAttemptFailureLimit, each cut
// short on a UTF-8 boundary and marked with "...".

#include <cstddef>
#include <span>

#include "platform/error.h"
#include "platform/url.h"

namespace ostrel {

inline constexpr std::size_t kBrokerFailureLimit = 512;
inline constexpr std::size_t kAttemptFailureLimit = 4096;

// `failures` holds one error per broker of `brokers` (not empty), in the same order.
Error attemptFailure(std::span<const Url> brokers, std::span<const Error> failures);

}  // namespace ostrel
