#include "platform/random_draws.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace ostrel {

namespace {

// The kernel's random bytes, without blocking; false when it has none to give.
bool kernelSeed(std::uint64_t& seed) {
  for (const unsigned flags : {
           static_cast<unsigned>(GRND_NONBLOCK),
#ifdef GRND_INSECURE
           static_cast<unsigned>(GRND_INSECURE),
#endif
       }) {
    ssize_t got;
    do {
      got = ::getrandom(&seed, sizeof seed, flags);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof seed)) return true;
  }
  return false;
}

// What differs between processes when the kernel has no random bytes yet.
std::uint64_t fallbackSeed() {
  const int onTheStack = 0;
  const auto monotonic = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto wall = std::chrono::system_clock::now().time_since_epoch().count();
  return static_cast<std::uint64_t>(monotonic) ^ (static_cast<std::uint64_t>(wall) << 17) ^
         (static_cast<std::uint64_t>(::getpid()) << 40) ^
         static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&onTheStack));
}

}  // namespace

RandomDraws::RandomDraws() {
  std::uint64_t seed = 0;
  state_ = kernelSeed(seed) ? seed : fallbackSeed();
}

// SplitMix64: each step's output is a well-mixed function of a counter, so nearby seeds give
// unrelated sequences.
double RandomDraws::next() {
  state_ += 0x9e3779b97f4a7c15u;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1.0p-53;  // the top 53 bits: [0, 1)
}

}  // namespace ostrel
