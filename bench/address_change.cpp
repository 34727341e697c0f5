// Moves an interface's IPv4 address, over rtnetlink, and records when each new address was
// given, for the time from an address change to the daemon's PUBLISH.
//
//   address_change INTERFACE FIRST COUNT GAP_MS [NETWORK]
//
// INTERFACE holds the one IPv4 address FIRST (a.b.c.d, /24). COUNT times, GAP_MS apart, the
// address it holds is deleted and the next one added: 10.200.K.1/24 for K = 1..COUNT, or, with
// NETWORK (a.b.c), NETWORK.(K + 1)/24, every address in one network. For each change one line
// on standard output:
//
//   change=K address=10.200.K.1 at_us=T
//
// where T is the wall-clock time (CLOCK_REALTIME, the clock of packet capture time stamps), in
// microseconds, taken just before the request that adds the address is sent; the kernel tells
// its listeners of the address before it answers that request.

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

struct AddressRequest {
  nlmsghdr header;
  ifaddrmsg address;
  rtattr localAttribute;
  in_addr local;
  rtattr addressAttribute;
  in_addr peer;
};

std::uint64_t nowUs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// Sends RTM_NEWADDR or RTM_DELADDR of `text`/24 on `index` and waits for the kernel's answer;
// false, with a line on standard error, when it refused. `sentAt` gets the time just before
// the send.
bool changeAddress(int fd, std::uint16_t type, unsigned index, const char* text,
                   std::uint64_t* sentAt) {
  static std::uint32_t sequence = 0;
  AddressRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags =
      NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWADDR ? NLM_F_CREATE | NLM_F_EXCL : 0);
  request.header.nlmsg_seq = ++sequence;
  request.address.ifa_family = AF_INET;
  request.address.ifa_prefixlen = 24;
  request.address.ifa_index = index;
  request.localAttribute = {RTA_LENGTH(sizeof(in_addr)), IFA_LOCAL};
  request.addressAttribute = {RTA_LENGTH(sizeof(in_addr)), IFA_ADDRESS};
  if (::inet_pton(AF_INET, text, &request.local) != 1) return false;
  request.peer = request.local;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sentAt != nullptr) *sentAt = nowUs();
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    std::perror("sendto");
    return false;
  }
  char answer[4096];
  const ssize_t got = ::recv(fd, answer, sizeof answer, 0);
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr) + sizeof(nlmsgerr))) {
    std::perror("recv");
    return false;
  }
  nlmsgerr error;
  std::memcpy(&error, answer + sizeof(nlmsghdr), sizeof error);
  if (error.error != 0) {
    std::fprintf(stderr, "address_change: %s %s: %s\n", type == RTM_NEWADDR ? "add" : "delete",
                 text, std::strerror(-error.error));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: address_change INTERFACE FIRST COUNT GAP_MS [NETWORK]\n");
    return 2;
  }
  const unsigned index = ::if_nametoindex(argv[1]);
  if (index == 0) {
    std::perror(argv[1]);
    return 1;
  }
  const int count = std::atoi(argv[3]);
  const auto gap = std::chrono::milliseconds(std::atoi(argv[4]));
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    std::perror("socket");
    return 1;
  }
  std::string held = argv[2];
  for (int k = 1; k <= count; ++k) {
    std::this_thread::sleep_for(gap);
    const std::string next = argc == 6 ? std::string(argv[5]) + "." + std::to_string(k + 1)
                                       : "10.200." + std::to_string(k) + ".1";
    std::uint64_t at = 0;
    if (!changeAddress(fd, RTM_DELADDR, index, held.c_str(), nullptr) ||
        !changeAddress(fd, RTM_NEWADDR, index, next.c_str(), &at)) {
      return 1;
    }
    std::printf("change=%d address=%s at_us=%llu\n", k, next.c_str(),
                static_cast<unsigned long long>(at));
    std::fflush(stdout);
    held = next;
  }
  ::close(fd);
  return 0;
}
