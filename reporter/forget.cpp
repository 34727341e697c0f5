/*
 * Clears the daemon's retained messages: writtenTopics collects the topics and forget passes them
 * to clearRetained, logging only after it succeeds.
 */
#include "reporter/forget.h"

#include <utility>

#include "platform/log.h"
#include "session/session.h"

namespace ostrel {

std::vector<std::string> writtenTopics(const Topics& topics, const SessionSettings& session) {
  std::vector<std::string> written{topics.report};
  for (const std::string* topic : {&topics.status, &topics.ipv6}) {
    if (!topic->empty()) written.push_back(*topic);
  }
  for (const RetainedMessage& announcement : session.announcements) {
    written.push_back(announcement.topic);
  }
  return written;
}

Error forget(const Topics& topics, SessionSettings session) {
  // Taken before `session` is moved from below, because the announcements' topics are read out of
  // it.
  const std::vector<std::string> written = writtenTopics(topics, session);
  if (Error failed = clearRetained(std::move(session), written); failed.failed()) return failed;
  for (const std::string& topic : written) logLine("Cleared retained topic " + topic + "\n");
  return Error();
}

}  // namespace ostrel
