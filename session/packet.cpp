#include "session/packet.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include "session/topic_name.h"

namespace ostrel::mqtt {

namespace {

// The largest value the four-byte remaining length can carry.
constexpr std::uint32_t kMaxRemainingLength = 268'435'455;
// Bodies are read through a buffer of this size, never allocated whole.
constexpr std::size_t kReadChunk = 4096;

constexpr std::string_view kShortBody = "failed to read expected data";
constexpr std::string_view kNotConnack = "non-CONNACK first packet received";

// Writes base-128 digits, lowest first, with the high bit set while more follow: 321 gives 65 |
// 0x80 = 0xC1, then 0x02. The do loop makes zero come out as one byte, 0x00.
void appendRemainingLength(Bytes& out, std::uint32_t length) {
  do {
    std::uint8_t digit = length % 128;
    length /= 128;
    if (length > 0) digit |= 0x80;
    out.push_back(digit);
  } while (length > 0);
}

void appendUint16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

// Callers must keep `text` within 65,535 bytes, because the cast keeps only the low 16 bits while
// the insert copies everything. encodeConnect cuts its strings beforehand and encodePublish relies
// on checkTopicName.
void appendString(Bytes& out, std::string_view text) {
  appendUint16(out, static_cast<std::uint16_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Puts each digit in front of the earlier ones, as the remainders come lowest first; zero gives
// "0", not an empty text.
std::string lowerHex(unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[value % 16]);
    value /= 16;
  } while (value > 0);
  return digits;
}

// What the decoder keeps of a body: the first bytes only, which is all any decoding here
// looks at (the CONNACK's two bytes, a PUBLISH's topic length).
struct BodyPrefix {
  std::array<std::uint8_t, 2> bytes{};
  std::size_t size = 0;
};

// Reads exactly `length` bytes of body in bounded pieces, keeping only the prefix. A stream
// that ends inside the body fails with `shortText` when it is given, else with the source's
// own text; every other failure passes the source's text unchanged.
Result<BodyPrefix> readBody(ByteSource& in, std::uint32_t length, std::string_view shortText) {
  BodyPrefix prefix;
  std::array<std::uint8_t, kReadChunk> chunk;
  std::uint32_t left = length;
  while (left > 0) {
    const std::size_t n = std::min<std::size_t>(left, chunk.size());
    Error err = in.readExact(std::span(chunk.data(), n));
    if (err.failed()) {
      if (!shortText.empty() && err.kind() == ErrorKind::kEndOfStream) {
        return std::unexpected(Error(std::string(shortText)));
      }
      return std::unexpected(std::move(err));
    }
    // Falls to 0 once both prefix bytes are held, so later chunks are read only to move the stream
    // past the body.
    const std::size_t keep = std::min(n, prefix.bytes.size() - prefix.size);
    std::copy_n(chunk.begin(), keep, prefix.bytes.begin() + prefix.size);
    prefix.size += keep;
    left -= static_cast<std::uint32_t>(n);
  }
  return prefix;
}

// The minimal checks a body must pass to count as decoded.
Error decodeBody(const FixedHeader& header, const BodyPrefix& body) {
  switch (header.type) {
    case kConnack:
      if (body.size < 2) return Error(std::string(kEndOfStream), ErrorKind::kEndOfStream);
      return Error();
    case kPublish: {
      // From here on at least two bytes were announced, and readBody succeeds only after reading
      // them all, so both bytes of the topic length were really received.
      if (header.remainingLength < 2) {
        return Error("malformed PUBLISH: packet too short for its topic length");
      }
      const std::uint32_t topicLength = (std::uint32_t{body.bytes[0]} << 8) | body.bytes[1];
      // Counts the length field and the topic: a topic of 5 bytes needs 7, and 9 with a packet
      // identifier at QoS 1. The sum is at most 65,537, so it cannot overflow.
      std::uint32_t needed = 2 + topicLength;
      if (needed > header.remainingLength) {
        return Error("malformed PUBLISH: topic longer than packet");
      }
      const unsigned qos = (header.flags >> 1) & 0x03;
      if (qos > 0 && needed + 2 > header.remainingLength) {
        return Error("malformed PUBLISH: no room for the packet identifier");
      }
      return Error();
    }
    default:
      return Error();
  }
}

}  // namespace

Bytes encodeConnect(const ConnectFields& fields) {
  // Levels 3 and 4 and their variants with the high bit set (131, 132) share the two names.
  const std::string_view name = (fields.level & 0x7f) == kLevel31 ? "MQIsdp" : "MQTT";
  const auto cut = [](std::string_view text) { return text.substr(0, kMaxStringLength); };
  const std::string_view clientId = cut(fields.clientId);
  std::optional<std::string_view> username;
  std::optional<std::string_view> password;
  if (fields.username) username = cut(*fields.username);
  if (fields.username && fields.password) password = cut(*fields.password);
  std::optional<Will> will;
  if (fields.will) {
    will = Will{.topic = cut(fields.will->topic),
                .payload = cut(fields.will->payload),
                .qos = static_cast<std::uint8_t>(fields.will->qos & 0x03),
                .retain = fields.will->retain};
  }
  std::size_t remaining = 2 + name.size() + 1 + 1 + 2 + 2 + clientId.size();
  if (will) remaining += 2 + will->topic.size() + 2 + will->payload.size();
  if (username) remaining += 2 + username->size();
  if (password) remaining += 2 + password->size();
  std::uint8_t flags = fields.cleanSession ? 0x02 : 0x00;
  if (will) flags |= 0x04 | (will->qos << 3) | (will->retain ? 0x20 : 0x00);
  if (username) flags |= 0x80;
  if (password) flags |= 0x40;
  Bytes out;
  out.reserve(5 + remaining);
  out.push_back(kConnect << 4);
  appendRemainingLength(out, static_cast<std::uint32_t>(remaining));
  appendString(out, name);
  out.push_back(fields.level);
  out.push_back(flags);
  appendUint16(out, fields.keepAliveSeconds);
  appendString(out, clientId);
  if (will) {
    appendString(out, will->topic);
    appendString(out, will->payload);
  }
  if (username) appendString(out, *username);
  if (password) appendString(out, *password);
  return out;
}

Result<Bytes> encodePublish(std::string_view topic, std::span<const std::uint8_t> payload,
                            bool retain) {
  // Comes before any size is computed or byte written, so appendString below can count on a topic
  // that fits its 16-bit length.
  if (Error refused = checkTopicName(topic); refused.failed()) {
    return std::unexpected(std::move(refused));
  }
  const std::size_t remaining = 2 + topic.size() + payload.size();
  if (remaining > kMaxRemainingLength) {
    return std::unexpected(Error("publication too large: " + std::to_string(remaining) +
                                 " bytes after the fixed header, a packet holds at most " +
                                 std::to_string(kMaxRemainingLength)));
  }
  Bytes out;
  out.reserve(5 + remaining);
  // The QoS bits stay 0, which is why no packet identifier is written between topic and payload.
  out.push_back((kPublish << 4) | (retain ? 0x01 : 0x00));
  appendRemainingLength(out, static_cast<std::uint32_t>(remaining));
  appendString(out, topic);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes encodePingreq() {
  return Bytes{kPingreq << 4, 0x00};
}

Bytes encodeDisconnect() {
  return Bytes{kDisconnect << 4, 0x00};
}

namespace {

// The fixed header whose first byte, `first`, has been read: the rest comes from `in`.
Result<FixedHeader> readFixedHeaderAfter(std::uint8_t first, ByteSource& in) {
  FixedHeader header;
  header.type = first >> 4;
  header.flags = first & 0x0f;
  std::uint32_t multiplier = 1;
  for (int i = 0; i < 4; ++i) {
    std::uint8_t digit = 0;
    if (Error err = in.readExact(std::span(&digit, 1)); err.failed()) {
      return std::unexpected(std::move(err));
    }
    header.remainingLength += (digit & 0x7fu) * multiplier;
    multiplier *= 128;
    if ((digit & 0x80) == 0) break;
  }
  if (header.type < kConnect || header.type > kDisconnect) {
    return std::unexpected(Error("unsupported packet type 0x" + lowerHex(header.type)));
  }
  return header;
}

}  // namespace

Result<FixedHeader> readFixedHeader(ByteSource& in) {
  std::uint8_t first = 0;
  if (Error err = in.readExact(std::span(&first, 1)); err.failed()) {
    return std::unexpected(std::move(err));
  }
  return readFixedHeaderAfter(first, in);
}

Result<Connack> readConnack(ByteSource& in) {
  std::uint8_t first = 0;
  if (Error err = in.readExact(std::span(&first, 1)); err.failed()) {
    // Nothing came back: a broker going down does that, and so does a TLS listener that could
    // not read the CONNECT as a TLS hello.
    const bool silent = err.kind() == ErrorKind::kEndOfStream || err.kind() == ErrorKind::kReset;
    return std::unexpected(silent ? Error(err.text(), ErrorKind::kNoAnswer) : std::move(err));
  }
  auto header = readFixedHeaderAfter(first, in);
  if (!header) return std::unexpected(std::move(header.error()));
  // A TLS listener may answer the CONNECT with an alert record: 0x15, then the version's 0x03.
  if (header->type == kConnect && header->flags == 0x05 && header->remainingLength == 0x03) {
    return std::unexpected(Error(std::string(kAnsweredWithTls), ErrorKind::kWrongProtocol));
  }
  auto body = readBody(in, header->remainingLength, {});
  if (!body) return std::unexpected(std::move(body.error()));
  if (Error err = decodeBody(*header, *body); err.failed()) return std::unexpected(err);
  if (header->type != kConnack) return std::unexpected(Error(std::string(kNotConnack)));
  return Connack{.sessionPresent = (body->bytes[0] & 0x01) != 0, .returnCode = body->bytes[1]};
}

Result<Packet> readPacket(ByteSource& in) {
  auto header = readFixedHeader(in);
  if (!header) return std::unexpected(std::move(header.error()));
  auto body = readBody(in, header->remainingLength, kShortBody);
  if (!body) return std::unexpected(std::move(body.error()));
  if (Error err = decodeBody(*header, *body); err.failed()) return std::unexpected(err);
  return Packet{.header = *header};
}

std::string_view connackReturnText(std::uint8_t code) {
  // Built once, at the first call, and kept until the process ends, so the returned views stay
  // valid. The loop fills 6 to 253, the named codes are set after it and entry 0 stays empty; with
  // 256 entries every 8-bit code is a valid index.
  static const std::array<std::string, 256> kTexts = [] {
    std::array<std::string, 256> texts;
    for (std::size_t code = 6; code <= 253; ++code) {
      texts[code] = "connection refused: unknown return code " + std::to_string(code);
    }
    texts[1] = "unacceptable protocol version";
    texts[2] = "identifier rejected";
    texts[3] = "server Unavailable";
    texts[4] = "bad user name or password";
    texts[5] = "not Authorized";
    texts[254] = "network Error";
    texts[255] = "protocol Violation";
    return texts;
  }();
  return kTexts[code];
}

}  // namespace ostrel::mqtt
