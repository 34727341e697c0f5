// The reading of what a broker sends: the fixed header with its remaining length, the first
// packet read as a CONNACK, and a stream of packets read one by one as the connection's reader
// does. Checked against the framing rules besides "no crash": every read consumes exactly the
// bytes its header announces, a CONNACK's fields are the bytes at their places, and a body
// that the input does not hold fails as an early end without costing memory. The input also
// serves as a host name and an address: the PUBLISH built from them reads back as one whole
// packet with the topic and payload in place.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "fuzz/fuzz_input.h"
#include "platform/byte_source.h"
#include "session/packet.h"
#include "session/topic_name.h"

namespace {

using ostrel::MemorySource;
using ostrel::fuzz::check;
using ostrel::fuzz::quoted;
using Bytes = std::span<const std::uint8_t>;

// A fixed header decoded by the framing rules: one byte, then one to four bytes of seven bits
// each, least significant group first, the fourth ending the length whatever its top bit.
struct Framing {
  bool complete = false;  // false: the input ends inside the header
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t remainingLength = 0;
  std::size_t headerSize = 0;
};

Framing frame(Bytes bytes) {
  Framing framing;
  if (bytes.empty()) return framing;
  framing.type = bytes[0] >> 4;
  framing.flags = bytes[0] & 0x0f;
  std::size_t at = 1;
  for (int group = 0; group < 4; ++group) {
    if (at >= bytes.size()) return framing;
    const std::uint8_t digit = bytes[at++];
    framing.remainingLength |= std::uint32_t{digit & 0x7fu} << (7 * group);
    if ((digit & 0x80) == 0) break;
  }
  framing.complete = true;
  framing.headerSize = at;
  return framing;
}

bool knownType(std::uint8_t type) {
  return type >= 1 && type <= 14;
}

bool holdsBody(const Framing& framing, Bytes bytes) {
  return bytes.size() - framing.headerSize >= framing.remainingLength;
}

std::string hex(unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value % 16]);
    value /= 16;
  } while (value != 0);
  return text;
}

void checkFixedHeader(Bytes bytes) {
  MemorySource source(bytes);
  const auto header = ostrel::mqtt::readFixedHeader(source);
  const Framing expected = frame(bytes);
  if (!expected.complete) {
    check(!header && header.error().text().find(ostrel::kEndOfStream) != std::string::npos,
          "a header cut short fails as an end of stream");
    return;
  }
  check(source.remaining() == bytes.size() - expected.headerSize,
        "the fixed header consumes exactly its own bytes");
  if (!knownType(expected.type)) {
    check(!header && header.error().text() == "unsupported packet type 0x" + hex(expected.type),
          "an unknown type fails with its text",
          header ? "accepted" : quoted(header.error().text()));
    return;
  }
  check(header.has_value(), "a whole header of a known type is read",
        header ? "" : quoted(header.error().text()));
  check(header->type == expected.type && header->flags == expected.flags,
        "type and flags are the first byte's halves");
  check(header->remainingLength == expected.remainingLength,
        "the remaining length is decoded by the framing rules");
}

void checkConnack(Bytes bytes) {
  MemorySource source(bytes);
  const auto connack = ostrel::mqtt::readConnack(source);
  const Framing expected = frame(bytes);
  // A TLS alert record (0x15, then the version's 0x03) where the CONNACK should stand: read as
  // MQTT, a CONNECT header with flags 5 and 3 bytes to follow. The broker speaks TLS, whatever
  // follows.
  if (expected.complete && expected.type == ostrel::mqtt::kConnect && expected.flags == 0x05 &&
      expected.remainingLength == 3) {
    check(!connack && connack.error().text() == "the broker answered with TLS" &&
              connack.error().kind() == ostrel::ErrorKind::kWrongProtocol,
          "a TLS alert record is told as TLS",
          connack ? "accepted" : quoted(connack.error().text()));
    return;
  }
  const bool decodable =
      expected.complete && knownType(expected.type) && holdsBody(expected, bytes);
  if (!decodable) {
    check(!connack, "a CONNACK needs a whole packet of a known type");
    return;
  }
  check(source.remaining() == bytes.size() - expected.headerSize - expected.remainingLength,
        "the first packet is read exactly to its announced end");
  if (expected.type != ostrel::mqtt::kConnack) {
    check(!connack, "a packet of another type is no CONNACK");
    const std::string& text = connack.error().text();
    check(text == "non-CONNACK first packet received" ||
              (expected.type == ostrel::mqtt::kPublish && text.starts_with("malformed PUBLISH")),
          "another type fails as a non-CONNACK, or with its decoder's text", quoted(text));
    return;
  }
  if (expected.remainingLength < 2) {
    check(!connack && connack.error().text().find(ostrel::kEndOfStream) != std::string::npos,
          "a CONNACK body shorter than two bytes fails as an end of stream");
    return;
  }
  check(connack.has_value(), "a whole CONNACK is read",
        connack ? "" : quoted(connack.error().text()));
  const std::size_t body = expected.headerSize;
  check(connack->sessionPresent == ((bytes[body] & 0x01) != 0),
        "session present is bit 0 of the first body byte");
  check(connack->returnCode == bytes[body + 1], "the return code is the second body byte");
}

