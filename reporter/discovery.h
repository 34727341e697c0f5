#pragma once
// Home Assistant's MQTT discovery: with a discovery prefix (OSTREL_HA_DISCOVERY), a host
// announces its report as a sensor of a device named after it, retained beside "online" at
// every connection, so that Home Assistant lists it with no configuration of its own:
//   <prefix>/sensor/<node id>/ip/config     the IPv4 report
//   <prefix>/sensor/<node id>/ipv6/config   the IPv6 report, when OSTREL_IPV6_TOPIC is set
// Each config is one JSON object:
//   {"name":"IPv4 address","unique_id":"<node id>_ip","object_id":"<node id>_ip",
//    "state_topic":<report topic>,"availability_topic":<status topic>,
//    "payload_available":"online","payload_not_available":"offline",
//    "device":{"identifiers":["<node id>"],"name":<host name>,"model":"ostrel",
//              "sw_version":<version>},
//    "entity_category":"diagnostic","icon":"mdi:ip-network"}
// ("IPv6 address", "_ipv6" and the IPv6 topic for the second sensor).

#include <string>
#include <string_view>
#include <vector>

#include "reporter/topics.h"
#include "session/session_settings.h"

namespace ostrel {

// The node id of `hostName`: one per host name as the client identifier is, and made of the
// characters Home Assistant allows in it alone, [a-zA-Z0-9_-]. It is the client identifier
// (clientIdFor, session/session.h) with "ostrel" in place of "ostrel-host-client" and every
// '.' written "_2e", as the identifier writes the bytes it escapes ("pi" -> "ostrel-pi",
// "pi.lan" -> "ostrel-pi_2elan", "" -> "ostrel"). The identifier never holds "_2e", so two
// names share a node id only when they share an identifier.
std::string discoveryNodeId(std::string_view hostName);

// `text` as a JSON string, quotes included: '"' and '\' escaped, control characters below
// U+0020 written \u00XX, every byte that is not part of well-formed UTF-8 replaced by U+FFFD,
// everything else as it is.
std::string jsonString(std::string_view text);

// The retained configs for `topics`, the IPv4 sensor first; none without a discovery prefix.
// `hostName` is OSTREL_HOSTNAME as the environment holds it (the device's name; the node id
// when it is empty), `version` the daemon's.
std::vector<RetainedMessage> discoveryConfigs(const Topics& topics, std::string_view hostName,
                                              std::string_view version);

}  // namespace ostrel
