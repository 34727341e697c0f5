#pragma once
// When the report cycle lists the addresses again for one kind of report, told of the
// notifications that may have changed them. A listing costs two dumps of the kernel's tables,
// so a flood of notifications must not make one each:
// - the first notification after a quiet spell is looked at at once;
// - while they keep coming, up to `burst` looks go at once, then one every `spacing`;
// - whatever came after the last look gets a look of its own, so the last state is seen;
// - a report of a change holds the next look back until the least time between two change
//   reports has passed (hold).
// Pure: the caller gives the time.

#include <optional>

#include "platform/clock.h"

namespace ostrel {

class LookSchedule {
 public:
  LookSchedule(Clock::duration spacing, int burst);

  // A notification that may have changed what the report chooses.
  void notified() { wanted_ = true; }
  // A report that listed for its own reasons (a tick's, a reconnection's) has seen it all.
  void seen() { wanted_ = false; }
  // No look before `until`.
  void hold(Clock::time_point until) { heldUntil_ = until; }

  // When the look that is wanted is due; none when none is wanted.
  std::optional<Clock::time_point> due() const;
  // Whether a look is due at `now`; if so it is counted as made and no longer wanted.
  bool take(Clock::time_point now);

 private:
  Clock::time_point allowedFrom() const;

  const Clock::duration spacing_;
  const Clock::duration burstSpan_;  // (burst - 1) spacings
  bool wanted_ = false;
  // The time by which the looks made so far have used up their rate: a look is allowed while
  // it lies less than burstSpan_ ahead.
  Clock::time_point paidUntil_{};
  std::optional<Clock::time_point> heldUntil_;
};

}  // namespace ostrel
