// The daemon's loader of its TLS module (ostrel-tls.so), with the daemon copied into a
// directory of the test's: a module of another build beside it is refused with both build
// identities named, and never called; the error of each candidate that is there is told; and
// with /proc/self/exe unreadable no module is looked for by a relative path.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/netns.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Stream = Process::Stream;

constexpr char kForeignIdentity[] = "Clang 16.0.6, interface 0123456789abcdef, libc++ 160006";

class TlsModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ostrel-module-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ + "/sbin");
    fs::create_directories(dir_ + "/lib/ostrel");
    fs::copy_file(OSTREL_BINARY, daemon());
    mark_ = dir_ + "/module-loaded";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string daemon() const { return dir_ + "/sbin/ostrel"; }

  // Runs `argv` (the daemon, or a command that runs it) for a TLS broker until it ends: its
  // wait status and its log.
  std::pair<int, std::string> run(const std::vector<std::string>& argv) {
    auto started =
        Process::start(argv, daemonEnvironment("pi", {{"OSTREL_BROKER", "mqtts://localhost:8883"},
                                                      {"OSTREL_TEST_MODULE_MARK", mark_}}));
    EXPECT_TRUE(started) << started.error();
    if (!started) return {-1, ""};
    const auto status = (*started)->waitExit(30s);
    EXPECT_TRUE(status) << "still running";
    (*started)->waitForEnd(Stream::kStderr, 5s);
    return {status.value_or(-1), (*started)->text(Stream::kStderr)};
  }

  std::string dir_;
  std::string mark_;
};

// A module of another build beside the daemon, and a file that is no module where an
// installation keeps it: both named, with why, and the daemon ends as on any configuration
// error, never by calling the foreign module.
TEST_F(TlsModuleTest, AModuleOfAnotherBuildIsRefusedBeforeItIsCalled) {
  fs::copy_file(OSTREL_FOREIGN_TLS_MODULE, dir_ + "/sbin/ostrel-tls.so");
  std::ofstream(dir_ + "/lib/ostrel/ostrel-tls.so") << "not a module\n";
  const auto [status, log] = run({daemon()});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status << "\n"
                                                             << log;
  EXPECT_NE(log.find("tls: cannot load the TLS module: " + dir_ +
                     "/sbin/ostrel-tls.so: a module of another build (its identity \"" +
                     kForeignIdentity + "\", the daemon's \""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("; " + dir_ + "/sbin/../lib/ostrel/ostrel-tls.so"), std::string::npos) << log;
}

// The module of this build, in the installation's place, is found and used.
TEST_F(TlsModuleTest, TheModuleOfThisBuildIsLoadedFromTheInstallationsPlace) {
  fs::copy_file(OSTREL_TLS_MODULE, dir_ + "/lib/ostrel/ostrel-tls.so");
  // A TLS file that is not there: an error the module itself gives.
  const std::string missing = dir_ + "/missing.pem";
  auto started = Process::start(
      {daemon()}, daemonEnvironment("pi", {{"OSTREL_BROKER", "mqtts://localhost:8883"},
                                           {"OSTREL_TLS_CA", missing}}));
  ASSERT_TRUE(started) << started.error();
  const auto status = (*started)->waitExit(30s);
  ASSERT_TRUE(status);
  (*started)->waitForEnd(Stream::kStderr, 5s);
  const std::string log = (*started)->text(Stream::kStderr);
  EXPECT_NE(log.find("OSTREL_TLS_CA: " + missing + ": no such file or directory"),
            std::string::npos)
      << log;
}

// Without /proc (a mount namespace with an empty one), a module planted where a relative path
// from the working directory would find it is never loaded.
TEST_F(TlsModuleTest, WithoutProcSelfExeNoModuleIsLookedForByARelativePath) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitized daemon needs /proc to start";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  if (findProgram("unshare").empty()) GTEST_SKIP() << "no unshare command";
  // Planted at <dir>/lib/ostrel/ostrel-tls.so, which is ../lib/ostrel/ from <dir>/work.
  fs::copy_file(OSTREL_FOREIGN_TLS_MODULE, dir_ + "/lib/ostrel/ostrel-tls.so");
  fs::create_directories(dir_ + "/work");
  const auto [status, log] =
      run({"unshare", "--mount", "--propagation", "private", "sh", "-c",
           "mount -t tmpfs none /proc && cd " + dir_ + "/work && exec " + daemon()});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status << "\n"
                                                             << log;
  EXPECT_NE(log.find("tls: cannot load the TLS module: /proc/self/exe cannot be read"),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(mark_)) << "the planted module was loaded";
}

}  // namespace
}  // namespace ostrel::testing
