#include "session/establishment.h"

#include <chrono>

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
  bool opened = false;  // the TCP connection was made; only then may the level fall back
};

// One try: a fresh TCP connection and the handshake at `level`, all before one deadline.
TryOutcome tryBroker(const SessionConfig& settings, Resolver& resolver, const Url& broker,
                     std::uint8_t level) {
  TryOutcome out;
  const auto deadline = Clock::now() + settings.connectTimeout;
  auto opened =
      openBrokerConnection(resolver, broker, settings.tlsContext, settings.dialTimeout, deadline);
  if (!opened) {
    out.error = Error(networkErrorText(opened.error().text()));
    return out;
  }
  out.opened = true;
  StreamPtr socket = std::move(*opened);
  socket->setDeadline(deadline);

  const auto keepAlive = std::chrono::duration_cast<std::chrono::seconds>(settings.keepAlive);
  const ConnectCredentials credentials = connectCredentials(settings, broker);
  const auto connect =
      mqtt::encodeConnect({.level = level,
                           .clientId = settings.clientId,
                           .keepAliveSeconds = static_cast<std::uint16_t>(keepAlive.count()),
                           .cleanSession = true,
                           .username = credentials.username,
                           .password = credentials.password});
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
  const auto brokers = settings.brokers;
  std::uint8_t level = protocol.level();
  const bool locked = protocol.locked();
  TryOutcome last;
  for (const auto& broker : brokers) {
    last = tryBroker(settings, resolver, broker, level);
    if (!last.socket && last.opened && !locked && level == mqtt::kLevel311) {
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
      return {std::move(last.socket), 0, last.sessionPresent, Error{}};
    }
  }
  return {nullptr, last.returnCode, false, last.error};
}

}  // namespace ostrel
