// The start-up hardening on the test process itself: each test runs in a process of its own
// (ctest), and the standard descriptors are put back before anything is asserted, so that
// GoogleTest's output is not lost.

#include "platform/process_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <string>

#include "platform/owned_fd.h"

namespace ostrel {
namespace {

// Where /proc says descriptor `fd` of this process leads, or empty when it is closed.
std::string target(int fd) {
  char buffer[256];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Copies of the standard descriptors, put back in place when the object goes.
class SavedStandardDescriptors {
 public:
  SavedStandardDescriptors() {
    for (int fd = 0; fd < 3; ++fd) saved_[fd] = OwnedFd(::fcntl(fd, F_DUPFD_CLOEXEC, 10));
  }
  ~SavedStandardDescriptors() { restore(); }
  SavedStandardDescriptors(const SavedStandardDescriptors&) = delete;
  SavedStandardDescriptors& operator=(const SavedStandardDescriptors&) = delete;

  void restore() {
    for (int fd = 0; fd < 3; ++fd) {
      if (saved_[fd].valid()) ::dup2(saved_[fd].get(), fd);
    }
  }

 private:
  std::array<OwnedFd, 3> saved_;
};

struct ClosedCase {
  const char* name;
  std::array<bool, 3> closed;
};

class ProcessSetupClosed : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ProcessSetupClosed, ClosedStandardDescriptorsLeadToDevNullAndNoSocketTakesThem) {
  std::array<std::string, 3> before;
  std::array<std::string, 3> after;
  int socketFd = -1;
  Error error;
  {
    SavedStandardDescriptors saved;
    for (int fd = 0; fd < 3; ++fd) before[fd] = target(fd);
    for (int fd = 0; fd < 3; ++fd) {
      if (GetParam().closed[fd]) ::close(fd);
    }
    error = prepareProcess();
    for (int fd = 0; fd < 3; ++fd) after[fd] = target(fd);
    OwnedFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socketFd = socket.get();
  }
  EXPECT_FALSE(error.failed()) << error.text();
  for (int fd = 0; fd < 3; ++fd) {
    SCOPED_TRACE("descriptor " + std::to_string(fd));
    EXPECT_EQ(after[fd], GetParam().closed[fd] ? "/dev/null" : before[fd]);
  }
  EXPECT_GT(socketFd, 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcessSetupClosed,
                         ::testing::Values(ClosedCase{"StandardError", {false, false, true}},
                                           ClosedCase{"StandardInput", {true, false, false}},
                                           ClosedCase{"InputAndError", {true, false, true}},
                                           ClosedCase{"All", {true, true, true}},
                                           ClosedCase{"None", {false, false, false}}),
                         [](const ::testing::TestParamInfo<ClosedCase>& info) {
                           return info.param.name;
                         });

TEST(ProcessSetup, AnOpenStandardDescriptorKeepsWhatItLeadsTo) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  OwnedFd readEnd(fds[0]), writeEnd(fds[1]);
  std::string pipe;
  std::string afterSetup;
  {
    SavedStandardDescriptors saved;
    ::dup2(readEnd.get(), STDIN_FILENO);
    pipe = target(STDIN_FILENO);
    prepareProcess();
    afterSetup = target(STDIN_FILENO);
  }
  EXPECT_TRUE(pipe.starts_with("pipe:")) << pipe;
  EXPECT_EQ(afterSetup, pipe);
}

TEST(ProcessSetup, SigpipeIsIgnoredAndTheTerminationSignalsKeepTheirDefault) {
  // What a parent may leave behind: SIGPIPE at its default, which kills.
  ::signal(SIGPIPE, SIG_DFL);
  ASSERT_FALSE(prepareProcess().failed());

  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    ASSERT_EQ(::sigaction(sig, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL) << "signal " << sig;
  }

  // A write to a pipe whose reader has gone fails instead of ending the process.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  OwnedFd writeEnd(fds[1]);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(writeEnd.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace ostrel
