#pragma once
// Network namespaces, processes run inside them and the real MQTT peers, for the tests that
// run the daemon as a user meets it. Everything here cleans up after itself in its
// destructor, so a failed assertion leaves no namespace, process or file behind.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_broker.h"
#include "support/test_pki.h"

namespace ostrel::testing {

// Changes to the test's own environment for a child: a value sets the variable, std::nullopt
// removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The path of the executable `name` (a name with a slash is taken as a path): looked up in PATH,
// then in the sbin and bin directories of the system, as Process::start looks for a program.
// Empty when there is none.
std::string findProgram(const std::string& name);

// Why network namespaces cannot be used here (not root, no `ip`), or an empty text.
std::string namespaceUnavailableReason();
// Why the real broker cannot be used here (mosquitto or mosquitto_sub missing), or empty.
std::string mosquittoUnavailableReason();

// A program run to its end, stdout and stderr together.
struct CommandResult {
  int status = -1;  // as waitpid() gives it; -1 when the program could not be started
  std::string output;
  bool succeeded() const;
};
CommandResult runCommand(const std::vector<std::string>& argv);

// The arguments of one "ip" command ("addr", "add", ...), and the commands that make a veth
// pair `end`/`peer` with both ends up; lists of commands joined by +, in order.
using IpArgs = std::vector<std::string>;
std::vector<IpArgs> vethUp(const std::string& end, const std::string& peer);
std::vector<IpArgs> operator+(std::vector<IpArgs> a, const std::vector<IpArgs>& b);

// A named network namespace with its loopback interface up. The destructor kills every process
// still running in it and deletes it.
class NetNamespace {
 public:
  // A namespace with a name unique to this process ("ostrel-<pid>-<n>"), or why not.
  static std::expected<std::unique_ptr<NetNamespace>, std::string> create();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }

  // Runs "ip -n <name> <args...>"; a failure carries the command and its output.
  ::testing::AssertionResult ip(std::vector<std::string> args) const;
  // Runs the given "ip" commands (each without "ip -n <name>") in one "ip -n <name> -batch".
  ::testing::AssertionResult ipBatch(const std::vector<std::string>& commands) const;
  // A veth pair with both ends in this namespace, both down.
  ::testing::AssertionResult addVethPair(const std::string& end, const std::string& peer) const;
  // A veth pair with `end` in this namespace and `peer` in `other`, both down.
  ::testing::AssertionResult addVethPair(const std::string& end, const NetNamespace& other,
                                         const std::string& peer) const;
  // "ip addr add <cidr> dev <device>"; an IPv6 address is added with nodad, so it is usable
  // at once.
  ::testing::AssertionResult addAddress(const std::string& device, const std::string& cidr) const;
  // A point-to-point address: local address `local`, remote end `peer`.
  ::testing::AssertionResult addPeerAddress(const std::string& device, const std::string& local,
                                            const std::string& peer) const;
  ::testing::AssertionResult setLink(const std::string& device, bool up) const;

  // Runs `fn` on a thread of its own that has entered this namespace, and waits for it. The
  // calling thread never changes namespace. An error text when the thread could not enter.
  std::string runInside(const std::function<void()>& fn) const;
  // A TCP socket listening on `ipv4`:`port` inside this namespace; it stays there for its life.
  std::expected<UniqueFd, std::string> listenTcp(const std::string& ipv4, std::uint16_t port) const;
  // One TCP connection attempt to `ipv4`:`port` from inside this namespace.
  bool tcpAccepts(const std::string& ipv4, std::uint16_t port) const;
  // The namespace's count of TCP connection attempts made (ActiveOpens of /proc/net/snmp).
  std::expected<std::uint64_t, std::string> tcpActiveOpens() const;

  // "ip netns exec <name>" followed by `argv`.
  std::vector<std::string> execCommand(std::vector<std::string> argv) const;

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  void killRemaining() const;

  std::string name_;
};

// What a program started by Process gets as one of its descriptors 0, 1 and 2: by default
// standard input on /dev/null and standard output and error on pipes that the Process reads; or
// the descriptor left closed; or a copy of a descriptor of the test's own.
struct StandardStream {
  enum class Kind { kDefault, kClosed, kGiven };
  Kind kind = Kind::kDefault;
  int fd = -1;  // kGiven: the test's descriptor
};
using StandardStreams = std::array<StandardStream, 3>;

