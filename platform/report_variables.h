#pragma once
// When and from which interface the reports are made, as the environment says:
// OSTREL_REPORT_ON_CHANGE and OSTREL_INTERFACE. With neither set, the reports come at the
// minute ticks alone, from every interface.

#include <optional>
#include <string>

#include "platform/environment.h"
#include "platform/error.h"

namespace ostrel {

struct ReportVariables {
  // OSTREL_REPORT_ON_CHANGE=1: a report also when the address the report would choose changes,
  // and right after every reconnection.
  bool onChange = false;
  // OSTREL_INTERFACE when set and not empty: only that interface's addresses are considered.
  std::optional<std::string> interface;
};

// The longest name an interface can have (IFNAMSIZ less its terminating NUL).
inline constexpr std::size_t kMaxInterfaceName = 15;

// OSTREL_REPORT_ON_CHANGE unset, empty or "0" is off and "1" on; any other value, and an
// OSTREL_INTERFACE that can never name an interface (longer than 15 bytes, "." or "..", or
// holding '/', ':' or white space, as the kernel refuses), fail with a configuration error
// (configurationError) that names the variable and the reason.
Result<ReportVariables> readReportVariables(const EnvironmentLookup& environment);

}  // namespace ostrel
