// The address listing against the real kernel: inside a network namespace the test sets up,
// and in the test's own namespace for descriptor leaks.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/ip_address.h"
#include "platform/netlink.h"

extern char** environ;

namespace ostrel {
namespace {

// Runs a program to its end, its output discarded; true when it exits with status 0.
bool run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A named network namespace that lives as long as this object, whatever the test's outcome.
class ScratchNamespace {
 public:
  explicit ScratchNamespace(std::string name)
      : name_(std::move(name)), created_(run({"ip", "netns", "add", name_})) {}
  ~ScratchNamespace() {
    if (created_) run({"ip", "netns", "delete", name_});
  }
  ScratchNamespace(const ScratchNamespace&) = delete;
  ScratchNamespace& operator=(const ScratchNamespace&) = delete;

  bool created() const { return created_; }
  const std::string& name() const { return name_; }

  // Runs "ip -n <name> <args...>" inside the namespace.
  bool ip(std::vector<std::string> args) const {
    args.insert(args.begin(), {"ip", "-n", name_});
    return run(args);
  }

  // Runs the given "ip" commands inside the namespace with one "ip -batch".
  bool ipBatch(const std::vector<std::string>& commands) const {
    char path[] = "/tmp/ostrel-netlink-batch-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    close(fd);
    {
      std::ofstream file(path);
      for (const std::string& command : commands) file << command << '\n';
    }
    const bool ran = ip({"-batch", path});
    unlink(path);
    return ran;
  }

 private:
  std::string name_;
  bool created_;
};

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// The listing's outcome as bytes: 'E' and the error's text, or 'A' and one record per entry.
std::string encode(const Result<std::vector<ListedAddress>>& result) {
  if (!result) return "E" + result.error().text();
  std::string out = "A";
  for (const ListedAddress& listed : *result) {
    out.append(reinterpret_cast<const char*>(listed.address.data()), listed.address.size());
    out.append(reinterpret_cast<const char*>(listed.mask.data()), listed.mask.size());
    out.push_back(listed.ipv4 ? 1 : 0);
    out.push_back(static_cast<char>(listed.prefixLength));
  }
  return out;
}

constexpr std::size_t kRecordSize = 16 + 16 + 1 + 1;

Result<std::vector<ListedAddress>> decode(const std::string& bytes) {
  if (bytes.empty()) return std::unexpected(Error("the child sent nothing"));
  if (bytes[0] == 'E') return std::unexpected(Error(bytes.substr(1)));
  if (bytes[0] != 'A' || (bytes.size() - 1) % kRecordSize != 0) {
    return std::unexpected(Error("the child sent garbage"));
  }
  std::vector<ListedAddress> listed;
  for (std::size_t at = 1; at < bytes.size(); at += kRecordSize) {
    ListedAddress entry;
    std::memcpy(entry.address.data(), bytes.data() + at, 16);
    std::memcpy(entry.mask.data(), bytes.data() + at + 16, 16);
    entry.ipv4 = bytes[at + 32] != 0;
    entry.prefixLength = static_cast<std::uint8_t>(bytes[at + 33]);
    listed.push_back(entry);
  }
  return listed;
}

Result<std::vector<ListedAddress>> listWithBuiltInBuffer() {
  return listInterfaceAddresses();
}

// Every datagram of these dumps is longer than this buffer.
Result<std::vector<ListedAddress>> listWithTinyBuffer() {
  return listInterfaceAddresses([](std::uint16_t type) { return dumpRoutingTable(type, 64); });
}

// Lists the addresses inside the named namespace, from a forked child that enters it; the
// result comes back through a pipe.
Result<std::vector<ListedAddress>> listInside(
    const std::string& name, Result<std::vector<ListedAddress>> (*list)() = listWithBuiltInBuffer) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(Error("pipe failed"));
  Descriptor readEnd(ends[0]);
  Descriptor writeEnd(ends[1]);

