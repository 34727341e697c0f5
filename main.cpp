// ostrel: reports the host's IPv4 address to an MQTT broker, once a minute, for ever.
//
// Start-up reads OSTREL_HOSTNAME and the session's configuration (brokers, credentials, TLS
// files: session/environment_settings.h), opens the broker session and waits until it is
// established. A configuration error ends the process before any connection is opened, a
// failed first connection after it, each with one fatal line and status 1: "Error in
// configuration: <setting>: <reason>" or "Error connecting to MQTT broker: <reason>". From then
// on the main thread runs the report cycle: one report at once, then one at every 60 s tick;
// with OSTREL_REPORT_ON_CHANGE=1 also one when the address changes and one after every
// reconnection, all waited for in one poll.
// Under systemd (NOTIFY_SOCKET) it says when it is connected, how each report ended and what
// became of the session (reporter/session_status.h), which OSTREL_LOG_SESSION=1 logs too,
// and, for a list of brokers, that start-up goes on as each try of the first connection
// starts.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/address_notifications.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/error.h"
#include "platform/ip_address.h"
#include "platform/log.h"
#include "platform/netlink.h"
#include "platform/process_setup.h"
#include "platform/report_variables.h"
#include "platform/service_notify.h"
#include "platform/switch_variable.h"
#include "platform/ticker.h"
#include "platform/utf8_prefix.h"
#include "platform/wakeup.h"
#include "reporter/discovery.h"
#include "reporter/session_status.h"
#include "reporter/topics.h"
#include "session/broker_list.h"
#include "session/environment_settings.h"
#include "session/session.h"

#ifndef OSTREL_BROKER_ADDRESS
#define OSTREL_BROKER_ADDRESS "tcp://localhost:1883"
#endif
#ifndef OSTREL_VERSION
#define OSTREL_VERSION "unknown"
#endif

namespace {

using ostrel::Error;

constexpr std::string_view kBrokerAddress = OSTREL_BROKER_ADDRESS;
// How the client identifier is made, as --version tells it.
constexpr std::string_view kClientIdRule =
    "ostrel-host-client-<OSTREL_HOSTNAME, escaped> (ostrel-host-client without a name)";
constexpr auto kReportPeriod = std::chrono::seconds(60);
// The least time between two reports made for a change of the address.
constexpr auto kChangeReportSpacing = std::chrono::seconds(1);
// Added to a try's longest time when the service manager is told start-up goes on: room for a
// loaded machine between the tries, and after the last one for the exit or READY=1.
constexpr auto kStartMargin = std::chrono::seconds(10);

bool isLoopback(const ostrel::Ip16& address) {
  if (auto v4 = ostrel::ipv4Form(address)) return (*v4)[0] == 127;
  constexpr ostrel::Ip16 kIpv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address == kIpv6Loopback;
}

// The text of the first listed address that is not loopback and has an IPv4 form: of every
// interface, or of the one named `interface` alone.
std::pair<std::string, Error> getLocalIP(const std::optional<std::string>& interface = {}) {
  std::vector<ostrel::ListedAddress> addresses;
  if (interface) {
    auto listed = ostrel::listAddressesOf(*interface);
    if (!listed) return {"", listed.error()};
    if (!*listed) return {"", Error("no interface named " + *interface)};
    addresses = std::move(**listed);
  } else {
    auto listed = ostrel::listInterfaceAddresses();
    if (!listed) return {"", listed.error()};
    addresses = std::move(*listed);
  }
  for (const auto& entry : addresses) {
    if (isLoopback(entry.address)) continue;
    auto v4 = ostrel::ipv4Form(entry.address);
    if (!v4) continue;
    return {ostrel::ipv4Text(*v4), Error{}};
  }
  return {"", Error(interface ? "no IP address found on " + *interface : "no IP address found")};
}

// The two log lines of a report, and the address `chosen` (getLocalIP's outcome) published
// retained at QoS 0 in between; the address that went out in `published`. Returns the second
// line's message, the report's outcome.
std::string publishChosen(ostrel::Session& session, const std::string& topic,
                          const std::pair<std::string, Error>& chosen,
                          std::string* published = nullptr) {
  std::string outcome;
  if (const auto& [address, error] = chosen; error.failed()) {
    outcome = "Error getting IP address: " + error.text();
  } else {
    auto completion = session.publish(topic, 0, true, address);
    completion->wait();
    auto failure = completion->error();
    outcome = failure.failed() ? "Error publishing IP address: " + failure.text()
                               : "Published IP address: " + address;
    if (!failure.failed() && published != nullptr) *published = address;
  }
  ostrel::logLine(outcome + "\n");
  return outcome;
}

// One report: two log lines, and the address published retained at QoS 0 in between. Returns
// the second line's message, the report's outcome.
std::string publishIp(ostrel::Session& session, const std::string& topic,
                      const std::optional<std::string>& interface = {},
                      std::string* published = nullptr) {
  ostrel::logLine("Publishing IP");
  return publishChosen(session, topic, getLocalIP(interface), published);
}

// The reports of the cycle, and the address the last one that went out published.
class Reporter {
 public:
  Reporter(ostrel::Session& session, std::string topic, std::optional<std::string> interface,
           ostrel::SessionStatus& status)
      : session_(session),
        topic_(std::move(topic)),
        interface_(std::move(interface)),
        status_(status) {}

