/*
 * Runs commands, brokers and the daemon in throwaway network namespaces and watches what they
 * print and send. Programs go through Process::start, whose reader and waiter threads publish
 * output and exit status under one mutex and condition variable, on which the test's waits sleep.
 * Socket work goes through runInside(), on a thread that enters the namespace and ends there; a
 * socket belongs to the namespace it was created in, so the test can use it from outside
 * afterwards. The fixtures build up in order: namespace, address, broker, daemon.
 */
#include "support/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "support/aedes.h"

extern char** environ;

namespace ostrel::testing {

namespace {

// Takes the code as an argument because posix_spawn returns its error instead of setting errno.
std::string errnoText(const char* what, int code) {
  return std::string(what) + ": " + std::strerror(code);
}

std::string joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& arg : argv) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

// The test's environment with `changes` applied, as "NAME=value" texts.
std::vector<std::string> environmentWith(const EnvChanges& changes) {
  // A later change to a name replaces an earlier one: OSTREL_BROKER unset and then set to "x"
  // leaves the single entry "x". daemonEnvironment() relies on this to let its `extra` win.
  std::map<std::string, std::optional<std::string>> wanted;
  for (const auto& [name, value] : changes) wanted[name] = value;
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    // An inherited entry is dropped for each name in `changes`, also when a new value follows
    // below, so the child does not get two entries for that name.
    if (!wanted.contains(name)) env.emplace_back(text);
  }
  for (const auto& [name, value] : wanted) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The result points into `texts`, which must stay alive and unchanged until posix_spawn has
// returned. The null pointer at the end is how the called program finds the end of its arguments
// or environment.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

std::string statusText(int status) {
  // -1 is no wait status, so it is sorted out before the macros look at its bits.
  if (status == -1) return "not started";
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// Each whole line of a command's output, for the namespace's process list.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Blank lines are dropped so that an empty result means "no process", which is how
    // removeLeftoverNamespaces() reads it.
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace

// ---- Availability ---------------------------------------------------------------------------

// The system directories are searched after PATH because a non-root PATH often lacks them
// (mosquitto lives in /usr/sbin).
std::string findProgram(const std::string& name) {
  // A name with a slash is taken as a path and checked as it stands, without a search, as a shell
  // would do.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  dirs += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/local/bin:/usr/bin:/bin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    // An unset PATH makes the list begin with ':' and so yields an empty first entry. Empty
    // entries are skipped rather than read as the current directory.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string namespaceUnavailableReason() {
  // Worked out once per test process and then kept, so a later change of user or PATH is not
  // noticed.
  static const std::string reason = []() -> std::string {
    if (::geteuid() != 0) {
      return "network namespaces need root; running as uid " + std::to_string(::geteuid());
    }
    if (findProgram("ip").empty()) return "the ip program (iproute2) is not installed";
    return std::string();
  }();
  return reason;
}

std::string mosquittoUnavailableReason() {
  static const std::string reason = []() -> std::string {
    // The broker alone is not enough: readRetained() runs mosquitto_sub, and Mosquitto::start()
    // runs mosquitto_passwd when a user is given.
    for (const char* program : {"mosquitto", "mosquitto_sub", "mosquitto_passwd"}) {
      if (findProgram(program).empty()) {
        return std::string(program) + " is not installed (Debian packages mosquitto and " +
               "mosquitto-clients)";
      }
    }
    return std::string();
  }();
  return reason;
}

// ---- Commands -------------------------------------------------------------------------------

bool CommandResult::succeeded() const {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Blocks until the command ends or the limits pass: at worst 30 s for the exit and 5 s for each
// stream, 40 s together. When the command cannot be started, `output` holds the reason and
// `status` keeps its initial value.
CommandResult runCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  auto process = Process::start(argv);
  if (!process) {
    result.output = process.error();
    return result;
  }
  // Commands run here are short: namespace and address set-up.
  const auto status = (*process)->waitExit(std::chrono::seconds(30));
  (*process)->waitForEnd(Process::Stream::kStdout, std::chrono::seconds(5));
  (*process)->waitForEnd(Process::Stream::kStderr, std::chrono::seconds(5));
  // Read only after the waits for both streams, since the exit can be noticed before the reader
  // threads have taken the last bytes from the pipes. Standard output comes first as a block; the
  // two streams are not interleaved by time.
  result.output =
      (*process)->text(Process::Stream::kStdout) + (*process)->text(Process::Stream::kStderr);
  if (!status) {
    // The kill itself happens on return, in the destructor of `process`.
    result.output += "(still running after 30 s; killed)";
    return result;
  }
  result.status = *status;
  return result;
}

// ---- NetNamespace ---------------------------------------------------------------------------

namespace {

// Deletes the namespaces that test processes killed before their clean-up (a time-out of
// ctest's) left behind: each "ostrel-<pid>-<n>" whose process is gone and that holds no process.
void removeLeftoverNamespaces() {
  std::error_code error;
  // With the error code passed in, a missing /run/netns gives an empty iteration instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
    const std::string name = entry.path().filename().string();
    unsigned long pid = 0;
    unsigned long number = 0;
    char end = '\0';
    // The trailing %c catches leftover text: "ostrel-12-3" converts two fields and goes on,
    // "ostrel-12-3x" converts three and is passed over.
    if (std::sscanf(name.c_str(), "ostrel-%lu-%lu%c", &pid, &number, &end) != 2) continue;
    // sscanf also accepts leading zeros, signs and blanks. Building the name again rejects these:
    // "ostrel-007-1" would come back as "ostrel-7-1". What remains has exactly the form that
    // create() gives.
    if (name != "ostrel-" + std::to_string(pid) + "-" + std::to_string(number)) continue;
    // Signal 0 sends nothing and only asks whether the PID exists. ESRCH alone proves that it is
    // gone; another error, such as a missing permission, leaves the namespace in place.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    const CommandResult pids = runCommand({"ip", "netns", "pids", name});
    if (!pids.succeeded() || !splitLines(pids.output).empty()) continue;
    runCommand({"ip", "netns", "delete", name});
  }
}

}  // namespace

std::expected<std::unique_ptr<NetNamespace>, std::string> NetNamespace::create() {
  static std::once_flag leftoversRemoved;
  std::call_once(leftoversRemoved, removeLeftoverNamespaces);
  static std::atomic<unsigned> counter{0};
  // The PID keeps test processes running side by side apart, the counter the namespaces within one
  // process. removeLeftoverNamespaces() parses this form, so the two must change together.
  const std::string name =
      "ostrel-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  const CommandResult added = runCommand({"ip", "netns", "add", name});
  if (!added.succeeded()) {
    return std::unexpected("ip netns add " + name + " failed (" + statusText(added.status) +
                           "): " + added.output);
  }
  std::unique_ptr<NetNamespace> ns(new NetNamespace(name));
  if (auto up = ns->setLink("lo", true); !up) return std::unexpected(up.message());
  return ns;
}

NetNamespace::~NetNamespace() {
  // Must come before the delete: `ip netns delete` removes the name, but a process still inside
  // would keep the namespace itself alive, and it could no longer be listed by that name.
  killRemaining();
  runCommand({"ip", "netns", "delete", name_});
}

void NetNamespace::killRemaining() const {
  const CommandResult pids = runCommand({"ip", "netns", "pids", name_});
  if (!pids.succeeded()) return;
  for (const std::string& line : splitLines(pids.output)) {
    char* end = nullptr;
    const long pid = std::strtol(line.c_str(), &end, 10);
    // Lines that do not begin with a number are passed over. The lower bound matters because
    // kill() gives 0 and negative values a wider meaning: kill(0, SIGKILL) would hit the test's
    // own process group.
    if (end != line.c_str() && pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

::testing::AssertionResult NetNamespace::ip(std::vector<std::string> args) const {
  // Turns {"link", "set", "lo", "up"} into `ip -n <name> link set lo up`; ip enters the namespace
  // itself, so runInside() is not needed.
  args.insert(args.begin(), {"ip", "-n", name_});
  const CommandResult result = runCommand(args);
  if (result.succeeded()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << joined(args) << ": " << statusText(result.status) << ": " << result.output;
}

::testing::AssertionResult NetNamespace::ipBatch(const std::vector<std::string>& commands) const {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/ostrel-batch-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return ::testing::AssertionFailure() << "mkstemp: " << std::strerror(errno);
  ::close(fd);
  {
    // The enclosing block closes the stream, and so flushes it, before ip opens the file. ip stops
    // at the first command that fails; the ones before it stay in effect.
    std::ofstream file(path);
    for (const std::string& command : commands) file << command << '\n';
  }
  auto ran = ip({"-batch", path});
  ::unlink(path);
  return ran;
}

::testing::AssertionResult NetNamespace::addVethPair(const std::string& end,
                                                     const std::string& peer) const {
  return ip({"link", "add", end, "type", "veth", "peer", "name", peer});
}

::testing::AssertionResult NetNamespace::addVethPair(const std::string& end,
                                                     const NetNamespace& other,
                                                     const std::string& peer) const {
  // The peer is created straight in the other namespace, so its name need not be free in this one.
  return ip({"link", "add", end, "type", "veth", "peer", "name", peer, "netns", other.name()});
}

::testing::AssertionResult NetNamespace::addAddress(const std::string& device,
                                                    const std::string& cidr) const {
  std::vector<std::string> args{"addr", "add", cidr, "dev", device};
  // A colon marks an IPv6 address. Without nodad it would stay tentative while the kernel looks
  // for duplicates, and binding to it would fail in that time.
  if (cidr.find(':') != std::string::npos) args.push_back("nodad");
  return ip(args);
}

::testing::AssertionResult NetNamespace::addPeerAddress(const std::string& device,
                                                        const std::string& local,
                                                        const std::string& peer) const {
  return ip({"addr", "add", local, "peer", peer, "dev", device});
}

::testing::AssertionResult NetNamespace::setLink(const std::string& device, bool up) const {
  return ip({"link", "set", device, up ? "up" : "down"});
}

// Returns an empty text once `fn` has run, or the reason why the namespace could not be entered,
// in which case `fn` has not run. The join makes it fine for `fn` to capture the caller's locals
// by reference. An exception must not leave `fn`: on this thread it would end the whole test
// program.
std::string NetNamespace::runInside(const std::function<void()>& fn) const {
  std::string error;
  // A thread of its own enters the namespace and ends there, so no thread of the test ever
  // has to find its way back.
  std::thread inside([&] {
    const std::string path = "/run/netns/" + name_;
    UniqueFd nsFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!nsFd.valid()) {
      error = errnoText(("open " + path).c_str(), errno);
      return;
    }
    // Moves the calling thread alone; the other threads of the test stay in their own namespace.
    if (::setns(nsFd.get(), CLONE_NEWNET) != 0) {
      error = errnoText("setns", errno);
      return;
    }
    fn();
  });
  inside.join();
  return error;
}

// The listener is made inside the namespace and stays tied to it, so the caller can accept on it
// from an ordinary thread.
std::expected<UniqueFd, std::string> NetNamespace::listenTcp(const std::string& ipv4,
                                                             std::uint16_t port) const {
  UniqueFd listener;
  std::string failure;
  const std::string entered = runInside([&] {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) {
      failure = "not an IPv4 address: " + ipv4;
      return;
    }
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      failure = errnoText("socket", errno);
      return;
    }
    // Lets a port be bound again while connections of an earlier listener are still in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      failure = errnoText(("bind " + ipv4 + ":" + std::to_string(port)).c_str(), errno);
      return;
    }
    if (::listen(fd.get(), 64) != 0) {
      failure = errnoText("listen", errno);
      return;
    }
    listener = std::move(fd);
  });
  // Two separate failures: `entered` says that the namespace could not be entered, `failure` that
  // a step within it went wrong. When both are empty, `listener` has been set.
  if (!entered.empty()) return std::unexpected(entered);
  if (!failure.empty()) return std::unexpected(failure);
  return listener;
}

// Makes a real connection and closes it at once without sending, so the server sees an empty
// client. The connect also counts as an active open in the namespace, so a test that compares
// tcpActiveOpens() readings must take its first one after this. A bad address or an unreachable
// namespace gives false, like a refusal.
bool NetNamespace::tcpAccepts(const std::string& ipv4, std::uint16_t port) const {
  bool accepted = false;
  runInside([&] {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) return;
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    accepted = fd.valid() &&
               ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  });
  return accepted;
}

