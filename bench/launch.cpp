// Starts a program and records when it was started.
//
//   launch FILE PROGRAM [ARG...]
//
// Writes the wall-clock time (CLOCK_REALTIME, the clock of packet capture time stamps) in
// nanoseconds to FILE, then replaces itself with PROGRAM: the process that was started is the
// program, with the same process id, and the time written is the last thing done before its
// execve.

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: launch FILE PROGRAM [ARG...]\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%lld%09ld\n",
                                   static_cast<long long>(now.tv_sec), now.tv_nsec);
  if (::write(fd, text, static_cast<std::size_t>(length)) != length) return 1;
  ::close(fd);
  ::execv(argv[2], argv + 2);
  std::perror(argv[2]);
  return 127;
}