  // A report whatever the address: the first, a tick's, a reconnection's.
  void report() { status_.reported(publishIp(session_, topic_, interface_, &published_)); }

  // A report when the address chosen now is usable and differs from the one last published;
  // true when one was made. No usable address waits for the next tick.
  bool reportIfChanged() {
    auto chosen = getLocalIP(interface_);
    if (chosen.second.failed() || chosen.first == published_) return false;
    ostrel::logLine("Publishing IP");
    status_.reported(publishChosen(session_, topic_, chosen, &published_));
    return true;
  }

 private:
  ostrel::Session& session_;
  const std::string topic_;
  const std::optional<std::string> interface_;
  ostrel::SessionStatus& status_;
  std::string published_;
};

// The cycle with OSTREL_REPORT_ON_CHANGE=1, after the first report. One poll waits for the next
// tick, the address notifications and the session's word of a reconnection, so that nothing
// wakes the thread while nothing happens. A notification means "look again": the address is
// listed and reported when it differs from the one last published, at most once every
// kChangeReportSpacing; a notification within that spacing is looked at when it has passed, so
// the last state is always reported. Ticks stay on their grid whatever comes between them.
[[noreturn]] void reportOnChange(Reporter& reporter, ostrel::Ticker& ticker,
                                 ostrel::AddressNotifications& notifications,
                                 ostrel::WakeUp& reconnected) {
  using ostrel::Clock;
  bool watching = true;    // the notifications are read
  bool lookAgain = false;  // a notification has come since the last look
  std::optional<Clock::time_point> lastChangeReport;
  for (;;) {
    // A look that waits has had a change report within the spacing.
    const Clock::time_point deadline =
        lookAgain ? std::min(ticker.due(), *lastChangeReport + kChangeReportSpacing) : ticker.due();
    pollfd watched[2] = {{reconnected.descriptor(), POLLIN, 0},
                         {notifications.descriptor(), POLLIN, 0}};
    const int ready = ::poll(watched, watching ? 2 : 1, ostrel::pollTimeout(deadline));
    // A poll that failed (EINTR) shows nothing ready: the times are looked at all the same.
    const Clock::time_point now = Clock::now();

    bool reconnection = false;
    if (ready > 0 && watched[0].revents != 0) {
      reconnected.drain();
      reconnection = true;
    }
    if (ready > 0 && watching && watched[1].revents != 0) {
      if (auto taken = notifications.takePending(); !taken) {
        // Never seen to happen: the ticks go on without the notifications.
        ostrel::logLine("Error watching address changes: " + taken.error().text() + "\n");
        watching = false;
      } else {
        lookAgain = lookAgain || *taken;
      }
    }

    if (ticker.takeIfWaiting(now) || reconnection) {
      reporter.report();
      lookAgain = false;
    } else if (lookAgain &&
               (!lastChangeReport || now >= *lastChangeReport + kChangeReportSpacing)) {
      lookAgain = false;
      if (reporter.reportIfChanged()) lastChangeReport = Clock::now();
    }
  }
}

// The longest reason a configuration error's fatal line gives.
constexpr std::size_t kFatalReasonLimit = 4096;

// The fatal line's message for an error that ends start-up: a configuration error (anything
// found before the first connection) says so and names the setting; any other is the first
// connection's failure.
std::string fatalMessage(const Error& error) {
  if (error.kind() != ostrel::ErrorKind::kConfiguration) {
    return "Error connecting to MQTT broker: " + error.text();
  }
  // A setting's value may be huge (a host name of 100 kB): the line stays as short as a failed
  // connection's.
  return "Error in configuration: " + ostrel::utf8Bounded(error.text(), kFatalReasonLimit);
}

// "broker: <url>" or "brokers: <url>, <url>": the brokers the daemon would use, passwords
// masked; the configuration error, when OSTREL_BROKER does not parse.
std::string configuredBrokersText() {
  const auto brokers = ostrel::configuredBrokers(ostrel::processEnvironment(), kBrokerAddress);
  if (!brokers) return "broker: none (" + brokers.error().text() + ")";
  std::string text = brokers->size() == 1 ? "broker: " : "brokers: ";
  for (std::size_t i = 0; i < brokers->size(); ++i) {
    if (i > 0) text += ", ";
    text += ostrel::brokerText((*brokers)[i]);
  }
  return text;
}

// The command line: none runs the daemon; "--version" or "--help" (also "-h") prints to standard
// output and ends with status 0; anything else ends with one line on standard error and status 2.
// The exit status, or nothing when the daemon is to run.
std::optional<int> commandLineExit(int argc, char** argv, bool& forget) {
  if (argc <= 1) return std::nullopt;
  const std::string_view option = argv[1];
  if (argc == 2 && option == "--forget") {
    forget = true;
    return std::nullopt;
  }
  const std::string broker(kBrokerAddress);
  if (argc == 2 && option == "--version") {
    const std::string brokers = configuredBrokersText();
    std::printf("ostrel %s, %s, client id: %.*s\n", OSTREL_VERSION, brokers.c_str(),
                static_cast<int>(kClientIdRule.size()), kClientIdRule.data());
    return 0;
  }
  const bool help = option == "--help" || option == "-h";
  if (argc == 2 && help) {
    std::printf(
        "Usage: ostrel [--help | --version | --forget]\n"
        "Reports this host's IPv4 address to the MQTT broker %s\n"
        "(or the brokers OSTREL_BROKER names) once a minute, retained, on the topic\n"
        "host/$OSTREL_HOSTNAME. Run without arguments, as a daemon; it logs to standard\n"
        "error.\n"
        "\n"
        "Environment:\n"
        "  OSTREL_HOSTNAME        the name in the topic (unset or empty: host/)\n"
        "  OSTREL_BROKER          broker URLs, comma-separated, in order of preference:\n"
        "                         scheme://[user[:password]@]host[:port], the scheme tcp or\n"
        "                         mqtt (port 1883), ssl, tls or mqtts (TLS, port 8883);\n"
        "                         / ? # @ : , %% in user and password percent-encoded\n"
        "  OSTREL_USERNAME        the MQTT user name\n"
        "  OSTREL_PASSWORD        its password; systemd's credential mqtt-password\n"
        "                         ($CREDENTIALS_DIRECTORY/mqtt-password) takes precedence\n"
        "  OSTREL_TLS_CA          PEM file or directory of CAs to trust (default: the system's)\n"
        "  OSTREL_TLS_CERT, OSTREL_TLS_KEY\n"
        "                         a client certificate and its key (PEM), both or neither\n"
        "  OSTREL_TOPIC           the report's topic (unset or empty: host/$OSTREL_HOSTNAME)\n"
        "  OSTREL_STATUS_TOPIC    a topic for \"online\" at every connection and the will\n"
        "                         \"offline\" (retained; unset or empty: none)\n"
        "  OSTREL_IPV6_TOPIC      the IPv6 report's topic (unset or empty: no IPv6 report)\n"
        "                         In the three topics %%h stands for OSTREL_HOSTNAME and %%%%\n"
        "                         for %%: OSTREL_STATUS_TOPIC=fleet/%%h/status\n"
        "  OSTREL_HA_DISCOVERY    a Home Assistant discovery prefix (homeassistant): the\n"
        "                         reports announced as sensors; needs OSTREL_STATUS_TOPIC\n"
        "  OSTREL_LOG_SESSION     1: log each loss of the session, failed reconnection try\n"
        "                         and reconnection (unset, empty or 0: not)\n"
        "  OSTREL_RECONNECT_JITTER\n"
        "                         on (or 1: 0.5) or a share from 0 to 1: each pause before a\n"
        "                         reconnection drawn at random from the last share of it\n"
        "                         (unset: exact pauses); for many hosts on one TLS broker\n"
        "  all_proxy, ALL_PROXY   a SOCKS5 proxy: socks5://[user[:password]@]host[:port]\n"
        "  NO_PROXY, no_proxy     hosts, *.domain zones and networks reached without it\n"
        "  OSTREL_REPORT_ON_CHANGE\n"
        "                         1: also report within a second of an address change, and\n"
        "                         after every reconnection (unset, empty or 0: ticks alone)\n"
        "  OSTREL_INTERFACE       consider this interface's addresses alone (unset: all)\n"
        "  NOTIFY_SOCKET          systemd: READY=1 once connected, STATUS= per report;\n"
        "                         for a list, EXTEND_TIMEOUT_USEC= before each first try\n"
        "  WATCHDOG_USEC, WATCHDOG_PID\n"
        "                         systemd: WATCHDOG=1 at every report\n"
        "\n"
        "  -h, --help  print this text and exit\n"
        "  --version   print the version, the brokers and client id, and exit\n"
        "  --forget    clear every retained message the daemon writes (stop the daemon\n"
        "              first: both use one client id), then exit\n"
        "\n"
        "See ostrel(8).\n",
        broker.c_str());
    return 0;
  }
  // The first argument that does not belong, on one line whatever it holds.
  const bool known = option == "--version" || option == "--forget" || help;
  std::string shown;
  for (const char c : std::string_view(known ? argv[2] : argv[1])) {
    shown += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  }
  std::fprintf(stderr,
               "ostrel: %s argument \"%s\"; usage: ostrel [--help | --version | --forget]\n",
               known ? "unexpected" : "unknown", shown.c_str());
  return 2;
}

// --forget: an empty retained message on every topic the daemon writes, its status and its
// discovery configs included, from one connection made as the first one, without a will; a
// line for each topic cleared, then status 0. A failure ends as a failed first connection.
[[noreturn]] void forgetAndExit(ostrel::SessionSettings settings, const ostrel::Topics& topics) {
  std::vector<std::string> written{topics.report};
  for (const std::string* topic : {&topics.status, &topics.ipv6}) {
    if (!topic->empty()) written.push_back(*topic);
  }
  for (const auto& config : settings.announcements) written.push_back(config.topic);
  if (Error error = ostrel::clearRetained(std::move(settings), written); error.failed()) {
    ostrel::logLine(fatalMessage(error) + "\n");
    _exit(1);
  }
  for (const std::string& topic : written)
    ostrel::logLine("Cleared retained topic " + topic + "\n");
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto error = ostrel::prepareProcess(); error.failed()) {
    ostrel::logLine("Error preparing the process: " + error.text() + "\n");
    _exit(1);
  }
  bool forget = false;
  if (auto status = commandLineExit(argc, argv, forget)) return *status;

