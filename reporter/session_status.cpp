#include "reporter/session_status.h"

#include <ctime>

#include "platform/log.h"
#include "platform/utf8.h"
#include "session/broker_list.h"

namespace ostrel {

namespace {

// The parts of STATUS= that vary are bounded each, so that its longest form, a failed try after
// a loss, keeps every fixed word and its end, the next try's time, within what STATUS= carries:
//   <outcome>; connection to <broker> lost at <time>: <cause>; try at <time> failed: <cause>;
//   next try at <time>
// A broker list's failures make a long cause; a broker's user information, a long broker text.
constexpr std::size_t kOutcomeLimit = 256;
constexpr std::size_t kBrokerLimit = 192;
constexpr std::size_t kCauseLimit = 224;
constexpr std::size_t kStampLength = std::string_view("YYYY/MM/DD HH:MM:SS").size();
constexpr std::size_t kLongestFixedLength =
    std::string_view("; connection to  lost at : ; try at  failed: ; next try at ").size() +
    3 * kStampLength;
static_assert(kOutcomeLimit + kBrokerLimit + 2 * kCauseLimit + kLongestFixedLength <=
              kStatusTextLimit);

std::string boundedCause(const Error& cause) {
  return utf8Bounded(cause.text(), kCauseLimit);
}

// How long from `now` to `at`, in whole seconds rounded up, never negative.
long long secondsUntil(Clock::time_point at, Clock::time_point now) {
  if (at <= now) return 0;
  return std::chrono::ceil<std::chrono::seconds>(at - now).count();
}

std::chrono::system_clock::time_point wallTimeOf(Clock::time_point at, Clock::time_point now,
                                                 std::chrono::system_clock::time_point wallNow) {
  return wallNow + std::chrono::duration_cast<std::chrono::system_clock::duration>(at - now);
}

}  // namespace

std::string wallTimeText(std::chrono::system_clock::time_point at) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
  std::tm local{};
  localtime_r(&seconds, &local);
  return formatLogStamp(local);
}

SessionObserver SessionStatus::observer() {
  return {
      .lost =
          [this](const Error& cause, Clock::time_point nextTry) {
            lost(cause, nextTry, Clock::now(), std::chrono::system_clock::now());
          },
      .tryFailed =
          [this](const Error& cause, Clock::time_point nextTry) {
            tryFailed(cause, nextTry, Clock::now(), std::chrono::system_clock::now());
          },
      .connected = [this](const Url& broker,
                          bool) { connected(broker, std::chrono::system_clock::now()); },
  };
}

void SessionStatus::reported(std::string_view outcome) {
  std::lock_guard lock(mutex_);
  outcome_ = utf8Bounded(outcome, kOutcomeLimit);
  notifier_.reported(textLocked());
}

std::string SessionStatus::text() const {
  std::lock_guard lock(mutex_);
  return textLocked();
}

void SessionStatus::lost(const Error& cause, Clock::time_point nextTry, Clock::time_point now,
                         std::chrono::system_clock::time_point wallNow) {
  std::lock_guard lock(mutex_);
  lostAt_ = "lost at " + wallTimeText(wallNow) + ": " + boundedCause(cause);
  session_ = lossText() + "; next try at " + wallTimeText(wallTimeOf(nextTry, now, wallNow));
  sendLocked();
  if (logSession_) {
    logLine("Connection to MQTT broker " + broker_ + " lost: " + cause.text() + "; next try in " +
            std::to_string(secondsUntil(nextTry, now)) + " s");
  }
}

void SessionStatus::tryFailed(const Error& cause, Clock::time_point nextTry, Clock::time_point now,
                              std::chrono::system_clock::time_point wallNow) {
  std::lock_guard lock(mutex_);
  session_ = lossText() + "; try at " + wallTimeText(wallNow) + " failed: " + boundedCause(cause) +
             "; next try at " + wallTimeText(wallTimeOf(nextTry, now, wallNow));
  sendLocked();
  if (logSession_) {
    logLine("Error reconnecting to MQTT broker: " + cause.text() + "; next try in " +
            std::to_string(secondsUntil(nextTry, now)) + " s");
  }
}

void SessionStatus::connected(const Url& broker, std::chrono::system_clock::time_point wallNow) {
  std::lock_guard lock(mutex_);
  broker_ = brokerText(broker);
  // The first connection is start-up's own news (READY=1), and nothing was lost before it.
  if (!connectedOnce_) {
    connectedOnce_ = true;
    return;
  }
  session_ = "connected to " + utf8Bounded(broker_, kBrokerLimit) + " since " +
             wallTimeText(wallNow) + " (connection " + lostAt_ + ")";
  sendLocked();
  if (logSession_) logLine("Reconnected to MQTT broker " + broker_);
}

std::string SessionStatus::lossText() const {
  return "connection to " + utf8Bounded(broker_, kBrokerLimit) + " " + lostAt_;
}

std::string SessionStatus::textLocked() const {
  if (session_.empty()) return outcome_;
  if (outcome_.empty()) return session_;
  return outcome_ + "; " + session_;
}

void SessionStatus::sendLocked() const {
  notifier_.send(statusLine(textLocked()));
}

}  // namespace ostrel
