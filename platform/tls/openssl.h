#pragma once
// The OpenSSL objects behind platform/tls.h, each in an owner that frees it; for the TLS
// files of platform/ alone.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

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
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

class TlsContext {
 public:
  explicit TlsContext(SslCtxPtr ctx) : ctx_(std::move(ctx)) {}
  // SSL_new takes the context as non-const; OpenSSL makes connections from one context on
  // several threads safely, and nothing here changes it after start-up.
  SSL_CTX* native() const { return ctx_.get(); }

 private:
  SslCtxPtr ctx_;
};

// OpenSSL's reason for the oldest error on this thread's queue, which is emptied; `fallback`
// when the queue is empty.
std::string takeOpensslReason(std::string_view fallback);

}  // namespace ostrel