// A program started in the background, optionally in a namespace, its stdout and stderr read
// into lines as they come. The destructor kills it (SIGKILL) if it still runs and reaps it.
class Process {
 public:
  enum class Stream { kStdout = 0, kStderr = 1 };
  struct Line {
    std::string text;  // without its line feed
    std::chrono::steady_clock::time_point at;
  };

  // Starts `argv` with the test's environment changed by `env`. The program is looked up in
  // PATH, then in the sbin directories. With a namespace it runs through "ip netns exec", which
  // execs it, so the started PID is the program's own.
  // A program that a test stops (SIGSTOP) needs a process group of its own: stopped in the
  // test's group, it would be woken (SIGHUP, SIGCONT) by the kernel as soon as that group became
  // orphaned, for example when the shell that started the tests exits.
  static std::expected<std::unique_ptr<Process>, std::string> start(
      const std::vector<std::string>& argv, const EnvChanges& env = {},
      const NetNamespace* ns = nullptr, bool ownProcessGroup = false,
      const StandardStreams& streams = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `sig` unless the process has already ended; false then.
  bool signal(int sig);
  // The wait status once the process has ended, or std::nullopt when `timeout` passed first.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  bool exited() const;

  // The first line at index `from` or later that contains `text`, once it has arrived; nullopt
  // when `timeout` passes or the stream ends first.
  std::optional<Line> waitForLine(Stream stream, std::string_view text,
                                  std::chrono::milliseconds timeout, std::size_t from = 0);
  // Lines received so far; a last line without its line feed is not among them.
  std::vector<Line> lines(Stream stream) const;
  // Every byte received so far.
  std::string text(Stream stream) const;
  // Waits until the stream has ended (the process and everything it started closed it).
  bool waitForEnd(Stream stream, std::chrono::milliseconds timeout);

 private:
  Process() = default;
  struct Output {
    UniqueFd fd;
    std::string bytes;
    std::size_t lineStart = 0;
    std::vector<Line> lines;
    bool ended = false;
    std::thread reader;
  };
  void readLoop(Output& out);
  void waitLoop();

  pid_t pid_ = -1;
  UniqueFd wake_;  // an eventfd that stops the readers when the process object goes
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Output outputs_[2];
  bool exited_ = false;
  int status_ = 0;
  std::thread waiter_;
};

// The environment for a daemon run: OSTREL_HOSTNAME set to `hostname` (removed when nullopt),
// the proxy, broker, credential, TLS, report, topic, discovery and session log variables removed,
// then `extra` applied.
EnvChanges daemonEnvironment(std::optional<std::string> hostname, const EnvChanges& extra = {});

// The changes that preload `library` into a daemon: LD_PRELOAD, and ASAN_OPTIONS that let
// AddressSanitizer come after it among the libraries (a preload that only passes calls on).
EnvChanges preloading(const std::string& library);

// A log line of the daemon split into its time stamp ("YYYY/MM/DD HH:MM:SS") and its message;
// nullopt when the line does not start with a stamp of that shape and a blank.
struct LogLine {
  std::string stamp;
  std::string message;
};
std::optional<LogLine> splitLogLine(std::string_view line);

// The IPv4 address to listen on for the daemon's built-in broker host: 127.0.0.1 for
// "localhost", the host itself for an address in 127.0.0.0/8; otherwise why the host cannot be
// served from inside a test namespace.
std::expected<std::string, std::string> loopbackListenAddress(std::string_view brokerHost);

// A fake broker listening on `ipv4`:`port` inside `ns`.
std::expected<std::unique_ptr<FakeBroker>, std::string> startFakeBroker(
    const NetNamespace& ns, FakeBroker::Handler handler, const std::string& ipv4 = "127.0.0.1",
    std::uint16_t port = 1883);

// A real MQTT broker listening on port 1883 inside a namespace, run as a user runs it.
class RealBroker {
 public:
  virtual ~RealBroker() = default;
  Process& process() { return *process_; }
  // Kills the running broker (SIGKILL), if any, and starts a fresh one with the same
  // configuration, which holds nothing retained; an error text when it did not come up.
  std::string restart();
  // A text of the line in the broker's standard error that says a client with identifier `id`
  // has connected.
  virtual std::string connectedText(std::string_view id) const = 0;

