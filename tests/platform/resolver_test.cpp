// The bound on name lookups: a scripted lookup that hangs until the test lets it answer.

#include "platform/resolver.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

int threadCount() {
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return count;
}

Endpoint ipv4Endpoint(const char* ip, std::uint16_t port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &v4.sin_addr);
  Endpoint endpoint;
  std::memcpy(&endpoint.address, &v4, sizeof v4);
  endpoint.length = sizeof v4;
  endpoint.family = AF_INET;
  return endpoint;
}

std::string ipOf(const Endpoint& endpoint) {
  char text[INET6_ADDRSTRLEN] = {};
  if (endpoint.family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(endpoint.address).sin_addr, text,
                sizeof text);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(endpoint.address).sin6_addr, text,
                sizeof text);
  }
  return text;
}

// A lookup whose answers the test gives: each name's lookup blocks until it is released, then
// answers with 192.0.2.<n> for the name's n-th lookup. Counts the lookups started and ended.
class ScriptedLookup {
 public:
  Lookup lookup() {
    return [this](const std::string& host, const std::string&) -> LookupResult {
      std::unique_lock lock(mutex_);
      const int n = ++started_[host];
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_[host] >= n; });
      ++ended_[host];
      changed_.notify_all();
      if (host == "fails.test") return std::unexpected(std::string("no such host"));
      return std::vector{ipv4Endpoint(("192.0.2." + std::to_string(n)).c_str(), 1883)};
    };
  }
  void release(const std::string& host) {
    std::lock_guard lock(mutex_);
    ++released_[host];
    changed_.notify_all();
  }
  int started(const std::string& host) {
    std::lock_guard lock(mutex_);
    return started_[host];
  }
  void awaitStarted(const std::string& host, int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_[host] >= n; });
  }
  void awaitEnded(const std::string& host, int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_[host] >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> started_, released_, ended_;
};

TEST(Resolver, LiteralAddressesNeedNoLookup) {
  ScriptedLookup script;
  Resolver resolver(script.lookup());
  for (const char* host : {"127.0.0.1", "::1", "2001:db8::7", "::ffff:10.1.2.3"}) {
    const auto resolved = resolver.resolve(host, "1883", Clock::now() + 1s);
    ASSERT_TRUE(resolved.has_value()) << host << ": " << resolved.error().cause;
    ASSERT_EQ(resolved->size(), 1u) << host;
    EXPECT_EQ(ipOf(resolved->front()), host);
    EXPECT_EQ(script.started(host), 0) << host;
  }
}

TEST(Resolver, AHostWithANulByteNamesNoHost) {
  ScriptedLookup script;
  Resolver resolver(script.lookup());
  const auto resolved = resolver.resolve(std::string("127.0.0.1\0.example", 18), "1883", {});
  ASSERT_FALSE(resolved.has_value());
  EXPECT_FALSE(resolved.error().timedOut);
  EXPECT_EQ(resolved.error().cause, "no such host");
}

TEST(Resolver, AFailedLookupGivesItsText) {
  ScriptedLookup script;
  Resolver resolver(script.lookup());
  script.release("fails.test");
  const auto resolved = resolver.resolve("fails.test", "1883", Clock::now() + 5s);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_FALSE(resolved.error().timedOut);
  EXPECT_EQ(resolved.error().cause, "no such host");
}

