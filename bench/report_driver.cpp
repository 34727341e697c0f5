// The report path of the daemon, driven at a short period so that its cost per report can be
// measured over many reports.
//
//   report_driver COUNT PERIOD_US WARMUP
//
// The reports are the daemon's own (reporter/report.h with the IPv4 address choice), with the
// same settings, session library, log writer and ticker. Only the set-up differs: the client
// identifier is the driver's own, so that the broker keeps the daemon's session while both run,
// and the ticker's period is PERIOD_US instead of a minute. The topic, the broker and its TLS
// files come from the daemon's variables (OSTREL_HOSTNAME, OSTREL_BROKER, OSTREL_TLS_CA, ...;
// unset: the built-in broker).
//
// After WARMUP reports it runs COUNT measured ones and prints, on standard output, one line of
// figures read from /proc/self over the measured reports, summed over every thread:
//
//   reports=N cpu_ns=T utime_ticks=U stime_ticks=S switches=C

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/environment.h"
#include "platform/ticker.h"
#include "reporter/address_choice.h"
#include "reporter/report.h"
#include "reporter/variables.h"
#include "session/session.h"

namespace {

std::string readSmallFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

std::uint64_t fieldAfter(const std::string& text, std::string_view key) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (std::string_view(text).substr(at, end - at).starts_with(key)) {
      return std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
    }
    at = end + 1;
  }
  return 0;
}

struct CpuFigures {
  std::uint64_t runtimeNs = 0;  // schedstat of every thread: time on a CPU
  std::uint64_t utime = 0;      // stat of the process: user and system time in clock ticks
  std::uint64_t stime = 0;
  std::uint64_t switches = 0;  // voluntary and involuntary context switches of every thread
};

CpuFigures readCpu() {
  CpuFigures figures;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      const std::string task = std::string("/proc/self/task/") + entry->d_name;
      figures.runtimeNs += std::strtoull(readSmallFile(task + "/schedstat").c_str(), nullptr, 10);
      const std::string status = readSmallFile(task + "/status");
      figures.switches += fieldAfter(status, "voluntary_ctxt_switches:") +
                          fieldAfter(status, "nonvoluntary_ctxt_switches:");
    }
    ::closedir(tasks);
  }
  // Fields 14 and 15 of the process's stat, counted after the parenthesised command name.
  const std::string stat = readSmallFile("/proc/self/stat");
  const char* p = stat.c_str() + stat.rfind(')') + 2;  // field 3
  for (int field = 3; field < 14; ++field) p = std::strchr(p, ' ') + 1;
  char* end = nullptr;
  figures.utime = std::strtoull(p, &end, 10);
  figures.stime = std::strtoull(end, nullptr, 10);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: report_driver COUNT PERIOD_US WARMUP\n");
    return 2;
  }
  const long count = std::atol(argv[1]);
  const auto period = std::chrono::microseconds(std::atol(argv[2]));
  const long warmup = std::atol(argv[3]);

  auto configured = ostrel::readDaemonSettings(ostrel::processEnvironment(), OSTREL_BROKER_ADDRESS);
  if (!configured) {
    std::fprintf(stderr, "report_driver: %s\n", configured.error().text().c_str());
    return 1;
  }
  const std::string topic = configured->reportTopic();
  ostrel::SessionSettings settings = std::move(configured->session);
  settings.clientId = "ostrel-bench-driver";

  auto* session = new ostrel::Session(std::move(settings));
  auto connected = session->connect();
  connected->wait();
  if (auto error = connected->error(); error.failed()) {
    std::fprintf(stderr, "report_driver: cannot connect: %s\n", error.text().c_str());
    _exit(1);
  }

  ostrel::Report report(
      *session, topic, "IP", [] { return ostrel::chooseIpv4Address({}); }, nullptr);
  ostrel::Ticker ticker(period);
  for (long i = 0; i < warmup; ++i) {
    ticker.wait();
    report.report();
  }
  const CpuFigures before = readCpu();
  for (long i = 0; i < count; ++i) {
    ticker.wait();
    report.report();
  }
  const CpuFigures after = readCpu();
  std::printf("reports=%ld cpu_ns=%llu utime_ticks=%llu stime_ticks=%llu switches=%llu\n", count,
              static_cast<unsigned long long>(after.runtimeNs - before.runtimeNs),
              static_cast<unsigned long long>(after.utime - before.utime),
              static_cast<unsigned long long>(after.stime - before.stime),
              static_cast<unsigned long long>(after.switches - before.switches));
  std::fflush(stdout);
  _exit(0);  // like the daemon: the session is never torn down
}
