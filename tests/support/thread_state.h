#pragma once
// What a thread of this process is doing, as /proc shows it.

#include <sys/types.h>

#include <fstream>
#include <string>

namespace ostrel::testing {

// Whether thread `tid` of this process is asleep (state S): blocked in a system call. Under a
// user-mode emulator too, whose threads are the host's.
inline bool threadSleeps(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto end = line.rfind(')');  // the state follows the command name in parentheses
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

}  // namespace ostrel::testing
