/*
 * Checks the text of a log line against fixed calendar fields, then checks how such lines reach a
 * descriptor. The write tests give the writer the write end of a packet-mode pipe and read back
 * one packet per write, so a line that took two writes, or mixed with another, shows up as a wrong
 * packet. Two helpers change state of the whole process, the TZ variable and standard error, and
 * put it back in their destructors. Where packet-mode pipes cannot be made, the tests that need
 * them are skipped and the formatting test still runs.
 */
#include "platform/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

// struct tm counts years from 1900 and months from 0: 2024, 3, 5 is stored as tm_year 124, tm_mon
// 2, tm_mday 5. Nothing is normalised, so the year -5 simply becomes -1905.
std::tm localTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return tm;
}

TEST(Log, FormatsDateTimeAndExactlyOneLineFeed) {
  struct Case {
    std::tm local;
    std::string_view message;
    std::string_view line;
  };
  // A line feed is added only when the message does not end in one: "" and "\n" give the same
  // line, while "\n\n" keeps both of its own.
  const Case cases[] = {
      {localTime(2024, 3, 5, 7, 4, 9), "Publishing IP", "2024/03/05 07:04:09 Publishing IP\n"},
      {localTime(2023, 12, 31, 23, 59, 59), "192.168.1.20", "2023/12/31 23:59:59 192.168.1.20\n"},
      {localTime(2024, 1, 1, 0, 0, 0), "x", "2024/01/01 00:00:00 x\n"},
      {localTime(987, 6, 7, 8, 9, 1), "x", "0987/06/07 08:09:01 x\n"},
      // Years beyond four digits, and before year 0, as printf's %04d writes them.
      {localTime(12345, 6, 7, 8, 9, 1), "x", "12345/06/07 08:09:01 x\n"},
      {localTime(-5, 6, 7, 8, 9, 1), "x", "-005/06/07 08:09:01 x\n"},
      {localTime(2024, 3, 5, 7, 4, 9), "ends in a line feed\n",
       "2024/03/05 07:04:09 ends in a line feed\n"},
      {localTime(2024, 3, 5, 7, 4, 9), "two line feeds\n\n",
       "2024/03/05 07:04:09 two line feeds\n\n"},
      {localTime(2024, 3, 5, 7, 4, 9), "a\nb", "2024/03/05 07:04:09 a\nb\n"},
      {localTime(2024, 3, 5, 7, 4, 9), "carriage return\r",
       "2024/03/05 07:04:09 carriage return\r\n"},
      {localTime(2024, 3, 5, 7, 4, 9), "", "2024/03/05 07:04:09 \n"},
      {localTime(2024, 3, 5, 7, 4, 9), "\n", "2024/03/05 07:04:09 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message));
    EXPECT_EQ(formatLogLine(c.message, c.local), c.line);
  }
}

// A pipe in packet mode: every read returns what one write(2) wrote, so the tests can tell
// how many writes a line took.
class PacketPipe {
 public:
  PacketPipe() {
    int fds[2];
    // If this fails both ends stay -1, which is what ok() reports.
    if (pipe2(fds, O_DIRECT | O_CLOEXEC) == 0) {
      readEnd_ = fds[0];
      writeEnd_ = fds[1];
    }
  }
  ~PacketPipe() {
    closeWriteEnd();
    if (readEnd_ >= 0) close(readEnd_);
  }
  PacketPipe(const PacketPipe&) = delete;
  PacketPipe& operator=(const PacketPipe&) = delete;

  bool ok() const { return readEnd_ >= 0; }
  int writeEnd() const { return writeEnd_; }
  void closeWriteEnd() {
    if (writeEnd_ >= 0) close(writeEnd_);
    // The destructor calls this again, so the descriptor must be forgotten here: its number may
    // belong to another file by then.
    writeEnd_ = -1;
  }

  // The bytes of the next write, or nothing at the end of the stream.
  std::optional<std::string> readPacket() {
    // In packet mode the bytes of a packet that do not fit the buffer are dropped, so it is far
    // larger than PIPE_BUF, the longest a packet gets.
    char buffer[65536];
    const ssize_t n = read(readEnd_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  // True when no packet waits and a write end is still open; after the last one closes, read
  // returns 0 and this is false. A waiting packet is used up by the one-byte read.
  bool empty() {
    const int flags = fcntl(readEnd_, F_GETFL);
    fcntl(readEnd_, F_SETFL, flags | O_NONBLOCK);
    char byte;
    const ssize_t n = read(readEnd_, &byte, 1);
    // errno is looked at before the next fcntl, which could overwrite it.
    const bool wouldBlock = n < 0 && errno == EAGAIN;
    fcntl(readEnd_, F_SETFL, flags);
    return wouldBlock;
  }

 private:
  int readEnd_ = -1;
  int writeEnd_ = -1;
};

// Sets TZ for the life of the object and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The value is copied because setenv may invalidate the pointer from getenv. An empty optional
    // means TZ was not set at all, which the destructor restores with unsetenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Log, WriterWritesOneWholeLineInLocalTimePerCall) {
  PacketPipe pipe;
  if (!pipe.ok()) GTEST_SKIP() << "packet-mode pipes are not available here";
  // A zone given by its rule alone, five and a half hours east of UTC: no zone files needed.
  ScopedTimeZone zone("OST-5:30");
  LogWriter writer(pipe.writeEnd());

  // The clock may tick during the call, so any second from before to after is accepted as the
  // stamp.
  const std::time_t before = std::time(nullptr);
  writer.write("Publishing IP");
  const std::time_t after = std::time(nullptr);

  const std::optional<std::string> line = pipe.readPacket();
  ASSERT_TRUE(line);
  EXPECT_TRUE(pipe.empty()) << "the line took more than one write";
  std::vector<std::string> expected;
  for (std::time_t t = before; t <= after; ++t) {
    // The expected time is computed from UTC, without the local time functions under test:
    // 00:00:00 UTC must appear as 05:30:00.
    const std::time_t shifted = t + 5 * 3600 + 30 * 60;
    std::tm utc{};
    gmtime_r(&shifted, &utc);
    expected.push_back(formatLogLine("Publishing IP", utc));
  }
  EXPECT_NE(std::find(expected.begin(), expected.end(), *line), expected.end()) << *line;

  writer.write("already ended\n");
  const std::optional<std::string> second = pipe.readPacket();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->ends_with(" already ended\n")) << *second;
  EXPECT_FALSE(second->ends_with("\n\n")) << *second;
  EXPECT_TRUE(pipe.empty());
}

TEST(Log, LinesOfManyThreadsNeverInterleave) {
  PacketPipe pipe;
  if (!pipe.ok()) GTEST_SKIP() << "packet-mode pipes are not available here";
  LogWriter writer(pipe.writeEnd());
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 200;

  std::vector<std::string> packets;
  // The reader has to run beside the writers: the pipe holds far less than 1600 lines, and full it
  // would block them for good.
  std::thread reader([&] {
    while (std::optional<std::string> packet = pipe.readPacket()) packets.push_back(*packet);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&writer, t] {
      const std::string message = "thread " + std::to_string(t) + " " + std::string(300, 'a' + t);
      for (int i = 0; i < kLinesPerThread; ++i) writer.write(message);
    });
  }
  for (std::thread& w : writers) w.join();
  // The reader ends only at the end of the stream, so this must come before its join, and after
  // the writers are done with the descriptor.
  pipe.closeWriteEnd();
  reader.join();

  ASSERT_EQ(packets.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
  std::map<std::string, int> linesPerMessage;
  constexpr std::size_t kStampLength = std::string_view("2024/03/05 07:04:09 ").size();
  for (const std::string& packet : packets) {
    ASSERT_GT(packet.size(), kStampLength);
    // The first line feed is also the last byte, so the packet holds exactly one whole line.
    ASSERT_EQ(packet.find('\n'), packet.size() - 1) << packet;
    ++linesPerMessage[packet.substr(kStampLength)];
  }
  ASSERT_EQ(linesPerMessage.size(), static_cast<std::size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    const std::string line = "thread " + std::to_string(t) + " " + std::string(300, 'a' + t) + "\n";
    EXPECT_EQ(linesPerMessage[line], kLinesPerThread) << "thread " << t;
  }
}

// Points standard error at another descriptor for the life of the object.
class StandardErrorRedirect {
 public:
  // The duplicate keeps the original standard error reachable once dup2 has replaced it. The
  // caller still owns fd.
  explicit StandardErrorRedirect(int fd) : saved_(dup(STDERR_FILENO)) { dup2(fd, STDERR_FILENO); }
  ~StandardErrorRedirect() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  StandardErrorRedirect(const StandardErrorRedirect&) = delete;
  StandardErrorRedirect& operator=(const StandardErrorRedirect&) = delete;

 private:
  int saved_;
};

TEST(Log, LogLineWritesToStandardError) {
  PacketPipe pipe;
  if (!pipe.ok()) GTEST_SKIP() << "packet-mode pipes are not available here";
  {
    // The inner block ends the redirection before the checks run; both short lines wait in the
    // pipe until they are read.
    StandardErrorRedirect redirect(pipe.writeEnd());
    logLine("to standard error");
    logLine("and again\n");
  }
  const std::optional<std::string> first = pipe.readPacket();
  const std::optional<std::string> second = pipe.readPacket();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->ends_with(" to standard error\n")) << *first;
  EXPECT_TRUE(second->ends_with(" and again\n")) << *second;
  EXPECT_FALSE(second->ends_with("\n\n"));
  EXPECT_TRUE(pipe.empty());
}

}  // namespace
}  // namespace ostrel
