#include "platform/tls_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/errno_text.h"
#include "platform/socket_address.h"
#include "platform/socket_wait.h"
#include "platform/tls/openssl.h"
#include "platform/tls_probe.h"

namespace ostrel {
namespace {

// The chain reasons that the trust in use, rather than the broker's certificate itself, may
// be at fault for.
bool isTrustFailure(long verified) {
  switch (verified) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return true;
    default:
      return false;
  }
}

bool isIpLiteral(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

std::optional<Clock::time_point> earlier(std::optional<Clock::time_point> a,
                                         std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The socket as OpenSSL reads and writes it: OpenSSL's own socket BIO writes with write(2),
// which raises SIGPIPE on a connection the peer has reset; here every send uses
// MSG_NOSIGNAL. The socket is non-blocking: EAGAIN is OpenSSL's "retry".
struct BioMethodFree {
  void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};

// The BIO's data is the stream's TlsWire.
TlsWire& wireOf(BIO* bio) {
  return *static_cast<TlsWire*>(BIO_get_data(bio));
}

bool retryable(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int socketBioWrite(BIO* bio, const char* bytes, std::size_t size, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  const ssize_t count = ::send(wireOf(bio).fd, bytes, size, MSG_NOSIGNAL);
  if (count >= 0) {
    *written = static_cast<std::size_t>(count);
    return 1;
  }
  if (retryable(errno)) BIO_set_retry_write(bio);
  return 0;
}

int socketBioRead(BIO* bio, char* bytes, std::size_t size, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  TlsWire& wire = wireOf(bio);
  const ssize_t count = ::recv(wire.fd, bytes, size, 0);
  if (count > 0) {
    if (wire.received == 0) wire.first = static_cast<std::uint8_t>(bytes[0]);
    wire.received += static_cast<std::size_t>(count);
    *read = static_cast<std::size_t>(count);
    return 1;
  }
  // 0: the end of the stream, told by no retry and no error left in errno.
  if (count == 0) errno = 0;
  if (count < 0 && retryable(errno)) BIO_set_retry_read(bio);
  return 0;
}

long socketBioControl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

const BIO_METHOD* socketBioMethod() {
  static const std::unique_ptr<BIO_METHOD, BioMethodFree> method = [] {
    std::unique_ptr<BIO_METHOD, BioMethodFree> made(
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ostrel socket"));
    if (made) {
      BIO_meth_set_write_ex(made.get(), socketBioWrite);
      BIO_meth_set_read_ex(made.get(), socketBioRead);
      BIO_meth_set_ctrl(made.get(), socketBioControl);
    }
    return made;
  }();
  return method.get();
}

}  // namespace

// A TLS 1.3 server sends its session tickets right after the handshake, and a broker that
// leaves Nagle's algorithm on (mosquitto does) then holds its CONNACK until they are
// acknowledged: with the kernel's delayed ACK, some 40 ms on every connection. Acknowledging
// at once while the CONNACK is awaited lets it go out when it is written.
void TlsStream::quickAck() {
  const int on = 1;
  (void)::setsockopt(fd_.get(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

Result<StreamPtr> startTls(std::shared_ptr<const TlsContext> context, OwnedFd fd,
                           std::string_view host, Clock::time_point deadline) {
  auto stream = TlsStream::connect(std::move(context), std::move(fd), host, deadline);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return StreamPtr(std::move(*stream));
}

void TlsStream::SslRelease::operator()(ssl_st* ssl) const {
  SSL_free(ssl);
}

TlsStream::TlsStream(std::shared_ptr<const TlsContext> context, OwnedFd fd)
    : context_(std::move(context)),
      fd_(std::move(fd)),
      wire_{.fd = fd_.get()},
      local_(boundAddressText(fd_.get(), false)),
      remote_(boundAddressText(fd_.get(), true)) {}

TlsStream::~TlsStream() = default;

Result<std::shared_ptr<TlsStream>> TlsStream::connect(std::shared_ptr<const TlsContext> context,
                                                      OwnedFd fd, std::string_view host,
                                                      Clock::time_point deadline) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(Error("tls: handshake: " + errnoText(errno)));
  }
  std::shared_ptr<TlsStream> stream(new TlsStream(std::move(context), std::move(fd)));
  if (Error failed = stream->handshake(host, deadline); failed.failed()) {
    return std::unexpected(std::move(failed));
  }
  return stream;
}

Error TlsStream::handshake(std::string_view hostView, Clock::time_point deadline) {
  const auto failed = [](std::string_view cause, ErrorKind kind = ErrorKind::kOther) {
    return Error("tls: handshake: " + std::string(cause), kind);
  };
  // A fully qualified name's one trailing dot is no part of the name in a certificate, and
  // SNI must not carry it (RFC 6066).
  std::string host(hostView);
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  auto ctx = context_->current();
  if (!ctx) return ctx.error();
  // Only this thread knows the stream yet; the lock is taken for the rule's sake.
  std::lock_guard lock(sslMutex_);
  ERR_clear_error();
  ssl_.reset(SSL_new(ctx->get()));
  if (!ssl_) return failed(takeOpensslReason("cannot make a connection"));
  SSL* ssl = ssl_.get();
  const BIO_METHOD* method = socketBioMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return failed(takeOpensslReason("cannot use the socket"));
  BIO_set_data(bio, &wire_);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);  // the connection owns it from here on
  if (isIpLiteral(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return failed(takeOpensslReason("cannot verify the address"));
    }
  } else {
    X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(ssl), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
      return failed(takeOpensslReason("cannot verify the name"));
    }
  }
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int status = SSL_connect(ssl);
    if (status == 1) return {};
    const int code = SSL_get_error(ssl, status);
    const int error = errno;
    short events = 0;
    if (code == SSL_ERROR_WANT_READ) events = POLLIN;
    if (code == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) return handshakeFailure(code, error, host);
    if (closed()) return failed(kClosedConnection, ErrorKind::kClosed);
    const Error waited = waitReady(fd_.get(), events, deadline);
    if (waited.failed()) return failed(waited.text(), waited.kind());
  }
}

// Called under sslMutex_ after SSL_connect failed with `code` and `error` (errno).
Error TlsStream::handshakeFailure(int code, int error, const std::string& host) {
  if (const long verified = SSL_get_verify_result(ssl_.get()); verified != X509_V_OK) {
    ERR_clear_error();
    return Error("tls: certificate verify failed: " + verifyFailure(verified, host));
  }
  // What the broker's bytes show: nothing at all (it ended or reset the connection before
  // answering, as a plain MQTT broker does, and as any broker does while it goes down), or
  // bytes that are no TLS record.
  const bool silent = wire_.received == 0;
  const bool notTls = !silent && !opensTlsRecord(wire_.first);
  const auto failed = [&](std::string_view cause, ErrorKind kind) {
    if (notTls) kind = ErrorKind::kWrongProtocol;
    return Error("tls: handshake: " + std::string(cause), kind);
  };
  if (code == SSL_ERROR_SYSCALL && error != 0) {
    ERR_clear_error();
    return failed(errnoText(error),
                  silent && error == ECONNRESET ? ErrorKind::kNoAnswer : ErrorKind::kOther);
  }
  const unsigned long last = ERR_peek_error();
  if (code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && last == 0) ||
      ERR_GET_REASON(last) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return failed(kEndOfStream, silent ? ErrorKind::kNoAnswer : ErrorKind::kEndOfStream);
  }
  return failed(takeOpensslReason("failed"), ErrorKind::kOther);
}

// OpenSSL's reason for refusing the broker's certificate, with what the reader needs to mend
// it: the host checked, or the trust the chain was checked against.
std::string TlsStream::verifyFailure(long verified, const std::string& host) const {
  std::string text = X509_verify_cert_error_string(verified);
  if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    text += ": the certificate is not for " + host;
  } else if (isTrustFailure(verified)) {
    const std::string& ca = context_->files().ca;
    text += ca.empty() ? " (trusted: the system's store; OSTREL_TLS_CA trusts a private authority)"
                       : " (trusted: OSTREL_TLS_CA " + ca + ")";
  }
  return text;
}

