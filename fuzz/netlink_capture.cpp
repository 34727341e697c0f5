// Writes a seed for fuzz_netlink from the running kernel: the replies of one address dump and
// one link dump, requested as the daemon requests them, each collected up to its end
// (NLMSG_DONE, or NLMSG_ERROR for a refused request), in the target's input format (a 16-bit
// little-endian count of address dump bytes, the address dump, the link dump).
//
// Usage: netlink_capture FILE. Run it in a network namespace set up with the interfaces the
// seed should show (fuzz/capture_netlink_seed.sh does that).

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// A routing socket for one dump.
class Socket {
 public:
  Socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool holdsEnd(const std::vector<std::uint8_t>& datagram) {
  std::size_t at = 0;
  while (datagram.size() - at >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, datagram.data() + at, sizeof header);
    if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) return true;
    if (header.nlmsg_len < sizeof header) return false;
    at += NLMSG_ALIGN(header.nlmsg_len);
    if (at > datagram.size()) return false;
  }
  return false;
}

bool dump(std::uint16_t type, std::vector<std::uint8_t>& out) {
  Socket socket;
  if (socket.fd() < 0) return false;
  struct {
    nlmsghdr header;
    ifinfomsg body;  // large enough for an ifaddrmsg too; all zero: every family
    rtattr maskHeader;
    std::uint32_t mask;  // the link dump leaves the interfaces' statistics out
  } request{};
  request.header.nlmsg_len = type == RTM_GETLINK ? sizeof request : NLMSG_LENGTH(sizeof(ifaddrmsg));
  request.maskHeader.rta_len = RTA_LENGTH(sizeof request.mask);
  request.maskHeader.rta_type = IFLA_EXT_MASK;
  request.mask = RTEXT_FILTER_SKIP_STATS;
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.fd(), &request, request.header.nlmsg_len, MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return false;
  }
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
    if (got <= 0) return false;
    const std::vector<std::uint8_t> datagram(buffer.begin(), buffer.begin() + got);
    out.insert(out.end(), datagram.begin(), datagram.end());
    if (holdsEnd(datagram)) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  std::vector<std::uint8_t> addresses, links;
  if (!dump(RTM_GETADDR, addresses) || !dump(RTM_GETLINK, links)) {
    std::fprintf(stderr, "dump failed: %s\n", std::strerror(errno));
    return 1;
  }
  if (addresses.size() > 0xffff) {
    std::fprintf(stderr, "address dump too long for a seed: %zu bytes\n", addresses.size());
    return 1;
  }
  std::FILE* file = std::fopen(argv[1], "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  const std::uint8_t count[2] = {static_cast<std::uint8_t>(addresses.size() & 0xff),
                                 static_cast<std::uint8_t>(addresses.size() >> 8)};
  const bool written =
      std::fwrite(count, 1, 2, file) == 2 &&
      std::fwrite(addresses.data(), 1, addresses.size(), file) == addresses.size() &&
      std::fwrite(links.data(), 1, links.size(), file) == links.size();
  if (std::fclose(file) != 0 || !written) {
    std::fprintf(stderr, "%s: write failed\n", argv[1]);
    return 1;
  }
  return 0;
}