  const pid_t child = fork();
  if (child < 0) return std::unexpected(Error("fork failed"));
  if (child == 0) {
    readEnd.reset();
    const int ns = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      writeAll(writeEnd.get(), "Eentering the namespace failed: " + std::string(strerror(errno)));
      _exit(1);
    }
    close(ns);
    _exit(writeAll(writeEnd.get(), encode(list())) ? 0 : 1);
  }

  writeEnd.reset();
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(readEnd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return decode(bytes);
}

ListedAddress listed(std::string_view address, std::string_view mask, int prefixLength) {
  ListedAddress entry;
  entry.address = parseIpLiteral(address).value();
  const Ip16 fullMask = parseIpLiteral(mask).value();
  entry.ipv4 = ipv4Form(entry.address).has_value() && address.find(':') == std::string_view::npos;
  if (entry.ipv4) {
    const Ip4 mask4 = ipv4Form(fullMask).value();
    std::copy(mask4.begin(), mask4.end(), entry.mask.begin());
  } else {
    entry.mask = fullMask;
  }
  entry.prefixLength = prefixLength;
  return entry;
}

std::string describe(const ListedAddress& entry) {
  if (const auto v4 = ipv4Form(entry.address); v4 && entry.ipv4) {
    return ipv4Text(*v4) + "/" + std::to_string(entry.prefixLength);
  }
  std::string out;
  for (std::uint8_t byte : entry.address) out += std::to_string(byte) + ".";
  return out + "/" + std::to_string(entry.prefixLength);
}

TEST(NetlinkNamespace, ListsEveryAddressInDumpOrder) {
  if (geteuid() != 0) GTEST_SKIP() << "creating a network namespace needs root";
  ScratchNamespace ns("ostrel-netlink-" + std::to_string(getpid()));
  if (!ns.created()) GTEST_SKIP() << "`ip netns add` failed; network namespaces unavailable";

  // Both ends of the veth pair stay inside the namespace and down, so the kernel adds no
  // link-local addresses of its own; lo must be up to carry 127.0.0.1 and ::1.
  ASSERT_TRUE(ns.ip({"link", "set", "lo", "up"}));
  ASSERT_TRUE(ns.ip({"link", "add", "ostrel0", "type", "veth", "peer", "name", "ostrel1"}));
  ASSERT_TRUE(ns.ip({"address", "add", "10.99.7.2/24", "dev", "ostrel0"}));
  ASSERT_TRUE(ns.ip({"address", "add", "10.99.7.3/24", "dev", "ostrel0"}));
  ASSERT_TRUE(ns.ip({"address", "add", "fd99::2/64", "dev", "ostrel0", "nodad"}));
  ASSERT_TRUE(ns.ip({"address", "add", "10.8.0.2", "peer", "10.8.0.1", "dev", "ostrel1"}));
  ASSERT_TRUE(ns.ip({"address", "add", "::ffff:10.1.2.3/128", "dev", "ostrel1", "nodad"}));

  const auto result = listInside(ns.name());
  ASSERT_TRUE(result.has_value()) << result.error().text();

  // The kernel dumps IPv4 before IPv6, interfaces by index (ostrel1, the peer, registers
  // before ostrel0), and on one interface a primary address before its secondaries.
  const std::vector<ListedAddress> expected = {
      listed("127.0.0.1", "255.0.0.0", 8),
      listed("10.8.0.2", "255.255.255.255", 32),
      listed("10.99.7.2", "255.255.255.0", 24),
      listed("10.99.7.3", "255.255.255.0", 24),
      listed("::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128),
      listed("::ffff:10.1.2.3", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128),
      listed("fd99::2", "ffff:ffff:ffff:ffff::", 64),
  };
  std::string got;
  for (const ListedAddress& entry : *result) got += describe(entry) + " ";
  ASSERT_EQ(result->size(), expected.size()) << got;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*result)[i], expected[i]) << "entry " << i << " of " << got;
  }
}

