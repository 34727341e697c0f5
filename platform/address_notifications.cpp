#include "platform/address_notifications.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/errno_text.h"

namespace ostrel {
namespace {

Error notificationError(int code) {
  return Error("address notifications: " + errnoText(code));
}

// Notifications are read in batches of kBatch datagrams (recvmmsg), each into a slot of
// kSlotSize bytes: an address notification takes about a hundred bytes, an interface's one or
// two thousand. A longer one is cut, and what the socket knows is then taken again.
constexpr unsigned kBatch = 16;
constexpr std::size_t kSlotSize = 8192;
// At most this many batches are read at a time: a flood faster than the reads never holds the
// caller in take(); what is left waits in the socket for the next one.
constexpr int kMostBatches = 256;

// The receive buffer asked for by default: room for some thousands of notifications, so that
// a flood is read in large batches and seldom overflows it. Beyond what the kernel allows
// (net.core.rmem_max) it is asked for by force, which a process with CAP_NET_ADMIN may do;
// otherwise the kernel's most is taken.
constexpr int kReceiveBuffer = 1 << 20;

constexpr unsigned kUpAndRunning = IFF_UP | IFF_RUNNING;

bool upAndRunning(unsigned flags) {
  return (flags & kUpAndRunning) == kUpAndRunning;
}

bool isLoopback(const Ip16& address) {
  if (auto v4 = ipv4Form(address)) return (*v4)[0] == 127;
  constexpr Ip16 kIpv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address == kIpv6Loopback;
}

void markLook(const Ip16& address, Notified& notified) {
  (ipv4Form(address) ? notified.ipv4Look : notified.ipv6Look) = true;
}

// Whether any message of collected dump bytes was marked interrupted: the table changed while
// the dump ran, so entries may be missing.
bool interruptedDump(const std::vector<std::uint8_t>& bytes) {
  const auto messages = splitNetlinkMessages(bytes);
  if (!messages) return false;
  return std::ranges::any_of(*messages, [](const NetlinkMessage& message) {
    return (message.flags & NLM_F_DUMP_INTR) != 0;
  });
}

}  // namespace

// ---- What is known ---------------------------------------------------------------------------

bool NetworkModel::considered(int index) const {
  if (!interface_) return true;
  const auto link = links_.find(index);
  // An interface never heard of may be the one named.
  return link == links_.end() || link->second.name == *interface_;
}

void NetworkModel::apply(const RouteNotice& notice, Notified& notified) {
  switch (notice.kind) {
    case RouteNotice::Kind::kAddressAdded:
    case RouteNotice::Kind::kAddressRemoved:
      applyAddress(notice, notified);
      return;
    case RouteNotice::Kind::kLinkChanged:
    case RouteNotice::Kind::kLinkRemoved:
      applyLink(notice, notified);
      return;
  }
}

NetworkModel::AddressState NetworkModel::stateOf(const RouteNotice& notice) {
  return {notice.addressFlags, notice.preferredLifetime.value_or(1) != 0};
}

void NetworkModel::applyAddress(const RouteNotice& notice, Notified& notified) {
  const AddressKey key{notice.interfaceIndex, notice.address, notice.prefixLength};
  if (notice.kind == RouteNotice::Kind::kAddressAdded) {
    const auto [known, inserted] = addresses_.try_emplace(key, stateOf(notice));
    if (!inserted) {
      // The kernel tells an address again when its lifetimes or flags change: nothing new for
      // an IPv4 address, nor for new lifetimes. An IPv6 address that ends its duplicate address
      // detection, fails it or is deprecated can change the IPv6 report's choice.
      const AddressState state = stateOf(notice);
      if (notice.ipv4 || known->second == state) return;
      known->second = state;
      if (!isLoopback(notice.address) && considered(notice.interfaceIndex)) {
        notified.ipv6Look = true;
      }
      return;
    }
    if (notice.ipv4) {
      notified.changes.push_back(
          {NetworkChange::Kind::kAddressAdded, notice.address, notice.interfaceIndex});
    }
  } else {
    addresses_.erase(key);
    notified.changes.push_back(
        {NetworkChange::Kind::kAddressRemoved, notice.address, notice.interfaceIndex});
  }
  if (!isLoopback(notice.address) && considered(notice.interfaceIndex)) {
    markLook(notice.address, notified);
  }
}

void NetworkModel::applyLink(const RouteNotice& notice, Notified& notified) {
  const auto known = links_.find(notice.interfaceIndex);
  if (notice.kind == RouteNotice::Kind::kLinkRemoved) {
    if (considered(notice.interfaceIndex)) notified.ipv4Look = notified.ipv6Look = true;
    if (known != links_.end()) links_.erase(known);
    std::erase_if(addresses_, [&](const auto& entry) {
      return std::get<0>(entry.first) == notice.interfaceIndex;
    });
    return;
  }
  const bool wasUp = known != links_.end() && upAndRunning(known->second.flags);
  std::string oldName = known != links_.end() ? known->second.name : std::string();
  Link& link = links_[notice.interfaceIndex];
  link.flags = notice.flags;
  if (!notice.name.empty()) link.name = notice.name;
  // A name that comes or goes moves the reports to the addresses of another interface.
  if (interface_ && link.name != oldName && (link.name == *interface_ || oldName == *interface_)) {
    notified.ipv4Look = notified.ipv6Look = true;
  }
  if (!wasUp && upAndRunning(notice.flags)) {
    notified.changes.push_back({NetworkChange::Kind::kLinkUp, Ip16{}, notice.interfaceIndex});
  }
}

void NetworkModel::replace(const std::vector<RouteNotice>& dumped, Notified& notified) {
  std::map<int, Link> links;
  std::map<AddressKey, AddressState> addresses;
  for (const RouteNotice& notice : dumped) {
    if (notice.kind == RouteNotice::Kind::kLinkChanged) {
      links[notice.interfaceIndex] = Link{notice.flags, notice.name};
    } else if (notice.kind == RouteNotice::Kind::kAddressAdded) {
      addresses[{notice.interfaceIndex, notice.address, notice.prefixLength}] = stateOf(notice);
    }
  }
  for (const auto& [key, state] : addresses_) {
    if (!addresses.contains(key)) {
      notified.changes.push_back(
          {NetworkChange::Kind::kAddressRemoved, std::get<1>(key), std::get<0>(key)});
    }
  }
  for (const auto& [key, state] : addresses) {
    if (!addresses_.contains(key) && ipv4Form(std::get<1>(key))) {
      notified.changes.push_back(
          {NetworkChange::Kind::kAddressAdded, std::get<1>(key), std::get<0>(key)});
    }
  }
  for (const auto& [index, link] : links) {
    const auto known = links_.find(index);
    if (upAndRunning(link.flags) && (known == links_.end() || !upAndRunning(known->second.flags))) {
      notified.changes.push_back({NetworkChange::Kind::kLinkUp, Ip16{}, index});
    }
  }
  links_ = std::move(links);
  addresses_ = std::move(addresses);
  notified.ipv4Look = notified.ipv6Look = true;
}

// ---- The socket ------------------------------------------------------------------------------

AddressNotifications::AddressNotifications(OwnedFd fd, NetworkModel model)
    : fd_(std::move(fd)),
      model_(std::move(model)),
      buffers_(std::make_unique_for_overwrite<std::uint8_t[]>(kBatch * kSlotSize)) {}

Result<AddressNotifications> AddressNotifications::open() {
  return open(Options{});
}

Result<AddressNotifications> AddressNotifications::open(Options options) {
  OwnedFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd.valid()) return std::unexpected(notificationError(errno));
  if (options.receiveBuffer > 0) {
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer,
                     sizeof options.receiveBuffer) != 0) {
      return std::unexpected(notificationError(errno));
    }
  } else if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer,
                          sizeof kReceiveBuffer) != 0) {
    // Without the privilege, as much of it as the kernel allows; the default is no failure.
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_LINK;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(notificationError(errno));
  }
  // Joined first, dumped after: a change between the two is in the dumps and told again, and
  // a notice that repeats what is known changes nothing.
  AddressNotifications opened(std::move(fd), NetworkModel(std::move(options.interface)));
  Notified ignored;
  if (auto taken = opened.resynchronize(ignored); !taken) {
    return std::unexpected(taken.error());
  }
  return opened;
}

