#include "reporter/report_cycle.h"

#include <poll.h>

#include <algorithm>
#include <optional>

#include "platform/clock.h"
#include "platform/log.h"

namespace ostrel {

namespace {

void reportAll(std::span<Report* const> reports) {
  for (Report* report : reports) report->report();
}

}  // namespace

void reportAtTicks(std::span<Report* const> reports, Ticker& ticker) {
  for (;;) {
    ticker.wait();
    reportAll(reports);
  }
}

void reportOnChange(std::span<Report* const> reports, Ticker& ticker,
                    AddressNotifications& notifications, WakeUp& reconnected) {
  bool watching = true;    // the notifications are read
  bool lookAgain = false;  // a notification has come since the last look
  std::optional<Clock::time_point> lastChangeReport;
  for (;;) {
    // A look that waits has had a change report within the spacing.
    const Clock::time_point deadline =
        lookAgain ? std::min(ticker.due(), *lastChangeReport + kChangeReportSpacing) : ticker.due();
    pollfd watched[2] = {{reconnected.descriptor(), POLLIN, 0},
                         {notifications.descriptor(), POLLIN, 0}};
    const int ready = ::poll(watched, watching ? 2 : 1, pollTimeout(deadline));
    // A poll that failed (EINTR) shows nothing ready: the times are looked at all the same.
    const Clock::time_point now = Clock::now();

    bool reconnection = false;
    if (ready > 0 && watched[0].revents != 0) {
      reconnected.drain();
      reconnection = true;
    }
    if (ready > 0 && watching && watched[1].revents != 0) {
      if (auto taken = notifications.takePending(); !taken) {
        // Never seen to happen: the ticks go on without the notifications.
        logLine("Error watching address changes: " + taken.error().text() + "\n");
        watching = false;
      } else {
        lookAgain = lookAgain || *taken;
      }
    }

    if (ticker.takeIfWaiting(now) || reconnection) {
      reportAll(reports);
      lookAgain = false;
    } else if (lookAgain &&
               (!lastChangeReport || now >= *lastChangeReport + kChangeReportSpacing)) {
      lookAgain = false;
      bool reported = false;
      for (Report* report : reports) reported = report->reportIfChanged() || reported;
      if (reported) lastChangeReport = Clock::now();
    }
  }
}

}  // namespace ostrel
