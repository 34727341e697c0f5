#pragma once
// A fake SOCKS5 proxy on the loopback interface: every connection it accepts follows one
// fixed script (read so many bytes, send these bytes, close), and every byte it receives is
// recorded. When the script ends the connection stays open, silent, recording whatever
// comes, until the client closes it or the proxy is destroyed. Connections are served one
// after the other. The destructor never waits on the client.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_broker.h"

namespace ostrel::testing {

using Bytes = std::vector<std::uint8_t>;

struct ProxyStep {
  enum class Kind { kRead, kSend, kClose };
  Kind kind;
  std::size_t count = 0;  // kRead
  Bytes bytes;            // kSend

  // Waits for exactly `count` more bytes from the client (they are recorded as they come).
  static ProxyStep read(std::size_t count) { return {Kind::kRead, count, {}}; }
  static ProxyStep send(Bytes bytes) { return {Kind::kSend, 0, std::move(bytes)}; }
  static ProxyStep close() { return {Kind::kClose, 0, {}}; }
};

using ProxyScript = std::vector<ProxyStep>;

class FakeProxy {
 public:
  explicit FakeProxy(ProxyScript script);
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Everything received on connection `index` (0: the first), once that connection has
  // ended; if it has not ended within `limit`, what has come so far.
  Bytes received(std::size_t index = 0,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // How many connections have been accepted so far.
  std::size_t accepted() const;

 private:
  struct Record {
    Bytes bytes;
    bool ended = false;
  };

  void serve();
  void runScript(int connection, std::size_t index);
  // Waits until `fd` can be read or the proxy stops; false when it stops.
  bool waitReadable(int fd) const;
  // Reads what is there, at most `atMost` bytes, into the record: how many; 0 at the end of
  // the stream, on an error or when the proxy stops.
  std::size_t readSome(int connection, std::size_t index, std::size_t atMost);

  ProxyScript script_;
  UniqueFd listener_;
  UniqueFd stopRead_;
  UniqueFd stopWrite_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Record> records_;
  std::thread thread_;
};

// A loopback port that refuses every connection: bound, never listening, for as long as the
// object lives.
class RefusingPort {
 public:
  RefusingPort();
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd socket_;
  std::uint16_t port_ = 0;
};

}  // namespace ostrel::testing
