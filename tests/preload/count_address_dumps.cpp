// Preloaded into the daemon by the tests: counts the address dumps it asks the kernel for (a
// sendto of an RTM_GETADDR request with NLM_F_DUMP over a routing socket), each one an address
// listing, and keeps the count, in decimal, in the file OSTREL_COUNT_ADDRESS_DUMPS names,
// rewritten at every dump. Every call is passed on.

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using SendTo = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);

bool isAddressDump(const void* buffer, size_t length, const sockaddr* to) {
  if (to == nullptr || to->sa_family != AF_NETLINK || length < sizeof(nlmsghdr)) return false;
  nlmsghdr header;
  std::memcpy(&header, buffer, sizeof header);
  return header.nlmsg_type == RTM_GETADDR && (header.nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
}

int countFile() {
  const char* path = std::getenv("OSTREL_COUNT_ADDRESS_DUMPS");
  return path == nullptr ? -1 : ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace

extern "C" ssize_t sendto(int fd, const void* buffer, size_t length, int flags, const sockaddr* to,
                          socklen_t toLength) {
  static const auto next = reinterpret_cast<SendTo>(::dlsym(RTLD_NEXT, "sendto"));
  static std::atomic<long> dumps{0};
  if (isAddressDump(buffer, length, to)) {
    static const int file = countFile();
    const long count = ++dumps;
    if (file >= 0) {
      char text[24];
      // Fixed width, so that a shorter count never leaves digits of a longer one.
      const int size = std::snprintf(text, sizeof text, "%20ld\n", count);
      (void)::pwrite(file, text, static_cast<size_t>(size), 0);
    }
  }
  return next(fd, buffer, length, flags, to, toLength);
}