std::expected<std::uint64_t, std::string> NetNamespace::tcpActiveOpens() const {
  // Set in advance and cleared only when the counter is found, so an unreadable file and an absent
  // column both end as this error.
  std::string failure = "no ActiveOpens counter in /proc/net/snmp";
  std::uint64_t count = 0;
  const std::string entered = runInside([&] {
    // The thread's own view of /proc/net is that of the namespace it is in.
    std::ifstream snmp("/proc/thread-self/net/snmp");
    std::vector<std::string> header;
    for (std::string line; std::getline(snmp, line);) {
      if (!line.starts_with("Tcp:")) continue;
      std::istringstream fields(line.substr(4));
      std::vector<std::string> values;
      for (std::string field; fields >> field;) values.push_back(field);
      // The file has two "Tcp:" lines, first the column names and then the values. The names are
      // kept from the first and the value is picked by position, so the code does not depend on a
      // fixed column number.
      if (header.empty()) {
        header = values;
        continue;
      }
      for (std::size_t i = 0; i < header.size() && i < values.size(); ++i) {
        if (header[i] == "ActiveOpens") {
          count = std::stoull(values[i]);
          failure.clear();
        }
      }
      return;
    }
  });
  if (!entered.empty()) return std::unexpected(entered);
  if (!failure.empty()) return std::unexpected(failure);
  return count;
}

