// The broker session: connect, publish, and the repair of lost connections.

#include "session/session.h"

#include <functional>
#include <thread>

#include "platform/resolver.h"
#include "session/backoff.h"
#include "session/connection.h"
#include "session/connection_state.h"
#include "session/establishment.h"
#include "session/handover.h"
#include "session/keepalive.h"
#include "session/packet.h"

namespace ostrel {

namespace {

constexpr std::string_view kNotConnected = "not Connected";
constexpr std::string_view kHandoverTimeout = "publish was broken by timeout";
constexpr std::string_view kNoServers = "no servers defined to connect to";
constexpr std::string_view kSessionClosed = "session closed";
constexpr auto kDefaultHandoverLimit = std::chrono::seconds(30);

constexpr std::string_view kAfterLoss = "connectionLost";
constexpr std::string_view kAfterFailedAttempt = "attemptReconnection";

}  // namespace

struct Session::Core : std::enable_shared_from_this<Core> {
  explicit Core(SessionSettings s) : settings(std::move(s)), protocol(settings.protocolVersion) {}

  const SessionSettings settings;
  ConnectionStateMachine machine;
  ProtocolLevel protocol;
  Handover handover;
  KeepAliveTimes times;
  BackoffTable backoff;
  // Every open of the session resolves names here: one lookup in flight at most.
  Resolver resolver;

  std::mutex connectionMutex;
  std::shared_ptr<Connection> connection;  // the current one, if any

  // Session work that is not a connection's (the first establishment, each loss's repair)
  // runs on worker threads of its own, counted so that the session's shutdown can wait for
  // them. They are detached: the process may end at any moment without joining them.
  std::mutex workerMutex;
  std::condition_variable workersDone;
  int workers = 0;

  std::atomic<bool> closing{false};
  std::mutex pauseMutex;
  std::condition_variable pauseWake;

  void spawnWorker(std::function<void()> work) {
    {
      std::lock_guard lock(workerMutex);
      ++workers;
    }
    std::thread([self = shared_from_this(), work = std::move(work)] {
      work();
      std::lock_guard lock(self->workerMutex);
      --self->workers;
      self->workersDone.notify_all();
    }).detach();
  }

  // Sleeps for `pause` unless the session shuts down first.
  void sleepFor(std::chrono::nanoseconds pause) {
    if (pause.count() == 0) return;
    std::unique_lock lock(pauseMutex);
    pauseWake.wait_for(lock, pause, [this] { return closing.load(); });
  }

  // Installs an accepted socket as the session's connection and starts it up: keep-alive
  // first, then the state becomes connected, then the output side, reader and writer.
  bool startConnection(SocketPtr socket) {
    std::lock_guard lock(connectionMutex);
    if (closing.load()) {
      socket->close();
      return false;
    }
    auto self = weak_from_this();
    connection = std::make_shared<Connection>(std::move(socket), settings, handover, times,
                                              [self](Connection& from, Error reason) {
                                                if (auto core = self.lock())
                                                  core->lossReport(from, std::move(reason));
                                              });
    if (settings.keepAlive.count() != 0) times.reset(Clock::now());
    connection->startWatcher();
    if (machine.attemptOutcome(true)) {
      connection->stop();
      return false;
    }
    connection->startReaderAndWriter();
    return true;
  }

  void lossReport(Connection& from, Error reason) {
    std::shared_ptr<Connection> lost;
    {
      std::lock_guard lock(connectionMutex);
      if (connection.get() != &from) return;  // an old connection, or one being shut down
      const bool willReconnect =
          settings.autoReconnect && machine.state() > ConnectionState::kConnecting;
      if (machine.lossReport(willReconnect)) return;  // another thread's report came first
      lost = std::move(connection);
    }
    lost->stop();
    // The reporting thread returns now; the wait for the old threads and the repair run on a
    // worker. The loss's reason goes nowhere: the session writes no log.
    (void)reason;
    spawnWorker([self = shared_from_this(), lost = std::move(lost)]() mutable {
      lost->join();
      lost.reset();
      if (self->machine.endLossHandling() == ConnectionState::kReconnecting) self->reconnect();
    });
  }

