#pragma once
// How a socket address reads in error texts and in a socket's names.

#include <sys/socket.h>

#include <string>

namespace ostrel {

// "ip:port", or "[ip]:port" for IPv6 (with "%zone" after a scoped address); empty for other
// families.
std::string socketAddressText(const sockaddr* address, socklen_t length);

// The text of a socket's own address, or of its peer's; empty when it has none.
std::string boundAddressText(int fd, bool peer);

}  // namespace ostrel
