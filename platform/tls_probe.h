#pragma once
// Telling a TLS peer by its bytes, without OpenSSL: the daemon of plain brokers loads no TLS.

#include <cstdint>
#include <span>

#include "platform/byte_stream.h"

namespace ostrel {

// Whether `byte`, the first of a peer's answer, opens a TLS record: change_cipher_spec, alert,
// handshake, application_data or heartbeat.
bool opensTlsRecord(std::uint8_t byte);

// A TLS 1.2 ClientHello record, as any TLS server answers: with its ServerHello, or with an
// alert when it takes none of what is offered.
std::span<const std::uint8_t> tlsClientHello();

// Whether the peer at the other end of `stream`, a connection made for the question alone,
// answers a ClientHello with a TLS record (a handshake or an alert record of TLS 1.0 to 1.3),
// before the stream's deadline. A peer that closes, resets, stays silent or answers otherwise
// does not.
bool answersTls(ByteStream& stream);

}  // namespace ostrel
