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

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/ip_address.h"
#include "platform/owned_fd.h"
#include "support/netns.h"

namespace ostrel {
namespace {

using testing::runCommand;

class AddressNotificationsTest : public testing::NamespaceTest {
 protected:
  // A socket made inside the namespace: it watches that namespace for its whole life.
  std::optional<AddressNotifications> openInside(int receiveBuffer = 0,
                                                 std::optional<std::string> interface = {}) {
    std::optional<AddressNotifications> opened;
    const std::string entered = ns().runInside([&] {
      auto made =
          AddressNotifications::open({.interface = interface, .receiveBuffer = receiveBuffer});
      if (made) {
        opened = std::move(*made);
      } else {
        ADD_FAILURE() << made.error().text();
      }
    });
    EXPECT_EQ(entered, "");
    return opened;
  }

  // The interface index of `device` in the namespace; 0 when there is no such device.
  int indexOf(const std::string& device) {
    const auto shown = runCommand({"ip", "-n", ns().name(), "-o", "link", "show", "dev", device});
    if (!shown.succeeded()) return 0;
    return std::atoi(shown.output.c_str());
  }
  int eth0() { return indexOf("eth0"); }

  // Whether `device` is running (its operational state up) as the kernel shows it now.
  bool running(const std::string& device) {
    const auto shown = runCommand({"ip", "-n", ns().name(), "-o", "link", "show", "dev", device});
    return shown.succeeded() && shown.output.find(" state UP ") != std::string::npos;
  }
  // Waits, 5 s at most, until `device` is running or not: the kernel's link watch tells a
  // change of carrier up to a second after it, and coalesces changes within that time.
  ::testing::AssertionResult settles(const std::string& device, bool wanted) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (running(device) != wanted) {
      if (std::chrono::steady_clock::now() > until) {
        return ::testing::AssertionFailure()
               << device << (wanted ? " never came up" : " never went down");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionSuccess();
  }

  // take(), on a thread inside the namespace: what the socket knows is dumped again there.
  Result<Notified> takeInside(AddressNotifications& notifications) {
    std::optional<Result<Notified>> taken;
    const std::string entered = ns().runInside([&] { taken = notifications.take(); });
    if (!entered.empty()) return std::unexpected(Error(entered));
    return std::move(*taken);
  }

  ::testing::AssertionResult batch(const std::vector<std::string>& commands) {
    return ns().ipBatch(commands);
  }
};

// The events of poll() on `fd` within `timeoutMs`; 0 when none came.
short pollEvents(int fd, int timeoutMs) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, timeoutMs) > 0 ? entry.revents : 0;
}

Ip16 v4(const char* text) {
  return parseIpLiteral(text).value();
}

TEST_F(AddressNotificationsTest, AnAddressChangeIsToldAndNothingElseWaits) {
  if (IsSkipped()) return;
  ASSERT_TRUE(ns().addVethPair("eth0", "peer0"));
  auto notifications = openInside();
  ASSERT_TRUE(notifications);
  ASSERT_EQ(pollEvents(notifications->descriptor(), 0), 0) << "something waits before a change";

  ASSERT_TRUE(ns().addAddress("eth0", "10.0.0.5/24"));
  EXPECT_NE(pollEvents(notifications->descriptor(), 5000) & POLLIN, 0);
  auto taken = takeInside(*notifications);
  ASSERT_TRUE(taken.has_value()) << taken.error().text();
  EXPECT_TRUE(taken->ipv4Look);
  EXPECT_FALSE(taken->ipv6Look);
  // All of it was read.
  EXPECT_EQ(pollEvents(notifications->descriptor(), 0), 0);
  taken = takeInside(*notifications);
  ASSERT_TRUE(taken.has_value()) << taken.error().text();
  EXPECT_FALSE(taken->ipv4Look);
  EXPECT_TRUE(taken->changes.empty());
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

  auto taken = takeInside(*notifications);
  ASSERT_TRUE(taken.has_value()) << taken.error().text();
  EXPECT_TRUE(taken->ipv4Look);
  // What was dropped is found again by the dumps: every address added is told once, lost or not.
  std::size_t added = 0;
  for (const NetworkChange& change : taken->changes) {
    added += change.kind == NetworkChange::Kind::kAddressAdded ? 1 : 0;
  }
  EXPECT_EQ(added, 200u);

  // Still joined: the next change is told.
  ASSERT_TRUE(ns().ip({"address", "del", "10.0.7.1/24", "dev", "eth0"}));
  EXPECT_NE(pollEvents(notifications->descriptor(), 5000) & POLLIN, 0);
  taken = takeInside(*notifications);
  ASSERT_TRUE(taken.has_value()) << taken.error().text();
  EXPECT_TRUE(taken->ipv4Look);
  EXPECT_EQ(
      taken->changes,
      (std::vector<NetworkChange>{{NetworkChange::Kind::kAddressRemoved, v4("10.0.7.1"), eth0()}}));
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
  auto taken = takeInside(*notifications);
  ASSERT_TRUE(taken.has_value()) << taken.error().text();
  EXPECT_FALSE(taken->ipv4Look);
  EXPECT_TRUE(taken->changes.empty());
}

// ---- What each change tells ------------------------------------------------------------------

// A change as a case writes it: the address literal ("" for a link) and the device.
struct ExpectedChange {
  NetworkChange::Kind kind;
  const char* address;
  const char* device;
};

struct ChangeCase {
  const char* name;
  std::optional<std::string> interface;  // the one the reports consider
  std::vector<std::string> setup;        // "ip -batch" commands before the socket opens
  std::vector<std::string> action;       // the same, while it watches
  std::vector<ExpectedChange> changes;   // in any order
  bool ipv4Look = false;
  bool ipv6Look = false;
  // Devices running once the setup is done, waited for before the socket opens.
  std::vector<std::string> runningAfterSetup = {};
  // A device that stops running after the action, waited for before `thenAction` runs.
  const char* stopsAfterAction = nullptr;
  std::vector<std::string> thenAction = {};
};

void PrintTo(const ChangeCase& test, std::ostream* out) {
  *out << test.name;
}

class NotificationChangesTest : public AddressNotificationsTest,
                                public ::testing::WithParamInterface<ChangeCase> {
 protected:
  // Everything the socket tells until it has been quiet for 300 ms (at most 5 s).
  Notified collect(AddressNotifications& notifications) {
    Notified all;
    int wait = 5000;
    while (pollEvents(notifications.descriptor(), wait) != 0) {
      auto taken = takeInside(notifications);
      if (!taken) {
        ADD_FAILURE() << taken.error().text();
        break;
      }
      all.ipv4Look = all.ipv4Look || taken->ipv4Look;
      all.ipv6Look = all.ipv6Look || taken->ipv6Look;
      all.changes.insert(all.changes.end(), taken->changes.begin(), taken->changes.end());
      wait = 300;
    }
    return all;
  }
};

auto changeOrder(const NetworkChange& change) {
  return std::tuple(static_cast<int>(change.kind), change.interfaceIndex, change.address);
}

TEST_P(NotificationChangesTest, TellsTheSessionAndTheReportsWhatChanged) {
  if (IsSkipped()) return;
  const ChangeCase& test = GetParam();
  // Two pairs without IPv6 link-local addresses, so that a link's state is its only notice.
  std::vector<std::string> setup = {"link add eth0 type veth peer name peer0",
                                    "link add eth1 type veth peer name peer1"};
  for (const char* device : {"eth0", "peer0", "eth1", "peer1"}) {
    setup.push_back(std::string("link set ") + device + " addrgenmode none");
  }
  setup.insert(setup.end(), test.setup.begin(), test.setup.end());
  ASSERT_TRUE(batch(setup));
  for (const std::string& device : test.runningAfterSetup) ASSERT_TRUE(settles(device, true));
  auto notifications = openInside(0, test.interface);
  ASSERT_TRUE(notifications);

  ASSERT_TRUE(batch(test.action));
  if (test.stopsAfterAction != nullptr) {
    ASSERT_TRUE(settles(test.stopsAfterAction, false));
    ASSERT_TRUE(batch(test.thenAction));
  }
  Notified told = collect(*notifications);

  std::vector<NetworkChange> expected;
  for (const ExpectedChange& change : test.changes) {
    expected.push_back({change.kind, *change.address != '\0' ? v4(change.address) : Ip16{},
                        indexOf(change.device)});
  }
  std::ranges::sort(told.changes, {}, changeOrder);
  std::ranges::sort(expected, {}, changeOrder);
  EXPECT_EQ(told.changes, expected);
  EXPECT_EQ(told.ipv4Look, test.ipv4Look);
  EXPECT_EQ(told.ipv6Look, test.ipv6Look);
}

using Kind = NetworkChange::Kind;

INSTANTIATE_TEST_SUITE_P(
    Changes, NotificationChangesTest,
    ::testing::Values(
        ChangeCase{"Ipv4AddressAdded",
                   {},
                   {},
                   {"address add 10.0.0.5/24 dev eth0"},
                   {{Kind::kAddressAdded, "10.0.0.5", "eth0"}},
                   true,
                   false},
        ChangeCase{"Ipv4AddressRemoved",
                   {},
                   {"address add 10.0.0.5/24 dev eth0"},
                   {"address del 10.0.0.5/24 dev eth0"},
                   {{Kind::kAddressRemoved, "10.0.0.5", "eth0"}},
                   true,
                   false},
        // An IPv6 address added is no event for the session, and no look for IPv4 reports.
        ChangeCase{
            "Ipv6AddressAdded", {}, {}, {"address add fd00::5/64 dev eth0 nodad"}, {}, false, true},
        ChangeCase{"Ipv6AddressRemoved",
                   {},
                   {"address add fd00::5/64 dev eth0 nodad"},
                   {"address del fd00::5/64 dev eth0"},
                   {{Kind::kAddressRemoved, "fd00::5", "eth0"}},
                   false,
                   true},
        // A known IPv6 address deprecated: another choice for the IPv6 report, no event.
        ChangeCase{"Ipv6AddressDeprecated",
                   {},
                   {"address add 2001:db8::5/64 dev eth0 nodad"},
                   {"address change 2001:db8::5/64 dev eth0 nodad preferred_lft 0"},
                   {},
                   false,
                   true},
        ChangeCase{"Ipv6AddressToldAgain",
                   {},
                   {"address add 2001:db8::5/64 dev eth0 nodad valid_lft 100 preferred_lft 100"},
                   {"address change 2001:db8::5/64 dev eth0 nodad valid_lft 200 preferred_lft 200"},
                   {},
                   false,
                   false},
        // New lifetimes of a known address: the kernel tells it again, nothing changed.
        ChangeCase{"AddressToldAgain",
                   {},
                   {"address add 10.0.0.5/24 dev eth0 valid_lft 100 preferred_lft 100"},
                   {"address change 10.0.0.5/24 dev eth0 valid_lft 200 preferred_lft 200"},
                   {},
                   false,
                   false},
        ChangeCase{"LoopbackAddress",
                   {},
                   {},
                   {"address add 127.0.0.2/8 dev lo"},
                   {{Kind::kAddressAdded, "127.0.0.2", "lo"}},
                   false,
                   false},
        // With an interface named, another one's addresses are events, not looks.
        ChangeCase{"OtherInterfaceThanTheNamedOne",
                   "eth0",
                   {},
                   {"address add 10.0.9.9/24 dev eth1"},
                   {{Kind::kAddressAdded, "10.0.9.9", "eth1"}},
                   false,
                   false},
        ChangeCase{"TheNamedInterface",
                   "eth0",
                   {},
                   {"address add 10.0.0.5/24 dev eth0"},
                   {{Kind::kAddressAdded, "10.0.0.5", "eth0"}},
                   true,
                   false},
        // An interface that takes the name brings its addresses with it.
        ChangeCase{"RenamedToTheNamedInterface",
                   "usb0",
                   {"address add 10.0.9.9/24 dev eth1"},
                   {"link set eth1 name usb0"},
                   {},
                   true,
                   true},
        // Up and running: both ends of the pair, once each.
        ChangeCase{"LinkUp",
                   {},
                   {"link set peer0 up"},
                   {"link set eth0 up"},
                   {{Kind::kLinkUp, "", "eth0"}, {Kind::kLinkUp, "", "peer0"}},
                   false,
                   false},
        ChangeCase{"LinkChangedWhileUp",
                   {},
                   {"link set peer0 up", "link set eth0 up"},
                   {"link set eth0 mtu 1400"},
                   {},
                   false,
                   false,
                   {"eth0", "peer0"}},
        // eth0 is brought up again once peer0 has lost its carrier: the kernel would fold a
        // quicker loss and return of the carrier into no change at all.
        ChangeCase{"LinkDownAndUp",
                   {},
                   {"link set peer0 up", "link set eth0 up"},
                   {"link set eth0 down"},
                   {{Kind::kLinkUp, "", "eth0"}, {Kind::kLinkUp, "", "peer0"}},
                   false,
                   false,
                   {"eth0", "peer0"},
                   "peer0",
                   {"link set eth0 up"}},
        // Up without a carrier (the peer is down) is not running.
        ChangeCase{"UpWithoutCarrier", {}, {}, {"link set eth0 up"}, {}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel
