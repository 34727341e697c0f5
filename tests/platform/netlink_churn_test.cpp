// The address listing while the kernel's tables change under it: in a namespace whose first
// address stays put while addresses and interfaces come and go around it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ip_address.h"
#include "platform/netlink.h"
#include "support/netns.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::runCommand;

constexpr std::string_view kFirst = "10.1.0.1";  // on base0, there all the time
constexpr int kEarlyAddresses = 60;              // more than the first reply datagram holds
constexpr auto kChurnFor = 4s;

// The address a report would take from the listing: the first IPv4 one outside 127.0.0.0/8.
std::string firstReportable(const std::vector<ListedAddress>& listed) {
  for (const ListedAddress& entry : listed) {
    const auto v4 = ipv4Form(entry.address);
    if (entry.ipv4 && v4 && (*v4)[0] != 127) return ipv4Text(*v4);
  }
  return {};
}

// "ip -n <ns> -force -batch <file>" over the given commands.
::testing::AssertionResult batch(const testing::NetNamespace& ns,
                                 const std::vector<std::string>& commands) {
  char path[] = "/tmp/ostrel-churn-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return ::testing::AssertionFailure() << "mkstemp failed";
  ::close(fd);
  {
    std::ofstream file(path);
    for (const std::string& command : commands) file << command << '\n';
  }
  const auto result = runCommand({"ip", "-n", ns.name(), "-force", "-batch", path});
  ::unlink(path);
  if (result.succeeded()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "ip -batch: " << result.output;
}

struct Counts {
  int listings = 0;
  int retries = 0;  // takes of both dumps beyond the first one of a listing
  int errors = 0;
  int errorsBeforeTheLastTake = 0;
  int wrong = 0;
  std::string firstWrong;
  std::string firstError;
};

class NetlinkChurn : public testing::NamespaceTest {};

TEST_F(NetlinkChurn, ListingsUnderChangingTablesNameTheRightAddressOrFailAfterThreeTakes) {
  if (IsSkipped()) return;
  // The one reportable address that stays, on base0, and one of a later interface that a dump
  // which skipped it would report instead. Interface indexes are fixed, so that the interfaces
  // made and deleted below come before base0 in the dump, or after it.
  ASSERT_TRUE(batch(ns(), {"link add base0 index 100 type veth peer name base1 index 101",
                           "address add " + std::string(kFirst) + "/24 dev base0",
                           "link add later0 index 200 type veth peer name later1 index 201",
                           "address add 10.2.0.1/24 dev later0"}));

  // Churn, in rounds of one batch each:
  // - an interface before base0 with more addresses (loopback ones, which a report passes
  //   over) than the first reply datagram holds, made
  //   and deleted: a dump that resumes after it has gone may skip addresses that follow it;
  // - loopback addresses taken away and given back: the table changes while the dump runs;
  // - veth pairs after base0, with addresses, made and deleted: addresses of interfaces that
  //   have gone by the time of the link dump.
  std::atomic<bool> done{false};
  int rounds = 0;
  std::thread churn([&] {
    for (; !done.load(); ++rounds) {
      std::vector<std::string> round;
      for (int cycle = 0; cycle < 5; ++cycle) {
        round.push_back("link add early index 10 type bridge");
        for (int i = 0; i < kEarlyAddresses; ++i) {
          round.push_back("address add 127.2.0." + std::to_string(i + 1) + "/32 dev early");
        }
        round.push_back("link del early");
      }
      const int pair = rounds % 50;
      round.push_back("link add churn" + std::to_string(pair) + " index " +
                      std::to_string(300 + pair) + " type veth peer name peer" +
                      std::to_string(pair));
      round.push_back("address add 10.3." + std::to_string(pair) + ".1/24 dev churn" +
                      std::to_string(pair));
      for (int i = 1; i <= 20; ++i) {
        round.push_back("address add 127.1.0." + std::to_string(i) + "/32 dev lo");
        round.push_back("address del 127.1.0." + std::to_string(i) + "/32 dev lo");
      }
      round.push_back("link del churn" + std::to_string(pair));
      batch(ns(), round);
    }
  });

  Counts counts;
  const std::string entered = ns().runInside([&] {
    const auto until = std::chrono::steady_clock::now() + kChurnFor;
    while (std::chrono::steady_clock::now() < until) {
      int dumps = 0;
      const auto listed = listInterfaceAddresses([&](std::uint16_t type) {
        ++dumps;
        return dumpRoutingTable(type);
      });
      const int takes = (dumps + 1) / 2;
      ++counts.listings;
      counts.retries += takes - 1;
      if (!listed) {
        ++counts.errors;
        if (takes < 3) ++counts.errorsBeforeTheLastTake;
        if (counts.firstError.empty()) counts.firstError = listed.error().text();
        continue;
      }
      if (const std::string first = firstReportable(*listed); first != kFirst) {
        ++counts.wrong;
        if (counts.firstWrong.empty()) counts.firstWrong = first.empty() ? "none" : first;
      }
    }
  });
  done.store(true);
  churn.join();
  ASSERT_EQ(entered, "");

  std::cout << "listings " << counts.listings << ", retries " << counts.retries << ", errors "
            << counts.errors << ", wrong addresses " << counts.wrong << " (churn rounds " << rounds
            << ")\n";
  RecordProperty("listings", counts.listings);
  RecordProperty("retries", counts.retries);
  RecordProperty("errors", counts.errors);
  EXPECT_GT(rounds, 0) << "the tables never changed";
  EXPECT_EQ(counts.wrong, 0) << "first wrong address: " << counts.firstWrong;
  EXPECT_EQ(counts.errorsBeforeTheLastTake, 0)
      << "a listing failed before its last take: " << counts.firstError;
  if (counts.errors > 0) {
    EXPECT_TRUE(counts.firstError == "route ip+net: no such network interface" ||
                counts.firstError == "route ip+net: netlinkrib: interrupted system call")
        << counts.firstError;
  }
}

}  // namespace
}  // namespace ostrel
