#pragma once
// The kernel's notifications of address and interface changes: a routing socket (NETLINK_ROUTE)
// that has joined the multicast groups of IPv4 addresses (RTMGRP_IPV4_IFADDR), IPv6 addresses
// (RTMGRP_IPV6_IFADDR) and interfaces (RTMGRP_LINK), non-blocking, for a poll beside other
// descriptors. Nothing arrives while nothing changes, so a quiet host costs no wake-up.
//
// Each notification is read as it comes (platform/netlink.h, readNotices) against what the
// socket has learnt of the host: the interfaces (index, name, flags) and addresses, taken from
// one dump of each when it opens and kept up to date from the notifications. From that it
// tells two things:
// - whether the addresses are worth listing again for a report of each family: only a
//   notification that can change the address a report chooses calls for a look (an address of
//   that family that was not known, or that went, not on loopback; with an interface named,
//   only on that interface, or a change of which interface carries the name; an interface
//   that went);
// - what the network did, for the session: every address removed (both families), every IPv4
//   address added, every interface that came up (IFF_UP and IFF_RUNNING both set, after they
//   were not).
// When notifications were lost (the kernel's ENOBUFS after the receive buffer overflowed) or
// one cannot be read whole, what the socket knows is taken again by dumps: the differences
// give the network's changes, and both families are worth a look.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "platform/error.h"
#include "platform/ip_address.h"
#include "platform/netlink.h"
#include "platform/owned_fd.h"

namespace ostrel {

// The family of the address a report chooses.
enum class AddressFamily { kIpv4, kIpv6 };

// A change of the host's network, as the notifications told it.
struct NetworkChange {
  enum class Kind { kAddressRemoved, kAddressAdded, kLinkUp };
  Kind kind = Kind::kAddressRemoved;
  Ip16 address{};  // kAddressRemoved and kAddressAdded: the address (IPv4 in the mapped form)
  int interfaceIndex = 0;

  friend bool operator==(const NetworkChange&, const NetworkChange&) = default;
};

// What the notifications read at once told.
struct Notified {
  bool ipv4Look = false;  // the IPv4 address a report chooses may have changed
  bool ipv6Look = false;  // the IPv6 address a report chooses may have changed
  std::vector<NetworkChange> changes;

  // Whether a report of `family` is worth a look.
  bool calls(AddressFamily family) const {
    return family == AddressFamily::kIpv4 ? ipv4Look : ipv6Look;
  }
};

// What the socket knows of the host, and how a notice changes it: the pure part of the
// watcher, which tests drive with crafted notices.
class NetworkModel {
 public:
  // `interface`: the one interface whose addresses the reports consider, or every one.
  explicit NetworkModel(std::optional<std::string> interface = std::nullopt)
      : interface_(std::move(interface)) {}

  // What one notice changes, added to `notified`.
  void apply(const RouteNotice& notice, Notified& notified);
  // Replaces what is known by the contents of fresh dumps; the differences are added to
  // `notified` as changes, and both families are marked worth a look.
  void replace(const std::vector<RouteNotice>& dumped, Notified& notified);

 private:
  struct Link {
    unsigned flags = 0;
    std::string name;
  };
  using AddressKey = std::tuple<int, Ip16, int>;  // interface index, address, prefix length
  // What of an address's state can change the IPv6 address a report chooses: its flags
  // (tentative, deprecated, ...) and whether it is still preferred. New lifetimes alone are
  // not a change.
  struct AddressState {
    std::uint32_t flags = 0;
    bool preferred = true;
    friend bool operator==(const AddressState&, const AddressState&) = default;
  };
  static AddressState stateOf(const RouteNotice& notice);

  // Whether an address on interface `index` can be the one a report chooses.
  bool considered(int index) const;
  void applyAddress(const RouteNotice& notice, Notified& notified);
  void applyLink(const RouteNotice& notice, Notified& notified);

  std::optional<std::string> interface_;
  std::map<int, Link> links_;
  std::map<AddressKey, AddressState> addresses_;
};

class AddressNotifications {
 public:
  struct Options {
    // The one interface whose addresses the reports consider (OSTREL_INTERFACE), or every one.
    std::optional<std::string> interface;
    // The receive buffer (SO_RCVBUF, in bytes; the kernel doubles it and keeps a floor of its
    // own); 0: a large one, so that a flood seldom overflows it. Tests make it small.
    int receiveBuffer = 0;
  };

  // Fails with "address notifications: <cause>" when the socket cannot be had or joined, or
  // the first dumps, of the calling thread's network namespace, fail.
  static Result<AddressNotifications> open();
  static Result<AddressNotifications> open(Options options);

  // Readable while notifications wait.
  int descriptor() const { return fd_.get(); }

  // Reads the notifications that wait (up to some thousands), without blocking, in batches;
  // what is left keeps the socket readable. Datagrams from anyone but the kernel are passed
  // over. Fails with the socket's error. The dumps after a loss go over sockets of the calling
  // thread's network namespace: the one the socket was opened in.
  Result<Notified> take();

 private:
  AddressNotifications(OwnedFd fd, NetworkModel model);
  // Takes what the socket knows again, by dumps.
  Result<void> resynchronize(Notified& notified);

  OwnedFd fd_;
  NetworkModel model_;
  std::unique_ptr<std::uint8_t[]> buffers_;  // the batch's datagrams, made once
  std::vector<RouteNotice> notices_;         // kept, so that its room is reused
};

}  // namespace ostrel
