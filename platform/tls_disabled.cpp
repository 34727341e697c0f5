// makeTlsContext in a build without TLS (-DOSTREL_TLS=OFF): the build has no OpenSSL.
#include "platform/tls.h"

namespace ostrel {

class TlsContext {};

Result<std::shared_ptr<const TlsContext>> makeTlsContext(const TlsFiles&, TlsFile* failed) {
  if (failed != nullptr) *failed = TlsFile::kNone;
  return std::unexpected(Error("tls: this build has no TLS"));
}

}  // namespace ostrel
