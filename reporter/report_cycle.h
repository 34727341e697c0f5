#pragma once
// The report cycle after the first report, on the calling thread, for ever: a report at every
// tick of the ticker; with address notifications (OSTREL_REPORT_ON_CHANGE=1) also one when an
// address a report would choose changes, and one right after every reconnection.
//
// One poll waits for the next tick, the notifications, the next look that is due and the word
// of a reconnection, so that nothing wakes the thread while nothing happens. What the network
// did goes to the session as soon as it is read. A notification that can change what a
// report chooses (one of its family, platform/address_notifications.h) means "look again" for
// that report: its address is chosen again and reported when it differs from the one it last
// published. The looks are paced per report (reporter/look_schedule.h): the first after a
// quiet spell at once, up to kLookBurst at once and then one every kLookSpacing while
// notifications keep coming, never within kChangeReportSpacing of the report's last change
// report, and always one after the last notification, so the last state is always reported.
// The socket itself is read at the same kind of pace (kReadBurst, kReadSpacing), all that
// waits each time. Ticks stay on their grid whatever comes between them.

#include <chrono>
#include <span>

#include "platform/address_notifications.h"
#include "platform/ticker.h"
#include "platform/wakeup.h"
#include "reporter/report.h"
#include "session/session.h"

namespace ostrel {

// The least time between two reports made for a change of the address.
inline constexpr auto kChangeReportSpacing = std::chrono::seconds(1);
// The pace of a report's looks while notifications keep coming. A look lists every address
// (two dumps of the kernel's tables); four a second cost a flood little.
inline constexpr auto kLookSpacing = std::chrono::milliseconds(250);
inline constexpr int kLookBurst = 4;
// The pace of the socket's reads while notifications keep coming: a flood costs a hundred reads
// a second, however many notifications it brings, and what it brings reaches the session
// within kReadSpacing.
inline constexpr auto kReadSpacing = std::chrono::milliseconds(10);
inline constexpr int kReadBurst = 8;

// A report and the family of the address it chooses.
struct WatchedReport {
  Report* report;
  AddressFamily family;
};

// Every report at each tick, and nothing else.
[[noreturn]] void reportAtTicks(std::span<const WatchedReport> reports, Ticker& ticker);

// Every report at each tick and after each reconnection (`reconnected` signalled), and each
// on the changes `notifications` announce, which also go to `session`.
[[noreturn]] void reportOnChange(std::span<const WatchedReport> reports, Ticker& ticker,
                                 AddressNotifications& notifications, WakeUp& reconnected,
                                 Session& session);

}  // namespace ostrel
