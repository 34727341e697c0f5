#include "platform/dial.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "platform/errno_text.h"
#include "platform/owned_fd.h"
#include "platform/socket_address.h"
#include "platform/url.h"

namespace ostrel {
namespace {

constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;

int setOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

int setStreamOptions(int fd) {
  if (int error = setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1)) return error;
  if (int error = setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return error;
  if (int error = setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds)) return error;
  return setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
}

std::string failureText(const Endpoint& endpoint, int error) {
  return "dial tcp " +
         socketAddressText(reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) +
         ": " + errnoText(error);
}

// One connect to one address: under way, done, or failed with an errno.
struct Attempt {
  OwnedFd socket;
  const Endpoint* endpoint = nullptr;
  std::size_t target = 0;  // the host of the list it belongs to
  int error = 0;
  bool connected = false;
};

Attempt startAttempt(const Endpoint& endpoint, std::size_t target) {
  Attempt attempt;
  attempt.endpoint = &endpoint;
  attempt.target = target;
  attempt.socket = OwnedFd(::socket(
      endpoint.family, endpoint.socketType | SOCK_CLOEXEC | SOCK_NONBLOCK, endpoint.protocol));
  const int fd = attempt.socket.get();
  if (fd < 0) {
    attempt.error = errno;
    return attempt;
  }
  if ((attempt.error = setStreamOptions(fd)) != 0) return attempt;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) == 0) {
    attempt.connected = true;
  } else if (errno != EINPROGRESS && errno != EINTR) {
    // An interrupted connect goes on in the background, like one in progress.
    attempt.error = errno;
  }
  return attempt;
}

// The outcome of a connect that poll says has ended.
int connectError(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

int makeBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  return 0;
}

struct RaceOutcome {
  explicit RaceOutcome(std::size_t targets) : failures(targets) {}

  // Records the failure of an attempt or lookup of host `target`.
  void failed(std::size_t target, std::string text) {
    failures[target] = text;
    failure = std::move(text);
  }

  OwnedFd socket;  // the winner, blocking
  std::size_t target = 0;
  bool timedOut = false;
  bool interrupted = false;
  std::string failure;                // otherwise: the last attempt or lookup to fail
  std::vector<std::string> failures;  // each host's last failure; empty: none yet
};

// The addresses of a list of hosts in the order they are tried: host after host, each host's in
// attemptOrder, its name resolved only when its first address is due.
class AddressQueue {
 public:
  AddressQueue(Resolver& resolver, std::span<const DialTarget> targets)
      : resolver_(resolver), targets_(targets) {
    resolved_.reserve(targets.size());
  }

  // Whether every address of every host has been handed out.
  bool exhausted() const { return host_ >= targets_.size(); }
  // The host of the address handed out last.
  std::size_t host() const { return host_; }

  // The next address, or none: when every address has been handed out, or when `bound` passed
  // during a lookup, which then sets `lookupTimedOut` and goes on in the resolver for the next
  // call to take over. A failed lookup is recorded in `outcome` and passes on to the next host.
  const Endpoint* next(std::optional<Clock::time_point> bound, RaceOutcome& outcome,
                       bool& lookupTimedOut) {
    while (host_ < targets_.size()) {
      if (!loaded_) {
        const DialTarget& target = targets_[host_];
        auto resolved = resolver_.resolve(target.host, target.port, bound);
        if (!resolved && resolved.error().timedOut) {
          lookupTimedOut = true;
          return nullptr;
        }
        if (!resolved) {
          outcome.failed(host_, "dial tcp: lookup " + std::string(target.host) + ": " +
                                    resolved.error().cause);
          ++host_;
          continue;
        }
        std::vector<int> families;
        for (const Endpoint& endpoint : *resolved) families.push_back(endpoint.family);
        order_ = attemptOrder(families);
        position_ = 0;
        resolved_.push_back(std::move(*resolved));
        loaded_ = true;
      }
      if (position_ < order_.size()) return &resolved_.back()[order_[position_++]];
      ++host_;
      loaded_ = false;
    }
    return nullptr;
  }

 private:
  Resolver& resolver_;
  const std::span<const DialTarget> targets_;
  std::vector<std::vector<Endpoint>> resolved_;  // reserved: the addresses never move
  std::vector<std::size_t> order_;               // of the current host's addresses
  std::size_t position_ = 0;
  std::size_t host_ = 0;
  bool loaded_ = false;  // the current host's name is resolved
};

