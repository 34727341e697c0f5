// The SOCKS5 client exchange against a proxy that answers with arbitrary bytes. The proxy is a
// listener on 127.0.0.1 run by this target: for every input it accepts the client's
// connection, sends the answer bytes at once, ends its side and records what the client
// writes until the client closes. The input's first byte chooses the credentials and the
// broker host; the rest is the proxy's answer.
//
// Checked against the exchange's rules besides "no crash": the outcome and the error text are
// what the answer calls for; the client writes exactly the greeting, the authentication and the
// request that the answer lets it reach, and never a credential that is not to be sent; the
// replies are read with exact lengths, so after a success the rest of the answer is still
// unread on the socket; and after a failure the connection to the proxy is closed.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/clock.h"
#include "session/socks5.h"

namespace {

using ostrel::fuzz::check;
using ostrel::fuzz::quoted;
using Bytes = std::vector<std::uint8_t>;

// ---- The proxy ------------------------------------------------------------------------------

// A descriptor closed when it goes out of scope.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class LoopbackProxy {
 public:
  LoopbackProxy() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_.get() < 0 ||
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ostrel::fuzz::violated("the loopback proxy cannot listen");
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  std::string port() const { return std::to_string(port_); }

  // Hands the answer for the next connection to the proxy.
  void answerNext(Bytes answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
    received_.reset();
    changed_.notify_all();
  }

  // What the client wrote on that connection, once it has closed; nothing if it has not within
  // `limit`.
  std::optional<Bytes> receivedBy(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return received_.has_value(); })) return {};
    return std::move(received_);
  }

 private:
  void serve() {
    for (;;) {
      Bytes answer;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return answer_.has_value(); });
        answer = std::move(*answer_);
        answer_.reset();
      }
      Bytes received;
      {  // the connection, closed (reset) before the client's bytes are handed on
        const OwnedFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        const int fd = connection.get();
        if (fd < 0) ostrel::fuzz::violated("the loopback proxy cannot accept");
        // Closing with a reset leaves no TIME_WAIT behind: millions of connections stay cheap.
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        for (std::size_t sent = 0; sent < answer.size();) {
          const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        std::uint8_t buffer[4096];
        for (;;) {
          const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          received.insert(received.end(), buffer, buffer + n);
        }
      }
      std::lock_guard lock(mutex_);
      received_ = std::move(received);
      changed_.notify_all();
    }
  }

  OwnedFd listener_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Bytes> answer_;
  std::optional<Bytes> received_;
};

// ---- What the exchange must do --------------------------------------------------------------

struct Host {
  std::string host;
  std::vector<std::string> endpoints;  // how the error text may write host:1883
  Bytes destination;                   // address type and address of the request
};

