#include "platform/resolver.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/errno_text.h"

namespace ostrel {
namespace {

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

struct AddressListDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListDeleter>;

// What getaddrinfo answered for a stream socket of any family.
struct Answer {
  int status = 0;       // getaddrinfo's result
  int systemError = 0;  // errno, when status is EAI_SYSTEM
  std::vector<Endpoint> addresses;
};

Answer getAddresses(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* raw = nullptr;
  Answer answer;
  answer.status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &raw);
  if (answer.status == EAI_SYSTEM) answer.systemError = errno;
  if (answer.status != 0) return answer;
  const AddressList list(raw);
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint endpoint;
    std::memcpy(&endpoint.address, entry->ai_addr, entry->ai_addrlen);
    endpoint.length = entry->ai_addrlen;
    endpoint.family = entry->ai_family;
    endpoint.socketType = entry->ai_socktype;
    endpoint.protocol = entry->ai_protocol;
    answer.addresses.push_back(endpoint);
  }
  return answer;
}

LookupResult resultOf(Answer answer) {
  if (answer.status == 0 && !answer.addresses.empty()) return std::move(answer.addresses);
  if (answer.status == 0) return std::unexpected(std::string("no such host"));
  if (answer.status == EAI_SYSTEM) return std::unexpected(errnoText(answer.systemError));
  return std::unexpected(lowerCase(::gai_strerror(answer.status)));
}

Resolution resolutionOf(const LookupResult& result) {
  if (!result) return std::unexpected(ResolveFailure{false, result.error()});
  if (result->empty()) return std::unexpected(ResolveFailure{false, "no such host"});
  return *result;
}

const ResolveFailure kTimedOut{true, {}};

}  // namespace

LookupResult systemLookup(const std::string& host, const std::string& port) {
  return resultOf(getAddresses(host, port, 0));
}

// One lookup: what it asks for, and what its waiters share. Guarded by the Resolver's mutex.
struct Resolver::Pending {
  Pending(std::string h, std::string p) : host(std::move(h)), port(std::move(p)) {}
  const std::string host;
  const std::string port;
  bool ended = false;
  int waiters = 0;                     // callers waiting for this lookup now
  std::optional<LookupResult> result;  // set at the end only when someone waits for it
};

Resolver::Resolver(Lookup lookup) : lookup_(std::move(lookup)) {}

Resolver::~Resolver() {
  // No caller is inside resolve() any more; only the lookup thread may still use the state,
  // and it takes the mutex to finish, so it is joined without holding it.
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> Resolver::start(const std::shared_ptr<Pending>& pending) {
  inFlight_ = pending;
  try {
    thread_ = std::thread([this, pending] {
      LookupResult result = lookup_(pending->host, pending->port);
      std::lock_guard lock(mutex_);
      pending->ended = true;
      if (pending->waiters > 0) pending->result = std::move(result);
      if (inFlight_ == pending) inFlight_.reset();
      ended_.notify_all();
      // Nothing after this touches the Resolver: a caller may join this thread while it
      // holds the mutex.
    });
  } catch (const std::system_error& error) {
    inFlight_.reset();
    return errnoText(error.code().value());
  }
  return std::nullopt;
}

bool Resolver::waitFor(std::unique_lock<std::mutex>& lock, const Pending& pending,
                       std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    ended_.wait(lock, [&] { return pending.ended; });
    return true;
  }
  return ended_.wait_until(lock, *deadline, [&] { return pending.ended; });
}

Resolution Resolver::resolve(std::string_view host, std::string_view port,
                             std::optional<Clock::time_point> deadline) {
  if (host.find('\0') != std::string_view::npos) {
    return std::unexpected(ResolveFailure{false, "no such host"});
  }
  const std::string hostText(host);
  const std::string portText(port);
  // A literal address needs no resolver: it is taken apart on this thread, at once.
  if (Answer numeric = getAddresses(hostText, portText, AI_NUMERICHOST);
      numeric.status != EAI_NONAME) {
    return resolutionOf(resultOf(std::move(numeric)));
  }

  std::unique_lock lock(mutex_);
  for (;;) {
    if (inFlight_ && inFlight_->host == hostText && inFlight_->port == portText) {
      const std::shared_ptr<Pending> pending = inFlight_;
      ++pending->waiters;
      const bool ended = waitFor(lock, *pending, deadline);
      --pending->waiters;
      if (!ended) return std::unexpected(kTimedOut);
      Resolution resolution = resolutionOf(*pending->result);
      if (pending->waiters == 0) pending->result.reset();
      // The lookup's thread has nothing left to do but return; joined now, it does not
      // outlive the call that took its result.
      if (!inFlight_ && thread_.joinable()) thread_.join();
      return resolution;
    }
    if (inFlight_) {
      // Another name's lookup holds the one place; its end makes room for this one.
      const std::shared_ptr<Pending> other = inFlight_;
      if (!waitFor(lock, *other, deadline)) return std::unexpected(kTimedOut);
      continue;
    }
    // The last lookup has ended, so its thread has nothing left to do but return.
    if (thread_.joinable()) thread_.join();
    if (deadline && Clock::now() >= *deadline) return std::unexpected(kTimedOut);
    if (auto failed = start(std::make_shared<Pending>(hostText, portText))) {
      return std::unexpected(ResolveFailure{false, std::move(*failed)});
    }
  }
}

}  // namespace ostrel
