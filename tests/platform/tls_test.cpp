#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/owned_fd.h"
#include "platform/tls.h"
#include "platform/tls_stream.h"
#include "support/test_pki.h"
#include "support/tls_peer.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::CertAndKey;
using testing::TestPki;
using testing::TlsPeer;

OwnedFd connectTo(int port) {
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect to port " << port << " failed";
  }
  return fd;
}

// The peer's last act: it reads and drops what comes until the connection ends.
void drainUntilEnd(SSL* ssl) {
  char drain;
  // SSL_read returns zero or less for a close_notify, a bare end of connection and an error alike,
  // so each of them ends the loop.
  while (SSL_read(ssl, &drain, 1) > 0) {
  }
}

std::vector<std::uint8_t> bytesOf(std::string_view text) {
  return {text.begin(), text.end()};
}

std::string textOf(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// A TCP peer that accepts one connection and hands its socket to a script: for peers that
// do not speak TLS, or stop speaking it in the middle.
class RawPeer {
 public:
  // Binding, listening and reading the port all happen before the constructor returns, so a client
  // can connect straight away even if the thread has not reached accept yet.
  explicit RawPeer(std::function<void(int fd)> script) {
    listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // In and out parameter of getsockname: it must hold the buffer's size before the call.
    socklen_t length = sizeof address;
    ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_.get(), 4);
    ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    // The address was bound with port 0, which makes the kernel choose a free one; getsockname has
    // written that choice back in network byte order.
    port_ = ntohs(address.sin_port);
    if (!script) return;  // a peer that never accepts: the kernel completes the connection
    thread_ = std::thread([this, script = std::move(script)] {
      OwnedFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // The accept fails when the destructor shuts the listening socket down before anyone has
      // connected; the script is then skipped.
      if (fd.valid()) script(fd.get());
    });
  }
  // Shutting the listening socket down wakes a thread still blocked in accept, so the join cannot
  // hang on a client that never came. A script already running is waited for, so it has to end by
  // itself, usually because the client closes.
  ~RawPeer() {
    ::shutdown(listen_.get(), SHUT_RDWR);
    // Without a script no thread was started, and joining such a std::thread would throw.
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  // Used by the accepting thread through this, so it must stay open until the destructor has
  // joined that thread.
  OwnedFd listen_;
  int port_ = 0;
  std::thread thread_;
};

// Runs `call` on a thread of its own. A call still waiting after 10 s is a failure: it waits on
// one of `fifos`, which are then opened for writing and closed, again each second while it
// waits, so that each open of a FIFO returns (and its read finds the end) and the test goes on.
template <class Call>
auto withoutWaitingOn(const std::vector<std::string>& fifos, Call call) {
  auto running = std::async(std::launch::async, std::move(call));
  if (running.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting on a FIFO after 10 s";
    do {
      for (const std::string& fifo : fifos) {
        OwnedFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      }
    } while (running.wait_for(1s) != std::future_status::ready);
  }
  return running.get();
}

// A context that cannot be made from `files`: the error and the file at fault.
struct ContextFailure {
  const char* what;
  TlsFiles files;
  std::string error;
  TlsFile file;
};

class TlsStreamTest : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running, which is what lets the helpers dereference
  // pki_ without a check.
  void SetUp() override {
    std::string whyNot;
    pki_ = testing::sharedTestPki(&whyNot);
    if (pki_ == nullptr) GTEST_SKIP() << "no test certificates: " << whyNot;
  }

  static const TestPki& pki() { return *pki_; }

  // Returns null after recording a failure, so the test carries on. The error is read only when
  // the expectation fails, because gtest evaluates the streamed message in that case alone.
  static std::shared_ptr<const TlsContext> context(const TlsFiles& files) {
    auto made = makeTlsContext(files);
    EXPECT_TRUE(made.has_value()) << made.error().text();
    return made ? *made : nullptr;
  }
  static std::shared_ptr<const TlsContext> trustingTestCa() { return context({pki().caFile}); }

  // Turns the relative limit into the absolute deadline the stream takes. That deadline covers the
  // handshake, not the blocking TCP connect in connectTo. The host is what the certificate is
  // checked against and has no influence on where the socket goes.
  static Result<std::shared_ptr<TlsStream>> connect(int port, std::string_view host,
                                                    std::shared_ptr<const TlsContext> ctx,
                                                    Clock::duration within = 5s) {
    return TlsStream::connect(std::move(ctx), connectTo(port), host, Clock::now() + within);
  }

  // Yields null after a recorded failure, which is why callers assert on the pointer before asking
  // it for a port.
  static std::unique_ptr<TlsPeer> startPeer(const TlsPeer::Options& options,
                                            TlsPeer::Script script) {
    auto peer = TlsPeer::start(options, std::move(script));
    EXPECT_TRUE(peer.has_value()) << peer.error();
    return peer ? std::move(*peer) : nullptr;
  }

  // A peer that answers "pong" to "ping".
  static TlsPeer::Script pong() {
    return [](SSL* ssl, int) {
      char got[4];
      // The four bytes carry no terminator, so the length is passed to std::string explicitly.
      // Anything but "ping" gets no answer.
      if (testing::peerRead(ssl, got, sizeof got) && std::string(got, 4) == "ping") {
        testing::peerWrite(ssl, "pong", 4);
      }
    };
  }

  // makeTlsContext fails as `c` says, and waits on none of `fifos`.
  static void expectContextFailure(const ContextFailure& c,
                                   const std::vector<std::string>& fifos = {}) {
    SCOPED_TRACE(c.what);
    TlsFile failed = TlsFile::kNone;
    auto made = withoutWaitingOn(fifos, [&] { return makeTlsContext(c.files, &failed); });
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().text(), c.error);
    EXPECT_EQ(failed, c.file);
  }

  // A handshake with a peer started with `options` succeeds with `ctx`, and "ping" gets its
  // "pong" back.
  static void expectConnection(const TlsPeer::Options& options,
                               std::shared_ptr<const TlsContext> ctx) {
    auto peer = startPeer(options, pong());
    ASSERT_TRUE(peer);
    auto stream = connect(peer->port(), "localhost", std::move(ctx));
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    expectRoundTrip(**stream);
    EXPECT_EQ(peer->finish(), "");
  }

  // An ASSERT in here returns from this helper only; the calling test goes on with its next
  // statement.
  static void expectRoundTrip(TlsStream& stream) {
    const auto ping = bytesOf("ping");
    ASSERT_FALSE(stream.writeAll(ping).failed());
    // The size of the vector sets how many bytes readExact waits for.
    std::vector<std::uint8_t> answer(4);
    const Error read = stream.readExact(answer);
    ASSERT_FALSE(read.failed()) << read.text();
    EXPECT_EQ(textOf(answer), "pong");
  }

 private:
  // Static because the static helpers read it; SetUp assigns it anew before each test from the
  // shared certificates.
  static inline const TestPki* pki_ = nullptr;
};

