// The floor: the least one report can cost on this machine.
//
// A report cannot avoid these system calls: the two rtnetlink dumps (addresses, then
// interfaces; a socket, one request, the replies up to NLMSG_DONE, a close, each), one send
// of the PUBLISH on a connection that is already open, and the two log writes. This program
// does exactly those, and the one sleep that spaces reports on a grid, in a loop, and
// nothing else: no threads, no allocation, no checks beyond finding the address. Every
// system call goes through syscall(2) by number; nothing of the C or C++ library runs in the
// loop. It is linked statically, so what it maps is the least a process can map.
//
//   floor COUNT PERIOD_US WARMUP TOPIC
//
// connects to 127.0.0.1:1883 (CONNECT without keep-alive, so the broker never expects a
// ping), runs WARMUP reports and then COUNT measured ones, one every PERIOD_US microseconds,
// writes its log lines to standard error and, on standard output, one line of figures read
// from /proc/self over the measured reports:
//
//   reports=N cpu_ns=T utime_ticks=U stime_ticks=S switches=C vmrss_kib=R pss_kib=P
//
//   floor idle TOPIC
//
// is the idle floor: the least an idle session can cost. It keeps a session with keep-alive
// 30 s and wakes only for what that asks for: a report at once and then at every 60 s tick,
// a PINGREQ when 30 s have passed since the last packet sent or received (judged on a 5 s
// grid, as the daemon judges it), and the PINGRESP. One thread, one poll with the time of the
// next of these, and their system calls alone; it runs until it is killed, and bench/run.sh
// reads its figures from /proc as it reads the daemon's.
//
//   floor idle-tls TOPIC CAFILE          (ostrel_floor_tls)
//
// is the TLS idle floor, the same idle session over one TLS 1.3 connection to
// localhost:8883, the broker verified against the CA in CAFILE: the least an idle session
// over TLS can cost. The same source built with OSTREL_FLOOR_TLS and linked to the system's
// shared OpenSSL, as a TLS reporter is (so not static: see bench/CMakeLists.txt); OpenSSL does
// the handshake, and then only the records of the reports, the pings and the PINGRESPs (one
// SSL_write per packet sent, one SSL_read per packet received), with OpenSSL's own settings
// and no configuration file read.

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#ifndef OSTREL_FLOOR_TLS
#define OSTREL_FLOOR_TLS 0
#endif
#if OSTREL_FLOOR_TLS
#include <openssl/ssl.h>
#include <signal.h>
#endif

namespace {

// ---- System calls by number -----------------------------------------------------------------

long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  return ::syscall(number, a, b, c, d, e, f);
}

long sysWrite(int fd, const void* data, std::size_t size) {
  return sys(SYS_write, fd, reinterpret_cast<long>(data), static_cast<long>(size));
}

[[noreturn]] void fail(const char* what) {
  std::size_t length = 0;
  while (what[length] != '\0') ++length;
  sysWrite(STDERR_FILENO, "floor: ", 7);
  sysWrite(STDERR_FILENO, what, length);
  sysWrite(STDERR_FILENO, "\n", 1);
  sys(SYS_exit_group, 1);
  __builtin_unreachable();
}

// ---- Small text helpers (no library) --------------------------------------------------------

struct Text {
  char data[512];
  std::size_t size = 0;
  void add(const char* s) {
    while (*s != '\0' && size < sizeof data) data[size++] = *s++;
  }
  void add(std::uint64_t value) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0 && size < sizeof data) data[size++] = digits[--n];
  }
};

std::uint64_t parseNumber(const char* s) {
  std::uint64_t value = 0;
  while (*s >= '0' && *s <= '9') value = value * 10 + static_cast<std::uint64_t>(*s++ - '0');
  return value;
}

bool startsWith(const char* s, const char* prefix) {
  while (*prefix != '\0') {
    if (*s++ != *prefix++) return false;
  }
  return true;
}

// Reads a whole small file of /proc into `buffer`, NUL-terminated; its length.
std::size_t readProc(const char* path, char* buffer, std::size_t size) {
  const long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open a file of /proc/self");
  std::size_t used = 0;
  for (;;) {
    const long got = sys(SYS_read, fd, reinterpret_cast<long>(buffer + used),
                         static_cast<long>(size - 1 - used));
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
  }
  sys(SYS_close, fd);
  buffer[used] = '\0';
  return used;
}