TEST(NetlinkNamespace, DatagramsLongerThanTheBufferAreTakenAgainWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "creating a network namespace needs root";
  ScratchNamespace ns("ostrel-netlink-tiny-" + std::to_string(getpid()));
  if (!ns.created()) GTEST_SKIP() << "`ip netns add` failed; network namespaces unavailable";
  ASSERT_TRUE(ns.ip({"link", "set", "lo", "up"}));
  ASSERT_TRUE(ns.ip({"link", "add", "ostrel0", "type", "veth", "peer", "name", "ostrel1"}));
  ASSERT_TRUE(ns.ip({"address", "add", "10.99.7.2/24", "dev", "ostrel0"}));
  ASSERT_TRUE(ns.ip({"address", "add", "fd99::2/64", "dev", "ostrel1", "nodad"}));

  // A datagram cut short would lose the interfaces or addresses it held, or fail the split.
  const auto whole = listInside(ns.name());
  ASSERT_TRUE(whole.has_value()) << whole.error().text();
  ASSERT_EQ(whole->size(), 4u);
  const auto retaken = listInside(ns.name(), listWithTinyBuffer);
  ASSERT_TRUE(retaken.has_value()) << retaken.error().text();
  EXPECT_EQ(*retaken, *whole);
}

TEST(NetlinkNamespace, AnInterfaceWithALinkMessageOver32KiBIsListed) {
  if (geteuid() != 0) GTEST_SKIP() << "creating a network namespace needs root";
  ScratchNamespace ns("ostrel-netlink-long-" + std::to_string(getpid()));
  if (!ns.created()) GTEST_SKIP() << "`ip netns add` failed; network namespaces unavailable";
  ASSERT_TRUE(ns.ip({"link", "set", "lo", "up"}));
  ASSERT_TRUE(ns.ip({"link", "add", "ostrel0", "type", "veth", "peer", "name", "ostrel1"}));
  // 300 alternative names of 127 bytes (the longest the kernel takes) put ostrel0's link
  // message near 40 KiB, more than the kernel's dump buffer holds when the request does not
  // size it for its longest interface.
  std::vector<std::string> altnames;
  for (int i = 0; i < 300; ++i) {
    std::string name = "ostrel0-alt-" + std::to_string(i) + "-";
    name.resize(127, 'x');
    altnames.push_back("link property add dev ostrel0 altname " + name);
  }
  ASSERT_TRUE(ns.ipBatch(altnames));
  ASSERT_TRUE(ns.ip({"address", "add", "10.99.8.2/24", "dev", "ostrel0"}));
  ASSERT_TRUE(ns.ip({"address", "add", "10.99.7.2/24", "dev", "ostrel1"}));

  const auto result = listInside(ns.name());
  ASSERT_TRUE(result.has_value()) << result.error().text();
  const std::vector<ListedAddress> expected = {
      listed("127.0.0.1", "255.0.0.0", 8),
      listed("10.99.7.2", "255.255.255.0", 24),
      listed("10.99.8.2", "255.255.255.0", 24),
      listed("::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128),
  };
  EXPECT_EQ(*result, expected);
}

TEST(NetlinkListing, ARequestTheKernelRefusesFailsWithTheKernelsCode) {
  // No address family dumps multicast addresses for all families: the kernel answers that
  // request with NLMSG_ERROR and EOPNOTSUPP in place of a dump.
  const auto result = listInterfaceAddresses([](std::uint16_t type) {
    return dumpRoutingTable(type == RTM_GETADDR ? std::uint16_t{RTM_GETMULTICAST} : type);
  });
  ASSERT_FALSE(result.has_value()) << result->size() << " addresses listed";
  EXPECT_EQ(result.error().text(), "route ip+net: netlinkrib: operation not supported");
}

std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST(NetlinkListing, LeavesNoDescriptorOpen) {
  const std::size_t before = openDescriptors();
  for (int i = 0; i < 100; ++i) {
    const auto result = listInterfaceAddresses();
    ASSERT_TRUE(result.has_value()) << "listing " << i << ": " << result.error().text();
  }
  // Both takes of a dump whose datagrams do not fit the buffer.
  for (int i = 0; i < 20; ++i) {
    const auto result = listWithTinyBuffer();
    ASSERT_TRUE(result.has_value()) << "listing " << i << ": " << result.error().text();
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace ostrel
