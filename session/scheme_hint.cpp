#include "session/scheme_hint.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/tls_probe.h"
#include "session/broker_list.h"
#include "session/packet.h"

namespace ostrel {

namespace {

constexpr std::string_view kUseMqtts = "use mqtts://";
constexpr std::string_view kPlainPort = "the broker did not answer TLS: plain MQTT port?";

// Whether the broker at the other end of `stream` answers a plain CONNECT with bytes that
// open no TLS record: a TLS listener resets, or answers with an alert.
bool answersMqtt(ByteStream& stream) {
  const auto connect = mqtt::encodeConnect(
      {.level = mqtt::kLevel311, .clientId = {}, .keepAliveSeconds = 0, .cleanSession = true});
  if (stream.writeAll(connect).failed()) return false;
  std::uint8_t first = 0;
  if (stream.readExact(std::span(&first, 1)).failed()) return false;
  return !opensTlsRecord(first);
}

Error hinted(const Error& failure, std::string_view hint) {
  return Error(failure.text() + ": " + std::string(hint), failure.kind());
}

}  // namespace

Error withSchemeHint(Error failure, const Url& broker, const SchemeQuestion& ask) {
  const bool tls = isTlsBroker(broker);
  if (failure.kind() == ErrorKind::kWrongProtocol) {
    return hinted(failure, tls ? kPlainPort : kUseMqtts);
  }
  if (failure.kind() != ErrorKind::kNoAnswer) return failure;
  auto socket = ask();
  if (!socket) return failure;
  const bool other = tls ? answersMqtt(**socket) : answersTls(**socket);
  (*socket)->close();
  if (!other) return failure;
  return hinted(failure, tls ? std::string(kPlainPort)
                             : std::string(mqtt::kAnsweredWithTls) + ": " + std::string(kUseMqtts));
}

}  // namespace ostrel
