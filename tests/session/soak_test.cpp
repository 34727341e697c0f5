// Soak: the broker session through a long run of losses and reconnections, against a broker
// that accepts every session and drops it at once (all but every tenth, which it drops once a
// publication has come on it), while a reporter publishes at a fast tick.
// Whatever the run did, it leaves no descriptor and no thread behind, and the process does not
// grow. Soak.Short is the same run cut to a hundred cycles, for a memory checker.

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/ticker.h"
#include "session/broker_session.h"
#include "support/fake_broker.h"
#include "support/short_settings.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::UniqueFd;

// What the process holds at one moment.
struct Usage {
  std::size_t descriptors = 0;
  std::size_t threads = 0;
  std::size_t residentKb = 0;
  std::size_t heapKb = 0;  // held by live allocations
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's allocator keeps freed blocks back for a while (AddressSanitizer's quarantine
// holds up to 256 MB) to catch their reuse, so there the resident size grows over a long run
// by design; what the program itself holds is the allocator's count of live bytes.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
std::size_t heapBytes() {
  return __sanitizer_get_current_allocated_bytes();
}
#else
// Under valgrind, whose allocator stands in for glibc's, this reads 0; its own leak check
// covers that run.
std::size_t heapBytes() {
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}
#endif

// A "Name:" field of /proc/self/status as a number, 0 when missing.
std::size_t statusField(const char* status, const char* name) {
  const char* field = std::strstr(status, name);
  return field == nullptr ? 0 : std::strtoul(field + std::strlen(name), nullptr, 10);
}

// Reads /proc/self/status into a buffer on the stack, so that sampling is not what grows.
Usage sampleUsage() {
  Usage usage;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++usage.descriptors;
    ::closedir(dir);
  }
  char status[4096];
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return usage;
  const ssize_t n = ::read(fd, status, sizeof status - 1);
  ::close(fd);
  if (n <= 0) return usage;
  status[n] = '\0';
  usage.threads = statusField(status, "Threads:");
  usage.residentKb = statusField(status, "VmRSS:");
  usage.heapKb = heapBytes() / 1024;
  return usage;
}

// A broker that reads the CONNECT, accepts it with a CONNACK and closes the connection at once;
// every tenth session it holds, answering pings, until a publication has come on it (or for a
// minute at most), so that publications go out between the losses however the threads are
// scheduled. Unlike FakeBroker it keeps nothing per connection (no thread, no record), so that
// what grows in the process during the run is the session's alone. One thread serves the
// connections in turn, and samples the process's usage while each one is up.
class DroppingBroker {
 public:
  DroppingBroker() {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (!listener_.valid() ||
        ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      ADD_FAILURE() << "dropping broker: cannot listen: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DroppingBroker() {
    // Wakes the blocked accept(), which then fails and ends the thread.
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  DroppingBroker(const DroppingBroker&) = delete;
  DroppingBroker& operator=(const DroppingBroker&) = delete;

  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

  bool waitForSessions(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sessions_ >= n; });
  }
  std::size_t sessions() {
    std::lock_guard lock(mutex_);
    return sessions_;
  }
  // The most of each figure seen while a session was up, and the publications that came on the
  // held sessions, since the start or the last reset.
  Usage peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }
  std::size_t publications() {
    std::lock_guard lock(mutex_);
    return publications_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    peak_ = Usage{};
    publications_ = 0;
  }

 private:
  void serve() {
    while (true) {
      UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd.valid()) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      static constexpr std::uint8_t kConnack[] = {0x20, 0x02, 0x00, 0x00};
      if (!readPacket(fd.get()) ||
          ::send(fd.get(), kConnack, sizeof kConnack, MSG_NOSIGNAL) != sizeof kConnack) {
        continue;  // a client that went away first: not a session
      }
      const Usage now = sampleUsage();
      bool hold = false;
      {
        std::lock_guard lock(mutex_);
        ++sessions_;
        hold = sessions_ % kHoldEvery == 0;
        peak_.descriptors = std::max(peak_.descriptors, now.descriptors);
        peak_.threads = std::max(peak_.threads, now.threads);
        peak_.residentKb = std::max(peak_.residentKb, now.residentKb);
        peak_.heapKb = std::max(peak_.heapKb, now.heapKb);
        changed_.notify_all();
      }
      if (hold && awaitPublication(fd.get())) {
        std::lock_guard lock(mutex_);
        ++publications_;
      }
    }  // the connection closes here
  }

  // Reads the client's packets, answering its pings, until a PUBLISH has come; false when the
  // client went away first or sent none within a minute.
  static bool awaitPublication(int fd) {
    static constexpr std::uint8_t kPingresp[] = {0xd0, 0x00};
    const auto until = Clock::now() + 60s;
    while (Clock::now() < until) {
      const auto type = readPacket(fd);
      if (!type) return false;
      if ((*type >> 4) == 3) return true;
      if ((*type >> 4) == 12 &&
          ::send(fd, kPingresp, sizeof kPingresp, MSG_NOSIGNAL) != sizeof kPingresp) {
        return false;
      }
    }
    return false;
  }

  // Reads one whole MQTT packet, each byte within 10 s of the one before: its first byte, or
  // nothing when the client went away or fell silent.
  static std::optional<std::uint8_t> readPacket(int fd) {
    const auto readByte = [fd](std::uint8_t& byte) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      return ::poll(&p, 1, 10'000) == 1 && ::recv(fd, &byte, 1, 0) == 1;
    };
    std::uint8_t first = 0;
    if (!readByte(first)) return std::nullopt;
    std::uint8_t byte = 0;
    std::size_t length = 0;
    for (int shift = 0; shift < 28; shift += 7) {
      if (!readByte(byte)) return std::nullopt;
      length |= static_cast<std::size_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
    for (; length > 0; --length) {
      if (!readByte(byte)) return std::nullopt;
    }
    return first;
  }

  static constexpr std::size_t kHoldEvery = 10;

  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t sessions_ = 0;
  std::size_t publications_ = 0;
  Usage peak_;
  std::thread thread_;
};

