#pragma once
// A connection to a peer as the session sees it: bytes read and written with deadlines, shared
// safely by several threads. Plain TCP (platform/tcp.h) and TLS over it
// (platform/tls_stream.h) are kinds of it; the session never learns which one it has.
//
// One stream is owned jointly (std::shared_ptr) by the session and by every thread that reads
// or writes it. close() marks it closed and shuts its socket down, which wakes every thread
// blocked in it; the descriptor itself is released only when the last owner lets go, so its
// number can never be reused under a thread that still reads or writes it. After close(),
// every failure has the kind ErrorKind::kClosed and reads "use of closed network connection".

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/byte_source.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace ostrel {

inline constexpr std::string_view kClosedConnection = "use of closed network connection";
inline constexpr std::string_view kTimeout = "i/o timeout";
inline constexpr std::string_view kBusy = "another write in progress";
inline constexpr std::string_view kTornStream = "stream torn by an earlier write";

class ByteStream : public ByteSource {
 public:
  ByteStream() = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // Reads exactly out.size() bytes, honouring the deadline when one is set.
  Error readExact(std::span<std::uint8_t> out) override = 0;

  // Reads what has arrived, at most out.size() bytes, without waiting: 0 when nothing has.
  // Fails as readExact does.
  virtual Result<std::size_t> readAvailable(std::span<std::uint8_t> out) = 0;

  // Which of the waits of waitReadable ended it; neither when the deadline came first.
  struct Readiness {
    bool stream = false;  // bytes to read, or an end or error that the next read reports
    bool other = false;
  };
  // Waits until the stream or the descriptor `other` is readable, or `deadline` passes (none:
  // no limit). Bytes the stream already holds (pending()) count as readable at once. May also
  // end a little early, with neither ready.
  virtual Readiness waitReadable(int other, std::optional<Clock::time_point> deadline) = 0;

  // Whether bytes taken from the socket already wait in the stream to be read: poll() on the
  // socket does not see them.
  virtual bool pending() = 0;

  // The right to write to the stream, held by one writer at a time, so that the packets of
  // two threads never interleave; given back when it goes. Empty when it was not had.
  class WriteTurn {
   public:
    WriteTurn() = default;
    WriteTurn(WriteTurn&& other) noexcept
        : stream_(std::exchange(other.stream_, nullptr)), cutShort_(other.cutShort_) {}
    WriteTurn& operator=(WriteTurn&&) = delete;
    ~WriteTurn();
    explicit operator bool() const { return stream_ != nullptr; }
    // Whether a write in this turn failed after part of its packet had gone out: the stream
    // has lost its framing, and nothing may follow on it.
    bool cutShort() const { return cutShort_; }

   private:
    friend class ByteStream;
    explicit WriteTurn(ByteStream* stream) : stream_(stream) {}
    ByteStream* stream_ = nullptr;
    bool cutShort_ = false;
  };

  // Waits for the turn until `deadline` (none: no limit).
  WriteTurn awaitWriteTurn(std::optional<Clock::time_point> deadline);
  // The turn when no other writer holds it, else an empty one at once.
  WriteTurn tryWriteTurn();

  // Writes all of `bytes` as one packet in the turn held by the caller; a partial write is
  // continued in the same turn. Honours the stream's deadline when one is set and `limit` when
  // given, whichever comes first. A failure after part of the packet went out marks the turn
  // cut short and tears the stream: every later write on it, in any turn, then fails at once
  // with ErrorKind::kTorn (kClosed once closed) and sends nothing.
  virtual Error write(WriteTurn& turn, std::span<const std::uint8_t> bytes,
                      std::optional<Clock::time_point> limit = std::nullopt) = 0;

  // write() in a turn waited for without a limit.
  Error writeAll(std::span<const std::uint8_t> bytes,
                 std::optional<Clock::time_point> limit = std::nullopt);

  // The same for a writer that must never wait for another one: fails at once with kBusy
  // when another write holds the stream, and with kTimeout when the packet cannot be written
  // whole before `limit`.
  Error tryWriteAll(std::span<const std::uint8_t> bytes, Clock::time_point limit);

  // Deadline for reads and writes; a read or write that is still pending then fails with
  // kTimeout.
  void setDeadline(Clock::time_point deadline);
  void clearDeadline();

  // Marks the stream closed and shuts its socket down for reading and writing. Idempotent.
  virtual void close() = 0;
  // Closes as close() does, but so that the peer hears nothing more of the connection: no
  // goodbye of the protocol on top, and the connection is reset (RST), whatever it still held
  // unsent dropped, when the last owner releases the descriptor. Idempotent; after close(),
  // changes nothing.
  virtual void abort() = 0;
  bool closed() const { return closed_.load(); }
  // Whether a write was cut short after part of its packet had gone out.
  bool torn() const { return torn_.load(); }

  virtual const std::string& localAddress() const = 0;
  virtual const std::string& remoteAddress() const = 0;

 protected:
  // The failure of `op` ("read", "write") with `cause`: "<op> tcp <local>-><remote>: <cause>".
  Error failure(std::string_view op, std::string_view cause, ErrorKind kind) const;
  Error closedFailure(std::string_view op) const {
    return failure(op, kClosedConnection, ErrorKind::kClosed);
  }
  std::optional<Clock::time_point> deadline() const;
  // Marks the stream closed; true when it already was.
  bool markClosed() { return closed_.exchange(true); }
  // A write in `turn` given up after part of its packet went out.
  void tear(WriteTurn& turn) {
    turn.cutShort_ = true;
    torn_.store(true);
  }
  // What a write must fail with before it sends anything, if it must: the stream closed, or
  // torn (whatever followed a packet cut short would be read as the rest of it).
  std::optional<Error> writeRefusal() const {
    if (closed()) return closedFailure("write");
    if (torn()) return failure("write", kTornStream, ErrorKind::kTorn);
    return std::nullopt;
  }

 private:
  std::atomic<bool> closed_{false};
  std::atomic<bool> torn_{false};
  std::atomic<Clock::rep> deadline_{0};  // 0: none; else time_since_epoch().count()
  std::mutex turnMutex_;
  std::condition_variable turnFree_;
  bool writing_ = false;
};

using StreamPtr = std::shared_ptr<ByteStream>;

}  // namespace ostrel