// Called under sslMutex_ right after an SSL_read_ex or SSL_write_ex that returned `status`.
TlsStream::Step TlsStream::stepOutcome(int status, std::string_view op) {
  const int code = SSL_get_error(ssl_.get(), status);
  const int error = errno;
  if (code == SSL_ERROR_WANT_READ) return {0, POLLIN, {}};
  if (code == SSL_ERROR_WANT_WRITE) return {0, POLLOUT, {}};
  const unsigned long last = ERR_peek_error();
  ERR_clear_error();
  if (closed()) return {0, 0, closedFailure(op)};
  // After a fatal alert or error, OpenSSL refuses the connection for good (it may then answer
  // as if the broker had closed it): every later call is told the first cause.
  if (!fatal_.empty()) return {0, 0, failure(op, fatal_, ErrorKind::kOther)};
  if (code == SSL_ERROR_SYSCALL && last == 0 && error != 0) {
    return {0, 0, failure(op, errnoText(error), ErrorKind::kOther)};
  }
  // The broker's close_notify, or the stream ended without it, possibly inside a record.
  if (code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && last == 0) ||
      ERR_GET_REASON(last) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return {0, 0, failure(op, kEndOfStream, ErrorKind::kEndOfStream)};
  }
  const char* reason = ERR_reason_error_string(last);
  fatal_ = std::string("tls: ") + (reason != nullptr ? reason : "failed");
  return {0, 0, failure(op, fatal_, ErrorKind::kOther)};
}