 protected:
  // Starts the broker as process_ and waits until it accepts; an error text when it did not.
  virtual std::string launch() = 0;

  std::unique_ptr<Process> process_;
};

// The two brokers the daemon is tried against.
enum class BrokerKind { kMosquitto, kAedes };
std::string_view brokerName(BrokerKind kind);

// The one user a mosquitto admits, by a password file (mosquitto_passwd) and an ACL that allows
// it `topic` alone, or, when `acl` is not empty, by that ACL file as it is.
struct MosquittoUser {
  std::string name;
  std::string password;
  std::string topic;
  std::string acl{};
};

// A TLS listener of a mosquitto, beside its plain one on 1883.
struct MosquittoTls {
  std::uint16_t port = 8883;
  CertAndKey identity;     // the broker's certificate and key
  std::string clientCa{};  // not empty: clients must show a certificate from this CA
};

// A real mosquitto listening on `ipv4`:1883 inside a namespace, with anonymous access (or only
// `user`, when given) and no persistence, and on `ipv4`:`tls->port` over TLS when `tls` is
// given; its configuration lives in a temporary directory removed with it.
class Mosquitto : public RealBroker {
 public:
  // Starts it and waits until port 1883 accepts, or says why it did not come up.
  static std::expected<std::unique_ptr<Mosquitto>, std::string> start(
      const NetNamespace& ns, const std::string& ipv4 = "127.0.0.1",
      const std::optional<MosquittoUser>& user = std::nullopt,
      const std::optional<MosquittoTls>& tls = std::nullopt);
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  pid_t pid() const { return process_->pid(); }
  std::string connectedText(std::string_view id) const override;

 private:
  Mosquitto(const NetNamespace& ns, std::string ipv4) : ns_(ns), ipv4_(std::move(ipv4)) {}
  std::string launch() override;

  const NetNamespace& ns_;
  std::string ipv4_;
  std::string dir_;
};

// Subscribes to `topic` inside `ns` and returns the first message as mosquitto_sub -v prints
// it ("<topic> <payload>", without the line feed); the retained message arrives at once. An
// error text when none came within 10 s.
// `login`, when given, is the user name and password mosquitto_sub connects with; `options`
// go on its command line too (a port, TLS files).
std::expected<std::string, std::string> readRetained(
    const NetNamespace& ns, const std::string& topic, const std::string& ipv4 = "127.0.0.1",
    const std::optional<std::pair<std::string, std::string>>& login = std::nullopt,
    const std::vector<std::string>& options = {});

// A frozen broker given up by the daemon's built-in keep-alive: prints when the unanswered
// PINGREQ went out after the connection and the next connection attempt after it, under
// `label`, and expects them near the keep-alive interval (30 s) and the ping time-out (10 s).
void expectPingLossTimes(std::string_view label,
                         std::chrono::steady_clock::duration pingAfterConnect,
                         std::chrono::steady_clock::duration attemptAfterPing);

// TCP segments to or from one port on the loopback interface of a namespace, each recorded
// once with the time it was seen: a peer's connection attempts and packets, watched from
// outside the connection (also while the process serving the port is stopped).
class TcpTap {
 public:
  static constexpr std::uint8_t kFin = 0x01;
  static constexpr std::uint8_t kSyn = 0x02;
  static constexpr std::uint8_t kRst = 0x04;
  static constexpr std::uint8_t kAck = 0x10;
  struct Segment {
    std::chrono::steady_clock::time_point at;
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    std::uint8_t flags = 0;
    std::vector<std::uint8_t> payload;
    // A connection attempt to `port`: SYN without ACK.
    bool opensTo(std::uint16_t port) const {
      return destinationPort == port && (flags & (kSyn | kAck)) == kSyn;
    }
  };

  static std::expected<std::unique_ptr<TcpTap>, std::string> start(const NetNamespace& ns,
                                                                   std::uint16_t port);
  ~TcpTap();
  TcpTap(const TcpTap&) = delete;
  TcpTap& operator=(const TcpTap&) = delete;

