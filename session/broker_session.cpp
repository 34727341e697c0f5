#include "session/broker_session.h"

#include <algorithm>
#include <array>
#include <span>
#include <system_error>

#include "platform/address_probe.h"
#include "platform/byte_source.h"
#include "platform/errno_text.h"
#include "session/keepalive.h"

namespace ostrel {

namespace {

constexpr std::string_view kNotConnected = "not Connected";
constexpr std::string_view kHandoverTimeout = "publish was broken by timeout";
constexpr std::string_view kNoServers = "no servers defined to connect to";
constexpr std::string_view kSessionClosed = "session closed";

Error textError(std::string_view text, ErrorKind kind = ErrorKind::kOther) {
  return Error(std::string(text), kind);
}

ReconnectParams reconnectParams(const SessionConfig& config) {
  auto maximum = std::chrono::nanoseconds(config.maxReconnectInterval);
  if (config.reconnectMax) {
    maximum = std::min(maximum, std::chrono::nanoseconds(*config.reconnectMax));
  }
  return {.maximum = maximum,
          .connectTimeout = config.connectTimeout,
          .jitter = config.reconnectJitter,
          .freshAfterStable = config.reconnectMax.has_value(),
          .keepAlive = config.keepAlive};
}

// "local address <address> removed"
Error addressRemoved(const ByteStream& stream) {
  return Error("local address " + std::string(addressHostText(stream.localAddress())) + " removed");
}

// A margin for a broker's own timers.
constexpr std::chrono::seconds kWillMargin{5};

// How long after the last packet a broker waits before it gives a silent client up and
// publishes its will (one and a half keep-alive intervals), and the margin.
Clock::duration willDelay(std::chrono::milliseconds keepAlive) {
  return std::chrono::duration_cast<Clock::duration>(keepAlive * 3 / 2 + kWillMargin);
}

// The retained publications that open every connection: "online" on the status topic, then
// the announcements, in order.
std::vector<RetainedMessage> connectionOpening(const SessionConfig& config) {
  std::vector<RetainedMessage> opening;
  if (!config.statusTopic.empty()) {
    opening.push_back({.topic = config.statusTopic, .payload = std::string(kStatusOnline)});
  }
  opening.insert(opening.end(), config.announcements.begin(), config.announcements.end());
  return opening;
}

}  // namespace

// The supervisor's side of one connection: the packets from the broker, read through a byte
// source whose wait is the supervisor's one waiting place. Each turn of the wait first runs
// the keep-alive check when one can act, then waits for the earliest of: bytes from the
// broker, the next check that can act, the wake-up (a loss reported elsewhere, the end).
class BrokerSession::Watch final : public ByteSource {
 public:
  Watch(BrokerSession& session, ByteStream& stream, Clock::time_point start)
      : session_(session),
        stream_(stream),
        keepAlive_(session.config_.keepAlive),
        pingTimeout_(session.config_.pingTimeout),
        origin_(start),
        lastCheck_(start),
        lastReceived_(start) {}

  // Reads packets until the connection is lost or the session ends; the cause.
  Error run() {
    if (auto interrupted = session_.interruption(stream_)) return *interrupted;
    for (;;) {
      auto packet = mqtt::readPacket(*this);
      if (!packet) return packet.error();
      lastReceived_ = Clock::now();
      if (packet->header.type == mqtt::kPingresp) {
        pingOutstanding_ = false;
        if (pingSent_) session_.heardUpTo(*pingSent_);
      }
      // Nothing else the broker may send calls for an action: nothing is subscribed and
      // nothing awaits an acknowledgement.
    }
  }

  Error readExact(std::span<std::uint8_t> out) override {
    while (!out.empty()) {
      if (next_ == end_) {
        if (Error failed = fill(); failed.failed()) return failed;
      }
      const std::size_t n = std::min(out.size(), end_ - next_);
      std::copy_n(buffer_.begin() + next_, n, out.begin());
      next_ += n;
      out = out.subspan(n);
    }
    return {};
  }

