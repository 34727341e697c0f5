#include "platform/process_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errno_text.h"
#include "platform/owned_fd.h"

namespace ostrel {

Error prepareProcess() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now, so open() returns `fd` itself; inheritable, as
    // standard descriptors are.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) return Error("open /dev/null: " + errnoText(errno));
    if (opened != fd) {
      OwnedFd extra(opened);
      if (::dup2(extra.get(), fd) < 0) return Error("dup2 /dev/null: " + errnoText(errno));
    }
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  return Error{};
}

}  // namespace ostrel