// Publishes a report at every tick of a 1 ms ticker, as the report cycle does at every 60 s
// one, until stopped, and counts how the publications ended: written, refused because the
// session was down, or failed by a loss while in flight.
class Reporter {
 public:
  explicit Reporter(BrokerSession& session)
      : thread_([this, &session] {
          Ticker ticker(1ms);
          while (!stop_.load()) {
            ticker.wait();
            auto done = session.publish("host/soak", 0, true, "10.0.0.1");
            if (!done->waitFor(35s)) {
              ADD_FAILURE() << "a publication never completed";
              return;
            }
            const std::string error = done->error().text();
            std::lock_guard lock(mutex_);
            ++(error.empty()              ? counts_.published
               : error == "not Connected" ? counts_.refused
                                          : counts_.failed);
          }
        }) {}
  ~Reporter() { stop(); }
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  struct Counts {
    std::size_t published = 0;
    std::size_t refused = 0;
    std::size_t failed = 0;
  };
  // Ends the reporter once its publication in progress has completed.
  Counts stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return counts_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Counts counts_;
  std::thread thread_;
};

// Growth allowed over a measured run. Resident size: room for the allocator's and the thread
// library's caches settling, far below what one leaked buffer, thread stack or descriptor table
// entry per cycle would add up to. ThreadSanitizer's own bookkeeping (a history for every thread
// started) grows by megabytes over such a run, so under it the bound only catches gross growth.
// Live heap: a leak of a few dozen bytes per cycle already exceeds it.
#if defined(__SANITIZE_THREAD__)
constexpr long kResidentGrowthBoundKb = 8192;
#else
constexpr long kResidentGrowthBoundKb = 256;
#endif
constexpr long kHeapGrowthBoundKb = 32;

long growthKb(std::size_t from, std::size_t to) {
  return static_cast<long>(to) - static_cast<long>(from);
}

// The session's shutdown returns once its threads have done their work; the kernel ends them a
// moment later, and the broker closes its end of the last connection once it sees the client's
// close. Watches from outside, as a user would with ps, until both are back where they were.
Usage settledUsage(const Usage& base) {
  const auto until = Clock::now() + 10s;
  Usage now = sampleUsage();
  while ((now.descriptors > base.descriptors || now.threads > base.threads) &&
         Clock::now() < until) {
    std::this_thread::sleep_for(10ms);  // observing the kernel's progress from a test
    now = sampleUsage();
  }
  return now;
}

