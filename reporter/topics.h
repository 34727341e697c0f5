#pragma once
// The topics a host writes, from its templates (reporter/topic_template.h): the report
// (OSTREL_TOPIC; unset, "host/" and the host's name as today), the status (OSTREL_STATUS_TOPIC),
// the IPv6 report (OSTREL_IPV6_TOPIC) and the Home Assistant discovery prefix
// (OSTREL_HA_DISCOVERY). Each one set is expanded and checked once at start-up, so that a bad
// one ends the daemon before any connection with a configuration error naming its variable.

#include <optional>
#include <string>

#include "platform/error.h"

namespace ostrel {

// The settings as the environment holds them; a variable unset or empty is not set.
struct TopicVariables {
  std::string hostName;                        // OSTREL_HOSTNAME ("" when unset)
  std::optional<std::string> report;           // OSTREL_TOPIC
  std::optional<std::string> status;           // OSTREL_STATUS_TOPIC
  std::optional<std::string> ipv6;             // OSTREL_IPV6_TOPIC
  std::optional<std::string> discoveryPrefix;  // OSTREL_HA_DISCOVERY
};

struct Topics {
  // Always one. Without OSTREL_TOPIC it is "host/<name>" unchecked, as it always was: a
  // broker refuses it at each report then, and the report says why.
  std::string report;
  std::string status{};           // empty: none
  std::string ipv6{};             // empty: no IPv6 report
  std::string discoveryPrefix{};  // empty: no discovery
};

// The topics, or the configuration error (configurationError) of the first variable refused,
// in the order report, status, IPv6, discovery. A set topic is refused when its template does
// not expand, when it expands to nothing, when a broker would refuse it in a PUBLISH
// (mqtt::checkTopicName), when it starts with '$' (brokers keep those topics for themselves,
// and refuse or drop a client's publication there), or when it is the same topic as another
// one the host writes. The status topic is also refused when it is the report topic that
// OSTREL_TOPIC leaves at its default: its will would replace the retained address. The
// discovery prefix must be one topic level (no '/'), not start with '$', and needs a status
// topic (the sensors' availability); its config topics must differ from the others.
Result<Topics> resolveTopics(const TopicVariables& variables);

}  // namespace ostrel
