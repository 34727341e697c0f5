#include "platform/tls.h"

#include <dirent.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "platform/errno_text.h"
#include "platform/regular_file.h"
#include "platform/tls/openssl.h"

namespace ostrel {
namespace {

Error fileFailure(const std::string& path, std::string_view reason) {
  std::string text = path;
  text.append(": ").append(reason);
  return Error(std::move(text));
}

// The largest TLS file read: far more than any certificate bundle holds.
constexpr std::size_t kLargestFile = std::size_t{16} << 20;
constexpr std::string_view kTooLarge = "larger than 16 MiB";

// `path` opened without waiting on it (platform/regular_file.h): a regular file, or with
// `orDirectory` a directory too. Its mark, taken before it is opened, is added to `marks`, so
// that a file replaced while it is read is read again at the next connection.
Result<OpenedFile> openTlsFile(const std::string& path, FileMarks& marks,
                               bool orDirectory = false) {
  marks.push_back({path, markOf(path)});
  auto file = openWithoutWaiting(path);
  if (!file) return std::unexpected(fileFailure(path, file.error().text()));
  if (const std::string refused = refusedFileType(file->status, orDirectory); !refused.empty()) {
    return std::unexpected(fileFailure(path, refused));
  }
  return file;
}

Result<std::string> readOpened(const std::string& path, const OpenedFile& file) {
  auto content = readUpTo(file.fd.get(), kLargestFile);
  if (!content) return std::unexpected(fileFailure(path, content.error().text()));
  if (content->size() > kLargestFile) return std::unexpected(fileFailure(path, kTooLarge));
  return content;
}

// The content of the regular file `path`, its mark added to `marks`.
Result<std::string> readTlsFile(const std::string& path, FileMarks& marks) {
  auto file = openTlsFile(path, marks);
  if (!file) return std::unexpected(std::move(file.error()));
  return readOpened(path, *file);
}

// The pass phrase of an encrypted key is never asked for (OpenSSL's own prompt would read the
// terminal, or standard input): the key is refused, and `asked` tells why.
int refusePassPhrase(char*, int, int, void* asked) {
  if (asked != nullptr) *static_cast<bool*>(asked) = true;
  return -1;
}

// OpenSSL reads the files from memory: it never opens one by name itself.
BioPtr memoryBio(const std::string& content) {
  return BioPtr(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
}

// Whether the last error OpenSSL queued is the end of the PEM text after its last object,
// which then is no failure; the queue is emptied when it is.
bool endOfPemText() {
  if (ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE) return false;
  ERR_clear_error();
  return true;
}

// Adds every certificate of the PEM text `content` to `store`: a failure when it holds none or
// one cannot be added, with OpenSSL's reason.
Error addCertificates(X509_STORE* store, const std::string& content) {
  BioPtr bio(memoryBio(content));
  if (!bio) return Error(takeOpensslReason("cannot be read"));
  int count = 0;
  for (;;) {
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, refusePassPhrase, nullptr));
    if (!certificate) break;
    if (X509_STORE_add_cert(store, certificate.get()) != 1) {
      return Error(takeOpensslReason("cannot be added"));
    }
    ++count;
  }
  // The loop ends on the first thing that is not a certificate: the end of the text after at
  // least one of them, or else the reason the file is no certificate file.
  if (count > 0 && endOfPemText()) return {};
  return Error(takeOpensslReason("no certificate found"));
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

// A directory of certificates under hashed names, looked up as a handshake needs an issuer,
// as OpenSSL's own directory lookup does; but OpenSSL would open the files by name during the
// handshake, where a FIFO under a hashed name would hold the connection for ever. Here each
// file is opened without waiting on it (a FIFO, a device: passed over) and read into the store,
// once for each hash a handshake asked for; the store keeps what it read, as OpenSSL's lookup
// does. Owned by the store (its ex data), and freed with it.
class HashedDirectory {
 public:
  explicit HashedDirectory(std::string dir) : dir_(std::move(dir)) {}