 private:
  KeepAliveView view(Clock::time_point now) const {
    return {now, session_.lastSent(), lastReceived_, pingOutstanding_, pingSent_};
  }

  std::optional<Clock::time_point> nextCheck() const {
    if (keepAlive_.count() == 0) return std::nullopt;
    return nextUsefulCheck(view(lastCheck_), keepAlive_, pingTimeout_, origin_, lastCheck_);
  }

  Error fill() {
    for (;;) {
      auto check = nextCheck();
      if (const auto now = Clock::now(); check && now >= *check) {
        if (Error lost = runCheck(now); lost.failed()) return lost;
        check = nextCheck();
      }
      auto status = session_.nextStatusDue();
      if (const auto now = Clock::now(); status && now >= *status) {
        if (Error lost = session_.republishStatus(stream_, now); lost.failed()) return lost;
        status = session_.nextStatusDue();
      }
      if (status && (!check || *status < *check)) check = status;
      const auto ready = stream_.waitReadable(session_.wakeUp_->descriptor(), check);
      if (ready.other) {
        if (auto interrupted = session_.interruption(stream_)) return *interrupted;
      }
      if (ready.stream) {
        auto got = stream_.readAvailable(buffer_);
        if (!got) return got.error();
        next_ = 0;
        end_ = *got;
        if (end_ > 0) return {};
      }
    }
  }

  Error runCheck(Clock::time_point now) {
    lastCheck_ = now;
    switch (keepAliveCheck(view(now), keepAlive_, pingTimeout_)) {
      case KeepAliveAction::kSendPing: {
        // Waits behind a publisher's write for the turn, and then for room in the stream, up
        // to the ping time-out: a ping not written by then is the loss, as an unanswered one
        // would be, and taking the connection down frees a writer stuck in a write. A ping
        // counts as outstanding only once it is written.
        const auto limit = now + pingTimeout_;
        auto turn = stream_.awaitWriteTurn(limit);
        if (!turn) return textError(kPingTimeoutReason);
        if (auto interrupted = session_.interruption(stream_)) return *interrupted;
        static const auto ping = mqtt::encodePingreq();
        if (Error failed = stream_.write(turn, ping, limit); failed.failed()) return failed;
        pingOutstanding_ = true;
        pingSent_ = Clock::now();
        session_.sentAt(*pingSent_);
        return {};
      }
      case KeepAliveAction::kLoss:
        return textError(kPingTimeoutReason);
      case KeepAliveAction::kNothing:
        return {};
    }
    return {};
  }

  BrokerSession& session_;
  ByteStream& stream_;
  const Clock::duration keepAlive_;
  const Clock::duration pingTimeout_;
  const Clock::time_point origin_;  // of the check grid
  Clock::time_point lastCheck_;
  Clock::time_point lastReceived_;
  bool pingOutstanding_ = false;
  std::optional<Clock::time_point> pingSent_;
  // Bytes arrive here and are handed to the packet reader from here: a fixed buffer, whatever
  // a packet announces.
  std::array<std::uint8_t, 4096> buffer_;
  std::size_t next_ = 0;
  std::size_t end_ = 0;
};

BrokerSession::BrokerSession(SessionConfig config)
    : config_(std::move(config)),
      opening_(connectionOpening(config_)),
      schedule_(reconnectParams(config_)) {
  if (config_.reconnectJitter > 0) draws_.emplace();
}

BrokerSession::~BrokerSession() {
  stop();
  machine_.shutDown();
}

void BrokerSession::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  connectionChanged_.notify_all();
  if (wakeUp_) wakeUp_->signal();
  if (supervisor_.joinable()) supervisor_.join();
}

SessionCompletionPtr BrokerSession::connect() {
  if (auto refused = machine_.connectRequest()) {
    return firedCompletion(*refused == kAlreadyConnected ? Error() : textError(*refused));
  }
  auto connected = std::make_shared<SessionCompletion>();
  if (Error notStarted = start(connected); notStarted.failed()) {
    machine_.attemptOutcome(false);
    connected->fire(std::move(notStarted));
  }
  return connected;
}

