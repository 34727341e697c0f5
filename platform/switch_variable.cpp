#include "platform/switch_variable.h"

namespace ostrel {

Result<bool> readSwitch(const EnvironmentLookup& environment, std::string_view name) {
  const auto value = environment(name);
  if (!value || value->empty() || *value == "0") return false;
  if (*value == "1") return true;
  return std::unexpected(configurationError(name, "must be 1 (on), or 0 or empty (off)"));
}

}  // namespace ostrel