std::vector<std::string> NetNamespace::execCommand(std::vector<std::string> argv) const {
  // ip replaces itself with the program it is told to run, so the PID that Process holds becomes
  // that of the program and signals reach it directly.
  argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
  return argv;
}

// ---- Process --------------------------------------------------------------------------------

std::expected<std::unique_ptr<Process>, std::string> Process::start(
    const std::vector<std::string>& argv, const EnvChanges& env, const NetNamespace* ns,
    bool ownProcessGroup, const StandardStreams& streams) {
  if (argv.empty()) return std::unexpected("no program to start");
  std::vector<std::string> command = argv;
  // Looked up here because posix_spawn does not search PATH. Doing it before the namespace
  // wrapping also reports a missing program by name, where otherwise ip would start well and then
  // fail.
  command[0] = findProgram(argv[0]);
  if (command[0].empty()) return std::unexpected("program not found: " + argv[0]);
  std::vector<std::string> args = ns != nullptr ? ns->execCommand(command) : command;
  if (ns != nullptr) args[0] = findProgram("ip");
  std::vector<std::string> envTexts = environmentWith(env);
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(envTexts);

  int outPipe[2];
  int errPipe[2];
  // O_CLOEXEC keeps these ends out of children that other threads start meanwhile; a stray copy of
  // a write end would hold back the end of the stream. The copies made by dup2 in the child do not
  // carry the flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return std::unexpected(errnoText("pipe2", errno));
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return std::unexpected(errnoText("pipe2", errno));
  UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.valid()) return std::unexpected(errnoText("eventfd", errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A stream that is not the default leaves its pipe unused: the reader sees its end at once.
  const int defaults[3] = {-1, outWrite.get(), errWrite.get()};
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    const StandardStream& stream = streams[static_cast<std::size_t>(fd)];
    if (stream.kind == StandardStream::Kind::kClosed) {
      posix_spawn_file_actions_addclose(&actions, fd);
    } else if (stream.kind == StandardStream::Kind::kGiven) {
      // The child gets a duplicate; `stream.fd` stays with the caller, who may close it once
      // start() has returned.
      posix_spawn_file_actions_adddup2(&actions, stream.fd, fd);
    } else if (fd == STDIN_FILENO) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, defaults[fd], fd);
    }
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (ownProcessGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group under its own PID, so signals sent to the
    // test's group do not reach it.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(errnoText(("spawn " + joined(args)).c_str(), spawned));
  // The parent's copies of the write ends must go, or the readers would not see an end of stream
  // when the child exits.
  outWrite.reset();
  errWrite.reset();

  std::unique_ptr<Process> process(new Process());
  process->pid_ = pid;
  process->wake_ = std::move(wake);
  // The order has to match the values of Stream, by which text(), lines() and the waits index
  // outputs_.
  process->outputs_[0].fd = std::move(outRead);
  process->outputs_[1].fd = std::move(errRead);
  Process* self = process.get();
  // Threads start last, when the fields they use are set. They hold the plain pointer, which stays
  // valid when the unique_ptr is moved to the caller, since the object itself does not move.
  for (Output& out : process->outputs_) {
    out.reader = std::thread([self, &out] { self->readLoop(out); });
  }
  process->waiter_ = std::thread([self] { self->waitLoop(); });
  return process;
}

