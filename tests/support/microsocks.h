#pragma once
// A real microsocks SOCKS5 proxy inside a test namespace.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "support/netns.h"

namespace ostrel::testing {

// Why the real proxy cannot be used here (microsocks missing), or an empty text.
std::string microsocksUnavailableReason();

struct MicrosocksOptions {
  std::string listenIpv4 = "127.0.0.1";
  std::uint16_t port = 1080;
  // With a user, clients must authenticate with user name and password (-u, -P).
  std::optional<std::string> user;
  std::string password;
  // The local address of the proxy's own connections (-b): lets the far end tell relayed
  // connections from direct ones.
  std::optional<std::string> bindIpv4;
};

class Microsocks {
 public:
  // Starts it inside `ns` and waits until its port accepts, or says why it did not come up.
  static std::expected<std::unique_ptr<Microsocks>, std::string> start(
      const NetNamespace& ns, const MicrosocksOptions& options);

  Process& process() { return *process_; }

 private:
  explicit Microsocks(std::unique_ptr<Process> process) : process_(std::move(process)) {}
  std::unique_ptr<Process> process_;
};

}  // namespace ostrel::testing
