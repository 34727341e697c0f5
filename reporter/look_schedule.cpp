/*
 * Paces looks with one time point, paidUntil_, which take pushes forward and allowedFrom reads.
 */
#include "reporter/look_schedule.h"

#include <algorithm>

namespace ostrel {

LookSchedule::LookSchedule(Clock::duration spacing, int burst)
    : spacing_(spacing), burstSpan_(spacing * (std::max(burst, 1) - 1)) {}

Clock::time_point LookSchedule::allowedFrom() const {
  const Clock::time_point rate = paidUntil_ - burstSpan_;
  return heldUntil_ ? std::max(rate, *heldUntil_) : rate;
}

std::optional<Clock::time_point> LookSchedule::due() const {
  if (!wanted_) return std::nullopt;
  return allowedFrom();
}

bool LookSchedule::take(Clock::time_point now) {
  if (!wanted_ || now < allowedFrom()) return false;
  wanted_ = false;
  // Starting from `now` after a quiet spell keeps idle time from adding to the burst.
  paidUntil_ = std::max(paidUntil_, now) + spacing_;
  return true;
}

}  // namespace ostrel