Process::~Process() {
  {
    std::lock_guard lock(mutex_);
    // Under the lock, exited_ being false means the process has not been reaped, so the PID is
    // still its own.
    if (!exited_) ::kill(pid_, SIGKILL);
  }
  waiter_.join();
  // Anything the process left running may still hold the pipes open; the readers stop anyway.
  const std::uint64_t one = 1;
  // The eventfd is not read by anyone, so it stays readable and one write wakes both readers.
  [[maybe_unused]] const ssize_t woken = ::write(wake_.get(), &one, sizeof one);
  for (Output& out : outputs_) out.reader.join();
}

void Process::readLoop(Output& out) {
  char buffer[4096];
  while (true) {
    pollfd fds[2] = {{.fd = out.fd.get(), .events = POLLIN, .revents = 0},
                     {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The output is tested before the wake-up, so bytes still in the pipe are read even after the
    // destructor has asked for the end. A closed pipe sets revents as well and leads to the read
    // below, which then returns 0.
    if (fds[0].revents == 0) break;  // woken: the process is gone
    const ssize_t n = ::read(out.fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const auto at = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    out.bytes.append(buffer, static_cast<std::size_t>(n));
    // Cuts the new bytes into lines: "ab\ncd" yields "ab" and leaves lineStart at 3; a following
    // "e\n" completes "cde", stamped with the time of that second read. Text after the last
    // newline shows up in text() but not in lines().
    for (std::size_t end; (end = out.bytes.find('\n', out.lineStart)) != std::string::npos;) {
      out.lines.push_back(Line{out.bytes.substr(out.lineStart, end - out.lineStart), at});
      out.lineStart = end + 1;
    }
    changed_.notify_all();
  }
  // Reached on end of stream, error and wake-up alike, so threads waiting on this stream are
  // released without sitting out their time limits.
  std::lock_guard lock(mutex_);
  out.ended = true;
  changed_.notify_all();
}

void Process::waitLoop() {
  siginfo_t info{};
  // Waits without reaping: until the process is reaped below, its PID cannot be reused, so
  // signal() never reaches another process.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  // Held from before the reaping until exited_ is set. signal() and the destructor therefore find
  // either a PID that is still taken or exited_ true. The waitpid below does not block for long,
  // as the process has already ended.
  std::lock_guard lock(mutex_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  exited_ = true;
  changed_.notify_all();
}

// False once the exit has been recorded. A process that has ended but is not reaped yet still
// takes the signal without effect, so true does not prove that it was running.
bool Process::signal(int sig) {
  std::lock_guard lock(mutex_);
  if (exited_) return false;
  return ::kill(pid_, sig) == 0;
}

// Gives the raw wait status, to be taken apart with WIFEXITED and its kin. On a time-out the
// process keeps running and the call can be repeated. An exit does not mean that the output is
// complete; waitForEnd() tells that.
std::optional<int> Process::waitExit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return exited_; })) return std::nullopt;
  return status_;
}

bool Process::exited() const {
  std::lock_guard lock(mutex_);
  return exited_;
}

