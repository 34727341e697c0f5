// The entry point of ostrel-tls.so: its build identity, and the TLS functions built into it,
// for the daemon's loader (platform/tls/loader.cpp).
#include "platform/tls/build_identity.h"
#include "platform/tls_module.h"

extern "C" __attribute__((visibility("default"))) const char ostrel_tls_module_identity[] =
    OSTREL_TLS_IDENTITY;

extern "C" __attribute__((visibility("default"))) const ostrel::TlsModuleEntry*
ostrel_tls_module_entry() {
  static const ostrel::TlsModuleEntry entry{
      .version = ostrel::TlsModuleEntry::kVersion,
      .makeContext = &ostrel::makeTlsContext,
      .startTls = &ostrel::startTls,
  };
  return &entry;
}