Error BrokerSession::start(const SessionCompletionPtr& connected) {
  if (config_.brokers.empty()) return textError(kNoServers);
  // The supervisor of an earlier connect whose first connection failed: it has fired its
  // completion and ends without waiting for anything, and its wake-up is replaced below.
  if (supervisor_.joinable()) supervisor_.join();
  auto wakeUp = WakeUp::create();
  if (!wakeUp) return Error("session not started: " + wakeUp.error().text());
  wakeUp_ = std::move(*wakeUp);
  try {
    supervisor_ = std::thread([this, connected] { supervise(connected); });
  } catch (const std::system_error& error) {
    return Error("session thread not started: " + errnoText(error.code().value()));
  }
  return {};
}

void BrokerSession::supervise(const SessionCompletionPtr& connected) {
  auto first =
      establishmentAttempt(config_, protocol_, accepted_, resolver_, config_.beforeFirstTry);
  StreamPtr stream;
  if (first.stream) stream = startConnection(std::move(first.stream), first.broker);
  if (!stream) {
    // Disconnected before the completion fires, so that a connect made as soon as it has
    // fired is taken.
    machine_.attemptOutcome(false);
    connected->fire(first.error.failed() ? first.error : textError(kSessionClosed),
                    first.returnCode);
    return;
  }
  connected->fire(Error(), 0, first.sessionPresent);
  while (stream) {
    // The supervisor's own finding, unless a publisher's report came first.
    reportLoss(*stream, Watch(*this, *stream, connectedAt_).run());
    const auto lostAt = Clock::now();
    scheduleStatusAfterLoss(lostAt);
    Error cause = recordedLoss();
    stream.reset();  // so that the descriptor goes with the take-down, not with the repair
    takeDown();
    stream = reconnect(cause);
  }
}

// Installs an accepted stream as the connection: keep-alive start, then the state becomes
// connected, then publishers may write. The connection's opening publications ("online" and
// the announcements) go out first: their write turn is taken before publishers can see the
// connection, so they wait behind it; a failed write is the connection's loss. None when the
// session is ending.
StreamPtr BrokerSession::startConnection(StreamPtr stream, const Url& broker) {
  std::optional<ByteStream::WriteTurn> turn;
  if (!opening_.empty()) turn.emplace(stream->awaitWriteTurn(std::nullopt));
  bool reconnection = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      stream->close();
      return nullptr;
    }
    connectedAt_ = Clock::now();
    heardUpTo(connectedAt_);
    sentAt(connectedAt_);
    // The "online" this connection publishes first covers every one due until now.
    std::erase_if(statusDue_, [&](Clock::time_point due) { return due <= connectedAt_; });
    stream_ = stream;
    reconnecting_ = false;
    reconnection = ++connections_ > 1;
    lost_ = false;
    lossCause_ = Error();
    machine_.attemptOutcome(true);
  }
  connectionChanged_.notify_all();
  if (turn) {
    const auto limit = Clock::now() + config_.handoverLimit;
    Error written;
    for (const RetainedMessage& message : opening_) {
      const auto packet = mqtt::encodePublish(
          message.topic,
          std::span(reinterpret_cast<const std::uint8_t*>(message.payload.data()),
                    message.payload.size()),
          true);
      written = packet ? stream->write(*turn, *packet, limit) : packet.error();
      if (written.failed()) break;
    }
    turn.reset();
    if (!written.failed()) {
      sentAt(Clock::now());
    } else if (written.kind() != ErrorKind::kClosed) {
      reportLoss(*stream, std::move(written));
    }
  }
  if (config_.observer.connected) config_.observer.connected(broker, reconnection);
  return stream;
}

Error BrokerSession::recordedLoss() const {
  std::lock_guard lock(mutex_);
  return lossCause_;
}