// Reads packets one after another, as the connection's reader does, until one fails.
void checkPacketStream(Bytes bytes) {
  MemorySource source(bytes);
  std::size_t offset = 0;
  for (;;) {
    const Bytes rest = bytes.subspan(offset);
    const Framing expected = frame(rest);
    const auto packet = ostrel::mqtt::readPacket(source);
    if (!packet) {
      const std::string& text = packet.error().text();
      if (expected.complete && knownType(expected.type) && !holdsBody(expected, rest)) {
        check(text == "failed to read expected data", "a body cut short reads as such",
              quoted(text));
      }
      check(!text.empty(), "a failure has a text");
      return;
    }
    check(expected.complete && knownType(expected.type) && holdsBody(expected, rest),
          "only whole packets of known types are read");
    check(packet->header.type == expected.type && packet->header.flags == expected.flags &&
              packet->header.remainingLength == expected.remainingLength,
          "the packet's header is its framing");
    offset += expected.headerSize + expected.remainingLength;
    check(source.remaining() == bytes.size() - offset,
          "each packet consumes exactly its announced length");
  }
}

// A report's PUBLISH for a host name and an address taken from the input.
void checkPublishRoundTrip(Bytes bytes) {
  const std::size_t half = bytes.size() / 2;
  const std::string topic = "host/" + std::string(ostrel::fuzz::asText(bytes.first(half)));
  const Bytes payload = bytes.subspan(half);
  const auto packet = ostrel::mqtt::encodePublish(topic, payload, true);
  const ostrel::Error refusal = ostrel::mqtt::checkTopicName(topic);
  check(packet.has_value() == !refusal.failed(), "a short topic makes a PUBLISH unless refused");
  if (!packet) {
    check(packet.error() == refusal && refusal.text().starts_with("topic name "),
          "a refused topic fails with the check's text");
    return;
  }
  // Bytes that never appear in well-formed UTF-8, and the characters a published topic never
  // holds.
  for (const char c : topic) {
    const auto b = static_cast<std::uint8_t>(c);
    check(b != 0 && b != '+' && b != '#' && b != 0xc0 && b != 0xc1 && b < 0xf5 &&
              ((b >= 0x20 && b != 0x7f) || b >= 0x80),
          "an accepted topic holds no NUL, wildcard, control byte or impossible UTF-8 byte");
  }
  const Bytes written(*packet);
  check(written[0] == 0x31, "a retained QoS 0 PUBLISH starts with 0x31");
  const Framing framing = frame(written);
  check(framing.complete && framing.remainingLength == 2 + topic.size() + payload.size() &&
            framing.headerSize + framing.remainingLength == written.size(),
        "the remaining length counts the topic and the payload");
  const Bytes body = written.subspan(framing.headerSize);
  check((std::size_t{body[0]} << 8 | body[1]) == topic.size() &&
            ostrel::fuzz::asText(body.subspan(2, topic.size())) == topic &&
            std::ranges::equal(body.subspan(2 + topic.size()), payload),
        "the topic and the payload stand unchanged in the packet");
  MemorySource source(written);
  const auto read = ostrel::mqtt::readPacket(source);
  check(read.has_value() && read->header.type == ostrel::mqtt::kPublish && source.remaining() == 0,
        "the PUBLISH reads back as one whole packet");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes bytes(data, size);
  checkFixedHeader(bytes);
  checkConnack(bytes);
  checkPacketStream(bytes);
  checkPublishRoundTrip(bytes);
  return 0;
}
