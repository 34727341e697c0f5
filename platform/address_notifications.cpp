#include "platform/address_notifications.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/errno_text.h"
#include "platform/netlink.h"

namespace ostrel {
namespace {

Error notificationError(int code) {
  return Error("address notifications: " + errnoText(code));
}

// Larger than any notification of an interface with ordinary names; a longer one is cut, and a
// cut one counts as a change.
constexpr std::size_t kNotificationBufferSize = 32768;

}  // namespace

AddressNotifications::AddressNotifications(OwnedFd fd)
    : fd_(std::move(fd)),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kNotificationBufferSize)) {}

Result<AddressNotifications> AddressNotifications::open() {
  return open(0);
}

Result<AddressNotifications> AddressNotifications::open(int receiveBuffer) {
  return open(receiveBuffer, false);
}

Result<AddressNotifications> AddressNotifications::open(int receiveBuffer, bool ipv6Addresses) {
  OwnedFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd.valid()) return std::unexpected(notificationError(errno));
  if (receiveBuffer > 0 &&
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0) {
    return std::unexpected(notificationError(errno));
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK | (ipv6Addresses ? RTMGRP_IPV6_IFADDR : 0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(notificationError(errno));
  }
  return AddressNotifications(std::move(fd));
}

Result<bool> AddressNotifications::takePending() {
  bool change = false;
  for (;;) {
    sockaddr_nl sender{};
    socklen_t senderSize = sizeof sender;
    const ssize_t got = ::recvfrom(fd_.get(), buffer_.get(), kNotificationBufferSize, MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&sender), &senderSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return change;
      // Notifications were dropped: what they told is listed again. The error is reported
      // once; the socket goes on receiving.
      if (errno == ENOBUFS) {
        change = true;
        continue;
      }
      return std::unexpected(notificationError(errno));
    }
    if (sender.nl_pid != 0) continue;  // not from the kernel
    const auto size = static_cast<std::size_t>(got);
    // Only what the receive wrote is read.
    change = change || size > kNotificationBufferSize ||
             announcesChange(std::span<const std::uint8_t>(buffer_.get(), size));
  }
}

}  // namespace ostrel
