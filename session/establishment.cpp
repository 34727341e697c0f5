#include "session/establishment.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <numeric>
#include <optional>
#include <vector>

#include "session/attempt_failure.h"
#include "session/broker_list.h"
#include "session/client_id.h"
#include "session/connect_credentials.h"
#include "session/packet.h"
#include "session/scheme_hint.h"
#include "session/transport.h"

namespace ostrel {

namespace {

// The CONNACK return codes of a broker that does not speak the CONNECT's protocol level, and
// of one that refuses its client identifier.
constexpr std::uint8_t kUnacceptableProtocolVersion = 1;
constexpr std::uint8_t kIdentifierRejected = 2;

// The outcome of a broker's tries: its answer to MQTT 3.1.1 (`first`), and `fallback`, its
// answer to MQTT 3.1. A broker that no longer speaks MQTT 3.1, or holds identifiers to that
// level's rules, refuses the fallback for that alone: when the 3.1.1 try failed otherwise,
// that failure is its real answer, and a 3.1.1 refusal for the version is named with the
// fallback's.
AttemptResult fallbackOutcome(AttemptResult first, AttemptResult fallback) {
  const bool refusedForTheLevel = fallback.returnCode == kUnacceptableProtocolVersion ||
                                  fallback.returnCode == kIdentifierRejected;
  if (fallback.stream || !refusedForTheLevel || first.returnCode == fallback.returnCode) {
    return fallback;
  }
  if (first.returnCode == kUnacceptableProtocolVersion) {
    first.error = Error(first.error.text() + " (MQTT 3.1: " + fallback.error.text() + ")");
  }
  return first;
}

// The connect exchange at `level` with `broker` on a connection just opened to it, before the
// try's `deadline`.
AttemptResult connectExchange(const SessionConfig& settings, const Url& broker, StreamPtr stream,
                              Clock::time_point deadline, std::uint8_t level) {
  AttemptResult out;
  stream->setDeadline(deadline);

  const auto keepAlive = std::chrono::duration_cast<std::chrono::seconds>(settings.keepAlive);
  const ConnectCredentials credentials = connectCredentials(settings, broker);
  std::optional<mqtt::Will> will;
  if (!settings.statusTopic.empty()) {
    will = mqtt::Will{
        .topic = settings.statusTopic, .payload = kStatusOffline, .qos = 1, .retain = true};
  }
  const std::string clientId =
      level == mqtt::kLevel31 ? level31ClientId(settings.clientId) : settings.clientId;
  const auto connect =
      mqtt::encodeConnect({.level = level,
                           .clientId = clientId,
                           .keepAliveSeconds = static_cast<std::uint16_t>(keepAlive.count()),
                           .cleanSession = true,
                           .username = credentials.username,
                           .password = credentials.password,
                           .will = will});
  if (auto written = stream->writeAll(connect); written.failed()) {
    out.error = Error(networkErrorText(written.text()));
  } else if (auto ack = mqtt::readConnack(*stream); !ack) {
    // Over TLS the broker has answered TLS already: what its MQTT answer lacks shows nothing
    // of the protocol it speaks.
    const ErrorKind kind = ack.error().kind();
    const bool overTls = isTlsBroker(broker);
    out.error = Error(networkErrorText(ack.error().text()),
                      overTls && (kind == ErrorKind::kNoAnswer || kind == ErrorKind::kWrongProtocol)
                          ? ErrorKind::kOther
                          : kind);
  } else if (ack->returnCode != 0) {
    out.returnCode = ack->returnCode;
    out.error = Error(std::string(mqtt::connackReturnText(ack->returnCode)));
  } else {
    stream->clearDeadline();
    out.returnCode = 0;
    out.sessionPresent = ack->sessionPresent;
    out.stream = std::move(stream);
    return out;
  }
  stream->close();
  return out;
}

AttemptResult openFailure(const Error& error) {
  AttemptResult out;
  out.error = Error(networkErrorText(error.text()), error.kind());
  return out;
}

// One try of one broker: a fresh connection (TCP, or TLS over it) and the connect exchange at
// `level`, all before one deadline.
AttemptResult tryBroker(const SessionConfig& settings, Resolver& resolver, const Url& broker,
                        std::uint8_t level) {
  const auto deadline = Clock::now() + settings.connectTimeout;
  auto opened = openBrokerConnection(resolver, broker, settings.tlsContext, settings.proxy,
                                     settings.dialTimeout, deadline);
  if (!opened) return openFailure(opened.error());
  return connectExchange(settings, broker, std::move(*opened), deadline, level);
}

}  // namespace

void AcceptedBrokers::add(std::size_t place) {
  if (place >= accepted_.size()) accepted_.resize(place + 1);
  accepted_[place] = true;
}

void ProtocolLevel::lockAt(std::uint8_t level) {
  if (locked_.load()) return;
  level_.store(level);
  locked_.store(true);
}

std::string networkErrorText(std::string_view cause) {
  return "network Error : " + std::string(cause);
}

AttemptResult establishmentAttempt(const SessionConfig& settings, ProtocolLevel& protocol,
                                   AcceptedBrokers& accepted, Resolver& resolver,
                                   const TryStarting& tryStarting) {
  // The brokers not yet given up in this attempt, in list order, and their places in the list.
  std::vector<Url> left = settings.brokers;
  std::vector<std::size_t> places(left.size());
  std::iota(places.begin(), places.end(), std::size_t{0});
  const auto giveUp = [&](std::size_t from, std::size_t to) {
    left.erase(left.begin() + static_cast<std::ptrdiff_t>(from),
               left.begin() + static_cast<std::ptrdiff_t>(to));
    places.erase(places.begin() + static_cast<std::ptrdiff_t>(from),
                 places.begin() + static_cast<std::ptrdiff_t>(to));
  };
  // Each broker's failure, by its place in the list.
  std::vector<Error> failures(settings.brokers.size());
  // The attempt's level: each broker starts at it.
  const std::uint8_t attemptLevel = protocol.level();
  const bool locked = protocol.locked();
  // A try opens within the dial time-out and makes its connect exchange before the connect
  // time-out from its start, whichever is later.
  const auto tryStarts = [&] {
    if (tryStarting) tryStarting(std::max(settings.dialTimeout, settings.connectTimeout));
  };
  // The broker's failure, with what its bytes show of the protocol it speaks when it has
  // never accepted a connection: a question of its own is a try of its own.
  const auto shown = [&](const Url& broker, std::size_t place, const Error& failure) {
    if (accepted.contains(place)) return failure;
    return withSchemeHint(failure, broker, [&]() -> Result<SocketPtr> {
      tryStarts();
      const auto deadline = Clock::now() + settings.connectTimeout;
      auto socket =
          openBrokerSocket(resolver, broker, settings.proxy, settings.dialTimeout, deadline);
      if (socket) (*socket)->setDeadline(deadline);
      return socket;
    });
  };
  AttemptResult last;
  // Each try races the opens of the brokers left; the connect exchange goes to the one that
  // connected first. A broker that refuses or never answers is given up, and the next try
  // races the others again, the ones that lost this race included.
  while (!left.empty()) {
    tryStarts();
    const auto deadline = Clock::now() + settings.connectTimeout;
    auto open =
        openFirstBrokerConnection(resolver, left, settings.proxy, settings.dialTimeout, deadline);
    if (!open.opened) {
      last = openFailure(open.opened.error());
      for (std::size_t i = 0; i < open.covered; ++i) {
        failures[places[i]] = openFailure(open.failures[i]).error;
      }
      giveUp(0, open.covered);
      continue;
    }
    const Url broker = std::move(left[open.broker]);
    const std::size_t place = places[open.broker];
    giveUp(open.broker, open.broker + 1);
    // A broker whose TLS handshake fails is given up like one that cannot be reached: there is
    // no MQTT answer to fall back from.
    auto stream = brokerStream(std::move(*open.opened), broker, settings.tlsContext, deadline);
    if (!stream) {
      last = openFailure(stream.error());
      failures[place] = shown(broker, place, last.error);
      continue;
    }
    std::uint8_t level = attemptLevel;
    last = connectExchange(settings, broker, std::move(*stream), deadline, level);
    if (!last.stream && !locked && level == mqtt::kLevel311) {
      level = mqtt::kLevel31;
      tryStarts();
      last = fallbackOutcome(std::move(last), tryBroker(settings, resolver, broker, level));
    }
    if (last.stream) {
      protocol.lockAt(level);
      accepted.add(place);
      last.broker = broker;
      return last;
    }
    failures[place] = shown(broker, place, last.error);
  }
  last.error = attemptFailure(settings.brokers, failures);
  return last;
}

}  // namespace ostrel
