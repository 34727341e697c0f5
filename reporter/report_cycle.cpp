#include "reporter/report_cycle.h"

#include <poll.h>

#include <algorithm>
#include <vector>

#include "platform/clock.h"
#include "platform/log.h"
#include "reporter/look_schedule.h"

namespace ostrel {

namespace {

void reportAll(std::span<const WatchedReport> reports) {
  for (const WatchedReport& watched : reports) watched.report->report();
}

// The session's word of a change of the network, as the watcher told it.
NetworkEvent networkEvent(const NetworkChange& change) {
  using Kind = NetworkChange::Kind;
  const NetworkEvent::Kind kind =
      change.kind == Kind::kAddressRemoved ? NetworkEvent::Kind::kAddressRemoved
      : change.kind == Kind::kAddressAdded ? NetworkEvent::Kind::kAddressAdded
                                           : NetworkEvent::Kind::kLinkUp;
  return NetworkEvent{kind, change.address, change.interfaceIndex};
}

}  // namespace

void reportAtTicks(std::span<const WatchedReport> reports, Ticker& ticker) {
  for (;;) {
    ticker.wait();
    reportAll(reports);
  }
}

void reportOnChange(std::span<const WatchedReport> reports, Ticker& ticker,
                    AddressNotifications& notifications, WakeUp& reconnected, Session& session) {
  bool watching = true;  // the notifications are read
  std::vector<LookSchedule> looks(reports.size(), LookSchedule(kLookSpacing, kLookBurst));
  // Always wanted: the socket is read whenever its pace allows and something waits.
  LookSchedule reads(kReadSpacing, kReadBurst);
  reads.notified();
  for (;;) {
    Clock::time_point deadline = ticker.due();
    for (const LookSchedule& schedule : looks) {
      if (const auto due = schedule.due()) deadline = std::min(deadline, *due);
    }
    // Notifications that come while the reads wait for their pace stay in the socket.
    const Clock::time_point readFrom = *reads.due();
    const bool reading = watching && readFrom <= Clock::now();
    if (watching && !reading) deadline = std::min(deadline, readFrom);
    pollfd watched[2] = {{reconnected.descriptor(), POLLIN, 0},
                         {notifications.descriptor(), POLLIN, 0}};
    const int ready = ::poll(watched, reading ? 2 : 1, pollTimeout(deadline));
    // A poll that failed (EINTR) shows nothing ready: the times are looked at all the same.

    bool reconnection = false;
    if (ready > 0 && watched[0].revents != 0) {
      reconnected.drain();
      reconnection = true;
    }
    if (ready > 0 && reading && watched[1].revents != 0) {
      reads.take(Clock::now());
      reads.notified();
      if (auto taken = notifications.take(); !taken) {
        // Never seen to happen: the ticks go on without the notifications.
        logLine("Error watching address changes: " + taken.error().text() + "\n");
        watching = false;
      } else {
        for (const NetworkChange& change : taken->changes) {
          session.networkChanged(networkEvent(change));
        }
        for (std::size_t i = 0; i < reports.size(); ++i) {
          if (taken->calls(reports[i].family)) looks[i].notified();
        }
      }
    }

    const Clock::time_point now = Clock::now();
    if (ticker.takeIfWaiting(now) || reconnection) {
      reportAll(reports);
      for (LookSchedule& schedule : looks) schedule.seen();
      continue;
    }
    for (std::size_t i = 0; i < reports.size(); ++i) {
      if (looks[i].take(now) && reports[i].report->reportIfChanged()) {
        looks[i].hold(Clock::now() + kChangeReportSpacing);
      }
    }
  }
}

}  // namespace ostrel
