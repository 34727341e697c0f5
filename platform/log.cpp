#include "platform/log.h"

#include <unistd.h>

namespace ostrel {

namespace {

// Appends `value` as printf's "%0<width>d" writes it: a minus sign for a negative value, then
// its digits with zeros in front up to `width` characters in all.
void appendPadded(std::string& out, int value, int width) {
  const bool negative = value < 0;
  auto magnitude = negative ? 0 - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  char digits[16];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) out += '-';
  for (int pad = width - count - (negative ? 1 : 0); pad > 0; --pad) out += '0';
  while (count > 0) out += digits[--count];
}

}  // namespace

std::string formatLogLine(std::string_view message, const std::tm& local) {
  std::string line = formatLogStamp(local);
  line.reserve(line.size() + 1 + message.size() + 1);
  line += ' ';
  line += message;
  if (!line.ends_with('\n')) line += '\n';
  return line;
}

std::string formatLogStamp(const std::tm& local) {
  std::string line;
  line.reserve(sizeof "YYYY/MM/DD HH:MM:SS");
  appendPadded(line, local.tm_year + 1900, 4);
  line += '/';
  appendPadded(line, local.tm_mon + 1, 2);
  line += '/';
  appendPadded(line, local.tm_mday, 2);
  line += ' ';
  appendPadded(line, local.tm_hour, 2);
  line += ':';
  appendPadded(line, local.tm_min, 2);
  line += ':';
  appendPadded(line, local.tm_sec, 2);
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