  const char* hostname = std::getenv("OSTREL_HOSTNAME");

  const auto notifier = ostrel::ServiceNotifier::fromEnvironment();
  auto configured = ostrel::settingsFromEnvironment(ostrel::processEnvironment(), kBrokerAddress);
  if (!configured) {
    ostrel::logLine(fatalMessage(configured.error()) + "\n");
    _exit(1);
  }
  const auto reportVariables = ostrel::readReportVariables(ostrel::processEnvironment());
  if (!reportVariables) {
    ostrel::logLine(fatalMessage(reportVariables.error()) + "\n");
    _exit(1);
  }
  const auto logSession = ostrel::readSwitch(ostrel::processEnvironment(), "OSTREL_LOG_SESSION");
  if (!logSession) {
    ostrel::logLine(fatalMessage(logSession.error()) + "\n");
    _exit(1);
  }
  const auto topics = ostrel::readTopics(ostrel::processEnvironment());
  if (!topics) {
    ostrel::logLine(fatalMessage(topics.error()) + "\n");
    _exit(1);
  }
  ostrel::SessionSettings settings = std::move(*configured);
  settings.clientId = ostrel::clientIdFor(hostname != nullptr ? hostname : "");
  settings.statusTopic = topics->status;
  settings.announcements =
      ostrel::discoveryConfigs(*topics, hostname != nullptr ? hostname : "", OSTREL_VERSION);
  if (forget) forgetAndExit(std::move(settings), *topics);
  // One broker's first connection makes at most two tries, within the unit's start time-out; a
  // list's may make many more, so each of its tries extends the start-up by its own length.
  if (notifier.active() && settings.brokers.size() > 1) {
    settings.beforeFirstTry = [&notifier](std::chrono::milliseconds longest) {
      notifier.extendStart(longest + kStartMargin);
    };
  }

