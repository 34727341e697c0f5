#include "reporter/variables.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include "session/environment_settings.h"
#include "session/session.h"

namespace ostrel {

namespace {

// Unset, empty or "0" is off, "1" on; any other value is refused without being repeated.
Result<bool> readSwitch(std::string_view name, const std::optional<std::string>& value) {
  if (!value || value->empty() || *value == "0") return false;
  if (*value == "1") return true;
  return std::unexpected(configurationError(name, "must be 1 (on), or 0 or empty (off)"));
}

// Why `name` can never be an interface's name, or an empty text.
std::string impossibleInterfaceName(const std::string& name) {
  if (name.size() > kMaxInterfaceName) {
    return "longer than the " + std::to_string(kMaxInterfaceName) + " bytes of an interface name";
  }
  if (name == "." || name == "..") return "\"" + name + "\" is no interface name";
  const bool refused = std::ranges::any_of(
      name, [](char c) { return c == '/' || c == ':' || c == ' ' || (c >= '\t' && c <= '\r'); });
  if (refused) return "an interface name holds no '/', ':' or white space";
  return "";
}

Error readHostname(const std::optional<std::string>& value, DaemonSettings& settings) {
  settings.hostname = value.value_or("");
  return Error();
}

Error readOnChange(const std::optional<std::string>& value, DaemonSettings& settings) {
  auto on = readSwitch("OSTREL_REPORT_ON_CHANGE", value);
  if (!on) return on.error();
  settings.onChange = *on;
  // The watch of the host's addresses and links that reports on change make tells the session
  // too.
  settings.session.followNetwork = *on;
  return Error();
}

Error readInterface(const std::optional<std::string>& value, DaemonSettings& settings) {
  if (!value || value->empty()) return Error();
  if (std::string why = impossibleInterfaceName(*value); !why.empty()) {
    return configurationError("OSTREL_INTERFACE", why);
  }
  settings.interface = *value;
  return Error();
}

Error readLogSession(const std::optional<std::string>& value, DaemonSettings& settings) {
  auto on = readSwitch("OSTREL_LOG_SESSION", value);
  if (!on) return on.error();
  settings.logSession = *on;
  return Error();
}

// A topic variable, unset or empty: not set; expanded and checked with the others once all
// are read.
Error readTopicVariable(std::optional<std::string> TopicVariables::*field,
                        const std::optional<std::string>& value, DaemonSettings& settings) {
  settings.topicVariables.*field = value && !value->empty() ? value : std::optional<std::string>();
  return Error();
}

Error readTopic(const std::optional<std::string>& value, DaemonSettings& settings) {
  return readTopicVariable(&TopicVariables::report, value, settings);
}

Error readStatusTopic(const std::optional<std::string>& value, DaemonSettings& settings) {
  return readTopicVariable(&TopicVariables::status, value, settings);
}

Error readIpv6Topic(const std::optional<std::string>& value, DaemonSettings& settings) {
  return readTopicVariable(&TopicVariables::ipv6, value, settings);
}

Error readDiscovery(const std::optional<std::string>& value, DaemonSettings& settings) {
  return readTopicVariable(&TopicVariables::discoveryPrefix, value, settings);
}

Error readNotifySocket(const std::optional<std::string>& value, DaemonSettings& settings) {
  settings.notifySocket = value.value_or("");
  return Error();
}

Error readWatchdogUsec(const std::optional<std::string>& value, DaemonSettings& settings) {
  settings.watchdogUsec = value.value_or("");
  return Error();
}

Error readWatchdogPid(const std::optional<std::string>& value, DaemonSettings& settings) {
  settings.watchdogPid = value.value_or("");
  return Error();
}

constexpr std::array kVariables{
    Variable{"OSTREL_HOSTNAME", "the name in the topic (unset or empty: host/)", readHostname},
    Variable{"OSTREL_BROKER",
             "broker URLs, comma-separated, in order of preference:\n"
             "scheme://[user[:password]@]host[:port], the scheme tcp or\n"
             "mqtt (port 1883), ssl, tls or mqtts (TLS, port 8883);\n"
             "/ ? # @ : , % in user and password percent-encoded",
             nullptr},
    Variable{"OSTREL_USERNAME", "the MQTT user name", nullptr},
    Variable{"OSTREL_PASSWORD",
             "its password; systemd's credential mqtt-password\n"
             "($CREDENTIALS_DIRECTORY/mqtt-password) takes precedence",
             nullptr},
    Variable{"CREDENTIALS_DIRECTORY", "systemd: where the credential mqtt-password is", nullptr},
    Variable{"OSTREL_TLS_CA", "PEM file or directory of CAs to trust (default: the system's)",
             nullptr},
    Variable{"OSTREL_TLS_CERT", "", nullptr},
    Variable{"OSTREL_TLS_KEY", "a client certificate and its key (PEM), both or neither", nullptr},
    Variable{"OSTREL_TOPIC", "the report's topic (unset or empty: host/$OSTREL_HOSTNAME)",
             readTopic},
    Variable{"OSTREL_STATUS_TOPIC",
             "a topic for \"online\" at every connection and the will\n"
             "\"offline\" (retained; unset or empty: none)",
             readStatusTopic},
    Variable{"OSTREL_IPV6_TOPIC",
             "a topic for the host's preferred global IPv6 address,\n"
             "reported after each IPv4 report (unset or empty: none);\n"
             "in the three topics %h stands for OSTREL_HOSTNAME and %%\n"
             "for %: OSTREL_STATUS_TOPIC=fleet/%h/status",
             readIpv6Topic},
    Variable{"OSTREL_HA_DISCOVERY",
             "a Home Assistant discovery prefix (homeassistant): the\n"
             "reports announced as sensors; needs OSTREL_STATUS_TOPIC",
             readDiscovery},
    Variable{"OSTREL_LOG_SESSION",
             "1: log each loss of the session, failed reconnection try\n"
             "and reconnection (unset, empty or 0: not)",
             readLogSession},
    Variable{"OSTREL_RECONNECT_JITTER",
             "on (or 1: 0.5) or a share from 0 to 1: each pause before a\n"
             "reconnection drawn at random from the last share of it\n"
             "(unset: exact pauses); for many hosts on one TLS broker",
             nullptr},
    Variable{"OSTREL_RECONNECT_MAX",
             "the longest pause before a reconnection, 1 to 600 s\n"
             "(unset: 600); set, a connection up for a keep-alive\n"
             "interval starts the next loss's back-off afresh",
             nullptr},
    Variable{"all_proxy", "", nullptr},
    Variable{"ALL_PROXY", "a SOCKS5 proxy: socks5://[user[:password]@]host[:port]", nullptr},
    Variable{"NO_PROXY", "", nullptr},
    Variable{"no_proxy", "hosts, *.domain zones and networks reached without it", nullptr},
    Variable{"OSTREL_REPORT_ON_CHANGE",
             "1: also report within a second of an address change and\n"
             "after every reconnection, and a try at once when the\n"
             "connection's address goes or a link comes back (unset,\n"
             "empty or 0: ticks alone)",
             readOnChange},
    Variable{"OSTREL_INTERFACE", "consider this interface's addresses alone (unset: all)",
             readInterface},
    Variable{"NOTIFY_SOCKET",
             "systemd: READY=1 once connected, STATUS= per report;\n"
             "for a list, EXTEND_TIMEOUT_USEC= before each first try",
             readNotifySocket},
    Variable{"WATCHDOG_USEC", "", readWatchdogUsec},
    Variable{"WATCHDOG_PID", "systemd: WATCHDOG=1 at every report", readWatchdogPid},
};

// Where the help texts start.
constexpr std::size_t kHelpColumn = 25;

}  // namespace

std::span<const Variable> daemonVariables() {
  return kVariables;
}

EnvironmentLookup tableValues(const EnvironmentLookup& environment) {
  auto values = std::make_shared<std::map<std::string, std::optional<std::string>, std::less<>>>();
  for (const Variable& variable : kVariables) {
    (*values)[std::string(variable.name)] = environment(variable.name);
  }
  return [values = std::move(values)](std::string_view name) {
    const auto found = values->find(name);
    return found != values->end() ? found->second : std::nullopt;
  };
}

Result<DaemonSettings> readDaemonSettings(const EnvironmentLookup& environment,
                                          std::string_view builtInBrokers) {
  const EnvironmentLookup values = tableValues(environment);
  DaemonSettings settings;
  auto session = settingsFromEnvironment(values, builtInBrokers);
  if (!session) return std::unexpected(session.error());
  settings.session = std::move(*session);
  for (const Variable& variable : kVariables) {
    if (variable.read == nullptr) continue;
    if (Error refused = variable.read(values(variable.name), settings); refused.failed()) {
      return std::unexpected(refused);
    }
  }
  settings.topicVariables.hostName = settings.hostname;
  auto topics = resolveTopics(settings.topicVariables);
  if (!topics) return std::unexpected(topics.error());
  settings.topics = std::move(*topics);
  settings.session.statusTopic = settings.topics.status;
  settings.session.clientId = clientIdFor(settings.hostname);
  return settings;
}

std::string variablesHelp() {
  std::string text;
  std::string names;
  for (const Variable& variable : kVariables) {
    if (!names.empty()) names += ", ";
    names += variable.name;
    if (variable.help.empty()) continue;
    std::string line = "  " + names;
    names.clear();
    if (line.size() + 1 > kHelpColumn) {
      text += line + "\n";
      line.clear();
    }
    std::string_view help = variable.help;
    for (;;) {
      line.resize(kHelpColumn, ' ');
      const std::size_t end = help.find('\n');
      line += help.substr(0, end);
      text += line + "\n";
      if (end == std::string_view::npos) break;
      help.remove_prefix(end + 1);
      line.clear();
    }
  }
  return text;
}

}  // namespace ostrel
