#include "reporter/topics.h"

#include <string_view>
#include <utility>
#include <vector>

#include "reporter/discovery.h"
#include "reporter/topic_template.h"
#include "session/topic_name.h"

namespace ostrel {

namespace {

constexpr std::string_view kReportVariable = "OSTREL_TOPIC";
constexpr std::string_view kStatusVariable = "OSTREL_STATUS_TOPIC";
constexpr std::string_view kIpv6Variable = "OSTREL_IPV6_TOPIC";
constexpr std::string_view kDiscoveryVariable = "OSTREL_HA_DISCOVERY";

constexpr std::string_view kReserved = "starts with '$', which brokers keep for their own topics";

// A set variable's topic, expanded and checked; the configuration error naming `variable`.
Result<std::string> expandedTopic(std::string_view variable, const std::string& topicTemplate,
                                  std::string_view hostName) {
  auto topic = expandTopicTemplate(topicTemplate, hostName);
  if (!topic) return std::unexpected(configurationError(variable, topic.error().text()));
  if (topic->empty()) {
    return std::unexpected(
        configurationError(variable, "the topic is empty once %h is replaced by OSTREL_HOSTNAME"));
  }
  if (Error refused = mqtt::checkTopicName(*topic); refused.failed()) {
    return std::unexpected(configurationError(variable, refused.text()));
  }
  if (topic->starts_with('$')) {
    return std::unexpected(
        configurationError(variable, std::string("the topic ") + std::string(kReserved)));
  }
  return topic;
}

// The discovery prefix, checked as the one topic level it is.
Error checkDiscoveryPrefix(const std::string& prefix) {
  if (Error refused = mqtt::checkTopicName(prefix); refused.failed()) {
    return configurationError(kDiscoveryVariable, refused.text());
  }
  if (prefix.find('/') != std::string::npos) {
    return configurationError(kDiscoveryVariable,
                              "the prefix holds '/': it is one topic level, as Home Assistant's "
                              "discovery prefix");
  }
  if (prefix.starts_with('$')) {
    return configurationError(kDiscoveryVariable,
                              std::string("the prefix ") + std::string(kReserved));
  }
  return Error();
}

}  // namespace

Result<Topics> resolveTopics(const TopicVariables& variables) {
  Topics topics;
  // A topic each variable set, and the name a clash is told by.
  struct Written {
    std::string_view variable;
    const std::string* topic;
    std::string_view shownAs;
  };
  std::vector<Written> written;

  if (variables.report) {
    auto report = expandedTopic(kReportVariable, *variables.report, variables.hostName);
    if (!report) return std::unexpected(report.error());
    topics.report = std::move(*report);
  } else {
    topics.report = "host/" + variables.hostName;
  }
  written.push_back({kReportVariable, &topics.report,
                     variables.report ? "OSTREL_TOPIC's" : "the report's (host/$OSTREL_HOSTNAME)"});

  // Each of the other topics differs from every one before it.
  const auto add = [&](std::string_view variable, const std::optional<std::string>& value,
                       std::string& into, std::string_view shownAs) -> Error {
    if (!value) return Error();
    auto topic = expandedTopic(variable, *value, variables.hostName);
    if (!topic) return topic.error();
    for (const Written& earlier : written) {
      if (*earlier.topic == *topic) {
        return configurationError(variable, "the same topic as " + std::string(earlier.shownAs) +
                                                ": each topic the host writes must be its own");
      }
    }
    into = std::move(*topic);
    written.push_back({variable, &into, shownAs});
    return Error();
  };
  if (Error refused =
          add(kStatusVariable, variables.status, topics.status, "OSTREL_STATUS_TOPIC's");
      refused.failed()) {
    return std::unexpected(refused);
  }
  if (Error refused = add(kIpv6Variable, variables.ipv6, topics.ipv6, "OSTREL_IPV6_TOPIC's");
      refused.failed()) {
    return std::unexpected(refused);
  }

  if (variables.discoveryPrefix) {
    if (Error refused = checkDiscoveryPrefix(*variables.discoveryPrefix); refused.failed()) {
      return std::unexpected(refused);
    }
    if (topics.status.empty()) {
      return std::unexpected(configurationError(
          kDiscoveryVariable,
          "needs OSTREL_STATUS_TOPIC, which tells Home Assistant whether the host is online"));
    }
    topics.discoveryPrefix = *variables.discoveryPrefix;
    for (const RetainedMessage& config : discoveryConfigs(topics, variables.hostName, "")) {
      for (const Written& earlier : written) {
        if (*earlier.topic == config.topic) {
          return std::unexpected(configurationError(
              earlier.variable, "the same topic as a discovery config of OSTREL_HA_DISCOVERY"));
        }
      }
    }
  }
  return topics;
}

}  // namespace ostrel
