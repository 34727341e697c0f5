#pragma once
// TCP client sockets with deadlines, shared safely by several threads.
//
// One TcpSocket is owned jointly (std::shared_ptr) by the session and by every thread of its
// connection. close() marks the socket closed and shuts it down, which wakes every thread
// blocked in it; the descriptor itself is released only when the last owner lets go, so its
// number can never be reused under a thread that still reads or writes it.
//
// Texts of failures, all lower case (platform/dial.h has those of the open):
//   "read tcp <local>-><remote>: <cause>"      a failed read
//   "write tcp <local>-><remote>: <cause>"     a failed write
// where <cause> is the errno text, "end of stream", "i/o timeout", or, for every failure after
// close(), "use of closed network connection".

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/byte_source.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/owned_fd.h"

namespace ostrel {

inline constexpr std::string_view kClosedConnection = "use of closed network connection";
inline constexpr std::string_view kTimeout = "i/o timeout";
inline constexpr std::string_view kBusy = "another write in progress";

class TcpSocket final : public ByteSource {
 public:
  // Takes ownership of a connected stream socket; the descriptor is closed when the last
  // owner of the TcpSocket lets go of it, never by close().
  explicit TcpSocket(int fd);
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Reads exactly out.size() bytes, honouring the deadline when one is set.
  Error readExact(std::span<std::uint8_t> out) override;

  // Writes all of `bytes` as one packet: writers are serialised by a mutex, so a partial write
  // is continued under the same lock and packets of two threads never interleave. Uses
  // MSG_NOSIGNAL, honours the socket's deadline when one is set and `limit` when given,
  // whichever comes first.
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

  const std::string& localAddress() const { return local_; }
  const std::string& remoteAddress() const { return remote_; }

 private:
  Error failure(std::string_view op, std::string_view cause) const;
  std::optional<Clock::time_point> deadline() const;
  Error writeLocked(std::span<const std::uint8_t> bytes, std::optional<Clock::time_point> limit);

  const OwnedFd fd_;
  std::atomic<bool> closed_{false};
  std::atomic<Clock::rep> deadline_{0};  // 0: none; else time_since_epoch().count()
  std::mutex writeMutex_;
  std::string local_;
  std::string remote_;
};

using SocketPtr = std::shared_ptr<TcpSocket>;

}  // namespace ostrel
