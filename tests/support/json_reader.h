#pragma once
// JSON as a real parser reads it: python3's json module, strict about UTF-8, control
// characters and repeated keys, run on the text a test got from the daemon.

#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace ostrel::testing {

// Why the JSON reader cannot be used here (no python3), or an empty text.
std::string jsonReaderUnavailableReason();

// The JSON object `text`, flattened: each value that is not an object or array under its path
// ("device.name", "device.identifiers[0]"), written back as JSON in ASCII ("\"pi\"",
// "\"a\\u0007\""). Or python's reason for refusing the text.
std::expected<std::map<std::string, std::string>, std::string> readJsonObject(
    std::string_view text);

}  // namespace ostrel::testing
