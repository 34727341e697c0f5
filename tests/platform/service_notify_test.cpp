// The notifications to the service manager, received on a datagram socket of the test's own.

#include "platform/service_notify.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "platform/owned_fd.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// A datagram socket bound to a path in a directory of its own, or to an abstract name: what
// systemd listens on.
class Receiver {
 public:
  // Builds the address by hand. A failed bind drops the descriptor, so ok() turns false and a test
  // must assert it before it uses name().
  explicit Receiver(bool abstract) {
    char dir[] = "/tmp/ostrel-notify-XXXXXX";
    if (!abstract && ::mkdtemp(dir) != nullptr) dir_ = dir;
    // The process id keeps test programs that run at once from claiming the same abstract name; a
    // path gets that from its mkdtemp directory.
    name_ = abstract ? "@ostrel-notify-test-" + std::to_string(::getpid()) : dir_ + "/notify";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies no terminator; the zeroed address supplies it for a path.
    name_.copy(address.sun_path, name_.size());
    // The "@" is only the written form: the kernel knows an abstract name by a leading NUL.
    if (abstract) address.sun_path[0] = '\0';
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Counts the name's own bytes, not the whole structure: in an abstract name every byte within
    // the length is significant, so trailing zeros would make it a different name. A 32-byte path
    // gives the offset of sun_path plus 32.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) fd_.reset();
  }
  ~Receiver() {
    fd_.reset();
    // Closing a bound socket leaves its file behind, so the directory goes with its contents. An
    // abstract name vanishes with the socket.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool ok() const { return fd_.valid(); }
  const std::string& name() const { return name_; }
  void close() { fd_.reset(); }

  // The next datagram, or nothing when none comes within `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 5s) {
    pollfd pfd{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    // A timeout (0) and an error (-1) both count as nothing received.
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[8192];
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    // Built from the received length, so an empty datagram is an empty string and differs from
    // nullopt.
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  std::string dir_;
  std::string name_;
  OwnedFd fd_;
};

// The parameter is Receiver's `abstract`: true for an abstract name, false for a path.
class ServiceNotifySocket : public ::testing::TestWithParam<bool> {};

TEST_P(ServiceNotifySocket, SendsReadyAndEachReportsStatusWithTheWatchdogWhenAsked) {
  Receiver receiver(GetParam());
  ASSERT_TRUE(receiver.ok());

  const ServiceNotifier plain(receiver.name(), "", "", ::getpid());
  ASSERT_TRUE(plain.active());
  EXPECT_FALSE(plain.watchdog());
  plain.ready();
  EXPECT_EQ(receiver.next(), "READY=1");
  plain.reported("Published IP address: 10.0.0.2");
  EXPECT_EQ(receiver.next(), "STATUS=Published IP address: 10.0.0.2");

  const ServiceNotifier watched(receiver.name(), "180000000", "", ::getpid());
  EXPECT_TRUE(watched.watchdog());
  watched.reported("Error publishing IP address: not Connected");
  // Both assignments must share one datagram; next() takes one at a time, so a separate WATCHDOG=1
  // would fail here.
  EXPECT_EQ(receiver.next(), "STATUS=Error publishing IP address: not Connected\nWATCHDOG=1");
  // An absence costs the whole wait, hence the short timeout in place of the default.
  EXPECT_EQ(receiver.next(100ms), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(PathAndAbstract, ServiceNotifySocket, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Abstract" : "Path";
                         });

TEST(ServiceNotify, NamesThatAreNoSocketAddressLeaveItOff) {
  for (const std::string& name :
       {std::string(), std::string("notify"), std::string("run/systemd/notify"),
        std::string("vsock:2:1234"), "/" + std::string(108, 'p'), "@" + std::string(108, 'a')}) {
    SCOPED_TRACE(name.substr(0, 20));
    // The interval is valid, so watchdog() can only be false here because of the name.
    const ServiceNotifier notifier(name, "180000000", "", ::getpid());
    EXPECT_FALSE(notifier.active());
    EXPECT_FALSE(notifier.watchdog());
    notifier.ready();  // does nothing, and does not crash
  }
  // The limit is the 108 bytes of sun_path: "/" and 107 letters fill it exactly, while the names
  // with 108 letters above come to 109.
  EXPECT_TRUE(ServiceNotifier("/" + std::string(107, 'p'), "", "", 1).active());
}

TEST(ServiceNotify, WatchdogIsOnForAPositiveIntervalAndThisProcessOnly) {
  struct Case {
    const char* usec;
    const char* pid;
    bool on;
  };
  // The notifier is told that its own process id is 42, so "42" and an empty id match. The last
  // interval has 23 digits, more than 64 bits can hold.
  const Case cases[] = {
      {"180000000", "", true},    {"1", "", true},
      {"180000000", "42", true},  {"", "", false},
      {"0", "", false},           {"-5", "", false},
      {"12x", "", false},         {" 5", "", false},
      {"180000000", "43", false}, {"180000000", "42x", false},
      {"180000000", "1", false},  {"99999999999999999999999", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("WATCHDOG_USEC=") + c.usec + " WATCHDOG_PID=" + c.pid);
    EXPECT_EQ(ServiceNotifier("@ostrel-unused", c.usec, c.pid, 42).watchdog(), c.on);
  }
}

TEST(ServiceNotify, StatusIsOneLineAndCutShortOnACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string line;
  };
  // The limit counts bytes of the text without "STATUS=". In "abc\xc3\xa9z" the é takes the fourth
  // and fifth bytes: a limit of 4 backs up to 3, a limit of 5 keeps it whole.
  const Case cases[] = {
      {"Published IP address: 10.0.0.2", 1024, "STATUS=Published IP address: 10.0.0.2"},
      {"two\nlines\r\tand a tab", 1024, "STATUS=two lines  and a tab"},
      {"", 1024, "STATUS="},
      {"abcdef", 4, "STATUS=abcd"},
      {"abc\xc3\xa9z", 4, "STATUS=abc"},  // the cut would fall inside the two bytes of é
      {"abc\xc3\xa9z", 5, "STATUS=abc\xc3\xa9"},
      {"\xe2\x82\xac\xe2\x82\xac", 4, "STATUS=\xe2\x82\xac"},  // two euro signs of three bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(statusLine(c.text, c.limit), c.line);
  }
  // Without a limit argument the text is cut at 1024 bytes.
  EXPECT_EQ(statusLine(std::string(5000, 'x')).size(), std::string("STATUS=").size() + 1024);
}

TEST(ServiceNotify, AManagerThatDoesNotReadNeverHoldsTheSenderUp) {
  Receiver receiver(false);
  ASSERT_TRUE(receiver.ok());
  const ServiceNotifier notifier(receiver.name(), "180000000", "", ::getpid());
  // Far more datagrams than a Unix datagram socket queues (net.unix.max_dgram_qlen, 10 by
  // default) before a blocking send would wait.
  auto sending = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000; ++i) notifier.reported("Published IP address: 10.0.0.2");
  });
  // Kept in a flag and not asserted at once: the future from std::async also waits in its
  // destructor, so leaving early with a send still blocked would hang the test.
  const bool returned = sending.wait_for(10s) == std::future_status::ready;
  if (!returned) receiver.close();  // frees a blocked send: it then fails
  sending.get();
  EXPECT_TRUE(returned) << "a send waited for the receiver";

  // Once the manager reads again, notifications go through.
  while (receiver.next(0ms)) {
  }
  // The queue must be empty by now, or the next() below would return an old status instead.
  notifier.ready();
  EXPECT_EQ(receiver.next(), "READY=1");
}

}  // namespace
}  // namespace ostrel
