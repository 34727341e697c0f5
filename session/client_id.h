#pragma once
// The MQTT client identifier of a host: one per host name, so that hosts that report to one
// broker each keep a session of their own (a broker drops the older session when a second
// client connects with the same identifier).

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel {

// The identifier of a host without a name: also the start of every other identifier, so that
// broker rules keyed on it (mosquitto's clientid_prefixes) hold for every host.
inline constexpr std::string_view kClientIdPrefix = "ostrel-host-client";
// No identifier is longer: brokers that limit identifiers allow at least this many bytes
// (VerneMQ 100 by default, AWS IoT 128, mosquitto and most others 65,535).
inline constexpr std::size_t kMaxClientIdLength = 64;

// The identifier for `hostName` (OSTREL_HOSTNAME as the environment holds it), a function of
// the name alone:
//   ""                        -> "ostrel-host-client"
//   name of letters, digits, '-' and '.' -> "ostrel-host-client-<name>"
//   any other name: every other byte is written as '_' and two lower-case hex digits
//     ("rack/node-3" -> "ostrel-host-client-rack_2fnode-3")
//   when that comes out longer than 64 bytes: its first 27 bytes (never cutting an escape),
//     then "_h" and the 16 hex digits of the name's 64-bit FNV-1a hash
// Identifiers are made of letters, digits, '-', '.' and '_' only. The escaped form of a name is
// unique to it ('_' always stands for an escape, and every '_' of an escape is followed by two
// hex digits), and the hashed form, which holds "_h", is never an escaped one; two long names
// share an identifier only if their 64-bit hashes collide.
std::string clientIdFor(std::string_view hostName);

}  // namespace ostrel