  // Adds to `store` the certificates under the names of `subject`'s hash (<hash>.0, .1, up to
  // the first number not there), unless that hash was read already.
  void load(X509_STORE* store, const X509_NAME* subject) {
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(subject, nullptr, nullptr, &ok);
    if (ok != 1) return;
    std::lock_guard lock(mutex_);
    if (!loaded_.insert(hash).second) return;
    for (int suffix = 0;; ++suffix) {
      char name[32];
      std::snprintf(name, sizeof name, "/%08lx.%d", hash, suffix);
      FileMarks marks;  // of no use here: a change to the directory makes a new store
      auto content = readTlsFile(dir_ + name, marks);
      if (!content && marks.back().mark.error == ENOENT) break;
      if (content) (void)addCertificates(store, *content);
      ERR_clear_error();
    }
  }

  static int index() {
    static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, release);
    return index;
  }

 private:
  static void release(void*, void* directory, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<HashedDirectory*>(directory);
  }

  const std::string dir_;
  std::mutex mutex_;
  std::set<unsigned long> loaded_;  // guarded by mutex_
};

HashedDirectory* hashedDirectoryOf(X509_STORE* store) {
  return static_cast<HashedDirectory*>(X509_STORE_get_ex_data(store, HashedDirectory::index()));
}

// The chain's issuer of `certificate`, read from the directory first when it is new.
int issuerFromDirectory(X509** issuer, X509_STORE_CTX* ctx, X509* certificate) {
  X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
  if (HashedDirectory* directory = hashedDirectoryOf(store)) {
    directory->load(store, X509_get_issuer_name(certificate));
  }
  return X509_STORE_CTX_get1_issuer(issuer, ctx, certificate);
}

// The trusted certificates of `subject`, read from the directory first when they are new.
STACK_OF(X509) * certificatesFromDirectory(X509_STORE_CTX* ctx, const X509_NAME* subject) {
  X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
  if (HashedDirectory* directory = hashedDirectoryOf(store)) directory->load(store, subject);
  return X509_STORE_CTX_get1_certs(ctx, subject);
}

// The hashed directory `dir` as the store's source of certificates. One that would never give
// a certificate (empty, not hashed, not readable by the service's user) is refused now, not
// blamed on every broker later. Every name in it is marked, so that a file rewritten in place
// in it is read again at the next connection, as a name added or removed is (the directory's
// own mark).
Error useHashedDirectory(X509_STORE* store, const std::string& dir, OpenedFile opened,
                         FileMarks& marks) {
  std::unique_ptr<DIR, DirClose> entries(::fdopendir(opened.fd.get()));
  if (!entries) return fileFailure(dir, errnoText(errno));
  opened.fd.release();  // the directory stream owns it now
  bool any = false;
  while (const dirent* entry = ::readdir(entries.get())) {
    if (!isHashedCertificateName(entry->d_name)) continue;
    const std::string path = dir + "/" + entry->d_name;
    if (any) {
      marks.push_back({path, markOf(path)});
      continue;
    }
    auto content = readTlsFile(path, marks);
    X509StorePtr probe(X509_STORE_new());
    any = content && probe && !addCertificates(probe.get(), *content).failed();
    ERR_clear_error();
  }
  if (!any) {
    return fileFailure(dir,
                       "no readable certificate with a hashed name (like 1a2b3c4d.0): run "
                       "openssl rehash " +
                           dir);
  }
  auto directory = std::make_unique<HashedDirectory>(dir);
  if (X509_STORE_set_ex_data(store, HashedDirectory::index(), directory.get()) != 1) {
    return fileFailure(dir, takeOpensslReason("cannot be used"));
  }
  (void)directory.release();  // the store's now
  X509_STORE_set_get_issuer(store, issuerFromDirectory);
  X509_STORE_set_lookup_certs(store, certificatesFromDirectory);
  return {};
}

Error loadTrust(SSL_CTX* ctx, const std::string& ca, FileMarks& marks) {
  if (ca.empty()) {
    // The system's store as a hashed directory, looked up as certificates are needed, rather
    // than the whole bundle parsed into memory at start-up.
    if (SSL_CTX_set_default_verify_dir(ctx) != 1) {
      return Error("tls: " + takeOpensslReason("cannot use the system's trust store"));
    }
    return {};
  }
  auto opened = openTlsFile(ca, marks, true);
  if (!opened) return opened.error();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (S_ISDIR(opened->status.st_mode)) {
    return useHashedDirectory(store, ca, std::move(*opened), marks);
  }
  auto content = readOpened(ca, *opened);
  if (!content) return content.error();
  if (Error failed = addCertificates(store, *content); failed.failed()) {
    return fileFailure(ca, failed.text());
  }
  return {};
}

// The client certificate, then the chain that follows it in the same file, as
// SSL_CTX_use_certificate_chain_file reads them.
Error useCertificateChain(SSL_CTX* ctx, const std::string& content) {
  BioPtr bio(memoryBio(content));
  X509Ptr leaf(bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, refusePassPhrase, nullptr)
                   : nullptr);
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return Error(takeOpensslReason("no certificate found"));
  }
  if (SSL_CTX_clear_chain_certs(ctx) != 1) return Error(takeOpensslReason("cannot be used"));
  for (;;) {
    X509Ptr link(PEM_read_bio_X509(bio.get(), nullptr, refusePassPhrase, nullptr));
    if (!link) break;
    if (SSL_CTX_add0_chain_cert(ctx, link.get()) != 1) {
      return Error(takeOpensslReason("cannot be used"));
    }
    (void)link.release();  // the context owns it now
  }
  if (endOfPemText()) return {};
  return Error(takeOpensslReason("cannot be read"));
}

