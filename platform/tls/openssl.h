#pragma once
// The OpenSSL objects behind platform/tls.h, each in an owner that frees it; for the TLS
// files of platform/ alone.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tls.h"

namespace ostrel {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct X509StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// What a file is on disk, told cheaply: which file (device, inode), its size, the time it was
// last written and the time its inode last changed (a write, or its times set back, changes
// it); a file that cannot be looked at is told by its errno. A file replaced (renamed over,
// written anew, even in place with its size and time of writing kept, a link pointed
// elsewhere) shows another mark.
struct FileMark {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  int error = 0;

  friend bool operator==(const FileMark& a, const FileMark& b) {
    const auto same = [](const timespec& x, const timespec& y) {
      return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           same(a.modified, b.modified) && same(a.changed, b.changed) && a.error == b.error;
  }
};
FileMark markOf(const std::string& path);

// Every file a context was made from, with its mark: the CA file or directory and each
// certificate read from it, the client certificate and its key.
struct MarkedFile {
  std::string path;
  FileMark mark;
};
using FileMarks = std::vector<MarkedFile>;
// Whether any of the files shows another mark now.
bool changedOnDisk(const FileMarks& marks);

// The OpenSSL context made from `files`, read and checked now, and the marks of the files it
// read; sets `failed` to the file at fault when it fails. OpenSSL opens no file itself: each is
// opened here without waiting on it, and anything but a regular file (or a directory for the
// CA) is refused, so that a FIFO named or swapped in cannot hold the caller.
Result<SslCtxPtr> buildSslContext(const TlsFiles& files, TlsFile* failed, FileMarks& marks);

// The files and the OpenSSL context last made from them. The files are looked at again (their
// marks) for every new connection, and read again when one of them changed: a certificate
// renewed or a CA rotated on disk is used from the next connection on, while connections
// already made keep the context they were made with (OpenSSL counts its references).
class TlsContext {
 public:
  TlsContext(TlsFiles files, SslCtxPtr ctx, FileMarks marks)
      : files_(std::move(files)), ctx_(std::move(ctx)), marks_(std::move(marks)) {}

  const TlsFiles& files() const { return files_; }
  // The context for a new connection, made anew first when a file changed on disk since the
  // last one was made; a file that fails then fails this connection alone ("tls: <path>:
  // <reason>"), and the next one tries again. OpenSSL makes connections from one context on
  // several threads safely; the swap is guarded here.
  Result<SslCtxPtr> current() const;

 private:
  const TlsFiles files_;
  mutable std::mutex mutex_;
  mutable SslCtxPtr ctx_;    // guarded by mutex_
  mutable FileMarks marks_;  // guarded by mutex_: those of the files ctx_ was made from
};

// OpenSSL's reason for the oldest error on this thread's queue, which is emptied; `fallback`
// when the queue is empty.
std::string takeOpensslReason(std::string_view fallback);

}  // namespace ostrel
