#include "platform/tls.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <utility>

#include "platform/errno_text.h"
#include "platform/tls/openssl.h"

namespace ostrel {
namespace {

Error fileFailure(const std::string& path, std::string_view reason) {
  std::string text = path;
  text.append(": ").append(reason);
  return Error(std::move(text));
}

// A file OpenSSL is to read, opened here so that a missing or unreadable file is told by its
// errno text.
Result<BioPtr> openFile(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (bio) return bio;
  const int error = errno;
  ERR_clear_error();
  return std::unexpected(fileFailure(path, error != 0 ? errnoText(error) : "cannot be read"));
}

struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// A name as `openssl rehash` gives a certificate: the subject's hash in 8 hex digits, a dot,
// a number ("1a2b3c4d.0").
bool isHashedCertificateName(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot != 8 || name.size() == dot + 1) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (i < dot ? std::isxdigit(c) == 0 : i > dot && std::isdigit(c) == 0) return false;
  }
  return true;
}

// Whether `path` can be read and holds a certificate.
bool holdsCertificate(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  X509Ptr certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return certificate != nullptr;
}

// OpenSSL looks a hashed directory up only as a handshake needs a certificate: one that would
// never find any (empty, not hashed, not readable by the service's user) is refused here.
Error checkHashedDirectory(const std::string& dir) {
  std::unique_ptr<DIR, DirClose> entries(::opendir(dir.c_str()));
  if (!entries) return fileFailure(dir, errnoText(errno));
  while (const dirent* entry = ::readdir(entries.get())) {
    if (isHashedCertificateName(entry->d_name) && holdsCertificate(dir + "/" + entry->d_name)) {
      return {};
    }
  }
  return fileFailure(dir,
                     "no readable certificate with a hashed name (like 1a2b3c4d.0): run "
                     "openssl rehash " +
                         dir);
}

// The pass phrase of an encrypted key is never asked for (OpenSSL's own prompt would read the
// terminal, or standard input): the key is refused, and `asked` tells why.
int refusePassPhrase(char*, int, int, void* asked) {
  if (asked != nullptr) *static_cast<bool*>(asked) = true;
  return -1;
}

Error loadTrust(SSL_CTX* ctx, const std::string& ca) {
  if (ca.empty()) {
    // The system's store as a hashed directory, looked up as certificates are needed, rather
    // than the whole bundle parsed into memory at start-up.
    if (SSL_CTX_set_default_verify_dir(ctx) != 1) {
      return Error("tls: " + takeOpensslReason("cannot use the system's trust store"));
    }
    return {};
  }
  struct stat status {};
  if (::stat(ca.c_str(), &status) != 0) return fileFailure(ca, errnoText(errno));
  if (S_ISDIR(status.st_mode)) {
    if (Error unusable = checkHashedDirectory(ca); unusable.failed()) return unusable;
    if (SSL_CTX_load_verify_dir(ctx, ca.c_str()) != 1) {
      return fileFailure(ca, takeOpensslReason("cannot be read"));
    }
    return {};
  }
  auto bio = openFile(ca);
  if (!bio) return bio.error();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int count = 0;
  for (;;) {
    X509Ptr certificate(PEM_read_bio_X509(bio->get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    if (X509_STORE_add_cert(store, certificate.get()) != 1) {
      return fileFailure(ca, takeOpensslReason("cannot be added"));
    }
    ++count;
  }
  // The loop ends on the first thing that is not a certificate: the end of the file after at
  // least one of them, or else the reason the file is no certificate file.
  const unsigned long last = ERR_peek_last_error();
  if (count > 0 && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
    return {};
  }
  return fileFailure(ca, takeOpensslReason("no certificate found"));
}

Error loadClientCertificate(SSL_CTX* ctx, const TlsFiles& files, TlsFile* failed) {
  if (SSL_CTX_use_certificate_chain_file(ctx, files.cert.c_str()) != 1) {
    *failed = TlsFile::kCert;
    auto readable = openFile(files.cert);
    if (!readable) return readable.error();
    return fileFailure(files.cert, takeOpensslReason("no certificate found"));
  }
  auto bio = openFile(files.key);
  if (!bio) {
    *failed = TlsFile::kKey;
    return bio.error();
  }
  bool asked = false;
  PkeyPtr key(PEM_read_bio_PrivateKey(bio->get(), nullptr, refusePassPhrase, &asked));
  if (!key && asked) {
    *failed = TlsFile::kKey;
    ERR_clear_error();
    return fileFailure(files.key,
                       "the key is encrypted, and the daemon never asks for a pass phrase: "
                       "decrypt it with openssl pkey -in " +
                           files.key + " -out plain.pem");
  }
  if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    *failed = TlsFile::kKey;
    return fileFailure(files.key, takeOpensslReason("no private key found"));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    *failed = TlsFile::kKey;
    return fileFailure(files.key, takeOpensslReason("does not match the certificate"));
  }
  return {};
}

// Once, before anything else of OpenSSL runs: no configuration file is read. What one could set
// (the providers loaded, a system-wide cipher or security policy) would cost the session the
// providers' and the parsed file's memory for nothing it uses; the context sets what it needs
// itself, the security level included.
void initOpenssl() {
  static const bool done = OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
  (void)done;
}

}  // namespace