// The value after the line that starts with `key` in a "Key:   value" file.
std::uint64_t procField(const char* text, const char* key) {
  for (const char* line = text; *line != '\0';) {
    if (startsWith(line, key)) {
      const char* value = line;
      while (*value != '\0' && (*value < '0' || *value > '9')) ++value;
      return parseNumber(value);
    }
    while (*line != '\0' && *line != '\n') ++line;
    if (*line == '\n') ++line;
  }
  return 0;
}

struct CpuFigures {
  std::uint64_t runtimeNs = 0;  // schedstat: time on a CPU
  std::uint64_t utime = 0;      // stat: user and system time in clock ticks
  std::uint64_t stime = 0;
  std::uint64_t switches = 0;  // voluntary and involuntary context switches
};

// The process has one thread, so its own task's files are the whole process.
CpuFigures readCpu() {
  static char buffer[4096];
  CpuFigures figures;
  readProc("/proc/self/schedstat", buffer, sizeof buffer);
  figures.runtimeNs = parseNumber(buffer);
  readProc("/proc/self/stat", buffer, sizeof buffer);
  // Fields 14 and 15 (utime, stime) follow the command name, which is in parentheses.
  const char* p = buffer;
  for (const char* q = buffer; *q != '\0'; ++q) {
    if (*q == ')') p = q;
  }
  int field = 2;
  for (; *p != '\0' && field < 14; ++p) {
    if (*p == ' ') ++field;
  }
  figures.utime = parseNumber(p);
  while (*p != '\0' && *p != ' ') ++p;
  figures.stime = parseNumber(p + 1);
  readProc("/proc/self/status", buffer, sizeof buffer);
  figures.switches = procField(buffer, "voluntary_ctxt_switches") +
                     procField(buffer, "nonvoluntary_ctxt_switches");
  return figures;
}

// ---- The broker connection ------------------------------------------------------------------

#if OSTREL_FLOOR_TLS
// The broker connection's TLS, once its handshake is done (the TLS idle floor alone).
SSL* gTls = nullptr;

// TLS 1.3 over the connected socket `fd`, the broker verified for localhost against `caFile`.
void startTls(int fd, const char* caFile) {
  // OpenSSL's socket writes use write(2): a broker gone fails the write, as send's
  // MSG_NOSIGNAL would have it, instead of raising SIGPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigprocmask(SIG_BLOCK, &pipe, nullptr);
  if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) fail("OpenSSL");
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) fail("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx, caFile, nullptr) != 1) fail("cannot read the CA file");
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_set1_host(ssl, "localhost") != 1 ||
      SSL_set_tlsext_host_name(ssl, "localhost") != 1) {
    fail("SSL_new");
  }
  if (SSL_connect(ssl) != 1) fail("TLS handshake with localhost:8883 failed");
  gTls = ssl;  // kept, with its context, as long as the process runs
}
#endif

void sendAll(int fd, const std::uint8_t* data, std::size_t size) {
#if OSTREL_FLOOR_TLS
  if (gTls != nullptr) {
    std::size_t written = 0;
    if (SSL_write_ex(gTls, data, size, &written) != 1 || written != size) {
      fail("send to the broker failed");
    }
    return;
  }
#endif
  if (sys(SYS_sendto, fd, reinterpret_cast<long>(data), static_cast<long>(size), MSG_NOSIGNAL, 0,
          0) != static_cast<long>(size)) {
    fail("send to the broker failed");
  }
}

// What the broker has sent, at most `size` bytes; 0 when it has closed the connection.
long receive(int fd, std::uint8_t* bytes, std::size_t size) {
#if OSTREL_FLOOR_TLS
  if (gTls != nullptr) {
    std::size_t got = 0;
    return SSL_read_ex(gTls, bytes, size, &got) == 1 ? static_cast<long>(got) : 0;
  }
#endif
  return sys(SYS_recvfrom, fd, reinterpret_cast<long>(bytes), static_cast<long>(size), 0, 0, 0);
}