// Finds the first complete line at index `from` or later that contains `text`. Passing the present
// size of lines() as `from` skips what has been printed before.
std::optional<Process::Line> Process::waitForLine(Stream stream, std::string_view text,
                                                  std::chrono::milliseconds timeout,
                                                  std::size_t from) {
  const Output& out = outputs_[static_cast<int>(stream)];
  std::optional<Line> found;
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < out.lines.size(); ++i) {
      if (out.lines[i].text.find(text) != std::string::npos) {
        found = out.lines[i];
        return true;
      }
    }
    // Checked after the search, so a match among the last lines still counts; once the stream has
    // ended, no further line can come and the wait is over early.
    return out.ended;
  });
  return found;
}

std::vector<Process::Line> Process::lines(Stream stream) const {
  std::lock_guard lock(mutex_);
  return outputs_[static_cast<int>(stream)].lines;
}

std::string Process::text(Stream stream) const {
  std::lock_guard lock(mutex_);
  return outputs_[static_cast<int>(stream)].bytes;
}

// The end comes when the last holder of the pipe's write end closes it, so a child left behind by
// the process can delay it past the exit.
bool Process::waitForEnd(Stream stream, std::chrono::milliseconds timeout) {
  const Output& out = outputs_[static_cast<int>(stream)];
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return out.ended; });
}

// ---- The daemon and its brokers -------------------------------------------------------------

std::vector<IpArgs> vethUp(const std::string& end, const std::string& peer) {
  // Builds the argument lists and runs nothing. Both ends are set up because a veth has no carrier
  // while its peer is down.
  return {{"link", "add", end, "type", "veth", "peer", "name", peer},
          {"link", "set", end, "up"},
          {"link", "set", peer, "up"}};
}

