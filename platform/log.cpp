#include "platform/log.h"

#include <unistd.h>

#include <cstdio>

namespace ostrel {

std::string formatLogLine(std::string_view message, const std::tm& local) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp);
  line += message;
  if (!line.ends_with('\n')) line += '\n';
  return line;
}

void LogWriter::write(std::string_view message) {
  std::lock_guard lock(mutex_);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string line = formatLogLine(message, local);
  // A log line that cannot be written has nowhere else to go and is dropped: a reader of
  // standard error that has gone shows here as EPIPE, since SIGPIPE is ignored from the start
  // (prepareProcess).
  [[maybe_unused]] const ssize_t written = ::write(fd_, line.data(), line.size());
}

void logLine(std::string_view message) {
  static LogWriter writer(STDERR_FILENO);
  writer.write(message);
}

}  // namespace ostrel