std::string takeOpensslReason(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

FileMarks markFiles(const TlsFiles& files) {
  FileMarks marks{};
  const std::string* paths[] = {&files.ca, &files.cert, &files.key};
  for (std::size_t i = 0; i < marks.size(); ++i) {
    if (paths[i]->empty()) continue;
    struct stat status {};
    if (::stat(paths[i]->c_str(), &status) != 0) {
      marks[i].error = errno;
      continue;
    }
    marks[i] = {status.st_dev, status.st_ino, status.st_size, status.st_mtim, 0};
  }
  return marks;
}

Result<SslCtxPtr> buildSslContext(const TlsFiles& files, TlsFile* failed) {
  *failed = TlsFile::kNone;
  if (files.cert.empty() != files.key.empty()) {
    *failed = files.cert.empty() ? TlsFile::kCert : TlsFile::kKey;
    return std::unexpected(Error(files.cert.empty() ? "tls: a client key without its certificate"
                                                    : "tls: a client certificate without its key"));
  }
  initOpenssl();
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::unexpected(Error("tls: " + takeOpensslReason("cannot make a context")));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Security level 2: RSA and DH keys of 2048 bits and more, no SHA-1 signatures. Debian builds
  // OpenSSL with it as the default; elsewhere it may come from the configuration file, which is
  // not read, so it is set here.
  SSL_CTX_set_security_level(ctx.get(), 2);
  // Nothing OpenSSL reads for this context may ask for a pass phrase.
  SSL_CTX_set_default_passwd_cb(ctx.get(), refusePassPhrase);
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), nullptr);
  // A write may be retried from another place in memory (the packet is the same), and a
  // stream shut down by a peer without close_notify reads as an error to classify here.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The record buffers (about 17 KiB each way) are given back while the connection is idle,
  // which it is but for a few records a minute.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  // No session tickets are kept: every connection is a full handshake, and a ticket a server
  // sends after the handshake is read and dropped.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  if (Error error = loadTrust(ctx.get(), files.ca); error.failed()) {
    *failed = TlsFile::kCa;
    return std::unexpected(std::move(error));
  }
  if (!files.cert.empty()) {
    if (Error error = loadClientCertificate(ctx.get(), files, failed); error.failed()) {
      return std::unexpected(std::move(error));
    }
  }
  return ctx;
}

Result<SslCtxPtr> TlsContext::current() const {
  std::lock_guard lock(mutex_);
  if (const FileMarks now = markFiles(files_); now != marks_) {
    TlsFile failed = TlsFile::kNone;
    auto made = buildSslContext(files_, &failed);
    if (!made) {
      // A file's failure is "<path>: <reason>"; the others are TLS texts already.
      if (failed == TlsFile::kNone) return std::unexpected(std::move(made.error()));
      return std::unexpected(Error("tls: " + made.error().text()));
    }
    ctx_ = std::move(*made);
    marks_ = now;
  }
  SSL_CTX_up_ref(ctx_.get());
  return SslCtxPtr(ctx_.get());
}

Result<std::shared_ptr<const TlsContext>> makeTlsContext(const TlsFiles& files, TlsFile* failed) {
  TlsFile ignored = TlsFile::kNone;
  if (failed == nullptr) failed = &ignored;
  // Marked before they are read: a file replaced in between is read again at the next
  // connection.
  const FileMarks marks = markFiles(files);
  auto ctx = buildSslContext(files, failed);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  return std::make_shared<const TlsContext>(files, std::move(*ctx), marks);
}

}  // namespace ostrel
