#include "platform/credentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/regular_file.h"

namespace ostrel {

namespace {

constexpr std::string_view kCredentialName = "mqtt-password";
constexpr std::string_view kCredentialSetting = "credential mqtt-password";

std::optional<std::string> nonEmpty(const EnvironmentLookup& environment, std::string_view name) {
  auto value = environment(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Why `path`, which open() found missing, is there all the same: a link to nothing. Empty when
// the name does not exist.
std::string danglingLink(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return {};
  char target[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  if (n <= 0) return "a link to nothing";
  return "a link to " + std::string(target, static_cast<std::size_t>(n)) + ", which does not exist";
}

// The credential file's content, std::nullopt when there is no such name. A name that is there
// and cannot be read fails: a link to nothing, a file that cannot be opened or read, anything
// but a regular file (a pipe would block the open for ever). At most one byte more than a
// password may hold plus a line end is read: enough to tell that it is too long.
Result<std::optional<std::string>> readCredentialFile(const std::string& path) {
  auto file = openWithoutWaiting(path);
  if (!file) {
    if (errno == ENOENT) {
      const std::string link = danglingLink(path);
      if (link.empty()) return std::optional<std::string>();
      return std::unexpected(Error("cannot open " + path + ": " + link));
    }
    return std::unexpected(Error("cannot open " + path + ": " + file.error().text()));
  }
  if (const std::string refused = refusedFileType(file->status); !refused.empty()) {
    return std::unexpected(Error("cannot read " + path + ": " + refused));
  }
  auto read = readUpTo(file->fd.get(), kMaxCredentialLength + 2);
  if (!read) return std::unexpected(Error("cannot read " + path + ": " + read.error().text()));
  std::string content = std::move(*read);
  if (content.ends_with('\n')) content.pop_back();
  if (content.ends_with('\r')) content.pop_back();
  return std::optional<std::string>(std::move(content));
}

constexpr std::string_view kTooLong = "longer than the 65535 bytes an MQTT CONNECT carries";
static_assert(kMaxCredentialLength == 65535);

}  // namespace

Result<Credentials> readCredentials(const EnvironmentLookup& environment) {
  Credentials credentials;
  credentials.username = nonEmpty(environment, "OSTREL_USERNAME");
  if (credentials.username && credentials.username->size() > kMaxCredentialLength) {
    return std::unexpected(configurationError("OSTREL_USERNAME", kTooLong));
  }
  if (auto password = nonEmpty(environment, "OSTREL_PASSWORD")) {
    credentials.password = std::move(password);
    credentials.passwordSource = "OSTREL_PASSWORD";
  }
  std::string credentialPath;  // the credential's, when the password is its content
  if (auto directory = nonEmpty(environment, "CREDENTIALS_DIRECTORY")) {
    const std::string path = *directory + "/" + std::string(kCredentialName);
    auto file = readCredentialFile(path);
    if (!file) return std::unexpected(configurationError(kCredentialSetting, file.error().text()));
    // An empty credential counts as none, as an empty variable does.
    if (*file && !(*file)->empty()) {
      credentials.password = std::move(**file);
      credentials.passwordSource = kCredentialSetting;
      credentialPath = path;
    }
  }
  if (credentials.password && credentials.password->size() > kMaxCredentialLength) {
    return std::unexpected(configurationError(credentials.passwordSource,
                                              credentialPath.empty()
                                                  ? std::string(kTooLong)
                                                  : credentialPath + ": " + std::string(kTooLong)));
  }
  return credentials;
}

}  // namespace ostrel