  std::vector<Segment> segments() const;
  // The index of the first segment at index `from` or later for which `match` holds, once it
  // has been seen; nullopt when `timeout` passes first.
  std::optional<std::size_t> waitFor(const std::function<bool(const Segment&)>& match,
                                     std::chrono::milliseconds timeout, std::size_t from = 0);

 private:
  TcpTap() = default;
  void readLoop();

  std::uint16_t port_ = 0;
  UniqueFd socket_;
  UniqueFd wake_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Segment> segments_;
  std::thread reader_;
};

// A test in a fresh namespace of its own; skipped, with the reason, where namespaces cannot be
// made.
class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  NetNamespace& ns() { return *ns_; }

 private:
  std::unique_ptr<NetNamespace> ns_;
};

// What a daemon test prepares in its namespace before each test, besides the broker address.
struct DaemonHost {
  std::string address;     // the host's one address besides loopback ("ip/length"), or none
  bool mosquitto = false;  // a real mosquitto serving the broker address
};

// A namespace test of the daemon: the namespace serves the broker host the daemon was built for
// on an address of its loopback interface (see loopbackListenAddress), and the test runs at most
// one daemon, one mosquitto and one fake broker there, each stopped with the test (the daemon
// first). Skipped, with the reason, where that host cannot be served. Fixtures derive from
// DaemonHostTest below, which names the daemon the build made.
class DaemonHostFixture : public NamespaceTest {
 protected:
  // `binary`: the daemon's program; `brokerHost`: the broker host it was built for; `host`:
  // what SetUp prepares.
  DaemonHostFixture(std::string binary, std::string brokerHost, DaemonHost host)
      : binary_(std::move(binary)), brokerHost_(std::move(brokerHost)), host_(std::move(host)) {}
  void SetUp() override;

  // Gives the namespace its one address besides loopback: `cidr` on eth0, one end of a veth
  // pair whose other end is peer0, both up.
  void prepareHost(std::string_view cidr);
  // A real mosquitto serving the broker address, as mosquitto_. Skips the test where mosquitto
  // is not installed: a caller in a test body returns when IsSkipped() then.
  void startMosquitto();
  // A real broker of `kind` serving the broker address, as broker_ (a mosquitto also as
  // mosquitto_). Skips the test where that broker is not installed, as startMosquitto does.
  void startBroker(BrokerKind kind);
  // A fake broker serving the broker address, running `handler` for each connection, as fake_.
  void startFake(FakeBroker::Handler handler);
  // Starts the daemon in the namespace, as daemon_, with daemonEnvironment(hostname, extra),
  // `arguments` on its command line and its standard descriptors set up by `streams`.
  void startDaemon(std::optional<std::string> hostname, const EnvChanges& extra = {},
                   const StandardStreams& streams = {},
                   const std::vector<std::string>& arguments = {});
  // Everything the daemon has written to standard error so far: its log.
  std::string daemonLog() const;
  // Expects the daemon to be running and to have written nothing but the lines of successful
  // reports of `address`: losses and reconnections write no line.
  void expectOnlyReportLines(const std::string& address) const;
  // Expects the daemon to end within `within` with exit status 1 after exactly one log line,
  // which is put in `line`.
  void awaitFatalExit(std::chrono::milliseconds within, std::string& line);

  std::string listen_;  // the IPv4 address serving the broker host, port 1883
  std::unique_ptr<Mosquitto> mosquitto_;
  std::unique_ptr<RealBroker> aedes_;
  RealBroker* broker_ = nullptr;  // the real broker started, mosquitto_ or aedes_
  std::unique_ptr<FakeBroker> fake_;
  std::unique_ptr<Process> daemon_;

 private:
  std::string binary_;
  std::string brokerHost_;
  DaemonHost host_;
};

#if defined(OSTREL_BINARY) && defined(OSTREL_BROKER_HOST_BUILT)
// The daemon the build made. The build tells only the test executables where it is and which
// broker host it was built for, so this part lives here rather than in the support library.
class DaemonHostTest : public DaemonHostFixture {
 protected:
  explicit DaemonHostTest(DaemonHost host = {})
      : DaemonHostFixture(OSTREL_BINARY, OSTREL_BROKER_HOST_BUILT, std::move(host)) {}
};
#endif

}  // namespace ostrel::testing
