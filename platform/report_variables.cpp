#include "platform/report_variables.h"

#include <algorithm>

#include "platform/switch_variable.h"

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
  auto onChange = readSwitch(environment, "OSTREL_REPORT_ON_CHANGE");
  if (!onChange) return std::unexpected(onChange.error());
  variables.onChange = *onChange;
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
