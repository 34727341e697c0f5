#pragma once
// The limits of the client identifiers that clientIdFor (session.h) makes.

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel {

// The identifier of a host without a name: also the start of every other identifier sent at
// MQTT 3.1.1, so that broker rules keyed on it (mosquitto's clientid_prefixes) hold for every
// host there. Every identifier, at either level, starts with "ostrel-".
inline constexpr std::string_view kClientIdPrefix = "ostrel-host-client";
// No identifier is longer: brokers that limit identifiers allow at least this many bytes
// (VerneMQ 100 by default, AWS IoT 128, mosquitto and most others 65,535).
inline constexpr std::size_t kMaxClientIdLength = 64;

// MQTT 3.1 takes identifiers of 1 to 23 bytes, and brokers that keep its rule refuse longer
// ones at that level.
inline constexpr std::size_t kMaxLevel31ClientIdLength = 23;
// What a level-3 identifier over 23 bytes starts with: unlike every other one, it holds no
// "-host-client", so the two forms never meet.
inline constexpr std::string_view kLevel31ClientIdPrefix = "ostrel-";

// The identifier sent at MQTT 3.1 for `clientId`, the one clientIdFor made: `clientId` itself
// when it fits 23 bytes, else "ostrel-" and the 16 hex digits of the 64-bit FNV-1a hash of
// `clientId`, 23 bytes. The same for a host on every connection, and distinct for distinct
// identifiers unless their hashes collide.
std::string level31ClientId(std::string_view clientId);

}  // namespace ostrel
