#pragma once
// ostrel --forget: a retired host's goodbye. Every retained message the daemon writes is
// cleared from the broker (the report, the status, the IPv6 report and the discovery configs)
// with one connection made as the daemon's first one, without a will, so that no "offline"
// follows; then a line for each topic cleared:
//
//   Cleared retained topic <topic>
//
// The daemon must be stopped first: the two share a client identifier.

#include <string>
#include <vector>

#include "platform/error.h"
#include "reporter/topics.h"
#include "session/session_settings.h"

namespace ostrel {

// The topics the daemon with `topics` and `session` writes, in the order it first writes them:
// the report, the status, the IPv6 report, then the announcements.
std::vector<std::string> writtenTopics(const Topics& topics, const SessionSettings& session);

// Clears them, and logs a line for each once all are cleared; the first connection's error, or
// that of a publication, when it could not.
Error forget(const Topics& topics, SessionSettings session);

}  // namespace ostrel