// ---- The handshake ---------------------------------------------------------------------------

TEST_F(TlsStreamTest, VerifiesTheBrokerByNameAndByAddress) {
  for (const char* host : {"localhost", "127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto peer = startPeer({.identity = pki().broker}, pong());
    ASSERT_TRUE(peer);
    auto stream = connect(peer->port(), host, trustingTestCa());
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    expectRoundTrip(**stream);
    // An empty string means the peer got through its side without an error; tests of refused
    // handshakes expect a non-empty one.
    EXPECT_EQ(peer->finish(), "");
  }
}

TEST_F(TlsStreamTest, TrustsAHashedDirectoryOfCertificates) {
  auto peer = startPeer({.identity = pki().broker}, pong());
  ASSERT_TRUE(peer);
  // The directory goes into the same field that otherwise holds a CA file.
  auto stream = connect(peer->port(), "localhost", context({pki().caDir}));
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  expectRoundTrip(**stream);
}

TEST_F(TlsStreamTest, RefusesACertificateItCannotVerify) {
  struct Case {
    const char* what;
    CertAndKey identity;
    std::string host;
    TlsFiles trust;
    std::string error;
  };
  const Case cases[] = {
      {"for another name",
       pki().otherName,
       "localhost",
       {pki().caFile},
       "tls: certificate verify failed: hostname mismatch: the certificate is not for localhost"},
      {"for another address",
       pki().broker,
       "127.0.0.2",
       {pki().caFile},
       "tls: certificate verify failed: IP address mismatch: the certificate is not for "
       "127.0.0.2"},
      {"expired",
       pki().expired,
       "localhost",
       {pki().caFile},
       "tls: certificate verify failed: certificate has expired"},
      {"from an unknown CA",
       pki().unknownCa,
       "localhost",
       {pki().caFile},
       "tls: certificate verify failed: unable to get local issuer certificate (trusted: "
       "OSTREL_TLS_CA " +
           pki().caFile + ")"},
      {"from the test CA, checked against the system's store",
       pki().broker,
       "localhost",
       {},
       "tls: certificate verify failed: unable to get local issuer certificate (trusted: the "
       "system's store; OSTREL_TLS_CA trusts a private authority)"},
      {"with an RSA key of 1024 bits, below security level 2",
       pki().weakKey,
       "localhost",
       {pki().caFile},
       "tls: certificate verify failed: EE certificate key too weak"},

  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> scriptRan{false};
    auto peer = startPeer({.identity = c.identity}, [&](SSL*, int) { scriptRan = true; });
    ASSERT_TRUE(peer);
    auto stream = connect(peer->port(), c.host, context(c.trust));
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().text(), c.error);
    peer->finish();
    EXPECT_FALSE(scriptRan) << "the peer completed a handshake the client had refused";
  }
}