  void reconnect() {
    const BackoffParams afterLoss{std::chrono::seconds(1), settings.maxReconnectInterval,
                                  std::chrono::seconds(3), true};
    const BackoffParams afterFailure{std::chrono::seconds(1), settings.maxReconnectInterval,
                                     settings.connectTimeout, false};
    sleepFor(backoff.pause(kAfterLoss, afterLoss, Clock::now()));
    for (;;) {
      if (closing.load()) break;
      auto attempt = establishmentAttempt(settings, protocol, resolver);
      if (attempt.socket) {
        // Clean session, QoS 0 only: nothing is held for re-sending and nothing subscribed.
        if (startConnection(std::move(attempt.socket))) return;
        break;
      }
      sleepFor(backoff.pause(kAfterFailedAttempt, afterFailure, Clock::now()));
      if (machine.state() != ConnectionState::kReconnecting) break;
    }
    machine.attemptOutcome(false);
  }

  void establishFirst(const CompletionPtr& completion) {
    if (settings.brokers.empty()) {
      completion->fire(Error(std::string(kNoServers)));
      machine.attemptOutcome(false);
      return;
    }
    auto attempt = establishmentAttempt(settings, protocol, resolver);
    if (attempt.socket) {
      if (startConnection(std::move(attempt.socket))) {
        completion->fire(Error{}, 0, attempt.sessionPresent);
        return;
      }
      attempt.error = Error(std::string(kSessionClosed));
    }
    completion->fire(attempt.error, attempt.returnCode);
    machine.attemptOutcome(false);
  }

  void shutDown() {
    closing.store(true);
    { std::lock_guard lock(pauseMutex); }
    pauseWake.notify_all();
    for (;;) {
      std::shared_ptr<Connection> current;
      {
        std::lock_guard lock(connectionMutex);
        current = std::move(connection);
      }
      if (current) {
        current->stop();
        current.reset();  // joins its threads
      }
      std::unique_lock lock(workerMutex);
      workersDone.wait(lock, [this] { return workers == 0; });
      lock.unlock();
      std::lock_guard connectionLock(connectionMutex);
      if (!connection) break;
    }
    machine.shutDown();
  }
};

Session::Session(SessionSettings settings) : core_(std::make_shared<Core>(std::move(settings))) {}

Session::~Session() {
  core_->shutDown();
}

CompletionPtr Session::connect() {
  auto completion = std::make_shared<Completion>();
  if (auto refused = core_->machine.connectRequest()) {
    if (*refused == kAlreadyConnected && core_->settings.autoReconnect) {
      completion->fire();
    } else {
      completion->fire(Error(std::string(*refused)));
    }
    return completion;
  }
  core_->spawnWorker([core = core_, completion] { core->establishFirst(completion); });
  return completion;
}

CompletionPtr Session::publish(std::string_view topic, std::uint8_t qos, bool retain,
                               std::string_view payload) {
  auto completion = std::make_shared<Completion>();
  const auto notConnected = [&] {
    completion->fire(Error(std::string(kNotConnected)));
    return completion;
  };
  if (!ostrel::countsAsConnected(core_->machine.snapshot(), core_->settings)) {
    return notConnected();
  }
  // While the session is down a QoS 0 publication cannot reach the broker, and nothing is
  // kept for later: say so rather than report it as published.
  if (core_->machine.state() == ConnectionState::kReconnecting && qos == 0) return notConnected();
  auto packet = mqtt::encodePublish(
      topic, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
      retain);
  if (!packet) {
    completion->fire(packet.error());
    return completion;
  }
  if (core_->machine.state() != ConnectionState::kConnected) return notConnected();

  Publication publication{std::move(*packet), completion};
  const auto limit = core_->settings.writeTimeout.value_or(kDefaultHandoverLimit);
  if (!core_->handover.offer(publication, Clock::now() + limit)) {
    completion->fire(Error(std::string(kHandoverTimeout)));
  }
  return completion;
}

ConnectionState Session::state() const {
  return core_->machine.state();
}

bool Session::countsAsConnected() const {
  return ostrel::countsAsConnected(core_->machine.snapshot(), core_->settings);
}

std::uint8_t Session::protocolLevel() const {
  return core_->protocol.level();
}

bool Session::protocolLocked() const {
  return core_->protocol.locked();
}

}  // namespace ostrel
