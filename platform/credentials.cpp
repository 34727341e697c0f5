/*
 * Gathers the MQTT user name and password through an environment lookup, letting a file in the
 * credentials directory override the password variable. Empty variables become absent before
 * anything else looks at them. The password's length is checked only on the value finally chosen,
 * so an overlong OSTREL_PASSWORD does not matter once a file replaces it.
 */
#include "platform/credentials.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errno_text.h"
#include "platform/owned_fd.h"

namespace ostrel {

namespace {

constexpr std::string_view kCredentialName = "mqtt-password";

std::optional<std::string> nonEmpty(const EnvironmentLookup& environment, std::string_view name) {
  auto value = environment(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The credential file's content, std::nullopt when there is no such file. At most one byte
// more than a password may hold plus a line end is read: enough to tell that it is too long.
Result<std::optional<std::string>> readCredentialFile(const std::string& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // Only a missing file means no credential and leaves OSTREL_PASSWORD in force; any other
    // failure to open is an error, not a silent fallback.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(Error("cannot open " + path + ": " + errnoText(errno)));
  }
  std::string content;
  char buffer[4096];
  // The size is tested before each read, so the content can pass the limit by up to one buffer:
  // with full reads, a 70000-byte file stops at 69632 bytes, still over 65535.
  while (content.size() <= kMaxCredentialLength + 2) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error("cannot read " + path + ": " + errnoText(errno)));
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  // The order matters: "pw\r\n" loses both characters, while "pw\n\n" keeps its first "\n".
  if (content.ends_with('\n')) content.pop_back();
  if (content.ends_with('\r')) content.pop_back();
  return std::optional<std::string>(std::move(content));
}

Error tooLong(std::string_view what) {
  return Error(std::string(what) + " is longer than the " + std::to_string(kMaxCredentialLength) +
               " bytes an MQTT CONNECT carries");
}

}  // namespace

Result<Credentials> readCredentials(const EnvironmentLookup& environment) {
  Credentials credentials;
  credentials.username = nonEmpty(environment, "OSTREL_USERNAME");
  if (credentials.username && credentials.username->size() > kMaxCredentialLength) {
    return std::unexpected(tooLong("OSTREL_USERNAME"));
  }
  if (auto password = nonEmpty(environment, "OSTREL_PASSWORD")) {
    credentials.password = std::move(password);
    credentials.passwordSource = "OSTREL_PASSWORD";
  }
  if (auto directory = nonEmpty(environment, "CREDENTIALS_DIRECTORY")) {
    const std::string path = *directory + "/" + std::string(kCredentialName);
    auto file = readCredentialFile(path);
    if (!file) {
      return std::unexpected(
          Error("credential " + std::string(kCredentialName) + ": " + file.error().text()));
    }
    // Tests that the file exists, not that it has content: an empty file still replaces
    // OSTREL_PASSWORD, with an empty password.
    if (*file) {
      credentials.password = std::move(**file);
      credentials.passwordSource = "credential " + std::string(kCredentialName) + " (" + path + ")";
    }
  }
  if (credentials.password && credentials.password->size() > kMaxCredentialLength) {
    return std::unexpected(tooLong("the password of " + credentials.passwordSource));
  }
  return credentials;
}

}  // namespace ostrel
