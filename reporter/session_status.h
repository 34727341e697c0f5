#pragma once
// What the daemon tells of its broker session besides its reports. systemd's STATUS= shows,
// beside the last report's outcome, the last loss of the connection and its cause, the last
// failed reconnection try and its cause, when the next try is due, and the broker connected to
// again; until the first loss it is the report's outcome alone. With OSTREL_LOG_SESSION=1 the
// log also gets one line per loss, per failed reconnection try and per reconnection.
//
//   STATUS=<outcome>; connection to <broker> lost at <time>: <cause>; next try at <time>
//   STATUS=<outcome>; connection to <broker> lost at <time>: <cause>; try at <time> failed:
//          <cause>; next try at <time>
//   STATUS=<outcome>; connected to <broker> since <time> (connection lost at <time>: <cause>)
//
//   Connection to MQTT broker <broker> lost: <cause>; next try in <n> s
//   Error reconnecting to MQTT broker: <cause>; next try in <n> s
//   Reconnected to MQTT broker <broker>
//
// <broker> as brokerText shows it (a password masked), <time> as the log's stamps, local
// time; <n> whole seconds, rounded up.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/service_notify.h"
#include "platform/url.h"
#include "session/session_observer.h"

namespace ostrel {

class SessionStatus {
 public:
  // `notifier` must outlive this object; `logSession`: OSTREL_LOG_SESSION.
  SessionStatus(const ServiceNotifier& notifier, bool logSession)
      : notifier_(notifier), logSession_(logSession) {}
  SessionStatus(const SessionStatus&) = delete;
  SessionStatus& operator=(const SessionStatus&) = delete;

  // The observer for the session's settings. It calls into this object, which must outlive
  // the session.
  SessionObserver observer();

  // A report ended with `outcome`, its second log line: STATUS= with the session's part, and
  // WATCHDOG=1 when the watchdog is on.
  void reported(std::string_view outcome);

  // What STATUS= holds now.
  std::string text() const;

  // The session's events, as the observer hands them on; `now` and `wallNow` are the same
  // moment on the monotonic clock and the wall clock.
  void lost(const Error& cause, Clock::time_point nextTry, Clock::time_point now,
            std::chrono::system_clock::time_point wallNow);
  void tryFailed(const Error& cause, Clock::time_point nextTry, Clock::time_point now,
                 std::chrono::system_clock::time_point wallNow);
  void connected(const Url& broker, std::chrono::system_clock::time_point wallNow);

 private:
  std::string lossText() const;
  std::string textLocked() const;
  void sendLocked() const;

  const ServiceNotifier& notifier_;
  const bool logSession_;

  mutable std::mutex mutex_;
  std::string outcome_;  // the last report's
  std::string broker_;   // the broker connected to last
  bool connectedOnce_ = false;
  std::string lostAt_;   // "lost at <time>: <cause>"
  std::string session_;  // the session's part of STATUS=, empty until the first loss
};

// "YYYY/MM/DD HH:MM:SS", local time, as the log's stamps.
std::string wallTimeText(std::chrono::system_clock::time_point at);

}  // namespace ostrel
