// The address notifications socket against the kernel, in a namespace of the test's own: what
// arrives when addresses change, an overflowed receive buffer, and datagrams that do not come
// from the kernel.

#include "platform/address_notifications.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/owned_fd.h"
#include "support/netns.h"

namespace ostrel {
namespace {

using testing::runCommand;

class AddressNotificationsTest : public testing::NamespaceTest {
 protected:
  // A socket made inside the namespace: it watches that namespace for its whole life.
  std::optional<AddressNotifications> openInside(int receiveBuffer = 0) {
    std::optional<AddressNotifications> opened;
    const std::string entered = ns().runInside([&] {
      auto made = receiveBuffer > 0 ? AddressNotifications::open(receiveBuffer)
                                    : AddressNotifications::open();
      if (made) {
        opened = std::move(*made);
      } else {
        ADD_FAILURE() << made.error().text();
      }
    });
    EXPECT_EQ(entered, "");
    return opened;
  }

  // "ip -n <ns> -batch" over the given commands.
  ::testing::AssertionResult batch(const std::vector<std::string>& commands) {
    char path[] = "/tmp/ostrel-notify-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return ::testing::AssertionFailure() << "mkstemp failed";
    ::close(fd);
    {
      std::ofstream file(path);
      for (const std::string& command : commands) file << command << '\n';
    }
    const auto result = runCommand({"ip", "-n", ns().name(), "-batch", path});
    ::unlink(path);
    if (result.succeeded()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "ip -batch: " << result.output;
  }
};

// The events of poll() on `fd` within `timeoutMs`; 0 when none came.
short pollEvents(int fd, int timeoutMs) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, timeoutMs) > 0 ? entry.revents : 0;
}

TEST_F(AddressNotificationsTest, AnAddressChangeIsToldAndNothingElseWaits) {
  if (IsSkipped()) return;
  ASSERT_TRUE(ns().addVethPair("eth0", "peer0"));
  auto notifications = openInside();
  ASSERT_TRUE(notifications);
  ASSERT_EQ(pollEvents(notifications->descriptor(), 0), 0) << "something waits before a change";

  ASSERT_TRUE(ns().addAddress("eth0", "10.0.0.5/24"));
  EXPECT_NE(pollEvents(notifications->descriptor(), 5000) & POLLIN, 0);
  auto taken = notifications->takePending();
  ASSERT_TRUE(taken.has_value()) << taken.error().text();
  EXPECT_TRUE(*taken);
  // All of it was read.
  EXPECT_EQ(pollEvents(notifications->descriptor(), 0), 0);
  taken = notifications->takePending();
  ASSERT_TRUE(taken.has_value()) << taken.error().text();
  EXPECT_FALSE(*taken);
}

TEST_F(AddressNotificationsTest, AnOverflowedBufferCountsAsAChangeAndTheSocketGoesOn) {
  if (IsSkipped()) return;
  ASSERT_TRUE(ns().addVethPair("eth0", "peer0"));
  // The kernel's floor for a receive buffer holds a handful of notifications.
  auto notifications = openInside(1);
  ASSERT_TRUE(notifications);
  std::vector<std::string> commands;
  for (int i = 1; i <= 200; ++i) {
    commands.push_back("address add 10.0." + std::to_string(i) + ".1/24 dev eth0");
  }
  ASSERT_TRUE(batch(commands));
  // The overflow is pending as the socket's error.
  const short events = pollEvents(notifications->descriptor(), 5000);
  ASSERT_NE(events & POLLERR, 0) << "the buffer did not overflow; events " << events;

  auto taken = notifications->takePending();
  ASSERT_TRUE(taken.has_value()) << taken.error().text();
  EXPECT_TRUE(*taken);

  // Still joined: the next change is told.
  ASSERT_TRUE(ns().ip({"address", "del", "10.0.7.1/24", "dev", "eth0"}));
  EXPECT_NE(pollEvents(notifications->descriptor(), 5000) & POLLIN, 0);
  taken = notifications->takePending();
  ASSERT_TRUE(taken.has_value()) << taken.error().text();
  EXPECT_TRUE(*taken);
}

TEST_F(AddressNotificationsTest, ADatagramFromAnotherProcessIsPassedOver) {
  if (IsSkipped()) return;
  auto notifications = openInside();
  ASSERT_TRUE(notifications);
  sockaddr_nl bound{};
  socklen_t boundSize = sizeof bound;
  ASSERT_EQ(
      ::getsockname(notifications->descriptor(), reinterpret_cast<sockaddr*>(&bound), &boundSize),
      0);

  // An address notification, word for word, sent from another routing socket of the same
  // namespace to the watching socket's port.
  OwnedFd sender;
  ASSERT_EQ(ns().runInside([&] {
    sender.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  }),
            "");
  ASSERT_TRUE(sender.valid());
  std::vector<std::uint8_t> forged(sizeof(nlmsghdr) + sizeof(ifaddrmsg), 0);
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(forged.size());
  header.nlmsg_type = RTM_NEWADDR;
  std::memcpy(forged.data(), &header, sizeof header);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = bound.nl_pid;
  ASSERT_EQ(::sendto(sender.get(), forged.data(), forged.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(forged.size()))
      << std::strerror(errno);

  EXPECT_NE(pollEvents(notifications->descriptor(), 5000) & POLLIN, 0);
  auto taken = notifications->takePending();
  ASSERT_TRUE(taken.has_value()) << taken.error().text();
  EXPECT_FALSE(*taken);
}

}  // namespace
}  // namespace ostrel
