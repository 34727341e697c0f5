// ostrel: reports the host's IPv4 address to an MQTT broker, once a minute, for ever.
//
// Start-up reads OSTREL_HOSTNAME, opens the broker session and waits until it is established;
// a failed first connection ends the process with one fatal line and status 1. From then on
// the main thread runs the report cycle: one report at once, then one at every 60 s tick.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/ip_address.h"
#include "platform/log.h"
#include "platform/netlink.h"
#include "platform/ticker.h"
#include "session/client_id.h"
#include "session/session.h"

#ifndef OSTREL_BROKER_HOST
#define OSTREL_BROKER_HOST "localhost"
#endif

namespace {

using ostrel::Error;

constexpr std::string_view kBrokerAddress = "tcp://" OSTREL_BROKER_HOST ":1883";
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

// One report: two log lines, and the address published retained at QoS 0 in between.
void publishIp(ostrel::Session& session, const std::string& topic) {
  ostrel::logLine("Publishing IP");
  auto [address, error] = getLocalIP();
  if (error.failed()) {
    ostrel::logLine("Error getting IP address: " + error.text() + "\n");
    return;
  }
  auto completion = session.publish(topic, 0, true, address);
  completion->wait();
  if (auto failure = completion->error(); failure.failed()) {
    ostrel::logLine("Error publishing IP address: " + failure.text() + "\n");
  } else {
    ostrel::logLine("Published IP address: " + address + "\n");
  }
}

}  // namespace

int main() {
  const char* hostname = std::getenv("OSTREL_HOSTNAME");
  const std::string topic = std::string("host/") + (hostname != nullptr ? hostname : "");

  ostrel::SessionSettings settings;  // the built-in values
  settings.addBroker(kBrokerAddress);
  settings.clientId = ostrel::clientIdFor(hostname != nullptr ? hostname : "");

  // The session lives as long as the process; it is never destroyed, so no thread of it can
  // outlive what it uses.
  auto* session = new ostrel::Session(std::move(settings));
  auto connected = session->connect();
  connected->wait();
  if (auto error = connected->error(); error.failed()) {
    ostrel::logLine("Error connecting to MQTT broker: " + error.text() + "\n");
    _exit(1);  // at once: no clean-up while the session's threads may still run
  }

  ostrel::Ticker ticker(kReportPeriod);
  publishIp(*session, topic);
  for (;;) {
    ticker.wait();
    publishIp(*session, topic);
  }
}
