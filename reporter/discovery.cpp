/*
 * Builds the retained discovery configs, one JSON text per sensor. discoveryConfigs decides which
 * sensors exist and sensorConfig assembles each; the ids and the config topic all come from
 * discoveryNodeId, and the inserted values pass through jsonString, so a quote in a host name or
 * topic cannot end a JSON string early.
 */
#include "reporter/discovery.h"

#include "platform/utf8.h"
#include "session/client_id.h"
#include "session/session.h"

namespace ostrel {

namespace {

constexpr std::string_view kNodeIdPrefix = "ostrel";

// One sensor's config: `kind` is the last level before "config" and the unique id's suffix.
RetainedMessage sensorConfig(const Topics& topics, std::string_view hostName,
                             std::string_view version, std::string_view kind, std::string_view name,
                             std::string_view stateTopic) {
  // The node is the device identifier for both sensors, which puts them under one device; the kind
  // keeps their ids apart. "pi.lan" with kind "ip" gives the id "ostrel-pi_2elan_ip" and a topic
  // ending in "/sensor/ostrel-pi_2elan/ip/config".
  const std::string node = discoveryNodeId(hostName);
  const std::string id = node + "_" + std::string(kind);
  std::string json = "{\"name\":" + jsonString(name);
  json += ",\"unique_id\":" + jsonString(id);
  json += ",\"object_id\":" + jsonString(id);
  json += ",\"state_topic\":" + jsonString(stateTopic);
  json += ",\"availability_topic\":" + jsonString(topics.status);
  json += ",\"payload_available\":" + jsonString(kStatusOnline);
  json += ",\"payload_not_available\":" + jsonString(kStatusOffline);
  json += ",\"device\":{\"identifiers\":[" + jsonString(node) + "]";
  json += ",\"name\":" + jsonString(hostName.empty() ? std::string_view(node) : hostName);
  json += ",\"model\":\"ostrel\",\"sw_version\":" + jsonString(version) + "}";
  json += ",\"entity_category\":\"diagnostic\",\"icon\":\"mdi:ip-network\"}";
  return {.topic = topics.discoveryPrefix + "/sensor/" + node + "/" + std::string(kind) + "/config",
          .payload = std::move(json)};
}

}  // namespace

std::string discoveryNodeId(std::string_view hostName) {
  const std::string clientId = clientIdFor(hostName);
  std::string node(kNodeIdPrefix);
  // The identifier must start with kClientIdPrefix, as substr throws when it is shorter. The '-'
  // after the prefix is kept, hence "ostrel-pi".
  for (char c : std::string_view(clientId).substr(kClientIdPrefix.size())) {
    if (c == '.') {
      node += "_2e";
    } else {
      node += c;
    }
  }
  return node;
}

std::string jsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const auto c = decodeUtf8At(text, at);
    if (!c) {
      // Only one byte is skipped, so decoding resumes at the very next one and a well-formed
      // character after a bad byte is kept.
      out += "\\ufffd";
      ++at;
      continue;
    }
    if (c->value == '"' || c->value == '\\') {
      out += '\\';
      out += static_cast<char>(c->value);
    } else if (c->value < 0x20) {
      out += "\\u00";
      out += kHex[c->value >> 4];
      out += kHex[c->value & 0x0f];
    } else {
      out += text.substr(at, c->length);
    }
    at += c->length;
  }
  out += '"';
  return out;
}

std::vector<RetainedMessage> discoveryConfigs(const Topics& topics, std::string_view hostName,
                                              std::string_view version) {
  std::vector<RetainedMessage> configs;
  if (topics.discoveryPrefix.empty()) return configs;
  configs.push_back(sensorConfig(topics, hostName, version, "ip", "IPv4 address", topics.report));
  if (!topics.ipv6.empty()) {
    configs.push_back(sensorConfig(topics, hostName, version, "ipv6", "IPv6 address", topics.ipv6));
  }
  return configs;
}

}  // namespace ostrel
