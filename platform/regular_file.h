#pragma once
// Files named in settings, opened so that nothing can hold the caller up: the open never waits
// (a FIFO or a device named by mistake, or swapped in, would block a plain open until someone
// writes to it), what was opened is looked at through its descriptor, and anything but a
// regular file (or a directory, where the caller takes one) is refused before it is read.

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "platform/error.h"
#include "platform/owned_fd.h"

namespace ostrel {

struct OpenedFile {
  OwnedFd fd;
  struct stat status {};  // of the file opened, links followed
};

// Opens `path` for reading, without waiting and without making it the controlling terminal, and
// takes its status from the descriptor. Fails with the errno text of the open or of fstat, and
// leaves errno at that code.
Result<OpenedFile> openWithoutWaiting(const std::string& path);

// Why `status` is refused when the caller reads only regular files (`orDirectory`: or
// directories): "is a directory", "not a regular file" or "not a regular file or a directory";
// empty when it is taken.
std::string refusedFileType(const struct stat& status, bool orDirectory = false);

// The content of the open regular file `fd`, read to its end, or until more than `limit` bytes
// are read: a result longer than `limit` tells the caller the file is too large. Fails with the
// errno text of the read.
Result<std::string> readUpTo(int fd, std::size_t limit);

}  // namespace ostrel
