#pragma once
// MQTT 3.1.1 packets as the session writes and reads them (MQTT 3.1 at level 3).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/byte_source.h"
#include "platform/error.h"

namespace ostrel::mqtt {

using Bytes = std::vector<std::uint8_t>;

enum PacketType : std::uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// Protocol levels: 4 is MQTT 3.1.1 ("MQTT"), 3 is MQTT 3.1 ("MQIsdp").
inline constexpr std::uint8_t kLevel311 = 4;
inline constexpr std::uint8_t kLevel31 = 3;

// The message the broker publishes for the client when its connection ends without a
// DISCONNECT: the will flag (0x04), the will QoS in bits 3-4 and the will retain flag (0x20),
// and the will topic and payload after the client identifier, before the user name.
struct Will {
  std::string_view topic;
  std::string_view payload;
  std::uint8_t qos = 0;
  bool retain = false;
};

struct ConnectFields {
  std::uint8_t level = kLevel311;
  std::string_view clientId;
  std::uint16_t keepAliveSeconds = 0;
  bool cleanSession = true;
  // With a user name the CONNECT sets the user name flag (0x80) and carries it after the client
  // identifier; a password, then, sets the password flag (0x40) and follows it. A password
  // without a user name is not sent: MQTT 3.1.1 forbids the password flag alone.
  std::optional<std::string_view> username{};
  std::optional<std::string_view> password{};
  std::optional<Will> will{};
};

// The whole CONNECT packet: 32 bytes for "ostrel-host-client" at level 4, 34 at level 3, without
// credentials or will. Levels 3 and 131 carry the name "MQIsdp", every other level "MQTT". A
// client identifier, will topic or payload, user name or password longer than an MQTT string
// can carry is cut to 65,535 bytes (the configuration refuses such values before any
// connection).
Bytes encodeConnect(const ConnectFields& fields);

// The whole QoS 0 PUBLISH packet (first byte 0x30, or 0x31 with retain). Fails, building
// nothing, when the topic is one a broker refuses (checkTopicName, session/topic_name.h:
// too long for an MQTT string, not UTF-8, U+0000, control or non-characters, wildcards), or
// when the packet would exceed the largest remaining length (268,435,455 bytes).
Result<Bytes> encodePublish(std::string_view topic, std::span<const std::uint8_t> payload,
                            bool retain);

// The two bytes of a PINGREQ.
Bytes encodePingreq();

// The two bytes of a DISCONNECT: the client's goodbye, after which the broker drops the will.
Bytes encodeDisconnect();

struct FixedHeader {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t remainingLength = 0;
};

// Reads the first byte and the remaining length (one to four bytes, least significant group
// first; reading stops after the fourth byte whatever its continuation bit). A type outside
// 1..14 fails with "unsupported packet type 0x%x".
Result<FixedHeader> readFixedHeader(ByteSource& in);

struct Connack {
  bool sessionPresent = false;
  std::uint8_t returnCode = 0;
};

// What a broker that answers the CONNECT with a TLS record has sent.
inline constexpr std::string_view kAnsweredWithTls = "the broker answered with TLS";

// Reads the broker's first packet with exact-length reads and decodes it as a CONNACK: a
// packet of another type that decodes fails with "non-CONNACK first packet received"; a body
// shorter than two bytes fails with kEndOfStream; bytes beyond the second are ignored. A
// stream that ends or is reset before its first byte fails with the read's text and the kind
// ErrorKind::kNoAnswer; a TLS alert record where the packet would start fails with
// kAnsweredWithTls and the kind ErrorKind::kWrongProtocol.
Result<Connack> readConnack(ByteSource& in);

// One packet read by the connection's reader. Bodies are read, and discarded in bounded
// pieces where the client does not act on them, so an announced length costs no memory.
struct Packet {
  FixedHeader header;
};

// Reads one whole packet. A body that ends early fails with "failed to read expected data";
// a body that does not decode fails with the decoder's text.
Result<Packet> readPacket(ByteSource& in);

// The CONNACK return code's error text: "" for 0, "unacceptable protocol version",
// "identifier rejected", "server Unavailable", "bad user name or password", "not Authorized",
// "network Error" (254), "protocol Violation" (255), and a text naming the code otherwise.
std::string_view connackReturnText(std::uint8_t code);

}  // namespace ostrel::mqtt
