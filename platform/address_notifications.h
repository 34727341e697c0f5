#pragma once
// The kernel's notifications of address and interface changes: a routing socket (NETLINK_ROUTE)
// that has joined the multicast groups of IPv4 addresses (RTMGRP_IPV4_IFADDR) and interfaces
// (RTMGRP_LINK), non-blocking, for a poll beside other descriptors. Nothing arrives while
// nothing changes, so a quiet host costs no wake-up.
//
// A notification only says that something changed; what the addresses are now is listed again
// (platform/netlink.h); announcesChange there tells which notifications call for it. When the
// socket's receive buffer overflowed, the kernel dropped
// notifications and says so once (ENOBUFS): that also means "list again".

#include <cstdint>
#include <memory>

#include "platform/error.h"
#include "platform/owned_fd.h"

namespace ostrel {

class AddressNotifications {
 public:
  // Fails with "address notifications: <cause>" when the socket cannot be had or joined.
  static Result<AddressNotifications> open();
  // The same with a receive buffer of `receiveBuffer` bytes (SO_RCVBUF; the kernel doubles it
  // and keeps a floor of its own): tests make it small to make it overflow.
  static Result<AddressNotifications> open(int receiveBuffer);
  // With `ipv6Addresses`, the group of IPv6 addresses (RTMGRP_IPV6_IFADDR) joined too, for the
  // IPv6 report; `receiveBuffer` 0 leaves the kernel's own.
  static Result<AddressNotifications> open(int receiveBuffer, bool ipv6Addresses);

  // Readable while notifications wait.
  int descriptor() const { return fd_.get(); }

  // Reads every notification that waits, without blocking: true when one of them tells of a
  // change (announcesChange), or when some were lost to an overflow, false when none does.
  // Datagrams from anyone but the kernel are passed over. Fails with the socket's error.
  Result<bool> takePending();

 private:
  explicit AddressNotifications(OwnedFd fd);
  OwnedFd fd_;
  std::unique_ptr<std::uint8_t[]> buffer_;  // one notification at a time, made once
};

}  // namespace ostrel
