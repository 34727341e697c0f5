// The daemon's TLS functions: the module ostrel-tls.so, loaded at the first call, does the
// work. It is looked for beside the daemon's executable (a build tree) and then in
// ../lib/ostrel/ from there (an installation: /usr/sbin/ostrel, /usr/lib/ostrel/ostrel-tls.so),
// by absolute paths alone, from /proc/self/exe: when that cannot be read, no module is loaded
// (a relative path would be looked up from whatever directory the daemon was started in).
// A module is kept only when its build identity is the daemon's; loaded once and never
// unloaded then: its code owns every TLS context and stream.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/errno_text.h"
#include "platform/tls.h"
#include "platform/tls/build_identity.h"
#include "platform/tls_module.h"

namespace ostrel {
namespace {

struct DlClose {
  void operator()(void* handle) const { ::dlclose(handle); }
};
using ModuleHandle = std::unique_ptr<void, DlClose>;

// The directory of the daemon's executable, with its final slash.
Result<std::string> executableDirectory() {
  std::array<char, PATH_MAX> path{};
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (length <= 0) {
    return std::unexpected(Error("/proc/self/exe cannot be read (" +
                                 errnoText(length < 0 ? errno : ENOENT) +
                                 "), and the module is looked for by absolute paths alone"));
  }
  std::string text(path.data(), static_cast<std::size_t>(length));
  if (text.front() != '/') {
    return std::unexpected(Error("/proc/self/exe is no absolute path: " + text));
  }
  return text.substr(0, text.rfind('/') + 1);
}

struct LoadedModule {
  ModuleHandle handle;
  const TlsModuleEntry* entry = nullptr;
  Error failure;
};

// The module at `path` when it is of the daemon's build, else why not.
Result<ModuleHandle> openModule(const std::string& path) {
  // Not RTLD_NODELETE yet: a module of another build is let go again.
  ModuleHandle handle(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!handle) {
    const char* error = ::dlerror();
    return std::unexpected(Error(error != nullptr ? error : path + ": cannot be loaded"));
  }
  const auto* identity = static_cast<const char*>(::dlsym(handle.get(), kTlsModuleIdentityName));
  const std::string shown =
      identity != nullptr ? std::string(identity, ::strnlen(identity, 256)) : "none";
  if (identity == nullptr || shown != kTlsBuildIdentity) {
    return std::unexpected(Error(path + ": a module of another build (its identity \"" + shown +
                                 "\", the daemon's \"" + kTlsBuildIdentity + "\")"));
  }
  // Kept for good: contexts and streams made by the module may outlive anything here.
  ModuleHandle kept(::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE));
  if (!kept) return std::unexpected(Error(path + ": cannot be kept loaded"));
  return kept;
}

LoadedModule load() {
  LoadedModule loaded;
  const auto dir = executableDirectory();
  if (!dir) {
    loaded.failure = Error("tls: cannot load the TLS module: " + dir.error().text());
    return loaded;
  }
  const std::vector<std::string> candidates{*dir + kTlsModuleFile,
                                            *dir + "../lib/ostrel/" + kTlsModuleFile};
  // Why each candidate that is there could not be used.
  std::string why;
  for (const std::string& path : candidates) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) continue;
    auto opened = openModule(path);
    if (!opened) {
      why += (why.empty() ? "" : "; ") + opened.error().text();
      continue;
    }
    using EntryFunction = const TlsModuleEntry* (*)();
    auto* function = reinterpret_cast<EntryFunction>(::dlsym(opened->get(), kTlsModuleEntryName));
    const TlsModuleEntry* entry = function != nullptr ? function() : nullptr;
    if (entry == nullptr || entry->version != TlsModuleEntry::kVersion) {
      why += (why.empty() ? "" : "; ") + path + ": a module of another version";
      continue;
    }
    loaded.handle = std::move(*opened);
    loaded.entry = entry;
    return loaded;
  }
  if (why.empty()) why = "neither " + candidates[0] + " nor " + candidates[1] + " is there";
  loaded.failure = Error("tls: cannot load the TLS module: " + why);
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