TlsStream::Step TlsStream::readStep(std::span<std::uint8_t> out) {
  std::lock_guard lock(sslMutex_);
  ERR_clear_error();
  errno = 0;
  std::size_t count = 0;
  const int status = SSL_read_ex(ssl_.get(), out.data(), out.size(), &count);
  if (status == 1) return {count, 0, {}};
  return stepOutcome(status, "read");
}

TlsStream::Step TlsStream::writeStep(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(sslMutex_);
  ERR_clear_error();
  errno = 0;
  std::size_t count = 0;
  const int status = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &count);
  Step step = status == 1 ? Step{count, 0, {}} : stepOutcome(status, "write");
  writeUnderWay_ = step.events != 0;
  if (step.error.failed() && step.error.kind() == ErrorKind::kOther) {
    if (auto alert = peerAlert(); !alert.empty()) {
      fatal_ = "tls: " + alert;
      step.error = failure("write", fatal_, ErrorKind::kOther);
    }
  }
  return step;
}

// A broker that refuses the connection after the handshake (a client certificate it wanted,
// say) sends an alert and resets the connection: the write that meets the reset is told the
// alert's reason, which still waits in the socket, rather than the reset. Empty when the
// socket holds no alert. Called under sslMutex_; application data stays where it is.
std::string TlsStream::peerAlert() {
  ERR_clear_error();
  char byte = 0;
  std::size_t count = 0;
  if (SSL_peek_ex(ssl_.get(), &byte, 1, &count) == 1) return {};
  const int code = SSL_get_error(ssl_.get(), 0);
  const unsigned long last = ERR_peek_error();
  if (code != SSL_ERROR_SSL || last == 0 ||
      ERR_GET_REASON(last) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return {};
  }
  return takeOpensslReason("");
}

bool TlsStream::pending() {
  std::lock_guard lock(sslMutex_);
  return SSL_pending(ssl_.get()) > 0;
}

Error TlsStream::waitFor(std::string_view op, short events,
                         std::optional<Clock::time_point> limit) {
  const Error waited = waitReady(fd_.get(), events, limit);
  if (closed()) return closedFailure(op);
  if (waited.failed()) return failure(op, waited.text(), waited.kind());
  return {};
}

Error TlsStream::readExact(std::span<std::uint8_t> out) {
  if (out.empty()) return closed() ? closedFailure("read") : Error();
  while (!out.empty()) {
    if (closed()) return closedFailure("read");
    Step step = readStep(out);
    if (step.error.failed()) return step.error;
    out = out.subspan(step.count);
    if (step.events != 0) {
      // A reader that waits for a whole packet (the CONNACK) answers what comes meanwhile,
      // the session tickets, with an ACK at once.
      quickAck();
      if (Error failed = waitFor("read", step.events, deadline()); failed.failed()) return failed;
    }
  }
  return {};
}

Result<std::size_t> TlsStream::readAvailable(std::span<std::uint8_t> out) {
  if (closed()) return std::unexpected(closedFailure("read"));
  Step step = readStep(out);
  if (step.error.failed()) return std::unexpected(std::move(step.error));
  readWantsWrite_.store(step.events == POLLOUT);
  return step.count;
}

ByteStream::Readiness TlsStream::waitReadable(int other,
                                              std::optional<Clock::time_point> deadline) {
  if (closed() || pending()) return {true, false};
  const short events = readWantsWrite_.load() ? POLLOUT : POLLIN;
  return waitSocketOrOther(fd_.get(), events, other, deadline);
}

Error TlsStream::write(WriteTurn& turn, std::span<const std::uint8_t> bytes,
                       std::optional<Clock::time_point> extraLimit) {
  if (auto refused = writeRefusal()) return *refused;
  if (bytes.empty()) return {};
  // Once OpenSSL has taken the packet and asked to wait, it holds part of it: given up now,
  // the stream has lost its framing, and the same packet must be offered again to go on.
  bool started = false;
  const auto abandoned = [&](Error error) {
    if (started) tear(turn);
    return error;
  };
  for (;;) {
    if (closed()) return abandoned(closedFailure("write"));
    const auto limit = earlier(deadline(), extraLimit);
    if (limit && Clock::now() >= *limit) {
      return abandoned(failure("write", kTimeout, ErrorKind::kTimeout));
    }
    Step step = writeStep(bytes);
    if (step.error.failed()) return abandoned(std::move(step.error));
    if (step.events == 0) return {};
    started = true;
    if (Error failed = waitFor("write", step.events, limit); failed.failed()) {
      return abandoned(std::move(failed));
    }
  }
}

void TlsStream::close() {
  if (markClosed()) return;
  {
    std::lock_guard lock(sslMutex_);
    // A close_notify in the middle of another record would garble both.
    if (ssl_ && !writeUnderWay_ && !torn() && SSL_is_init_finished(ssl_.get())) {
      (void)SSL_shutdown(ssl_.get());
    }
    ERR_clear_error();
  }
  ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace ostrel
