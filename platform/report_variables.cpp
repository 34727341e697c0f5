#include "platform/report_variables.h"

#include <algorithm>

namespace ostrel {
namespace {

// Why `name` can never be an interface's name, or an empty text.
std::string impossibleInterfaceName(const std::string& name) {
  if (name.size() > kMaxInterfaceName) {
    return "longer than the " + std::to_string(kMaxInterfaceName) + " bytes of an interface name";
  }
  if (name == "." || name == "..") return "\"" + name + "\" is no interface name";
  const bool refused = std::ranges::any_of(
      name, [](char c) { return c == '/' || c == ':' || c == ' ' || (c >= '\t' && c <= '\r'); });
  if (refused) return "an interface name holds no '/', ':' or white space";
  return "";
}

}  // namespace

Result<ReportVariables> readReportVariables(const EnvironmentLookup& environment) {
  ReportVariables variables;
  const std::string onChange = environment("OSTREL_REPORT_ON_CHANGE").value_or("");
  if (onChange == "1") {
    variables.onChange = true;
  } else if (!onChange.empty() && onChange != "0") {
    return std::unexpected(configurationError(
        "OSTREL_REPORT_ON_CHANGE", "must be 1 (report on change) or 0 or empty (do not)"));
  }
  std::string interface = environment("OSTREL_INTERFACE").value_or("");
  if (!interface.empty()) {
    if (std::string why = impossibleInterfaceName(interface); !why.empty()) {
      return std::unexpected(configurationError("OSTREL_INTERFACE", why));
    }
    variables.interface = std::move(interface);
  }
  return variables;
}

}  // namespace ostrel
