#include "platform/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errno_text.h"

namespace ostrel {

Result<OpenedFile> openWithoutWaiting(const std::string& path) {
  const auto failure = [] {
    const int code = errno;
    Error error(errnoText(code));
    errno = code;
    return std::unexpected(std::move(error));
  };
  OpenedFile file;
  file.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.fd.valid()) return failure();
  if (::fstat(file.fd.get(), &file.status) != 0) return failure();
  return file;
}

std::string refusedFileType(const struct stat& status, bool orDirectory) {
  if (S_ISREG(status.st_mode)) return {};
  if (S_ISDIR(status.st_mode)) return orDirectory ? std::string() : errnoText(EISDIR);
  return orDirectory ? "not a regular file or a directory" : "not a regular file";
}

Result<std::string> readUpTo(int fd, std::size_t limit) {
  std::string content;
  char buffer[4096];
  while (content.size() <= limit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error(errnoText(errno)));
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace ostrel