Reporter::Counts runSession(DroppingBroker& broker, std::size_t sessions,
                            std::chrono::seconds limit) {
  SessionConfig settings = testing::shortSettings(broker.url());
  settings.maxReconnectInterval = 1ms;  // no waiting between cycles
  BrokerSession session(settings);
  auto connected = session.connect();
  if (!connected->waitFor(limit) || !connected->error().text().empty()) {
    ADD_FAILURE() << "the first connection failed: " << connected->error().text();
    return {};
  }
  Reporter reporter(session);
  EXPECT_TRUE(broker.waitForSessions(sessions, limit))
      << broker.sessions() << " of " << sessions << " sessions";
  return reporter.stop();
}

void runLossCycles(std::size_t cycles, std::chrono::seconds limit) {
  std::thread([] {}).join();  // lets a sanitizer start its own background thread first
  DroppingBroker broker;
  // A short run first brings in what the first cycles of any run bring: the code's pages, the
  // thread library's cache of stacks, the allocator's arenas. The figures that follow are what
  // the long run adds.
  constexpr std::size_t kWarmUp = 20;
  const Usage before = sampleUsage();
  runSession(broker, kWarmUp, limit);
  const Usage base = settledUsage(before);
  broker.reset();
  const auto reports = runSession(broker, kWarmUp + cycles, limit);
  const Usage end = settledUsage(base);
  const Usage peak = broker.peak();
  const std::size_t received = broker.publications();
  std::printf(
      "[ soak ] %zu sessions dropped (%zu once a publication came); reports: %zu written, %zu "
      "refused while down, %zu failed by a loss\n"
      "[ soak ] descriptors: baseline %zu, peak %zu, end %zu\n"
      "[ soak ] threads:     baseline %zu, peak %zu, end %zu\n"
      "[ soak ] VmRSS:       baseline %zu kB, peak %zu kB, end %zu kB (growth %ld kB)\n"
      "[ soak ] heap in use: baseline %zu kB, peak %zu kB, end %zu kB (growth %ld kB)\n",
      broker.sessions() - kWarmUp, received, reports.published, reports.refused, reports.failed,
      base.descriptors, peak.descriptors, end.descriptors, base.threads, peak.threads, end.threads,
      base.residentKb, peak.residentKb, end.residentKb, growthKb(base.residentKb, end.residentKb),
      base.heapKb, peak.heapKb, end.heapKb, growthKb(base.heapKb, end.heapKb));
  // Each held session but perhaps the last (the reporter may have stopped first) brought one.
  EXPECT_GT(received, 0u) << "no publication came on a session the broker held";
  EXPECT_GE(reports.published, received) << "publications that reached the broker, not counted";
  EXPECT_EQ(end.descriptors, base.descriptors);
  EXPECT_LE(end.threads, base.threads);  // an emulator may end threads of its own meanwhile
  // While a session is up: its socket and the broker's, the eventfd that wakes its supervisor,
  // and what a name lookup may open; the reporter, the supervisor and at most one name lookup.
  EXPECT_LE(peak.descriptors, base.descriptors + 4);
  EXPECT_LE(peak.threads, base.threads + 3);
  EXPECT_LT(growthKb(base.heapKb, end.heapKb), kHeapGrowthBoundKb);
  // The resident size is held to its bound only where it is the program's own: not under a
  // user-mode emulator (its code cache grows) or a memory checker (its shadow memory and code
  // cache grow), nor where the allocator keeps freed memory back.
#if !defined(__SANITIZE_ADDRESS__)
  if (std::getenv("OSTREL_EMULATOR") == nullptr &&
      std::getenv("OSTREL_MEMORY_CHECKER") == nullptr) {
    EXPECT_LT(growthKb(base.residentKb, end.residentKb), kResidentGrowthBoundKb);
  }
#endif
}

TEST(Soak, AThousandLossCyclesLeaveNoDescriptorThreadOrMemoryBehind) {
  runLossCycles(1000, 240s);
}

TEST(Soak, ShortRunOfAHundredLossCycles) {
  runLossCycles(100, 240s);
}

}  // namespace
}  // namespace ostrel
