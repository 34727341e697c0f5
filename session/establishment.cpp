#include "session/establishment.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "session/connect_credentials.h"
#include "session/packet.h"
#include "session/transport.h"

namespace ostrel {

namespace {

// The CONNACK return code of a broker that does not speak the CONNECT's protocol level.
constexpr std::uint8_t kUnacceptableProtocolVersion = 1;

struct TryOutcome {
  StreamPtr socket;
  std::uint8_t returnCode = kNetworkErrorCode;
  bool sessionPresent = false;
  Error error;
};

// The handshake at `level` with `broker` on a connection just opened to it, before the try's
// `deadline`.
TryOutcome handshake(const SessionConfig& settings, const Url& broker, StreamPtr socket,
                     Clock::time_point deadline, std::uint8_t level) {
  TryOutcome out;
  socket->setDeadline(deadline);

  const auto keepAlive = std::chrono::duration_cast<std::chrono::seconds>(settings.keepAlive);
  const ConnectCredentials credentials = connectCredentials(settings, broker);
  std::optional<mqtt::Will> will;
  if (!settings.statusTopic.empty()) {
    will = mqtt::Will{
        .topic = settings.statusTopic, .payload = kStatusOffline, .qos = 1, .retain = true};
  }
  const auto connect =
      mqtt::encodeConnect({.level = level,
                           .clientId = settings.clientId,
                           .keepAliveSeconds = static_cast<std::uint16_t>(keepAlive.count()),
                           .cleanSession = true,
                           .username = credentials.username,
                           .password = credentials.password,
                           .will = will});
  if (auto written = socket->writeAll(connect); written.failed()) {
    out.error = Error(networkErrorText(written.text()));
  } else if (auto ack = mqtt::readConnack(*socket); !ack) {
    out.error = Error(networkErrorText(ack.error().text()));
  } else if (ack->returnCode != 0) {
    out.returnCode = ack->returnCode;
    out.error = Error(std::string(mqtt::connackReturnText(ack->returnCode)));
  } else {
    socket->clearDeadline();
    out.returnCode = 0;
    out.sessionPresent = ack->sessionPresent;
    out.socket = std::move(socket);
    return out;
  }
  socket->close();
  return out;
}

TryOutcome openFailure(const Error& error) {
  TryOutcome out;
  out.error = Error(networkErrorText(error.text()));
  return out;
}

// One try of one broker: a fresh connection (TCP, or TLS over it) and the handshake at `level`,
// all before one deadline.
TryOutcome tryBroker(const SessionConfig& settings, Resolver& resolver, const Url& broker,
                     std::uint8_t level) {
  const auto deadline = Clock::now() + settings.connectTimeout;
  auto opened =
      openBrokerConnection(resolver, broker, settings.tlsContext, settings.dialTimeout, deadline);
  if (!opened) return openFailure(opened.error());
  return handshake(settings, broker, std::move(*opened), deadline, level);
}

}  // namespace

void ProtocolLevel::lockAt(std::uint8_t level) {
  if (locked_.load()) return;
  level_.store(level);
  locked_.store(true);
}

std::string networkErrorText(std::string_view cause) {
  return "network Error : " + std::string(cause);
}

AttemptResult establishmentAttempt(const SessionConfig& settings, ProtocolLevel& protocol,
                                   Resolver& resolver) {
  // The brokers not yet given up in this attempt, in list order.
  std::vector<Url> left = settings.brokers;
  std::uint8_t level = protocol.level();
  const bool locked = protocol.locked();
  TryOutcome last;
  // Each try races the opens of the brokers left; the handshake goes to the one that connected
  // first. A broker that refuses the handshake or never answers it is given up, and the next try
  // races the others again, the ones that lost this race included.
  while (!left.empty()) {
    const auto deadline = Clock::now() + settings.connectTimeout;
    auto open = openFirstBrokerConnection(resolver, left, settings.dialTimeout, deadline);
    if (!open.opened) {
      last = openFailure(open.opened.error());
      left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(open.covered));
      continue;
    }
    const Url broker = std::move(left[open.broker]);
    left.erase(left.begin() + static_cast<std::ptrdiff_t>(open.broker));
    // A broker whose TLS handshake fails is given up like one that cannot be reached: there is
    // no MQTT answer to fall back from.
    auto stream = brokerStream(std::move(*open.opened), broker, settings.tlsContext, deadline);
    if (!stream) {
      last = openFailure(stream.error());
      continue;
    }
    last = handshake(settings, broker, std::move(*stream), deadline, level);
    if (!last.socket && !locked && level == mqtt::kLevel311) {
      level = mqtt::kLevel31;
      auto fallback = tryBroker(settings, resolver, broker, level);
      // A broker that no longer speaks MQTT 3.1 refuses the fallback for its version alone:
      // the refusal of the 3.1.1 try is then its real answer.
      if (fallback.socket || fallback.returnCode != kUnacceptableProtocolVersion) {
        last = std::move(fallback);
      }
    }
    if (last.socket) {
      protocol.lockAt(level);
      return {std::move(last.socket), 0, last.sessionPresent, Error{}, broker};
    }
  }
  return {nullptr, last.returnCode, false, last.error, Url{}};
}

}  // namespace ostrel