// Closes the lost connection and forgets it. A publisher still writing to it wakes with
// "use of closed network connection"; the descriptor goes with the last owner. With a status
// topic, and after the connection's address went, the connection is aborted: nothing of it may
// reach the broker later (a packet held back that refreshes its will's clock, a goodbye from an
// address that is no longer the host's).
void BrokerSession::takeDown() {
  StreamPtr lost;
  bool abort = !config_.statusTopic.empty();
  {
    std::lock_guard lock(mutex_);
    lost = std::move(stream_);
    abort = abort || hostLoss_;
  }
  if (abort) {
    lost->abort();
  } else {
    lost->close();
  }
}

// A broker that lost sight of the connection publishes its will once one and a half
// keep-alive intervals have passed since the last packet it received, which the session cannot
// know: the last one sent, or an earlier one when the path went silent first (a blackhole
// swallows the ping and everything after), or, as far as the session can tell, anything up to
// the loss. "online" is published again after each: after the last packet the broker is known
// to have had and every one sent since (mayHaveHeardLast), after the last one sent and after
// the loss, on whichever connection is up by then.
void BrokerSession::scheduleStatusAfterLoss(Clock::time_point lostAt) {
  if (config_.statusTopic.empty()) return;
  const auto delay = willDelay(config_.keepAlive);
  {
    std::lock_guard lock(sendsMutex_);
    for (const auto at : mayHaveHeardLast_) statusDue_.push_back(at + delay);
  }
  statusDue_.push_back(lastSent() + delay);
  statusDue_.push_back(lostAt + delay);
}

void BrokerSession::heardUpTo(Clock::time_point at) {
  if (config_.statusTopic.empty()) return;
  std::lock_guard lock(sendsMutex_);
  mayHaveHeardLast_.assign(1, at);
}

std::optional<Clock::time_point> BrokerSession::nextStatusDue() const {
  if (statusDue_.empty()) return std::nullopt;
  return *std::min_element(statusDue_.begin(), statusDue_.end());
}

// Publishes "online" on `stream` for every time due by `now`. Waits behind a publisher's write
// for the turn as a ping does, up to the ping time-out; not had by then, it is left to the
// keep-alive, which finds the stuck connection. A failed write is the connection's loss.
Error BrokerSession::republishStatus(ByteStream& stream, Clock::time_point now) {
  std::erase_if(statusDue_, [&](Clock::time_point due) { return due <= now; });
  auto turn = stream.awaitWriteTurn(now + config_.pingTimeout);
  if (!turn) return {};
  if (auto interrupted = interruption(stream)) return *interrupted;
  const auto online = mqtt::encodePublish(
      config_.statusTopic,
      std::span(reinterpret_cast<const std::uint8_t*>(kStatusOnline.data()), kStatusOnline.size()),
      true);
  if (!online) return online.error();
  if (Error failed = stream.write(turn, *online, now + config_.pingTimeout); failed.failed()) {
    return failed;
  }
  sentAt(Clock::now());
  return {};
}

// Re-establishes the session with the back-off table's pauses, for as long as it takes;
// none when the session ends first. With a reconnection jitter each pause is drawn anew.
StreamPtr BrokerSession::reconnect(const Error& cause) {
  machine_.endLossHandling();  // reconnecting: every loss has will-reconnect set
  bool hostEvent = false;
  {
    std::lock_guard lock(mutex_);
    hostEvent = hostLoss_;
    reconnecting_ = true;
    networkBack_ = false;
  }
  const auto now = Clock::now();
  const auto afterLossPause = schedule_.afterLoss(now, now - connectedAt_, hostEvent, draw());
  tell(config_.observer.lost, cause, afterLossPause);
  if (!pause(afterLossPause)) return nullptr;
  for (;;) {
    // Clean session, QoS 0 only: nothing is held for re-sending and nothing subscribed. An open
    // that waits on a link that was down (its SYN lost, the next one seconds away) starts
    // afresh when the link comes back; the wake-up that ends it also ends it for the session's
    // end.
    {
      std::lock_guard lock(mutex_);
      establishing_ = true;
      linkBack_ = false;
      networkBack_ = false;
    }
    // What woke the supervisor before (its own record of the loss) is no reason to end this
    // open; the session's end is looked at here.
    wakeUp_->drain();
    if (stopping()) return nullptr;
    auto attempt =
        establishmentAttempt(config_, protocol_, accepted_, resolver_, {}, wakeUp_->descriptor());
    bool linkBack = false;
    {
      std::lock_guard lock(mutex_);
      establishing_ = false;
      linkBack = linkBack_;
    }
    if (attempt.stream) return startConnection(std::move(attempt.stream), attempt.broker);
    if (attempt.error.kind() == ErrorKind::kInterrupted) {
      wakeUp_->drain();
      const auto again =
          linkBack ? schedule_.afterNetworkBack(draw()) : std::chrono::nanoseconds(0);
      if (stopping() || !pause(again)) return nullptr;
      continue;
    }
    // The session writes no log: the attempt's error goes to the observer alone.
    const auto afterFailurePause = schedule_.afterFailure(Clock::now(), draw());
    tell(config_.observer.tryFailed, attempt.error, afterFailurePause);
    if (!pause(afterFailurePause)) return nullptr;
  }
}

