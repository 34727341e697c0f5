/*
 * Has python3 parse and flatten the JSON, then splits the printed lines back into a map.
 * runCommand() joins both output streams, so python's error text becomes the reason returned when
 * it refuses the input.
 */
#include "support/json_reader.h"

#include <sys/wait.h>

#include <vector>

#include "support/netns.h"

namespace ostrel::testing {

namespace {

// Reads argv[1] as UTF-8 (strictly), parses it, refuses a key given twice, and prints
// "<path>\t<value as JSON>" lines.
constexpr char kReader[] = R"(
import json, os, sys
def pairs(items):
    keys = [k for k, _ in items]
    if len(keys) != len(set(keys)):
        raise ValueError("repeated key")
    return dict(items)
value = json.loads(os.fsencode(sys.argv[1]).decode("utf-8"), object_pairs_hook=pairs)
if not isinstance(value, dict):
    raise ValueError("not an object")
def walk(path, v):
    if isinstance(v, dict):
        for k, inner in v.items():
            walk(path + "." + k if path else k, inner)
    elif isinstance(v, list):
        for i, inner in enumerate(v):
            walk("%s[%d]" % (path, i), inner)
    else:
        print(path + "\t" + json.dumps(v, ensure_ascii=True))
walk("", value)
)";

}  // namespace

std::string jsonReaderUnavailableReason() {
  return findProgram("python3").empty() ? "python3 is not installed" : "";
}

std::expected<std::map<std::string, std::string>, std::string> readJsonObject(
    std::string_view text) {
  const CommandResult run = runCommand({"python3", "-c", kReader, std::string(text)});
  if (!run.succeeded()) return std::unexpected("python3 refused the JSON: " + run.output);
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  // The line `device.name`, tab, `"pi"` is cut at its first tab into path and value. json.dumps
  // escapes control characters, so a tab or newline inside a value cannot split a line here.
  while (start < run.output.size()) {
    std::size_t end = run.output.find('\n', start);
    if (end == std::string::npos) end = run.output.size();
    const std::string line = run.output.substr(start, end - start);
    const std::size_t tab = line.find('\t');
    // A warning on stderr beside a successful parse ends up here too, as it is in the same output.
    if (tab == std::string::npos) return std::unexpected("unexpected line: " + line);
    fields[line.substr(0, tab)] = line.substr(tab + 1);
    start = end + 1;
  }
  return fields;
}

}  // namespace ostrel::testing