TEST_F(TlsStreamTest, AHandshakeThatCannotCompleteFailsWithItsCause) {
  struct Case {
    const char* what;
    std::function<void(int)> peer;
    std::string error;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"a plain-text server",
       [](int fd) {
         const std::string text = "HTTP/1.0 400 Bad Request\r\n\r\n";
         (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
         ::shutdown(fd, SHUT_WR);
         char drain[512];
         while (::recv(fd, drain, sizeof drain, 0) > 0) {
         }
       },
       "tls: handshake: wrong version number", ErrorKind::kWrongProtocol},
      {"a peer that closes at once", [](int fd) { ::shutdown(fd, SHUT_RDWR); },
       "tls: handshake: end of stream", ErrorKind::kNoAnswer},
      {"a peer that resets the connection on the client's hello (a plain MQTT broker does)",
       [](int fd) {
         char hello[16];
         (void)::recv(fd, hello, sizeof hello, 0);
         const linger reset{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
       },
       "tls: handshake: connection reset by peer", ErrorKind::kNoAnswer},
      {"a TLS server that resets the connection in the middle of its answer (one going down)",
       [](int fd) {
         char hello[16];
         (void)::recv(fd, hello, sizeof hello, 0);
         const std::uint8_t half[] = {0x16, 0x03, 0x03, 0x00, 0x40, 0x02, 0x00};
         (void)::send(fd, half, sizeof half, MSG_NOSIGNAL);
         const linger reset{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
       },
       "tls: handshake: connection reset by peer", ErrorKind::kOther},
      {"a TLS server that ends the stream in the middle of its answer",
       [](int fd) {
         char hello[16];
         (void)::recv(fd, hello, sizeof hello, 0);
         // The header of a handshake record that promises 64 bytes, and 2 of them.
         const std::uint8_t half[] = {0x16, 0x03, 0x03, 0x00, 0x40, 0x02, 0x00};
         (void)::send(fd, half, sizeof half, MSG_NOSIGNAL);
         ::shutdown(fd, SHUT_WR);
         char drain[512];
         while (::recv(fd, drain, sizeof drain, 0) > 0) {
         }
       },
       "tls: handshake: end of stream", ErrorKind::kEndOfStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer peer(c.peer);
    auto stream = connect(peer.port(), "localhost", trustingTestCa());
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().text(), c.error);
    EXPECT_EQ(stream.error().kind(), c.kind);
  }
}

TEST_F(TlsStreamTest, RefusesAServerThatSpeaksNothingNewerThanTls11) {
  auto peer = startPeer({.identity = pki().broker, .maxVersion = TLS1_1_VERSION}, pong());
  ASSERT_TRUE(peer);
  auto stream = connect(peer->port(), "localhost", trustingTestCa());
  ASSERT_FALSE(stream.has_value());
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(stream.error().text().rfind("tls: handshake: ", 0), 0u) << stream.error().text();
  EXPECT_NE(peer->finish(), "");
}

TEST_F(TlsStreamTest, APeerThatNeverAnswersTheClientHelloTimesOut) {
  RawPeer silent(nullptr);  // the connection is made, nothing ever answers
  const auto start = Clock::now();
  auto stream = connect(silent.port(), "localhost", trustingTestCa(), 300ms);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().text(), "tls: handshake: i/o timeout");
  EXPECT_EQ(stream.error().kind(), ErrorKind::kTimeout);
  // The lower bound shows that the wait ran to its deadline instead of failing early; the upper
  // one is wide so that a loaded machine does not break the test.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
}

TEST_F(TlsStreamTest, SendsTheClientCertificateWhenTheBrokerAsksForOne) {
  // Naming a client CA is what makes the peer demand a certificate from the client.
  const TlsPeer::Options options{.identity = pki().broker, .clientCa = pki().caFile};
  {
    auto peer = startPeer(options, pong());
    ASSERT_TRUE(peer);
    auto stream = connect(peer->port(), "localhost",
                          context({pki().caFile, pki().client.cert, pki().client.key}));
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    expectRoundTrip(**stream);
    EXPECT_EQ(peer->finish(), "");
  }
  // Without one, TLS 1.3 completes the client's side of the handshake; the broker's refusal
  // arrives as an alert where the first answer would.
  auto peer = startPeer(options, pong());
  ASSERT_TRUE(peer);
  auto stream = connect(peer->port(), "localhost", trustingTestCa());
  // Success is expected here even though the broker will refuse: the client cannot know that yet.
  // The refusal has to be looked for in the read below.
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  (void)(*stream)->writeAll(bytesOf("ping"));
  std::vector<std::uint8_t> answer(4);
  const Error read = (*stream)->readExact(answer);
  ASSERT_TRUE(read.failed());
  // Searched for instead of compared whole, since the message starts with the connection's
  // addresses, whose ports differ from run to run.
  EXPECT_NE(read.text().find(": tls: tlsv13 alert certificate required"), std::string::npos)
      << read.text();
  EXPECT_NE(peer->finish(), "");
}

// ---- Contexts --------------------------------------------------------------------------------

TEST_F(TlsStreamTest, AContextFailsOnTheFileAtFault) {
  const std::string missing = pki().dir() + "/missing.pem";
  const std::string garbage = pki().dir() + "/garbage.pem";
  std::ofstream(garbage) << "not a certificate\n";
  const ContextFailure cases[] = {
      {"a CA file that is not there",
       {missing},
       missing + ": no such file or directory",
       TlsFile::kCa},
      {"a CA file without a certificate", {garbage}, garbage + ": no start line", TlsFile::kCa},
      {"a client certificate that is not there",
       {pki().caFile, missing, pki().client.key},
       missing + ": no such file or directory",
       TlsFile::kCert},
      {"a client certificate file without one",
       {pki().caFile, garbage, pki().client.key},
       garbage + ": no start line",
       TlsFile::kCert},
      {"a client key that is not there",
       {pki().caFile, pki().client.cert, missing},
       missing + ": no such file or directory",
       TlsFile::kKey},
      {"a key of another certificate",
       {pki().caFile, pki().client.cert, pki().broker.key},
       pki().broker.key + ": key values mismatch",
       TlsFile::kKey},
      {"an encrypted client key",
       {pki().caFile, pki().client.cert, pki().encryptedClientKey},
       pki().encryptedClientKey +
           ": the key is encrypted, and the daemon never asks for a pass phrase: decrypt it "
           "with openssl pkey -in " +
           pki().encryptedClientKey + " -out plain.pem",
       TlsFile::kKey},
      {"a client certificate without its key",
       {pki().caFile, pki().client.cert, ""},
       "tls: a client certificate without its key",
       TlsFile::kKey},
      {"a client key without its certificate",
       {pki().caFile, "", pki().client.key},
       "tls: a client key without its certificate",
       TlsFile::kCert},
  };
  for (const ContextFailure& c : cases) expectContextFailure(c);
}

// OpenSSL's own pass phrase prompt reads the terminal, or standard input when there is none:
// with the right pass phrase waiting there, a context that prompted would be made. It is
// refused, and the pass phrase is still unread.
TEST_F(TlsStreamTest, AnEncryptedKeyIsRefusedWithoutAskingForItsPassPhrase) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const OwnedFd readEnd(fds[0]);
  const std::string answer = std::string(TestPki::kEncryptedKeyPassPhrase) + "\n";
  {
    const OwnedFd writeEnd(fds[1]);
    ASSERT_EQ(::write(writeEnd.get(), answer.data(), answer.size()),
              static_cast<ssize_t>(answer.size()));
  }
  const OwnedFd savedInput(::dup(0));
  ASSERT_TRUE(savedInput.valid());
  ASSERT_EQ(::dup2(readEnd.get(), 0), 0);
  ::testing::internal::CaptureStderr();
  TlsFile failed = TlsFile::kNone;
  auto made = makeTlsContext({pki().caFile, pki().client.cert, pki().encryptedClientKey}, &failed);
  const std::string written = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(::dup2(savedInput.get(), 0), 0);
  ASSERT_FALSE(made.has_value()) << "the key was decrypted with a pass phrase read from stdin";
  EXPECT_EQ(failed, TlsFile::kKey);
  EXPECT_NE(made.error().text().find("the key is encrypted"), std::string::npos)
      << made.error().text();
  EXPECT_EQ(written, "");
  std::string left(answer.size(), '\0');
  EXPECT_EQ(::read(readEnd.get(), left.data(), left.size()), static_cast<ssize_t>(left.size()));
  EXPECT_EQ(left, answer);
}

