#pragma once
// What a broker accepts as the topic name of a PUBLISH: an MQTT string of well-formed UTF-8
// without U+0000, without the characters brokers refuse in one (control characters and
// non-characters: mosquitto closes the connection as "malformed packet"), and without the
// wildcards '+' and '#', which belong to subscriptions only.

#include <cstddef>
#include <string_view>

#include "platform/error.h"

namespace ostrel::mqtt {

// The longest text an MQTT string (two-byte length prefix) can carry.
inline constexpr std::size_t kMaxStringLength = 65'535;

// Empty when `topic` may be published; otherwise why not, with the offset (counted in bytes
// from 0) of the first offending byte:
//   "topic name too long: <n> bytes, an MQTT string holds at most 65535"
//   "topic name is not valid UTF-8 at offset <i>"
//   "topic name contains U+0000 at offset <i>"
//   "topic name contains the control character U+<hex> at offset <i>"
//   "topic name contains the non-character U+<hex> at offset <i>"
//   "topic name contains the wildcard '+' at offset <i>, which only a subscription may use"
//   "topic name contains the wildcard '#' at offset <i>, which only a subscription may use"
Error checkTopicName(std::string_view topic);

}  // namespace ostrel::mqtt