// Tells `callback`, when there is one, of `cause` and of the next try `pauseLength` from now;
// not once the session is ending, whose own end is no news.
void BrokerSession::tell(const LossCallback& callback, const Error& cause,
                         std::chrono::nanoseconds pauseLength) const {
  if (!callback || stopping()) return;
  callback(cause, Clock::now() + std::chrono::duration_cast<Clock::duration>(pauseLength));
}

// Sleeps for `length` unless the session ends first (false then) or the network comes back:
// the first link up or address added during the pause, or since the failed try before it, ends
// it, at once or within the jitter's window for a first try, unless the pause repeats one that
// was cut short; what follows during the same pause changes nothing.
bool BrokerSession::pause(std::chrono::nanoseconds length) {
  auto until = Clock::now() + length;
  {
    std::lock_guard lock(mutex_);
    pausing_ = true;
  }
  bool cut = false;
  bool stopped = false;
  for (;;) {
    bool back = false;
    {
      std::lock_guard lock(mutex_);
      stopped = stopping_;
      back = networkBack_;
    }
    if (stopped) break;
    if (back && !cut && schedule_.mayBeCut()) {
      cut = true;
      schedule_.cutShort();
      until = std::min(until, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 schedule_.afterNetworkBack(draw())));
    }
    if (Clock::now() >= until) break;
    wakeUp_->wait(until);
  }
  std::lock_guard lock(mutex_);
  pausing_ = false;
  return !stopped;
}

double BrokerSession::draw() {
  return draws_ ? draws_->next() : 0.0;
}

bool BrokerSession::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

// Records the first cause of a loss of the connection `on` and wakes the supervisor; the
// reports that follow, and those about an earlier connection, change nothing.
void BrokerSession::reportLoss(const ByteStream& on, Error cause, bool hostEvent) {
  {
    std::lock_guard lock(mutex_);
    if (stream_.get() != &on || lost_) return;
    lost_ = true;
    lossCause_ = std::move(cause);
    hostLoss_ = hostEvent;
    machine_.lossReport(true);
  }
  wakeUp_->signal();
}

// After a wake-up: why the watch of `on` must end, if it must.
std::optional<Error> BrokerSession::interruption(const ByteStream& on) {
  wakeUp_->drain();
  std::lock_guard lock(mutex_);
  if (stopping_) return textError(kSessionClosed, ErrorKind::kClosed);
  if (lost_ && stream_.get() == &on) return lossCause_;
  return std::nullopt;
}

SessionCompletionPtr BrokerSession::publish(std::string_view topic, std::uint8_t qos, bool retain,
                                            std::string_view payload) {
  const auto notConnected = [] { return firedCompletion(textError(kNotConnected)); };
  if (!countsAsConnected()) return notConnected();
  // While the session is down a QoS 0 publication cannot reach the broker, and nothing is
  // kept for later: say so rather than report it as published.
  if (state() == ConnectionState::kReconnecting && qos == 0) return notConnected();
  auto packet = mqtt::encodePublish(
      topic, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
      retain);
  if (!packet) return firedCompletion(packet.error());
  if (state() != ConnectionState::kConnected) return notConnected();
  return firedCompletion(write(*packet));
}