// A directory of trusted certificates is looked up by hashed names at each handshake: one
// that holds none that can be read and parsed under such a name is refused when the context
// is made, not blamed on every broker later.
TEST_F(TlsStreamTest, ACaDirectoryWithoutAHashedCertificateIsRefused) {
  namespace fs = std::filesystem;
  const std::string base = pki().dir() + "/directories";
  fs::create_directories(base);
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> fill;
  };
  const Case cases[] = {
      {"empty", [](const std::string&) {}},
      {"certificates without hashed names",
       [](const std::string& dir) { fs::copy_file(pki().caFile, dir + "/ca.pem"); }},
      {"a hashed name on a file that is no certificate",
       [](const std::string& dir) { std::ofstream(dir + "/1a2b3c4d.0") << "not a certificate\n"; }},
      {"a hashed name on a link to nothing",
       [](const std::string& dir) { fs::create_symlink(dir + "/gone.pem", dir + "/1a2b3c4d.0"); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = base + "/" + std::to_string(n++);
    fs::create_directory(dir);
    c.fill(dir);
    TlsFile failed = TlsFile::kNone;
    auto made = makeTlsContext({dir}, &failed);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().text(), dir +
                                       ": no readable certificate with a hashed name (like "
                                       "1a2b3c4d.0): run openssl rehash " +
                                       dir);
    EXPECT_EQ(failed, TlsFile::kCa);
  }
}

// A fully qualified name ends with a dot: the name checked and the one sent as SNI do not
// (RFC 6066 forbids the dot there).
TEST_F(TlsStreamTest, OneTrailingDotOfTheHostIsLeftOutOfTheCheckAndOfSni) {
  std::string serverName = "(none)";
  auto peer = startPeer({.identity = pki().broker}, [&](SSL* ssl, int fd) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    serverName = name != nullptr ? name : "(none)";
    pong()(ssl, fd);
  });
  ASSERT_TRUE(peer);
  auto stream = connect(peer->port(), "localhost.", trustingTestCa());
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  expectRoundTrip(**stream);
  EXPECT_EQ(peer->finish(), "");
  EXPECT_EQ(serverName, "localhost");
}