std::vector<IpArgs> operator+(std::vector<IpArgs> a, const std::vector<IpArgs>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

EnvChanges daemonEnvironment(std::optional<std::string> hostname, const EnvChanges& extra) {
  // The named variables are unset so that settings in the shell that runs the tests do not reach
  // the daemon. `extra` goes in last, and environmentWith() lets the last entry for a name win.
  EnvChanges env{{"OSTREL_HOSTNAME", std::move(hostname)},
                 {"all_proxy", std::nullopt},
                 {"ALL_PROXY", std::nullopt},
                 {"NO_PROXY", std::nullopt},
                 {"no_proxy", std::nullopt},
                 {"OSTREL_BROKER", std::nullopt},
                 {"OSTREL_USERNAME", std::nullopt},
                 {"OSTREL_PASSWORD", std::nullopt},
                 {"CREDENTIALS_DIRECTORY", std::nullopt},
                 {"OSTREL_TLS_CA", std::nullopt},
                 {"OSTREL_TLS_CERT", std::nullopt},
                 {"OSTREL_TLS_KEY", std::nullopt},
                 {"OSTREL_REPORT_ON_CHANGE", std::nullopt},
                 {"OSTREL_INTERFACE", std::nullopt},
                 {"OSTREL_TOPIC", std::nullopt},
                 {"OSTREL_STATUS_TOPIC", std::nullopt},
                 {"OSTREL_IPV6_TOPIC", std::nullopt},
                 {"OSTREL_HA_DISCOVERY", std::nullopt},
                 {"OSTREL_LOG_SESSION", std::nullopt},
                 {"OSTREL_RECONNECT_JITTER", std::nullopt},
                 {"OSTREL_IPV6_TOPIC", std::nullopt}};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

EnvChanges preloading(const std::string& library) {
  // AddressSanitizer refuses to start when another library is loaded ahead of its runtime, unless
  // this check is off. It is appended because later options win: "detect_leaks=0" becomes
  // "detect_leaks=0:verify_asan_link_order=0".
  std::string asan = "verify_asan_link_order=0";
  if (const char* own = std::getenv("ASAN_OPTIONS")) asan = std::string(own) + ":" + asan;
  return {{"LD_PRELOAD", library}, {"ASAN_OPTIONS", asan}};
}

std::optional<LogLine> splitLogLine(std::string_view line) {
  // A 'd' stands for a digit and other characters for themselves. Of the 20 characters the first
  // 19 become the time and the last, a blank, is dropped. Only the shape is checked, so "99:99:99"
  // passes as a time of day.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return std::nullopt;
  }
  return LogLine{std::string(line.substr(0, kShape.size() - 1)),
                 std::string(line.substr(kShape.size()))};
}

std::expected<std::string, std::string> loopbackListenAddress(std::string_view brokerHost) {
  if (brokerHost == "localhost") return "127.0.0.1";
  const std::string host(brokerHost);
  in_addr addr{};
  if (::inet_pton(AF_INET, host.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127) {
    return host;
  }
  return std::unexpected("the daemon was built for the broker host \"" + host +
                         "\", which a test namespace cannot serve; build with "
                         "-DOSTREL_BROKER_HOST=localhost to run this test");
}

std::expected<std::unique_ptr<FakeBroker>, std::string> startFakeBroker(const NetNamespace& ns,
                                                                        FakeBroker::Handler handler,
                                                                        const std::string& ipv4,
                                                                        std::uint16_t port) {
  // Only the listening socket is made inside the namespace; the broker's threads run outside it
  // and work through that socket.
  auto listener = ns.listenTcp(ipv4, port);
  if (!listener) return std::unexpected(listener.error());
  return std::make_unique<FakeBroker>(std::move(handler), std::move(*listener));
}

std::expected<std::unique_ptr<Mosquitto>, std::string> Mosquitto::start(
    const NetNamespace& ns, const std::string& ipv4, const std::optional<MosquittoUser>& user,
    const std::optional<MosquittoTls>& tls) {
  // Created before its files, so that each failure below cleans up through the destructor. dir_ is
  // set only after mkdtemp has succeeded, and the destructor removes nothing while it is empty.
  std::unique_ptr<Mosquitto> broker(new Mosquitto(ns, ipv4));
  char dir[] = "/tmp/ostrel-mosquitto-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return std::unexpected(errnoText("mkdtemp", errno));
  broker->dir_ = dir;
  {
    std::ofstream config(broker->dir_ + "/mosquitto.conf");
    // Without persistence the broker keeps its state in memory, so restart() brings it back with
    // no retained messages. The log must go to stderr, where launch() looks for the start-up line.
    config << "listener 1883 " << ipv4 << "\n"
           << "persistence false\n"
           << "log_dest stderr\n";
    if (user) {
      config << "allow_anonymous false\n"
             << "password_file " << broker->dir_ << "/passwords\n"
             << "acl_file " << broker->dir_ << "/acl\n";
      std::ofstream acl(broker->dir_ + "/acl");
      // A given ACL text replaces the default rule entirely. The default grants the user one
      // topic, and mosquitto then denies the topics that the file does not mention.
      if (!user->acl.empty()) {
        acl << user->acl;
      } else {
        acl << "user " << user->name << "\ntopic readwrite " << user->topic << "\n";
      }
    } else {
      config << "allow_anonymous true\n";
    }
    if (tls) {
      // A second listener beside the plain one on 1883. The certificate options apply to the
      // listener named last, so they have to follow this line.
      config << "listener " << tls->port << " " << ipv4 << "\n"
             << "certfile " << tls->identity.cert << "\n"
             << "keyfile " << tls->identity.key << "\n";
      if (!tls->clientCa.empty()) {
        config << "cafile " << tls->clientCa << "\n"
               << "require_certificate true\n";
      }
    }
    if (!config) return std::unexpected("cannot write the mosquitto configuration");
  }
  if (user) {
    const auto made = runCommand(
        {"mosquitto_passwd", "-c", "-b", broker->dir_ + "/passwords", user->name, user->password});
    if (!made.succeeded()) return std::unexpected("mosquitto_passwd: " + made.output);
    // mosquitto reads its files as the user it runs as.
    std::filesystem::permissions(broker->dir_, std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    // mkdtemp makes the directory mode 0700; with 0701 another user can open a file by name but
    // not list the directory. The files in turn gain read permission for others.
    for (const char* file : {"/passwords", "/acl", "/mosquitto.conf"}) {
      std::filesystem::permissions(broker->dir_ + file, std::filesystem::perms::others_read,
                                   std::filesystem::perm_options::add);
    }
  }
  if (std::string error = broker->launch(); !error.empty()) return std::unexpected(error);
  return broker;
}

Mosquitto::~Mosquitto() {
  // The broker is killed and reaped before its files are removed.
  process_.reset();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// Shared by start() and restart(): returns an empty text on success, else the reason. The
// configuration must already be on disk.
std::string Mosquitto::launch() {
  // In a group of its own, so that a test can keep it stopped (see Process::start).
  auto started = Process::start({"mosquitto", "-c", dir_ + "/mosquitto.conf"}, {}, &ns_, true);
  if (!started) return started.error();
  process_ = std::move(*started);
  // mosquitto says "running" once its listeners are open.
  if (!process_->waitForLine(Process::Stream::kStderr, " running", std::chrono::seconds(10))) {
    return "mosquitto did not come up: " + process_->text(Process::Stream::kStderr);
  }
  if (!ns_.tcpAccepts(ipv4_, 1883)) return "mosquitto does not accept on " + ipv4_ + ":1883";
  return {};
}

std::string RealBroker::restart() {
  if (process_) process_->signal(SIGKILL);
  // Waits in the destructor until the old process is reaped, so its listening port is free when
  // launch() binds it again. SIGKILL works on a stopped process too.
  process_.reset();
  return launch();
}

std::string Mosquitto::connectedText(std::string_view id) const {
  // The blank and the parenthesis bound the id: " as pi (" does not match a client called "pi2".
  return " as " + std::string(id) + " (";
}

std::string_view brokerName(BrokerKind kind) {
  return kind == BrokerKind::kAedes ? "aedes" : "mosquitto";
}

std::expected<std::string, std::string> readRetained(
    const NetNamespace& ns, const std::string& topic, const std::string& ipv4,
    const std::optional<std::pair<std::string, std::string>>& login,
    const std::vector<std::string>& options) {
  // -C 1 ends after one message and -W 10 gives up after 10 s with a non-zero status. The 15 s
  // wait below is longer on purpose, so a missing message is reported by mosquitto_sub itself. -v
  // puts the topic and a blank before the payload.
  std::vector<std::string> argv{
      "mosquitto_sub", "-h", ipv4, "-t", topic, "-v", "-C", "1", "-W", "10"};
  if (login) argv.insert(argv.end(), {"-u", login->first, "-P", login->second});
  argv.insert(argv.end(), options.begin(), options.end());
  auto sub = Process::start(argv, {}, &ns);
  if (!sub) return std::unexpected(sub.error());
  Process& process = **sub;
  const auto status = process.waitExit(std::chrono::seconds(15));
  process.waitForEnd(Process::Stream::kStdout, std::chrono::seconds(5));
  std::string out = process.text(Process::Stream::kStdout);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return std::unexpected("mosquitto_sub -t " + topic + ": " +
                           (status ? statusText(*status) : std::string("still running")) + ": " +
                           process.text(Process::Stream::kStderr) + out);
  }
  // Takes off the one newline that mosquitto_sub adds; newlines at the end of the payload itself
  // stay.
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

// ---- TcpTap ---------------------------------------------------------------------------------

std::expected<std::unique_ptr<TcpTap>, std::string> TcpTap::start(const NetNamespace& ns,
                                                                  std::uint16_t port) {
  std::unique_ptr<TcpTap> tap(new TcpTap());
  tap->port_ = port;
  std::string failure;
  const std::string entered = ns.runInside([&] {
    // SOCK_DGRAM strips the link header, so a packet starts with its IP header, as readLoop()
    // expects.
    UniqueFd fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL)));
    if (!fd.valid()) {
      failure = errnoText("packet socket", errno);
      return;
    }
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    // Interface indexes belong to a namespace, so the lookup has to run in here as well.
    addr.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      failure = errnoText("bind packet socket to lo", errno);
      return;
    }
    tap->socket_ = std::move(fd);
  });
  if (!entered.empty()) return std::unexpected(entered);
  if (!failure.empty()) return std::unexpected(failure);
  tap->wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!tap->wake_.valid()) return std::unexpected(errnoText("eventfd", errno));
  TcpTap* self = tap.get();
  tap->reader_ = std::thread([self] { self->readLoop(); });
  return tap;
}

