// The daemon's TLS functions: the module ostrel-tls.so, loaded at the first call, does the
// work. It is looked for beside the daemon's executable (a build tree) and then in
// ../lib/ostrel/ from there (an installation: /usr/sbin/ostrel, /usr/lib/ostrel/ostrel-tls.so).
// Loaded once and never unloaded: its code owns every TLS context and stream.
#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/tls.h"
#include "platform/tls_module.h"

namespace ostrel {
namespace {

struct DlClose {
  void operator()(void* handle) const { ::dlclose(handle); }
};

std::string executableDirectory() {
  std::array<char, PATH_MAX> path{};
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (length <= 0) return {};
  std::string text(path.data(), static_cast<std::size_t>(length));
  return text.substr(0, text.rfind('/') + 1);
}

struct LoadedModule {
  std::unique_ptr<void, DlClose> handle;
  const TlsModuleEntry* entry = nullptr;
  Error failure;
};

LoadedModule load() {
  LoadedModule loaded;
  const std::string dir = executableDirectory();
  const std::vector<std::string> candidates{dir + kTlsModuleFile,
                                            dir + "../lib/ostrel/" + kTlsModuleFile};
  std::string why;
  for (const std::string& path : candidates) {
    // RTLD_NODELETE: contexts and streams made by the module may outlive anything here.
    loaded.handle.reset(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
    if (loaded.handle) break;
    const char* error = ::dlerror();
    if (why.empty()) why = error != nullptr ? error : path;
  }
  if (!loaded.handle) {
    loaded.failure = Error("tls: cannot load the TLS module: " + why);
    return loaded;
  }
  using EntryFunction = const TlsModuleEntry* (*)();
  auto* function =
      reinterpret_cast<EntryFunction>(::dlsym(loaded.handle.get(), kTlsModuleEntryName));
  const TlsModuleEntry* entry = function != nullptr ? function() : nullptr;
  if (entry == nullptr || entry->version != TlsModuleEntry::kVersion) {
    loaded.failure = Error("tls: the TLS module is of another build");
    return loaded;
  }
  loaded.entry = entry;
  return loaded;
}

const LoadedModule& module() {
  static const LoadedModule loaded = load();
  return loaded;
}

}  // namespace

Result<std::shared_ptr<const TlsContext>> makeTlsContext(const TlsFiles& files, TlsFile* failed) {
  const LoadedModule& loaded = module();
  if (loaded.entry == nullptr) {
    if (failed != nullptr) *failed = TlsFile::kNone;
    return std::unexpected(loaded.failure);
  }
  return loaded.entry->makeContext(files, failed);
}

Result<StreamPtr> startTls(std::shared_ptr<const TlsContext> context, OwnedFd fd,
                           std::string_view host, Clock::time_point deadline) {
  const LoadedModule& loaded = module();
  if (loaded.entry == nullptr) return std::unexpected(loaded.failure);
  return loaded.entry->startTls(std::move(context), std::move(fd), host, deadline);
}

}  // namespace ostrel