// Files replaced on disk (an agent renewing the client certificate, a CA rotated) are read
// again by the next handshake of the same context; a stream made before goes on as it was,
// and a file that fails then fails that handshake alone.
TEST_F(TlsStreamTest, AContextRereadsItsFilesWhenTheyChangeOnDisk) {
  namespace fs = std::filesystem;
  const std::string dir = pki().dir() + "/rotated";
  fs::create_directories(dir);
  const TlsFiles files{dir + "/ca.pem", dir + "/client.pem", dir + "/client.key"};
  // Written beside and renamed over, as agents replace files.
  const auto install = [](const std::string& from, const std::string& to) {
    fs::copy_file(from, to + ".new", fs::copy_options::overwrite_existing);
    fs::rename(to + ".new", to);
  };
  install(pki().caFile, files.ca);
  install(pki().client.cert, files.cert);
  install(pki().client.key, files.key);
  auto ctx = context(files);
  ASSERT_TRUE(ctx);

  auto firstPeer = startPeer({.identity = pki().broker, .clientCa = pki().caFile}, pong());
  ASSERT_TRUE(firstPeer);
  auto first = connect(firstPeer->port(), "localhost", ctx);
  ASSERT_TRUE(first.has_value()) << first.error().text();

  // A new CA, a broker and a client certificate from it.
  install(pki().nextCa.cert, files.ca);
  install(pki().nextClient.cert, files.cert);
  install(pki().nextClient.key, files.key);
  {
    auto peer = startPeer({.identity = pki().nextBroker, .clientCa = pki().nextCa.cert}, pong());
    ASSERT_TRUE(peer);
    auto stream = connect(peer->port(), "localhost", ctx);
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    expectRoundTrip(**stream);
    EXPECT_EQ(peer->finish(), "");
  }
  expectRoundTrip(**first);
  EXPECT_EQ(firstPeer->finish(), "");

  // A CA file broken on disk: that handshake fails, the next one after the mend succeeds.
  std::ofstream(files.ca + ".new") << "not a certificate\n";
  fs::rename(files.ca + ".new", files.ca);
  {
    RawPeer never(nullptr);
    auto stream = connect(never.port(), "localhost", ctx);
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().text(), "tls: " + files.ca + ": no start line");
  }
  install(pki().nextCa.cert, files.ca);
  auto peer = startPeer({.identity = pki().nextBroker, .clientCa = pki().nextCa.cert}, pong());
  ASSERT_TRUE(peer);
  auto stream = connect(peer->port(), "localhost", ctx);
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  expectRoundTrip(**stream);
  EXPECT_EQ(peer->finish(), "");
}

// A FIFO, a device or a directory named for a file is refused when the context is made, after
// links are followed, and nothing waits on it: opening a FIFO the usual way would wait for a
// writer for ever. A hashed CA directory's entries are opened the same way.
TEST_F(TlsStreamTest, AFileThatIsNoRegularFileIsRefusedWithoutWaitingOnIt) {
  namespace fs = std::filesystem;
  const std::string base = pki().dir() + "/not-regular";
  fs::create_directories(base);
  const std::string fifo = base + "/fifo.pem";
  const std::string link = base + "/link.pem";
  const std::string hashed = base + "/hashed";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, link);
  // The test CA's hashed name, as its own hashed directory has it ("1a2b3c4d.0"): the FIFO
  // takes it, the certificate comes after it.
  const std::string caName = fs::directory_iterator(pki().caDir)->path().filename();
  const std::string hashedFifo = hashed + "/" + caName;
  std::string afterFifo = hashedFifo;
  afterFifo.back() = '1';
  fs::create_directory(hashed);
  ASSERT_EQ(::mkfifo(hashedFifo.c_str(), 0600), 0);
  const ContextFailure cases[] = {
      {"a FIFO for the CA", {fifo}, fifo + ": not a regular file or a directory", TlsFile::kCa},
      {"a link to a FIFO for the CA",
       {link},
       link + ": not a regular file or a directory",
       TlsFile::kCa},
      {"a device for the CA",
       {"/dev/null"},
       "/dev/null: not a regular file or a directory",
       TlsFile::kCa},
      {"a FIFO for the client certificate",
       {pki().caFile, fifo, pki().client.key},
       fifo + ": not a regular file",
       TlsFile::kCert},
      {"a FIFO for the client key",
       {pki().caFile, pki().client.cert, link},
       link + ": not a regular file",
       TlsFile::kKey},
      {"a directory for the client certificate",
       {pki().caFile, base, pki().client.key},
       base + ": is a directory",
       TlsFile::kCert},
      {"a CA directory whose one hashed name is a FIFO",
       {hashed},
       hashed +
           ": no readable certificate with a hashed name (like 1a2b3c4d.0): run openssl "
           "rehash " +
           hashed,
       TlsFile::kCa},
  };
  for (const ContextFailure& c : cases) {
    expectContextFailure(c, {fifo, hashedFifo});
  }

  // With the certificate under the next name of its hash, the FIFO is passed over, at the
  // context's making and when the handshake looks the broker's issuer up.
  fs::copy_file(pki().caFile, afterFifo);
  auto ctx = withoutWaitingOn({hashedFifo}, [&] { return makeTlsContext({hashed}); });
  ASSERT_TRUE(ctx.has_value()) << ctx.error().text();
  auto peer = startPeer({.identity = pki().broker}, pong());
  ASSERT_TRUE(peer);
  auto stream =
      withoutWaitingOn({hashedFifo}, [&] { return connect(peer->port(), "localhost", *ctx); });
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  expectRoundTrip(**stream);
}