// Connects with the client identifier `clientId` (18 bytes) and a keep-alive of
// `keepAliveSeconds`: to 127.0.0.1:1883, or with `caFile` (the TLS idle floor) over TLS to
// localhost:8883.
int connectBroker(const char* clientId, std::uint8_t keepAliveSeconds,
                  const char* caFile = nullptr) {
  const std::uint16_t port = caFile != nullptr ? 8883 : 1883;
  const long fd = sys(SYS_socket, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  const int one = 1;
  sys(SYS_setsockopt, fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, reinterpret_cast<long>(&one),
      sizeof one);
  sockaddr_in broker{};
  broker.sin_family = AF_INET;
  broker.sin_port = __builtin_bswap16(port);
  broker.sin_addr.s_addr = __builtin_bswap32(0x7f000001);
  if (sys(SYS_connect, fd, reinterpret_cast<long>(&broker), sizeof broker) != 0) {
    fail(caFile != nullptr ? "cannot connect to 127.0.0.1:8883"
                           : "cannot connect to 127.0.0.1:1883");
  }
#if OSTREL_FLOOR_TLS
  if (caFile != nullptr) startTls(static_cast<int>(fd), caFile);
#endif
  // CONNECT, MQTT 3.1.1, clean session.
  std::uint8_t connect[32] = {0x10, 30, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, keepAliveSeconds,
                              0,    18};
  for (int i = 0; i < 18; ++i) {
    if (clientId[i] == '\0') fail("client identifier too short");
    connect[14 + i] = static_cast<std::uint8_t>(clientId[i]);
  }
  sendAll(static_cast<int>(fd), connect, sizeof connect);
  std::uint8_t connack[4];
  std::size_t got = 0;
  while (got < sizeof connack) {
    const long n = receive(static_cast<int>(fd), connack + got, sizeof connack - got);
    if (n <= 0) fail("no CONNACK");
    got += static_cast<std::size_t>(n);
  }
  if (connack[0] != 0x20 || connack[3] != 0) fail("CONNACK refused");
  return static_cast<int>(fd);
}

// ---- The two dumps --------------------------------------------------------------------------

struct DumpRequest {
  nlmsghdr header;
  ifinfomsg body;  // the larger of the two family headers; the address dump sends 8 bytes
};

std::uint8_t gReply[32768];

// One dump of `type` over a fresh routing socket, up to NLMSG_DONE. For the address dump,
// `address` receives the first IPv4 address outside 127.0.0.0/8 (IFA_LOCAL, else IFA_ADDRESS)
// and the function returns whether there was one.
bool dump(std::uint16_t type, std::uint8_t address[4]) {
  const long fd = sys(SYS_socket, AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) fail("netlink socket");
  DumpRequest request{};
  request.header.nlmsg_len =
      NLMSG_LENGTH(type == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(ifaddrmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sys(SYS_sendto, fd, reinterpret_cast<long>(&request), request.header.nlmsg_len, 0,
          reinterpret_cast<long>(&kernel), sizeof kernel) < 0) {
    fail("netlink send");
  }
  bool found = false;
  for (bool done = false; !done;) {
    const long got = sys(SYS_recvfrom, fd, reinterpret_cast<long>(gReply), sizeof gReply, 0, 0, 0);
    if (got <= 0) fail("netlink receive");
    std::size_t left = static_cast<std::size_t>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(gReply); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (found || message->nlmsg_type != RTM_NEWADDR) continue;
      auto* info = static_cast<ifaddrmsg*>(NLMSG_DATA(message));
      if (info->ifa_family != AF_INET) continue;
      const std::uint8_t* local = nullptr;
      const std::uint8_t* any = nullptr;
      int attributesLeft = static_cast<int>(IFA_PAYLOAD(message));
      for (auto* attribute = IFA_RTA(info); RTA_OK(attribute, attributesLeft);
           attribute = RTA_NEXT(attribute, attributesLeft)) {
        if (RTA_PAYLOAD(attribute) < 4) continue;
        const auto* value = static_cast<const std::uint8_t*>(RTA_DATA(attribute));
        if (attribute->rta_type == IFA_LOCAL) local = value;
        if (attribute->rta_type == IFA_ADDRESS && any == nullptr) any = value;
      }
      const std::uint8_t* chosen = local != nullptr ? local : any;
      if (chosen == nullptr || chosen[0] == 127) continue;
      for (int i = 0; i < 4; ++i) address[i] = chosen[i];
      found = true;
    }
  }
  sys(SYS_close, fd);
  return found;
}

// ---- One report -----------------------------------------------------------------------------

void report(int broker, const char* topic, std::size_t topicLength) {
  static const char kPublishing[] = "Publishing IP\n";
  sysWrite(STDERR_FILENO, kPublishing, sizeof kPublishing - 1);

  std::uint8_t address[4] = {};
  const bool found = dump(RTM_GETADDR, address);
  std::uint8_t unused[4];
  dump(RTM_GETLINK, unused);
  if (!found) fail("no IP address found");

  char text[16];
  std::size_t textLength = 0;
  for (int i = 0; i < 4; ++i) {
    if (i != 0) text[textLength++] = '.';
    const unsigned v = address[i];
    if (v >= 100) text[textLength++] = static_cast<char>('0' + v / 100);
    if (v >= 10) text[textLength++] = static_cast<char>('0' + v / 10 % 10);
    text[textLength++] = static_cast<char>('0' + v % 10);
  }

  // PUBLISH, QoS 0, retained: 0x31, the remaining length (below 128 here), the topic, the text.
  std::uint8_t packet[256];
  std::size_t size = 0;
  packet[size++] = 0x31;
  packet[size++] = static_cast<std::uint8_t>(2 + topicLength + textLength);
  packet[size++] = static_cast<std::uint8_t>(topicLength >> 8);
  packet[size++] = static_cast<std::uint8_t>(topicLength);
  for (std::size_t i = 0; i < topicLength; ++i)
    packet[size++] = static_cast<std::uint8_t>(topic[i]);
  for (std::size_t i = 0; i < textLength; ++i) packet[size++] = static_cast<std::uint8_t>(text[i]);
  sendAll(broker, packet, size);

  char line[64] = "Published IP address: ";
  std::size_t lineLength = 22;
  for (std::size_t i = 0; i < textLength; ++i) line[lineLength++] = text[i];
  line[lineLength++] = '\n';
  sysWrite(STDERR_FILENO, line, lineLength);
}

void sleepUntil(timespec& due, long periodNs) {
  due.tv_nsec += periodNs;
  while (due.tv_nsec >= 1000000000L) {
    due.tv_nsec -= 1000000000L;
    ++due.tv_sec;
  }
  while (sys(SYS_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, reinterpret_cast<long>(&due),
             0) != 0) {
  }
}

// ---- The idle floor -------------------------------------------------------------------------

constexpr std::int64_t kSecond = 1000000000;

std::int64_t monotonicNs() {
  timespec now{};
  sys(SYS_clock_gettime, CLOCK_MONOTONIC, reinterpret_cast<long>(&now));
  return static_cast<std::int64_t>(now.tv_sec) * kSecond + now.tv_nsec;
}

// The first point origin + k * step (k >= 1) later than `after`.
std::int64_t gridAfter(std::int64_t origin, std::int64_t step, std::int64_t after) {
  if (after < origin + step) return origin + step;
  return origin + ((after - origin) / step + 1) * step;
}

[[noreturn]] void idle(const char* topic, std::size_t topicLength, const char* caFile) {
  const int broker =
      connectBroker(caFile != nullptr ? "ostrel-bench-tlsid" : "ostrel-bench-idler", 30, caFile);
  const std::int64_t origin = monotonicNs();
  std::int64_t nextReport = origin;
  std::int64_t lastSent = origin;
  std::int64_t lastReceived = origin;
  std::int64_t lastCheck = origin;
  bool pingOutstanding = false;
  static const std::uint8_t kPingreq[] = {0xc0, 0x00};
  for (;;) {
    const std::int64_t now = monotonicNs();
    if (now >= nextReport) {
      report(broker, topic, topicLength);
      lastSent = monotonicNs();
      nextReport += 60 * kSecond;
    }
    const std::int64_t quiet = lastSent < lastReceived ? lastSent : lastReceived;
    const std::int64_t ping =
        gridAfter(origin, 5 * kSecond,
                  (quiet + 30 * kSecond - 1 > lastCheck) ? quiet + 30 * kSecond - 1 : lastCheck);
    if (!pingOutstanding && now >= ping) {
      sendAll(broker, kPingreq, sizeof kPingreq);
      pingOutstanding = true;
      lastCheck = now;
      lastSent = monotonicNs();
    }
    std::int64_t wake = nextReport;
    if (!pingOutstanding && ping < wake) wake = ping;
    std::int64_t left = wake - monotonicNs();
    if (left < 0) left = 0;
    const timespec timeout{static_cast<time_t>(left / kSecond), static_cast<long>(left % kSecond)};
    pollfd entry{broker, POLLIN, 0};
    if (sys(SYS_ppoll, reinterpret_cast<long>(&entry), 1, reinterpret_cast<long>(&timeout), 0, 0) >
        0) {
      std::uint8_t bytes[64];
      const long got = receive(broker, bytes, sizeof bytes);
      if (got <= 0) fail("the broker closed the connection");
      // Only PINGRESPs come: nothing is subscribed.
      lastReceived = monotonicNs();
      pingOutstanding = false;
    }
  }
}

}  // namespace

