#include "support/aedes.h"

#include <unistd.h>

#include <chrono>

namespace ostrel::testing {

namespace {

const std::string kDirectory = OSTREL_AEDES_DIR;

}  // namespace

std::string aedesUnavailableReason() {
  // Worked out on the first call and kept for the life of the process, so installing aedes
  // meanwhile is not noticed.
  static const std::string reason = []() -> std::string {
    if (findProgram("node").empty()) return "node is not installed (Debian package nodejs)";
    if (::access((kDirectory + "/node_modules/aedes/package.json").c_str(), R_OK) != 0) {
      return "aedes is not installed: run `npm ci` in " + kDirectory + " (scripts/test.sh does)";
    }
    return std::string();
  }();
  return reason;
}

std::expected<std::unique_ptr<Aedes>, std::string> Aedes::start(const NetNamespace& ns,
                                                                const std::string& ipv4,
                                                                const std::optional<Tls>& tls,
                                                                const std::optional<User>& user) {
  std::unique_ptr<Aedes> broker(new Aedes(ns, ipv4, tls, user));
  if (std::string error = broker->launch(); !error.empty()) return std::unexpected(error);
  return broker;
}

std::string Aedes::launch() {
  // In a group of its own, so that a test can keep it stopped (see Process::start).
  std::vector<std::string> argv{"node", kDirectory + "/server.js", ipv4_};
  if (tls_) {
    argv.insert(argv.end(), {std::to_string(tls_->port), tls_->identity.cert, tls_->identity.key});
  }
  EnvChanges env;
  if (user_) env = {{"AEDES_USER", user_->name}, {"AEDES_PASSWORD", user_->password}};
  auto started = Process::start(argv, env, &ns_, true);
  if (!started) return started.error();
  process_ = std::move(*started);
  if (!process_->waitForLine(Process::Stream::kStderr, " listening on ",
                             std::chrono::seconds(20))) {
    return "aedes did not come up: " + process_->text(Process::Stream::kStderr);
  }
  if (!ns_.tcpAccepts(ipv4_, 1883)) return "aedes does not accept on " + ipv4_ + ":1883";
  if (tls_ && !ns_.tcpAccepts(ipv4_, tls_->port)) {
    return "aedes does not accept on " + ipv4_ + ":" + std::to_string(tls_->port);
  }
  return {};
}

std::string Aedes::connectedText(std::string_view id) const {
  return "client connected " + std::string(id);
}

}  // namespace ostrel::testing