Error loadClientCertificate(SSL_CTX* ctx, const TlsFiles& files, TlsFile* failed,
                            FileMarks& marks) {
  auto certificate = readTlsFile(files.cert, marks);
  if (!certificate) {
    *failed = TlsFile::kCert;
    return certificate.error();
  }
  if (Error unusable = useCertificateChain(ctx, *certificate); unusable.failed()) {
    *failed = TlsFile::kCert;
    return fileFailure(files.cert, unusable.text());
  }
  auto content = readTlsFile(files.key, marks);
  if (!content) {
    *failed = TlsFile::kKey;
    return content.error();
  }
  bool asked = false;
  PkeyPtr key;
  if (BioPtr bio = memoryBio(*content)) {
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassPhrase, &asked));
  }
  OPENSSL_cleanse(content->data(), content->size());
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

FileMark markOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return {.error = errno};
  return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim, 0};
}

bool changedOnDisk(const FileMarks& marks) {
  return std::any_of(marks.begin(), marks.end(),
                     [](const MarkedFile& file) { return markOf(file.path) != file.mark; });
}

Result<SslCtxPtr> buildSslContext(const TlsFiles& files, TlsFile* failed, FileMarks& marks) {
  *failed = TlsFile::kNone;
  marks.clear();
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
  if (Error error = loadTrust(ctx.get(), files.ca, marks); error.failed()) {
    *failed = TlsFile::kCa;
    return std::unexpected(std::move(error));
  }
  if (!files.cert.empty()) {
    if (Error error = loadClientCertificate(ctx.get(), files, failed, marks); error.failed()) {
      return std::unexpected(std::move(error));
    }
  }
  return ctx;
}

Result<SslCtxPtr> TlsContext::current() const {
  std::lock_guard lock(mutex_);
  if (changedOnDisk(marks_)) {
    TlsFile failed = TlsFile::kNone;
    FileMarks marks;
    auto made = buildSslContext(files_, &failed, marks);
    if (!made) {
      // A file's failure is "<path>: <reason>"; the others are TLS texts already.
      if (failed == TlsFile::kNone) return std::unexpected(std::move(made.error()));
      return std::unexpected(Error("tls: " + made.error().text()));
    }
    ctx_ = std::move(*made);
    marks_ = std::move(marks);
  }
  SSL_CTX_up_ref(ctx_.get());
  return SslCtxPtr(ctx_.get());
}

Result<std::shared_ptr<const TlsContext>> makeTlsContext(const TlsFiles& files, TlsFile* failed) {
  TlsFile ignored = TlsFile::kNone;
  if (failed == nullptr) failed = &ignored;
  FileMarks marks;
  auto ctx = buildSslContext(files, failed, marks);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  return std::make_shared<const TlsContext>(files, std::move(*ctx), std::move(marks));
}

}  // namespace ostrel
