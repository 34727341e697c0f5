/*
 * Answers the command-line options that print something and end the program, and refuses arguments
 * that do not fit. commandLineExit returns an exit status when the program is done, or nothing
 * when it should go on; forgetAsked then tells a --forget run from the daemon. The texts take the
 * brokers from the build's facts and the environment.
 */
#include "reporter/command_line.h"

#include <cstdio>
#include <string>

#include "reporter/variables.h"
#include "session/broker_list.h"
#include "session/environment_settings.h"

namespace ostrel {

namespace {

// How the client identifier is made, as --version tells it.
constexpr std::string_view kClientIdRule =
    "ostrel-host-client-<OSTREL_HOSTNAME, escaped> (ostrel-host-client without a name; at "
    "MQTT 3.1, over 23 bytes: ostrel-<its hash>)";

// "broker: <url>" or "brokers: <url>, <url>": the brokers the daemon would use, passwords
// masked; the configuration error, when OSTREL_BROKER does not parse.
std::string configuredBrokersText(const EnvironmentLookup& environment,
                                  std::string_view builtInBrokers) {
  // A configuration error becomes part of the text, so --version still prints its line and exits
  // with 0.
  const auto brokers = configuredBrokers(tableValues(environment), builtInBrokers);
  if (!brokers) return "broker: none (" + brokers.error().text() + ")";
  std::string text = brokers->size() == 1 ? "broker: " : "brokers: ";
  for (std::size_t i = 0; i < brokers->size(); ++i) {
    if (i > 0) text += ", ";
    text += brokerText((*brokers)[i]);
  }
  return text;
}

void printHelp(std::string_view builtInBrokers) {
  // The precision passed with %.*s bounds the output, since a string_view need not end in a zero
  // byte.
  std::printf(
      "Usage: ostrel [--help | --version | --forget]\n"
      "Reports this host's IPv4 address to the MQTT broker %.*s\n"
      "(or the brokers OSTREL_BROKER names) once a minute, retained, on the topic\n"
      "host/$OSTREL_HOSTNAME. Run without arguments, as a daemon; it logs to standard\n"
      "error.\n"
      "\n"
      "Environment:\n",
      static_cast<int>(builtInBrokers.size()), builtInBrokers.data());
  std::fputs(variablesHelp().c_str(), stdout);
  std::fputs(
      "\n"
      "  -h, --help  print this text and exit\n"
      "  --version   print the version, the brokers and client id, and exit\n"
      "  --forget    clear every retained message the daemon writes (stop the daemon\n"
      "              first: both use one client id), then exit\n"
      "\n"
      "See ostrel(8).\n",
      stdout);
}

}  // namespace

bool forgetAsked(int argc, char** argv) {
  // Only a lone --forget counts; with a further argument commandLineExit reports that argument and
  // nothing is cleared.
  return argc == 2 && std::string_view(argv[1]) == "--forget";
}

std::optional<int> commandLineExit(int argc, char** argv, const BuildFacts& build,
                                   const EnvironmentLookup& environment) {
  // --forget leaves here as the daemon does, with no exit status, because its work is done
  // elsewhere.
  if (argc <= 1 || forgetAsked(argc, argv)) return std::nullopt;
  const std::string_view option = argv[1];
  if (argc == 2 && option == "--version") {
    const std::string brokers = configuredBrokersText(environment, build.builtInBrokers);
    std::printf("ostrel %.*s, %s, client id: %.*s\n", static_cast<int>(build.version.size()),
                build.version.data(), brokers.c_str(), static_cast<int>(kClientIdRule.size()),
                kClientIdRule.data());
    return 0;
  }
  const bool help = option == "--help" || option == "-h";
  if (argc == 2 && help) {
    printHelp(build.builtInBrokers);
    return 0;
  }
  // The first argument that does not belong, on one line whatever it holds.
  const bool known = option == "--version" || option == "--forget" || help;
  // A known option gets this far only with something after it, since each one alone has returned
  // above; so argv[2] exists. "--help x" calls x unexpected, "x --help" calls x unknown.
  std::string shown;
  for (const char c : std::string_view(known ? argv[2] : argv[1])) {
    // Control bytes such as a newline become '?'. The cast keeps bytes from 0x80 up, as in UTF-8
    // text, from comparing as negative and being replaced too.
    shown += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  }
  std::fprintf(stderr,
               "ostrel: %s argument \"%s\"; usage: ostrel [--help | --version | --forget]\n",
               known ? "unexpected" : "unknown", shown.c_str());
  return 2;
}

}  // namespace ostrel
