#pragma once
// The TLS files the environment names: OSTREL_TLS_CA, OSTREL_TLS_CERT and OSTREL_TLS_KEY.

#include <string>

#include "platform/environment.h"
#include "platform/error.h"

namespace ostrel {

struct TlsVariables {
  std::string ca;    // a PEM file or a directory of certificates; empty: the system's store
  std::string cert;  // the client certificate (PEM), or empty
  std::string key;   // its private key (PEM), or empty
};

// An empty variable counts as unset. OSTREL_TLS_CERT without OSTREL_TLS_KEY, or the key
// without the certificate, fails with a configuration error naming both.
Result<TlsVariables> readTlsVariables(const EnvironmentLookup& environment);

}  // namespace ostrel