Result<void> AddressNotifications::resynchronize(Notified& notified) {
  // Taken again while the kernel marks a dump interrupted; a view still torn after the last
  // take may lack addresses that are there, so it is not used.
  for (int take = 1; take <= kListingTakes; ++take) {
    auto links = dumpRoutingTable(RTM_GETLINK);
    if (!links) return std::unexpected(notificationError(links.error()));
    auto addresses = dumpRoutingTable(RTM_GETADDR);
    if (!addresses) return std::unexpected(notificationError(addresses.error()));
    if (interruptedDump(*links) || interruptedDump(*addresses)) continue;
    std::vector<RouteNotice> dumped;
    if (!readNotices(*links, dumped) || !readNotices(*addresses, dumped)) {
      return std::unexpected(notificationError(EINVAL));
    }
    model_.replace(dumped, notified);
    return {};
  }
  notified.ipv4Look = notified.ipv6Look = true;
  return {};
}

Result<Notified> AddressNotifications::take() {
  Notified notified;
  bool lost = false;  // notifications were dropped, cut or unreadable
  mmsghdr messages[kBatch];
  iovec slots[kBatch];
  sockaddr_nl senders[kBatch];
  for (int batch = 0; batch < kMostBatches; ++batch) {
    for (unsigned i = 0; i < kBatch; ++i) {
      slots[i] = {buffers_.get() + i * kSlotSize, kSlotSize};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = &senders[i];
      messages[i].msg_hdr.msg_namelen = sizeof senders[i];
      messages[i].msg_hdr.msg_iov = &slots[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = ::recvmmsg(fd_.get(), messages, kBatch, MSG_DONTWAIT, nullptr);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Notifications were dropped: the error is reported once, and the socket goes on
      // receiving.
      if (errno == ENOBUFS) {
        lost = true;
        continue;
      }
      return std::unexpected(notificationError(errno));
    }
    notices_.clear();
    for (int i = 0; i < got; ++i) {
      if (senders[i].nl_pid != 0) continue;  // not from the kernel
      if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
        lost = true;
        continue;
      }
      // Only what the receive wrote is read.
      const std::span<const std::uint8_t> datagram(buffers_.get() + i * kSlotSize,
                                                   messages[i].msg_len);
      lost = !readNotices(datagram, notices_) || lost;
    }
    for (const RouteNotice& notice : notices_) model_.apply(notice, notified);
    // Fewer than a batch: the queue was empty, or an overflow's error waits, which the next
    // receive gives.
  }
  if (lost) {
    if (auto taken = resynchronize(notified); !taken) {
      // The listing tells what it sees; what is known is taken again at the next loss.
      notified.ipv4Look = notified.ipv6Look = true;
    }
  }
  return notified;
}

}  // namespace ostrel