  // Watched from before the first report, so that no change after its listing goes unseen.
  std::optional<ostrel::AddressNotifications> notifications;
  std::optional<ostrel::WakeUp> reconnected;
  if (reportVariables->onChange) {
    auto opened = ostrel::AddressNotifications::open();
    auto wakeUp = ostrel::WakeUp::create();
    if (!opened || !wakeUp) {
      const Error& error = !opened ? opened.error() : wakeUp.error();
      ostrel::logLine("Error watching address changes: " + error.text() + "\n");
      _exit(1);
    }
    notifications = std::move(*opened);
    reconnected = std::move(*wakeUp);
    settings.reconnected = [wake = &*reconnected] { wake->signal(); };
  }
  // Told of the session's losses and reconnections; lives as long as the session.
  auto* status = new ostrel::SessionStatus(notifier, *logSession);
  settings.observer = status->observer();

  // Once connected, the session lives as long as the process and is never destroyed.
  auto* session = new ostrel::Session(std::move(settings));
  auto connected = session->connect();
  connected->wait();
  if (auto error = connected->error(); error.failed()) {
    ostrel::logLine(fatalMessage(error) + "\n");
    // Its thread has ended with the failed connection and is joined; a name lookup it gave up
    // waiting for ends with the process.
    session->stop();
    _exit(1);  // at once: no other clean-up
  }

  notifier.ready();

  ostrel::Ticker ticker(kReportPeriod);
  Reporter reporter(*session, topics->report, reportVariables->interface, *status);
  reporter.report();
  if (notifications) reportOnChange(reporter, ticker, *notifications, *reconnected);
  for (;;) {
    ticker.wait();
    reporter.report();
  }
}
