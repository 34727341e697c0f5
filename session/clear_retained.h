#pragma once
// A host's goodbye for good: its retained messages cleared from the broker. One connection is
// made as the session's first one is (each broker in turn, the host's client identifier), but
// without a will; an empty retained message goes out on each topic, then a DISCONNECT, and the
// broker is given the time to close the connection, so that it has read everything before this
// side closes.

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/resolver.h"
#include "session/config.h"

namespace ostrel {

// Names are resolved through `resolver`. The status topic and the announcements of `config`
// are left out: no will, no "online". Fails with the refusal of a topic a broker does not
// accept (mqtt::checkTopicName) before any connection is made, as the session's first
// connection fails (the attempt's error), or with the failure of a write, after which nothing
// more is sent.
Error clearRetained(SessionConfig config, const std::vector<std::string>& topics,
                    Resolver& resolver);

}  // namespace ostrel
