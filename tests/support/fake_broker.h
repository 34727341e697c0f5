#pragma once
// A scriptable MQTT broker for tests: listens on 127.0.0.1 at an ephemeral port and runs a
// handler, on a thread of its own, for every connection it accepts. Every packet read from a
// connection is recorded with the time it arrived.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/owned_fd.h"

namespace ostrel::testing {

// The fake peers own their descriptors the way the program does.
using UniqueFd = ostrel::OwnedFd;

// Waits with no time limit when passed as a timeout.
inline constexpr std::chrono::milliseconds kForever = std::chrono::milliseconds::max();

class FakeBroker;

// One accepted connection, as seen by the handler. Every member may be called from any
// thread; close() wakes a thread blocked in another member, which then returns at once.
class FakeConnection {
 public:
  ~FakeConnection();
  FakeConnection(const FakeConnection&) = delete;
  FakeConnection& operator=(const FakeConnection&) = delete;

  // Reads one whole MQTT packet (fixed header + body), or returns std::nullopt on end of
  // stream, error, close() or when `timeout` passes (kForever: no limit). Every byte read is
  // also recorded, and a whole packet is recorded with the broker.
  std::optional<std::vector<std::uint8_t>> readPacket(std::chrono::milliseconds timeout);
  // Writes all of `bytes` (MSG_NOSIGNAL); false when the write failed or the connection is
  // closed.
  bool send(std::span<const std::uint8_t> bytes);
  // Shuts the socket down and closes it now. Idempotent.
  void close();
  // Closes the socket now with SO_LINGER 0 and without a FIN first, so that the client reads
  // a reset where close() gives it an end of stream. Idempotent; close() after it does nothing.
  void reset();
  // Reads (and records) until the client closes its end: true then, false on timeout or after
  // close(). A reset by the client counts as its close.
  bool waitClosedByPeer(std::chrono::milliseconds timeout);
  // All bytes read so far.
  std::vector<std::uint8_t> received() const;
  // This connection's number: 0 for the first one the broker accepted.
  std::size_t index() const { return index_; }

 private:
  friend class FakeBroker;
  FakeConnection(FakeBroker& broker, std::size_t index, UniqueFd fd);

  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  enum class ReadResult { kOk, kEnd, kFailed };
  // Reads at least one byte into `out` before `deadline` (a count in `got`); kEnd when the
  // peer closed or reset first; kFailed on timeout, error or after close().
  ReadResult readSome(std::span<std::uint8_t> out, Deadline deadline, std::size_t& got);
  // Fills `out` completely before `deadline`.
  ReadResult readExact(std::span<std::uint8_t> out, Deadline deadline);
  void record(std::span<const std::uint8_t> bytes);

  FakeBroker& broker_;
  const std::size_t index_;
  // Readers and writers hold fdLock_ shared while they use the descriptor; close() shuts the
  // socket down first (waking them) and then takes it exclusively to release the descriptor,
  // so its number is never reused under a thread still blocked in it.
  std::mutex closeMutex_;
  std::shared_mutex fdLock_;
  UniqueFd fd_;
  std::atomic<bool> closing_{false};
  mutable std::mutex receivedMutex_;
  std::vector<std::uint8_t> received_;
};

class FakeBroker {
 public:
  using Handler = std::function<void(FakeConnection&)>;

  // Starts listening and accepting. The connection is closed when its handler returns.
  explicit FakeBroker(Handler handler);
  // Accepts on `listener`, a TCP socket already bound and listening (on a fixed port, or inside
  // a network namespace); the broker owns it from now on.
  FakeBroker(Handler handler, UniqueFd listener);
  // Stops accepting, shuts down every connection and joins every thread.
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "tcp://127.0.0.1:<port>"

  // Connections accepted so far, closed ones included.
  std::size_t connectionCount() const;
  bool waitForConnections(std::size_t n, std::chrono::milliseconds timeout) const;

  // Every packet read from each connection, in order, with the time it arrived.
  struct Record {
    std::size_t connection;
    std::chrono::steady_clock::time_point at;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Record> packets() const;
  bool waitForPacketCount(std::size_t n, std::chrono::milliseconds timeout) const;

  // Handlers that have returned so far.
  std::size_t finishedHandlers() const;
  bool waitForFinishedHandlers(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  friend class FakeConnection;
  // Learns the listener's port and starts the accepting thread.
  void startAccepting();
  void acceptLoop();
  void addRecord(std::size_t connection, std::vector<std::uint8_t> bytes);
  // Waits on changed_ until `done` holds or `timeout` passes.
  bool waitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& done) const;

  Handler handler_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<FakeConnection>> connections_;
  std::vector<std::thread> handlerThreads_;
  std::vector<Record> records_;
  std::size_t finished_ = 0;

  std::thread acceptThread_;
};

// The broker's packets.
std::vector<std::uint8_t> connackBytes(std::uint8_t returnCode, bool sessionPresent = false);
inline const std::vector<std::uint8_t> kPingrespBytes = {0xd0, 0x00};

// Canned handlers:
// CONNACK 0 to the first packet, PINGRESP to each PINGREQ, reads until end of stream.
FakeBroker::Handler acceptAndServe();
// CONNACK with `code` to the first packet, then waits for the client to close.
FakeBroker::Handler refuseWith(std::uint8_t code);
// CONNACK 0 to the first packet, then reads until end of stream and never answers.
FakeBroker::Handler acceptThenSilent();
// A broker of MQTT 3.1.1 alone: CONNACK 1 (unacceptable protocol version) to an MQTT 3.1
// CONNECT, then waits for the client to close; otherwise as acceptAndServe.
FakeBroker::Handler speaks311Only();

// Whether `connect` is an MQTT 3.1 CONNECT: protocol name "MQIsdp".
bool isMqtt31Connect(std::span<const std::uint8_t> connect);

}  // namespace ostrel::testing
