/*
 * Gathers the TLS file settings through the caller's lookup and checks only that certificate and
 * key are paired; no path is opened here.
 */
#include "platform/tls_file_variables.h"

namespace ostrel {

Result<TlsVariables> readTlsVariables(const EnvironmentLookup& environment) {
  TlsVariables files;
  files.ca = environment("OSTREL_TLS_CA").value_or("");
  files.cert = environment("OSTREL_TLS_CERT").value_or("");
  files.key = environment("OSTREL_TLS_KEY").value_or("");
  // True when exactly one is set: a certificate with an empty key gives false != true, while both
  // or neither pass. The error is filed under the variable that is set.
  if (files.cert.empty() != files.key.empty()) {
    return std::unexpected(
        files.cert.empty()
            ? configurationError("OSTREL_TLS_KEY",
                                 "set without OSTREL_TLS_CERT: give the client certificate and "
                                 "its key together")
            : configurationError("OSTREL_TLS_CERT",
                                 "set without OSTREL_TLS_KEY: give the client certificate and "
                                 "its key together"));
  }
  return files;
}

}  // namespace ostrel
