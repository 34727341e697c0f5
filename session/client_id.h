#pragma once
// The limits of the client identifiers that clientIdFor (session.h) makes.

#include <cstddef>
#include <string_view>

namespace ostrel {

// The identifier of a host without a name: also the start of every other identifier, so that
// broker rules keyed on it (mosquitto's clientid_prefixes) hold for every host.
inline constexpr std::string_view kClientIdPrefix = "ostrel-host-client";
// No identifier is longer: brokers that limit identifiers allow at least this many bytes
// (VerneMQ 100 by default, AWS IoT 128, mosquitto and most others 65,535).
inline constexpr std::size_t kMaxClientIdLength = 64;

}  // namespace ostrel
