#pragma once
// The broker session in full. One supervisor thread owns the connection's life: it
// establishes the connection, then waits in one place for whatever comes first (a packet
// from the broker, a keep-alive check that can act, a loss reported by a publisher, the
// session's end), takes a lost connection down and re-establishes it with back-off.
// Publications are written on their callers' threads, in the stream's write turn.
//
// Session (session.h) is its public face; the session's tests use it directly, with shorter
// times and the queries below.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/byte_stream.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/random_draws.h"
#include "platform/resolver.h"
#include "platform/wakeup.h"
#include "session/completion.h"
#include "session/config.h"
#include "session/connection_state.h"
#include "session/establishment.h"
#include "session/network_event.h"
#include "session/packet.h"
#include "session/reconnect_schedule.h"

namespace ostrel {

class BrokerSession {
 public:
  explicit BrokerSession(SessionConfig config);
  // Ends the supervisor and waits for it (stop()), then for a name lookup still in flight.
  ~BrokerSession();
  BrokerSession(const BrokerSession&) = delete;
  BrokerSession& operator=(const BrokerSession&) = delete;

  // A connect after one whose first connection failed tries again.
  SessionCompletionPtr connect();
  SessionCompletionPtr publish(std::string_view topic, std::uint8_t qos, bool retain,
                               std::string_view payload);
  // Session::networkChanged (session.h).
  void networkChanged(const NetworkEvent& event);

  // Ends the supervisor and waits for it, an establishment under way included, but not for a
  // name lookup that an open gave up waiting for: that one ends with the process, or is
  // waited for by the destructor. The session connects no more.
  void stop();

  ConnectionState state() const { return machine_.state(); }
  bool countsAsConnected() const { return ostrel::countsAsConnected(machine_.snapshot()); }
  std::uint8_t protocolLevel() const { return protocol_.level(); }
  bool protocolLocked() const { return protocol_.locked(); }

 private:
  class Watch;

  Error start(const SessionCompletionPtr& connected);
  void supervise(const SessionCompletionPtr& connected);
  using LossCallback = decltype(SessionObserver::lost);

  StreamPtr startConnection(StreamPtr stream, const Url& broker);
  Error recordedLoss() const;
  StreamPtr reconnect(const Error& cause);
  void tell(const LossCallback& callback, const Error& cause,
            std::chrono::nanoseconds pauseLength) const;
  void takeDown();
  bool pause(std::chrono::nanoseconds length);
  bool stopping() const;
  double draw();

  // With a status topic: when "online" is due again after a loss, and its publication.
  void scheduleStatusAfterLoss(Clock::time_point lostAt);
  std::optional<Clock::time_point> nextStatusDue() const;
  Error republishStatus(ByteStream& stream, Clock::time_point now);

  // `hostEvent`: the loss is the host's own doing (the connection's local address removed).
  void reportLoss(const ByteStream& on, Error cause, bool hostEvent = false);
  std::optional<Error> interruption(const ByteStream& on);
  Error write(const mqtt::Bytes& packet);
  bool upNow(const ByteStream& stream) const;

  Clock::time_point lastSent() const;
  void sentAt(Clock::time_point at);
  // The broker has had every packet sent up to `at` (its CONNACK, a PINGRESP).
  void heardUpTo(Clock::time_point at);

  const SessionConfig config_;
  const std::vector<RetainedMessage> opening_;  // published first on every connection
  ConnectionStateMachine machine_;
  ProtocolLevel protocol_;
  AcceptedBrokers accepted_;  // the supervisor's own
  ReconnectSchedule schedule_;
  std::optional<RandomDraws> draws_;  // the back-off's draws, with a reconnection jitter only
  Resolver resolver_;
  std::optional<WakeUp> wakeUp_;         // set before the supervisor starts
  std::atomic<Clock::rep> lastSent_{0};  // keep-alive: the last packet written
  // With a status topic, the instants at which the broker may have heard the connection for
  // the last time: the last packet it is known to have had, then those sent after it, one per
  // will margin.
  std::mutex sendsMutex_;
  std::vector<Clock::time_point> mayHaveHeardLast_;
  Clock::time_point connectedAt_;  // the supervisor's own
  // With a status topic, when "online" is to be published again (the supervisor's own).
  std::vector<Clock::time_point> statusDue_;

  mutable std::mutex mutex_;
  std::condition_variable connectionChanged_;  // for publishers awaiting a connection
  StreamPtr stream_;                           // the connection, while there is one
  std::uint64_t connections_ = 0;              // how many there have been
  bool lost_ = false;                          // a loss of stream_ is recorded
  Error lossCause_;                            // its first cause
  bool hostLoss_ = false;                      // that loss was the host's own doing
  bool pausing_ = false;                       // a reconnection pause runs
  bool reconnecting_ = false;                  // from a loss until the connection is back
  bool networkBack_ = false;                   // the network came back since the last try
  bool establishing_ = false;                  // a reconnection attempt is under way
  bool linkBack_ = false;                      // a link came up during it
  bool stopping_ = false;

  std::thread supervisor_;  // joined by the destructor
};

}  // namespace ostrel
