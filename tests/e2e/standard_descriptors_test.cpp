// The real binary started as careless scripts and supervisors start it: with standard input,
// output or error closed, and with its log going to a pipe whose reader goes away. It runs in
// a namespace whose broker address a fake broker serves, which records every byte the daemon
// sends; the daemon's second report, 60 s after the first, shows that it lived on.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/netns.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The 23-byte report of host "pi" with the address 10.77.0.2.
const Bytes kPublish = [] {
  const std::string body = std::string("\x00\x07", 2) + "host/pi" + "10.77.0.2";
  Bytes bytes{0x31, static_cast<std::uint8_t>(body.size())};
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}();
const Bytes kPingreq{0xc0, 0x00};

// The reports come 60 s apart: the second one within this much of the daemon's start.
constexpr auto kTwoReports = 75s;

class StandardDescriptorsTest : public DaemonHostTest {
 protected:
  StandardDescriptorsTest() : DaemonHostTest({.address = "10.77.0.2/24"}) {}
  void SetUp() override {
    DaemonHostTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(startFake(acceptAndServe()));
  }

  std::size_t publishCount() const {
    std::size_t count = 0;
    for (const auto& record : fake_->packets()) count += record.bytes == kPublish;
    return count;
  }

  // Waits until the fake broker has received `n` reports.
  bool waitForPublishes(std::size_t n, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (publishCount() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !fake_->waitForPacketCount(fake_->packets().size() + 1, left)) {
        return false;
      }
    }
    return true;
  }

  // Every packet the broker received is the daemon's CONNECT (the first), a report or a ping,
  // all on the one connection: nothing else went into it.
  void expectOnlyMqtt() const {
    EXPECT_EQ(fake_->connectionCount(), 1u);
    const auto packets = fake_->packets();
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets[0].bytes[0], 0x10);
    for (std::size_t i = 1; i < packets.size(); ++i) {
      EXPECT_TRUE(packets[i].bytes == kPublish || packets[i].bytes == kPingreq)
          << "packet " << i << " is neither a report nor a ping: "
          << std::string(packets[i].bytes.begin(), packets[i].bytes.end());
    }
  }

  // Where the daemon's descriptor `fd` leads.
  std::string daemonDescriptor(int fd) const {
    char buffer[256];
    const std::string link =
        "/proc/" + std::to_string(daemon_->pid()) + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "(closed)";
  }
};

struct ClosedCase {
  const char* name;
  std::array<bool, 3> closed;
};

void PrintTo(const ClosedCase& c, std::ostream* os) {
  *os << c.name;
}

class ClosedDescriptorsTest : public StandardDescriptorsTest,
                              public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(ClosedDescriptorsTest, LogLinesNeverGoIntoTheBrokerConnection) {
  StandardStreams streams;
  for (int fd = 0; fd < 3; ++fd) {
    if (GetParam().closed[fd]) streams[fd].kind = StandardStream::Kind::kClosed;
  }
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi", {}, streams));
  ASSERT_TRUE(waitForPublishes(1, 15s)) << "no report";
  for (int fd = 0; fd < 3; ++fd) {
    if (GetParam().closed[fd]) {
      EXPECT_EQ(daemonDescriptor(fd), "/dev/null") << "descriptor " << fd;
    }
  }
  ASSERT_TRUE(waitForPublishes(2, kTwoReports)) << "no second report";
  EXPECT_FALSE(daemon_->exited());
  expectOnlyMqtt();
  if (!GetParam().closed[2]) {
    EXPECT_NE(daemonLog().find("Published IP address: 10.77.0.2"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosedDescriptorsTest,
                         ::testing::Values(ClosedCase{"StandardError", {false, false, true}},
                                           ClosedCase{"AllThree", {true, true, true}}),
                         [](const ::testing::TestParamInfo<ClosedCase>& info) {
                           return info.param.name;
                         });

// Reads `fd` until `text` has come, or `timeout` has passed, or the stream has ended.
bool readUntil(int fd, const std::string& text, std::chrono::milliseconds timeout,
               std::string& got) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
    if (left <= 0ms || ::poll(&pfd, 1, static_cast<int>(left.count())) != 1) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

TEST_F(StandardDescriptorsTest, ALogReaderThatGoesAwayDoesNotEndTheDaemon) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  StandardStreams streams;
  streams[2] = {StandardStream::Kind::kGiven, writeEnd.get()};
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi", {}, streams));
  writeEnd.reset();  // the daemon holds the only write end now

  std::string log;
  ASSERT_TRUE(readUntil(readEnd.get(), "Published IP address: 10.77.0.2\n", 15s, log)) << log;
  readEnd.reset();  // the reader goes: the next log line meets a pipe without one

  // The second report writes its lines into the broken pipe, before and after its PUBLISH.
  ASSERT_TRUE(waitForPublishes(2, kTwoReports)) << "no second report";
  EXPECT_FALSE(daemon_->waitExit(2s)) << "the daemon ended";
  expectOnlyMqtt();
}

}  // namespace
}  // namespace ostrel::testing