// A FIFO renamed over a file while the daemon runs fails the next handshake at once, as any
// file that cannot be used does, and a file put back is used by the one after.
TEST_F(TlsStreamTest, AFifoSwappedInForAFileFailsThatHandshakeWithoutWaiting) {
  namespace fs = std::filesystem;
  const std::string dir = pki().dir() + "/swapped";
  fs::create_directories(dir);
  const TlsFiles files{dir + "/ca.pem", dir + "/client.pem", dir + "/client.key"};
  const std::pair<std::string, std::string> installed[] = {
      {pki().caFile, files.ca}, {pki().client.cert, files.cert}, {pki().client.key, files.key}};
  const auto install = [](const std::string& from, const std::string& to) {
    fs::copy_file(from, to + ".new", fs::copy_options::overwrite_existing);
    fs::rename(to + ".new", to);
  };
  for (const auto& [from, to] : installed) install(from, to);
  auto ctx = context(files);
  ASSERT_TRUE(ctx);
  const TlsPeer::Options options{.identity = pki().broker, .clientCa = pki().caFile};
  for (const auto& [from, to] : installed) {
    SCOPED_TRACE(to);
    const std::string fifo = to + ".fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::rename(fifo, to);
    {
      RawPeer never(nullptr);
      auto stream = withoutWaitingOn({to}, [&] { return connect(never.port(), "localhost", ctx); });
      ASSERT_FALSE(stream.has_value());
      EXPECT_EQ(stream.error().text(),
                "tls: " + to + ": not a regular file" + (to == files.ca ? " or a directory" : ""));
    }
    install(from, to);
    ASSERT_NO_FATAL_FAILURE(expectConnection(options, ctx));
  }
}

// A CA file written over in place, its size and its time of writing set back as they were (as
// a restore from a backup can leave it): its inode's change time still tells, and the next
// handshake trusts the new CA.
TEST_F(TlsStreamTest, AFileRewrittenInPlaceWithItsSizeAndTimeKeptIsReadAgain) {
  const std::string ca = pki().dir() + "/in-place-ca.pem";
  const auto [first, next] = testing::pemTextsOfOneLength(pki().caFile, pki().nextCa.cert);
  std::ofstream(ca, std::ios::binary) << first;
  auto ctx = context({ca});
  ASSERT_TRUE(ctx);
  ASSERT_NO_FATAL_FAILURE(expectConnection({.identity = pki().broker}, ctx));

  const auto rewritten = testing::rewriteInPlaceKeepingTimes(ca, next);
  ASSERT_TRUE(rewritten) << rewritten.error();
  expectConnection({.identity = pki().nextBroker}, ctx);
}

// ---- Reading ---------------------------------------------------------------------------------

