#pragma once
// The completion as the session's own files fire it, with what a connect records besides the
// error.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/error.h"
#include "session/completion_handle.h"

namespace ostrel {

class SessionCompletion final : public Completion {
 public:
  void wait() override;
  Error error() const override;
  // Whether it has fired by the time `timeout` has passed.
  bool waitFor(std::chrono::milliseconds timeout);

  // Connect only: the CONNACK return code of a failed attempt (254 for a failure of the
  // network or of the connect exchange) and the session-present flag of an accepted CONNACK.
  std::uint8_t returnCode() const;
  bool sessionPresent() const;

  // Fires with `error` (empty: success). Only the first call has an effect.
  void fire(Error error = {}, std::uint8_t returnCode = 0, bool sessionPresent = false);

 private:
  mutable std::mutex mutex_;
  std::condition_variable fired_;
  bool done_ = false;
  Error error_;
  std::uint8_t returnCode_ = 0;
  bool sessionPresent_ = false;
};

using SessionCompletionPtr = std::shared_ptr<SessionCompletion>;

// A completion fired at once.
SessionCompletionPtr firedCompletion(Error error = {});

}  // namespace ostrel
