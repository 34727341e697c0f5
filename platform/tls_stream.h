#pragma once
// A TLS client connection over a connected TCP socket: the handshake with the broker's name
// verified, then a byte stream like a plain socket. How two threads share it is told in
// platform/tls.h: a non-blocking socket, every OpenSSL call under one mutex and short, every
// wait in poll() outside it.
//
// Texts of failures, all lower case:
//   "tls: certificate verify failed: <reason>"   the broker's certificate was refused: OpenSSL's
//                                                reason ("certificate has expired", ...); a
//                                                name or address mismatch adds "the
//                                                certificate is not for <host checked>", a
//                                                chain not trusted adds the trust used
//                                                ("(trusted: the system's store; ...)" or
//                                                "(trusted: OSTREL_TLS_CA <path>)")
//   "tls: handshake: <cause>"                     any other failed handshake: OpenSSL's reason
//                                                ("wrong version number"), an errno text,
//                                                "end of stream", or "i/o timeout"; with the
//                                                kind ErrorKind::kWrongProtocol when the
//                                                broker's first bytes open no TLS record, and
//                                                ErrorKind::kNoAnswer when it ended or reset
//                                                the connection before sending any
//   "tls: <path>: <reason>"                      a TLS file changed on disk that cannot be
//                                                used (see TlsContext in platform/tls/)
//   "read tcp <local>-><remote>: <cause>"         a failed read
//   "write tcp <local>-><remote>: <cause>"        a failed write
// where <cause> is an errno text, "end of stream" (the broker's close_notify, or the stream
// ended inside a record), "i/o timeout", "tls: <OpenSSL's reason>" (an alert from the broker,
// a record that does not decrypt), or, for every failure after close(), "use of closed
// network connection"; the error's kind says which (ErrorKind::kOther for the errno and TLS
// texts).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/byte_stream.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/owned_fd.h"
#include "platform/tls.h"

struct ssl_st;

namespace ostrel {

// The socket as a TLS connection's BIO reads and writes it, and what it has read from the
// broker so far: what a failed handshake shows of the protocol the broker speaks.
struct TlsWire {
  int fd = -1;
  std::size_t received = 0;
  std::uint8_t first = 0;  // the first byte received
};

class TlsStream final : public ByteStream {
 public:
  // Makes the socket `fd` (connected, blocking or not) non-blocking and runs the TLS handshake
  // on it, verifying the broker's certificate for `host` (a DNS name, also sent as SNI, or an
  // IPv4 or IPv6 literal without brackets; one trailing dot of a name is left out of both),
  // all before `deadline`.
  static Result<std::shared_ptr<TlsStream>> connect(std::shared_ptr<const TlsContext> context,
                                                    OwnedFd fd, std::string_view host,
                                                    Clock::time_point deadline);
  ~TlsStream() override;

  Error readExact(std::span<std::uint8_t> out) override;
  Result<std::size_t> readAvailable(std::span<std::uint8_t> out) override;
  Readiness waitReadable(int other, std::optional<Clock::time_point> deadline) override;
  bool pending() override;
  Error write(WriteTurn& turn, std::span<const std::uint8_t> bytes,
              std::optional<Clock::time_point> limit = std::nullopt) override;
  // Sends the broker close_notify when no write is under way, then shuts the socket down.
  void close() override;
  const std::string& localAddress() const override { return local_; }
  const std::string& remoteAddress() const override { return remote_; }

 private:
  struct SslRelease {
    void operator()(ssl_st* ssl) const;
  };

  // What one call into OpenSSL did: moved `count` bytes, wants the socket ready for `events`
  // before it can go on, or failed.
  struct Step {
    std::size_t count = 0;
    short events = 0;
    Error error;
  };

  TlsStream(std::shared_ptr<const TlsContext> context, OwnedFd fd);
  Error handshake(std::string_view host, Clock::time_point deadline);
  Error handshakeFailure(int code, int error, const std::string& host);
  std::string verifyFailure(long verified, const std::string& host) const;
  void quickAck();
  Step readStep(std::span<std::uint8_t> out);
  Step writeStep(std::span<const std::uint8_t> bytes);
  Step stepOutcome(int status, std::string_view op);
  std::string peerAlert();
  Error waitFor(std::string_view op, short events, std::optional<Clock::time_point> limit);

  const std::shared_ptr<const TlsContext> context_;
  const OwnedFd fd_;
  TlsWire wire_;  // used by OpenSSL under sslMutex_
  std::unique_ptr<ssl_st, SslRelease> ssl_;
  std::mutex sslMutex_;  // held for every call into OpenSSL on ssl_
  // Set while OpenSSL holds part of a written packet it has not sent (guarded by sslMutex_):
  // no close_notify may go out in the middle of it.
  bool writeUnderWay_ = false;
  // The first fatal TLS failure ("tls: <reason>"), guarded by sslMutex_.
  std::string fatal_;
  // A read that wants room in the socket to go on (the socket is then watched for writing).
  std::atomic<bool> readWantsWrite_{false};
  std::string local_;
  std::string remote_;
};

}  // namespace ostrel