// Races connects to the addresses `queue` hands out, each started kAttemptDelay after the one
// before unless that one failed sooner; a readable `interrupt` (not -1) ends the race.
RaceOutcome connectFirst(AddressQueue& queue, std::size_t targets,
                         std::optional<Clock::time_point> deadline, int interrupt) {
  RaceOutcome outcome(targets);
  std::vector<Attempt> running;  // in the order they were started
  std::vector<pollfd> watched;
  Clock::time_point nextStart = Clock::now();

  // A connected attempt wins once its socket is blocking; false when it cannot be made so.
  const auto wins = [&](Attempt& attempt) {
    if (const int error = makeBlocking(attempt.socket.get()); error != 0) {
      outcome.failed(attempt.target, failureText(*attempt.endpoint, error));
      nextStart = Clock::now();
      return false;
    }
    outcome.socket = std::move(attempt.socket);
    outcome.target = attempt.target;
    return true;
  };

  for (;;) {
    const auto now = Clock::now();
    if (deadline && now >= *deadline) {
      outcome.timedOut = true;
      // A host with an address still under way or not yet tried has failed by the deadline,
      // whatever its other addresses did.
      for (std::size_t target = queue.host(); target < targets; ++target) {
        outcome.failures[target].clear();
      }
      for (const Attempt& attempt : running) outcome.failures[attempt.target].clear();
      return outcome;
    }
    if (!queue.exhausted() && (running.empty() || now >= nextStart)) {
      // A lookup holds the next start for as long as nothing is under way; beside attempts
      // under way, for one attempt delay at a time, so that one that connects is seen.
      std::optional<Clock::time_point> bound = deadline;
      if (!running.empty() && (!bound || now + kAttemptDelay < *bound)) bound = now + kAttemptDelay;
      bool lookupTimedOut = false;
      const Endpoint* endpoint = queue.next(bound, outcome, lookupTimedOut);
      if (endpoint != nullptr) {
        Attempt attempt = startAttempt(*endpoint, queue.host());
        if (attempt.error != 0) {
          outcome.failed(attempt.target, failureText(*attempt.endpoint, attempt.error));
        } else if (attempt.connected) {
          if (wins(attempt)) return outcome;
        } else {
          running.push_back(std::move(attempt));
          nextStart = now + kAttemptDelay;
        }
        continue;
      }
      if (!lookupTimedOut || running.empty()) continue;
      // Otherwise the attempts under way are looked at, and the lookup waited for again.
    }
    if (running.empty()) return outcome;  // every address has failed

    std::optional<Clock::time_point> wake = deadline;
    if (!queue.exhausted() && (!wake || nextStart < *wake)) wake = nextStart;
    watched.clear();
    for (const Attempt& attempt : running) watched.push_back({attempt.socket.get(), POLLOUT, 0});
    if (interrupt >= 0) watched.push_back({interrupt, POLLIN, 0});
    const int ready =
        ::poll(watched.data(), watched.size(), wake ? pollMilliseconds(*wake - now) : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      outcome.failed(running.back().target, failureText(*running.back().endpoint, errno));
      return outcome;
    }
    if (ready == 0) continue;
    if (interrupt >= 0 && watched.back().revents != 0) {
      outcome.interrupted = true;
      return outcome;
    }

    std::vector<Attempt> stillRunning;
    for (std::size_t i = 0; i < running.size(); ++i) {
      Attempt& attempt = running[i];
      if (watched[i].revents == 0) {
        stillRunning.push_back(std::move(attempt));
        continue;
      }
      if (const int error = connectError(attempt.socket.get()); error != 0) {
        outcome.failed(attempt.target, failureText(*attempt.endpoint, error));
        nextStart = Clock::now();  // a failed attempt lets the next one start at once
        continue;
      }
      if (wins(attempt)) return outcome;  // the attempts still under way are closed
    }
    running = std::move(stillRunning);
  }
}

}  // namespace

std::vector<std::size_t> attemptOrder(std::span<const int> families) {
  std::vector<std::size_t> first;
  std::vector<std::size_t> other;
  for (std::size_t i = 0; i < families.size(); ++i) {
    (families[i] == families[0] ? first : other).push_back(i);
  }
  std::vector<std::size_t> order;
  order.reserve(families.size());
  for (std::size_t i = 0; i < first.size() || i < other.size(); ++i) {
    if (i < first.size()) order.push_back(first[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
  return order;
}

Result<DialWinner> dialFirstOf(Resolver& resolver, std::span<const DialTarget> targets,
                               std::optional<Clock::time_point> deadline,
                               std::vector<Error>* eachFailure, int interrupt) {
  AddressQueue queue(resolver, targets);
  RaceOutcome outcome = connectFirst(queue, targets.size(), deadline, interrupt);
  if (outcome.interrupted) {
    const Error interrupted(std::string(kDialInterrupted), ErrorKind::kInterrupted);
    if (eachFailure != nullptr) eachFailure->assign(targets.size(), interrupted);
    return std::unexpected(interrupted);
  }
  if (outcome.socket.valid()) {
    return DialWinner{std::make_shared<TcpSocket>(outcome.socket.release()), outcome.target};
  }
  const auto timeoutText = [&](std::size_t target) {
    return "dial tcp " + joinHostPort(targets[target].host, targets[target].port) + ": " +
           std::string(kTimeout);
  };
  if (eachFailure != nullptr) {
    eachFailure->clear();
    for (std::size_t i = 0; i < targets.size(); ++i) {
      // A host with no failure of its own had an address under way or not yet tried at the
      // deadline.
      const std::string& own = outcome.failures[i];
      if (!own.empty()) {
        eachFailure->emplace_back(own);
      } else {
        eachFailure->emplace_back(outcome.timedOut ? timeoutText(i) : outcome.failure);
      }
    }
  }
  if (outcome.timedOut) return std::unexpected(Error(timeoutText(0)));
  return std::unexpected(Error(std::move(outcome.failure)));
}

Result<SocketPtr> dialTcp(Resolver& resolver, std::string_view host, std::string_view port,
                          std::optional<Clock::time_point> deadline) {
  const DialTarget target{host, port};
  auto dialed = dialFirstOf(resolver, std::span(&target, 1), deadline);
  if (!dialed) return std::unexpected(std::move(dialed.error()));
  return std::move(dialed->socket);
}

}  // namespace ostrel
