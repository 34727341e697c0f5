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
#include "session/backoff.h"
#include "session/completion.h"
#include "session/config.h"
#include "session/connection_state.h"
#include "session/establishment.h"
#include "session/packet.h"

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

  void reportLoss(const ByteStream& on, Error cause);
  std::optional<Error> interruption(const ByteStream& on);
  Error write(const mqtt::Bytes& packet);
  bool upNow(const ByteStream& stream) const;

  Clock::time_point lastSent() const;
  void sentAt(Clock::time_point at);

  const SessionConfig config_;
  const std::vector<RetainedMessage> opening_;  // published first on every connection
  ConnectionStateMachine machine_;
  ProtocolLevel protocol_;
  AcceptedBrokers accepted_;  // the supervisor's own
  BackoffTable backoff_;
  std::optional<RandomDraws> draws_;  // the back-off's draws, with a reconnection jitter only
  Resolver resolver_;
  std::optional<WakeUp> wakeUp_;         // set before the supervisor starts
  std::atomic<Clock::rep> lastSent_{0};  // keep-alive: the last packet written
  Clock::time_point connectedAt_;        // the supervisor's own

  mutable std::mutex mutex_;
  std::condition_variable connectionChanged_;  // for publishers awaiting a connection
  StreamPtr stream_;                           // the connection, while there is one
  std::uint64_t connections_ = 0;              // how many there have been
  bool lost_ = false;                          // a loss of stream_ is recorded
  Error lossCause_;                            // its first cause
  bool stopping_ = false;

  std::thread supervisor_;  // joined by the destructor
};

}  // namespace ostrel
