#include "support/microsocks.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace ostrel::testing {

std::string microsocksUnavailableReason() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path == nullptr ? "/usr/bin:/bin" : path;
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string file = std::string(dirs.substr(0, colon)) + "/microsocks";
    if (::access(file.c_str(), X_OK) == 0) return {};
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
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