std::vector<Host> hosts() {
  const std::string longest(255, 'n');
  const std::string tooLong(256, 'n');
  Bytes longestDestination{3, 255};
  longestDestination.insert(longestDestination.end(), longest.begin(), longest.end());
  return {
      {"broker.example",
       {"broker.example:1883"},
       {3, 14, 'b', 'r', 'o', 'k', 'e', 'r', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'}},
      {"10.1.2.3", {"10.1.2.3:1883"}, {1, 10, 1, 2, 3}},
      {"2001:db8::1",
       {"[2001:db8::1]:1883"},
       {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"::ffff:10.1.2.3", {"10.1.2.3:1883", "[::ffff:10.1.2.3]:1883"}, {1, 10, 1, 2, 3}},
      {longest, {longest + ":1883"}, longestDestination},
      {tooLong, {tooLong + ":1883"}, {}},
  };
}

std::vector<std::optional<ostrel::SocksCredentials>> credentialChoices() {
  return {
      std::nullopt,
      ostrel::SocksCredentials{"user", "secret"},
      ostrel::SocksCredentials{"user", ""},
      ostrel::SocksCredentials{"", "secret"},
      ostrel::SocksCredentials{std::string(255, 'u'), std::string(255, 'p')},
      ostrel::SocksCredentials{std::string(256, 'u'), "secret"},
  };
}

std::string replyText(std::uint8_t code) {
  static const char* const kTexts[] = {"",
                                       "general SOCKS server failure",
                                       "connection not allowed by ruleset",
                                       "network unreachable",
                                       "host unreachable",
                                       "connection refused",
                                       "TTL expired",
                                       "command not supported",
                                       "address type not supported"};
  if (code >= 1 && code <= 8) return kTexts[code];
  return "unknown code: " + std::to_string(code);
}

struct Expected {
  bool succeeds = false;
  bool endOfStream = false;  // the failure is the answer ending early
  std::string cause;         // the failure's own text otherwise
  Bytes sent;                // what the client writes
  std::size_t consumed = 0;  // answer bytes read by a successful exchange
};

Expected expectedExchange(const std::optional<ostrel::SocksCredentials>& credentials,
                          const Host& host, std::span<const std::uint8_t> answer) {
  Expected e;
  std::size_t at = 0;
  const auto take = [&](std::size_t n) -> std::optional<std::span<const std::uint8_t>> {
    if (answer.size() - at < n) return std::nullopt;
    const auto bytes = answer.subspan(at, n);
    at += n;
    return bytes;
  };
  const auto endOfStream = [&] {
    e.endOfStream = true;
    return e;
  };
  const auto failWith = [&](std::string cause) {
    e.cause = std::move(cause);
    return e;
  };

  e.sent = credentials ? Bytes{5, 2, 0, 2} : Bytes{5, 1, 0};
  const auto choice = take(2);
  if (!choice) return endOfStream();
  if ((*choice)[0] != 5)
    return failWith("unexpected protocol version " + std::to_string((*choice)[0]));
  if ((*choice)[1] == 255) return failWith("no acceptable authentication methods");
  if (credentials && (*choice)[1] == 2) {
    const std::string& user = credentials->user;
    const std::string& password = credentials->password;
    if (user.empty() || user.size() > 255 || password.empty() || password.size() > 255) {
      return failWith("invalid username/password");
    }
    e.sent.push_back(1);
    e.sent.push_back(static_cast<std::uint8_t>(user.size()));
    e.sent.insert(e.sent.end(), user.begin(), user.end());
    e.sent.push_back(static_cast<std::uint8_t>(password.size()));
    e.sent.insert(e.sent.end(), password.begin(), password.end());
    const auto status = take(2);
    if (!status) return endOfStream();
    if ((*status)[0] != 1) return failWith("invalid username/password version");
    if ((*status)[1] != 0) return failWith("username/password authentication failed");
  } else if (credentials && (*choice)[1] != 0) {
    return failWith("unsupported authentication method " + std::to_string((*choice)[1]));
  }

  if (host.destination.empty()) return failWith("FQDN too long");
  e.sent.insert(e.sent.end(), {5, 1, 0});
  e.sent.insert(e.sent.end(), host.destination.begin(), host.destination.end());
  e.sent.insert(e.sent.end(), {7, 91});
  const auto reply = take(4);
  if (!reply) return endOfStream();
  if ((*reply)[0] != 5)
    return failWith("unexpected protocol version " + std::to_string((*reply)[0]));
  if ((*reply)[1] != 0) return failWith("unknown error " + replyText((*reply)[1]));
  if ((*reply)[2] != 0) return failWith("non-zero reserved field");
  std::size_t bound = 0;
  switch ((*reply)[3]) {
    case 1:
      bound = 6;
      break;
    case 4:
      bound = 18;
      break;
    case 3: {
      const auto length = take(1);
      if (!length) return endOfStream();
      bound = (*length)[0] + 2u;
      break;
    }
    default:
      return failWith("unknown address type " + std::to_string((*reply)[3]));
  }
  if (!take(bound)) return endOfStream();
  e.succeeds = true;
  e.consumed = at;
  return e;
}

std::string bytesText(const Bytes& bytes) {
  return quoted(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Never destroyed: its thread serves until the process ends.
  static LoopbackProxy& proxy = *new LoopbackProxy;
  static const std::vector<Host> kHosts = hosts();
  static const auto kCredentials = credentialChoices();

  ostrel::fuzz::Input input(std::span(data, size));
  const std::uint8_t selector = input.byte();
  const Host& host = kHosts[(selector & 0x0f) % kHosts.size()];
  const auto& credentials = kCredentials[(selector >> 4) % kCredentials.size()];
  const std::span<const std::uint8_t> answer = input.rest();
  const Expected expected = expectedExchange(credentials, host, answer);

  static ostrel::NameLookups lookups;
  ostrel::ProxySettings settings{"127.0.0.1", proxy.port(), credentials};
  proxy.answerNext(Bytes(answer.begin(), answer.end()));
  auto socket = ostrel::socks5Connect(lookups, settings, host.host, "1883",
                                      ostrel::Clock::now() + std::chrono::seconds(10));

  if (expected.succeeds) {
    check(socket.has_value(), "an answer that completes the exchange is accepted",
          socket ? "" : quoted(socket.error().text()));
    // Exact-length reads leave the rest of the answer on the socket, then its end.
    Bytes rest(answer.size() - expected.consumed);
    check((*socket)->readExact(rest).text().empty() &&
              std::equal(rest.begin(), rest.end(), answer.begin() + expected.consumed),
          "the exchange reads no byte beyond the reply");
    std::uint8_t more;
    check((*socket)->readExact(std::span(&more, 1)).failed(), "the answer has ended");
    socket->reset();
  } else {
    check(!socket.has_value(), "an answer that does not complete the exchange fails");
    const std::string& text = socket.error().text();
    bool framed = false;
    for (const std::string& endpoint : host.endpoints) {
      framed = framed || text.starts_with("socks connect tcp 127.0.0.1:" + proxy.port() + "->" +
                                          endpoint + ": ");
    }
    check(framed, "the error names the proxy and the broker", quoted(text));
    if (expected.endOfStream) {
      check(text.find(ostrel::kEndOfStream) != std::string::npos,
            "an answer that ends early fails as an end of stream", quoted(text));
    } else {
      check(text.ends_with(": " + expected.cause), "the failure's cause is the answer's",
            quoted(text) + " expected cause " + quoted(expected.cause));
    }
  }

  const auto received = proxy.receivedBy(std::chrono::seconds(5));
  check(received.has_value(), "the connection to the proxy is closed after the exchange");
  check(*received == expected.sent, "the client writes what the answer lets it reach",
        bytesText(*received) + " expected " + bytesText(expected.sent));
  return 0;
}
