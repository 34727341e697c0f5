// makeTlsContext in a build without TLS (-DOSTREL_TLS=OFF): the build has no OpenSSL.
#include "platform/tls.h"

namespace ostrel {

class TlsContext {};

namespace {
constexpr std::string_view kNoTls = "tls: this build has no TLS";
}  // namespace

Result<std::shared_ptr<const TlsContext>> makeTlsContext(const TlsFiles&, TlsFile* failed) {
  if (failed != nullptr) *failed = TlsFile::kNone;
  return std::unexpected(Error(std::string(kNoTls)));
}

Result<StreamPtr> startTls(std::shared_ptr<const TlsContext>, OwnedFd, std::string_view,
                           Clock::time_point) {
  return std::unexpected(Error(std::string(kNoTls)));
}

}  // namespace ostrel
