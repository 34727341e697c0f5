// Micro-benchmarks of the hot pieces of one report: the address listing and the choice of the
// address (over the real routing socket and over crafted dump bytes), the PUBLISH encoding,
// the hand-over of a publication to the writer, and the log line's formatting. They show where the
// time of a report goes; the cost of a whole report is what bench/run.sh measures.

#include <benchmark/benchmark.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/log.h"
#include "platform/netlink.h"
#include "reporter/address_choice.h"
#include "session/packet.h"
#include "session/session.h"

namespace {

// ---- Crafted dumps: lo with 127.0.0.1 and ::1, one veth with 192.0.2.1 ----------------------

void append(std::vector<std::uint8_t>& bytes, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  bytes.insert(bytes.end(), p, p + size);
  bytes.resize((bytes.size() + 3) & ~std::size_t{3}, 0);
}

void appendMessage(std::vector<std::uint8_t>& bytes, std::uint16_t type,
                   const std::vector<std::uint8_t>& body) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(sizeof header + body.size());
  header.nlmsg_type = type;
  header.nlmsg_flags = NLM_F_MULTI;
  header.nlmsg_seq = 1;
  append(bytes, &header, sizeof header);
  if (!body.empty()) append(bytes, body.data(), body.size());
}

std::vector<std::uint8_t> addressBody(std::uint8_t family, std::uint32_t index,
                                      const std::vector<std::uint8_t>& address) {
  std::vector<std::uint8_t> body;
  ifaddrmsg info{};
  info.ifa_family = family;
  info.ifa_prefixlen = family == AF_INET ? 24 : 128;
  info.ifa_index = index;
  append(body, &info, sizeof info);
  for (std::uint16_t type : {std::uint16_t{IFA_ADDRESS}, std::uint16_t{IFA_LOCAL}}) {
    rtattr attribute{};
    attribute.rta_len = static_cast<std::uint16_t>(sizeof attribute + address.size());
    attribute.rta_type = type;
    append(body, &attribute, sizeof attribute);
    append(body, address.data(), address.size());
  }
  return body;
}

std::vector<std::uint8_t> linkBody(std::uint32_t index) {
  std::vector<std::uint8_t> body;
  ifinfomsg info{};
  info.ifi_index = static_cast<int>(index);
  append(body, &info, sizeof info);
  return body;
}

struct CraftedDumps {
  std::vector<std::uint8_t> addresses;
  std::vector<std::uint8_t> links;
  CraftedDumps() {
    appendMessage(addresses, RTM_NEWADDR, addressBody(AF_INET, 1, {127, 0, 0, 1}));
    appendMessage(addresses, RTM_NEWADDR, addressBody(AF_INET, 2, {192, 0, 2, 1}));
    std::vector<std::uint8_t> loopback6(16, 0);
    loopback6[15] = 1;
    appendMessage(addresses, RTM_NEWADDR, addressBody(AF_INET6, 1, loopback6));
    appendMessage(addresses, NLMSG_DONE, {0, 0, 0, 0});
    appendMessage(links, RTM_NEWLINK, linkBody(1));
    appendMessage(links, RTM_NEWLINK, linkBody(2));
    appendMessage(links, NLMSG_DONE, {0, 0, 0, 0});
  }
};

void BM_ListInterfaceAddresses(benchmark::State& state) {
  for (auto _ : state) {
    auto listed = ostrel::listInterfaceAddresses();
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ListInterfaceAddresses);

void BM_ChooseIpv4Address(benchmark::State& state) {
  for (auto _ : state) {
    auto chosen = ostrel::chooseIpv4Address({});
    benchmark::DoNotOptimize(chosen);
  }
}
BENCHMARK(BM_ChooseIpv4Address);

void BM_AddressesFromCraftedDumps(benchmark::State& state) {
  const CraftedDumps dumps;
  for (auto _ : state) {
    auto addressMessages = ostrel::splitNetlinkMessages(dumps.addresses);
    auto linkMessages = ostrel::splitNetlinkMessages(dumps.links);
    auto listed = ostrel::addressesFromDumps(*addressMessages, *linkMessages);
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_AddressesFromCraftedDumps);

void BM_EncodePublish(benchmark::State& state) {
  static constexpr std::string_view kAddress = "192.0.2.1";
  const auto payload =
      std::span(reinterpret_cast<const std::uint8_t*>(kAddress.data()), kAddress.size());
  for (auto _ : state) {
    auto packet = ostrel::mqtt::encodePublish("host/bench-ostrel", payload, true);
    benchmark::DoNotOptimize(packet);
  }
}
BENCHMARK(BM_EncodePublish);

// One publication written, waited for as a report waits. Needs the built-in broker (bench/run.sh
// runs one); the CPU column counts every thread of the process.
void BM_PublishAndWait(benchmark::State& state) {
  static bool connected = false;
  static ostrel::Session* const session = [] {
    ostrel::SessionSettings settings;
    settings.addBroker(OSTREL_BROKER_ADDRESS);
    settings.clientId = "ostrel-bench-micro";
    auto* created = new ostrel::Session(std::move(settings));  // never destroyed, as in main
    auto done = created->connect();
    done->wait();
    connected = !done->error().failed();
    return created;
  }();
  if (!connected) {
    state.SkipWithError("no broker at the built-in address");
    return;
  }
  for (auto _ : state) {
    auto completion = session->publish("host/bench-micro", 0, true, "192.0.2.1");
    completion->wait();
  }
}
BENCHMARK(BM_PublishAndWait)->MeasureProcessCPUTime();

void BM_FormatLogLine(benchmark::State& state) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  for (auto _ : state) {
    auto line = ostrel::formatLogLine("Published IP address: 192.0.2.1\n", local);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatLogLine);

}  // namespace

BENCHMARK_MAIN();
