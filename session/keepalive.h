#pragma once
// Keep-alive: when a PINGREQ is due and when an unanswered one means the connection is lost.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/clock.h"

namespace ostrel {

inline constexpr std::string_view kPingTimeoutReason = "pingresp not received, disconnecting";

// The session's keep-alive data, reset at every connection. Each field is read and replaced
// as a whole value by the reader, the writer and the watcher.
class KeepAliveTimes {
 public:
  void reset(Clock::time_point now) {
    pingOutstanding.store(0);
    store(lastReceived_, now);
    store(lastSent_, now);
  }
  void sent(Clock::time_point at) { store(lastSent_, at); }
  void received(Clock::time_point at) { store(lastReceived_, at); }
  Clock::time_point lastSent() const { return load(lastSent_); }
  Clock::time_point lastReceived() const { return load(lastReceived_); }

  std::atomic<std::int32_t> pingOutstanding{0};

 private:
  static void store(std::atomic<Clock::rep>& field, Clock::time_point t) {
    field.store(t.time_since_epoch().count());
  }
  static Clock::time_point load(const std::atomic<Clock::rep>& field) {
    return Clock::time_point(Clock::duration(field.load()));
  }
  std::atomic<Clock::rep> lastSent_{0};
  std::atomic<Clock::rep> lastReceived_{0};
};

// How often the watcher looks: half the keep-alive interval up to 10 s, else every 5 s.
Clock::duration keepAliveCheckInterval(Clock::duration keepAlive);

enum class KeepAliveAction { kNothing, kSendPing, kLoss };

struct KeepAliveView {
  Clock::time_point now;
  Clock::time_point lastSent;
  Clock::time_point lastReceived;
  bool pingOutstanding;
  std::optional<Clock::time_point> pingSent;  // when this connection's watcher last pinged
};

// What the watcher does at one check.
KeepAliveAction keepAliveCheck(const KeepAliveView& view, Clock::duration keepAlive,
                               Clock::duration pingTimeout);

}  // namespace ostrel