TcpTap::~TcpTap() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t woken = ::write(wake_.get(), &one, sizeof one);
  reader_.join();
}

void TcpTap::readLoop() {
  std::uint8_t packet[65536];
  while (true) {
    pollfd fds[2] = {{.fd = socket_.get(), .events = POLLIN, .revents = 0},
                     {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake-up comes first here, unlike in Process::readLoop(): packets still queued when the
    // tap is destroyed are dropped.
    if (fds[1].revents != 0 || fds[0].revents == 0) return;
    sockaddr_ll from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(socket_.get(), packet, sizeof packet, 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    const auto at = std::chrono::steady_clock::now();
    // Loopback shows every packet twice, going out and coming in: the incoming copy is kept.
    if (from.sll_pkttype == PACKET_OUTGOING || from.sll_protocol != htons(ETH_P_IP)) continue;
    const auto size = static_cast<std::size_t>(n);
    if (size < 20 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_TCP) continue;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. The total length is
    // big-endian, so 0x00 0x3c means 60, and it is capped at what was read.
    const std::size_t ipHeader = (packet[0] & 0x0fu) * 4u;
    const std::size_t total = std::min<std::size_t>(size, (packet[2] << 8) | packet[3]);
    if (total < ipHeader + 20) continue;
    const std::uint8_t* tcp = packet + ipHeader;
    Segment segment;
    segment.at = at;
    segment.sourcePort = static_cast<std::uint16_t>((tcp[0] << 8) | tcp[1]);
    segment.destinationPort = static_cast<std::uint16_t>((tcp[2] << 8) | tcp[3]);
    segment.flags = tcp[13];
    // The high four bits count words again: 0x80 gives 32 bytes, options included. With a 20-byte
    // IP header and a total of 60, the payload is the last 8 bytes; with a total of 52 it stays
    // empty, and the segment is still kept for its flags.
    const std::size_t tcpHeader = (tcp[12] >> 4) * 4u;
    if (segment.sourcePort != port_ && segment.destinationPort != port_) continue;
    if (ipHeader + tcpHeader < total) {
      segment.payload.assign(packet + ipHeader + tcpHeader, packet + total);
    }
    std::lock_guard lock(mutex_);
    segments_.push_back(std::move(segment));
    changed_.notify_all();
  }
}

std::vector<TcpTap::Segment> TcpTap::segments() const {
  std::lock_guard lock(mutex_);
  return segments_;
}

// Returns an index into segments(), so a caller can continue the search from the one after it.
// `match` runs with the lock held and must not call segments() or waitFor() on the same tap.
std::optional<std::size_t> TcpTap::waitFor(const std::function<bool(const Segment&)>& match,
                                           std::chrono::milliseconds timeout, std::size_t from) {
  std::optional<std::size_t> found;
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < segments_.size(); ++i) {
      if (match(segments_[i])) {
        found = i;
        return true;
      }
    }
    return false;
  });
  return found;
}

