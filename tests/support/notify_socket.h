#pragma once
// systemd's notification socket, played by the test: an AF_UNIX datagram socket of the test's
// own, named in NOTIFY_SOCKET as a path or as an abstract name, that records every
// notification with the time it came.

#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"

namespace ostrel::testing {

// systemd's notification socket, played by the test.
class NotifySocket {
 public:
  struct Datagram {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };

  // Bound to a path in a directory of its own, or, with `ns`, to an abstract name inside that
  // namespace (abstract names belong to a network namespace).
  static std::expected<std::unique_ptr<NotifySocket>, std::string> bind(const NetNamespace* ns) {
    std::unique_ptr<NotifySocket> socket(new NotifySocket());
    if (ns == nullptr) {
      char dir[] = "/tmp/ostrel-notify-XXXXXX";
      if (::mkdtemp(dir) == nullptr) return std::unexpected("mkdtemp failed");
      socket->dir_ = dir;
      socket->name_ = socket->dir_ + "/notify";
    } else {
      socket->name_ = "@ostrel-notify-" + ns->name();
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket->name_.copy(address.sun_path, socket->name_.size());
    if (ns != nullptr) address.sun_path[0] = '\0';
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket->name_.size());
    bool bound = false;
    const auto open = [&] {
      socket->fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      bound = ::bind(socket->fd_.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0;
    };
    if (ns != nullptr) {
      if (std::string entered = ns->runInside(open); !entered.empty()) {
        return std::unexpected(entered);
      }
    } else {
      open();
    }
    if (!bound) return std::unexpected("cannot bind " + socket->name_);
    socket->wake_.reset(::eventfd(0, EFD_CLOEXEC));
    NotifySocket* self = socket.get();
    socket->reader_ = std::thread([self] { self->readLoop(); });
    return socket;
  }

  ~NotifySocket() {
    if (reader_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t woken = ::write(wake_.get(), &one, sizeof one);
      reader_.join();
    }
    fd_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The value for NOTIFY_SOCKET.
  const std::string& name() const { return name_; }

  std::vector<Datagram> datagrams() const {
    std::lock_guard lock(mutex_);
    return datagrams_;
  }
  bool waitForCount(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return datagrams_.size() >= n; });
  }
  // Waits until a datagram received satisfies `matches`.
  template <typename Predicate>
  bool waitForMatch(Predicate matches, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return std::any_of(datagrams_.begin(), datagrams_.end(),
                         [&](const Datagram& d) { return matches(d.text); });
    });
  }

 private:
  NotifySocket() = default;

  void readLoop() {
    while (true) {
      pollfd fds[2] = {{.fd = fd_.get(), .events = POLLIN, .revents = 0},
                       {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      char buffer[8192];
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n < 0) continue;
      std::lock_guard lock(mutex_);
      datagrams_.push_back(
          {std::string(buffer, static_cast<std::size_t>(n)), std::chrono::steady_clock::now()});
      changed_.notify_all();
    }
  }

  std::string dir_;
  std::string name_;
  UniqueFd fd_;
  UniqueFd wake_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Datagram> datagrams_;
  std::thread reader_;
};

}  // namespace ostrel::testing
