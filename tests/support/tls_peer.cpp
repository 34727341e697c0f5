/*
 * Plays the server end of TLS on a loopback port, with each connection driven by a script from the
 * test. Starting it prepares the context and the listening socket, then a thread accepts a set
 * number of connections and hands each to its own thread for the handshake and the script. A mutex
 * guards the connection list, the stop flag and the handshake error, which these threads share
 * with the owner. finish() waits for the threads to end by themselves; the destructor shuts their
 * sockets down first.
 */
#include "support/tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::testing {
namespace {

std::string opensslError(const char* what) {
  // Takes the oldest error queued on this thread, then clears the rest, so that a later failure is
  // not reported with a stale cause.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = what;
  if (code != 0) text.append(": ").append(ERR_error_string(code, nullptr));
  return text;
}

// Counts each KeyUpdate message received (handshake message type 24).
void countKeyUpdates(int writeP, int, int contentType, const void* bytes, std::size_t length, SSL*,
                     void* counter) {
  const auto* message = static_cast<const unsigned char*>(bytes);
  if (writeP == 0 && contentType == SSL3_RT_HANDSHAKE && length > 0 && message[0] == 24) {
    // Atomic, because connections on different threads may count into the same variable.
    static_cast<std::atomic<int>*>(counter)->fetch_add(1);
  }
}

}  // namespace

std::expected<std::unique_ptr<TlsPeer>, std::string> TlsPeer::start(const Options& options,
                                                                    Script script) {
  // Each early return below destroys the peer, whose destructor copes with a socket not yet opened
  // and a thread not yet started.
  std::unique_ptr<TlsPeer> peer(new TlsPeer());
  peer->ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX* ctx = peer->ctx_;
  if (ctx == nullptr) return std::unexpected(opensslError("SSL_CTX_new"));
  // The peer shows any certificate it is given, a weak one too: judging it is the client's part.
  SSL_CTX_set_security_level(ctx, 0);
  // Comes after the security level is lowered: at a higher one OpenSSL would refuse a weak key
  // right here.
  if (SSL_CTX_use_certificate_chain_file(ctx, options.identity.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, options.identity.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return std::unexpected(opensslError("the peer's certificate"));
  }
  if (options.maxVersion != 0) {
    // Zero lifts the lower bound to whatever the library supports, so an old `maxVersion` does not
    // fall below a configured minimum.
    SSL_CTX_set_min_proto_version(ctx, 0);
    SSL_CTX_set_max_proto_version(ctx, options.maxVersion);
  }
  if (options.keyUpdatesReceived != nullptr) {
    SSL_CTX_set_msg_callback(ctx, countKeyUpdates);
    SSL_CTX_set_msg_callback_arg(ctx, options.keyUpdatesReceived);
  }
  if (!options.clientCa.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, options.clientCa.c_str(), nullptr) != 1) {
      return std::unexpected(opensslError("the peer's client CA"));
    }
    // Without the second flag a client that shows no certificate would still pass.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  peer->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at zero, so the kernel picks a free one and getsockname reads it back.
  // Listening starts before the thread does, so a client may connect as soon as start() returns.
  if (peer->listenFd_ < 0 ||
      ::bind(peer->listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(peer->listenFd_, 4) != 0 ||
      ::getsockname(peer->listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected("the peer's listening socket");
  }
  peer->port_ = ntohs(address.sin_port);
  peer->script_ = std::move(script);
  peer->thread_ = std::thread([raw = peer.get(), connections = options.connections] {
    raw->serve(raw->script_, connections);
  });
  return peer;
}

void TlsPeer::serve(const Script& script, int connections) {
  for (int n = 0; n < connections; ++n) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Recording the descriptor and reading `stopping_` under one lock leaves no gap: either the
    // destructor finds the descriptor in the list, or it is shut down here.
    std::lock_guard lock(mutex_);
    connectionFds_.push_back(fd);
    if (stopping_) ::shutdown(fd, SHUT_RDWR);
    // Each connection on a thread of its own: a script that stalls one holds up no other.
    connectionThreads_.emplace_back([this, fd, &script] { serveConnection(script, fd); });
  }
}

void TlsPeer::serveConnection(const Script& script, int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    script(ssl, fd);
  } else {
    std::lock_guard lock(mutex_);
    handshakeError_ = opensslError("handshake");
  }
  // Does not close `fd`, which SSL_set_fd leaves to its owner: the connection stays open after the
  // script until the destructor closes it.
  SSL_free(ssl);
}

void TlsPeer::joinAll() {
  if (thread_.joinable()) thread_.join();
  // No thread is added once the accepting one has ended.
  for (auto& connection : connectionThreads_) {
    if (connection.joinable()) connection.join();
  }
}

// Blocks until the accepting thread has ended and the scripts have returned. Empty when no
// handshake failed, otherwise the error recorded last.
std::string TlsPeer::finish() {
  joinAll();
  std::lock_guard lock(mutex_);
  return handshakeError_;
}

TlsPeer::~TlsPeer() {
  {
    // Held only for the shutdowns, which wake threads blocked in accept or in socket reads; those
    // threads may need the mutex to end, so it must be free before the join.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    for (const int fd : connectionFds_) ::shutdown(fd, SHUT_RDWR);
  }
  joinAll();
  // Closed only after the join, so no thread can still use a number the kernel may hand out again.
  for (const int fd : connectionFds_) ::close(fd);
  if (listenFd_ >= 0) ::close(listenFd_);
  SSL_CTX_free(ctx_);
}

bool peerWrite(SSL* ssl, const void* bytes, std::size_t size) {
  std::size_t written = 0;
  return size == 0 || (SSL_write_ex(ssl, bytes, size, &written) == 1 && written == size);
}

bool peerRead(SSL* ssl, void* bytes, std::size_t size) {
  auto* at = static_cast<unsigned char*>(bytes);
  while (size > 0) {
    std::size_t got = 0;
    // One call may yield less than asked for, so the rest is read in further rounds.
    if (SSL_read_ex(ssl, at, size, &got) != 1) return false;
    at += got;
    size -= got;
  }
  return true;
}

}  // namespace ostrel::testing

namespace ostrel::testing {

std::optional<std::vector<std::uint8_t>> peerReadPacket(SSL* ssl) {
  std::vector<std::uint8_t> packet(1);
  if (!peerRead(ssl, packet.data(), 1)) return std::nullopt;
  std::size_t length = 0;
  // The length comes in up to four bytes, seven bits each, lowest first, the top bit announcing
  // another: 0xC1 0x02 gives 65 + 2 * 128 = 321.
  for (int shift = 0; shift < 28; shift += 7) {
    std::uint8_t byte = 0;
    if (!peerRead(ssl, &byte, 1)) return std::nullopt;
    packet.push_back(byte);
    length |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) break;
  }
  // The type and length bytes stay at the front of the result, and the body follows them.
  const std::size_t header = packet.size();
  packet.resize(header + length);
  if (!peerRead(ssl, packet.data() + header, length)) return std::nullopt;
  return packet;
}

}  // namespace ostrel::testing