// ---- NamespaceTest --------------------------------------------------------------------------

void NamespaceTest::SetUp() {
  if (const std::string reason = namespaceUnavailableReason(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  auto created = NetNamespace::create();
  if (!created) GTEST_SKIP() << "cannot create a network namespace: " << created.error();
  ns_ = std::move(*created);
}

// ---- DaemonHostFixture ---------------------------------------------------------------------

void DaemonHostFixture::SetUp() {
  NamespaceTest::SetUp();
  // GTEST_SKIP in the base SetUp() returns from that function alone; without this test the set-up
  // would go on with no namespace.
  if (IsSkipped()) return;
  auto listen = loopbackListenAddress(brokerHost_);
  if (!listen) GTEST_SKIP() << listen.error();
  listen_ = *listen;
  if (!host_.address.empty()) {
    // A failed ASSERT likewise leaves only prepareHost(), so the failure has to be passed on here
    // before a broker is started.
    ASSERT_NO_FATAL_FAILURE(prepareHost(host_.address));
  }
  if (host_.mosquitto) startMosquitto();
}

void DaemonHostFixture::prepareHost(std::string_view cidr) {
  ASSERT_TRUE(ns().addVethPair("eth0", "peer0"));
  ASSERT_TRUE(ns().addAddress("eth0", std::string(cidr)));
  ASSERT_TRUE(ns().setLink("eth0", true));
  ASSERT_TRUE(ns().setLink("peer0", true));
}

void DaemonHostFixture::startMosquitto() {
  if (auto reason = mosquittoUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  auto broker = Mosquitto::start(ns(), listen_);
  ASSERT_TRUE(broker) << broker.error();
  mosquitto_ = std::move(*broker);
}

void DaemonHostFixture::startBroker(BrokerKind kind) {
  if (kind == BrokerKind::kMosquitto) {
    startMosquitto();
    // broker_ does not own anything; mosquitto_ or aedes_ does. When startMosquitto() skipped and
    // no broker was there before, this is null.
    broker_ = mosquitto_.get();
    return;
  }
  if (auto reason = aedesUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  auto broker = Aedes::start(ns(), listen_);
  ASSERT_TRUE(broker) << broker.error();
  aedes_ = std::move(*broker);
  broker_ = aedes_.get();
}

void DaemonHostFixture::startFake(FakeBroker::Handler handler) {
  auto broker = startFakeBroker(ns(), std::move(handler), listen_);
  ASSERT_TRUE(broker) << broker.error();
  fake_ = std::move(*broker);
}

void DaemonHostFixture::startDaemon(std::optional<std::string> hostname, const EnvChanges& extra,
                                    const StandardStreams& streams,
                                    const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{binary_};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto daemon =
      Process::start(argv, daemonEnvironment(std::move(hostname), extra), &ns(), false, streams);
  ASSERT_TRUE(daemon) << daemon.error();
  daemon_ = std::move(*daemon);
}

std::string DaemonHostFixture::daemonLog() const {
  return daemon_->text(Process::Stream::kStderr);
}

// Compares line endings, so the time in front is free. No lines at all pass as well, and the
// daemon must still be running.
void DaemonHostFixture::expectOnlyReportLines(const std::string& address) const {
  for (const auto& line : daemon_->lines(Process::Stream::kStderr)) {
    EXPECT_TRUE(line.text.ends_with(" Publishing IP") ||
                line.text.ends_with(" Published IP address: " + address))
        << line.text;
  }
  EXPECT_FALSE(daemon_->exited());
}

// Hands the line back through a parameter because the ASSERT macros need a function that returns
// void.
void DaemonHostFixture::awaitFatalExit(std::chrono::milliseconds within, std::string& line) {
  const auto status = daemon_->waitExit(within);
  ASSERT_TRUE(status) << "still running after " << within.count() << " ms; stderr:\n"
                      << daemonLog();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
  // Without this wait the count below could miss a line that the reader thread has not taken in
  // yet.
  ASSERT_TRUE(daemon_->waitForEnd(Process::Stream::kStderr, std::chrono::seconds(5)));
  const auto lines = daemon_->lines(Process::Stream::kStderr);
  ASSERT_EQ(lines.size(), 1u) << daemonLog();
  line = lines[0].text;
}

void expectPingLossTimes(std::string_view label,
                         std::chrono::steady_clock::duration pingAfterConnect,
                         std::chrono::steady_clock::duration attemptAfterPing) {
  const double ping = std::chrono::duration<double>(pingAfterConnect).count();
  const double attempt = std::chrono::duration<double>(attemptAfterPing).count();
  // Printed on success too, so the measured times can be seen. The label is a view without a
  // terminating null, hence the explicit length.
  std::printf(
      "%.*s: PINGREQ %.3f s after the connection; new connection attempt %.3f s after the "
      "PINGREQ\n",
      static_cast<int>(label.size()), label.data(), ping, attempt);
  EXPECT_GE(ping, 29.0);
  EXPECT_LE(ping, 36.0);
  EXPECT_GE(attempt, 9.5);
  EXPECT_LE(attempt, 16.0);
}

}  // namespace ostrel::testing
