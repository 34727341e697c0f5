// A TLS module of another build, for the loader's tests: it shows a build identity that is not
// the daemon's, and its entry point ends the process, so a daemon that called it would be
// seen to. Loaded at all, it leaves a mark: it creates the file OSTREL_TEST_MODULE_MARK names.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

extern "C" __attribute__((visibility("default"))) const char ostrel_tls_module_identity[] =
    "Clang 16.0.6, interface 0123456789abcdef, libc++ 160006";

extern "C" __attribute__((visibility("default"))) const void* ostrel_tls_module_entry() {
  std::abort();
}

__attribute__((constructor)) static void leaveMark() {
  if (const char* mark = std::getenv("OSTREL_TEST_MODULE_MARK")) {
    const int fd = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
}
