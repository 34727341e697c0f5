#pragma once
// TLS for the broker connection: the files it is configured from, and the one context made
// from them at start-up that every connection shares.
//
// The context holds TLS 1.2 and 1.3 only, security level 2 (no OpenSSL configuration file is
// read), record buffers released while idle, peer
// verification always on (chain, expiry, and the broker's name or address, checked per
// connection in platform/tls_stream.h), the certificates trusted (the system's store, or a CA
// file or hashed directory given instead), and the client certificate and key when the broker
// asks for one. There is no way to turn verification off. The files are looked at again
// (inode, size, time of writing, the inode's change time) before every new connection and read
// again when one has changed: a certificate renewed or a CA rotated on disk needs no restart,
// and a connection already made keeps what it was made with. No file is ever waited on: each
// is opened without blocking, and anything but a regular file (or a directory for the CA) is
// refused.
//
// Reading and writing one TLS connection from two threads
// --------------------------------------------------------
// The supervisor reads the connection while the report cycle writes publications to it, and
// one OpenSSL connection object must never be used by two threads at once. Worse, TLS 1.3 may
// have to write while the application reads (answering a key update) and read while it writes,
// so a "reader lock" and a "writer lock" would not keep OpenSSL's state sound. The rule, as in
// OpenBSD's libtls on a non-blocking socket:
//   - the socket is non-blocking, and every call into OpenSSL for the connection (SSL_read,
//     SSL_write, SSL_pending, SSL_shutdown) is made under the connection's one mutex;
//   - each such call is short: it moves what the socket takes or holds right now and returns,
//     answering "wants poll-in" or "wants poll-out" instead of blocking;
//   - the waiting is done in poll() outside the mutex, on the caller's own deadline, so a
//     reader waiting for the broker never holds up a publication, and a publication waiting
//     for room never holds up the reader for longer than one short call;
//   - the order of packets is kept by the write turn, as on a TCP socket: one writer at a time
//     owns the stream until its packet has gone out whole.
// Bytes that OpenSSL has already taken from the socket and decrypted do not wake poll(): a
// reader asks pending() before it sleeps, and waitReadable() answers at once when it is true.
//
// OSTREL_HAVE_TLS is 1 in builds with TLS (CMake option OSTREL_TLS, on when OpenSSL 3 is
// found), else 0; without TLS makeTlsContext always fails.

#include <memory>
#include <string>
#include <string_view>

#include "platform/byte_stream.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/owned_fd.h"

#ifndef OSTREL_HAVE_TLS
#define OSTREL_HAVE_TLS 0
#endif

namespace ostrel {

inline constexpr bool kHaveTls = OSTREL_HAVE_TLS != 0;

// The files TLS is configured from, as paths. `ca` empty: the system's trust store; else a PEM
// file of certificates, or a directory of certificates in OpenSSL's hashed form (as
// `openssl rehash` leaves it). `cert` and `key`: a client certificate chain and its private key
// (PEM), both or neither.
struct TlsFiles {
  std::string ca{};
  std::string cert{};
  std::string key{};

  friend bool operator==(const TlsFiles&, const TlsFiles&) = default;
};

// Which of the files a context could not be made from.
enum class TlsFile { kNone, kCa, kCert, kKey };

// The configuration every TLS connection is made with; opaque outside platform/.
class TlsContext;

// Makes the context from `files`, reading and checking every file now. Fails with
//   "<path>: <OpenSSL's reason>"       a file that cannot be read or parsed, or a key that
//                                      does not match the certificate (the key's path); an
//                                      encrypted key (never prompted for), and a directory
//                                      without a readable certificate under a hashed name,
//                                      each with what to run to mend it
//   "<path>: not a regular file"       a FIFO, a device, a socket ("... or a directory" for
//                                      the CA; "<path>: is a directory" for the others)
//   "<path>: larger than 16 MiB"       a file no certificate bundle comes near
//   "tls: <text>"                      anything else (a build without TLS, a cert without a
//                                      key)
// and, when `failed` is given, sets it to the file at fault (kNone for the rest).
Result<std::shared_ptr<const TlsContext>> makeTlsContext(const TlsFiles& files,
                                                         TlsFile* failed = nullptr);

// TLS over the connected socket `fd` with `context`, the broker verified for `host`, the
// handshake done before `deadline`: a TlsStream (platform/tls_stream.h), or its failure, that
// of a file changed on disk among them. In a build without TLS it always fails.
Result<StreamPtr> startTls(std::shared_ptr<const TlsContext> context, OwnedFd fd,
                           std::string_view host, Clock::time_point deadline);

}  // namespace ostrel
