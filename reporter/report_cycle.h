#pragma once
// The report cycle after the first report, on the calling thread, for ever: a report at every
// tick of the ticker; with address notifications (OSTREL_REPORT_ON_CHANGE=1) also one when an
// address a report would choose changes, and one right after every reconnection.
//
// One poll waits for the next tick, the notifications and the word of a reconnection, so that
// nothing wakes the thread while nothing happens. A notification means "look again": each
// report's address is chosen again and reported when it differs from the one it last
// published, at most once every kChangeReportSpacing; a notification within that spacing is
// looked at when it has passed, so the last state is always reported. Ticks stay on their grid
// whatever comes between them.

#include <chrono>
#include <span>

#include "platform/address_notifications.h"
#include "platform/ticker.h"
#include "platform/wakeup.h"
#include "reporter/report.h"

namespace ostrel {

// The least time between two reports made for a change of the address.
inline constexpr auto kChangeReportSpacing = std::chrono::seconds(1);

// Every report at each tick, and nothing else.
[[noreturn]] void reportAtTicks(std::span<Report* const> reports, Ticker& ticker);

// Every report at each tick and after each reconnection (`reconnected` signalled), and each
// on the changes `notifications` announce.
[[noreturn]] void reportOnChange(std::span<Report* const> reports, Ticker& ticker,
                                 AddressNotifications& notifications, WakeUp& reconnected);

}  // namespace ostrel
