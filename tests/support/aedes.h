#pragma once
// A real aedes, the Node.js MQTT broker, inside a test namespace: the second broker that the
// daemon is tried against, so that nothing comes to depend on one broker's leniency. It runs
// tests/aedes/server.js with the aedes that `npm ci` installed beside it (scripts/test.sh does).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/netns.h"
#include "support/test_pki.h"

namespace ostrel::testing {

// Why aedes cannot be used here (node missing, or aedes not installed), or an empty text.
std::string aedesUnavailableReason();

class Aedes : public RealBroker {
 public:
  // A TLS listener beside the plain one.
  struct Tls {
    std::uint16_t port = 8883;
    CertAndKey identity;
  };
  // The one user it admits when given: every other CONNECT, one without credentials included,
  // is refused with return code 4 (bad user name or password).
  struct User {
    std::string name;
    std::string password;
  };
  // Starts it listening on `ipv4`:1883 inside `ns` (and on `tls->port` over TLS when given) and
  // waits until it accepts, or says why it did not come up.
  static std::expected<std::unique_ptr<Aedes>, std::string> start(
      const NetNamespace& ns, const std::string& ipv4, const std::optional<Tls>& tls = std::nullopt,
      const std::optional<User>& user = std::nullopt);

  std::string connectedText(std::string_view id) const override;

 private:
  Aedes(const NetNamespace& ns, std::string ipv4, std::optional<Tls> tls, std::optional<User> user)
      : ns_(ns), ipv4_(std::move(ipv4)), tls_(std::move(tls)), user_(std::move(user)) {}
  std::string launch() override;

  const NetNamespace& ns_;
  std::string ipv4_;
  std::optional<Tls> tls_;
  std::optional<User> user_;
};

}  // namespace ostrel::testing
