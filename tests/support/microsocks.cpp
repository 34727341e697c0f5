#include "support/microsocks.h"

#include <chrono>
#include <vector>

namespace ostrel::testing {

std::string microsocksUnavailableReason() {
  if (!findProgram("microsocks").empty()) return {};
  return "microsocks is not installed (Debian package microsocks)";
}

std::expected<std::unique_ptr<Microsocks>, std::string> Microsocks::start(
    const NetNamespace& ns, const MicrosocksOptions& options) {
  std::vector<std::string> argv = {"microsocks", "-i", options.listenIpv4, "-p",
                                   std::to_string(options.port)};
  if (options.user) argv.insert(argv.end(), {"-u", *options.user, "-P", options.password});
  if (options.bindIpv4) argv.insert(argv.end(), {"-b", *options.bindIpv4});
  auto started = Process::start(argv, {}, &ns);
  if (!started) return std::unexpected(started.error());
  std::unique_ptr<Microsocks> proxy(new Microsocks(std::move(*started)));
  // microsocks announces nothing once it listens, so its port is tried until it accepts; each
  // pause between tries is a wait for the process to end, which would end the wait at once.
  for (int attempt = 0; attempt < 250; ++attempt) {
    if (ns.tcpAccepts(options.listenIpv4, options.port)) return proxy;
    if (proxy->process().waitExit(std::chrono::milliseconds(20))) {
      return std::unexpected("microsocks ended: " +
                             proxy->process().text(Process::Stream::kStderr));
    }
  }
  return std::unexpected("microsocks does not accept on " + options.listenIpv4 + ":" +
                         std::to_string(options.port));
}

}  // namespace ostrel::testing
