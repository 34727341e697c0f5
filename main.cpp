// ostrel: reports the host's IPv4 address to an MQTT broker, once a minute, for ever.
//
// Start-up reads OSTREL_HOSTNAME and the session's configuration (brokers, credentials, TLS
// files: session/environment_settings.h), opens the broker session and waits until it is
// established. A configuration error ends the process before any connection is opened, a
// failed first connection after it, each with one fatal line and status 1: "Error in
// configuration: <setting>: <reason>" or "Error connecting to MQTT broker: <reason>". From then
// on the main thread runs the report cycle: one report at once, then one at every 60 s tick.
// Under systemd (NOTIFY_SOCKET) it says when it is connected and how each report ended.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "platform/environment.h"
#include "platform/error.h"
#include "platform/ip_address.h"
#include "platform/log.h"
#include "platform/netlink.h"
#include "platform/process_setup.h"
#include "platform/service_notify.h"
#include "platform/ticker.h"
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

bool isLoopback(const ostrel::Ip16& address) {
  if (auto v4 = ostrel::ipv4Form(address)) return (*v4)[0] == 127;
  constexpr ostrel::Ip16 kIpv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address == kIpv6Loopback;
}

// The text of the first listed address that is not loopback and has an IPv4 form.
std::pair<std::string, Error> getLocalIP() {
  auto listed = ostrel::listInterfaceAddresses();
  if (!listed) return {"", listed.error()};
  for (const auto& entry : *listed) {
    if (isLoopback(entry.address)) continue;
    auto v4 = ostrel::ipv4Form(entry.address);
    if (!v4) continue;
    return {ostrel::ipv4Text(*v4), Error{}};
  }
  return {"", Error("no IP address found")};
}

// One report: two log lines, and the address published retained at QoS 0 in between. Returns
// the second line's message, the report's outcome.
std::string publishIp(ostrel::Session& session, const std::string& topic) {
  ostrel::logLine("Publishing IP");
  std::string outcome;
  if (auto [address, error] = getLocalIP(); error.failed()) {
    outcome = "Error getting IP address: " + error.text();
  } else {
    auto completion = session.publish(topic, 0, true, address);
    completion->wait();
    auto failure = completion->error();
    outcome = failure.failed() ? "Error publishing IP address: " + failure.text()
                               : "Published IP address: " + address;
  }
  ostrel::logLine(outcome + "\n");
  return outcome;
}

// The fatal line's message for an error that ends start-up: a configuration error (anything
// found before the first connection) says so and names the setting; any other is the first
// connection's failure.
std::string fatalMessage(const Error& error) {
  return (error.kind() == ostrel::ErrorKind::kConfiguration ? "Error in configuration: "
                                                            : "Error connecting to MQTT broker: ") +
         error.text();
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
std::optional<int> commandLineExit(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  const std::string_view option = argv[1];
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
        "Usage: ostrel [--help | --version]\n"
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
        "  all_proxy, ALL_PROXY   a SOCKS5 proxy: socks5://[user[:password]@]host[:port]\n"
        "  NO_PROXY, no_proxy     hosts, *.domain zones and networks reached without it\n"
        "  NOTIFY_SOCKET          systemd: READY=1 once connected, STATUS= per report\n"
        "  WATCHDOG_USEC, WATCHDOG_PID\n"
        "                         systemd: WATCHDOG=1 at every report\n"
        "\n"
        "  -h, --help  print this text and exit\n"
        "  --version   print the version, the brokers and client id, and exit\n"
        "\n"
        "See ostrel(8).\n",
        broker.c_str());
    return 0;
  }
  // The first argument that does not belong, on one line whatever it holds.
  const bool known = option == "--version" || help;
  std::string shown;
  for (const char c : std::string_view(known ? argv[2] : argv[1])) {
    shown += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  }
  std::fprintf(stderr, "ostrel: %s argument \"%s\"; usage: ostrel [--help | --version]\n",
               known ? "unexpected" : "unknown", shown.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto error = ostrel::prepareProcess(); error.failed()) {
    ostrel::logLine("Error preparing the process: " + error.text() + "\n");
    _exit(1);
  }
  if (auto status = commandLineExit(argc, argv)) return *status;

  const char* hostname = std::getenv("OSTREL_HOSTNAME");
  const std::string topic = std::string("host/") + (hostname != nullptr ? hostname : "");

  const auto notifier = ostrel::ServiceNotifier::fromEnvironment();
  auto configured = ostrel::settingsFromEnvironment(ostrel::processEnvironment(), kBrokerAddress);
  if (!configured) {
    ostrel::logLine(fatalMessage(configured.error()) + "\n");
    _exit(1);
  }
  ostrel::SessionSettings settings = std::move(*configured);
  settings.clientId = ostrel::clientIdFor(hostname != nullptr ? hostname : "");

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
  notifier.reported(publishIp(*session, topic));
  for (;;) {
    ticker.wait();
    notifier.reported(publishIp(*session, topic));
  }
}