TEST_F(TlsStreamTest, TheBrokerEndingTheStreamReadsAsEndOfStream) {
  struct Case {
    const char* what;
    // How the peer ends the stream once it has sent its four bytes of data.
    std::function<void(SSL*, int)> end;
  };
  const Case cases[] = {
      {"close_notify", [](SSL* ssl, int) { SSL_shutdown(ssl); }},
      {"the connection closed without close_notify", [](SSL*, int fd) { ::shutdown(fd, SHUT_WR); }},
      {"the connection closed inside a record",
       [](SSL*, int fd) {
         // An application-data record header that promises 32 bytes, and 3 of them.
         const std::uint8_t half[] = {0x17, 0x03, 0x03, 0x00, 0x20, 1, 2, 3};
         (void)::send(fd, half, sizeof half, MSG_NOSIGNAL);
         ::shutdown(fd, SHUT_WR);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = startPeer({.identity = pki().broker}, [&](SSL* ssl, int fd) {
      testing::peerWrite(ssl, "data", 4);
      c.end(ssl, fd);
      // Keeps the peer's side reading until the client closes, so the ending under test is the one
      // the case chose.
      drainUntilEnd(ssl);
    });
    ASSERT_TRUE(peer);
    auto stream = connect(peer->port(), "localhost", trustingTestCa());
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    std::vector<std::uint8_t> data(4);
    ASSERT_FALSE((*stream)->readExact(data).failed());
    EXPECT_EQ(textOf(data), "data");
    // The data before the end must arrive first; the end shows up on the next read. All three
    // endings, a cut-off record included, have to give the same kind and text.
    const Error end = (*stream)->readExact(data);
    EXPECT_EQ(end.kind(), ErrorKind::kEndOfStream) << end.text();
    EXPECT_EQ(end.text(), "read tcp " + (*stream)->localAddress() + "->" +
                              (*stream)->remoteAddress() + ": end of stream");
    (*stream)->close();
  }
}

TEST_F(TlsStreamTest, AReadPastTheDeadlineTimesOut) {
  // This peer sends no application data, so nothing but the deadline can end the client's read.
  auto peer = startPeer({.identity = pki().broker}, [](SSL* ssl, int) { drainUntilEnd(ssl); });
  ASSERT_TRUE(peer);
  auto stream = connect(peer->port(), "localhost", trustingTestCa());
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  (*stream)->setDeadline(Clock::now() + 200ms);
  std::vector<std::uint8_t> byte(1);
  const Error read = (*stream)->readExact(byte);
  EXPECT_EQ(read.kind(), ErrorKind::kTimeout);
  EXPECT_EQ(read.text(), "read tcp " + (*stream)->localAddress() + "->" +
                             (*stream)->remoteAddress() + ": i/o timeout");
  (*stream)->close();
}

TEST_F(TlsStreamTest, BytesAlreadyDecryptedCountAsReadable) {
  // Two packets in one record: a reader that takes the first leaves the second in OpenSSL,
  // where poll() on the socket never sees it.
  auto peer = startPeer({.identity = pki().broker}, [](SSL* ssl, int) {
    testing::peerWrite(ssl, "\xd0\x00\x30\x02hi", 6);
    drainUntilEnd(ssl);
  });
  ASSERT_TRUE(peer);
  auto stream = connect(peer->port(), "localhost", trustingTestCa());
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  TlsStream& tls = **stream;
  const OwnedFd never(::eventfd(0, EFD_CLOEXEC));

  // The records before it (the server's session tickets) hold no application data.
  std::vector<std::uint8_t> first(2);
  Result<std::size_t> got = 0;
  while (*got == 0) {
    const auto ready = tls.waitReadable(never.get(), Clock::now() + 10s);
    ASSERT_TRUE(ready.stream);
    got = tls.readAvailable(first);
    ASSERT_TRUE(got.has_value()) << got.error().text();
  }
  ASSERT_EQ(*got, 2u);
  EXPECT_TRUE(tls.pending());

  // Nothing more comes from the peer: only the bytes held in the stream can end this wait
  // before its deadline.
  const auto ready = tls.waitReadable(never.get(), Clock::now() + 30s);
  EXPECT_TRUE(ready.stream);
  EXPECT_FALSE(ready.other);
  std::vector<std::uint8_t> second(16);
  got = tls.readAvailable(second);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(*got, 4u);
  EXPECT_EQ(std::string(second.begin(), second.begin() + 4), std::string("\x30\x02hi", 4));
  EXPECT_FALSE(tls.pending());
  tls.close();
}

// ---- Closing ---------------------------------------------------------------------------------

TEST_F(TlsStreamTest, CloseWakesABlockedReaderAndEveryLaterCallFailsAsClosed) {
  auto peer = startPeer({.identity = pki().broker}, [](SSL* ssl, int) { drainUntilEnd(ssl); });
  ASSERT_TRUE(peer);
  auto stream = connect(peer->port(), "localhost", trustingTestCa());
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  TlsStream& tls = **stream;
  // Written by the reader thread and looked at only after the join, so it needs no lock.
  Error blocked;
  std::thread reader([&] {
    std::vector<std::uint8_t> byte(1);
    blocked = tls.readExact(byte);
  });
  std::this_thread::sleep_for(100ms);  // let the reader block; the test holds either way
  tls.close();
  reader.join();
  // The addresses are asked for after close(), so they must remain available on a closed stream.
  const std::string closedText = "tcp " + tls.localAddress() + "->" + tls.remoteAddress() +
                                 ": use of closed network connection";
  EXPECT_EQ(blocked.kind(), ErrorKind::kClosed);
  EXPECT_EQ(blocked.text(), "read " + closedText);
  const Error written = tls.writeAll(bytesOf("ping"));
  EXPECT_EQ(written.kind(), ErrorKind::kClosed);
  EXPECT_EQ(written.text(), "write " + closedText);
  std::vector<std::uint8_t> byte(1);
  auto available = tls.readAvailable(byte);
  ASSERT_FALSE(available.has_value());
  EXPECT_EQ(available.error().kind(), ErrorKind::kClosed);
  EXPECT_EQ(peer->finish(), "");
}

// ---- Writing ---------------------------------------------------------------------------------

TEST_F(TlsStreamTest, AWriteGivenUpInTheMiddleTearsTheStream) {
  // A peer that never reads: the client's writes fill both sockets' buffers.
  auto peer = startPeer({.identity = pki().broker}, [](SSL*, int fd) {
    // Asks for POLLRDHUP and not POLLIN, so the arriving data does not end the poll; it returns
    // when the client closes its end. The data stays unread and the buffers fill.
    pollfd entry{fd, POLLRDHUP, 0};
    (void)::poll(&entry, 1, -1);
  });
  ASSERT_TRUE(peer);
  auto stream = connect(peer->port(), "localhost", trustingTestCa());
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  TlsStream& tls = **stream;
  // At 64 KiB a chunk, the 1024 passes below offer up to 64 MiB, meant to be far more than the
  // socket buffers hold.
  const std::vector<std::uint8_t> chunk(64 * 1024, 0x42);
  Error failed;
  bool cutShort = false;
  for (int i = 0; i < 1024 && !failed.failed(); ++i) {
    // The turn lives for one pass, so cutShort() is copied out before it goes out of scope.
    auto turn = tls.awaitWriteTurn(std::nullopt);
    failed = tls.write(turn, chunk, Clock::now() + 200ms);
    cutShort = turn.cutShort();
  }
  // Had all the passes succeeded, failed would hold no timeout and the test would stop here.
  ASSERT_EQ(failed.kind(), ErrorKind::kTimeout) << failed.text();
  EXPECT_TRUE(cutShort);
  EXPECT_TRUE(tls.torn());
  // The new deadline is five seconds away, and the text checked below shows that this write fails
  // because of the earlier one and not through a timeout of its own.
  const Error after = tls.writeAll(bytesOf("ping"), Clock::now() + 5s);
  EXPECT_TRUE(after.failed());
  EXPECT_NE(after.text().find("stream torn by an earlier write"), std::string::npos)
      << after.text();
  tls.close();
}

// Packets of the client's writer and of its pinger, and the peer's records, crossing all the
// time, with the peer asking for key updates: under ThreadSanitizer this shows that no two
// threads are ever inside OpenSSL for the stream at once, and the bytes show that no packet
// was torn or lost.
TEST_F(TlsStreamTest, ReadsWritesAndKeyUpdatesCrossSafely) {
  constexpr int kRecords = 1500;
  constexpr std::size_t kPacket = 100;
  constexpr std::uint8_t kEnd = 0xff;
  std::atomic<int> keyUpdates{0};
  std::atomic<int> writerPackets{0};
  std::atomic<int> pingPackets{0};
  std::atomic<bool> intact{true};
  auto peer =
      startPeer({.identity = pki().broker, .keyUpdatesReceived = &keyUpdates}, [&](SSL* ssl, int) {
        std::vector<std::uint8_t> packet(kPacket);
        for (int sent = 0;;) {
          if (sent < kRecords) {
            std::vector<std::uint8_t> record(kPacket, static_cast<std::uint8_t>(sent % 200));
            if (sent % 50 == 0) SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
            if (!testing::peerWrite(ssl, record.data(), record.size())) return;
            ++sent;
          }
          if (!testing::peerRead(ssl, packet.data(), packet.size())) return;
          for (std::uint8_t byte : packet) {
            if (byte != packet[0]) intact = false;
          }
          if (packet[0] == kEnd) return;
          ++(packet[0] == 1 ? writerPackets : pingPackets);
        }
      });
  ASSERT_TRUE(peer);
  auto stream = connect(peer->port(), "localhost", trustingTestCa());
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  TlsStream& tls = **stream;

  std::atomic<bool> readerDone{false};
  std::thread reader([&] {
    std::vector<std::uint8_t> record(kPacket);
    for (int i = 0; i < kRecords; ++i) {
      const Error read = tls.readExact(record);
      if (read.failed()) {
        ADD_FAILURE() << "record " << i << ": " << read.text();
        break;
      }
      if (record != std::vector<std::uint8_t>(kPacket, static_cast<std::uint8_t>(i % 200))) {
        ADD_FAILURE() << "record " << i << " arrived damaged";
        break;
      }
    }
    readerDone = true;
  });
  std::thread writer([&] {
    const std::vector<std::uint8_t> packet(kPacket, 1);
    for (int i = 0; i < kRecords; ++i) {
      const Error written = tls.writeAll(packet, Clock::now() + 30s);
      if (written.failed()) {
        ADD_FAILURE() << "packet " << i << ": " << written.text();
        break;
      }
    }
  });
  std::thread pinger([&] {
    const std::vector<std::uint8_t> ping(kPacket, 2);
    // Until the reader is done, and then until one ping has crossed (within 30 s), however the
    // threads are scheduled: on a loaded machine the reader may finish before a ping got in.
    bool pinged = false;
    std::optional<Clock::time_point> giveUpAt;
    while (!pinged || !readerDone) {
      if (readerDone && !giveUpAt) giveUpAt = Clock::now() + 30s;
      if (giveUpAt && Clock::now() > *giveUpAt) break;
      if (!tls.tryWriteAll(ping, Clock::now() + 1s).failed()) pinged = true;
    }
  });
  writer.join();
  reader.join();
  pinger.join();
  EXPECT_FALSE(tls.writeAll(std::vector<std::uint8_t>(kPacket, kEnd)).failed());
  EXPECT_EQ(peer->finish(), "");
  EXPECT_TRUE(intact) << "packets of two writers interleaved";
  EXPECT_EQ(writerPackets, kRecords);
  EXPECT_GT(pingPackets, 0);
  // Asked for with every 50th record, answered with the client's next write.
  EXPECT_GE(keyUpdates, kRecords / 50 / 2);
  tls.close();
}

}  // namespace
}  // namespace ostrel
