/*
 * Finds out whether a peer speaks TLS by sending it a hand-built ClientHello and judging the first
 * five bytes that come back. The message is built from the inside out, because each length stands
 * before the bytes it counts: extensions go into the hello, the hello into a handshake message,
 * and that into a record. The finished record is built at first use and shared by later calls.
 */
#include "platform/tls_probe.h"

#include <array>
#include <vector>

namespace ostrel {

namespace {

constexpr std::uint8_t kAlert = 21;
constexpr std::uint8_t kHandshake = 22;

// High byte first, as TLS wants it: 300 becomes 01 2c. Bits above the low 16 are dropped, so
// appendWithLength writes the top byte of a three-byte length itself.
void appendUint16(std::vector<std::uint8_t>& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

// `body` after its length in `width` bytes.
void appendWithLength(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& body,
                      int width) {
  if (width == 3) out.push_back(static_cast<std::uint8_t>(body.size() >> 16));
  appendUint16(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// The list is wrapped twice: in its own length of `listWidth` bytes, then in the extension's
// length, which counts both. The list {00} of type 0x000b with width 1 becomes 00 0b 00 02 01 00.
std::vector<std::uint8_t> extension(std::uint16_t type, const std::vector<std::uint8_t>& list,
                                    int listWidth) {
  std::vector<std::uint8_t> data;
  if (listWidth == 1) {
    data.push_back(static_cast<std::uint8_t>(list.size()));
    data.insert(data.end(), list.begin(), list.end());
  } else {
    appendWithLength(data, list, 2);
  }
  std::vector<std::uint8_t> out;
  appendUint16(out, type);
  appendWithLength(out, data, 2);
  return out;
}

std::vector<std::uint8_t> makeClientHello() {
  std::vector<std::uint8_t> hello{0x03, 0x03};  // TLS 1.2
  hello.insert(hello.end(), 32, 0x00);          // the client's random: unused, never finished
  hello.push_back(0x00);                        // no session to resume
  // ECDHE with AES-GCM and ChaCha20 over ECDSA and RSA, DHE-RSA, and the renegotiation SCSV.
  appendWithLength(hello,
                   {0xc0, 0x2b, 0xc0, 0x2f, 0xc0, 0x2c, 0xc0, 0x30, 0xcc, 0xa9, 0xcc, 0xa8, 0x00,
                    0x9e, 0x00, 0x9f, 0x00, 0xff},
                   2);
  hello.insert(hello.end(), {0x01, 0x00});  // no compression
  std::vector<std::uint8_t> extensions;
  for (const auto& one : {
           // x25519, secp256r1, secp384r1
           extension(0x000a, {0x00, 0x1d, 0x00, 0x17, 0x00, 0x18}, 2),
           // uncompressed points
           extension(0x000b, {0x00}, 1),
           // ECDSA, RSA-PSS and RSA with SHA-256, -384 and -512
           extension(0x000d,
                     {0x04, 0x03, 0x05, 0x03, 0x06, 0x03, 0x08, 0x04, 0x08, 0x05, 0x08, 0x06, 0x04,
                      0x01, 0x05, 0x01, 0x06, 0x01},
                     2),
       }) {
    extensions.insert(extensions.end(), one.begin(), one.end());
  }
  appendWithLength(hello, extensions, 2);
  std::vector<std::uint8_t> handshake{0x01};  // ClientHello
  appendWithLength(handshake, hello, 3);
  std::vector<std::uint8_t> record{kHandshake, 0x03, 0x01};
  appendWithLength(record, handshake, 2);
  return record;
}

}  // namespace

bool opensTlsRecord(std::uint8_t byte) {
  return byte >= 20 && byte <= 24;
}

std::span<const std::uint8_t> tlsClientHello() {
  // Initialised once even when threads race for it, and kept until the program ends, so the
  // returned span stays valid.
  static const std::vector<std::uint8_t> hello = makeClientHello();
  return hello;
}

bool answersTls(ByteStream& stream) {
  if (stream.writeAll(tlsClientHello()).failed()) return false;
  std::array<std::uint8_t, 5> header{};
  if (stream.readExact(header).failed()) return false;
  // Narrower than opensTlsRecord, as a server answers a hello with a handshake or an alert record.
  // The record's length, in the last two bytes, plays no part.
  return (header[0] == kHandshake || header[0] == kAlert) && header[1] == 0x03 && header[2] <= 0x04;
}

}  // namespace ostrel
