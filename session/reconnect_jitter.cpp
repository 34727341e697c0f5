#include "session/reconnect_jitter.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace ostrel {

namespace {

constexpr std::string_view kVariable = "OSTREL_RECONNECT_JITTER";

// Digits with at most one point, and at least one digit: no sign, exponent, blank or "inf".
bool plainDecimal(std::string_view text) {
  int points = 0;
  int digits = 0;
  for (const char c : text) {
    if (c == '.') {
      ++points;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  return points <= 1 && digits > 0;
}

}  // namespace

Result<double> reconnectJitter(const EnvironmentLookup& environment) {
  const auto value = environment(kVariable);
  if (!value || value->empty()) return 0.0;
  if (*value == "1" || *value == "on") return kDefaultReconnectJitter;
  double share = -1;
  if (plainDecimal(*value)) {
    // strtod rather than from_chars, which not every standard library has for doubles; the
    // daemon never sets a locale, so the point is '.'.
    const std::string text(*value);
    char* end = nullptr;
    share = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) share = -1;
  }
  if (share < 0 || share > 1) {
    return std::unexpected(configurationError(
        kVariable, "must be on or 1 (a share of 0.5), a number from 0 to 1, or 0 or empty (off)"));
  }
  return share;
}

}  // namespace ostrel
