#pragma once
// What connect and publish hand back to their caller.

#include <memory>

#include "platform/error.h"

namespace ostrel {

// Fires exactly once; its error is set before it fires and never changes afterwards.
class Completion {
 public:
  virtual ~Completion() = default;
  // Blocks, without a time limit, until the completion has fired.
  virtual void wait() = 0;
  // Empty when the operation succeeded; read it after wait().
  virtual Error error() const = 0;
};

using CompletionPtr = std::shared_ptr<Completion>;

}  // namespace ostrel
