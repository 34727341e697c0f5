/*
 * Runs the openssl command to fill one temporary directory with CAs, certificates and keys, and
 * offers helpers that rewrite a PEM file without its size or write time telling. The CAs come
 * first, because each leaf is signed with a CA's files; the encrypted client key and the hashed
 * directory are then derived from what exists, and read permission is opened last, over the
 * finished tree. The first step that fails ends the work and its reason is passed up. The object
 * owns the directory from the moment it is built, so its destructor clears a half-made set too.
 */
#include "support/test_pki.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <thread>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/netns.h"

extern char** environ;

namespace ostrel::testing {
namespace {

// Runs `argv` to its end, its output to a file beside the certificates; the output when it
// fails. posix_spawn and waitpid alone, so that it works under a user-mode emulator too.
std::expected<void, std::string> run(const std::vector<std::string>& argv, const std::string& dir) {
  // Truncated by each command, so after a failure it holds the output of the command that failed
  // and not of those before it.
  const std::string log = dir + "/openssl.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The order matters: descriptor 2 is made a copy of 1 only after 1 points at the log, so errors
  // land there too, and the shared file offset keeps the two streams from overwriting each other.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A command that reads its standard input gets end of file at once instead of waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // The pointers borrow the strings of `argv`, which outlive the spawn; the array must end in a
  // null pointer.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // Searches PATH, and returns the error number itself rather than setting errno.
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = -1;
  if (spawned == 0) {
    // A signal may interrupt the wait; without another try the child would stay unreaped and its
    // status unknown.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The status means something only if the spawn worked. A child killed by a signal fails at
  // WIFEXITED, whatever its status bits hold.
  if (spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::ifstream in(log);
  std::string text;
  for (const auto& arg : argv) text += arg + " ";
  return std::unexpected(text + "failed: " + std::string(std::istreambuf_iterator<char>(in), {}));
}

std::expected<void, std::string> writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) return std::unexpected("cannot write " + path);
  return {};
}

// A self-signed CA named `name`.
std::expected<CertAndKey, std::string> makeCa(const std::string& dir, const std::string& name) {
  // Files are named after `name`, so names must differ within `dir`: "ca" gives ca.pem and ca.key.
  CertAndKey made{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
  auto done = run({"openssl",
                   "req",
                   "-x509",
                   "-newkey",
                   "ec",
                   "-pkeyopt",
                   "ec_paramgen_curve:P-256",
                   "-nodes",
                   "-keyout",
                   made.key,
                   "-out",
                   made.cert,
                   "-days",
                   "30",
                   "-subj",
                   "/CN=ostrel test " + name,
                   "-addext",
                   "basicConstraints=critical,CA:TRUE",
                   "-addext",
                   "keyUsage=critical,keyCertSign,cRLSign"},
                  dir);
  if (!done) return std::unexpected(done.error());
  return made;
}

// A certificate signed by `ca` for the names and addresses in `altNames`, valid for `days`
// (negative: expired that long ago), for a server or a client; its key EC P-256, or with
// `weakKey` RSA of 1024 bits.
std::expected<CertAndKey, std::string> makeLeaf(const std::string& dir, const std::string& name,
                                                const CertAndKey& ca, const std::string& altNames,
                                                int days, bool client, bool weakKey) {
  CertAndKey made{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
  const std::string request = dir + "/" + name + ".csr";
  const std::string extensions = dir + "/" + name + ".ext";
  std::string ext = std::string("basicConstraints=CA:FALSE\nextendedKeyUsage=") +
                    (client ? "clientAuth" : "serverAuth") + "\n";
  if (!altNames.empty()) ext += "subjectAltName=" + altNames + "\n";
  if (auto written = writeFile(extensions, ext); !written) return std::unexpected(written.error());
  std::vector<std::string> newKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"};
  if (weakKey) newKey = {"-newkey", "rsa:1024"};
  // Two steps: `req` makes the key and a signing request, then `x509` signs that with the CA's
  // key. The extensions are handed to the second step, since signing does not copy them from a
  // request by default.
  std::vector<std::string> argv{"openssl", "req"};
  argv.insert(argv.end(), newKey.begin(), newKey.end());
  argv.insert(argv.end(), {"-nodes", "-keyout", made.key, "-out", request, "-subj", "/CN=" + name});
  auto done = run(argv, dir);
  if (!done) return std::unexpected(done.error());
  // The serial number file is created beside the CA's certificate when there is none yet. With
  // `days` at -1 the end date falls a day before the signing.
  done = run(
      {"openssl", "x509", "-req", "-in", request, "-CA", ca.cert, "-CAkey", ca.key,
       "-CAcreateserial", "-days", std::to_string(days), "-extfile", extensions, "-out", made.cert},
      dir);
  if (!done) return std::unexpected(done.error());
  return made;
}

}  // namespace

std::expected<std::unique_ptr<TestPki>, std::string> TestPki::create() {
  // Looked for first, so that a machine without the command gets a plain reason before any
  // directory is made.
  if (findProgram("openssl").empty()) return std::unexpected("no openssl command");
  std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-pki-XXXXXX").string();
  // Replaces the X's in place, so `pattern` holds the real directory name afterwards. The
  // directory starts with access for its owner alone.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected("mkdtemp failed");
  std::unique_ptr<TestPki> pki(new TestPki(pattern));
  const std::string& dir = pki->dir_;
  const std::string local = "DNS:localhost,IP:127.0.0.1,IP:::1";

  auto ca = makeCa(dir, "ca");
  auto stranger = makeCa(dir, "stranger-ca");
  auto next = makeCa(dir, "next-ca");
  if (!ca) return std::unexpected(ca.error());
  if (!stranger) return std::unexpected(stranger.error());
  if (!next) return std::unexpected(next.error());
  pki->ca = *ca;
  pki->nextCa = *next;
  pki->caFile = ca->cert;
  // One row for each leaf: `into` points at the member of `pki` to fill, and `issuer` at one of
  // the local CAs above, which outlive the loop.
  struct Leaf {
    CertAndKey* into;
    const char* name;
    const CertAndKey* issuer;
    std::string altNames;
    int days;
    bool client;
    bool weakKey = false;
  };
  const Leaf leaves[] = {
      {&pki->broker, "broker", &*ca, local, 30, false},
      {&pki->otherName, "other-name", &*ca, "DNS:broker.invalid", 30, false},
      {&pki->expired, "expired", &*ca, local, -1, false},
      {&pki->unknownCa, "unknown-ca", &*stranger, local, 30, false},
      {&pki->client, "client", &*ca, "", 30, true},
      {&pki->nextBroker, "next-broker", &*next, local, 30, false},
      {&pki->nextClient, "next-client", &*next, "", 30, true},
      {&pki->weakKey, "weak-key", &*ca, local, 30, false, true},
  };
  for (const Leaf& leaf : leaves) {
    auto made =
        makeLeaf(dir, leaf.name, *leaf.issuer, leaf.altNames, leaf.days, leaf.client, leaf.weakKey);
    if (!made) return std::unexpected(made.error());
    *leaf.into = *made;
  }
  pki->encryptedClientKey = dir + "/client-encrypted.key";
  if (auto encrypted =
          run({"openssl", "pkey", "-in", pki->client.key, "-aes256", "-passout",
               std::string("pass:") + kEncryptedKeyPassPhrase, "-out", pki->encryptedClientKey},
              dir);
      !encrypted) {
    return std::unexpected(encrypted.error());
  }
  // `openssl rehash` adds a link named after the hash of the certificate's subject, which is how
  // OpenSSL finds a CA in a directory. Only the first CA is copied here, so the directory does not
  // vouch for leaves of the other two.
  pki->caDir = dir + "/trusted";
  std::filesystem::create_directory(pki->caDir);
  std::filesystem::copy_file(pki->caFile, pki->caDir + "/ca.pem");
  if (auto hashed = run({"openssl", "rehash", pki->caDir}, dir); !hashed) {
    return std::unexpected(hashed.error());
  }
  // A broker started as root reads them as the user it runs as (mosquitto).
  namespace fs = std::filesystem;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // A directory needs the execute bit as well, or the files in it cannot be reached by name.
    const auto readable = entry.is_directory() ? fs::perms::others_read | fs::perms::others_exec
                                               : fs::perms::others_read;
    fs::permissions(entry.path(), readable, fs::perm_options::add);
  }
  // The iterator visits what lies inside `dir` but not `dir` itself, which mkdtemp closed to
  // others.
  fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  return pki;
}

const TestPki* sharedTestPki(std::string* whyNot) {
  // Initialised once, even with several threads calling. A failure is kept as well: later calls
  // report the same reason without trying again. The pointer returned stays owned here.
  static const auto made = TestPki::create();
  if (!made) {
    if (whyNot != nullptr) *whyNot = made.error();
    return nullptr;
  }
  return made->get();
}

TestPki::~TestPki() {
  // The overload with an error code reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::expected<void, std::string> rewriteInPlaceKeepingTimes(const std::string& path,
                                                            const std::string& text) {
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return std::unexpected(path + ": cannot be looked at");
  // A shorter text would leave the old tail in place, as the file is not truncated below, and a
  // longer one would change the size.
  if (static_cast<std::size_t>(before.st_size) != text.size()) {
    return std::unexpected(path + ": the new text is of another length");
  }
  // The change time comes from the kernel's coarse clock, which moves a tick at a time: a few
  // ticks after the file was last written, it is another one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    // Opening for reading and writing together neither truncates nor creates the file, so the
    // inode stays. The block closes the stream before the times are set back, so that no later
    // write moves them again.
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out.flush()) return std::unexpected(path + ": cannot be written");
  }
  // Access time first, then write time, as utimensat expects. Setting them moves the inode's
  // change time itself, which cannot be set this way.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    return std::unexpected(path + ": its times cannot be set");
  }
  struct stat after {};
  if (::stat(path.c_str(), &after) != 0) return std::unexpected(path + ": cannot be looked at");
  if (after.st_ino != before.st_ino || after.st_size != before.st_size ||
      after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    return std::unexpected(path + ": its inode, size or time of writing changed");
  }
  // Were the change time the same, nothing would tell the rewrite, and a test that expects it to
  // be noticed would fail for the wrong reason.
  if (after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
      after.st_ctim.tv_nsec == before.st_ctim.tv_nsec) {
    return std::unexpected(path + ": its change time did not move");
  }
  return {};
}

std::pair<std::string, std::string> pemTextsOfOneLength(const std::string& a,
                                                        const std::string& b) {
  const auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::pair<std::string, std::string> texts{read(a), read(b)};
  // With texts of 800 and 790 bytes, the second gets 10 line ends and the first stays as it is.
  const std::size_t length = std::max(texts.first.size(), texts.second.size());
  texts.first.resize(length, '\n');
  texts.second.resize(length, '\n');
  return texts;
}

}  // namespace ostrel::testing
