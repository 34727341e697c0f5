#include "session/connection.h"

#include <algorithm>

#include "platform/ticker.h"
#include "session/packet.h"

namespace ostrel {

namespace {

bool closedByUs(const Error& error) {
  return error.text().find(kClosedConnection) != std::string::npos;
}

}  // namespace

Connection::Connection(SocketPtr socket, const SessionSettings& settings, Handover& handover,
                       KeepAliveTimes& times, LossReport onLoss)
    : socket_(std::move(socket)),
      settings_(settings),
      handover_(handover),
      times_(times),
      onLoss_(std::move(onLoss)) {}

Connection::~Connection() {
  stop();
  join();
}

void Connection::startWatcher() {
  if (settings_.keepAlive.count() == 0) return;
  watcher_ = std::thread([this] { watchLoop(); });
}

void Connection::startReaderAndWriter() {
  writer_ = std::thread([this] { writeLoop(); });
  reader_ = std::thread([this] { readLoop(); });
}

void Connection::stop() {
  {
    std::lock_guard lock(stopMutex_);
    stopped_.store(true);
  }
  stopSignal_.notify_all();
  handover_.wake();
  socket_->close();
}

void Connection::join() {
  for (auto* thread : {&reader_, &writer_, &watcher_}) {
    if (thread->joinable()) thread->join();
  }
}

void Connection::readLoop() {
  const bool keepAlive = settings_.keepAlive.count() != 0;
  for (;;) {
    auto packet = mqtt::readPacket(*socket_);
    if (!packet) {
      if (!closedByUs(packet.error())) onLoss_(*this, packet.error());
      return;
    }
    if (keepAlive) times_.received(Clock::now());
    if (packet->header.type == mqtt::kPingresp) times_.pingOutstanding.store(0);
    // Nothing else the broker may send calls for an action: nothing is subscribed and
    // nothing awaits an acknowledgement.
  }
}

void Connection::writeLoop() {
  for (;;) {
    auto publication = handover_.take([this] { return stopped(); });
    if (!publication) return;
    std::optional<Clock::time_point> limit;
    if (settings_.writeTimeout) limit = Clock::now() + *settings_.writeTimeout;
    Error written = socket_->writeAll(publication->packet, limit);
    if (written.failed()) {
      publication->completion->fire(written);
      if (!closedByUs(written)) onLoss_(*this, written);
      continue;
    }
    times_.sent(Clock::now());
    publication->completion->fire();
  }
}

void Connection::watchLoop() {
  const Clock::duration keepAlive = settings_.keepAlive;
  const Clock::duration pingTimeout = settings_.pingTimeout;
  const Clock::duration interval = keepAliveCheckInterval(keepAlive);
  const auto origin = Clock::now();
  auto lastTick = origin;
  std::optional<Clock::time_point> pingSent;
  const auto ping = mqtt::encodePingreq();
  for (;;) {
    {
      std::unique_lock lock(stopMutex_);
      // Checks at which nothing can be due are slept through: the earliest check that can
      // act follows from the times, and they only ever move later.
      auto earliest = std::min(times_.lastSent(), times_.lastReceived()) + keepAlive;
      if (times_.pingOutstanding.load() != 0 && pingSent) {
        earliest = std::min(earliest, *pingSent + pingTimeout);
      }
      const auto due =
          nextGridPoint(origin, interval, std::max(lastTick, earliest - Clock::duration(1)));
      if (stopSignal_.wait_until(lock, due, [this] { return stopped(); })) return;
    }
    lastTick = Clock::now();
    const KeepAliveView view{lastTick, times_.lastSent(), times_.lastReceived(),
                             times_.pingOutstanding.load() != 0, pingSent};
    switch (keepAliveCheck(view, keepAlive, pingTimeout)) {
      case KeepAliveAction::kSendPing:
        times_.pingOutstanding.store(1);
        // The watcher never waits behind the writer, nor longer than the ping time-out for
        // room in the socket: a ping that cannot go out is no loss by itself, but its
        // time-out then gives the connection up, which also frees a writer stuck in a write.
        (void)socket_->tryWriteAll(ping, lastTick + pingTimeout);
        pingSent = Clock::now();
        times_.sent(*pingSent);
        break;
      case KeepAliveAction::kLoss:
        onLoss_(*this, Error(std::string(kPingTimeoutReason)));
        return;
      case KeepAliveAction::kNothing:
        break;
    }
  }
}

}  // namespace ostrel