// The lookup that never answers costs one thread however often its callers time out, and the
// caller that is waiting when it answers gets its result.
TEST(Resolver, ALookupThatHangsCostsOneThreadAndALaterCallerTakesItOver) {
  ScriptedLookup script;
  Resolver resolver(script.lookup());
  std::vector<int> threads;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto start = Clock::now();
    const auto resolved = resolver.resolve("hangs.test", "1883", start + 50ms);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_TRUE(resolved.error().timedOut);
    EXPECT_GE(Clock::now() - start, 50ms);
    threads.push_back(threadCount());
  }
  EXPECT_EQ(threads, std::vector<int>(5, threads.front())) << "threads grew with the attempts";
  EXPECT_EQ(script.started("hangs.test"), 1);

  auto waiting = std::async(std::launch::async,
                            [&] { return resolver.resolve("hangs.test", "1883", std::nullopt); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  script.release("hangs.test");
  const auto resolved = waiting.get();
  ASSERT_TRUE(resolved.has_value()) << resolved.error().cause;
  EXPECT_EQ(ipOf(resolved->front()), "192.0.2.1") << "not the lookup that was in flight";
  EXPECT_EQ(script.started("hangs.test"), 1);
}

TEST(Resolver, EveryCallerWaitingForTheLookupGetsItsResult) {
  ScriptedLookup script;
  Resolver resolver(script.lookup());
  std::vector<std::future<Resolution>> callers;
  for (int i = 0; i < 3; ++i) {
    callers.push_back(std::async(std::launch::async, [&] {
      return resolver.resolve("shared.test", "1883", Clock::now() + 10s);
    }));
  }
  script.awaitStarted("shared.test", 1);
  std::this_thread::sleep_for(50ms);  // let the other callers join the wait
  script.release("shared.test");
  for (auto& caller : callers) {
    const auto resolved = caller.get();
    ASSERT_TRUE(resolved.has_value()) << resolved.error().cause;
    EXPECT_EQ(ipOf(resolved->front()), "192.0.2.1");
  }
  EXPECT_EQ(script.started("shared.test"), 1);
}

// When nobody waits for a result any more it is dropped, and the next call asks afresh.
TEST(Resolver, AResultNobodyWaitsForIsDropped) {
  ScriptedLookup script;
  Resolver resolver(script.lookup());
  ASSERT_FALSE(resolver.resolve("late.test", "1883", Clock::now() + 20ms).has_value());
  script.release("late.test");
  // Another name's lookup starts only once the resolver has seen the first one end, so after
  // it the late result has come with nobody waiting for it.
  script.release("other.test");
  ASSERT_TRUE(resolver.resolve("other.test", "1883", Clock::now() + 5s).has_value());

  script.release("late.test");
  const auto resolved = resolver.resolve("late.test", "1883", Clock::now() + 5s);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().cause;
  EXPECT_EQ(ipOf(resolved->front()), "192.0.2.2");
  EXPECT_EQ(script.started("late.test"), 2);
}

// A lookup of another name waits for the one in flight, within its own deadline, and starts
// only once that one has ended.
TEST(Resolver, AnotherNameWaitsForTheLookupInFlight) {
  ScriptedLookup script;
  Resolver resolver(script.lookup());
  ASSERT_FALSE(resolver.resolve("first.test", "1883", Clock::now() + 20ms).has_value());

  const auto second = resolver.resolve("second.test", "1883", Clock::now() + 50ms);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().timedOut);
  EXPECT_EQ(script.started("second.test"), 0) << "two lookups in flight at once";

  auto waiting = std::async(std::launch::async, [&] {
    return resolver.resolve("second.test", "1883", Clock::now() + 10s);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(script.started("second.test"), 0);
  script.release("first.test");
  script.awaitStarted("second.test", 1);
  script.release("second.test");
  const auto resolved = waiting.get();
  ASSERT_TRUE(resolved.has_value()) << resolved.error().cause;
  EXPECT_EQ(ipOf(resolved->front()), "192.0.2.1");
}

TEST(Resolver, TheDestructorWaitsForTheLookupInFlight) {
  ScriptedLookup script;
  std::atomic<bool> released{false};
  {
    Resolver resolver(script.lookup());
    ASSERT_FALSE(resolver.resolve("slow.test", "1883", Clock::now() + 10ms).has_value());
    std::thread([&] {
      std::this_thread::sleep_for(50ms);
      released.store(true);
      script.release("slow.test");
    }).join();
  }
  EXPECT_TRUE(released.load());
  script.awaitEnded("slow.test", 1);
}

// Run in a child process: a resolver where no thread can be started. Exits 0 when the lookup
// fails with the system's text for it.
[[noreturn]] void resolveWithoutThreads() {
  // Root is not held to the limit on processes; a user without privileges is.
  if (::getuid() == 0 && ::setuid(65534) != 0) std::_Exit(3);
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(4);
  Resolver resolver([](const std::string&, const std::string&) -> LookupResult {
    return std::unexpected(std::string("unreachable"));
  });
  const auto resolved = resolver.resolve("name.test", "1883", Clock::now() + 1s);
  if (resolved.has_value() || resolved.error().timedOut) std::_Exit(5);
  if (resolved.error().cause != "resource temporarily unavailable") std::_Exit(6);
  std::_Exit(0);
}

// Where no thread can be started (a tasks limit reached), the lookup fails with the system's
// text for it instead of ending the process.
TEST(Resolver, AThreadThatCannotStartIsAnErrorValue) {
  EXPECT_EXIT(resolveWithoutThreads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ostrel
