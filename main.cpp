// ostrel: reports the host's IPv4 address to an MQTT broker, once a minute, for ever; with
// --forget, clears what it left there instead (reporter/forget.h).
//
// Start-up reads the daemon's variables (reporter/variables.h), opens the broker session and
// waits until it is established. A configuration error ends the process before any connection
// is opened, a failed first connection after it, each with one fatal line and status 1: "Error
// in configuration: <setting>: <reason>" or "Error connecting to MQTT broker: <reason>". From
// then on the main thread runs the report cycle (reporter/report_cycle.h): one report at once,
// then one at every 60 s tick; with OSTREL_REPORT_ON_CHANGE=1 also one when the address changes
// and one after every reconnection. With OSTREL_IPV6_TOPIC each report of the IPv4 address is
// followed by one of the preferred global IPv6 address (reporter/ipv6_choice.h).
// Under systemd (NOTIFY_SOCKET) it says when it is connected, how each report ended and what
// became of the session (reporter/session_status.h), which OSTREL_LOG_SESSION=1 logs too,
// and, for a list of brokers, that start-up goes on as each try of the first connection
// starts.

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/address_notifications.h"
#include "platform/environment.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/process_setup.h"
#include "platform/service_notify.h"
#include "platform/ticker.h"
#include "platform/utf8.h"
#include "platform/wakeup.h"
#include "reporter/address_choice.h"
#include "reporter/command_line.h"
#include "reporter/discovery.h"
#include "reporter/forget.h"
#include "reporter/ipv6_choice.h"
#include "reporter/report.h"
#include "reporter/report_cycle.h"
#include "reporter/session_status.h"
#include "reporter/variables.h"
#include "session/session.h"

#ifndef OSTREL_BROKER_ADDRESS
#define OSTREL_BROKER_ADDRESS "tcp://localhost:1883"
#endif
#ifndef OSTREL_VERSION
#define OSTREL_VERSION "unknown"
#endif

namespace {

using ostrel::Error;

constexpr ostrel::BuildFacts kBuild{.version = OSTREL_VERSION,
                                    .builtInBrokers = OSTREL_BROKER_ADDRESS};
constexpr auto kReportPeriod = std::chrono::seconds(60);
// Added to a try's longest time when the service manager is told start-up goes on: room for a
// loaded machine between the tries, and after the last one for the exit or READY=1.
constexpr auto kStartMargin = std::chrono::seconds(10);
// The longest reason a configuration error's fatal line gives.
constexpr std::size_t kFatalReasonLimit = 4096;

// Ends start-up with its fatal line and status 1, at once: no other clean-up. A configuration
// error (anything found before the first connection) says so and names the setting; any other
// is the first connection's failure.
[[noreturn]] void fatal(const Error& error) {
  if (error.kind() == ostrel::ErrorKind::kConfiguration) {
    // A setting's value may be huge (a host name of 100 kB): the line stays as short as a
    // failed connection's.
    ostrel::logLine(
        "Error in configuration: " + ostrel::utf8Bounded(error.text(), kFatalReasonLimit) + "\n");
  } else {
    ostrel::logLine("Error connecting to MQTT broker: " + error.text() + "\n");
  }
  _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto error = ostrel::prepareProcess(); error.failed()) {
    ostrel::logLine("Error preparing the process: " + error.text() + "\n");
    _exit(1);
  }
  const ostrel::EnvironmentLookup environment = ostrel::processEnvironment();
  if (auto status = ostrel::commandLineExit(argc, argv, kBuild, environment)) return *status;

  auto configured = ostrel::readDaemonSettings(environment, kBuild.builtInBrokers);
  if (!configured) fatal(configured.error());
  ostrel::DaemonSettings daemon = std::move(*configured);
  const ostrel::ServiceNotifier notifier(daemon.notifySocket, daemon.watchdogUsec,
                                         daemon.watchdogPid, ::getpid());
  ostrel::SessionSettings& settings = daemon.session;
  settings.announcements = ostrel::discoveryConfigs(daemon.topics, daemon.hostname, kBuild.version);
  if (ostrel::forgetAsked(argc, argv)) {
    if (Error failed = ostrel::forget(daemon.topics, std::move(settings)); failed.failed()) {
      fatal(failed);
    }
    _exit(0);
  }
  // One broker's first connection makes at most two tries, within the unit's start time-out; a
  // list's may make many more, so each of its tries extends the start-up by its own length.
  if (notifier.active() && settings.brokers.size() > 1) {
    settings.beforeFirstTry = [&notifier](std::chrono::milliseconds longest) {
      notifier.extendStart(longest + kStartMargin);
    };
  }

  // Told of the session's losses and reconnections; lives as long as the session.
  auto* status = new ostrel::SessionStatus(notifier, daemon.logSession);
  settings.observer = status->observer();
  // Watched from before the first report, so that no change after its listing goes unseen.
  std::optional<ostrel::AddressNotifications> notifications;
  std::optional<ostrel::WakeUp> reconnected;
  if (daemon.onChange) {
    auto opened = ostrel::AddressNotifications::open({.interface = daemon.interface});
    auto wakeUp = ostrel::WakeUp::create();
    if (!opened || !wakeUp) {
      const Error& error = !opened ? opened.error() : wakeUp.error();
      ostrel::logLine("Error watching address changes: " + error.text() + "\n");
      _exit(1);
    }
    notifications = std::move(*opened);
    reconnected = std::move(*wakeUp);
    settings.observer.connected = [told = std::move(settings.observer.connected),
                                   wake = &*reconnected](const ostrel::Url& broker,
                                                         bool reconnection) {
      told(broker, reconnection);
      if (reconnection) wake->signal();
    };
  }

  // Once connected, the session lives as long as the process and is never destroyed.
  auto* session = new ostrel::Session(std::move(settings));
  auto connected = session->connect();
  connected->wait();
  if (auto error = connected->error(); error.failed()) {
    // Its thread has ended with the failed connection and is joined; a name lookup it gave up
    // waiting for ends with the process.
    session->stop();
    fatal(error);
  }

  notifier.ready();

  ostrel::Ticker ticker(kReportPeriod);
  ostrel::Report ipv4(
      *session, daemon.reportTopic(), "IP",
      [interface = daemon.interface] { return ostrel::chooseIpv4Address(interface); }, status);
  std::optional<ostrel::Report> ipv6;
  std::vector<ostrel::WatchedReport> reports{{&ipv4, ostrel::AddressFamily::kIpv4}};
  if (!daemon.topics.ipv6.empty()) {
    // Its outcome stays out of the unit's status, which is the IPv4 report's.
    reports.push_back(
        {&ipv6.emplace(
             *session, daemon.topics.ipv6, "IPv6",
             [interface = daemon.interface] { return ostrel::chooseIpv6Address(interface); },
             nullptr),
         ostrel::AddressFamily::kIpv6});
  }
  for (const ostrel::WatchedReport& watched : reports) watched.report->report();
  if (notifications) {
    ostrel::reportOnChange(reports, ticker, *notifications, *reconnected, *session);
  }
  ostrel::reportAtTicks(reports, ticker);
}
