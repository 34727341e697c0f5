// The real binary's threads: two while it is connected (the report cycle and the session),
// never more than three, through losses and reconnections too; and a thread that cannot be
// started, at any point where one starts, is an error the daemon meets like any other: the
// fatal line at the first connection, one failed attempt of a repair, never an abort.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Stream = Process::Stream;

// A ThreadSanitizer build runs one background thread of the sanitizer's own in every process.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kSanitizerThreads = 1;
#else
constexpr std::size_t kSanitizerThreads = 0;
#endif

// The process's threads as ps shows them; nothing once it has gone.
std::optional<std::size_t> threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return std::nullopt;
}

// Counts a process's threads from outside every 5 ms, on a thread of its own.
class ThreadSampler {
 public:
  explicit ThreadSampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_.load()) {
            if (auto n = threadsOf(pid)) {
              std::size_t seen = most_.load();
              while (*n > seen && !most_.compare_exchange_weak(seen, *n)) {
              }
            }
            std::this_thread::sleep_for(5ms);  // sampling another process from a test
          }
        }) {}
  ~ThreadSampler() {
    stop_.store(true);
    thread_.join();
  }
  std::size_t most() const { return most_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> most_{0};
  std::thread thread_;
};

bool isPublish(const std::vector<std::uint8_t>& packet) {
  return !packet.empty() && (packet[0] >> 4) == 3;
}

// The first connection is served until the first report and then dropped; connections 1 to
// `refused` are closed right after their CONNECT; every later one is served.
FakeBroker::Handler dropAfterReportThenRefuse(std::size_t refused) {
  return [refused, serve = acceptAndServe()](FakeConnection& c) {
    if (c.index() > refused) return serve(c);
    if (!c.readPacket(10s)) return;
    if (c.index() > 0) return;
    if (!c.send(connackBytes(0))) return;
    while (auto packet = c.readPacket(10s)) {
      if (isPublish(*packet)) break;
    }
  };
}

class ThreadsTest : public DaemonHostTest {
 protected:
  ThreadsTest() : DaemonHostTest({.address = "10.77.0.2/24"}) {}

  // The daemon, with its pthread_create failing the calls `failing` names ("FIRST,COUNT").
  void startFailingDaemon(const std::string& failing) {
    EnvChanges env = preloading(OSTREL_FAIL_THREAD_START);
    env.push_back({"OSTREL_FAIL_THREAD_STARTS", failing});
    ASSERT_NO_FATAL_FAILURE(startDaemon("pi", env));
  }
};

TEST_F(ThreadsTest, TwoWhileConnectedAndNeverMoreThanThreeThroughLossesAndRepairs) {
  // A loss, two failed attempts (at once and after 1 s) and the repair 3 s after the loss.
  ASSERT_NO_FATAL_FAILURE(startFake(dropAfterReportThenRefuse(2)));
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi"));
  auto sampler = std::make_unique<ThreadSampler>(daemon_->pid());
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IP address: 10.77.0.2", 15s))
      << daemonLog();
  ASSERT_TRUE(fake_->waitForConnections(4, 15s)) << fake_->connectionCount() << " connections";
  std::this_thread::sleep_for(500ms);  // the repaired session settles
  const auto connected = threadsOf(daemon_->pid());
  const std::size_t most = sampler->most();
  sampler.reset();
  ASSERT_TRUE(connected);
  std::printf("daemon threads: %zu while connected, at most %zu through start, loss and repair\n",
              *connected - kSanitizerThreads, most - kSanitizerThreads);
  EXPECT_EQ(*connected, 2 + kSanitizerThreads);
  EXPECT_LE(most, 3 + kSanitizerThreads);
  expectOnlyReportLines("10.77.0.2");
}

struct FailureCase {
  const char* name;
  const char* failing;  // the pthread_create calls that fail: "FIRST,COUNT"
  const char* fatal;    // the fatal line's message begins so; empty: the session is repaired
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class ThreadStartFailureTest : public ThreadsTest,
                               public ::testing::WithParamInterface<FailureCase> {};

// Where the daemon starts threads, in order: the session's supervisor (1), then a name lookup
// for each open of the broker: the first connection's (2), each attempt of a repair (3, ...).
TEST_P(ThreadStartFailureTest, IsAnErrorNeverAnAbort) {
  const FailureCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startFake(dropAfterReportThenRefuse(0)));
  ASSERT_NO_FATAL_FAILURE(startFailingDaemon(c.failing));
  const std::string fatal = c.fatal;
  if (!fatal.empty()) {
    std::string line;
    ASSERT_NO_FATAL_FAILURE(awaitFatalExit(15s, line));
    const auto message = splitLogLine(line);
    ASSERT_TRUE(message) << line;
    EXPECT_TRUE(message->message.starts_with(fatal)) << message->message;
    EXPECT_TRUE(message->message.ends_with("resource temporarily unavailable")) << message->message;
    return;
  }
  // The repair's first two attempts (at once, and 1 s later) cannot look the broker up; the
  // third, 3 s after the loss, can and reconnects.
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IP address: 10.77.0.2", 15s))
      << daemonLog();
  ASSERT_TRUE(fake_->waitForConnections(2, 10s)) << "never repaired; stderr:\n" << daemonLog();
  ASSERT_TRUE(fake_->waitForPacketCount(3, 5s));
  const auto packets = fake_->packets();
  EXPECT_EQ(packets[2].connection, 1u);
  EXPECT_EQ(packets[2].bytes.at(0), 0x10);  // the CONNECT of the repaired session
  EXPECT_GE(packets[2].at - packets[1].at, 2500ms) << "the back-off went on between attempts";
  std::this_thread::sleep_for(200ms);
  expectOnlyReportLines("10.77.0.2");
}

INSTANTIATE_TEST_SUITE_P(
    CreationPoints, ThreadStartFailureTest,
    ::testing::Values(FailureCase{"SessionSupervisor", "1,1",
                                  "Error connecting to MQTT broker: session thread not started: "},
                      FailureCase{
                          "FirstConnectionLookup", "2,1",
                          "Error connecting to MQTT broker: network Error : dial tcp: lookup "},
                      FailureCase{"RepairLookups", "3,2", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::testing
