#pragma once
// Every environment variable the daemon reads, in one table: its name, how its value is read
// and its lines of --help. The environment is read here alone, each variable once, at start-up;
// what the session's settings need of it (brokers, credentials, TLS files, status topic,
// jitter, proxy) is handed to session/environment_settings.h from the values read here.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/error.h"
#include "reporter/topics.h"
#include "session/session_settings.h"

namespace ostrel {

// The settings of the whole daemon, as its variables give them.
struct DaemonSettings {
  std::string hostname;  // OSTREL_HOSTNAME, empty when unset
  // OSTREL_REPORT_ON_CHANGE=1: a report also when the address a report would choose changes,
  // and right after every reconnection.
  bool onChange = false;
  // OSTREL_INTERFACE when set and not empty: only that interface's addresses are considered.
  std::optional<std::string> interface;
  bool logSession = false;  // OSTREL_LOG_SESSION=1
  // systemd's NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID, empty when unset.
  std::string notifySocket;
  std::string watchdogUsec;
  std::string watchdogPid;
  // OSTREL_TOPIC, OSTREL_STATUS_TOPIC, OSTREL_IPV6_TOPIC and OSTREL_HA_DISCOVERY as the
  // environment holds them, then what they resolve to (reporter/topics.h).
  TopicVariables topicVariables;
  Topics topics;
  // The session's settings, the client identifier made from the host name, the status topic
  // from `topics`.
  SessionSettings session;

  // The report's topic: OSTREL_TOPIC expanded, else "host/<hostname>".
  const std::string& reportTopic() const { return topics.report; }
};

struct Variable {
  std::string_view name;
  // Its --help text, lines split by '\n'. Empty: listed with the next variable, whose text
  // serves both ("OSTREL_TLS_CERT, OSTREL_TLS_KEY").
  std::string_view help;
  // Reads the value (std::nullopt when unset) into `settings`, or refuses it with a
  // configuration error that names the variable. Null: the session's settings read it.
  Error (*read)(const std::optional<std::string>& value, DaemonSettings& settings);
};

// The table, in the order of --help.
std::span<const Variable> daemonVariables();

// The longest name an interface can have (IFNAMSIZ less its terminating NUL).
inline constexpr std::size_t kMaxInterfaceName = 15;

// The table's variables as `environment` holds them, each read once, now; every other
// variable is unset in it.
EnvironmentLookup tableValues(const EnvironmentLookup& environment);

// The daemon's settings from `environment`, of which only the table's variables are read, or
// the first configuration error: the session's (session/environment_settings.h), then each
// variable's in table order, then the topics' (resolveTopics, reporter/topics.h). A switch
// (OSTREL_REPORT_ON_CHANGE, OSTREL_LOG_SESSION) is off unset, empty or "0" and on "1", anything
// else refused; an OSTREL_INTERFACE that can never name an interface (longer than 15 bytes, "." or
// "..", or holding '/', ':' or white space, as the kernel refuses) is refused. `builtInBrokers`:
// the brokers without OSTREL_BROKER.
Result<DaemonSettings> readDaemonSettings(const EnvironmentLookup& environment,
                                          std::string_view builtInBrokers);

// The table's variables as --help lists them: "  NAME[, NAME]  text", the text from column 25
// (on a line of its own below a long name), each line ended with '\n'.
std::string variablesHelp();

}  // namespace ostrel
