#pragma once
// TCP client sockets: the plain kind of byte stream (platform/byte_stream.h), shared safely by
// several threads.
//
// Texts of failures, all lower case (platform/dial.h has those of the open):
//   "read tcp <local>-><remote>: <cause>"      a failed read
//   "write tcp <local>-><remote>: <cause>"     a failed write
// where <cause> is the errno text, "end of stream", "i/o timeout", for every write after one
// that was cut short "stream torn by an earlier write", or, for every failure after close(),
// "use of closed network connection"; the error's kind says which of these it is
// (ErrorKind::kOther for an errno text, ErrorKind::kReset for a read the peer's reset ended).

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/byte_stream.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/owned_fd.h"

namespace ostrel {

class TcpSocket final : public ByteStream {
 public:
  // Takes ownership of a connected stream socket; the descriptor is closed when the last
  // owner of the TcpSocket lets go of it, never by close().
  explicit TcpSocket(int fd);

  Error readExact(std::span<std::uint8_t> out) override;
  Result<std::size_t> readAvailable(std::span<std::uint8_t> out) override;
  Readiness waitReadable(int other, std::optional<Clock::time_point> deadline) override;
  // The kernel holds every byte not yet read, and poll() sees them: never.
  bool pending() override { return false; }
  // Uses MSG_NOSIGNAL.
  Error write(WriteTurn& turn, std::span<const std::uint8_t> bytes,
              std::optional<Clock::time_point> limit = std::nullopt) override;
  void close() override;
  void abort() override;
  const std::string& localAddress() const override { return local_; }
  const std::string& remoteAddress() const override { return remote_; }

  // Hands the connected descriptor on to a stream that carries another protocol over it (TLS),
  // for the socket's only owner, before it has been read or written; the socket is closed
  // afterwards and owns nothing.
  OwnedFd release();

 private:
  Error readFailure(ssize_t count, int error) const;

  OwnedFd fd_;
  std::string local_;
  std::string remote_;
};

using SocketPtr = std::shared_ptr<TcpSocket>;

}  // namespace ostrel
