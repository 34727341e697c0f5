#include "session/clear_retained.h"

#include "session/establishment.h"
#include "session/packet.h"
#include "session/session.h"

namespace ostrel {

Error clearRetained(SessionConfig config, const std::vector<std::string>& topics,
                    Resolver& resolver) {
  // Every packet made before the connection, so that a topic no broker takes costs none.
  std::vector<mqtt::Bytes> packets;
  for (const std::string& topic : topics) {
    auto packet = mqtt::encodePublish(topic, {}, true);
    if (!packet) return packet.error();
    packets.push_back(std::move(*packet));
  }
  packets.push_back(mqtt::encodeDisconnect());

  config.statusTopic.clear();
  config.announcements.clear();
  ProtocolLevel level;
  AcceptedBrokers accepted;  // none yet: a wrong scheme is told as on a first connection
  auto attempt = establishmentAttempt(config, level, accepted, resolver, config.beforeFirstTry);
  if (!attempt.stream) return attempt.error;
  ByteStream& stream = *attempt.stream;
  const auto limit = Clock::now() + config.handoverLimit;
  Error failed;
  for (const mqtt::Bytes& packet : packets) {
    failed = stream.writeAll(packet, limit);
    if (failed.failed()) break;
  }
  if (!failed.failed()) {
    // The broker ends the connection on the DISCONNECT; whatever it sends before is of no
    // interest. One that does not is left after the ping time-out.
    stream.setDeadline(Clock::now() + config.pingTimeout);
    std::uint8_t byte[1];
    while (!stream.readExact(byte).failed()) {
    }
  }
  stream.close();
  return failed;
}

Error clearRetained(SessionSettings settings, const std::vector<std::string>& topics) {
  // Never destroyed: a name lookup given up for is not waited for by the process that exits
  // next.
  static Resolver& resolver = *new Resolver();
  return clearRetained(SessionConfig(std::move(settings)), topics, resolver);
}

}  // namespace ostrel
