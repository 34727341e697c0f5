#pragma once
// Random numbers for spreading retries over time: a small generator seeded once from the
// kernel's random bytes (getrandom), so that two processes, also of the same host name or
// started at the same instant, draw different numbers. Not for secrets.

#include <cstdint>

namespace ostrel {

class RandomDraws {
 public:
  // Seeded from getrandom without waiting for the kernel's pool; before the pool is ready
  // (early at boot), from the clocks, the process id and the stack's address.
  RandomDraws();
  explicit RandomDraws(std::uint64_t seed) : state_(seed) {}

  // A number uniform in [0, 1).
  double next();

 private:
  std::uint64_t state_;
};

}  // namespace ostrel
