#pragma once
// The TLS layer as a module of its own (ostrel-tls.so), loaded by the daemon only when a TLS
// broker is configured: linking OpenSSL into the daemon itself would cost every plain daemon
// the pages that libcrypto's relocations dirty at load (about 460 KiB on x86-64), TLS or not.
//
// The module and the daemon must come from one build: the loader first compares the module's
// build identity (platform/tls/build_identity.h), a plain C string, with its own, and only
// then calls the entry point, which hands over the functions of platform/tls.h.

#include <memory>
#include <string_view>

#include "platform/byte_stream.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/owned_fd.h"
#include "platform/tls.h"

namespace ostrel {

struct TlsModuleEntry {
  static constexpr int kVersion = 1;
  int version = kVersion;
  Result<std::shared_ptr<const TlsContext>> (*makeContext)(const TlsFiles&, TlsFile*) = nullptr;
  Result<StreamPtr> (*startTls)(std::shared_ptr<const TlsContext>, OwnedFd, std::string_view,
                                Clock::time_point) = nullptr;
};

// The module's two exported symbols.
inline constexpr char kTlsModuleIdentityName[] = "ostrel_tls_module_identity";
inline constexpr char kTlsModuleEntryName[] = "ostrel_tls_module_entry";
inline constexpr char kTlsModuleFile[] = "ostrel-tls.so";

}  // namespace ostrel

extern "C" const char ostrel_tls_module_identity[];
extern "C" const ostrel::TlsModuleEntry* ostrel_tls_module_entry();