// Writes a publication on the caller's thread, all within the hand-over limit: waits for a
// connection (the one up now, or the next one when it is lost meanwhile), for its write
// turn, and for room in its stream.
Error BrokerSession::write(const mqtt::Bytes& packet) {
  const auto deadline = Clock::now() + config_.handoverLimit;
  std::uint64_t tried = 0;  // a connection lost before this publication could go out on it
  for (;;) {
    StreamPtr stream;
    std::uint64_t connection = 0;
    {
      std::unique_lock lock(mutex_);
      if (!connectionChanged_.wait_until(lock, deadline, [&] {
            return stopping_ || (stream_ && !lost_ && connections_ != tried);
          })) {
        return textError(kHandoverTimeout);
      }
      if (stopping_) return textError(kSessionClosed);
      stream = stream_;
      connection = connections_;
    }
    auto turn = stream->awaitWriteTurn(deadline);
    if (!turn) return textError(kHandoverTimeout);
    // Lost while the turn was awaited (the writer before may have cut its packet short):
    // the publication waits for the next connection.
    if (stream->closed() || !upNow(*stream)) {
      tried = connection;
      continue;
    }
    Error written = stream->write(turn, packet, deadline);
    if (!written.failed()) {
      sentAt(Clock::now());
      // Written into a connection whose address has gone, the publication only went as far
      // as the host's own buffers: the connection is lost, and the publication with it.
      if (config_.followNetwork) {
        if (const auto local = hostOfAddressText(stream->localAddress());
            local && !addressOnHost(*local)) {
          Error gone = addressRemoved(*stream);
          reportLoss(*stream, gone, true);
          return gone;
        }
      }
      return written;
    }
    // Nothing went out: the connection is as it was, and the publication is given up unsent.
    if (written.kind() == ErrorKind::kTimeout && !turn.cutShort()) {
      return textError(kHandoverTimeout);
    }
    // A stream closed by the session is its own doing and no new loss. The loss is recorded
    // while the turn is still held, so no other publisher writes after a packet cut short.
    if (written.kind() != ErrorKind::kClosed) reportLoss(*stream, written);
    return written;
  }
}

void BrokerSession::networkChanged(const NetworkEvent& event) {
  if (event.kind == NetworkEvent::Kind::kAddressRemoved) {
    StreamPtr stream;
    {
      std::lock_guard lock(mutex_);
      if (!stream_ || lost_) return;
      const auto local = hostOfAddressText(stream_->localAddress());
      if (!local || *local != event.address) return;
      stream = stream_;
    }
    reportLoss(*stream, addressRemoved(*stream), true);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (establishing_ && event.kind == NetworkEvent::Kind::kLinkUp && !linkBack_) {
      linkBack_ = true;
    } else if (reconnecting_ && !establishing_ && !networkBack_) {
      // During a pause, or between a failed try and the pause after it: that pause ends.
      networkBack_ = true;
    } else {
      return;
    }
  }
  wakeUp_->signal();
}

bool BrokerSession::upNow(const ByteStream& stream) const {
  std::lock_guard lock(mutex_);
  return stream_.get() == &stream && !lost_;
}

Clock::time_point BrokerSession::lastSent() const {
  return Clock::time_point(Clock::duration(lastSent_.load()));
}

void BrokerSession::sentAt(Clock::time_point at) {
  lastSent_.store(at.time_since_epoch().count());
  if (config_.statusTopic.empty()) return;
  // Packets within the will's margin of the one before are one instant for the will's clock.
  std::lock_guard lock(sendsMutex_);
  if (mayHaveHeardLast_.empty() || at - mayHaveHeardLast_.back() > kWillMargin) {
    mayHaveHeardLast_.push_back(at);
  }
}

}  // namespace ostrel
