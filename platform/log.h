#pragma once
// The process-wide log writer: "YYYY/MM/DD HH:MM:SS message", local time, one line feed.

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace ostrel {

// The whole line for `message` as written at local time `local`: the date and time, a blank,
// the message, and a line feed unless the message already ends with one.
std::string formatLogLine(std::string_view message, const std::tm& local);
// The line's date and time alone: "YYYY/MM/DD HH:MM:SS".
std::string formatLogStamp(const std::tm& local);

class LogWriter {
 public:
  explicit LogWriter(int fd) : fd_(fd) {}
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Formats the line with the local time of now and writes it in one write(2) under the lock.
  // The result of the write is ignored.
  void write(std::string_view message);

 private:
  int fd_;
  std::mutex mutex_;
};

// Writes one line to standard error through the single writer of the process.
void logLine(std::string_view message);

}  // namespace ostrel
