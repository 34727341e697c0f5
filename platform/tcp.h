#pragma once
// TCP client sockets with deadlines, shared safely by several threads.
//
// One TcpSocket is owned jointly (std::shared_ptr) by the session and by every thread that
// reads or writes it. close() marks the socket closed and shuts it down, which wakes every thread
// blocked in it; the descriptor itself is released only when the last owner lets go, so its
// number can never be reused under a thread that still reads or writes it.
//
// Texts of failures, all lower case (platform/dial.h has those of the open):
//   "read tcp <local>-><remote>: <cause>"      a failed read
//   "write tcp <local>-><remote>: <cause>"     a failed write
// where <cause> is the errno text, "end of stream", "i/o timeout", for every write after one
// that was cut short "stream torn by an earlier write", or, for every failure after close(),
// "use of closed network connection"; the error's kind says which of these it is
// (ErrorKind::kOther for an errno text).

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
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
#include "platform/owned_fd.h"

namespace ostrel {

inline constexpr std::string_view kClosedConnection = "use of closed network connection";
inline constexpr std::string_view kTimeout = "i/o timeout";
inline constexpr std::string_view kBusy = "another write in progress";
inline constexpr std::string_view kTornStream = "stream torn by an earlier write";

class TcpSocket final : public ByteSource {
 public:
  // Takes ownership of a connected stream socket; the descriptor is closed when the last
  // owner of the TcpSocket lets go of it, never by close().
  explicit TcpSocket(int fd);
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Reads exactly out.size() bytes, honouring the deadline when one is set.
  Error readExact(std::span<std::uint8_t> out) override;

  // Reads what has arrived, at most out.size() bytes, without waiting: 0 when nothing has.
  // Fails as readExact does.
  Result<std::size_t> readAvailable(std::span<std::uint8_t> out);

  // Which of the waits of waitReadable ended it; neither when the deadline came first.
  struct Readiness {
    bool socket = false;  // bytes to read, or an end or error that the next read reports
    bool other = false;
  };
  // Waits until the socket or the descriptor `other` is readable, or `deadline` passes (none:
  // no limit). May also end a little early, with neither ready.
  Readiness waitReadable(int other, std::optional<Clock::time_point> deadline);

  // The right to write to the socket, held by one writer at a time, so that the packets of
  // two threads never interleave; given back when it goes. Empty when it was not had.
  class WriteTurn {
   public:
    WriteTurn() = default;
    WriteTurn(WriteTurn&& other) noexcept
        : socket_(std::exchange(other.socket_, nullptr)), cutShort_(other.cutShort_) {}
    WriteTurn& operator=(WriteTurn&&) = delete;
    ~WriteTurn();
    explicit operator bool() const { return socket_ != nullptr; }
    // Whether a write in this turn failed after part of its packet had gone out: the stream
    // has lost its framing, and nothing may follow on it.
    bool cutShort() const { return cutShort_; }

   private:
    friend class TcpSocket;
    explicit WriteTurn(TcpSocket* socket) : socket_(socket) {}
    TcpSocket* socket_ = nullptr;
    bool cutShort_ = false;
  };

  // Waits for the turn until `deadline` (none: no limit).
  WriteTurn awaitWriteTurn(std::optional<Clock::time_point> deadline);
  // The turn when no other writer holds it, else an empty one at once.
  WriteTurn tryWriteTurn();

  // Writes all of `bytes` as one packet in the turn held by the caller; a partial write is
  // continued in the same turn. Uses MSG_NOSIGNAL, honours the socket's deadline when one is
  // set and `limit` when given, whichever comes first. A failure after part of the packet
  // went out marks the turn cut short and tears the socket's stream: every later write on
  // the socket, in any turn, then fails at once with ErrorKind::kTorn (kClosed once closed)
  // and sends nothing.
  Error write(WriteTurn& turn, std::span<const std::uint8_t> bytes,
              std::optional<Clock::time_point> limit = std::nullopt);

  // write() in a turn waited for without a limit.
  Error writeAll(std::span<const std::uint8_t> bytes,
                 std::optional<Clock::time_point> limit = std::nullopt);

  // The same for a writer that must never wait for another one: fails at once with kBusy
  // when another write holds the socket, and with kTimeout when the packet cannot be written
  // whole before `limit`.
  Error tryWriteAll(std::span<const std::uint8_t> bytes, Clock::time_point limit);

  // Deadline for reads and writes; a read or write that is still pending then fails with
  // kTimeout.
  void setDeadline(Clock::time_point deadline);
  void clearDeadline();

  // Marks the socket closed and shuts it down for reading and writing. Idempotent.
  void close();
  bool closed() const { return closed_.load(); }
  // Whether a write was cut short after part of its packet had gone out.
  bool torn() const { return torn_.load(); }

  const std::string& localAddress() const { return local_; }
  const std::string& remoteAddress() const { return remote_; }

 private:
  Error failure(std::string_view op, std::string_view cause, ErrorKind kind) const;
  Error closedFailure(std::string_view op) const;
  Error readFailure(ssize_t count, int error) const;
  std::optional<Clock::time_point> deadline() const;

  const OwnedFd fd_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> torn_{false};
  std::atomic<Clock::rep> deadline_{0};  // 0: none; else time_since_epoch().count()
  std::mutex turnMutex_;
  std::condition_variable turnFree_;
  bool writing_ = false;
  std::string local_;
  std::string remote_;
};

using SocketPtr = std::shared_ptr<TcpSocket>;

}  // namespace ostrel
