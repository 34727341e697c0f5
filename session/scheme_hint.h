#pragma once
// What a failed try tells of the protocol a broker speaks when its URL's scheme asks for the
// other one: TLS on an mqtt:// URL, plain MQTT on an mqtts:// one. The failure then ends with
//   ": use mqtts://"                                      after the broker's TLS record
//                                                         (packet.h's kAnsweredWithTls)
//   ": the broker answered with TLS: use mqtts://"        a plain URL, told by the question
//   ": the broker did not answer TLS: plain MQTT port?"   a TLS URL
// Only the broker's own bytes give a hint: a TLS record where MQTT was expected, or bytes that
// open no TLS record where TLS was. A broker that ends or resets the connection before it
// answers shows nothing (one going down does that too, whatever it speaks): it is asked once
// more, on a connection of its own, in the protocol the scheme did not ask for (a TLS
// ClientHello; a CONNECT without client identifier, credentials or will), and its answer
// decides. The caller gives no hint for a broker URL that has accepted a connection before.

#include <functional>

#include "platform/error.h"
#include "platform/tcp.h"
#include "platform/url.h"

namespace ostrel {

// Opens the question's connection: TCP to the broker along its route, its deadline set.
using SchemeQuestion = std::function<Result<SocketPtr>()>;

// `failure`, the error of `broker`'s try as the attempt shows it, with the hint when the
// broker's bytes show one; `ask` is called only when the failure shows nothing either way.
Error withSchemeHint(Error failure, const Url& broker, const SchemeQuestion& ask);

}  // namespace ostrel
