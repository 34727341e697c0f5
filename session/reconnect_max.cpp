/*
 * Reads the cap on reconnection pauses from the environment and checks it by hand. One flag
 * carries both the length check and the digit check, so refused text stays refused whatever number
 * has built up.
 */
#include "session/reconnect_max.h"

#include <string>
#include <string_view>

#include "session/reconnect_schedule.h"

namespace ostrel {

namespace {

constexpr std::string_view kVariable = "OSTREL_RECONNECT_MAX";

}  // namespace

Result<std::optional<std::chrono::seconds>> reconnectMax(const EnvironmentLookup& environment) {
  const auto value = environment(kVariable);
  if (!value || value->empty()) return std::nullopt;
  // At most four digits: a longer value is refused before it can overflow.
  bool digits = value->size() <= 4;
  int seconds = 0;
  for (const char c : *value) {
    if (!digits) break;
    digits = c >= '0' && c <= '9';
    seconds = seconds * 10 + (c - '0');
  }
  // Leading zeros count towards the length: "0030" gives 30, "00030" is refused. "0" and "601"
  // fail the range.
  if (!digits || seconds < 1 || seconds > kDefaultReconnectMax.count()) {
    return std::unexpected(configurationError(
        kVariable, "must be whole seconds from 1 to " +
                       std::to_string(kDefaultReconnectMax.count()) + ", or empty (none)"));
  }
  return std::chrono::seconds(seconds);
}

}  // namespace ostrel
