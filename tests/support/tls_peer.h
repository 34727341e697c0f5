#pragma once
// A TLS server for the TLS tests, built on OpenSSL: it accepts connections on 127.0.0.1, each
// served on a thread of its own, makes the handshake with the identity it is given and then runs a
// script of the test's on its own thread, with blocking I/O, so a test can make the peer do exactly
// one thing (send a record, a key update, close_notify, half a record).

#include <openssl/ssl.h>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_pki.h"

namespace ostrel::testing {

class TlsPeer {
 public:
  struct Options {
    CertAndKey identity{};
    std::string clientCa{};  // not empty: a client certificate from this CA is required
    int maxVersion = 0;      // e.g. TLS1_1_VERSION; 0: OpenSSL's newest
    // How many connections it accepts, each served by the script.
    int connections = 1;
    // Counts the key updates the peer receives, when given.
    std::atomic<int>* keyUpdatesReceived = nullptr;
  };
  // Runs after the handshake; `fd` is the connection's socket.
  using Script = std::function<void(SSL* ssl, int fd)>;

  static std::expected<std::unique_ptr<TlsPeer>, std::string> start(const Options& options,
                                                                    Script script);
  // Shuts the connection down, which ends a script blocked on it, and waits for the thread.
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  int port() const { return port_; }
  // Waits until the script has ended for every connection; why a handshake failed, if one did.
  std::string finish();

 private:
  TlsPeer() = default;
  void serve(const Script& script, int connections);
  void serveConnection(const Script& script, int fd);
  void joinAll();

  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  Script script_;
  int port_ = 0;
  std::thread thread_;  // accepts
  std::mutex mutex_;
  std::vector<int> connectionFds_;              // guarded by mutex_; closed by the destructor
  std::vector<std::thread> connectionThreads_;  // guarded by mutex_
  std::string handshakeError_;
  bool stopping_ = false;  // guarded by mutex_
};

// Writes all of `bytes` on the peer's side, blocking; false when the connection failed.
bool peerWrite(SSL* ssl, const void* bytes, std::size_t size);
// Reads exactly `size` bytes on the peer's side; false on an end or failure first.
bool peerRead(SSL* ssl, void* bytes, std::size_t size);
// Reads one whole MQTT packet (fixed header and body) on the peer's side.
std::optional<std::vector<std::uint8_t>> peerReadPacket(SSL* ssl);

}  // namespace ostrel::testing