bool equal(const char* a, const char* b) {
  return startsWith(a, b) && startsWith(b, a);
}

int main(int argc, char** argv) {
  const bool idleTls = argc == 4 && equal(argv[1], "idle-tls");
  if ((argc == 3 && equal(argv[1], "idle")) || idleTls) {
    if (idleTls && !OSTREL_FLOOR_TLS) fail("idle-tls: this floor is built without TLS");
    std::size_t topicLength = 0;
    while (argv[2][topicLength] != '\0') ++topicLength;
    if (topicLength > 100) fail("topic too long");
    idle(argv[2], topicLength, idleTls ? argv[3] : nullptr);
  }
  if (argc != 5) {
    fail(
        "usage: floor COUNT PERIOD_US WARMUP TOPIC, floor idle TOPIC, or (built with TLS) "
        "floor idle-tls TOPIC CAFILE");
  }
  const std::uint64_t count = parseNumber(argv[1]);
  const long periodNs = static_cast<long>(parseNumber(argv[2])) * 1000;
  const std::uint64_t warmup = parseNumber(argv[3]);
  const char* topic = argv[4];
  std::size_t topicLength = 0;
  while (topic[topicLength] != '\0') ++topicLength;
  if (topicLength > 100) fail("topic too long");

  const int broker = connectBroker("ostrel-bench-floor", 0);
  timespec due{};
  sys(SYS_clock_gettime, CLOCK_MONOTONIC, reinterpret_cast<long>(&due));
  for (std::uint64_t i = 0; i < warmup; ++i) {
    sleepUntil(due, periodNs);
    report(broker, topic, topicLength);
  }
  const CpuFigures before = readCpu();
  for (std::uint64_t i = 0; i < count; ++i) {
    sleepUntil(due, periodNs);
    report(broker, topic, topicLength);
  }
  const CpuFigures after = readCpu();

  static char buffer[4096];
  readProc("/proc/self/status", buffer, sizeof buffer);
  const std::uint64_t rss = procField(buffer, "VmRSS");
  readProc("/proc/self/smaps_rollup", buffer, sizeof buffer);
  const std::uint64_t pss = procField(buffer, "Pss:");

  Text out;
  out.add("reports=");
  out.add(count);
  out.add(" cpu_ns=");
  out.add(after.runtimeNs - before.runtimeNs);
  out.add(" utime_ticks=");
  out.add(after.utime - before.utime);
  out.add(" stime_ticks=");
  out.add(after.stime - before.stime);
  out.add(" switches=");
  out.add(after.switches - before.switches);
  out.add(" vmrss_kib=");
  out.add(rss);
  out.add(" pss_kib=");
  out.add(pss);
  out.add("\n");
  sysWrite(STDOUT_FILENO, out.data, out.size);
  sys(SYS_exit_group, 0);
}
